// snugfit film probe|analyze|plan|render|join: one long film fitted by many
// tasks on a shared folder (jobs/Film.h says what each step writes). The
// steps themselves are the film's job; this is their command line.

#include <memory>
#include <stdexcept>

#include "cli/Commands.h"
#include "cli/FitCommand.h"
#include "cli/FrameAnalysis.h"
#include "cli/Interrupt.h"
#include "jobs/Film.h"

namespace app {

namespace {

// Gives the film steps their command line and joins them to this program's frame analysis and
// interrupt handling. AddFilmCommand makes one subcommand per step, each with its own
// FilmCommandOptions. RunFilmCommand fills in the hooks the job needs, parses the words after --
// as a fit of their own and passes both to RunFilm. Errors in those words go through
// FilmStepFailed, so a bad fit command line is reported as a failure of the step.
struct FilmCommandOptions {
    FilmOptions film;
    std::vector<std::string> fitArguments;
};

int RunFilmCommand(const FilmCommandOptions& c, const CommonOptions& common) {
    // Works on a copy, so the parsed options stay as typed while the hooks are added.
    FilmOptions o = c.film;
    o.analysis.frameCount = AnalysedFrameCount;
    // The empty progress function means an analysis task draws no bar; Measure then sets no
    // callback.
    o.analysis.measure = [](const std::shared_ptr<media::Source>& source, std::uint64_t first, std::uint64_t end, const Snugfit::Tuning& tuning,
                            ActionValues* out) { return MeasureFrames(source, first, end, {}, tuning, out); };
    o.interrupts = RunInterruptible;
    fit::FitRequest request;
    // Two handlers are needed because CLI::ParseError does not derive from std::invalid_argument.
    // The parser throws the first, and FitRequestFromArguments throws the second when --each or
    // --format is among the arguments.
    try {
        request = FitRequestFromArguments(c.fitArguments);
    } catch (const CLI::ParseError& e) {
        return FilmStepFailed(o, std::string("the fit arguments after --: ") + e.what(), kExitUsage);
    } catch (const std::invalid_argument& e) {
        return FilmStepFailed(o, std::string("the fit arguments after --: ") + e.what(), kExitUsage);
    }
    // Must follow the parsing, which replaces the whole request. The module path comes from the
    // outer command line, as the fit options do not include it.
    request.modulePath = common.modulePath;
    return RunFilm(o, std::move(request));
}

}  // namespace

void AddFilmCommand(CLI::App& cli, CommonOptions& common, CommandRun& run) {
    CLI::App* film =
        cli.add_subcommand("film", "One long film fitted by many tasks on a shared folder: probe, analyze (an array), plan, render (an array), join");
    // Exactly one step has to be named; film alone, or two steps at once, is a parse error.
    film->require_subcommand(1);
    const struct {
        const char* name;
        const char* help;
    } steps[] = {
        {"probe", "Open the input, cut its frames into the analysis tasks' ranges and record the job in JOBDIR/job.json"},
        {"analyze", "Measure the action of one analysis range (--task K) into JOBDIR/actions/part-K.txt"},
        {"plan", "Join the analysis parts, plan the edits on them and cut the output into render segments (JOBDIR/plan.json)"},
        {"render", "Render the pictures of one render segment (--task K) into JOBDIR/segments/segment-K.nut"},
        {"join", "Write the output from the segments, with the sound rendered whole, and the side files the fit arguments ask for"},
    };
    for (const auto& step : steps) {
        CLI::App* cmd = film->add_subcommand(step.name, step.help);
        auto o = std::make_shared<FilmCommandOptions>();
        // Set before the tests below, which read it to decide which options this step gets.
        // --task, for example, exists for analyze and render and is unknown to plan.
        o->film.step = step.name;
        cmd->add_option("JOBDIR", o->film.jobDir, "The job's folder, on the folder every task sees (it must exist)")->required();
        cmd->add_option("FIT-ARGUMENT", o->fitArguments,
                        "After --: one fit's command line (INPUT -t TARGET -o OUTPUT [options], as for snugfit fit), the same for every step")
            ->required();
        if (o->film.step == "analyze" || o->film.step == "render")
            cmd->add_option("--task", o->film.task, "Which task: K (from 0), or slurm: the job array task's")->required();
        if (o->film.step == "probe") {
            cmd->add_option("--analysis-tasks", o->film.analysisTasks, "Analysis tasks (the input's frames in as many even ranges)")
                ->capture_default_str()
                ->check(CLI::PositiveNumber);
            cmd->add_option("--render-tasks", o->film.renderTasks, "Render tasks (the output in at most as many segments)")
                ->capture_default_str()
                ->check(CLI::PositiveNumber);
            cmd->add_option("--min-segment-frames", o->film.minimumFrames,
                            "No render segment shorter than this (0: the exporter's shortest, 2 s of frames)")
                ->capture_default_str()
                ->check(CLI::NonNegativeNumber);
        }
        cmd->add_flag("-q,--quiet", o->film.quiet, "No line on what the step did");
        // The options are shared with the closure, but `common` is held by reference and read when
        // the step runs, so the caller has to keep it alive until then.
        cmd->callback([o, &common, &run] { run = [o, &common] { return RunFilmCommand(*o, common); }; });
    }
}

}  // namespace app
