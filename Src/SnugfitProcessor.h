#pragma once
#include <atomic>

#include "ISnugfit.h"
#include "Vesk/Component.h"
#include "CutPoint.h"

namespace Snugfit {

class SnugfitProcessor final : public Vesk::BrokerCountedObject<SnugfitProcessor, ISnugfit, Vesk::IWeakReferenceCapable> {
public:
    static constexpr Vesk::Guid kClassID{"3D3C79B3-CB86-442F-9938-3A54F844AB44"};
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<SnugfitProcessor> table[] = {
            Vesk::Entry<SnugfitProcessor, ISnugfit>(ISnugfit::kIID),
            Vesk::Entry<SnugfitProcessor, ISnugfit>(kClassID),
            Vesk::Entry<SnugfitProcessor, Vesk::IWeakReferenceCapable>(Vesk::kIID_IWeakReferenceCapable),
            Vesk::Entry<SnugfitProcessor, ISnugfit>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    Vesk::Result Process(const quorl::TickTime& target, const Vesk::InterfaceRef<Spindle::ISequence>& sequence,
                         Vesk::InterfaceRef<Brio::ITimeTransform>* out) override;
    void Cancel() override;
    void SetProgressCallback(const ProgressCallback& callback) override;

    // Calls the progress callback, if any, with scale * p + offset (single precision, in that order).
    void ReportStageProgress(float offset, float scale, float p);

private:
    friend class Vesk::BrokerCountedObject<SnugfitProcessor, ISnugfit, Vesk::IWeakReferenceCapable>;
    SnugfitProcessor() = default;
    ~SnugfitProcessor() override = default;

    ProgressCallback progressCallback;
    std::atomic<bool> cancelled{false};
};

namespace SnugfitFactory {
// A new processor; the returned reference is its only one.
Vesk::InterfaceRef<ISnugfit> CreateSnugfit();
}  // namespace SnugfitFactory

}  // namespace Snugfit
