#pragma once
// A planner that places the edits where their summed visible cost is least,
// exactly, under a minimum spacing between edits.
//
// An edit at cut point p removes frame p - 1 (delta < 0) or shows frame p
// twice (delta > 0). With a[k] the action value of frame k (its difference
// from frame k - 1) the visible cost of an edit at p is
//   removal: min(a[p-1], a[p])
//   repeat:  min(max(a[p-1], a[p]), max(a[p+1], a[p+2]))
// plus an optional extra cost per cut point (SetExtraCosts). Candidates are
// the frames 3 ... N - 3 (N frames) whose cost inputs all have a measure.
//
// The plan chooses n = |delta| candidates, pairwise at least g frames apart,
// with the least total cost. g = max(ceil(1 / L), 3, EnergySpacing's), with
// the edit density D EditDensity (default 3): no second of
// the sequence holds more than D times the mean edits a second; and L the
// local change MaxLocalChange (default 0.2): no run of frames
// plays more than 20 % faster or slower, which the sound's 10 ms edits can
// follow within the broadcast sync bound. When n edits do not
// fit at g, g is lowered (down to 3) to the largest spacing at which they fit.
//
// Solving: Lagrangian relaxation. For a price lambda per edit,
//   F(lambda) = min over spaced sets S of sum_{p in S} (cost[p] - lambda)
// is one pass over the frames (best[p] = min(best[p-1], best[p-g] + cost[p] -
// lambda)), ties going to the set with fewer edits, so that the number of
// edits chosen grows with lambda, and then to the set with the earlier
// frames. lambda is bisected until that number is n; the set is then optimal
// for n edits. For every lambda and every spaced set S of n edits,
//   sum_{p in S} cost[p] >= F(lambda) + lambda * n,
// the lower bound LastOptimalityGap measures against (the best bound of the
// prices tried). The spacing constraints (at most one edit in any g
// consecutive frames) and the count form a matrix of consecutive ones, so
// the relaxation has no duality gap: the bound closes on the optimum as
// lambda converges. Only where costs tie so that no lambda gives exactly n
// edits (the count jumps past n) is the smallest count found above n taken
// and its costliest edits dropped (dropping an edit never breaks the
// spacing; of equal ones the later goes first). The plan is then possibly
// above the optimum, by at most the gap reported.
//
// Kinds follow the frame edited, with the greedy planner's thresholds: a hard
// edit where its visible cost is below the still level (the frame shows what
// its neighbours show) or where a spike, a cut already in the footage, lies at
// either side of the frame (when the tuning's EditCutPoints allows editing
// there); everything else is blended, with the greedy planner's transition
// length. One-frame events (OneFrameEvents) are left whole: cut points that
// would remove or repeat one, or blend across it, are no candidates.

#include <atomic>
#include <cstdint>
#include <vector>

#include "api/IPictureChange.h"
#include "planning/CutOptimizer.h"
#include "Vesk/Component.h"

