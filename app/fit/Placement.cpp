#include "fit/Placement.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "toolkit/DebugReaders.h"
#include "tessel/DebugDatabase.h"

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

// Seconds as the tuning key takes them, exact for whole microseconds.
std::string Seconds(double ms) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", ms / 1000.0);
    return text;
}

}  // namespace

std::optional<SyncBound> ParseSyncLimit(const std::string& text) {
    if (text == "none") return std::nullopt;
    if (text == "r37") return SyncBound{40.0, 60.0};
    if (text == "atsc") return SyncBound{15.0, 45.0};
    const auto slash = text.find('/');
    SyncBound b;
    if (slash == std::string::npos || !ParseMs(text.substr(0, slash), &b.earlyMs) || !ParseMs(text.substr(slash + 1), &b.lateMs))
        throw std::invalid_argument("--sync-limit: expected none, r37, atsc or EARLY/LATE in milliseconds (such as 15/45), got \"" + text + "\"");
    return b;
}

void ApplyPlacement(const PlacementOptions& options, const std::string& defaultPlanner) {
    auto& db = tessel::debug::DebugDatabase::Instance();
    // A planner set with --set or --settings stands unless --planner is given.
    std::string planner = options.planner;
    if (planner.empty() && db.HasEntry("Orr.Pacewell.Planner")) planner = db.GetEntry("Orr.Pacewell.Planner");
    if (planner.empty()) planner = defaultPlanner;
    if (!planner.empty()) db.SetEntry("Orr.Pacewell.Planner", planner);
    if (!options.soundWeight.empty()) db.SetEntry("Orr.Pacewell.SoundWeight", options.soundWeight);
    // The energy planner comes with crossfades that never lift a join above its peak.
    if (planner == "energy" && !db.HasEntry("Orr.Pacewell.JoinMatch")) db.SetEntry("Orr.Pacewell.JoinMatch", "true");
    std::string limit = options.syncLimit;
    if (limit.empty() && planner == "energy" && !db.HasEntry("Orr.Pacewell.SyncLimit")) limit = "atsc";
    if (limit.empty()) return;
    const std::optional<SyncBound> bound = ParseSyncLimit(limit);
    if (bound)
        db.SetEntry("Orr.Pacewell.SyncLimit", Seconds(bound->earlyMs) + "/" + Seconds(bound->lateMs));
    else
        db.RemoveEntry("Orr.Pacewell.SyncLimit");
}

void ApplyFitPlacement(const PlacementOptions& options) {
    ApplyPlacement(options, kDefaultFitPlanner);
    // A fit measures the sound with exact running sums, whichever planner:
    // a quiet place measures the same however long the programme before it,
    // so the sound keeps its distance from the picture an hour in.
    auto& db = tessel::debug::DebugDatabase::Instance();
    if (!db.HasEntry("Orr.Pacewell.ExactLevels")) db.SetEntry("Orr.Pacewell.ExactLevels", "true");
}

std::string ChosenPlanner() {
    auto& db = tessel::debug::DebugDatabase::Instance();
    return db.HasEntry("Orr.Pacewell.Planner") && db.GetEntry("Orr.Pacewell.Planner") == "energy" ? "energy" : "greedy";
}

std::optional<std::pair<quorl::TickTime, quorl::TickTime>> ChosenSyncLimit() {
    quorl::TickTime early, late;
    if (!Snugfit::ReadDebugTickPair("Orr.Pacewell.SyncLimit", &early, &late)) return std::nullopt;
    return std::pair{early, late};
}

std::string SyncLimitNote(const LipSync& lipSync, const std::pair<quorl::TickTime, quorl::TickTime>& limit) {
    const double early = limit.first.ToSeconds() * 1000.0, late = limit.second.ToSeconds() * 1000.0;
    // Half a microsecond is the rounding of the bound to ticks and back.
    if (!(lipSync.leadMs > early + 0.0005 || lipSync.lagMs > late + 0.0005)) return {};
    char text[256];
    std::snprintf(text, sizeof text,
                  "the sync limit of %.1f ms early / %.1f ms late gave way where the sound's edits could not all be made within it: "
                  "the sound runs up to %.1f ms early and %.1f ms late",
                  early, late, lipSync.leadMs, lipSync.lagMs);
    return text;
}

}  // namespace app
