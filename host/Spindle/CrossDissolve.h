#pragma once
// The video cross-dissolve of the host's transition catalogue: over its
// duration the picture goes linearly from the clip before the join to the
// clip after it (the exporter does the blending; this object names the
// transition on the track).

#include "Spindle/ITransition.h"
#include "Vesk/Component.h"

namespace Spindle {

class CrossDissolve final : public Vesk::CountedObject<CrossDissolve, ITransition> {
public:
    static constexpr Vesk::Guid kClassID{"5B0E6C1A-6F0B-4C55-8E1D-2A7B9F3C4D10"};
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<CrossDissolve> table[] = {
            Vesk::Entry<CrossDissolve, ITransition>(ITransition::kIID),
            Vesk::Entry<CrossDissolve, CrossDissolve>(kClassID),
            Vesk::Entry<CrossDissolve, ITransition>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    // The catalogue's name for it.
    static constexpr char16_t kMatchName[] = u"QF.ZNTH Cross Dissolve New";

    static Vesk::InterfaceRef<ITransition> Create();

    // Any thread: the object has no state.
    Brio::MediaType GetMediaType() override;
    std::u16string GetDisplayName() override;
    tessel::ImmutableString GetIdentifier() override;
    Vesk::InterfaceRef<ITransition> Clone() override;

private:
    template <class I, class S, class... A>
    friend Vesk::InterfaceRef<I> Vesk::CreateCounted(A&&...);
    friend class Vesk::CountedObject<CrossDissolve, ITransition>;
    CrossDissolve() = default;
    ~CrossDissolve() override = default;
};

}  // namespace Spindle