namespace Snugfit {

// The spacing the energy planner asks for, at least max(minSpacing, 3): with
// the frame rate (framesPerSecond > 0), the spacing at which no second holds
// more than density times the mean edits a second, one at least:
// ceil(framesPerSecond / max(1, floor(density * edits * framesPerSecond /
// frameCount))); without it floor(frameCount / (density * edits)).
std::uint64_t EnergySpacing(std::uint64_t frameCount, std::uint64_t edits, double density, std::uint64_t minSpacing = 3,
                            double framesPerSecond = 0.0);
// The least spacing that keeps one edit in g frames at most `maxLocalChange`
// (a fraction; not positive: the default): ceil(1 / maxLocalChange), at least 3.
std::uint64_t LocalChangeSpacing(double maxLocalChange);

// The visible cost of one edit at cut point p, without extra costs;
// +infinity where no edit may go (outside 3 ... frameCount - 3, or where a
// cost input is the unknown-action marker).
double VisibleEditCost(const std::vector<float>& actions, std::size_t p, bool repeating);

// The one-frame events (a flash, a strobe, a lightning frame, a sync pop):
// frames k whose changes in and out (a[k], a[k+1]) both reach a level that
// can be seen (12) and twice the changes just before and after them (a[k-1],
// a[k+2]), so that the frame stands apart while its neighbours are alike. No
// edit removes or repeats such a frame, and no dissolve reaches it.
std::vector<std::uint64_t> OneFrameEvents(const std::vector<float>& actions);

// The visible cost of one edit at each cut point (index = cut point frame), or
// +infinity where no edit may go: outside 3 ... frameCount - 3, or where a cost
// input is the unknown-action marker. extra[p] is added where given; a
// non-finite extra cost excludes the frame.
std::vector<double> EditCosts(const std::vector<float>& actions, bool repeating, const std::vector<float>& extra);

// The visible cost of one edit at each cut point without extra costs
// (+infinity where EditCosts excludes the frame). Given the picture change
// of every frame (`changes` as long as `actions`): the edit cost
// (VisibleEditCost) on the whole-frame change and on the local change, each
// over its mean at the cut points, weighted 0.7 and 0.3, in units of the
// action's mean (the action looks for the largest change inside a margin,
// and misses motion at the picture's edges and what the whole frame does).
// Without them (values handed in by a host), or where the picture never
// changes: the action's edit cost.
std::vector<double> PictureEditCosts(const std::vector<float>& actions, const std::vector<PictureChange>& changes, bool repeating);

class CutOptimizerEnergyMinimization final : public Vesk::CountedObject<CutOptimizerEnergyMinimization, CutOptimizer> {
public:
    static constexpr Vesk::Guid kClassID{"E59995AC-0F16-4D34-AD45-03E39B2ACA75"};
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<CutOptimizerEnergyMinimization> table[] = {
            Vesk::Entry<CutOptimizerEnergyMinimization, ICutOptimizer>(ICutOptimizer::kIID),
            Vesk::Entry<CutOptimizerEnergyMinimization, CutOptimizer>(CutOptimizer::kClassID),
            Vesk::Entry<CutOptimizerEnergyMinimization, CutOptimizerEnergyMinimization>(kClassID),
            Vesk::Entry<CutOptimizerEnergyMinimization, ICutOptimizer>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    // Empty store: kResultFailed, *out untouched. Delta 0: *out cleared, 0.
    // Otherwise *out receives the plan sorted by frame; 0 when all |delta| edits
    // were placed, kResultFailed when even at a spacing of 3 fewer fit (the most
    // that fit are placed) or when Cancel arrived (then *out is empty unless
    // the cancel came after the plan was found).
    Vesk::Result Optimize(const Vesk::InterfaceRef<IActionData>& actions, const quorl::FrameRate& rate, std::int64_t frameDelta,
                          CutPointList* out) override;
    // Any thread: the running plan stops at its next lambda step.
    void Cancel() override;

    // Extra cost of an edit at each cut point frame, added to its visible cost
    // (for example how loud the sound is there). Frames past the end of the
    // vector cost nothing extra. Kept until replaced.
    void SetExtraCosts(std::vector<float> perFrame);
    // The picture change of every frame (PictureEditCosts), index for index
    // with the actions; any other length plans on the actions alone. Kept
    // until replaced.
    void SetPictureChanges(std::vector<PictureChange> perFrame);
    // The frames where a group of pictures starts (a clean start of the
    // source's coding, ascending; the first frame starts one in any case)
    // and what each group an edit touches costs, in mean edit costs: where
    // the untouched groups are copied as coded, a plan that touches fewer
    // groups codes less. Empty, or a cost of 0: no groups. Kept until replaced.
    void SetGroups(std::vector<std::uint64_t> starts, double costPerGroup);

    // Cost of the last plan minus the Lagrangian lower bound on the optimum for
    // its edit count; 0 when the plan is provably optimal.
    double LastOptimalityGap() const { return lastGap; }
    // Total cost (visible plus extra) of the last plan, and the spacing it used.
    double LastCost() const { return lastCost; }
    std::uint64_t LastSpacing() const { return lastSpacing; }

private:
    friend class Vesk::CountedObject<CutOptimizerEnergyMinimization, CutOptimizer>;
    template <class I, class Self, class... Args>
    friend Vesk::InterfaceRef<I> Vesk::CreateCounted(Args&&...);
    CutOptimizerEnergyMinimization() = default;
    ~CutOptimizerEnergyMinimization() override = default;

    std::vector<float> extraCosts;
    std::vector<PictureChange> pictureChanges;
    std::vector<std::uint64_t> groupStarts;
    double groupCost = 0.0;
    std::atomic<bool> cancelFlag{false};
    double lastGap = 0.0;
    double lastCost = 0.0;
    std::uint64_t lastSpacing = 0;
};

// The plan for a cost table (EditCosts): the frames of `count` edits pairwise at
// least `spacing` apart with the least total cost, ascending. Fewer when fewer
// fit. *gap receives the distance to the Lagrangian bound. Returns false when
// `cancelFlag` was seen set.
bool SolveSpacedSelection(const std::vector<double>& cost, std::uint64_t count, std::uint64_t spacing, const std::atomic<bool>& cancelFlag,
                          std::vector<std::uint64_t>* frames, double* gap);

// The same where each group of pictures an edit touches (group[f]: frame f's,
// non-decreasing) adds `groupCost` to the plan's cost once. Without groups
// (another length, or a cost of 0) as SolveSpacedSelection.
bool SolveGroupedSelection(const std::vector<double>& cost, const std::vector<std::uint32_t>& group, double groupCost, std::uint64_t count,
                           std::uint64_t spacing, const std::atomic<bool>& cancelFlag, std::vector<std::uint64_t>* frames, double* gap);

// The most edits that fit pairwise at least `spacing` apart on the finite costs.
std::uint64_t MaxSpacedCount(const std::vector<double>& cost, std::uint64_t spacing);

}  // namespace Snugfit
