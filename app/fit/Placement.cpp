#include "fit/Placement.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "toolkit/DebugReaders.h"

namespace app {

namespace {

bool ParseMs(const std::string& text, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v) || v < 0.0) return false;
    *out = v;
    return true;
}

double Ms(quorl::TickTime t) { return t.ToSeconds() * 1000.0; }

}  // namespace

std::optional<Snugfit::SyncBound> ParseSyncLimit(const std::string& text) {
    if (text == "none") return std::nullopt;
    if (text == "atsc") return Snugfit::kBroadcastSyncBound;
    double early = 0.0, late = 0.0;
    if (text == "r37") {
        early = kMaxSoundLeadMs;
        late = kMaxSoundLagMs;
    } else if (const auto slash = text.find('/');
               slash == std::string::npos || !ParseMs(text.substr(0, slash), &early) || !ParseMs(text.substr(slash + 1), &late)) {
        throw std::invalid_argument("expected none, r37, atsc or EARLY/LATE in milliseconds (such as 15/45), got \"" + text + "\"");
    }
    return Snugfit::SyncBound{Snugfit::SecondsToTicks(early / 1000.0), Snugfit::SecondsToTicks(late / 1000.0)};
}

void ApplyPlacement(const PlacementOptions& options, std::optional<Snugfit::PlannerKind> defaultPlanner, Snugfit::Tuning* tuning) {
    // A planner set with --set or --settings stands unless --planner is given.
    if (!options.planner.empty()) tuning->planner = options.planner == "energy" ? Snugfit::PlannerKind::kEnergy : Snugfit::PlannerKind::kGreedy;
    if (!tuning->planner) tuning->planner = defaultPlanner;
    if (!options.soundWeight.empty()) tuning->soundWeight = std::strtod(options.soundWeight.c_str(), nullptr);
    const bool energy = tuning->planner == Snugfit::PlannerKind::kEnergy;
    // The energy planner comes with crossfades that never lift a join above its peak.
    if (energy && !tuning->joinMatch) tuning->joinMatch = true;
    if (!options.syncLimit.empty()) {
        try {
            tuning->syncLimit = ParseSyncLimit(options.syncLimit);
        } catch (const std::invalid_argument& e) {
            // The command line's check names the option itself.
            throw std::invalid_argument(std::string("--sync-limit: ") + e.what());
        }
    } else if (energy && !tuning->syncLimit)
        tuning->syncLimit = Snugfit::kBroadcastSyncBound;
}

void ApplyFitPlacement(const PlacementOptions& options, bool pictures, Snugfit::Tuning* tuning) {
    const bool boundNamed = !options.syncLimit.empty() || tuning->syncLimit.has_value();
    ApplyPlacement(options, kDefaultFitPlanner, tuning);
    if (!pictures && !boundNamed) tuning->syncLimit.reset();
    // A fit measures the sound with exact running sums, whichever planner:
    // a quiet place measures the same however long the programme before it,
    // so the sound keeps its distance from the picture an hour in.
    if (!tuning->exactLevels) tuning->exactLevels = true;
    // The energy placement weighs how much each picture changes beside its
    // action: motion at the frame's edges, or a small fast object, that the
    // action's windows miss.
    if (pictures && tuning->planner == Snugfit::PlannerKind::kEnergy && !tuning->pictureChange) tuning->pictureChange = true;
}

std::string PlannerName(const Snugfit::Tuning& tuning) { return tuning.planner == Snugfit::PlannerKind::kEnergy ? "energy" : "greedy"; }

bool BeyondSyncLimit(const LipSync& lipSync, const Snugfit::SyncBound& limit) {
    return lipSync.leadMs > Ms(limit.early) + 0.0005 || lipSync.lagMs > Ms(limit.late) + 0.0005;
}

std::string SyncLimitNote(const LipSync& lipSync, const Snugfit::SyncBound& limit, quorl::TickTime frame) {
    if (!BeyondSyncLimit(lipSync, limit)) return {};
    char text[512];
    int n = std::snprintf(text, sizeof text,
                          "warning: the sound runs up to %.1f ms early and %.1f ms late: the sync limit of %.1f ms early / %.1f ms late gave way "
                          "where the sound's edits could not all be made within it",
                          lipSync.leadMs, lipSync.lagMs, Ms(limit.early), Ms(limit.late));
    // A frame edit moves the picture by a whole frame at once; the sound can
    // follow it within the bound only if the bound spans a frame.
    if (frame > quorl::kTime_Zero && limit.early + limit.late < frame && n > 0 && static_cast<std::size_t>(n) < sizeof text)
        std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n),
                      " (together shorter than a frame, %.1f ms, which one frame edit moves the picture by)", Ms(frame));
    return text;
}

}  // namespace app
