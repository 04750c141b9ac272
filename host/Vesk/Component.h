#pragma once
// Component boilerplate, written once. A class states its interfaces as an
// ordered table of { id, base } entries (root id last) and derives from one of
//
//   CountedObject<Self, Bases...>         a plain atomic count in the object
//   BrokerCountedObject<Self, Bases...>   the count in a reference broker, with weak
//                                          references (Bases must include IWeakReferenceCapable)
//
// Example:
//   class ActionData final : public Vesk::CountedObject<ActionData, IActionData> {
//   public:
//       static const auto& Interfaces() {
//           static constexpr Vesk::InterfaceEntry<ActionData> table[] = {
//               Vesk::Entry<ActionData, IActionData>(IActionData::kIID),
//               Vesk::Entry<ActionData, IActionData>(kClassID),
//               Vesk::Entry<ActionData, IActionData>(Vesk::kIID_VeskUnknown)};
//           return table;
//       }
//   };
// (a function, so that the table is built where the class is complete).
// and create it with Vesk::CreateCounted<IActionData, ActionData>(args...).

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <type_traits>

#include "Vesk/InterfaceRef.h"
#include "Vesk/WeakReference.h"

namespace Vesk {

template <class Self>
struct InterfaceEntry {
    Guid id;
    void* (*cast)(Self*);
};

template <class Self, class Base>
constexpr InterfaceEntry<Self> Entry(const Guid& id) {
    return {id, [](Self* s) -> void* { return static_cast<Base*>(s); }};
}

namespace detail {
template <class Self>
Result QueryTable(Self* self, const Guid& id, void** out) {
    if (!out) return kResultNoInterface;
    for (const auto& e : Self::Interfaces()) {
        if (e.id == id) {
            *out = e.cast(self);
            return kResultSuccess;
        }
    }
    *out = nullptr;
    return kResultNoInterface;
}

[[noreturn]] void ReleaseAtZero();
}  // namespace detail

template <class Self, class... Bases>
class CountedObject : public Bases... {
public:
    using PrimaryBase = std::tuple_element_t<0, std::tuple<Bases...>>;
    void AddRef() override { count_.fetch_add(1, std::memory_order_relaxed); }

    void Release() override {
        // acq_rel: the destroying thread must see every write made under the
        // references that other threads have dropped.
        std::uint32_t prev = count_.fetch_sub(1, std::memory_order_acq_rel);
        if (prev == 0) detail::ReleaseAtZero();
        if (prev == 1) {
            // Stabilise the count so that a self reference taken during
            // destruction cannot destroy the object a second time.
            count_.store(kStable, std::memory_order_relaxed);
            delete static_cast<Self*>(this);
        }
    }

    Result QueryInterface(const Guid& id, void** out) override {
        Result r = QueryInterfaceUncounted(id, out);
        if (r == kResultSuccess) AddRef();
        return r;
    }
    Result QueryInterfaceUncounted(const Guid& id, void** out) override { return detail::QueryTable(static_cast<Self*>(this), id, out); }

    // A counted reference to the object itself.
    virtual void GetSelfRef(InterfaceRef<Self>* out) { *out = InterfaceRef<Self>(static_cast<Self*>(this)); }

    std::uint32_t RefCountForTesting() const { return count_.load(); }

protected:
    CountedObject() = default;
    ~CountedObject() override = default;
    CountedObject(const CountedObject&) = delete;
    CountedObject& operator=(const CountedObject&) = delete;

private:
    static constexpr std::uint32_t kStable = 1u << 30;
    std::atomic<std::uint32_t> count_{0};
};

template <class Self, class... Bases>
class BrokerCountedObject : public Bases... {
public:
    using PrimaryBase = std::tuple_element_t<0, std::tuple<Bases...>>;
    void AddRef() override { handle_.GetBroker()->count.fetch_add(1, std::memory_order_relaxed); }

    void Release() override {
        ReferenceBroker* broker = handle_.GetBroker();
        std::int32_t now = broker->count.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (now < 0) detail::ReleaseAtZero();
        if (now != 0) return;
        std::int32_t expected = 0;
        // Only the thread that moves the count from 0 to the marker destroys the object.
        if (!broker->count.compare_exchange_strong(expected, kDestroyingMarker, std::memory_order_acq_rel)) return;
        VeskUnknown* object = broker->object.exchange(nullptr, std::memory_order_acq_rel);
        (void)object;
        delete static_cast<Self*>(this);
    }

    Result QueryInterface(const Guid& id, void** out) override {
        Result r = QueryInterfaceUncounted(id, out);
        if (r == kResultSuccess) AddRef();
        return r;
    }
    Result QueryInterfaceUncounted(const Guid& id, void** out) override { return detail::QueryTable(static_cast<Self*>(this), id, out); }

    BrokerHandle GetReferenceBroker() override { return handle_; }

    virtual void GetSelfRef(InterfaceRef<Self>* out) { *out = InterfaceRef<Self>(static_cast<Self*>(this)); }

    std::int32_t RefCountForTesting() const { return handle_.GetBroker()->count.load(); }

    // Registers a freshly constructed object with a new broker and hands back
    // the only reference on interface I, or an empty reference when the object
    // does not answer I (the object is then destroyed).
    template <class I, class... Args>
    static InterfaceRef<I> Create(Args&&... args) {
        BrokerHandle creator = BrokerHandle::Create();  // broker, handle count 1
        Self* obj = new Self(std::forward<Args>(args)...);
        creator.GetBroker()->SetObject(static_cast<VeskUnknown*>(static_cast<typename Self::PrimaryBase*>(obj)));
        obj->handle_ = creator;    // handle count 2
        obj->AddRef();             // the creator's reference
        creator = BrokerHandle();  // handle count 1: the object's
        obj->AddRef();
        void* out = nullptr;
        if (obj->QueryInterfaceUncounted(I::kIID, &out) == kResultSuccess && out) {
            InterfaceRef<I> result = InterfaceRef<I>::Adopt(static_cast<I*>(out));
            obj->Release();
            return result;
        }
        obj->Release();
        obj->Release();
        return {};
    }

protected:
    BrokerCountedObject() = default;
    ~BrokerCountedObject() override = default;
    BrokerCountedObject(const BrokerCountedObject&) = delete;
    BrokerCountedObject& operator=(const BrokerCountedObject&) = delete;

private:
    BrokerHandle handle_;
};

// Creation of a plain-counted object: construct, take a first reference, query
// the wanted interface, release the first reference.
template <class I, class Self, class... Args>
InterfaceRef<I> CreateCounted(Args&&... args) {
    Self* obj = new Self(std::forward<Args>(args)...);
    obj->AddRef();
    void* out = nullptr;
    InterfaceRef<I> result;
    if (obj->QueryInterface(I::kIID, &out) == kResultSuccess && out) result = InterfaceRef<I>::Adopt(static_cast<I*>(out));
    obj->Release();
    return result;
}

}  // namespace Vesk
