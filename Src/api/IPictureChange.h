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
    // Whether to measure it at all (on unless told): a planner that does not
    // weigh it need not pay for it (a few per cent of the action's cost).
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

// Asked of a processor: the picture changes that travel with its action
// values. A host that hands the actions in (ISnugfitActions) hands their
// changes in here too, so that a run on them plans as the run that measured
// them; a store's worth of changes for another frame count, or none, plans
// on the action values alone. Between runs, on the Process thread.
class ISnugfitPictureChanges : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"C3F27A90-6E14-4B85-A2D9-58E0B17C4F63"};
    // The changes of the values handed in with SetActionData (empty: none).
    virtual void SetPictureChanges(std::vector<PictureChange> changes) = 0;
    // The changes the last run planned with, index for index with its
    // action store: measured, or handed in; empty where it planned on the
    // actions alone (the tuning did not ask, or none came with the values).
    virtual std::vector<PictureChange> GetPictureChanges() const = 0;
};

}  // namespace Snugfit
