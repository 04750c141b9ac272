/*
 * Places |delta| hard edits at even steps through the sequence, inside both ends, and records each
 * frame's action value without letting it sway the choice. Without kept ranges the steps run over
 * frame numbers; with them, over a list of the frames an edit may use. Both paths go upwards, so
 * the plan needs no sort.
 */
#include "planning/CutOptimizerEquidistant.h"

#include <vector>

#include "toolkit/KeptRanges.h"

namespace Snugfit {

Vesk::Result CutOptimizerEquidistant::Optimize(const Vesk::InterfaceRef<IActionData>& actions, const quorl::FrameRate& rate, std::int64_t frameDelta,
                                               CutPointList* out) {
    if (!actions) return Vesk::kResultFailed;
    if (!out) Vesk::ThrowNullInterface();
    // The magnitude taken in unsigned arithmetic, so that the most negative delta has one too.
    const std::uint64_t n = frameDelta < 0 ? 0 - static_cast<std::uint64_t>(frameDelta) : static_cast<std::uint64_t>(frameDelta);
    // Cleared ahead of the zero-delta return, so that case yields an empty plan, not a stale one.
    out->clear();
    const CutPointType type = frameDelta > 0 ? kCutPointType_Duplicate : kCutPointType_Cut;
    const std::uint64_t frameCount = actions->GetFrameCount();
    // Single precision throughout: the frames chosen are those of the float
    // products, e.g. 3 over 10 frames gives 2.5, 5.0, 7.5 -> 2, 5, 7.
    const float step = static_cast<float>(frameCount) / static_cast<float>(n + 1);
    if (n == 0) return Vesk::kResultSuccess;
    const Tuning tuning = PlanTuning();
    if (!tuning.keep.empty()) {
        // Spread over the frames outside the kept ranges alone.
        std::vector<std::uint64_t> free;
        for (std::uint64_t f = 0; f < frameCount; ++f)
            if (!EditTouchesKept(tuning.keep, f, rate, frameDelta > 0, 0)) free.push_back(f);
        // With at least n free frames the picks are distinct: 3 edits on 3 free frames step by
        // 0.75, giving indices 0, 1, 2.
        if (free.size() < n) return Vesk::kResultFailed;
        const double freeStep = static_cast<double>(free.size()) / static_cast<double>(n + 1);
        for (std::uint64_t i = 1; i <= n; ++i) {
            // The product indexes the free list, not the sequence: with 0-3 and 7-9 free, 3 edits
            // step by 1.75 to indices 1, 3, 5, which are frames 1, 3, 8.
            const std::uint64_t frame = free[static_cast<std::size_t>(static_cast<double>(i) * freeStep)];
            out->push_back(MakeCutPoint(ScoredFrame{actions->GetAction(frame), frame}, rate, type, quorl::kTime_Zero));
        }
        return Vesk::kResultSuccess;
    }
    out->reserve(out->size() + static_cast<std::size_t>(n));
    for (std::uint64_t i = 1; i <= n; ++i) {
        const float position = static_cast<float>(i) * step;
        const std::uint64_t frame = static_cast<std::uint64_t>(position);
        out->push_back(MakeCutPoint(ScoredFrame{actions->GetAction(frame), frame}, rate, type, quorl::kTime_Zero));
    }
    return Vesk::kResultSuccess;
}

Vesk::InterfaceRef<ICutOptimizer> CreateCutOptimizerEquidistant() { return Vesk::CreateCounted<ICutOptimizer, CutOptimizerEquidistant>(); }

}  // namespace Snugfit
