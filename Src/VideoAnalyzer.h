#pragma once
#include <atomic>
#include <map>
#include <vector>

#include "IActionAnalyzer.h"
#include "IVideoAnalyzer.h"
#include "Glint/IRenderDriver.h"
#include "Vesk/Component.h"
#include "Vesk/WaitableObject.h"
#include "tessel/RecursiveMutex.h"

namespace Snugfit {

// Requests every frame of the range from the host's render driver before
// waiting for any, then measures the frames as they come back (on the
// driver's threads, in any order): they are buffered by time and consumed
// strictly in frame order under one recursive mutex.
class VideoAnalyzer final : public Vesk::BrokerCountedObject<VideoAnalyzer, IVideoAnalyzer, Glint::IRenderFrameClient, Vesk::IWeakReferenceCapable> {
public:
    static constexpr Vesk::Guid kClassID{"DC2E2FB8-9A01-4930-8B9F-A15087235B85"};
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<VideoAnalyzer> table[] = {
            Vesk::Entry<VideoAnalyzer, IVideoAnalyzer>(IVideoAnalyzer::kIID),
            Vesk::Entry<VideoAnalyzer, IVideoAnalyzer>(kClassID),
            Vesk::Entry<VideoAnalyzer, Glint::IRenderFrameClient>(Glint::IRenderFrameClient::kIID),
            Vesk::Entry<VideoAnalyzer, Vesk::IWeakReferenceCapable>(Vesk::kIID_IWeakReferenceCapable),
            Vesk::Entry<VideoAnalyzer, IVideoAnalyzer>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    // The action analyzer's geometry: blocks across the inner area, and the
    // share of each edge left out (the picture's borders, logos, letterbox
    // edges and overscan, do not count as action).
    static constexpr std::uint32_t kDivisions = 5;
    static constexpr float kMargin = 0.1f;

    Vesk::Result Analyze(Vesk::InterfaceRef<Spindle::ISequence> sequence, std::int32_t maxWidth, Vesk::InterfaceRef<IActionData>* out) override;
    void SetProgressCallback(const ProgressCallback& callback) override;
    void Cancel() override;

    void OnFrameRendered(std::uint64_t requestId, void* context, const quorl::TickTime& time,
                         Vesk::InterfaceRef<Brio::IRenderedFrame> frame) override;
    void OnRenderEvent(std::int32_t event) override;
    void OnFrameFailed(std::uint64_t requestId, void* context, const quorl::TickTime& time) override;

private:
    friend class Vesk::BrokerCountedObject<VideoAnalyzer, IVideoAnalyzer, Glint::IRenderFrameClient, Vesk::IWeakReferenceCapable>;
    VideoAnalyzer();
    ~VideoAnalyzer() override = default;

    Vesk::Result RequestFrameAt(const quorl::TickTime& t);
    void ConsumeFrame(const quorl::TickTime& time, Vesk::InterfaceRef<Brio::IRenderedFrame> frame);

    Vesk::InterfaceRef<Glint::IRenderDriver> renderDriver;
    Vesk::InterfaceRef<IActionAnalyzer> actionAnalyzer;
    Vesk::InterfaceRef<IActionData> actionData;
    quorl::FrameRate frameDuration = 0;
    quorl::TickTime nextTime;
    quorl::TickTime endTime;
    std::map<quorl::TickTime, Vesk::InterfaceRef<Brio::IRenderedFrame>> pendingFrames;
    ProgressCallback progressCallback;
    Vesk::WaitableObject frameReady;
    tessel::threads::RecursiveMutex lock;
    // Written by Cancel on any thread, read by the request loop and the render threads.
    std::atomic<bool> cancelled{false};

    // Valid during one Analyze: what every request renders from, and the
    // frame reference of the last request.
    Vesk::InterfaceRef<Brio::IVideoRenderSource> renderSource;
    std::vector<quorl::PixelFormat> formats;
    Vesk::InterfaceRef<Brio::IRenderedFrame> requestedFrame;
};

}  // namespace Snugfit
