/*
 * Picks one order statistic from the finite edit costs, its rank growing with the size of delta;
 * the overload taking actions derives the costs first.
 */
#include "planning/SoundCostScale.h"

#include <algorithm>
#include <cmath>

#include "planning/CutOptimizerEnergyMinimization.h"

namespace Snugfit {

double SoundCostScale(const std::vector<float>& actions, std::int64_t delta) { return SoundCostScale(EditCosts(actions, delta > 0, {}), delta); }

double SoundCostScale(const std::vector<double>& visibleCosts, std::int64_t delta) {
    std::vector<double> visible;
    // A NaN would break the ordering nth_element needs, and infinities would inflate the count
    // that share divides by.
    for (double c : visibleCosts)
        if (std::isfinite(c)) visible.push_back(c);
    double scale = 0.0;
    if (!visible.empty() && delta != 0) {
        const double share = std::clamp(2.0 * static_cast<double>(delta < 0 ? -delta : delta) / static_cast<double>(visible.size()), 0.02, 0.5);
        // With 101 finite costs and delta -10, share is 20/101 and k is 19, the 20th smallest
        // cost.
        const auto k = static_cast<std::size_t>(share * static_cast<double>(visible.size() - 1));
        std::nth_element(visible.begin(), visible.begin() + static_cast<std::ptrdiff_t>(k), visible.end());
        scale = visible[k];
    }
    // A picture that hardly moves still gives the sound a say.
    return std::max(scale, 0.01);
}

}  // namespace Snugfit
