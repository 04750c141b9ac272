// The film's steps: one long film fitted by many tasks on a shared folder
// (jobs/Film.h says what each step writes).

#include "jobs/Film.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/FileUtil.h"
#include "export/Exporter.h"
#include "fit/Placement.h"
#include "fit/Settings.h"
#include "jobs/Records.h"
#include "jobs/Shards.h"
#include "outputs/CutListJson.h"
#include "toolkit/ActionData.h"

namespace app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A step stopped by Ctrl-C or SIGTERM (exit code kExitCancelled).
struct FilmCancelled : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// 64-bit FNV-1a, as 16 hex digits: the same on every machine and build.
std::string Hash(const std::string& text) {
    // Each byte is mixed in by exclusive or and then a multiplication that wraps modulo 2^64, the
    // order that makes it FNV-1a. The loop variable is unsigned so that bytes from 0x80 up are not
    // sign-extended. A changed result would make every recorded job look like one with other
    // settings.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // Sixteen digits and the terminating zero; the zero padding in the format keeps the length
    // fixed for small values.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

// An empty path means "not asked for" and must stay empty, since making it absolute would turn it
// into the current folder. The clean-up is of the text only: "a/../b" becomes "b", and symbolic
// links are not followed.
std::string Absolute(const std::string& path) { return path.empty() ? path : fs::absolute(path).lexically_normal().string(); }

// The film a step's fit arguments describe: the request (its paths
// absolute, so that tasks started in other folders agree) and its settings
// as they are recorded and compared.
struct Film {
    fit::FitRequest request;
    json settings;
    // What the steps compare: job.json and plan.json both carry it, and a step refuses either when
    // its own differs.
    std::string hash;
};

// Builds the film from the fit arguments that every step is given afresh. Requests that the steps
// cannot honour are refused first, then the paths are made absolute, and only then are the
// settings recorded, so that the hash does not depend on the folder a task was started in.
Film FilmFrom(fit::FitRequest request) {
    Film f;
    f.request = std::move(request);
    fit::FitRequest& q = f.request;
    if (q.inputs.size() != 1) throw FilmUsageError("a film is one input; the fit arguments name " + std::to_string(q.inputs.size()));
    if (!q.useActions.empty()) throw FilmUsageError("--use-actions: the film's analysis tasks measure the actions");
    // The film's steps plan from their own tuning: kept ranges would not reach them.
    if (!q.keep.empty()) throw FilmUsageError("--keep: the film's steps do not keep ranges yet; fit the film in one run to keep them");
    for (auto& input : q.inputs) input = Absolute(input);
    // Any further path that goes into the settings below belongs in this list too; left relative,
    // it would give tasks started in different folders different hashes.
    for (std::string* path : {&q.output, &q.side.cuts, &q.side.audioCuts, &q.side.subtitles, &q.side.summary, &q.side.otio, &q.side.mlt,
                              &q.side.kdenlive, &q.side.edl, &q.side.report, &q.side.actions, &q.settings.file})
        *path = Absolute(*path);
    const fit::SideOutputs& s = q.side;
    // Two tasks must agree on everything listed here. A key added without a condition changes the
    // hash of each film, and job folders probed before would then be refused.
    f.settings = {
        {"inputs", q.inputs},
        {"output", q.output},
        {"target", q.target},
        {"videoStream", q.videoStream},
        {"audioStream", q.audioStream},
        {"encode",
         {{"videoCodec", q.encode.videoCodec},
          {"audioCodec", q.encode.audioCodec},
          {"crf", q.encode.crf},
          {"preset", q.encode.preset},
          {"audioBitRate", q.encode.audioBitRate}}},
        {"set", q.settings.sets},
        {"settingsFile", q.settings.file},
        // The file's text, not only its name, is what the tasks must agree on.
        {"settingsFileHash", q.settings.file.empty() ? std::string() : Hash(ReadTextFile(q.settings.file))},
        {"placement", {{"planner", q.placement.planner}, {"syncLimit", q.placement.syncLimit}, {"soundWeight", q.placement.soundWeight}}},
        {"side",
         {{"cuts", s.cuts},
          {"audioCuts", s.audioCuts},
          {"subtitles", s.subtitles},
          {"summary", s.summary},
          {"otio", s.otio},
          {"mlt", s.mlt},
          {"kdenlive", s.kdenlive},
          {"edl", s.edl},
          {"report", s.report},
          {"actions", s.actions},
          {"exactActions", s.exactActions}}},
    };
    // Only where they are asked for, so that the films of earlier settings keep their hash.
    if (!q.frameRate.empty()) f.settings["frameRate"] = q.frameRate;
    // The default layout adds no key, so films that do not ask for one hash as they would without
    // this setting.
    if (q.encode.audioLayout != media::EncodeOptions::AudioLayout::Default)
        f.settings["encode"]["audioLayout"] = q.encode.audioLayout == media::EncodeOptions::AudioLayout::MonoTracks ? "mono-tracks" : "one-track";
    // The text is repeatable because nlohmann's json keeps object keys sorted, whatever order they
    // were added in.
    f.hash = Hash(f.settings.dump());
    return f;
}

// The first difference between two records, in words ("target "-10%"
// there, "-20%" here"); empty when they agree.
std::string Difference(const json& there, const json& here, const std::string& prefix = "") {
    // Walks the keys of `here` alone, taking a key absent on the other side as null, and stops at
    // the first that differs. Nested objects are followed and their names joined by dots, so a
    // changed quality shows as "encode.crf". A key found only in `there` is not visited, which is
    // why ReadJob compares the hashes too.
    for (auto it = here.begin(); it != here.end(); ++it) {
        const json theirs = there.is_object() && there.contains(it.key()) ? there[it.key()] : json();
        if (theirs == it.value()) continue;
        if (it.value().is_object() && theirs.is_object()) return Difference(theirs, it.value(), prefix + it.key() + ".");
        return prefix + it.key() + " " + ShownValue(theirs) + " there, " + ShownValue(it.value()) + " here";
    }
    return {};
}

std::string JobPath(const FilmOptions& o, const std::string& name) { return (fs::path(o.jobDir) / name).string(); }
// Part k is written by analysis task k and read by the plan as the values of range k, so the
// number in the name is what ties the two steps together.
std::string PartPath(const FilmOptions& o, std::size_t k) { return JobPath(o, "actions/part-" + std::to_string(k) + ".txt"); }
// Segment k comes from render task k, and the join takes the files in this order as the order of
// the output.
std::string SegmentPath(const FilmOptions& o, std::size_t k) { return JobPath(o, "segments/segment-" + std::to_string(k) + ".nut"); }

// The job folder must be there: a step never makes it, so that a task on a
// node without the shared folder cannot fill a local one nobody collects.
void CheckJobDir(const FilmOptions& o) {
    // With an error code the check answers false when the path cannot be looked at, so that case
    // ends in the message below as well.
    std::error_code ec;
    if (!fs::is_directory(o.jobDir, ec))
        throw std::runtime_error("the job folder " + o.jobDir + " does not exist here (on " + HostName() +
                                 "); make it on the folder every task sees before the tasks start");
}

// The job's record, refused when it is missing or its settings are not these.
json ReadJob(const FilmOptions& o, const Film& film) {
    // Checked first, so that an absent folder is reported as such and not as a folder without a
    // job.
    CheckJobDir(o);
    const std::string path = JobPath(o, "job.json");
    std::error_code ec;
    if (!fs::exists(path, ec)) throw std::runtime_error(o.jobDir + " holds no film job (no job.json): run film probe first");
    json job = ReadRecord(path);
    // A record without settings is compared as an empty object and so is refused like one with
    // other settings.
    const std::string difference = Difference(job.value("settings", json::object()), film.settings);
    // The hash catches what Difference does not see, such as a recorded frameRate that this task
    // did not ask for; the message then says "another hash".
    if (!difference.empty() || job.value("settingsHash", "") != film.hash)
        throw std::runtime_error(o.jobDir + " holds a film job with other settings (" + (difference.empty() ? "another hash" : difference) +
                                 "); use another job folder, or remove this one to start afresh (the record: " + path + ")");
    return job;
}

// Called after ReadJob, which has already checked the folder and the settings, so the hash alone
// is enough to tie the plan to the job.
json ReadPlan(const FilmOptions& o, const Film& film) {
    const std::string path = JobPath(o, "plan.json");
    std::error_code ec;
    if (!fs::exists(path, ec)) throw std::runtime_error(o.jobDir + " holds no plan yet (no plan.json): run film plan first");
    json plan = ReadRecord(path);
    if (plan.value("settingsHash", "") != film.hash) throw std::runtime_error(path + ": a plan of a job with other settings");
    return plan;
}

// Reads a list such as [[0,250],[250,500]], where each end is the frame after the last. An entry
// that is not a pair of numbers makes `at` or `get` throw, which ends the step with an error.
std::vector<media::FrameRange> Ranges(const json& list) {
    std::vector<media::FrameRange> out;
    for (const auto& r : list) out.push_back({r.at(0).get<std::int64_t>(), r.at(1).get<std::int64_t>()});
    return out;
}

// The inverse of Ranges; the two must keep the same order within a pair, since one step writes
// what another reads.
json RangesJson(const std::vector<media::FrameRange>& ranges) {
    json list = json::array();
    for (const auto& r : ranges) list.push_back({r.first, r.end});
    return list;
}

// Which task of `count` this is: "K" (from 0) or "slurm" (the job array's).
std::size_t TaskIndex(const FilmOptions& o, int count, const char* kind) {
    if (o.task.empty()) throw FilmUsageError("--task K (from 0) or --task slurm is required");
    if (o.task == "slurm") {
        // In a job array the index and the number of tasks both come from ParseShard, so the array
        // can be checked against the job.
        ShardSpec s;
        try {
            s = ParseShard("slurm");
        } catch (const BatchUsageError& e) {
            // Thrown again as FilmUsageError because RunFilm gives only that type the usage exit
            // code; a BatchUsageError would end as an ordinary failure.
            throw FilmUsageError(std::string("--task ") + e.what());
        }
        // An array of another size would leave some ranges without a task or start tasks that have
        // none.
        if (s.count != count)
            throw std::runtime_error("the job array has " + std::to_string(s.count) + " tasks, and the job " + std::to_string(count) + " " + kind +
                                     " tasks");
        return static_cast<std::size_t>(s.index);
    }
    // At most nine digits, so the largest value, 999999999, fits an int and stoi cannot throw.
    // Accepting digits only also refuses "-1".
    const bool number = o.task.size() < 10 && o.task.find_first_not_of("0123456789") == std::string::npos;
    if (!number || std::stoi(o.task) >= count)
        throw FilmUsageError("--task " + o.task + ": the job's " + kind + " tasks run from 0 to " + std::to_string(count - 1));
    return static_cast<std::size_t>(std::stoi(o.task));
}

// The input's frames [first, end) as the analysis ranges of `count` tasks:
// even shares, each at least a frame.
std::vector<media::FrameRange> AnalysisRanges(std::int64_t frames, int count) {
    // Never more ranges than frames, and never fewer than one: 2 frames for 5 tasks give 2 ranges,
    // and the other three tasks find nothing to do. An input of 0 frames gives the single empty
    // range [0, 0).
    const std::int64_t n = std::max<std::int64_t>(1, std::min<std::int64_t>(count, frames));
    std::vector<media::FrameRange> out;
    // Each end is computed by the same formula as the next start, so there are no gaps or
    // overlaps: 10 frames in 3 ranges are [0,3), [3,6) and [6,10). Multiplying before dividing
    // spreads the remainder.
    for (std::int64_t k = 0; k < n; ++k) out.push_back({k * frames / n, (k + 1) * frames / n});
    return out;
}

// The probe and the analysis tasks both open the input here with the same stream choice, so the
// frame counts they compare are of the same stream.
std::shared_ptr<media::Source> OpenFilm(const fit::FitRequest& q) {
    media::SourceOptions options;
    options.videoStream = q.videoStream;
    options.audioStream = q.audioStream;
    return media::OpenSource(q.inputs.front(), options);
}

// Goes to the error stream and is silenced by `quiet`; failures are printed by FilmStepFailed,
// which is not.
void Say(const FilmOptions& o, const std::string& text) {
    if (!o.quiet) std::fprintf(stderr, "snugfit: film %s: %s\n", o.step.c_str(), text.c_str());
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Records the job that the other steps read: the settings, the frame count, the numbers of tasks
// and the analysis ranges. Later steps take these from job.json and not from their own options, so
// the numbers given here hold for the whole film.
int RunProbe(const FilmOptions& o, const Film& film) {
    CheckJobDir(o);
    if (o.analysisTasks < 1 || o.renderTasks < 1) throw FilmUsageError("--analysis-tasks and --render-tasks: at least 1");
    const fit::FitRequest& q = film.request;
    const fit::SideOutputs& s = q.side;
    CheckOutputs(q.inputs, {q.output, s.cuts, s.audioCuts, s.summary, s.otio, s.mlt, s.kdenlive, s.edl, s.report, s.actions});
    auto source = OpenFilm(q);
    // Counted by the same function that RunAnalysis uses for its check, so the two numbers can be
    // compared.
    const std::int64_t frames = static_cast<std::int64_t>(o.analysis.frameCount(*source));
    json job = {{"settings", film.settings},
                {"settingsHash", film.hash},
                {"frames", frames},
                {"frameRate", source->Info().frameRate},
                {"analysisTasks", o.analysisTasks},
                {"renderTasks", o.renderTasks},
                {"minimumSegmentFrames", o.minimumFrames},
                {"analysis", RangesJson(AnalysisRanges(frames, o.analysisTasks))}};
    // The job is worked out in full before the folder is looked at, so a repeated probe can
    // compare the ranges and the frame count as well as the options.
    const std::string path = JobPath(o, "job.json");
    std::error_code ec;
    if (fs::exists(path, ec)) {
        // Probing again is harmless when it is the same job.
        const json recorded = ReadRecord(path);
        // The settings and the numbers of tasks first: the ranges follow from them.
        std::string difference;
        for (const char* key : {"settings", "analysisTasks", "renderTasks", "minimumSegmentFrames"})
            if (difference.empty()) difference = Difference(recorded, json{{key, job[key]}});
        if (difference.empty()) difference = Difference(recorded, job);
        if (!difference.empty())
            throw std::runtime_error(o.jobDir + " holds a film job with other settings (" + difference +
                                     "); use another job folder, or remove this one to start afresh (the record: " + path + ")");
        // Nothing is rewritten, so tasks that are reading the record are not disturbed.
        Say(o, "the job is recorded already: " + path);
        return kExitOk;
    }
    // Files of another job would be taken for this one's (a scheduler's logs may be there).
    for (const auto& entry : fs::directory_iterator(o.jobDir))
        if (entry.path().filename() != "logs")
            throw std::runtime_error(o.jobDir + " holds files but no film job (no job.json): " + entry.path().filename().string() +
                                     "; use an empty job folder");
    // Comes after all the checks, because the presence of job.json is what tells the other steps
    // that there is a job.
    WriteRecord(path, job);
    Say(o, std::to_string(frames) + " frames of " + q.inputs.front() + " in " + std::to_string(job["analysis"].size()) + " analysis range(s) -> " +
               path);
    return kExitOk;
}

// Measures one range of the input and writes it as one part file. The tasks share nothing but the
// job's record and each writes its own part, so they may run in any order or side by side.
int RunAnalysis(const FilmOptions& o, const Film& film) {
    const json job = ReadJob(o, film);
    const std::vector<media::FrameRange> ranges = Ranges(job.at("analysis"));
    const std::size_t k = TaskIndex(o, job.at("analysisTasks").get<int>(), "analysis");
    // Happens when the film has fewer frames than tasks. It is a success, so that the spare tasks
    // of a job array do not make the array fail.
    if (k >= ranges.size()) {
        Say(o, "task " + std::to_string(k) + ": nothing to analyse (the film's " + std::to_string(job.at("frames").get<std::int64_t>()) +
                   " frames are " + std::to_string(ranges.size()) + " range(s))");
        return kExitOk;
    }
    const fit::FitRequest& q = film.request;
    const media::FrameRange range = ranges[k];
    // Ranges end one past their last frame, so messages subtract one: [0, 250) is shown as frames
    // 0 to 249.
    const std::string what = "task " + std::to_string(k) + " (frames " + std::to_string(range.first) + " to " + std::to_string(range.end - 1) +
                             " of " + q.inputs.front() + ")";
    const auto started = std::chrono::steady_clock::now();
    // The tuning the fit runs with, as the fit sets it.
    Snugfit::Tuning tuning = TuningFromSettings(q.settings, std::cerr);
    // Applied as the fit applies it, because the later steps use these values in place of an
    // analysis of their own.
    ApplyFitPlacement(q.placement, true, &tuning);
    auto source = OpenFilm(q);
    // The ranges were cut from the count in job.json. With another count they would leave frames
    // out or reach past the end, so an input that changed since the probe is refused.
    if (static_cast<std::int64_t>(o.analysis.frameCount(*source)) != job.at("frames").get<std::int64_t>())
        throw std::runtime_error(what + ": the input has " + std::to_string(o.analysis.frameCount(*source)) + " frames now, " +
                                 std::to_string(job.at("frames").get<std::int64_t>()) + " when the job was probed");
    ActionValues values;
    const Vesk::Result result =
        o.analysis.measure(source, static_cast<std::uint64_t>(range.first), static_cast<std::uint64_t>(range.end), tuning, &values);
    // Must be tested before the general failure check, so that a cancelled task ends with the
    // cancelled exit code.
    if (result == Vesk::kResultCancelled) throw FilmCancelled(what + ": cancelled");
    if (Vesk::Failed(result)) throw std::runtime_error(what + ": the analysis failed (" + Vesk::ResultName(result) + ")");
    std::error_code ec;
    // The error is not looked at, since another task may have made the folder already; if it is
    // really missing, writing the part fails.
    fs::create_directory(JobPath(o, "actions"), ec);
    const std::string part = PartPath(o, k);
    // The text is made with the range's first frame, and RunPlan reads the part with the same
    // number, so the two must change together.
    WriteFileAtomically(part, ActionDataText(values.actions, static_cast<std::uint64_t>(range.first), ActionDigits::kExact, values.changes));
    char took[32];
    std::snprintf(took, sizeof took, "%.2f", SecondsSince(started));
    Say(o, what + " -> " + part + " in " + took + " s");
    return kExitOk;
}

// A fit of the film on the joined actions (no analysis), its export replaced
// by `step`; the side files only where `withSideFiles`. Throws with the
// fit's message when it fails.
fit::FitResult RunFilmFit(const FilmOptions& o, const Film& film, const std::string& what, bool withSideFiles, fit::FitRequest::ExportStep step) {
    // A copy, because the film is const and its request is still needed by the callers for names
    // and messages.
    fit::FitRequest q = film.request;
    // The plan and the render tasks each rebuild the whole fit. Clearing the side files leaves
    // them to the join, so that many tasks do not write the same paths on the shared folder.
    if (!withSideFiles) q.side = {};
    // This file is made by RunPlan before it calls here, so a render or a join depends on the plan
    // having run. FilmFrom refuses a request with actions of its own, so none are overwritten.
    q.useActions = JobPath(o, "actions.txt");
    q.exportStep = std::move(step);
    fit::FitJob job(std::move(q));
    fit::FitResult r;
    // `job` is declared outside the call so that it exists for as long as the interrupt callback
    // may use it.
    WithInterrupts(
        o.interrupts, [&job] { job.Cancel(); }, [&] { r = job.Run(); });
    // The status becomes an exception here, so a result that is returned is neither cancelled nor
    // failed, and callers need not look at it.
    if (r.status == fit::FitStatus::kCancelled) throw FilmCancelled(what + ": cancelled");
    if (r.status == fit::FitStatus::kFailed) throw std::runtime_error(what + ": " + r.error);
    return r;
}

// The render segments of the fitted sequence, checked against the plan's
// when there is one: every task must have rebuilt the same fit.
std::vector<media::FrameRange> RenderSegments(const Spindle::Sequence& sequence, const json& job, const json* plan) {
    media::SegmentPlanOptions options;
    // This limit and the number of tasks come from job.json, not from the options of the running
    // step, so that every task cuts the output alike.
    options.minimumFrames = job.at("minimumSegmentFrames").get<std::int64_t>();
    const auto segments = media::PlanRenderSegments(sequence, job.at("renderTasks").get<int>(), options);
    // The plan step passes no plan, as it is the one making it. The render and the join pass
    // theirs, and a difference means that this task's fit would not match the segments made by
    // others.
    if (plan && segments != Ranges(plan->at("segments")))
        throw std::runtime_error("the fit rebuilt here cuts the output into other segments (" + RangesJson(segments).dump() + ") than the plan (" +
                                 plan->at("segments").dump() + ")");
    return segments;
}

// Joins the parts into actions.txt, fits the film on them and records the edits and render
// segments. All the analysis tasks must have finished. The files are written in the order the
// others need them: actions.txt before the fit that reads it, and plan.json last.
int RunPlan(const FilmOptions& o, const Film& film) {
    const json job = ReadJob(o, film);
    const std::vector<media::FrameRange> ranges = Ranges(job.at("analysis"));
    const auto started = std::chrono::steady_clock::now();
    // The parts, joined: every frame once, in order.
    auto actions = Snugfit::CreateActionData(0);
    std::vector<Snugfit::PictureChange> changes;
    bool everyChange = true;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        const std::string part = PartPath(o, k);
        std::error_code ec;
        if (!fs::exists(part, ec))
            throw std::runtime_error("the analysis of frames " + std::to_string(ranges[k].first) + " to " + std::to_string(ranges[k].end - 1) +
                                     " (task " + std::to_string(k) + ") is missing: " + part);
        const ActionValues read = ReadActionFile(part, static_cast<std::uint64_t>(ranges[k].first));
        const auto& values = read.actions;
        // A range of 250 frames needs exactly 250 values; one too few would shift the values of
        // all the later frames in the joined list.
        if (static_cast<std::int64_t>(values->GetFrameCount()) != ranges[k].Frames())
            throw std::runtime_error(part + ": holds " + std::to_string(values->GetFrameCount()) + " value(s) for the " +
                                     std::to_string(ranges[k].Frames()) + " frames of its range");
        // The ranges follow one another from frame 0, so appending the parts in order gives each
        // value the index of its film frame.
        for (std::uint64_t i = 0; i < values->GetFrameCount(); ++i) actions->AppendAction(values->GetAction(i));
        // The changes travel only where every part has them.
        everyChange = everyChange && !read.changes.empty();
        // Gathered even if an earlier part had none; the whole list is dropped after the loop in
        // that case, since changes for only some of the ranges would not cover the film.
        changes.insert(changes.end(), read.changes.begin(), read.changes.end());
    }
    if (!everyChange) changes.clear();
    WriteFileAtomically(JobPath(o, "actions.txt"), ActionDataText(actions, 0, ActionDigits::kExact, changes));

    std::vector<media::FrameRange> segments;
    // The fit stops short of an export: the step only takes the segments out of the sequence and
    // returns no result.
    const fit::FitResult r = RunFilmFit(o, film, "the plan of " + film.request.inputs.front(), false,
                                        [&](Spindle::Sequence& sequence, const media::ExportOptions&, const media::ExportProgress&,
                                            const std::atomic<bool>*) -> std::optional<media::ExportResult> {
                                            segments = RenderSegments(sequence, job, nullptr);
                                            return std::nullopt;
                                        });
    const Vesk::Result result = r.moduleResult.value_or(Vesk::kResultSuccess);
    // Each render task compares its own edits with the text of this file, so the fields given here
    // must be the same as those in RunRender.
    WriteCutListFile(JobPath(o, "cuts.json"), CutListFile{r.videoRate, result, r.videoCuts, fit::CutListSourceOf(r)});
    if (r.audio) WriteCutListFile(JobPath(o, "audio-cuts.json"), CutListFile{r.sampleRate, result, r.audioCuts, fit::CutListSourceOf(r)});
    // The segments run to the end of the output, so the last one's end serves as its frame count,
    // with 0 when there are none.
    const json plan = {{"settingsHash", film.hash}, {"frames", segments.empty() ? 0 : segments.back().end}, {"segments", RangesJson(segments)}};
    // ReadPlan takes the presence of this file as the sign that the plan is ready, so everything a
    // render needs, cuts.json included, must be there before it.
    WriteRecord(JobPath(o, "plan.json"), plan);
    char took[32];
    std::snprintf(took, sizeof took, "%.2f", SecondsSince(started));
    Say(o, std::to_string(r.videoEdits.removed) + " frame(s) removed, " + std::to_string(r.videoEdits.repeated) + " repeated; " +
               std::to_string(segments.size()) + " render segment(s) of the output's " + plan["frames"].dump() + " frames -> " +
               JobPath(o, "plan.json") + " in " + took + " s");
    return kExitOk;
}

// Rebuilds the planned fit and exports one segment of its output. The rebuilt fit is checked twice
// against the plan: its segments before anything is rendered, and its edits afterwards, when the
// fit's result is known.
int RunRender(const FilmOptions& o, const Film& film) {
    const json job = ReadJob(o, film);
    const json plan = ReadPlan(o, film);
    const std::vector<media::FrameRange> planned = Ranges(plan.at("segments"));
    const std::size_t k = TaskIndex(o, job.at("renderTasks").get<int>(), "render");
    // The plan may hold fewer segments than there are render tasks, and the spare tasks end as
    // successes.
    if (k >= planned.size()) {
        Say(o, "task " + std::to_string(k) + ": nothing to render (the plan has " + std::to_string(planned.size()) + " segment(s))");
        return kExitOk;
    }
    const auto started = std::chrono::steady_clock::now();
    std::error_code ec;
    fs::create_directory(JobPath(o, "segments"), ec);
    const std::string segment = SegmentPath(o, k);
    const std::string what = "task " + std::to_string(k) + " (output frames " + std::to_string(planned[k].first) + " to " +
                             std::to_string(planned[k].end - 1) + " of " + film.request.inputs.front() + ")";
    // Filled from inside the step, because the step returns no result to the fit and the frame
    // count would otherwise be lost.
    media::ExportResult rendered;
    const fit::FitResult r = RunFilmFit(o, film, what, false,
                                        [&](Spindle::Sequence& sequence, const media::ExportOptions& options, const media::ExportProgress& progress,
                                            const std::atomic<bool>* cancel) -> std::optional<media::ExportResult> {
                                            const auto segments = RenderSegments(sequence, job, &plan);
                                            media::ExportOptions mine = options;
                                            // The segment is a .nut file, so the path of the
                                            // film's real output is passed along separately.
                                            mine.joinedOutput = film.request.output;
                                            // The index is in range: `k` was checked against the
                                            // plan's segments, and RenderSegments throws unless
                                            // this list equals them.
                                            rendered = media::ExportVideoSegment(sequence, segments[k], segment, mine, progress, cancel);
                                            return std::nullopt;
                                        });
    // The edits too must be the plan's, or the segment is of another fit.
    const std::string cuts =
        WriteCutList(CutListFile{r.videoRate, r.moduleResult.value_or(Vesk::kResultSuccess), r.videoCuts, fit::CutListSourceOf(r)});
    if (cuts != ReadTextFile(JobPath(o, "cuts.json"))) {
        // The join asks only whether a segment file exists, so one made from other edits must not
        // stay behind.
        fs::remove(segment, ec);
        throw std::runtime_error(what + ": the fit rebuilt here made other edits than the plan's (" + JobPath(o, "cuts.json") + ")");
    }
    char took[32];
    std::snprintf(took, sizeof took, "%.2f", SecondsSince(started));
    Say(o, what + " -> " + segment + " (" + std::to_string(rendered.frames) + " frames) in " + took + " s");
    return kExitOk;
}

// Puts the rendered segments together into the film's output and writes the side files, which no
// other step does.
int RunJoin(const FilmOptions& o, const Film& film) {
    const json job = ReadJob(o, film);
    const json plan = ReadPlan(o, film);
    const std::vector<media::FrameRange> planned = Ranges(plan.at("segments"));
    std::vector<std::string> files;
    // All the segments are looked for before the fit is rebuilt, so a missing one is reported at
    // once with the task that has to be run again.
    for (std::size_t k = 0; k < planned.size(); ++k) {
        files.push_back(SegmentPath(o, k));
        std::error_code ec;
        if (!fs::exists(files.back(), ec))
            throw std::runtime_error("the render of output frames " + std::to_string(planned[k].first) + " to " + std::to_string(planned[k].end - 1) +
                                     " (task " + std::to_string(k) + ") is missing: " + files.back());
    }
    const auto started = std::chrono::steady_clock::now();
    const fit::FitResult r = RunFilmFit(o, film, "the join of " + film.request.output, true,
                                        [&](Spindle::Sequence& sequence, const media::ExportOptions& options, const media::ExportProgress& progress,
                                            const std::atomic<bool>* cancel) -> std::optional<media::ExportResult> {
                                            // Called only for its check against the plan; the list
                                            // it returns is not needed here.
                                            RenderSegments(sequence, job, &plan);
                                            // Unlike the other steps this one returns the export's
                                            // result to the fit, and the message below takes its
                                            // frame and sample counts from the fit's result.
                                            return media::ExportJoined(sequence, film.request.output, files, options, progress, cancel);
                                        });
    char took[32];
    std::snprintf(took, sizeof took, "%.2f", SecondsSince(started));
    Say(o, "wrote " + r.output + " (" + std::to_string(r.frames) + " frames, " + std::to_string(r.samples) + " samples) from " +
               std::to_string(files.size()) + " segment(s) in " + took + " s");
    return kExitOk;
}

}  // namespace

