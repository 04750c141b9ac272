#include "analysis/VideoAnalyzer.h"

#include <algorithm>
#include <cmath>

#include "Brio/IRenderableCutlistProvider.h"
#include "toolkit/TuningTable.h"
#include "Glint/AcceleratedRenderer.h"
#include "Glint/IVideoCleanStarts.h"
#include "toolkit/CleanStarts.h"
#include "toolkit/ModuleConstants.h"
#include "Vesk/ClassRegistry.h"
#include "tessel/Cpus.h"

namespace Snugfit {

using quorl::TickTime;
using tessel::threads::RecursiveMutexLock;

namespace {
// The caller wakes this often to report progress and to notice a cancel.
constexpr std::uint32_t kWaitSliceMs = 50;
// Passed to the driver as the render quality of every request.
constexpr std::int32_t kRenderQuality = 1000;

// The picture change of a frame without a measure.
constexpr PictureChange kNoChange{kUnknownAction, kUnknownAction};

// What the action analyzer measured beside the action of the frame it was last given.
PictureChange ChangeOf(const Vesk::InterfaceRef<IActionAnalyzer>& analyzer) {
    const auto change = analyzer.Query<IPictureChangeAnalyzer>();
    return change ? change->LastPictureChange() : kNoChange;
}
}  // namespace

VideoAnalyzer::VideoAnalyzer() { renderDriver = Vesk::CreateClassInstanceRef(Constants().renderDriverClassId).Query<Glint::IRenderDriver>(); }

void VideoAnalyzer::SetProgressCallback(const ProgressCallback& callback) { progressCallback = callback; }

void VideoAnalyzer::Cancel() {
    cancelled.store(true);
    if (renderDriver) renderDriver->CancelRequests();
    std::lock_guard l(segmentsLock);
    for (const auto& driver : lanes) driver->CancelRequests();
}

// The one pass requests with no context; a segment's requests carry the segment.
void VideoAnalyzer::OnFrameRendered(std::uint64_t, void* context, const TickTime& time, Vesk::InterfaceRef<Brio::IRenderedFrame> frame) {
    if (context)
        ConsumeSegmentFrame(*static_cast<Segment*>(context), time, std::move(frame));
    else
        ConsumeFrame(time, std::move(frame));
}

void VideoAnalyzer::OnRenderEvent(std::int32_t) {}

void VideoAnalyzer::OnFrameFailed(std::uint64_t, void* context, const TickTime& time) {
    if (context)
        ConsumeSegmentFrame(*static_cast<Segment*>(context), time, {});
    else
        ConsumeFrame(time, {});
}

Vesk::InterfaceRef<IActionAnalyzer> VideoAnalyzer::NewActionAnalyzer(std::int32_t w, std::int32_t h) const {
    auto analyzer = CreateActionAnalyzer(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), kDivisions, kMargin);
    if (const auto change = analyzer.Query<IPictureChangeAnalyzer>()) change->MeasurePictureChanges(measureChanges);
    return analyzer;
}

