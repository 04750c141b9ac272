#include "VideoAnalyzer.h"

#include <cmath>

#include "Brio/IRenderableCutlistProvider.h"
#include "Glint/AcceleratedRenderer.h"
#include "ModuleConstants.h"
#include "Vesk/ClassRegistry.h"

namespace Snugfit {

using quorl::TickTime;
using tessel::threads::RecursiveMutexLock;

namespace {
// The caller wakes this often to report progress and to notice a cancel.
constexpr std::uint32_t kWaitSliceMs = 50;
// Passed to the driver as the render quality of every request.
constexpr std::int32_t kRenderQuality = 1000;
}  // namespace

VideoAnalyzer::VideoAnalyzer() { renderDriver = Vesk::CreateClassInstanceRef(Constants().renderDriverClassId).Query<Glint::IRenderDriver>(); }

void VideoAnalyzer::SetProgressCallback(const ProgressCallback& callback) { progressCallback = callback; }

void VideoAnalyzer::Cancel() {
    cancelled.store(true);
    if (renderDriver) renderDriver->CancelRequests();
}

void VideoAnalyzer::OnFrameRendered(std::uint64_t, void*, const TickTime& time, Vesk::InterfaceRef<Brio::IRenderedFrame> frame) {
    ConsumeFrame(time, std::move(frame));
}

void VideoAnalyzer::OnRenderEvent(std::int32_t) {}

void VideoAnalyzer::OnFrameFailed(std::uint64_t, void*, const TickTime& time) { ConsumeFrame(time, {}); }

Vesk::Result VideoAnalyzer::Analyze(Vesk::InterfaceRef<Spindle::ISequence> sequence, std::int32_t maxWidth, Vesk::InterfaceRef<IActionData>* out) {
    actionData = CreateActionData(0);
    cancelled.store(false);
    formats = {Brio::kPixelFormat_VUYA_4444_8u};

    {
        Vesk::InterfaceRef<Spindle::ITrackGroup> group = sequence->GetTrackGroup(Spindle::kMediaType_Video);
        renderSource = group.Query<Brio::IVideoRenderSource>();
    }
    renderSource.Required();

    // The analysis frame keeps the sequence's frame shape (pixel aspect is not
    // considered) and is never enlarged: 1920 x 1080 gives 512 x 288.
    Brio::Rect bounds;
    sequence->GetFrameBounds(&bounds);
    const std::int32_t W = bounds.right, H = bounds.bottom;
    const std::int32_t w = maxWidth < W ? maxWidth : W;
    const float scaled = static_cast<float>(w) / static_cast<float>(W) * static_cast<float>(H);
    // A zero or negative frame width gives no usable ratio: height 0, which
    // the action analyzer does not measure.
    const std::int32_t h = std::isfinite(scaled) && scaled > 0.0f && scaled < 2147483520.0f ? static_cast<std::int32_t>(scaled) : 0;

    renderDriver->SetOutputFrame(Brio::Rect{0, 0, w, h}, renderSource->GetFrameInfo());
    {
        auto provider = sequence.Query<Brio::IRenderableCutlistProvider>();
        auto renderer =
            Glint::CreateAcceleratedRenderer(Glint::GetCurrentAcceleratedSequenceRendererID(), provider, false, tessel::ImmutableString());
        renderDriver->SetRenderer(renderer);
    }
    renderDriver->SetOptionA(true);
    renderDriver->SetOptionB(sequence->GetRenderHint());
    renderDriver->SetOptionC(true);
    renderDriver->SetOptionD(true);
    renderDriver->SetFrameClient(Vesk::InterfaceRef<Glint::IRenderFrameClient>(static_cast<Glint::IRenderFrameClient*>(this)));
    renderDriver->SetOptionE(false);

    const TickTime start = sequence->GetStartTime();
    const TickTime end = sequence->GetEndTime();
    Vesk::Result result = Vesk::kResultSuccess;
    {
        RecursiveMutexLock l(lock);
        frameDuration = sequence->GetFrameRate();
        actionAnalyzer = CreateActionAnalyzer(static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(h), kDivisions, kMargin);
        nextTime = start;
        endTime = sequence->GetEndTime();
    }
    // Frames are spaced by the frame length: a length that is not positive
    // would request the same time for ever.
    if (frameDuration <= 0) result = Vesk::kResultFailed;

    // Every request goes out before the first wait, so the driver can render
    // ahead. A range that is not a whole number of frames gets one more frame,
    // which starts before the end.
    TickTime t = start;
    while (result == Vesk::kResultSuccess && t < end && !cancelled.load()) {
        result = RequestFrameAt(t);
        if (Vesk::Failed(result)) break;
        t += TickTime(frameDuration);
    }

    if (!Vesk::Failed(result)) {
        bool complete;
        {
            RecursiveMutexLock l(lock);
            endTime = t;
            complete = nextTime == endTime;
        }
        while (!complete) {
            const Vesk::Result waited = frameReady.WaitForSignal(kWaitSliceMs);
            if (waited == Vesk::kResultTimeout) {
                // A request that is never answered, or a cancel after which no
                // frame comes, must not keep the caller here.
                if (cancelled.load()) break;
                if (progressCallback) {
                    double p;
                    {
                        RecursiveMutexLock l(lock);
                        p = endTime == quorl::kTime_Zero ? 0.0 : nextTime / endTime;
                    }
                    progressCallback(static_cast<float>(p));
                }
                continue;
            }
            if (Vesk::Failed(waited)) {
                result = waited;
                break;
            }
            // A signal left over from frames that came after an earlier
            // completion or cancel must not end this wait early.
            RecursiveMutexLock l(lock);
            complete = nextTime == endTime || cancelled.load();
        }
    }

    if (!Vesk::Failed(result) && !cancelled.load()) actionData.Swap(*out);
    if (cancelled.load()) result = Vesk::kResultCancelled;

    requestedFrame.Reset();
    renderSource.Reset();
    formats.clear();
    sequence.Reset();
    return result;
}

Vesk::Result VideoAnalyzer::RequestFrameAt(const TickTime& t) {
    requestedFrame.Reset();
    std::int32_t reserved = 0;
    const Vesk::Result r =
        renderDriver->RequestFrame(t, frameDuration, renderSource, formats, false, kRenderQuality, nullptr, &requestedFrame, &reserved);
    if (r == Vesk::kRenderResultFrameReady) {
        ConsumeFrame(t, requestedFrame);
        return Vesk::kResultSuccess;
    }
    if (Vesk::Failed(r)) return r;
    return Vesk::kResultSuccess;
}

void VideoAnalyzer::ConsumeFrame(const TickTime& time, Vesk::InterfaceRef<Brio::IRenderedFrame> frame) {
    {
        RecursiveMutexLock l(lock);
        // A second delivery for a time keeps the first frame.
        pendingFrames.emplace(time, frame);
        while (!cancelled.load()) {
            auto it = pendingFrames.find(nextTime);
            if (it == pendingFrames.end()) break;
            // A frame the host failed to render has no measure; the next one
            // is compared with the last frame measured.
            const float value = it->second ? actionAnalyzer->AnalyzeFrame(it->second) : kUnknownAction;
            actionData->AppendAction(value);
            pendingFrames.erase(it);
            nextTime += TickTime(frameDuration);
        }
        if (nextTime == endTime || cancelled.load()) frameReady.Signal();
    }
    frame.Reset();
}

Vesk::InterfaceRef<IVideoAnalyzer> CreateVideoAnalyzer() {
    return Vesk::BrokerCountedObject<VideoAnalyzer, IVideoAnalyzer, Glint::IRenderFrameClient, Vesk::IWeakReferenceCapable>::Create<IVideoAnalyzer>();
}

}  // namespace Snugfit