// Prints even when the step is quiet, and returns the exit code it was given so that callers can
// report and return in one statement.
int FilmStepFailed(const FilmOptions& o, const std::string& message, int exitCode) {
    std::fprintf(stderr, "snugfit: film %s: %s\n", o.step.c_str(), message.c_str());
    return exitCode;
}

// Building the film is inside the try as well, so arguments that FilmFrom refuses end in the usage
// exit code like those a step refuses.
int RunFilm(const FilmOptions& o, fit::FitRequest request) {
    try {
        const Film film = FilmFrom(std::move(request));
        if (o.step == "probe") return RunProbe(o, film);
        if (o.step == "analyze") return RunAnalysis(o, film);
        if (o.step == "plan") return RunPlan(o, film);
        if (o.step == "render") return RunRender(o, film);
        // Every other step name runs the join, so a new step needs a line of its own above this
        // one.
        return RunJoin(o, film);
    } catch (const FilmUsageError& e) {
        return FilmStepFailed(o, e.what(), kExitUsage);
    } catch (const FilmCancelled& e) {
        // Must stay ahead of the std::exception handler, which would also catch this type and
        // report a cancelled step as a failure.
        return FilmStepFailed(o, e.what(), kExitCancelled);
    } catch (const std::exception& e) {
        return FilmStepFailed(o, e.what(), kExitFailure);
    }
}

}  // namespace app
