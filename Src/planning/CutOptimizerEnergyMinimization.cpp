#include "planning/CutOptimizerEnergyMinimization.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "planning/CutOptimizerGreedy.h"
#include "toolkit/KeptRanges.h"
#include "toolkit/ModuleConstants.h"

namespace Snugfit {

namespace {

constexpr double kExcluded = std::numeric_limits<double>::infinity();

// Over 40 the picture has changed almost completely; under 0.5 no change can
// be seen. The same thresholds as the greedy planner's passes.
constexpr float kSpikeLevel = 40.0f;
constexpr float kStillLevel = 0.5f;

bool Known(float v) { return v != kUnknownAction && std::isfinite(v); }

// Nothing touches a kept range: neither the frame edited nor, where the edit
// would be a dissolve (hardAt(f) false), the frames it blends.
template <class HardAt>
void ExcludeKept(const std::vector<KeptRange>& keep, quorl::FrameRate rate, bool adding, std::uint64_t blendFrames, const HardAt& hardAt,
                 std::vector<double>& cost) {
    if (keep.empty()) return;
    // Frames excluded already (the ends among them, where a kind has no
    // neighbours to be judged by) are not asked about.
    for (std::size_t f = 0; f < cost.size(); ++f)
        if (cost[f] != kExcluded && EditTouchesKept(keep, f, rate, adding, hardAt(f) ? 0 : blendFrames)) cost[f] = kExcluded;
}

// A one-frame event: the changes into and out of the frame both at least this
// large, and at least this many times the changes just before and after it.
constexpr float kEventLevel = 12.0f;
constexpr float kEventContrast = 2.0f;

// Under this whole-frame change a frame shows the picture of the one before
// (a repeat the source coded, under its noise).
constexpr float kHeldWholeChange = 0.04f;

// How the two picture changes weigh in PictureEditCosts (measured on real
// clips: the whole frame's ranks the edits best by both measures, the local
// one keeps a small fast object from being cut through).
constexpr double kWholeChangeWeight = 0.7;
constexpr double kLocalChangeWeight = 0.3;

// One pass of the relaxed problem at price lambda: the least value of
// sum (cost - lambda) over spaced sets, ties to the fewest edits. Fills
// `took` (one byte per frame, when given) for the walk back.
struct Relaxed {
    double value = 0.0;
    std::uint64_t count = 0;
};

class RelaxedSolver {
public:
    RelaxedSolver(const std::vector<double>& cost, std::uint64_t spacing) : cost(cost), spacing(spacing) {
        value.assign(cost.size() + spacing, 0.0);
        count.assign(cost.size() + spacing, 0);
    }

    Relaxed Run(double lambda, std::vector<std::uint8_t>* took) {
        const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(cost.size());
        const std::ptrdiff_t g = static_cast<std::ptrdiff_t>(spacing);
        // Entry g + p holds the best over frames 0 ... p; entries 0 ... g - 1
        // stand for "nothing before frame 0".
        double* v = value.data();
        std::uint32_t* c = count.data();
        const double* k = cost.data();
        std::uint8_t* t = took ? took->data() : nullptr;
        for (std::ptrdiff_t p = 0; p < n; ++p) {
            const std::ptrdiff_t i = p + g;
            const double skipValue = v[i - 1];
            const std::uint32_t skipCount = c[i - 1];
            const double takeValue = v[p] + (k[p] - lambda);
            const std::uint32_t takeCount = c[p] + 1;
            const bool take = takeValue < skipValue || (takeValue == skipValue && takeCount < skipCount);
            v[i] = take ? takeValue : skipValue;
            c[i] = take ? takeCount : skipCount;
            if (t) t[p] = take;
        }
        return n == 0 ? Relaxed{} : Relaxed{v[n - 1 + g], c[n - 1 + g]};
    }

