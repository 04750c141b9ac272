#pragma once
// The action values of a fit, for the report, the cut lists and the messages
// of a failed plan. The module measures every frame of the sequence and keeps
// the values to itself; the tap watches the frames the host renders for that
// measurement and measures them again, in the same order with the same
// analyzer, so it arrives at the same values without decoding anything twice.

#include <map>
#include <memory>
#include <mutex>

#include "Brio/IRenderedFrame.h"
#include "Glint/FrameWatch.h"
#include "IActionAnalyzer.h"
#include "IActionData.h"
#include "Spindle/ISequence.h"
#include "Spindle/Sequence.h"

namespace app {

class ActionTap {
public:
    // Watches `model` (the object behind `sequence`) from now until destroyed.
    ActionTap(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, const Spindle::Sequence& model);

    // One value per frame of the sequence once every frame has been seen,
    // else empty (the analysis did not run to its end).
    Vesk::InterfaceRef<Snugfit::IActionData> Actions();

private:
    void Take(const quorl::TickTime& time, const Vesk::InterfaceRef<Brio::IRenderedFrame>& frame);

    std::mutex mutex_;
    std::map<quorl::TickTime, Vesk::InterfaceRef<Brio::IRenderedFrame>> pending_;  // arrived ahead of their turn
    quorl::TickTime next_, end_;
    quorl::FrameRate frameLength_ = 0;
    Vesk::InterfaceRef<Snugfit::IActionAnalyzer> analyzer_;
    Vesk::InterfaceRef<Snugfit::IActionData> actions_;
    std::unique_ptr<Glint::FrameWatch> watch_;  // last: stops the calls before the rest goes
};

}  // namespace app
