#include "outputs/LipSync.h"

#include <algorithm>
#include <vector>

namespace app {

namespace {

struct Step {
    quorl::TickTime time;
    quorl::TickTime shift;  // what this edit adds to the sound's lateness
};

quorl::TickTime Signed(const Snugfit::CutPoint& c) { return Snugfit::IsDuplicateKind(c.type) ? c.duration : -c.duration; }

}  // namespace

std::vector<SyncChange> LipSyncOverTime(const Snugfit::CutPointList& planned, const Snugfit::CutPointList& aligned) {
    // Sound late by (sound shift - picture shift): an audio edit moves it one
    // way, a picture edit the other.
    std::vector<Step> steps;
    steps.reserve(planned.size() + aligned.size());
    for (const auto& c : aligned) steps.push_back({c.time, Signed(c)});
    for (const auto& c : planned) steps.push_back({c.time, -Signed(c)});
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.time < b.time; });

    // Edits at the same time all apply at once ("at or before t"), so the
    // difference is read only after the last of them.
    std::vector<SyncChange> changes;
    quorl::TickTime late = quorl::kTime_Zero;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        late += steps[i].shift;
        if (i + 1 < steps.size() && steps[i + 1].time == steps[i].time) continue;
        changes.push_back({steps[i].time, late});
    }
    return changes;
}

LipSync MeasureLipSync(const Snugfit::CutPointList& planned, const Snugfit::CutPointList& aligned) {
    quorl::TickTime mostLate = quorl::kTime_Zero, mostEarly = quorl::kTime_Zero;
    for (const SyncChange& c : LipSyncOverTime(planned, aligned)) {
        mostLate = std::max(mostLate, c.late);
        mostEarly = std::min(mostEarly, c.late);
    }
    LipSync s;
    s.lagMs = mostLate.ToSeconds() * 1000.0;
    s.leadMs = -mostEarly.ToSeconds() * 1000.0;
    return s;
}

}  // namespace app
