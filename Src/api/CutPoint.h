#pragma once
// One planned edit, the list of them, and the shared handle that carries a list
// between the stages.

#include <atomic>
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "quorl/TickTime.h"

namespace Snugfit {

enum CutPointType : std::uint32_t {
    kCutPointType_CutBlend = 1,        // remove `duration`, a transition covers the join
    kCutPointType_DuplicateBlend = 2,  // play `duration` twice, a transition covers the join
    kCutPointType_Cut = 3,             // remove with a hard cut
    kCutPointType_Duplicate = 4,       // play twice with a hard cut
};

// 2 and 4 lengthen; every other value (0 included) shortens.
inline bool IsDuplicateKind(std::uint32_t type) { return type == kCutPointType_DuplicateBlend || type == kCutPointType_Duplicate; }

struct CutPoint {
    std::uint32_t type = 0;
    quorl::TickTime transitionDuration = quorl::kTime_Zero;
    std::uint64_t frame = 0;  // planning frame, or audio sample in the aligned list
    quorl::TickTime time = quorl::kTime_Zero;
    float action = 0.0f;
    quorl::TickTime duration = quorl::kTime_Zero;
    float crossfadeMix = 0.0f;

    friend bool operator==(const CutPoint&, const CutPoint&) = default;
};

void PrintTo(const CutPoint& c, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const CutPoint& c);

using CutPointList = std::vector<CutPoint>;

// Counted handle on a CutPointList: the count lives beside the list, copying
// adds one, and the last handle destroys the list.
class CutPointListRef {
public:
    CutPointListRef() = default;
    // A new, empty list with a count of 1.
    static CutPointListRef Create() { return CutPointListRef(new CutPointList(), new std::atomic<std::uint32_t>(1)); }
    CutPointListRef(const CutPointListRef& o) : list_(o.list_), count_(o.count_) {
        if (count_) count_->fetch_add(1, std::memory_order_relaxed);
    }
    CutPointListRef(CutPointListRef&& o) noexcept : list_(std::exchange(o.list_, nullptr)), count_(std::exchange(o.count_, nullptr)) {}
    CutPointListRef& operator=(CutPointListRef o) noexcept {
        std::swap(list_, o.list_);
        std::swap(count_, o.count_);
        return *this;
    }
    ~CutPointListRef() {
        if (count_ && count_->fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete list_;
            delete count_;
        }
    }

    CutPointList* get() const { return list_; }
    // Throws Vesk::NullInterfaceException when empty.
    CutPointList* operator->() const;
    CutPointList& operator*() const { return *operator->(); }
    explicit operator bool() const { return list_ != nullptr; }
    std::uint32_t UseCount() const { return count_ ? count_->load() : 0; }

private:
    CutPointListRef(CutPointList* l, std::atomic<std::uint32_t>* c) : list_(l), count_(c) {}
    CutPointList* list_ = nullptr;
    std::atomic<std::uint32_t>* count_ = nullptr;
};

}  // namespace Snugfit
