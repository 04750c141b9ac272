#include "planning/CutOptimizerGreedy.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>
#include <string>

#include <boost/bind/bind.hpp>

#include "toolkit/KeptRanges.h"
#include "toolkit/ModuleConstants.h"

namespace Snugfit {

// ---------------------------------------------------------------------------
// Shared pieces

void MakeGaussianKernel(float sigma, std::vector<float>* kernel) {
    // 3.5 sigma holds all but 0.05 % of the curve; + 0.5 rounds the radius.
    const float reach = sigma * 3.5f + 0.5f;
    const unsigned radius = reach >= 0.0f ? static_cast<unsigned>(reach) : 0u;
    kernel->assign(2 * static_cast<std::size_t>(radius) + 1, 0.0f);
    const float pi = std::acos(-1.0f);
    const float norm = 1.0f / std::sqrt(pi * 2.0f * sigma * sigma);
    float sum = 0.0f;
    for (unsigned i = 1; i <= radius; ++i) {
        const float w = std::exp(-static_cast<float>(i * i) / (sigma * 2.0f * sigma)) * norm;
        (*kernel)[radius - i] = w;
        (*kernel)[radius + i] = w;
        sum += w;
    }
    (*kernel)[radius] = norm;
    // The truncated tails miss a little of the curve's area; dividing by the
    // weights' own total makes them sum to 1, so a flat curve stays flat.
    const float total = 2.0f * sum + norm;
    for (float& w : *kernel) w = w / total;
}

std::uint64_t StartingSpacing(std::int64_t frameDelta, std::uint64_t frameCount) {
    // r is the output length over the input length; 1 / (1.8 |1 - r|) + 0.5 gives
    // about 8 frames at a 5 % change, 6 at 10 %, 5 from 12 % on.
    const float r = static_cast<float>(frameDelta) / static_cast<float>(frameCount) + 1.0f;
    const float f = std::fabs(1.0f - r);
    const float s = 1.0f / (f * 1.8f) + 0.5f;
    // A value outside the 32-bit range (a change of almost nothing, or NaN)
    // converts to the smallest 32-bit integer, which read as unsigned is huge
    // and so yields the widest spacing.
    const std::int32_t whole =
        (std::isnan(s) || s >= 2147483648.0f || s < -2147483648.0f) ? std::numeric_limits<std::int32_t>::min() : static_cast<std::int32_t>(s);
    const std::uint64_t asUnsigned = static_cast<std::uint64_t>(static_cast<std::int64_t>(whole));
    return std::max<std::uint64_t>(std::min<std::uint64_t>(asUnsigned, 8), 5);
}

bool IsActionPeak(const ScoredFrame& s, const Vesk::InterfaceRef<IActionData>& actions) {
    const double half = static_cast<double>(s.action) / 2.0;
    // Frames 0 and 1 wrap to a huge index, which reads the last value; they lie
    // too close to the start to be placed anyway.
    const double before = static_cast<double>(actions->GetAction(s.frame - 2));
    const double after = static_cast<double>(actions->GetAction(s.frame + 2));
    return half >= before && half >= after;
}

// ---------------------------------------------------------------------------
// The index of placed frames

void CutFrameSelector::FrameSet::Reset(std::uint64_t newUniverse) {
    universe = newUniverse;
    levels.clear();
    std::uint64_t words = newUniverse;
    do {
        words = (words + 63) / 64;
        levels.emplace_back(static_cast<std::size_t>(words), 0);
    } while (words > 1);
}

void CutFrameSelector::FrameSet::Insert(std::uint64_t frame) {
    assert(frame < universe);
    for (auto& level : levels) {
        level[static_cast<std::size_t>(frame >> 6)] |= std::uint64_t{1} << (frame & 63);
        frame >>= 6;
    }
}

std::uint64_t CutFrameSelector::FrameSet::AtOrAfter(std::uint64_t x) const {
    if (x >= universe) return kNone;
    for (std::size_t h = 0; h < levels.size(); ++h) {
        const auto& level = levels[h];
        if ((x >> 6) >= level.size()) return kNone;
        const std::uint64_t word = level[static_cast<std::size_t>(x >> 6)] >> (x & 63);
        if (word == 0) {
            x = (x >> 6) + 1;  // the next word's bit one level up
            continue;
        }
        x += static_cast<std::uint64_t>(std::countr_zero(word));
        // Down again: each set bit names a non-zero word below it.
        for (std::size_t g = h; g-- > 0;) x = (x << 6) + static_cast<std::uint64_t>(std::countr_zero(levels[g][static_cast<std::size_t>(x)]));
        return x;
    }
    return kNone;
}

std::uint64_t CutFrameSelector::FrameSet::AtOrBefore(std::uint64_t x) const {
    if (universe == 0) return kNone;
    if (x >= universe) x = universe - 1;
    for (std::size_t h = 0; h < levels.size(); ++h) {
        const auto& level = levels[h];
        const std::uint64_t word = level[static_cast<std::size_t>(x >> 6)] << (63 - (x & 63));
        if (word == 0) {
            if ((x >> 6) == 0) return kNone;
            x = (x >> 6) - 1;
            continue;
        }
        x -= static_cast<std::uint64_t>(std::countl_zero(word));
        for (std::size_t g = h; g-- > 0;) x = (x << 6) + 63 - static_cast<std::uint64_t>(std::countl_zero(levels[g][static_cast<std::size_t>(x)]));
        return x;
    }
    return kNone;
}

// ---------------------------------------------------------------------------
// One selection

void CutFrameSelector::SyncPlacedFrames(const CutPointList& out, std::uint64_t frameCount) {
    if (placed.Universe() != frameCount || out.size() < placedSynced) {
        placed.Reset(frameCount);
        placedSynced = 0;
    }
    // A cut point at or past the frame count lies no nearer to any frame than
    // the frame count itself, so the index need not hold it.
    for (; placedSynced < out.size(); ++placedSynced)
        if (out[placedSynced].frame < frameCount) placed.Insert(out[placedSynced].frame);
}

std::uint64_t CutFrameSelector::DistanceToNearest(const CutPointList& out, std::uint64_t frame, std::uint64_t frameCount) const {
    std::uint64_t distance = std::min(frame, frameCount - frame);
    if (search == CutFrameSearch::kLiteral) {
        for (const CutPoint& c : out) distance = std::min(distance, c.frame > frame ? c.frame - frame : frame - c.frame);
        return distance;
    }
    // The nearest cut point lies next to the frame on one side or the other.
    if (const std::uint64_t before = placed.AtOrBefore(frame); before != FrameSet::kNone) distance = std::min(distance, frame - before);
    if (const std::uint64_t after = placed.AtOrAfter(frame); after != FrameSet::kNone) distance = std::min(distance, after - frame);
    return distance;
}

std::uint64_t CutFrameSelector::SelectCutFrames(const Vesk::InterfaceRef<IActionData>& actions, std::uint64_t count, const ScoredFrameOrder& order,
                                                const ScoredFrameTest& keepGoing, const ScoredFrameAccept& accept, const ScoredFrameConvert& convert,
                                                std::uint64_t width, std::uint64_t step, std::uint64_t spacing, const std::atomic<bool>& cancelFlag,
                                                CutPointList* out) {
    if (count == 0) return 0;
    IActionData* store = actions.Required();
    assert(step > 0);
    const std::uint64_t frameCount = store->GetFrameCount();

    std::uint32_t windowCount = static_cast<std::uint32_t>(frameCount / step);
    if (windowCount == 0) windowCount = 1;
    // Window bounds in signed 32-bit arithmetic, clipped to the sequence.
    const std::int32_t half = static_cast<std::int32_t>(width / 2);
    auto bounds = [&](std::uint32_t k, std::uint64_t* low, std::uint64_t* high) {
        const std::int32_t centre = static_cast<std::int32_t>(static_cast<std::int64_t>(k) * static_cast<std::int64_t>(step));
        const std::int32_t lo = static_cast<std::int32_t>(static_cast<std::int64_t>(centre) - half);
        const std::int32_t hi = static_cast<std::int32_t>(static_cast<std::int64_t>(centre) + half);
        *low = lo > 0 ? static_cast<std::uint64_t>(lo) : 0;
        *high = static_cast<std::uint64_t>(static_cast<std::int64_t>(hi)) >= frameCount ? frameCount : static_cast<std::uint64_t>(hi);
        if (*high < *low) *high = *low;
    };

    std::uint64_t total = 0;
    for (std::uint32_t k = 1; k <= windowCount; ++k) {
        if (cancelFlag.load(std::memory_order_relaxed)) break;
        std::uint64_t low, high;
        bounds(k, &low, &high);
        total += high - low;
    }
    // Each window's share of the count is its length times this rate, carried
    // over from window to window, so the edits spread in proportion to the
    // frames each window covers.
    const float rate = static_cast<float>(count) / static_cast<float>(total);

    const bool indexed = search == CutFrameSearch::kIndexed;
    if (indexed) {
        // The store does not change during a selection: one read per frame
        // instead of one per window holding it (up to five).
        values.resize(static_cast<std::size_t>(frameCount));
        for (std::uint64_t f = 0; f < frameCount; ++f) values[static_cast<std::size_t>(f)] = store->GetAction(f);
        SyncPlacedFrames(*out, frameCount);
    }

    // A stable sort by `order` of frames listed in ascending index is the sort
    // by `order` with ties broken by index; that total order lets the indexed
    // search use a heap and pop only as many frames as the walk examines.
    auto takenBefore = [&order](const ScoredFrame& x, const ScoredFrame& y) {
        if (order(x, y)) return true;
        if (order(y, x)) return false;
        return x.frame < y.frame;
    };
    auto heapLess = [&takenBefore](const ScoredFrame& x, const ScoredFrame& y) { return takenBefore(y, x); };
    const float spacingF = static_cast<float>(spacing);

    float quota = 0.0f;
    std::uint64_t placedCount = 0;
    for (std::uint32_t k = 1; k <= windowCount; ++k) {
        if (cancelFlag.load(std::memory_order_relaxed)) break;
        std::uint64_t low, high;
        bounds(k, &low, &high);
        quota = quota + static_cast<float>(high - low) * rate;

        scored.clear();
        for (std::uint64_t f = low; f < high; ++f) scored.push_back({indexed ? values[static_cast<std::size_t>(f)] : store->GetAction(f), f});

        std::size_t next = 0;                 // literal: position in the sorted list
        std::size_t heapEnd = scored.size();  // indexed: frames not yet popped
        if (indexed)
            std::make_heap(scored.begin(), scored.end(), heapLess);
        else
            std::stable_sort(scored.begin(), scored.end(), [&order](const ScoredFrame& x, const ScoredFrame& y) { return order(x, y); });

        for (;;) {
            ScoredFrame s;
            if (indexed) {
                if (heapEnd == 0) break;
                std::pop_heap(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(heapEnd), heapLess);
                s = scored[--heapEnd];
            } else {
                if (next == scored.size()) break;
                s = scored[next++];
            }
            if (!keepGoing(s)) break;
            if (s.action != kUnknownAction && accept(s, actions)) {
                const std::uint64_t distance = DistanceToNearest(*out, s.frame, frameCount);
                if (!(static_cast<float>(distance) < spacingF)) {
                    out->push_back(convert(s));
                    ++placedCount;
                    quota -= 1.0f;
                    if (indexed) SyncPlacedFrames(*out, frameCount);
                }
            }
            if (quota <= 0.0f || placedCount == count) break;
        }
        // Enough: a further window would examine its first frame even with its
        // quota spent, place it, and carry the count past what was asked.
        if (placedCount == count) break;
    }
    return placedCount;
}

// ---------------------------------------------------------------------------
// The planner

Vesk::Result CutOptimizerGreedy::Optimize(const Vesk::InterfaceRef<IActionData>& actions, const quorl::FrameRate& rate, std::int64_t frameDelta,
                                          CutPointList* out) {
    return Plan(actions, rate, frameDelta, out, CutFrameSearch::kIndexed);
}

void CutOptimizerGreedy::Cancel() { cancelFlag.store(true, std::memory_order_relaxed); }

Vesk::Result CutOptimizerGreedy::Plan(const Vesk::InterfaceRef<IActionData>& actions, const quorl::FrameRate& rate, std::int64_t frameDelta,
                                      CutPointList* out, CutFrameSearch search) {
    cancelFlag.store(false, std::memory_order_relaxed);
    // The magnitude of the most negative delta does not fit; no plan could place that many anyway.
    std::int64_t remaining = frameDelta == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                                                    : (frameDelta < 0 ? -frameDelta : frameDelta);
    IActionData* store = actions.Required();
    if (!out) Vesk::ThrowNullInterface();
    const std::uint64_t frameCount = store->GetFrameCount();
    std::uint64_t spacing = StartingSpacing(frameDelta, frameCount);

    out->clear();
    const bool adding = frameDelta > 0;
    const CutPointType hardKind = adding ? kCutPointType_Duplicate : kCutPointType_Cut;
    const CutPointType blendKind = adding ? kCutPointType_DuplicateBlend : kCutPointType_CutBlend;
    // A spike is a cut already in the footage: removing a frame there is
    // invisible, repeating one there is not.
    const Tuning tuning = PlanTuning();
    const bool spikePass = tuning.editCutPoints.value_or(frameDelta < 0);
    const std::uint64_t transitionFrames = tuning.numTransitionFrames.value_or(kDefaultTransitionFrames);
    const quorl::TickTime maxTransition = tuning.maxTransitionTime.value_or(Constants().defaultMaxTransitionTime);

    std::vector<float> kernel;
    MakeGaussianKernel(kActionSmoothingSigma, &kernel);
    Vesk::InterfaceRef<IActionData> smoothed = store->Clone();
    smoothed->Smooth(kernel);

    const ScoredFrameOrder higherFirst = [](const ScoredFrame& x, const ScoredFrame& y) { return x.action > y.action; };
    const ScoredFrameOrder lowerFirst = [](const ScoredFrame& x, const ScoredFrame& y) { return x.action < y.action; };
    // Over 40 the picture has changed almost completely from one frame to the next.
    const ScoredFrameTest isSpike = [](const ScoredFrame& s) { return s.action > 40.0; };
    // Under 0.5 no change can be seen.
    const ScoredFrameTest isStill = [](const ScoredFrame& s) { return s.action < 0.5; };
    const ScoredFrameTest always = [](const ScoredFrame&) { return true; };
    const ScoredFrameAccept acceptPeak = &IsActionPeak;
    const ScoredFrameAccept acceptAll = [](const ScoredFrame&, const Vesk::InterfaceRef<IActionData>&) { return true; };
    using boost::placeholders::_1;
    const ScoredFrameConvert hardEdit = boost::bind(&MakeCutPoint, _1, rate, hardKind, quorl::kTime_Zero);

    CutFrameSelector selector(search);
    // `blendFrames`: the dissolve the pass lays (0 for a hard edit), whose
    // reach keeps it off the kept ranges too.
    auto place = [&](const Vesk::InterfaceRef<IActionData>& values, const ScoredFrameOrder& order, const ScoredFrameTest& keepGoing,
                     const ScoredFrameAccept& accept, const ScoredFrameConvert& convert, std::uint64_t blendFrames) {
        const ScoredFrameAccept outsideKept = [&](const ScoredFrame& s, const Vesk::InterfaceRef<IActionData>& from) {
            return !EditTouchesKept(tuning.keep, s.frame, rate, adding, blendFrames) && accept(s, from);
        };
        // The selection never places more than it is asked, so remaining stays >= 0.
        remaining -= static_cast<std::int64_t>(selector.SelectCutFrames(values, static_cast<std::uint64_t>(remaining), order, keepGoing,
                                                                        tuning.keep.empty() ? accept : outsideKept, convert, kWindowWidth,
                                                                        kWindowStep, spacing, cancelFlag, out));
    };

    // Below 3 frames the edits would crowd each other.
    while (remaining > 0 && spacing >= 3) {
        if (spikePass) place(actions, higherFirst, isSpike, acceptPeak, hardEdit, 0);
        place(actions, lowerFirst, isStill, acceptAll, hardEdit, 0);

        // The transition is the shorter of the frame count and the longest time allowed.
        const std::uint64_t maxFrames = static_cast<std::uint64_t>(static_cast<std::int64_t>(maxTransition.ToFrame32(rate)));
        const std::uint64_t frames = std::min(maxFrames, transitionFrames);
        const quorl::TickTime transition(static_cast<std::int64_t>(std::min<std::uint64_t>(frames, std::numeric_limits<std::int64_t>::max())), rate);
        const ScoredFrameConvert blendEdit = boost::bind(&MakeCutPoint, _1, rate, blendKind, transition);
        place(smoothed, lowerFirst, always, acceptAll, blendEdit, frames);

        --spacing;
    }

    std::stable_sort(out->begin(), out->end(), [](const CutPoint& x, const CutPoint& y) { return x.frame < y.frame; });
    return remaining == 0 && !cancelFlag.load(std::memory_order_relaxed) ? Vesk::kResultSuccess : Vesk::kResultFailed;
}

Vesk::InterfaceRef<ICutOptimizer> CreateCutOptimizerGreedy() { return Vesk::CreateCounted<ICutOptimizer, CutOptimizerGreedy>(); }

}  // namespace Snugfit
