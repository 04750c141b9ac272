#pragma once
// What the sound's cost weighs in the energy planner, in the picture's units.

#include <cstdint>
#include <vector>

namespace Snugfit {

// The planner's choice turns on the edits that only just make it in: the
// picture's visible edit cost (EditCosts, of removals for a negative
// `delta`, of repetitions for a positive one) at twice the share of
// frames it must edit (for choice; the share kept within 2 % and 50 %) is
// the marginal cost, and a frame where the sound is as loud as usual adds
// that much. So among frames that are calm enough the quiet ones win. At
// least 0.01: a picture that hardly moves still gives the sound a say (also
// with nothing to edit or no frame that may be edited).
double SoundCostScale(const std::vector<float>& actions, std::int64_t delta);
// The same from the visible costs the planner weighs (PictureEditCosts).
double SoundCostScale(const std::vector<double>& visibleCosts, std::int64_t delta);

}  // namespace Snugfit