    // The frames of the set of the last Run, ascending.
    std::vector<std::uint64_t> WalkBack(const std::vector<std::uint8_t>& took) const {
        std::vector<std::uint64_t> frames;
        std::uint64_t p = cost.size();
        while (p > 0) {
            const std::uint64_t f = p - 1;
            if (took[static_cast<std::size_t>(f)]) {
                frames.push_back(f);
                p = f >= spacing ? f - spacing + 1 : 0;
            } else {
                p = f;
            }
        }
        std::reverse(frames.begin(), frames.end());
        return frames;
    }

    double PlanCost(const std::vector<std::uint64_t>& frames) const;

private:
    const std::vector<double>& cost;
    std::uint64_t spacing;
    std::vector<double> value;
    std::vector<std::uint32_t> count;
};

double SetCost(const std::vector<double>& cost, const std::vector<std::uint64_t>& frames) {
    double sum = 0.0;
    for (std::uint64_t f : frames) sum += cost[static_cast<std::size_t>(f)];
    return sum;
}

double RelaxedSolver::PlanCost(const std::vector<std::uint64_t>& frames) const { return SetCost(cost, frames); }

// The relaxed problem where each group of pictures an edit touches costs
// `groupCost` once, whatever its edits (the group is coded again). Two
// bests per frame p: over frames 0 ... p (v), and over those sets with an
// edit in p's group at or before p (w). An edit at p follows the best up to
// p - spacing, paying for the group unless that best has an edit in it.
class GroupedRelaxedSolver {
public:
    // Bits of `took` per frame: the best up to p takes p, the best with an
    // edit in p's group takes p, and the edit at p follows a set with an
    // edit in its group.
    static constexpr std::uint8_t kTookV = 1, kTookW = 2, kAfterW = 4;

    GroupedRelaxedSolver(const std::vector<double>& cost, std::uint64_t spacing, const std::vector<std::uint32_t>& group, double groupCost)
        : cost(cost), spacing(spacing), group(group), groupCost(groupCost) {
        v.assign(cost.size() + spacing, 0.0);
        w.assign(cost.size() + spacing, kExcluded);
        cv.assign(cost.size() + spacing, 0);
        cw.assign(cost.size() + spacing, 0);
    }

    Relaxed Run(double lambda, std::vector<std::uint8_t>* took) {
        const std::size_t n = cost.size(), g = static_cast<std::size_t>(spacing);
        for (std::size_t p = 0; p < n; ++p) {
            const std::size_t i = p + g;
            // The best up to p - spacing, and whether it may count as having
            // an edit in p's group (only when p - spacing lies in it).
            const bool sameGroup = p >= g && group[p - g] == group[p];
            const double fromV = v[p] + groupCost, fromW = sameGroup ? w[p] : kExcluded;
            const bool afterW = fromW < fromV || (fromW == fromV && cw[p] < cv[p]);
            const double takeValue = (afterW ? fromW : fromV) + (cost[p] - lambda);
            const std::uint32_t takeCount = (afterW ? cw[p] : cv[p]) + 1;
            const bool takeV = takeValue < v[i - 1] || (takeValue == v[i - 1] && takeCount < cv[i - 1]);
            v[i] = takeV ? takeValue : v[i - 1];
            cv[i] = takeV ? takeCount : cv[i - 1];
            const bool keepW = p > 0 && group[p - 1] == group[p];
            const double heldW = keepW ? w[i - 1] : kExcluded;
            const bool takeW = takeValue < heldW || (takeValue == heldW && takeCount < cw[i - 1]) || !keepW;
            w[i] = takeW ? takeValue : heldW;
            cw[i] = takeW ? takeCount : cw[i - 1];
            if (took) (*took)[p] = static_cast<std::uint8_t>((takeV ? kTookV : 0) | (takeW ? kTookW : 0) | (afterW ? kAfterW : 0));
        }
        return n == 0 ? Relaxed{} : Relaxed{v[n - 1 + g], cv[n - 1 + g]};
    }

