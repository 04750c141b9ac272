#pragma once
#include "Brio/MediaType.h"
#include "Vesk/InterfaceRef.h"
#include "tessel/Strings.h"

namespace Spindle {

// A transition as the sequence back-end holds it on a track item.
class ITransition : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"30293DCD-3863-42EE-AF7E-0F581D64FB16"};
    virtual Brio::MediaType GetMediaType() = 0;
    virtual std::u16string GetDisplayName() = 0;
    virtual tessel::ImmutableString GetIdentifier() = 0;
    virtual Vesk::InterfaceRef<ITransition> Clone() = 0;
};

}  // namespace Spindle
