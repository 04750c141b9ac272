#pragma once
// What a renderer renders from: a sequence answers this interface with its
// cut list, the clips of its tracks as they stand. The module only passes it
// on to Glint::CreateAcceleratedRenderer; the renderers read the concrete
// cut list behind it.

#include "Vesk/InterfaceRef.h"

namespace Brio {

class IRenderableCutlistProvider : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"52A4E49C-E8AB-488F-BEF6-EBE4DA165E38"};
};

}  // namespace Brio