Vesk::Result VideoAnalyzer::Analyze(Vesk::InterfaceRef<Spindle::ISequence> sequence, std::int32_t maxWidth, Vesk::InterfaceRef<IActionData>* out) {
    const Tuning tuning = givenTuning ? *givenTuning : ReadTuning();
    measureChanges = tuning.pictureChange.value_or(false);
    actionData = CreateActionData(0);
    changes.clear();
    pictureChanges.clear();
    cancelled.store(false);
    // The luma alone is all that is measured; VUYA from a host that renders only that.
    formats = {Brio::kPixelFormat_Y_8u, Brio::kPixelFormat_VUYA_4444_8u};

    renderSource = sequence->GetTrackGroup(Spindle::kMediaType_Video).Query<Brio::IVideoRenderSource>();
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

    auto finish = [&](Vesk::Result result) {
        if (!Vesk::Failed(result) && !cancelled.load()) {
            actionData.Swap(*out);
            pictureChanges.swap(changes);
        }
        std::vector<PictureChange>().swap(changes);
        if (cancelled.load()) result = Vesk::kResultCancelled;
        requestedFrame.Reset();
        renderSource.Reset();
        formats.clear();
        sequence.Reset();
        return result;
    };

    std::uint64_t frames = 0;
    bool automatic = false;
    if (const std::uint64_t count = SegmentCount(sequence, w, h, tuning.analysisSegments, &frames, &automatic); count > 1) {
        const Vesk::Result result = AnalyzeSegments(sequence, w, h, frames, count, automatic);
        // The drivers, their decoders and threads go now, not with the
        // analyzer; the segments they answer for after them.
        std::vector<std::unique_ptr<Segment>> done;
        std::vector<Vesk::InterfaceRef<Glint::IRenderDriver>> stopped;
        {
            std::lock_guard l(segmentsLock);
            done.swap(segments);
            stopped.swap(lanes);
        }
        stopped.clear();
        done.clear();
        return finish(result);
    }

    ConfigureDriver(renderDriver, sequence, w, h);

    const TickTime start = sequence->GetStartTime();
    const TickTime end = sequence->GetEndTime();
    Vesk::Result result = Vesk::kResultSuccess;
    {
        RecursiveMutexLock l(lock);
        frameDuration = sequence->GetFrameRate();
        actionAnalyzer = NewActionAnalyzer(std::max(w, 0), h);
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

    return finish(result);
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
            changes.push_back(it->second ? ChangeOf(actionAnalyzer) : kNoChange);
            pendingFrames.erase(it);
            nextTime += TickTime(frameDuration);
        }
        if (nextTime == endTime || cancelled.load()) frameReady.Signal();
    }
    frame.Reset();
}

// --- the segmented analysis ------------------------------------------------------

std::uint64_t VideoAnalyzer::AutomaticSegmentCount(std::uint64_t frames, quorl::FrameRate frameDuration, unsigned cpus, std::uint64_t readerBytes) {
    if (frameDuration <= 0) return 1;
    const std::uint64_t byCores = std::max(1u, cpus / kCoresPerSegment);
    const std::uint64_t byMemory = readerBytes > 0 ? kReaderBudgetBytes / readerBytes : byCores;
    const std::uint64_t shortest = AnalysisFrameCount(TickTime(kMinSegmentSeconds * quorl::kTicksPerSecond), frameDuration);
    return std::max<std::uint64_t>(1, std::min({byCores, byMemory, frames / std::max<std::uint64_t>(1, shortest)}));
}

std::uint64_t VideoAnalyzer::AutomaticPartCount(std::uint64_t frames, quorl::FrameRate frameDuration, std::uint64_t lanes) {
    if (frameDuration <= 0) return lanes;
    const std::uint64_t shortest = AnalysisFrameCount(TickTime(kMinPartSeconds * quorl::kTicksPerSecond), frameDuration);
    return std::max(lanes, std::min(lanes * kPartsPerLane, frames / std::max<std::uint64_t>(1, shortest)));
}

std::vector<std::uint64_t> VideoAnalyzer::SegmentStarts(std::uint64_t frames, std::uint64_t count, const std::vector<std::uint64_t>& cleanStarts,
                                                        bool cleanOnly) {
    std::vector<std::uint64_t> starts{0};
    if (frames == 0) return starts;
    count = std::clamp<std::uint64_t>(count, 1, frames);
    const std::uint64_t reach = frames / count / 2;
    for (std::uint64_t i = 1; i < count; ++i) {
        // i x frames / count without overflow: both are far below 2^32 in practice, but not by type.
        const std::uint64_t even = static_cast<std::uint64_t>(static_cast<unsigned __int128>(frames) * i / count);
        std::uint64_t chosen = even;
        auto after = std::lower_bound(cleanStarts.begin(), cleanStarts.end(), even);
        std::uint64_t best = UINT64_MAX;
        if (after != cleanStarts.end()) best = *after;
        if (after != cleanStarts.begin() && (best == UINT64_MAX || even - *(after - 1) <= best - even)) best = *(after - 1);
        if (best != UINT64_MAX && (best > even ? best - even : even - best) <= reach)
            chosen = best;
        else if (cleanOnly && !cleanStarts.empty())
            continue;
        if (chosen > starts.back() && chosen < frames) starts.push_back(chosen);
    }
    return starts;
}

