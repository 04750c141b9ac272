#pragma once
// Intrusive counted reference. Copying adds a reference, destruction releases
// one; using an empty reference where an object is required throws
// NullInterfaceException.

#include <cstddef>
#include <type_traits>
#include <utility>

#include "Vesk/Exception.h"
#include "Vesk/VeskUnknown.h"

namespace Vesk {

template <class T>
class InterfaceRef {
public:
    InterfaceRef() = default;
    InterfaceRef(std::nullptr_t) {}
    // Takes a new reference on p.
    explicit InterfaceRef(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    // Takes over a reference the caller already holds.
    static InterfaceRef Adopt(T* p) {
        InterfaceRef r;
        r.p_ = p;
        return r;
    }
    InterfaceRef(const InterfaceRef& o) : InterfaceRef(o.p_) {}
    InterfaceRef(InterfaceRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    InterfaceRef(const InterfaceRef<U>& o) : InterfaceRef(static_cast<T*>(o.get())) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    InterfaceRef(InterfaceRef<U>&& o) noexcept : p_(o.Detach()) {}
    ~InterfaceRef() { Reset(); }

    InterfaceRef& operator=(InterfaceRef o) noexcept {
        Swap(o);
        return *this;
    }

    void Reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    T* Detach() { return std::exchange(p_, nullptr); }
    void Swap(InterfaceRef& o) noexcept { std::swap(p_, o.p_); }

    T* get() const { return p_; }
    T* operator->() const { return Required(); }
    T& operator*() const { return *Required(); }
    T* Required() const {
        if (!p_) ThrowNullInterface();
        return p_;
    }
    explicit operator bool() const { return p_ != nullptr; }
    bool IsEmpty() const { return p_ == nullptr; }

    // Queries the object for U (by U::kIID). Empty if this is empty or the object does not answer.
    template <class U>
    InterfaceRef<U> Query() const {
        return QueryId<U>(U::kIID);
    }
    template <class U>
    InterfaceRef<U> QueryId(const Guid& id) const {
        if (!p_) return {};
        void* out = nullptr;
        if (p_->QueryInterface(id, &out) != kResultSuccess || !out) return {};
        return InterfaceRef<U>::Adopt(static_cast<U*>(out));
    }

    friend bool operator==(const InterfaceRef& a, const InterfaceRef& b) { return a.p_ == b.p_; }

private:
    T* p_ = nullptr;
};

}  // namespace Vesk
