/*
 * Runs many single-input fits as child processes of this same program and gathers how each one
 * went. RunEachFit pairs inputs with outputs, checks what can be checked once, and hands the pairs
 * to RunBatch, which keeps a limited number of children going from one polling loop on the calling
 * thread. A child reports through its exit code, its summary record and its error stream, the last
 * two being files in a scratch folder. These become a BatchOutcome, from which the printed lines,
 * the JSON summary and the overall exit code are made. Cancelling goes through one atomic flag
 * that the loop reads on each pass.
 */
#include "jobs/Batch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/FileUtil.h"
#include "common/TimeArgs.h"
#include "fit/FitJob.h"
#include "common/Records.h"
#include "jobs/Shards.h"
#include "media/read/Source.h"
#include "media/write/Writer.h"
#include "outputs/CutListJson.h"
#include "tessel/Cpus.h"

extern char** environ;

namespace app {

namespace {

// The last line of what the child said on its error stream, without the
// program's "snugfit: error: " prefix.
std::string LastMessage(const std::string& path) {
    // A file ending in "40%\rsnugfit: error: cannot open b.mp4\n" loses its newline, is cut after
    // the last carriage return and then loses the prefix, leaving "cannot open b.mp4". A file that
    // cannot be read gives an empty text.
    std::string text;
    try {
        text = ReadTextFile(path);
    } catch (const std::exception&) {
        return {};
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::size_t nl = text.find_last_of('\n');
    std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
    // A progress bar may have left carriage returns before the message.
    const std::size_t cr = line.find_last_of('\r');
    if (cr != std::string::npos) line = line.substr(cr + 1);
    // The longer prefixes come first: "snugfit: " begins the other two as well, and tried first it
    // would leave "error: " or "fit: " in the message.
    for (const char* prefix : {"snugfit: error: ", "snugfit: fit: ", "snugfit: "})
        if (line.rfind(prefix, 0) == 0) return line.substr(std::char_traits<char>::length(prefix));
    return line;
}

// Returns 0 for a file that cannot be opened instead of throwing, so one bad input does not end
// the batch; callers take only a value above 0 as a known length. When opening fails the flags
// keep what the caller put there, and either pointer may be null.
double DurationOf(const std::string& path, bool* video, bool* audio) {
    try {
        auto s = media::OpenSource(path);
        if (video) *video = s->Info().hasVideo;
        if (audio) *audio = s->Info().hasAudio;
        return s->Info().duration.ToSeconds();
    } catch (const std::exception&) {
        return 0.0;
    }
}

// The record of an item whose child left none, from what the batch knows.
nlohmann::json MadeRecord(const BatchOutcome& o) {
    fit::FitResult r;
    r.inputNames = {o.item.input};
    r.output = o.item.output;
    r.status = o.result == "ok" ? fit::FitStatus::kOk : o.result == "cancelled" ? fit::FitStatus::kCancelled : fit::FitStatus::kFailed;
    r.error = o.error;
    // A length of 0 means unknown, so the field then stays as FitResult sets it up.
    if (o.sourceSeconds > 0) r.source = quorl::TickTime::FromSeconds(o.sourceSeconds);
    if (o.targetSeconds > 0) r.target = quorl::TickTime::FromSeconds(o.targetSeconds);
    return fit::FitRecord(r);
}

}  // namespace

// The figures and notes of a child's record that the batch's lines show.
void TakeRecord(const nlohmann::json& record, BatchOutcome* o) {
    auto counts = [](const nlohmann::json& j, EditCounts* n) {
        if (!j.is_object()) return;
        n->removed = j.value("removed", 0);
        n->repeated = j.value("repeated", 0);
        n->transitions = j.value("transitions", 0);
    };
    const nlohmann::json edits = record.value("edits", nlohmann::json::object());
    // A missing entry arrives as null, which is not an object, so the counts already in *o stay as
    // they are.
    counts(edits.value("video", nlohmann::json()), &o->video);
    counts(edits.value("audio", nlohmann::json()), &o->audio);
    // Notes are replaced, not added to, so taking a second record into the same outcome does not
    // mix the two.
    o->notes.clear();
    for (const nlohmann::json& note : record.value("notes", nlohmann::json::array()))
        if (note.is_string()) o->notes.push_back(note.get<std::string>());
}

namespace {

// One child in flight. `index` is its place in both the items and the outcomes, and it stays right
// while entries of the running list are erased.
struct Running {
    pid_t pid = -1;
    std::size_t index = 0;
    BatchChildFiles files;
    std::string messages;
    std::chrono::steady_clock::time_point started;
};

// Returns the child's pid, or -1 when it could not be started. `program` has to be a path, because
// posix_spawn, unlike posix_spawnp, does not search PATH.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& messages) {
    // The array only points into `program` and `args`, so both must outlive the posix_spawn call;
    // the null entry at the end marks its length.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // With null attributes the child stays in this process's group, so a Ctrl-C typed at the
    // terminal reaches it directly as well as through RunBatch's SIGINT.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace

int DefaultBatchJobs() {
    const int cores = static_cast<int>(tessel::threads::UsableCpus());
    // 15 cores give 3 jobs; 3 cores would give 0 by integer division, hence the floor of 1.
    return std::max(1, cores / 4);
}

std::vector<BatchItem> BatchItems(const std::vector<std::string>& inputs, const std::string& outputDir, const std::string& format) {
    std::vector<BatchItem> items;
    // Maps each output path to the input that claimed it first, so that the error can name both
    // inputs.
    std::map<std::string, std::string> taken;
    for (const auto& in : inputs) {
        std::string name = in.rfind("demo:", 0) == 0 ? std::string("demo.mp4") : std::filesystem::path(in).filename().string();
        // A path with a trailing slash, such as "clips/", has an empty file name.
        if (name.empty()) throw std::runtime_error(in + " names no file");
        // Done before the duplicate check: with "webm", a/x.mov and b/x.mp4 both become x.webm and
        // are refused, though without a format they would not clash.
        if (!format.empty()) name = std::filesystem::path(name).replace_extension(format).string();
        const std::string out = (std::filesystem::path(outputDir) / name).string();
        auto [it, fresh] = taken.emplace(out, in);
        if (!fresh) throw std::runtime_error(in + " and " + it->second + " would both be written to " + out);
        items.push_back({in, out});
    }
    return items;
}

std::vector<BatchOutcome> RunBatch(const std::vector<BatchItem>& items, const BatchOptions& options,
                                   const std::function<void(const BatchOutcome&)>& onDone, const std::atomic<bool>* cancel) {
    // Sized once and never grown, so references into it stay valid and the results keep the input
    // order whatever order the children end in.
    std::vector<BatchOutcome> outcomes(items.size());
    std::vector<Running> running;
    std::size_t next = 0;
    // A limit of 0 or less would start nothing, and the loop below would never end.
    const int jobs = std::max(1, options.jobs);
    bool stopping = false;

    auto finish = [&](std::size_t i) {
        if (onDone) onDone(outcomes[i]);
    };
    auto cancelled = [&](std::size_t i) {
        outcomes[i].item = items[i];
        outcomes[i].result = "cancelled";
        outcomes[i].exitCode = kExitCancelled;
        outcomes[i].record = MadeRecord(outcomes[i]);
        finish(i);
    };

    while (next < items.size() || !running.empty()) {
        // `stopping` makes this happen once. The signalled children are not waited for here: the
        // loop goes on until they are reaped, and one that had already succeeded still counts as
        // "ok".
        if (cancel && *cancel && !stopping) {
            stopping = true;
            for (const auto& r : running) ::kill(r.pid, SIGINT);
            for (; next < items.size(); ++next) cancelled(next);
        }
        while (!stopping && next < items.size() && static_cast<int>(running.size()) < jobs) {
            const std::size_t i = next++;
            BatchOutcome& o = outcomes[i];
            o.item = items[i];
            // Read by the batch itself, so the outcome has a source length even when the child
            // crashes.
            o.sourceSeconds = DurationOf(items[i].input, &o.hasVideo, &o.hasAudio);
            if (options.targetOf && o.sourceSeconds > 0) {
                try {
                    o.targetSeconds = options.targetOf(o.sourceSeconds);
                } catch (const std::exception&) {
                    o.targetSeconds = 0.0;
                }
            }
            Running r;
            r.index = i;
            // The index keeps the files of children running side by side apart, for example
            // item3.summary.json and item3.messages.txt.
            const std::string stem = (std::filesystem::path(options.scratchDir) / ("item" + std::to_string(i))).string();
            r.files = {stem + ".summary.json"};
            r.messages = stem + ".messages.txt";
            std::vector<std::string> args = options.prefix;
            args.push_back("fit");
            for (auto& a : options.fitArguments(items[i])) args.push_back(std::move(a));
            args.insert(args.end(), {"--quiet", "--summary", r.files.summary});
            r.started = std::chrono::steady_clock::now();
            r.pid = Spawn(options.program, args, r.messages);
            if (r.pid < 0) {
                o.result = "failed";
                o.error = "cannot start " + options.program;
                o.record = MadeRecord(o);
                finish(i);
                // A child that did not start takes no slot, so the loop goes straight on to the
                // next item.
                continue;
            }
            running.push_back(std::move(r));
        }
        // Reached when no start succeeded or after a cancel with no child left; the outer
        // condition then decides whether anything remains.
        if (running.empty()) continue;

        // Reap whichever children have ended; poll so that a cancel is seen promptly.
        bool reaped = false;
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            // Waits for each known pid rather than for any child, so a child started elsewhere in
            // the process is not reaped by mistake.
            const pid_t p = ::waitpid(it->pid, &status, WNOHANG);
            if (p == 0 || (p < 0 && errno == EINTR)) {
                ++it;
                continue;
            }
            reaped = true;
            BatchOutcome& o = outcomes[it->index];
            o.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - it->started).count();
            // The wait itself failed, so how the child ended is unknown; -1 is not kExitOk, and
            // the item counts as failed.
            if (p < 0)
                o.exitCode = -1;
            else if (WIFEXITED(status))
                o.exitCode = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                o.exitCode = 128 + WTERMSIG(status);
            // The child's record says how its fit went; a child that left
            // none ended before it could write one.
            std::optional<nlohmann::json> record;
            try {
                record = ReadRecord(it->files.summary);
            } catch (const std::exception&) {
            }
            if (o.exitCode == kExitOk) {
                o.result = "ok";
                if (record)
                    TakeRecord(*record, &o);
                else {
                    // Exit code 0 alone is not success. The exit code stays 0 in the outcome, but
                    // BatchExitCode goes by `result` and so reports a failure.
                    o.result = "failed";
                    o.error = it->files.summary + ": the fit left no record of itself";
                }
                o.outputSeconds = DurationOf(o.item.output, nullptr, nullptr);
            } else {
                o.result = o.exitCode == kExitCancelled ? "cancelled" : "failed";
                o.error = LastMessage(it->messages);
                // A child ended by a signal often says nothing, so the signal number stands in for
                // its message.
                if (o.error.empty() && WIFSIGNALED(status)) o.error = std::string("ended by signal ") + std::to_string(WTERMSIG(status));
            }
            // The batch's verdict replaces the record's own status, so a record written before a
            // late failure does not disagree with the counts in the summary.
            if (record && o.result != "ok") (*record)["status"] = o.result;
            o.record = record ? *record : MadeRecord(o);
            std::error_code ec;
            for (const auto& f : {it->files.summary, it->messages}) std::filesystem::remove(f, ec);
            finish(it->index);
            // erase returns the entry after the removed one, so the loop must not advance `it`
            // again.
            it = running.erase(it);
        }
        // Sleeps only when nothing ended in this pass; after a reap the loop goes back at once to
        // fill the free slot.
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return outcomes;
}

std::string BatchLine(const BatchOutcome& o) {
    char buf[512];
    if (o.result == "ok") {
        std::string edits;
        auto part = [&](const char* what, const EditCounts& n, const char* blend) {
            std::snprintf(buf, sizeof buf, "%s%s %d removed %d repeated %d %s", edits.empty() ? "" : ", ", what, n.removed, n.repeated, n.transitions,
                          blend);
            edits += buf;
        };
        if (o.hasVideo) part("video", o.video, "dissolves");
        if (o.hasAudio) part("audio", o.audio, "crossfades");
        std::snprintf(buf, sizeof buf, "ok         %s -> %s  %.3f s -> %.3f s, ", o.item.input.c_str(), o.item.output.c_str(), o.sourceSeconds,
                      o.outputSeconds);
        // `buf + edits` copies the buffer into a new string, so the next snprintf may reuse it.
        // `part` writes to the same buffer, which is why the edits are gathered before this line's
        // text.
        std::string line = buf + edits;
        std::snprintf(buf, sizeof buf, ", %.1f s", o.wallSeconds);
        line += buf;
        // The fit's warnings and notes, each on a line of its own under the input's name.
        for (const std::string& note : o.notes) line += "\n           " + note;
        return line;
    }
    // The result words are padded to 11 characters, like "ok" above and the indent of the notes,
    // so that the names line up.
    std::string line = (o.result == "cancelled" ? "cancelled  " : "failed     ") + o.item.input;
    if (o.result != "cancelled" && !o.error.empty()) line += ": " + o.error;
    return line;
}

std::string BatchSummaryJson(const std::vector<BatchOutcome>& outcomes) {
    nlohmann::json inputs = nlohmann::json::array();
    int ok = 0, failed = 0, cancelled = 0;
    for (const auto& o : outcomes) {
        (o.result == "ok" ? ok : o.result == "cancelled" ? cancelled : failed) += 1;
        nlohmann::json j = o.record.is_object() ? o.record : MadeRecord(o);
        j["exitCode"] = o.exitCode;
        j["wallSeconds"] = o.wallSeconds;
        inputs.push_back(std::move(j));
    }
    return nlohmann::json{{"inputs", inputs}, {"ok", ok}, {"failed", failed}, {"cancelled", cancelled}}.dump(2) + "\n";
}

int BatchExitCode(const std::vector<BatchOutcome>& outcomes) {
    // Cancelled outranks failed wherever it stands, so it returns at once, while a failure is only
    // remembered: failed then cancelled gives kExitCancelled.
    int code = kExitOk;
    for (const auto& o : outcomes) {
        if (o.result == "cancelled") return kExitCancelled;
        if (o.result != "ok") code = kExitFailure;
    }
    return code;
}

int RunEachFit(const EachOptions& e) {
    std::error_code ec;
    // Runs before the folder is created below, so it sees the output folder as this task found it.
    if (!e.shard.empty()) CheckShardOutputDir(e.outputDir);
    // The error code is not looked at; the is_directory check after it decides, which also lets a
    // folder that exists already pass.
    std::filesystem::create_directories(e.outputDir, ec);
    if (!std::filesystem::is_directory(e.outputDir)) throw std::runtime_error("cannot make the output folder " + e.outputDir);
    std::vector<BatchItem> items = BatchItems(e.inputs, e.outputDir, e.format);
    // Checked once here rather than failing the inputs one by one.
    for (const BatchItem& item : items)
        if (!media::IsKnownOutput(item.output))
            throw std::runtime_error(item.input + ": its type (" + std::filesystem::path(item.output).extension().string() +
                                     ") cannot be written; choose one for every output with --format (mp4, mov, mkv, mxf, webm)");
    // Checked once here rather than failing every input alike.
    ParseTarget(e.target, quorl::TickTime::FromSeconds(1.0), kAnyFrameRate);
    const EachShard shard = e.shard.empty() ? EachShard{} : StartShard(e, items);
    // Narrowed only after all the items were checked, so two inputs with the same output are
    // refused even when they belong to different shards.
    if (!e.shard.empty()) items = shard.items;

    std::string scratch = (std::filesystem::temp_directory_path() / "snugfit-each-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `scratch` holds the real folder name from here on.
    if (!::mkdtemp(scratch.data())) throw std::runtime_error("cannot make a scratch folder in " + std::filesystem::temp_directory_path().string());

    BatchOptions b;
    b.program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) b.program = "/proc/self/exe";
    if (!e.modulePath.empty()) b.prefix = {"--module", e.modulePath};
    if (!e.ffmpegLog.empty()) b.prefix.insert(b.prefix.end(), {"--ffmpeg-log", e.ffmpegLog});
    // Both callbacks hold `e` by reference and are used only while RunBatch runs below.
    b.fitArguments = [&](const BatchItem& item) {
        std::vector<std::string> a = {item.input, "--target", e.target, "-o", item.output};
        a.insert(a.end(), e.shared.begin(), e.shared.end());
        return a;
    };
    b.targetOf = [&](double s) { return ParseTarget(e.target, quorl::TickTime::FromSeconds(s)).ToSeconds(); };
    b.jobs = e.jobs > 0 ? e.jobs : DefaultBatchJobs();
    b.scratchDir = scratch;

    std::atomic<bool> cancel{false};
    std::vector<BatchOutcome> outcomes;
    // The interrupt only sets the flag; RunBatch does the signalling and cleaning up on its next
    // pass.
    WithInterrupts(
        e.interrupts, [&] { cancel = true; },
        [&] {
            outcomes = RunBatch(
                items, b,
                [&](const BatchOutcome& o) {
                    if (!e.quiet) std::printf("%s\n", BatchLine(o).c_str()), std::fflush(stdout);
                },
                &cancel);
        });
    std::filesystem::remove_all(scratch, ec);
    if (!e.shard.empty()) FinishShard(e, shard, outcomes);
    if (!e.summaryFile.empty()) WriteFileAtomically(e.summaryFile, BatchSummaryJson(outcomes));
    const int code = BatchExitCode(outcomes);
    if (code == kExitCancelled)
        std::fprintf(stderr, "snugfit: fit: cancelled\n");
    else if (code != kExitOk) {
        int failed = 0;
        // No outcome is cancelled on this branch, so whatever is not "ok" has failed.
        for (const auto& o : outcomes) failed += o.result != "ok";
        std::fprintf(stderr, "snugfit: fit: %d of %zu input(s) failed\n", failed, outcomes.size());
    }
    return code;
}

}  // namespace app
