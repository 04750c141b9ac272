#pragma once
// The accelerated sequence renderer: renders the cut list of one sequence.
// A render driver (RenderDriver.h) is given one with SetRenderer and asks it
// what to show at a time.

#include "Brio/IRenderableCutlistProvider.h"
#include "Vesk/InterfaceRef.h"
#include "tessel/Strings.h"

namespace Glint {

class IAcceleratedSequenceRenderer : public Vesk::VeskUnknown {
public:
    static constexpr Vesk::Guid kIID{"4C7E1F20-93B5-4A6D-8E02-7D1A5B3C9F40"};
};

// The kind of renderer this host builds (one kind: FFmpeg decoding on the CPU).
tessel::utility::Guid GetCurrentAcceleratedSequenceRendererID();

// A renderer of the provider's cut list. Empty when the id is not a known
// renderer kind. An empty provider gives a renderer with nothing to render:
// every request made through it fails.
Vesk::InterfaceRef<IAcceleratedSequenceRenderer> CreateAcceleratedRenderer(const tessel::utility::Guid& rendererId,
                                                                           const Vesk::InterfaceRef<Brio::IRenderableCutlistProvider>& provider,
                                                                           bool realTime, const tessel::ImmutableString& name);

}  // namespace Glint
