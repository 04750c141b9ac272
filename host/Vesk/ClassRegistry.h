#pragma once
// Host objects created by class id. The host registers its factories at
// start-up (render driver, video transition source); the module asks for
// instances with CreateClassInstanceRef.

#include <functional>

#include "Vesk/InterfaceRef.h"

namespace Vesk {

using ClassFactory = std::function<InterfaceRef<VeskUnknown>()>;

// Replaces any factory registered before for the id. Thread-safe.
void RegisterClassFactory(const Guid& classId, ClassFactory factory);
void UnregisterClassFactory(const Guid& classId);

// A new instance's root interface, or an empty reference for an unknown id.
InterfaceRef<VeskUnknown> CreateClassInstanceRef(const Guid& classId);

}  // namespace Vesk
