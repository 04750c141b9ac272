#include "SnugfitProcessor.h"

namespace Snugfit {

Vesk::Result SnugfitProcessor::Process(const quorl::TickTime&, const Vesk::InterfaceRef<Spindle::ISequence>&, Vesk::InterfaceRef<Brio::ITimeTransform>*) {
    // The pipeline (analysis, planning, alignment, edits) is not built yet.
    cancelled = false;
    return Vesk::kResultNotImplemented;
}

void SnugfitProcessor::Cancel() { cancelled = true; }

void SnugfitProcessor::SetProgressCallback(const ProgressCallback& callback) { progressCallback = callback; }

void SnugfitProcessor::ReportStageProgress(float offset, float scale, float p) {
    if (progressCallback) {
        const float scaled = scale * p;
        progressCallback(scaled + offset);
    }
}

Vesk::InterfaceRef<ISnugfit> SnugfitFactory::CreateSnugfit() { return SnugfitProcessor::Create<ISnugfit>(); }

}  // namespace Snugfit