std::uint64_t VideoAnalyzer::SegmentCount(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, std::int32_t w, std::int32_t h,
                                          std::optional<std::uint64_t> asked, std::uint64_t* frames, bool* automatic) {
    // Without the key: the one pass.
    if (!asked) return 1;
    // Segments only where each has frames to measure and a length to step by.
    const quorl::FrameRate d = sequence->GetFrameRate();
    const TickTime start = sequence->GetStartTime(), end = sequence->GetEndTime();
    if (w <= 0 || h <= 0 || d <= 0 || !(end > start)) return 1;
    // The requests the one pass makes.
    *frames = AnalysisFrameCount(end - start, d);
    *automatic = *asked == 0;
    std::uint64_t count = *asked;
    if (*asked == 0) {
        std::uint64_t readerBytes = 0;
        Vesk::InterfaceRef<Spindle::ITrackGroup> group = sequence->GetTrackGroup(Spindle::kMediaType_Video);
        if (auto starts = group.Query<Glint::IVideoCleanStarts>()) readerBytes = starts->GetReaderBytes();
        count = AutomaticSegmentCount(*frames, d, tessel::threads::UsableCpus(), readerBytes);
    }
    return std::min({count, *frames, kMaxSegments});
}

void VideoAnalyzer::ConfigureDriver(const Vesk::InterfaceRef<Glint::IRenderDriver>& driver, const Vesk::InterfaceRef<Spindle::ISequence>& sequence,
                                    std::int32_t w, std::int32_t h) {
    driver->SetOutputFrame(Brio::Rect{0, 0, w, h}, renderSource->GetFrameInfo());
    {
        auto provider = sequence.Query<Brio::IRenderableCutlistProvider>();
        auto renderer =
            Glint::CreateAcceleratedRenderer(Glint::GetCurrentAcceleratedSequenceRendererID(), provider, false, tessel::ImmutableString());
        driver->SetRenderer(renderer);
    }
    driver->SetOptionA(true);
    driver->SetOptionB(sequence->GetRenderHint());
    driver->SetOptionC(true);
    driver->SetOptionD(true);
    driver->SetFrameClient(Vesk::InterfaceRef<Glint::IRenderFrameClient>(static_cast<Glint::IRenderFrameClient*>(this)));
    driver->SetOptionE(false);
}

