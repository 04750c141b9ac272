#include "ActionTap.h"

#include "VideoAnalyzer.h"

namespace app {

using quorl::TickTime;

ActionTap::ActionTap(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, const Spindle::Sequence& model)
    : actions_(Snugfit::CreateActionData(0)) {
    next_ = sequence->GetStartTime();
    frameLength_ = sequence->GetFrameRate();
    // The analysis asks for frames from the start at every frame length up
    // to the end; a range that is not whole frames gets one more frame.
    end_ = next_;
    if (frameLength_ > 0)
        for (const TickTime end = sequence->GetEndTime(); end_ < end;) end_ += TickTime(frameLength_);
    watch_ = std::make_unique<Glint::FrameWatch>(model, [this](const TickTime& t, const Vesk::InterfaceRef<Brio::IRenderedFrame>& f) { Take(t, f); });
}

void ActionTap::Take(const TickTime& time, const Vesk::InterfaceRef<Brio::IRenderedFrame>& frame) {
    std::lock_guard lock(mutex_);
    // As the module does: a second delivery for a time keeps the first, and a
    // frame that failed has no value, the next being compared with the last
    // one measured.
    pending_.emplace(time, frame);
    for (auto it = pending_.find(next_); it != pending_.end() && next_ < end_; it = pending_.find(next_)) {
        float value = Snugfit::kUnknownAction;
        if (it->second) {
            if (!analyzer_) {
                // Every frame of one analysis comes at the size it asked for.
                Brio::Rect r;
                it->second->GetBounds(&r);
                analyzer_ = Snugfit::CreateActionAnalyzer(static_cast<std::uint32_t>(std::max(r.right - r.left, 0)),
                                                          static_cast<std::uint32_t>(std::max(r.bottom - r.top, 0)),
                                                          Snugfit::VideoAnalyzer::kDivisions, Snugfit::VideoAnalyzer::kMargin);
            }
            value = analyzer_->AnalyzeFrame(it->second);
        }
        actions_->AppendAction(value);
        pending_.erase(it);
        next_ += TickTime(frameLength_);
    }
}

Vesk::InterfaceRef<Snugfit::IActionData> ActionTap::Actions() {
    std::lock_guard lock(mutex_);
    if (frameLength_ <= 0 || next_ != end_) return {};
    return actions_->Clone();
}

}  // namespace app
