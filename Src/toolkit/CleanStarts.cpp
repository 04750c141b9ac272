/*
 * Turns the clean start times reported by the host's video track group into frame indices counted
 * from the sequence's start, giving an empty list when the group or its interface is absent.
 */
#include "toolkit/CleanStarts.h"

#include "api/IVideoAnalyzer.h"
#include "Glint/IVideoCleanStarts.h"

namespace Snugfit {

std::vector<std::uint64_t> CleanStartFrames(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, quorl::FrameRate rate, std::uint64_t frames) {
    std::vector<std::uint64_t> starts;
    if (rate <= 0) return starts;
    const Vesk::InterfaceRef<Spindle::ITrackGroup> group = sequence->GetTrackGroup(Spindle::kMediaType_Video);
    const auto clean = group ? group.Query<Glint::IVideoCleanStarts>() : Vesk::InterfaceRef<Glint::IVideoCleanStarts>();
    if (!clean) return starts;
    const quorl::TickTime start = sequence->GetStartTime();
    for (const quorl::TickTime& t : clean->GetCleanStartTimes()) {
        if (!(t > start)) continue;
        const std::uint64_t k = AnalysisFrameCount(t - start, rate);
        // Times within one frame share a k; comparing with the last kept index drops such repeats
        // only while times arrive in order.
        if (k < frames && (starts.empty() || starts.back() != k)) starts.push_back(k);
    }
    return starts;
}

}  // namespace Snugfit