    std::vector<std::uint64_t> WalkBack(const std::vector<std::uint8_t>& took) const {
        std::vector<std::uint64_t> frames;
        std::uint64_t p = cost.size();
        bool inW = false;  // following the best with an edit in p's group
        while (p > 0) {
            const std::uint64_t f = p - 1;
            const std::uint8_t t = took[static_cast<std::size_t>(f)];
            if (t & (inW ? kTookW : kTookV)) {
                frames.push_back(f);
                inW = (t & kAfterW) != 0;
                p = f >= spacing ? f - spacing + 1 : 0;
            } else {
                p = f;
            }
        }
        std::reverse(frames.begin(), frames.end());
        return frames;
    }

    // The plan's cost with its groups.
    double PlanCost(const std::vector<std::uint64_t>& frames) const {
        double sum = SetCost(cost, frames);
        for (std::size_t k = 0; k < frames.size(); ++k)
            if (k == 0 || group[static_cast<std::size_t>(frames[k - 1])] != group[static_cast<std::size_t>(frames[k])]) sum += groupCost;
        return sum;
    }

private:
    const std::vector<double>& cost;
    std::uint64_t spacing;
    const std::vector<std::uint32_t>& group;
    double groupCost;
    std::vector<double> v, w;
    std::vector<std::uint32_t> cv, cw;
};

}  // namespace

std::uint64_t EnergySpacing(std::uint64_t frameCount, std::uint64_t edits, double density, std::uint64_t minSpacing, double framesPerSecond) {
    if (!(density > 0.0) || !std::isfinite(density)) density = kDefaultEditDensity;
    minSpacing = std::max<std::uint64_t>(minSpacing, 3);
    if (edits == 0) return std::max<std::uint64_t>(frameCount, minSpacing);
    double q = static_cast<double>(frameCount) / (density * static_cast<double>(edits));
    if (framesPerSecond > 0.0 && std::isfinite(framesPerSecond)) {
        // No second holds more than `density` times the mean edits a second
        // (one at least): that many edits at this spacing fill a second.
        const double perSecond = density * static_cast<double>(edits) * framesPerSecond / static_cast<double>(frameCount);
        q = std::ceil(framesPerSecond / std::max(1.0, std::floor(perSecond + 1e-9)) - 1e-9);
    }
    const std::uint64_t g = q >= static_cast<double>(frameCount) ? frameCount : static_cast<std::uint64_t>(q);
    return std::max<std::uint64_t>(g, minSpacing);
}

std::uint64_t LocalChangeSpacing(double maxLocalChange) {
    if (!(maxLocalChange > 0.0) || !std::isfinite(maxLocalChange)) maxLocalChange = kDefaultMaxLocalChange;
    return std::max<std::uint64_t>(3, static_cast<std::uint64_t>(std::ceil(1.0 / maxLocalChange - 1e-9)));
}

double VisibleEditCost(const std::vector<float>& a, std::size_t p, bool repeating) {
    const std::size_t n = a.size();
    if (n < 6 || p < 3 || p > n - 3) return kExcluded;
    if (repeating) {
        // Frame p is shown twice: the motion into it and out of it stops.
        if (!Known(a[p - 1]) || !Known(a[p]) || !Known(a[p + 1]) || !Known(a[p + 2])) return kExcluded;
        return std::min(std::max(a[p - 1], a[p]), std::max(a[p + 1], a[p + 2]));
    }
    if (!Known(a[p - 1]) || !Known(a[p])) return kExcluded;
    return std::min(a[p - 1], a[p]);
}

std::vector<std::uint64_t> OneFrameEvents(const std::vector<float>& a) {
    std::vector<std::uint64_t> events;
    for (std::size_t k = 1; k + 1 < a.size(); ++k) {
        const float into = a[k], out = a[k + 1];
        const float before = a[k - 1], after = k + 2 < a.size() ? a[k + 2] : 0.0f;
        if (!Known(into) || !Known(out) || !Known(before) || !Known(after)) continue;
        const float change = std::min(into, out);
        if (change >= kEventLevel && change >= kEventContrast * std::max(before, after)) events.push_back(k);
    }
    return events;
}

std::vector<double> EditCosts(const std::vector<float>& a, bool repeating, const std::vector<float>& extra) {
    std::vector<double> cost(a.size(), kExcluded);
    for (std::size_t p = 0; p < a.size(); ++p) {
        double c = VisibleEditCost(a, p, repeating);
        if (c == kExcluded) continue;
        if (p < extra.size()) {
            if (!std::isfinite(extra[p])) continue;
            c += static_cast<double>(extra[p]);
        }
        cost[p] = c;
    }
    return cost;
}

std::vector<double> PictureEditCosts(const std::vector<float>& a, const std::vector<PictureChange>& changes, bool repeating) {
    std::vector<double> cost = EditCosts(a, repeating, {});
    if (changes.size() != a.size() || a.empty()) return cost;
    std::vector<float> whole(a.size()), local(a.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        whole[k] = changes[k].whole;
        local[k] = changes[k].local;
    }
    // Each measure's edit cost and its sum over the cut points that all
    // three allow.
    std::vector<double> w(a.size(), kExcluded), l(a.size(), kExcluded);
    double sumA = 0.0, sumW = 0.0, sumL = 0.0;
    for (std::size_t p = 0; p < a.size(); ++p) {
        if (cost[p] == kExcluded) continue;
        w[p] = VisibleEditCost(whole, p, repeating);
        l[p] = VisibleEditCost(local, p, repeating);
        if (w[p] == kExcluded || l[p] == kExcluded) {
            cost[p] = kExcluded;
            continue;
        }
        sumA += cost[p];
        sumW += w[p];
        sumL += l[p];
    }
    // A picture that does not change at all gives no scale: the action alone.
    if (!(sumA > 0.0) || !(sumW > 0.0) || !(sumL > 0.0)) return cost;
    // Each measure over its own mean, in the action's units: the means'
    // common count cancels.
    const double fw = kWholeChangeWeight * sumA / sumW, fl = kLocalChangeWeight * sumA / sumL;
    for (std::size_t p = 0; p < a.size(); ++p)
        if (cost[p] != kExcluded) cost[p] = fw * w[p] + fl * l[p];
    return cost;
}

std::uint64_t MaxSpacedCount(const std::vector<double>& cost, std::uint64_t spacing) {
    // Taking the earliest frame that fits is never worse than any other choice.
    std::uint64_t count = 0;
    std::uint64_t next = 0;  // the first frame the next edit may take
    for (std::uint64_t p = 0; p < cost.size(); ++p) {
        if (p < next || cost[static_cast<std::size_t>(p)] == kExcluded) continue;
        ++count;
        next = p + spacing;
    }
    return count;
}

namespace {

// The plan of `count` edits by bisecting the price of an edit in `solver`'s
// relaxed problem (made by `make` for the spacing the count allows).
template <class MakeSolver>
bool SolveRelaxed(const std::vector<double>& cost, std::uint64_t count, std::uint64_t spacing, const std::atomic<bool>& cancelFlag,
                  std::vector<std::uint64_t>* frames, double* gap, const MakeSolver& make) {
    frames->clear();
    *gap = 0.0;
    if (spacing == 0) spacing = 1;
    count = std::min(count, MaxSpacedCount(cost, spacing));
    if (count == 0) return !cancelFlag.load(std::memory_order_relaxed);

    double lowest = kExcluded, highest = -kExcluded;
    for (double c : cost)
        if (c != kExcluded) {
            lowest = std::min(lowest, c);
            highest = std::max(highest, c);
        }

    auto solver = make(spacing);
    std::vector<std::uint8_t> took(cost.size());
    const double n = static_cast<double>(count);
    double bound = -kExcluded;
    auto evaluate = [&](double lambda, std::vector<std::uint8_t>* t) {
        const Relaxed r = solver.Run(lambda, t);
        bound = std::max(bound, r.value + lambda * n);
        return r;
    };
    auto cancelled = [&] { return cancelFlag.load(std::memory_order_relaxed); };

    // Below every cost no edit pays; far enough above, the most edits that fit do.
    double lo = lowest - 1.0;
    double reach = (highest - lowest) + 1.0;
    double hi = highest + reach;
    Relaxed atHi = evaluate(hi, nullptr);
    for (int i = 0; atHi.count < count && i < 200; ++i) {
        if (cancelled()) return false;
        reach *= 2.0;
        hi = highest + reach;
        atHi = evaluate(hi, nullptr);
    }
    if (atHi.count == count) {
        evaluate(hi, &took);
        *frames = solver.WalkBack(took);
        return !cancelled();
    }

    // count(lo) < count <= count(hi): bisect until a price gives exactly count.
    for (int i = 0; i < 400; ++i) {
        if (cancelled()) return false;
        const double mid = lo + (hi - lo) / 2.0;
        if (!(mid > lo && mid < hi)) break;
        const Relaxed r = evaluate(mid, nullptr);
        if (r.count == count) {
            evaluate(mid, &took);
            *frames = solver.WalkBack(took);
            return !cancelled();
        }
        if (r.count < count)
            lo = mid;
        else
            hi = mid;
    }
    if (cancelled()) return false;

    // No price gives exactly count (the count jumps past it at a tie): take the
    // smallest count above it and drop its costliest edits, the later of equal ones first.
    evaluate(hi, &took);
    std::vector<std::uint64_t> set = solver.WalkBack(took);
    std::vector<std::size_t> order(set.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const double cx = cost[static_cast<std::size_t>(set[x])], cy = cost[static_cast<std::size_t>(set[y])];
        return cx > cy || (cx == cy && set[x] > set[y]);
    });
    std::vector<std::uint8_t> drop(set.size(), 0);
    for (std::size_t i = 0; i + count < set.size(); ++i) drop[order[i]] = 1;
    for (std::size_t i = 0; i < set.size(); ++i)
        if (!drop[i]) frames->push_back(set[i]);
    // Within rounding of the bound is the bound.
    const double planCost = solver.PlanCost(*frames);
    *gap = planCost - bound;
    if (!(*gap > 1e-12 * std::max(1.0, std::fabs(planCost)))) *gap = 0.0;
    return true;
}

}  // namespace