Vesk::Result VideoAnalyzer::AnalyzeSegments(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, std::int32_t w, std::int32_t h,
                                            std::uint64_t frames, std::uint64_t laneCount, bool automatic) {
    const TickTime start = sequence->GetStartTime();
    const quorl::FrameRate d = sequence->GetFrameRate();

    // Where the host says a decode can start afresh, as frame indices: the
    // first frame at or after each such time shows a picture from there on.
    const std::vector<std::uint64_t> cleanStarts = CleanStartFrames(sequence, d, frames);
    // A count asked for is that many parts, one per lane; the automatic
    // count's lanes take shorter parts in turn, each from a clean start.
    const std::uint64_t parts = automatic ? AutomaticPartCount(frames, d, laneCount) : laneCount;
    const std::vector<std::uint64_t> firsts = SegmentStarts(frames, parts, cleanStarts, automatic);

    std::vector<std::unique_ptr<Segment>> fresh;
    for (std::size_t i = 0; i < firsts.size(); ++i) {
        auto segment = std::make_unique<Segment>();
        segment->step = d;
        segment->expectedBounds = Brio::Rect{0, 0, w, h};
        segment->actionAnalyzer = NewActionAnalyzer(w, h);
        const std::uint64_t last = i + 1 < firsts.size() ? firsts[i + 1] : frames;
        segment->nextTime = start + TickTime(static_cast<std::int64_t>(firsts[i]) * d);
        segment->endTime = start + TickTime(static_cast<std::int64_t>(last) * d);
        segment->values.reserve(last - firsts[i]);
        fresh.push_back(std::move(segment));
    }
    // The cores divided among the lanes, rounded up: fewer lanes than cores
    // still keep every core busy.
    const unsigned cpus = tessel::threads::UsableCpus();
    const unsigned laneTotal = static_cast<unsigned>(std::min<std::uint64_t>(laneCount, firsts.size()));
    const unsigned share = std::max(1u, (cpus + laneTotal - 1) / laneTotal);
    std::vector<Vesk::InterfaceRef<Glint::IRenderDriver>> drivers;
    for (unsigned i = 0; i < laneTotal; ++i) {
        auto driver = Vesk::CreateClassInstanceRef(Constants().renderDriverClassId).Query<Glint::IRenderDriver>();
        driver.Required();
        if (auto threads = driver.Query<Glint::IRenderDriverThreads>()) threads->SetThreadShare(share);
        ConfigureDriver(driver, sequence, w, h);
        drivers.push_back(std::move(driver));
    }
    {
        std::lock_guard l(segmentsLock);
        segments.swap(fresh);
        lanes.swap(drivers);
    }
    // A cancel that came while the drivers were being made found none of them.
    if (cancelled.load()) return Vesk::kResultCancelled;

    auto done = [](Segment& segment) {
        std::lock_guard l(segment.lock);
        return segment.nextTime == segment.endTime;
    };
    // The segment each lane works on, and the next segment no lane has taken.
    std::vector<Segment*> working(laneTotal, nullptr);
    std::size_t next = 0;
    auto fail = [&](Vesk::Result r) {
        // The other lanes' work is of no use now.
        for (const auto& driver : lanes) driver->CancelRequests();
        return r;
    };
    // Each segment's first measured frame against the last one measured before
    // the segment (in whichever earlier segment that was): what the one pass
    // compares it with; then its values go out, in order, as soon as every
    // segment before it is done. Failed frames and segments without a
    // measured frame need nothing more.
    std::size_t appended = 0;
    Vesk::InterfaceRef<Brio::IRenderedFrame> before;
    auto appendDone = [&] {
        while (appended < next && done(*segments[appended])) {
            Segment& segment = *segments[appended++];
            if (segment.firstTaken && before) {
                auto again = NewActionAnalyzer(w, h);
                again->AnalyzeFrame(before);
                segment.values[segment.firstTakenIndex] = again->AnalyzeFrame(segment.firstTaken);
                segment.changes[segment.firstTakenIndex] = ChangeOf(again);
            }
            if (segment.lastTaken) before = segment.lastTaken;
            for (float value : segment.values) actionData->AppendAction(value);
            changes.insert(changes.end(), segment.changes.begin(), segment.changes.end());
            std::vector<PictureChange>().swap(segment.changes);
            segment.firstTaken.Reset();
            segment.lastTaken.Reset();
            std::vector<float>().swap(segment.values);
        }
    };

    while (!cancelled.load()) {
        // A lane whose segment is done takes the next.
        for (unsigned lane = 0; lane < laneTotal; ++lane) {
            if (working[lane] && !done(*working[lane])) continue;
            // A part that is done has measured its last frame.
            if (working[lane]) working[lane]->actionAnalyzer.Reset();
            working[lane] = nullptr;
            if (next == segments.size()) continue;
            working[lane] = segments[next++].get();
            if (const Vesk::Result r = RequestSegment(*working[lane], lanes[lane]); Vesk::Failed(r)) return fail(r);
        }
        appendDone();
        if (appended == segments.size()) return Vesk::kResultSuccess;
        const Vesk::Result waited = frameReady.WaitForSignal(kWaitSliceMs);
        if (waited == Vesk::kResultTimeout) {
            if (progressCallback && !cancelled.load()) {
                std::uint64_t consumed = 0;
                for (const auto& segment : segments) consumed += segment->consumed.load();
                progressCallback(static_cast<float>(static_cast<double>(consumed) / static_cast<double>(frames)));
            }
        } else if (Vesk::Failed(waited)) {
            return fail(waited);
        }
    }
    return Vesk::kResultCancelled;
}

