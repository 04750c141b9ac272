#pragma once
// The planner used whenever the sequence has video: it removes or repeats
// single frames where that is least visible, spread over the whole sequence.
//
// Each cycle runs up to three greedy passes over overlapping windows of the
// timeline, each pass keeping every new edit a minimum number of frames away
// from the ends and from every edit placed so far:
//   1. spikes (a cut already in the footage), edited with a hard cut;
//   2. still frames, edited with a hard cut;
//   3. the calmest frames of a smoothed copy of the curve, edited with a transition.
// After each cycle the spacing shrinks by one frame, down to 3.

#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/function.hpp>

#include "planning/CutOptimizer.h"
#include "Vesk/Component.h"

namespace Snugfit {

// A strict weak ordering: true when the first frame is to be taken before the second.
using ScoredFrameOrder = boost::function<bool(const ScoredFrame&, const ScoredFrame&)>;
// Ends the walk through a window when false.
using ScoredFrameTest = boost::function<bool(const ScoredFrame&)>;
// Lets a frame be placed, given the values it was read from.
using ScoredFrameAccept = boost::function<bool(const ScoredFrame&, const Vesk::InterfaceRef<IActionData>&)>;
using ScoredFrameConvert = boost::function<CutPoint(const ScoredFrame&)>;

// The smoothing of the action curve for the calm-stretch pass, in frames: it
// looks for calm stretches, not calm single frames.
inline constexpr float kActionSmoothingSigma = 2.0f;

// A normalised Gaussian of 2 * radius + 1 weights, radius = trunc(sigma * 3.5 + 0.5)
// (7 for sigma 2), computed in single precision.
void MakeGaussianKernel(float sigma, std::vector<float>* kernel);

// The spacing a plan starts with: the larger the share of frames to change,
// the closer the edits may lie. 5 to 8 frames.
std::uint64_t StartingSpacing(std::int64_t frameDelta, std::uint64_t frameCount);

// True when half of s's value is at least the values two frames before and two after.
bool IsActionPeak(const ScoredFrame& s, const Vesk::InterfaceRef<IActionData>& actions);

// How a selection finds the frames it examines and the nearest edit.
enum class CutFrameSearch {
    // Each window ordered lazily (a heap, popped only as far as the walk goes) and
    // the nearest edit found in an ordered index of the placed frames.
    kIndexed,
    // Each window sorted whole and every placed edit scanned for each frame. The
    // reference the indexed search is held to; quadratic in the number of edits.
    kLiteral,
};

// One greedy selection over the timeline's windows, with the working buffers
// reused from call to call. One instance serves one plan: the index of placed
// frames follows `out` by appending the entries added since the last call (and
// is rebuilt when `out` shrank or the frame count changed).
class CutFrameSelector {
public:
    explicit CutFrameSelector(CutFrameSearch search = CutFrameSearch::kIndexed) : search(search) {}

    // Places up to `count` frames and returns how many it appended to *out.
    // Window k (1 ... frameCount / step, at least one) covers the frames from
    // k * step - width / 2 to k * step + width / 2, clipped to the sequence. The
    // frames of each window are taken in `order` (equal frames by ascending
    // index) until `keepGoing` fails or the window's share of `count` is used;
    // a frame is placed when it is not the unknown-action marker, `accept`
    // passes it, and it lies at least `spacing` frames from the first frame,
    // from the frame count and from every cut point in *out. Once `count`
    // frames are placed the selection ends. A set `cancelFlag` skips every
    // further window.
    std::uint64_t SelectCutFrames(const Vesk::InterfaceRef<IActionData>& actions, std::uint64_t count, const ScoredFrameOrder& order,
                                  const ScoredFrameTest& keepGoing, const ScoredFrameAccept& accept, const ScoredFrameConvert& convert,
                                  std::uint64_t width, std::uint64_t step, std::uint64_t spacing, const std::atomic<bool>& cancelFlag,
                                  CutPointList* out);

private:
    // The frames that hold a cut point, as a tree of 64-bit words: level 0 has
    // one bit per frame, each level above one bit per non-zero word below it,
    // so the nearest member on either side is found in a few word operations.
    // Memory: about one bit per frame.
    class FrameSet {
    public:
        static constexpr std::uint64_t kNone = ~std::uint64_t{0};
        void Reset(std::uint64_t universe);
        void Insert(std::uint64_t frame);
        // Largest member <= frame, or kNone.
        std::uint64_t AtOrBefore(std::uint64_t frame) const;
        // Smallest member >= frame, or kNone.
        std::uint64_t AtOrAfter(std::uint64_t frame) const;
        std::uint64_t Universe() const { return universe; }

    private:
        std::uint64_t universe = 0;
        std::vector<std::vector<std::uint64_t>> levels;
    };

    void SyncPlacedFrames(const CutPointList& out, std::uint64_t frameCount);
    std::uint64_t DistanceToNearest(const CutPointList& out, std::uint64_t frame, std::uint64_t frameCount) const;

    CutFrameSearch search;
    std::vector<float> values;        // the store read once per selection (indexed search)
    std::vector<ScoredFrame> scored;  // one window's frames
    FrameSet placed;
    std::size_t placedSynced = 0;  // entries of `out` already in `placed`
};

class CutOptimizerGreedy final : public Vesk::CountedObject<CutOptimizerGreedy, CutOptimizer> {
public:
    static constexpr Vesk::Guid kClassID{"CE3D08C0-CD6E-4B4E-828C-8C90B1CE4672"};
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<CutOptimizerGreedy> table[] = {
            Vesk::Entry<CutOptimizerGreedy, ICutOptimizer>(ICutOptimizer::kIID),
            Vesk::Entry<CutOptimizerGreedy, CutOptimizer>(CutOptimizer::kClassID),
            Vesk::Entry<CutOptimizerGreedy, CutOptimizerGreedy>(kClassID),
            Vesk::Entry<CutOptimizerGreedy, ICutOptimizer>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    // Windows of 10000 frames every 2000 frames: each frame lies in up to five
    // windows, and each window takes its share of the edits.
    static constexpr std::uint64_t kWindowWidth = 10000;
    static constexpr std::uint64_t kWindowStep = 2000;

    // Returns 0 when every frame was placed and no cancel arrived, else
    // kResultFailed with the frames placed so far; *out is sorted by frame
    // either way. Throws Vesk::NullInterfaceException for an empty store.
    Vesk::Result Optimize(const Vesk::InterfaceRef<IActionData>& actions, const quorl::FrameRate& rate, std::int64_t frameDelta,
                          CutPointList* out) override;
    // Any thread: the running plan stops before its next window.
    void Cancel() override;

    // Optimize with a chosen search; the literal one gives the same plan, slowly.
    Vesk::Result Plan(const Vesk::InterfaceRef<IActionData>& actions, const quorl::FrameRate& rate, std::int64_t frameDelta, CutPointList* out,
                      CutFrameSearch search);

private:
    friend class Vesk::CountedObject<CutOptimizerGreedy, CutOptimizer>;
    template <class I, class Self, class... Args>
    friend Vesk::InterfaceRef<I> Vesk::CreateCounted(Args&&...);
    CutOptimizerGreedy() = default;
    ~CutOptimizerGreedy() override = default;

    // Written by Cancel on any thread, read before every window.
    std::atomic<bool> cancelFlag{false};
};

}  // namespace Snugfit
