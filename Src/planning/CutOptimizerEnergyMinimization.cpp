#include "planning/CutOptimizerEnergyMinimization.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "planning/CutOptimizerGreedy.h"
#include "toolkit/ModuleConstants.h"

namespace Snugfit {

namespace {

constexpr double kExcluded = std::numeric_limits<double>::infinity();

// Over 40 the picture has changed almost completely; under 0.5 no change can
// be seen. The same thresholds as the greedy planner's passes.
constexpr float kSpikeLevel = 40.0f;
constexpr float kStillLevel = 0.5f;

bool Known(float v) { return v != kUnknownAction && std::isfinite(v); }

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

}  // namespace

std::uint64_t EnergySpacing(std::uint64_t frameCount, std::uint64_t edits, double density, std::uint64_t minSpacing) {
    if (!(density > 0.0) || !std::isfinite(density)) density = kDefaultEditDensity;
    minSpacing = std::max<std::uint64_t>(minSpacing, 3);
    if (edits == 0) return std::max<std::uint64_t>(frameCount, minSpacing);
    const double q = static_cast<double>(frameCount) / (density * static_cast<double>(edits));
    const std::uint64_t g = q >= static_cast<double>(frameCount) ? frameCount : static_cast<std::uint64_t>(q);
    return std::max<std::uint64_t>(g, minSpacing);
}

std::uint64_t LocalChangeSpacing(double maxLocalChange) {
    if (!(maxLocalChange > 0.0) || !std::isfinite(maxLocalChange)) maxLocalChange = kDefaultMaxLocalChange;
    return std::max<std::uint64_t>(3, static_cast<std::uint64_t>(std::ceil(1.0 / maxLocalChange - 1e-9)));
}

std::vector<double> EditCosts(const std::vector<float>& a, bool repeating, const std::vector<float>& extra) {
    const std::size_t n = a.size();
    std::vector<double> cost(n, kExcluded);
    if (n < 6) return cost;
    for (std::size_t p = 3; p <= n - 3; ++p) {
        double c;
        if (repeating) {
            if (!Known(a[p - 2]) || !Known(a[p - 1]) || !Known(a[p]) || !Known(a[p + 1])) continue;
            c = std::min(std::max(a[p - 2], a[p - 1]), std::max(a[p], a[p + 1]));
        } else {
            if (!Known(a[p - 1]) || !Known(a[p])) continue;
            c = std::min(a[p - 1], a[p]);
        }
        if (p < extra.size()) {
            if (!std::isfinite(extra[p])) continue;
            c += static_cast<double>(extra[p]);
        }
        cost[p] = c;
    }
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

bool SolveSpacedSelection(const std::vector<double>& cost, std::uint64_t count, std::uint64_t spacing, const std::atomic<bool>& cancelFlag,
                          std::vector<std::uint64_t>* frames, double* gap) {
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

    RelaxedSolver solver(cost, spacing);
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
    const double planCost = SetCost(cost, *frames);
    *gap = planCost - bound;
    if (!(*gap > 1e-12 * std::max(1.0, std::fabs(planCost)))) *gap = 0.0;
    return true;
}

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
    const std::vector<double> cost = EditCosts(a, adding, extraCosts);

    // The widest spacing not above the density's at which every edit fits;
    // the count that fits only falls as the spacing grows.
    std::uint64_t spacing = EnergySpacing(frameCount, wanted, density, LocalChangeSpacing(maxLocalChange));
    if (MaxSpacedCount(cost, spacing) < wanted) {
        std::uint64_t fits = 2, fails = spacing;  // fits: largest known to fit (2 stands for "none")
        if (MaxSpacedCount(cost, 3) >= wanted) {
            fits = 3;
            while (fails - fits > 1) {
                const std::uint64_t mid = fits + (fails - fits) / 2;
                (MaxSpacedCount(cost, mid) >= wanted ? fits : fails) = mid;
            }
        }
        spacing = std::max<std::uint64_t>(fits, 3);
    }
    lastSpacing = spacing;

    std::vector<std::uint64_t> frames;
    double gap = 0.0;
    if (!SolveSpacedSelection(cost, wanted, spacing, cancelFlag, &frames, &gap)) return Vesk::kResultFailed;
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
    const std::uint64_t maxFrames = static_cast<std::uint64_t>(static_cast<std::int64_t>(maxTransition.ToFrame32(rate)));
    const std::uint64_t blendFrames = std::min(maxFrames, transitionFrames);
    const quorl::TickTime transition(static_cast<std::int64_t>(std::min<std::uint64_t>(blendFrames, std::numeric_limits<std::int64_t>::max())), rate);

    out->reserve(frames.size());
    for (std::uint64_t f : frames) {
        const ScoredFrame s{a[static_cast<std::size_t>(f)], f};
        const bool spike = spikeEdits && s.action > kSpikeLevel && IsActionPeak(s, actions);
        if (spike || s.action < kStillLevel) {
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

Vesk::InterfaceRef<ICutOptimizer> CreateCutOptimizerEnergyMinimization() {
    return Vesk::CreateCounted<ICutOptimizer, CutOptimizerEnergyMinimization>();
}

}  // namespace Snugfit
