#pragma once
// The root interface. Every interface derives from it (singly), and its five
// operations come first in every interface:
//   AddRef, Release, the destructor, QueryInterface, QueryInterfaceUncounted.
// Objects are destroyed only by the Release that drops their last reference,
// so destructors are protected throughout.

#include "Vesk/Result.h"
#include "tessel/Guid.h"

namespace Vesk {

using tessel::utility::Guid;

inline constexpr Guid kIID_VeskUnknown{"4F9CB3F7-C5DF-4F33-B5A5-784CDF9C3FB9"};

class VeskUnknown {
public:
    static constexpr Guid kIID = kIID_VeskUnknown;

    virtual void AddRef() = 0;
    virtual void Release() = 0;

protected:
    virtual ~VeskUnknown() = default;

public:
    // On success writes the interface to *out, adds a reference and returns 0;
    // otherwise writes null and returns kResultNoInterface. Any thread.
    virtual Result QueryInterface(const Guid& id, void** out) = 0;
    // As QueryInterface, without adding a reference.
    virtual Result QueryInterfaceUncounted(const Guid& id, void** out) = 0;
};

}  // namespace Vesk
