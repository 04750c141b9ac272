#pragma once
// Reference brokers: a count kept outside the object, so that a holder of a
// broker handle (a weak reference) can outlive the object and still ask for it.
//
//   object ──first field──▶ BrokerHandle ──▶ ReferenceBroker { object*, strong count }
//                                        └─▶ handle count (shared by every handle)
//
// The release that drops the strong count to 0 then exchanges 0 for
// kDestroyingMarker; only the thread that wins the exchange destroys the
// object, so an object is destroyed once even when a weak holder races the
// last release.

#include <atomic>
#include <cstdint>

#include "Vesk/InterfaceRef.h"

namespace Vesk {

inline constexpr std::int32_t kDestroyingMarker = -10000;

struct ReferenceBroker {
    std::atomic<VeskUnknown*> object{nullptr};
    std::atomic<std::int32_t> count{0};

    // Sets the object once: reports "inObject != NULL" / "mObject == NULL" violations.
    void SetObject(VeskUnknown* inObject);
};

// A counted handle on a broker. Copying adds a handle reference; the last
// handle frees the broker and the handle count.
class BrokerHandle {
public:
    BrokerHandle() = default;
    // A new broker with a null object and count 0, and a handle count of 1.
    static BrokerHandle Create();
    BrokerHandle(const BrokerHandle& o);
    BrokerHandle(BrokerHandle&& o) noexcept;
    BrokerHandle& operator=(BrokerHandle o) noexcept;
    ~BrokerHandle();

    ReferenceBroker* GetBroker() const { return broker_; }
    std::uint32_t HandleCount() const { return handleCount_ ? handleCount_->load() : 0; }
    bool IsEmpty() const { return broker_ == nullptr; }
    void Swap(BrokerHandle& o) noexcept;

    // A strong reference to the object, if it is still alive (count > 0): the
    // count is raised only from a positive value, so a dying object is never revived.
    InterfaceRef<VeskUnknown> LockObject() const;

private:
    std::atomic<std::uint32_t>* handleCount_ = nullptr;
    ReferenceBroker* broker_ = nullptr;
};

inline constexpr Guid kIID_IWeakReferenceCapable{"F30494F3-AFD0-4490-94B8-0ED6670526FF"};

class IWeakReferenceCapable : public VeskUnknown {
public:
    static constexpr Guid kIID = kIID_IWeakReferenceCapable;
    // A copy of the object's broker handle.
    virtual BrokerHandle GetReferenceBroker() = 0;
};

// A weak reference to an interface T of a broker-counted object.
template <class T>
class WeakReference {
public:
    WeakReference() = default;
    explicit WeakReference(const InterfaceRef<T>& strong) {
        if (auto w = strong.template Query<IWeakReferenceCapable>()) handle_ = w->GetReferenceBroker();
    }
    // Strong reference, or empty once the object is gone (or being destroyed).
    InterfaceRef<T> Lock() const { return handle_.LockObject().template Query<T>(); }
    bool IsEmpty() const { return handle_.IsEmpty(); }
    void Reset() { handle_ = BrokerHandle(); }

private:
    BrokerHandle handle_;
};

}  // namespace Vesk
