#pragma once
#include <vector>

#include "api/IActionData.h"
#include "Vesk/InterfaceRef.h"

namespace Snugfit {

// How much the picture changed from one frame to the next, measured in the
// action analyzer's pass beside the action value: `whole` the mean absolute
// luma difference over the whole frame, `local` the 95th percentile over the
// frame's 32 x 32 pixel blocks of each block's mean difference (a small fast
// object moves it where the whole-frame mean hardly moves). Both
// kUnknownAction where the action is.
struct PictureChange {
    float whole;
    float local;
};

// Asked of an action analyzer: the change it measured for the last frame it
// was given (kUnknownAction in both where that frame got no action value).
class IPictureChangeAnalyzer : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"6B0D5C1E-3F47-4A8E-9C21-7E5A4D0B9F36"};
    virtual PictureChange LastPictureChange() const = 0;
    // Whether to measure it at all (on unless told): the measure costs about
    // half as much again as the action's, for a planner that may not ask.
    virtual void MeasurePictureChanges(bool on) = 0;
};

// Asked of a video analyzer after its Analyze: the change of every frame the
// action store holds, index for index (empty before an Analyze, and after
// one that failed).
class IPictureChanges : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"A4E81F72-5C09-4B3D-8E6A-1D27C9F0B458"};
    virtual std::vector<PictureChange> GetPictureChanges() const = 0;
};

}  // namespace Snugfit