bool SolveSpacedSelection(const std::vector<double>& cost, std::uint64_t count, std::uint64_t spacing, const std::atomic<bool>& cancelFlag,
                          std::vector<std::uint64_t>* frames, double* gap) {
    return SolveRelaxed(cost, count, spacing, cancelFlag, frames, gap, [&](std::uint64_t g) { return RelaxedSolver(cost, g); });
}

bool SolveGroupedSelection(const std::vector<double>& cost, const std::vector<std::uint32_t>& group, double groupCost, std::uint64_t count,
                           std::uint64_t spacing, const std::atomic<bool>& cancelFlag, std::vector<std::uint64_t>* frames, double* gap) {
    if (group.size() != cost.size() || !(groupCost > 0.0)) return SolveSpacedSelection(cost, count, spacing, cancelFlag, frames, gap);
    return SolveRelaxed(cost, count, spacing, cancelFlag, frames, gap,
                        [&](std::uint64_t g) { return GroupedRelaxedSolver(cost, g, group, groupCost); });
}

namespace {

// A repeat never shows one picture three times where the source moves: a
// frame the source already shows twice (and no more) is not repeated.
void ExcludeThirdShowings(const std::vector<float>& a, std::vector<double>& cost) {
    const std::uint64_t frameCount = a.size();
    const auto same = [&](std::uint64_t k) { return k > 0 && k < frameCount && Known(a[k]) && a[k] < kStillLevel; };
    for (std::uint64_t f = 0; f < frameCount; ++f) {
        if (cost[static_cast<std::size_t>(f)] == kExcluded) continue;
        std::uint64_t run = 1;
        for (std::uint64_t k = f; run < 3 && same(k); --k) ++run;
        for (std::uint64_t k = f + 1; run < 3 && same(k); ++k) ++run;
        if (run == 2) cost[static_cast<std::size_t>(f)] = kExcluded;
    }
}

// The same by the whole frame's change, which the source's noise keeps only
// just above nothing where it repeats a picture: no frame is repeated that
// shows the picture before or after it, unless the picture stays before and
// after that too (a still).
void ExcludeHeldRepeats(const std::vector<PictureChange>& changes, std::vector<double>& cost) {
    const std::uint64_t frameCount = changes.size();
    const auto held = [&](std::uint64_t k) { return k > 0 && k < frameCount && changes[k].whole < kHeldWholeChange; };
    for (std::uint64_t f = 1; f + 2 < frameCount; ++f) {
        if (cost[static_cast<std::size_t>(f)] == kExcluded) continue;
        const bool still = held(f - 1) && held(f) && held(f + 1) && held(f + 2);
        if ((held(f) || held(f + 1)) && !still) cost[static_cast<std::size_t>(f)] = kExcluded;
    }
}

// `spacing`, or where not every edit fits at it, the widest below it at
// which they do (3 at the least): the count that fits only falls as the
// spacing grows.
std::uint64_t SpacingThatFits(const std::vector<double>& cost, std::uint64_t wanted, std::uint64_t spacing) {
    if (MaxSpacedCount(cost, spacing) >= wanted) return spacing;
    std::uint64_t fits = 2, fails = spacing;  // fits: largest known to fit (2 stands for "none")
    if (MaxSpacedCount(cost, 3) >= wanted) {
        fits = 3;
        while (fails - fits > 1) {
            const std::uint64_t mid = fits + (fails - fits) / 2;
            (MaxSpacedCount(cost, mid) >= wanted ? fits : fails) = mid;
        }
    }
    return std::max<std::uint64_t>(fits, 3);
}

}  // namespace

