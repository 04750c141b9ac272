#include <cinttypes>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "cli/Commands.h"
#include "common/TimeArgs.h"
#include "fit/ModuleLoader.h"
#include "outputs/CutListJson.h"

namespace app {

namespace {

// A TIME argument in the source's time. A timecode is the source's own when
// the list says where it starts (a 10:00:00:00 source's 10:00:06:00 is 6 s
// in), and counts the source's frames; seconds and ticks count from its
// start. A time the list shows is outside the source is refused, saying so
// (nullopt); lists that say nothing of their source map every time as before.
std::optional<quorl::TickTime> SourceTime(const std::string& text, const CutListFile& file) {
    const CutListSource source = file.source.value_or(CutListSource{});
    const bool timecode = text.find_first_of(":;") != std::string::npos && text.rfind("ticks:", 0) != 0;
    quorl::TickTime t;
    try {
        t = ParseTime(text, source.frameRate > 0 ? source.frameRate : file.rate);
        if (timecode && !source.timecode.empty()) {
            const quorl::TickTime start = ParseTime(source.timecode, source.frameRate);
            if (t < start) {
                std::fprintf(stderr, "snugfit: map: %s: before the source's start at timecode %s\n", text.c_str(), source.timecode.c_str());
                return std::nullopt;
            }
            t = t - start;
        }
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "snugfit: map: %s\n", e.what());
        return std::nullopt;
    }
    if (file.source && (t < quorl::kTime_Zero || (source.duration && t > *source.duration))) {
        std::fprintf(stderr, "snugfit: map: %s: %s s is outside the source (0 to %s s)\n", text.c_str(), FormatTime(t).c_str(),
                     source.duration ? FormatTime(*source.duration).c_str() : "its end");
        return std::nullopt;
    }
    return t;
}

}  // namespace

void AddMapCommand(CLI::App& cli, CommonOptions&, CommandRun& run) {
    CLI::App* cmd = cli.add_subcommand("map", "Map source times to output times through the time transform of a cut list");
    auto cuts = std::make_shared<std::string>();
    auto times = std::make_shared<std::vector<std::string>>();
    cmd->add_option("--cuts", *cuts, "Cut-list JSON file (as written by plan, align or fit)")->required();
    cmd->add_option("TIME", *times,
                    "Source times: seconds (12.5) or ticks (ticks:N) from the source's start, or timecode (00:00:12.500, or 00:00:12:12 and "
                    "drop-frame 00:00:12;12 in frames), the source's own where the cut list says where it starts (a fit's lists do)")
        ->required();
    cmd->callback([cuts, times, &run] {
        run = [cuts, times] {
            CutListFile file = ReadCutListFile(*cuts);
            std::vector<quorl::TickTime> in;
            for (const std::string& t : *times) {
                const std::optional<quorl::TickTime> time = SourceTime(t, file);
                if (!time) return kExitUsage;
                in.push_back(*time);
            }
            Snugfit::CutPointListRef list = Snugfit::CutPointListRef::Create();
            *list = file.cuts;
            auto transform = ModuleStages()->CreateTimeTransform(list);
            for (quorl::TickTime t : in) {
                quorl::TickTime out = transform->TransformTime(t);
                std::printf("%" PRId64 "\t%s\n", out.GetTicks(), FormatTime(out).c_str());
            }
            return kExitOk;
        };
    });
}

}  // namespace app
