// The three entries the host resolves after loading the module.

#include <atomic>

#include "CutPointsTimeTransformTests.h"
#include "SnugfitProcessor.h"
#include "Vesk/TestRegistry.h"
#include "tessel/Strings.h"

#define SNUGFIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// Initialize is called from one thread at a time; the flag only has to survive
// repeated calls.
bool gSuiteRegistered = false;
}  // namespace

SNUGFIT_EXPORT void Initialize() {
    if (gSuiteRegistered) return;
    gSuiteRegistered = true;
    Vesk::TestRegistry::RegisterTest(u"Snugfit.CutPointsTimeTransform", &Snugfit::CreateCutPointsTimeTransformSuite);
}

SNUGFIT_EXPORT void Terminate() {}

SNUGFIT_EXPORT Snugfit::ISnugfit* CreateSnugfit() { return Snugfit::SnugfitFactory::CreateSnugfit().Detach(); }
