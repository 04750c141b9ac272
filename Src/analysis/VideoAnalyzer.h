#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "api/IActionAnalyzer.h"
#include "api/IPictureChange.h"
#include "api/IVideoAnalyzer.h"
#include "api/Tuning.h"
#include "Glint/IRenderDriver.h"
#include "Vesk/Component.h"
#include "Vesk/WaitableObject.h"
#include "tessel/RecursiveMutex.h"

namespace Snugfit {

// Requests every frame of the range from the host's render driver before
// waiting for any, then measures the frames as they come back (on the
// driver's threads, in any order): they are buffered by time and consumed
// strictly in frame order under one recursive mutex.
//
// With the tuning's AnalysisSegments above 1 (or 0: a count
// chosen from the cores and the length) the range is cut into segments, at
// places where a decode can start cleanly when the host says where those
// are. Each segment has a render driver of its own (its own decoders, with a
// share of the cores) and an action analyzer of its own, and all run at
// once. A segment's first measured frame has nothing before it in its own
// analyzer; once all are done it is measured again against the last frame
// measured before the segment, which gives every value of the one pass.
class VideoAnalyzer final
    : public Vesk::BrokerCountedObject<VideoAnalyzer, IVideoAnalyzer, Glint::IRenderFrameClient, Vesk::IWeakReferenceCapable, IPictureChanges> {
public:
    static constexpr Vesk::Guid kClassID{"DC2E2FB8-9A01-4930-8B9F-A15087235B85"};
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<VideoAnalyzer> table[] = {
            Vesk::Entry<VideoAnalyzer, IVideoAnalyzer>(IVideoAnalyzer::kIID),
            Vesk::Entry<VideoAnalyzer, IVideoAnalyzer>(kClassID),
            Vesk::Entry<VideoAnalyzer, Glint::IRenderFrameClient>(Glint::IRenderFrameClient::kIID),
            Vesk::Entry<VideoAnalyzer, Vesk::IWeakReferenceCapable>(Vesk::kIID_IWeakReferenceCapable),
            Vesk::Entry<VideoAnalyzer, IPictureChanges>(IPictureChanges::kIID),
            Vesk::Entry<VideoAnalyzer, IVideoAnalyzer>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    // The action analyzer's geometry: blocks across the inner area, and the
    // share of each edge left out (the picture's borders, logos, letterbox
    // edges and overscan, do not count as action).
    static constexpr std::uint32_t kDivisions = 5;
    static constexpr float kMargin = 0.1f;

    // The segmented analysis: the cores each segment gets
    // when the count is automatic (a single-threaded decoder does the most
    // frames per core, and the segments keep every core busy), and the
    // shortest automatic segment; and what the automatic count lets the
    // segments' readers hold before decoding (each holds its file's index:
    // a long MP4's is tens of megabytes).
    static constexpr unsigned kCoresPerSegment = 1;
    static constexpr std::int64_t kMinSegmentSeconds = 4;
    static constexpr std::uint64_t kReaderBudgetBytes = 128ull << 20;
    // Each segment starts threads of its own: a count asked beyond this is this.
    static constexpr std::uint64_t kMaxSegments = 64;
    // The automatic count runs that many segments at once, as lanes over
    // shorter parts: each lane takes the next part when its own is done, so
    // that lanes that run faster take more and all end at about the same
    // time (parts of equal length end up to a fifth apart when they run at
    // once). This many parts per lane, none under kMinPartSeconds.
    static constexpr std::uint64_t kPartsPerLane = 4;
    static constexpr std::int64_t kMinPartSeconds = 2;

    // The automatic segment count for `frames` frames of `frameDuration` ticks
    // on `cpus` cores, where each segment's readers hold `readerBytes` (0: not known).
    static std::uint64_t AutomaticSegmentCount(std::uint64_t frames, quorl::FrameRate frameDuration, unsigned cpus, std::uint64_t readerBytes = 0);
    // The parts the automatic count's `lanes` lanes take in turn (at least `lanes`).
    static std::uint64_t AutomaticPartCount(std::uint64_t frames, quorl::FrameRate frameDuration, std::uint64_t lanes);
    // The first frame index of each of `count` segments of `frames` frames
    // (the first is 0; ascending, each below `frames`): even parts, each
    // boundary moved to the nearest frame of `cleanStarts` (ascending) no
    // further than half a part away. Fewer when boundaries meet, and with
    // `cleanOnly` (and clean starts known) where a boundary has none within
    // reach: a segment that starts between clean starts decodes the pictures
    // before it once more, which the automatic count is not to pay for.
    static std::vector<std::uint64_t> SegmentStarts(std::uint64_t frames, std::uint64_t count, const std::vector<std::uint64_t>& cleanStarts,
                                                    bool cleanOnly = false);

    // An analyzer that uses `tuning` instead of reading the host's debug
    // database at the start of every Analyze.
    static Vesk::InterfaceRef<IVideoAnalyzer> Create(const Tuning& tuning);

    Vesk::Result Analyze(Vesk::InterfaceRef<Spindle::ISequence> sequence, std::int32_t maxWidth, Vesk::InterfaceRef<IActionData>* out) override;
    void SetProgressCallback(const ProgressCallback& callback) override;
    void Cancel() override;
    std::vector<PictureChange> GetPictureChanges() const override { return pictureChanges; }

    void OnFrameRendered(std::uint64_t requestId, void* context, const quorl::TickTime& time,
                         Vesk::InterfaceRef<Brio::IRenderedFrame> frame) override;
    void OnRenderEvent(std::int32_t event) override;
    void OnFrameFailed(std::uint64_t requestId, void* context, const quorl::TickTime& time) override;

private:
    friend class Vesk::BrokerCountedObject<VideoAnalyzer, IVideoAnalyzer, Glint::IRenderFrameClient, Vesk::IWeakReferenceCapable, IPictureChanges>;
    VideoAnalyzer();
    ~VideoAnalyzer() override = default;

    std::optional<Tuning> givenTuning;
    // Whether this run's action analyzers measure the picture's change too.
    bool measureChanges = false;
    Vesk::InterfaceRef<IActionAnalyzer> NewActionAnalyzer(std::int32_t w, std::int32_t h) const;

    Vesk::Result RequestFrameAt(const quorl::TickTime& t);
    void ConsumeFrame(const quorl::TickTime& time, Vesk::InterfaceRef<Brio::IRenderedFrame> frame);

    // One part of a segmented analysis. The driver of the lane that takes it
    // answers with the segment as the request context; the segments live
    // until their Analyze returns, which stops the lanes' drivers first
    // (joining the drivers' threads), so no answer comes after a segment.
    struct Segment {
        Vesk::InterfaceRef<IActionAnalyzer> actionAnalyzer;
        std::mutex lock;
        quorl::TickTime nextTime, endTime;
        quorl::FrameRate step = 0;
        Brio::Rect expectedBounds;  // of a frame the action analyzer can take in
        std::map<quorl::TickTime, Vesk::InterfaceRef<Brio::IRenderedFrame>> pendingFrames;
        std::vector<float> values;
        std::vector<PictureChange> changes;
        // The first and the last frame the segment's analyzer took in (what
        // the next frame is compared with), and the first one's index.
        Vesk::InterfaceRef<Brio::IRenderedFrame> firstTaken, lastTaken;
        std::size_t firstTakenIndex = 0;
        std::atomic<std::uint64_t> consumed{0};
    };
    // The segment count the tuning's AnalysisSegments (`asked`) comes to on the
    // sequence's range (1: the one pass), and the range's frame count in
    // *frames when above 1; *automatic says the count was the automatic one.
    static std::uint64_t SegmentCount(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, std::int32_t w, std::int32_t h,
                                      std::optional<std::uint64_t> asked, std::uint64_t* frames, bool* automatic);
    // `lanes` segments at once; the automatic count's lanes take several parts each.
    Vesk::Result AnalyzeSegments(const Vesk::InterfaceRef<Spindle::ISequence>& sequence, std::int32_t w, std::int32_t h, std::uint64_t frames,
                                 std::uint64_t lanes, bool automatic);
    // Requests all of `segment`'s frames from `driver`.
    Vesk::Result RequestSegment(Segment& segment, const Vesk::InterfaceRef<Glint::IRenderDriver>& driver);
    // The driver set up as every analysis sets it: the output frame, a renderer of the sequence, the options and this client.
    void ConfigureDriver(const Vesk::InterfaceRef<Glint::IRenderDriver>& driver, const Vesk::InterfaceRef<Spindle::ISequence>& sequence,
                         std::int32_t w, std::int32_t h);
    void ConsumeSegmentFrame(Segment& segment, const quorl::TickTime& time, Vesk::InterfaceRef<Brio::IRenderedFrame> frame);

    Vesk::InterfaceRef<Glint::IRenderDriver> renderDriver;
    Vesk::InterfaceRef<IActionAnalyzer> actionAnalyzer;
    Vesk::InterfaceRef<IActionData> actionData;
    // Index for index with actionData; kept as the last Analyze that succeeded left it.
    std::vector<PictureChange> changes;
    std::vector<PictureChange> pictureChanges;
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

    // The segments of the segmented Analyze running and its lanes' drivers;
    // segmentsLock guards the lists themselves (Cancel walks the drivers
    // from any thread).
    std::mutex segmentsLock;
    std::vector<std::unique_ptr<Segment>> segments;
    std::vector<Vesk::InterfaceRef<Glint::IRenderDriver>> lanes;
};

}  // namespace Snugfit
