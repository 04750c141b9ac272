#pragma once
#include <memory>

#include "Vesk/TestRegistry.h"

namespace Snugfit {

// The module's self-check of the time transform, run through the host's test registry.
class CutPointsTimeTransformTests {
public:
    void NoCutPoints();
    void SingleCutPoint();
    void MultipleCutAndBlendPoints();
    void SingleDuplicatePoint();
    void MultipleDuplicateAndBlendPoints();
};

// The suite "Snugfit.CutPointsTimeTransform" with its five cases.
std::unique_ptr<Vesk::TestSuite> CreateCutPointsTimeTransformSuite();

}  // namespace Snugfit