Vesk::Result VideoAnalyzer::RequestSegment(Segment& segment, const Vesk::InterfaceRef<Glint::IRenderDriver>& driver) {
    // Every request goes out at once; the driver starts on the first.
    const quorl::FrameRate d = segment.step;
    TickTime t, end;
    {
        std::lock_guard l(segment.lock);
        t = segment.nextTime;
        end = segment.endTime;
    }
    for (; t < end && !cancelled.load(); t += TickTime(d)) {
        requestedFrame.Reset();
        std::int32_t reserved = 0;
        const Vesk::Result r = driver->RequestFrame(t, d, renderSource, formats, false, kRenderQuality, &segment, &requestedFrame, &reserved);
        if (r == Vesk::kRenderResultFrameReady)
            ConsumeSegmentFrame(segment, t, requestedFrame);
        else if (Vesk::Failed(r))
            return r;
    }
    return Vesk::kResultSuccess;
}

void VideoAnalyzer::ConsumeSegmentFrame(Segment& segment, const TickTime& time, Vesk::InterfaceRef<Brio::IRenderedFrame> frame) {
    {
        std::lock_guard l(segment.lock);
        segment.pendingFrames.emplace(time, frame);
        while (!cancelled.load()) {
            auto it = segment.pendingFrames.find(segment.nextTime);
            if (it == segment.pendingFrames.end()) break;
            float value = kUnknownAction;
            PictureChange change = kNoChange;
            if (it->second) {
                value = segment.actionAnalyzer->AnalyzeFrame(it->second);
                change = ChangeOf(segment.actionAnalyzer);
                // The action analyzer keeps a frame (to compare the next with)
                // when it has pixels and the analyzer's size; it reports
                // nothing else about it.
                Brio::Rect bounds;
                it->second->GetBounds(&bounds);
                const auto data = it->second.Query<Brio::IPixelData>();
                if (data && data->GetBaseAddress() != nullptr && bounds == segment.expectedBounds) {
                    if (!segment.firstTaken) {
                        segment.firstTaken = it->second;
                        segment.firstTakenIndex = segment.values.size();
                    }
                    segment.lastTaken = it->second;
                }
            }
            segment.values.push_back(value);
            segment.changes.push_back(change);
            segment.pendingFrames.erase(it);
            segment.nextTime += TickTime(segment.step);
            segment.consumed.fetch_add(1);
        }
        if (segment.nextTime == segment.endTime || cancelled.load()) frameReady.Signal();
    }
    frame.Reset();
}

Vesk::InterfaceRef<IVideoAnalyzer> CreateVideoAnalyzer() {
    return Vesk::BrokerCountedObject<VideoAnalyzer, IVideoAnalyzer, Glint::IRenderFrameClient, Vesk::IWeakReferenceCapable,
                                     IPictureChanges>::Create<IVideoAnalyzer>();
}

Vesk::InterfaceRef<IVideoAnalyzer> VideoAnalyzer::Create(const Tuning& tuning) {
    Vesk::InterfaceRef<IVideoAnalyzer> analyzer = CreateVideoAnalyzer();
    static_cast<VideoAnalyzer*>(analyzer.get())->givenTuning = tuning;
    return analyzer;
}

}  // namespace Snugfit