namespace {

// The group of pictures of every frame, numbered from 0 (empty without starts).
std::vector<std::uint32_t> GroupOfEachFrame(const std::vector<std::uint64_t>& starts, std::uint64_t frameCount) {
    std::vector<std::uint32_t> group;
    if (starts.empty()) return group;
    group.resize(static_cast<std::size_t>(frameCount));
    std::uint32_t g = 0;
    std::size_t next = 0;
    for (std::uint64_t f = 0; f < frameCount; ++f) {
        bool starting = false;
        while (next < starts.size() && starts[next] <= f) starting = starts[next++] == f || starting;
        if (starting && f > 0) ++g;
        group[static_cast<std::size_t>(f)] = g;
    }
    return group;
}

// The mean cost of the frames an edit may take (0 when none may).
double MeanAllowedCost(const std::vector<double>& cost) {
    double sum = 0.0;
    std::size_t n = 0;
    for (double c : cost)
        if (c != kExcluded) sum += c, ++n;
    return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

}  // namespace

Vesk::Result CutOptimizerEnergyMinimization::Optimize(const Vesk::InterfaceRef<IActionData>& actions, const quorl::FrameRate& rate,
                                                      std::int64_t frameDelta, CutPointList* out) {
    cancelFlag.store(false, std::memory_order_relaxed);
    lastGap = 0.0;
    lastCost = 0.0;
    lastSpacing = 0;
    if (!actions || !out) return Vesk::kResultFailed;
    IActionData* store = actions.get();
    const std::uint64_t frameCount = store->GetFrameCount();
    if (frameCount == 0) return Vesk::kResultFailed;
    out->clear();
    if (frameDelta == 0) return Vesk::kResultSuccess;

    const bool adding = frameDelta > 0;
    const std::uint64_t wanted = frameDelta < 0 ? 0 - static_cast<std::uint64_t>(frameDelta) : static_cast<std::uint64_t>(frameDelta);

    // The same tuning as the greedy planner, plus the density.
    const Tuning tuning = PlanTuning();
    const bool spikeEdits = tuning.editCutPoints.value_or(!adding);
    const std::uint64_t transitionFrames = tuning.numTransitionFrames.value_or(kDefaultTransitionFrames);
    const quorl::TickTime maxTransition = tuning.maxTransitionTime.value_or(Constants().defaultMaxTransitionTime);
    // Not a positive number: the default stands.
    const double density =
        tuning.editDensity && *tuning.editDensity > 0.0 && std::isfinite(*tuning.editDensity) ? *tuning.editDensity : kDefaultEditDensity;
    const double maxLocalChange = tuning.maxLocalChange.value_or(kDefaultMaxLocalChange);

    std::vector<float> a(static_cast<std::size_t>(frameCount));
    for (std::uint64_t f = 0; f < frameCount; ++f) a[static_cast<std::size_t>(f)] = store->GetAction(f);
    if (cancelFlag.load(std::memory_order_relaxed)) return Vesk::kResultFailed;
    std::vector<double> cost = PictureEditCosts(a, pictureChanges, adding);
    for (std::size_t p = 0; p < cost.size() && p < extraCosts.size(); ++p) {
        if (cost[p] == kExcluded) continue;
        cost[p] = std::isfinite(extraCosts[p]) ? cost[p] + static_cast<double>(extraCosts[p]) : kExcluded;
    }

    // Which cut points would be edited hard, by the kinds below: a hard edit
    // touches only the frame it removes or repeats, a dissolve about half its
    // length either side of it too.
    const std::uint64_t maxFrames = static_cast<std::uint64_t>(static_cast<std::int64_t>(maxTransition.ToFrame32(rate)));
    const std::uint64_t blendFrames = std::min(maxFrames, transitionFrames);
    const auto shotCut = [&](std::uint64_t f) {
        const ScoredFrame s{a[static_cast<std::size_t>(f)], f};
        return s.action != kUnknownAction && s.action > kSpikeLevel && IsActionPeak(s, actions);
    };
    const auto hardAt = [&](std::uint64_t f) {
        // The kind follows the frame the edit removes or repeats (a removal
        // at f takes out f - 1, a repeat shows f twice): hard where that
        // frame shows what its neighbours show, or where a shot cut lies at
        // either side of it.
        if (VisibleEditCost(a, static_cast<std::size_t>(f), adding) < kStillLevel) return true;
        return spikeEdits && (adding ? shotCut(f) || shotCut(f + 1) : shotCut(f) || shotCut(f - 1));
    };
    // A one-frame event (a flash, a strobe, a sync pop) stays as it is: no
    // edit removes or repeats it, and no dissolve reaches it.
    const std::uint64_t reach = blendFrames > 0 ? blendFrames / 2 + 1 : 0;
    for (std::uint64_t k : OneFrameEvents(a)) {
        const std::uint64_t lo = k > reach + 1 ? k - reach - 1 : 0;
        for (std::uint64_t f = lo; f <= k + reach + 1 && f < frameCount; ++f) {
            if (cost[static_cast<std::size_t>(f)] == kExcluded) continue;  // never a cut point at either end
            const std::uint64_t edited = adding ? f : f - 1;
            const std::uint64_t distance = edited > k ? edited - k : k - edited;
            if (distance == 0 || (distance <= reach && !hardAt(f))) cost[static_cast<std::size_t>(f)] = kExcluded;
        }
    }

    ExcludeKept(tuning.keep, rate, adding, blendFrames, hardAt, cost);
    if (adding && pictureChanges.size() == frameCount)
        ExcludeHeldRepeats(pictureChanges, cost);
    else if (adding)
        ExcludeThirdShowings(a, cost);

    // The widest spacing not above the density's at which every edit fits;
    // the count that fits only falls as the spacing grows.
    const double framesPerSecond = rate > 0 ? static_cast<double>(quorl::kTicksPerSecond) / static_cast<double>(rate) : 0.0;
    const std::uint64_t spacing =
        SpacingThatFits(cost, wanted, EnergySpacing(frameCount, wanted, density, LocalChangeSpacing(maxLocalChange), framesPerSecond));
    lastSpacing = spacing;

    std::vector<std::uint64_t> frames;
    double gap = 0.0;
    // The group an edit at cut point p codes again: the group of the frame it
    // removes (p - 1) or repeats (p).
    std::vector<std::uint32_t> groups = GroupOfEachFrame(groupStarts, frameCount);
    if (!adding && !groups.empty()) std::rotate(groups.rbegin(), groups.rbegin() + 1, groups.rend()), groups[0] = 0;
    if (!SolveGroupedSelection(cost, groups, groupCost * MeanAllowedCost(cost), wanted, spacing, cancelFlag, &frames, &gap))
        return Vesk::kResultFailed;
    lastGap = gap;
    lastCost = SetCost(cost, frames);

    // Kinds as the greedy planner gives them; blends record the smoothed value
    // the greedy planner's calm-stretch pass would have seen.
    std::vector<float> kernel;
    MakeGaussianKernel(kActionSmoothingSigma, &kernel);
    Vesk::InterfaceRef<IActionData> smoothed = store->Clone();
    smoothed->Smooth(kernel);
    const CutPointType hardKind = adding ? kCutPointType_Duplicate : kCutPointType_Cut;
    const CutPointType blendKind = adding ? kCutPointType_DuplicateBlend : kCutPointType_CutBlend;
    const quorl::TickTime transition(static_cast<std::int64_t>(std::min<std::uint64_t>(blendFrames, std::numeric_limits<std::int64_t>::max())), rate);

    out->reserve(frames.size());
    for (std::uint64_t f : frames) {
        const ScoredFrame s{a[static_cast<std::size_t>(f)], f};
        if (hardAt(f)) {
            out->push_back(MakeCutPoint(s, rate, hardKind, quorl::kTime_Zero));
        } else {
            const float calm = smoothed->GetAction(f);
            out->push_back(MakeCutPoint({calm != kUnknownAction ? calm : s.action, f}, rate, blendKind, transition));
        }
    }
    // frames is ascending already.
    if (cancelFlag.load(std::memory_order_relaxed)) return Vesk::kResultFailed;
    return frames.size() == wanted ? Vesk::kResultSuccess : Vesk::kResultFailed;
}

void CutOptimizerEnergyMinimization::Cancel() { cancelFlag.store(true, std::memory_order_relaxed); }

void CutOptimizerEnergyMinimization::SetExtraCosts(std::vector<float> perFrame) { extraCosts = std::move(perFrame); }

void CutOptimizerEnergyMinimization::SetPictureChanges(std::vector<PictureChange> perFrame) { pictureChanges = std::move(perFrame); }

void CutOptimizerEnergyMinimization::SetGroups(std::vector<std::uint64_t> starts, double costPerGroup) {
    groupStarts = std::move(starts);
    groupCost = costPerGroup > 0.0 && std::isfinite(costPerGroup) ? costPerGroup : 0.0;
}

Vesk::InterfaceRef<ICutOptimizer> CreateCutOptimizerEnergyMinimization() {
    return Vesk::CreateCounted<ICutOptimizer, CutOptimizerEnergyMinimization>();
}

}  // namespace Snugfit
