/*
 * Lets a holder outlive an object and still ask for it, using two separate counts. Copying and
 * destroying handles moves the handle count, which decides when the broker's memory goes;
 * LockObject moves the strong count inside the broker, which stands for references to the object
 * itself. An empty handle has both pointers null and takes part in neither.
 */
#include "Vesk/WeakReference.h"

#include <new>

#include "Vesk/Allocator.h"
#include "tessel/Contract.h"

namespace Vesk {

void ReferenceBroker::SetObject(VeskUnknown* inObject) {
    if (inObject == nullptr) tessel::debug::ReportContractViolation("inObject != NULL", __FILE__, "Vesk::ReferenceBroker::SetObject", __LINE__);
    if (object.load() != nullptr) tessel::debug::ReportContractViolation("mObject == NULL", __FILE__, "Vesk::ReferenceBroker::SetObject", __LINE__);
    count.store(0);
    object.store(inObject);
}

BrokerHandle BrokerHandle::Create() {
    BrokerHandle h;
    h.broker_ = new (Allocator::Allocate(sizeof(ReferenceBroker))) ReferenceBroker();
    h.handleCount_ = new (Allocator::Allocate(sizeof(std::atomic<std::uint32_t>))) std::atomic<std::uint32_t>(1);
    return h;
}

BrokerHandle::BrokerHandle(const BrokerHandle& o) : handleCount_(o.handleCount_), broker_(o.broker_) {
    // Relaxed is enough: the source handle already keeps the count above zero.
    if (handleCount_) handleCount_->fetch_add(1, std::memory_order_relaxed);
}

BrokerHandle::BrokerHandle(BrokerHandle&& o) noexcept : handleCount_(o.handleCount_), broker_(o.broker_) {
    o.handleCount_ = nullptr;
    o.broker_ = nullptr;
}

// The by-value parameter brings its own share and, after the swap, releases the old one, so
// self-assignment is harmless.
BrokerHandle& BrokerHandle::operator=(BrokerHandle o) noexcept {
    Swap(o);
    return *this;
}

void BrokerHandle::Swap(BrokerHandle& o) noexcept {
    std::swap(handleCount_, o.handleCount_);
    std::swap(broker_, o.broker_);
}

BrokerHandle::~BrokerHandle() {
    // acq_rel: the last releaser must see every other holder's use of the broker.
    if (handleCount_ && handleCount_->fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Create used placement new, so destructors are run by hand before the memory is returned.
        broker_->~ReferenceBroker();
        Allocator::Dispose(broker_);
        handleCount_->~atomic();
        Allocator::Dispose(handleCount_);
    }
}

InterfaceRef<VeskUnknown> BrokerHandle::LockObject() const {
    if (!broker_) return {};
    std::int32_t c = broker_->count.load(std::memory_order_acquire);
    while (c > 0) {
        // A failed exchange reloads c: if c was 1 and the last release came first, c becomes 0 and
        // the loop ends.
        if (broker_->count.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) {
            // The object cannot be destroyed while we hold the count we just raised.
            VeskUnknown* obj = broker_->object.load(std::memory_order_acquire);
            if (!obj) {
                // Raised between SetObject's count reset and its object store: give it back.
                obj = nullptr;
                broker_->count.fetch_sub(1, std::memory_order_acq_rel);
                return {};
            }
            return InterfaceRef<VeskUnknown>::Adopt(obj);
        }
    }
    return {};
}

}  // namespace Vesk
