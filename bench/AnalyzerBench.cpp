// The video analysis's own costs, apart from decoding:
//   - the action measure of one 512 x 288 frame (about 0.3 ms on one core is
//     the budget: at 700 frames/s of decoding it must not be the bottleneck);
//   - queueing the requests of a 2-hour film (180,000 frames at 25 fps)
//     before the first wait: time and heap growth, nothing decoded.
//
//   build-<you>/bench/analyzer_bench
// End-to-end speed against FFmpeg: bench/analyze.sh.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "analysis/ActionAnalyzer.h"
#include "api/IPictureChange.h"
#include "Brio/VuyaRenderedFrame.h"
#include "Glint/IRenderDriver.h"
#include "Spindle/Sequence.h"
#include "analysis/VideoAnalyzer.h"
#include "Vesk/ClassRegistry.h"
#include "media/read/Source.h"

namespace {

// Builds a w x h test picture whose luma is a diagonal ramp and whose chroma is neutral. A
// different phase shifts the ramp, so two pictures of the same size differ nearly everywhere by a
// small step: the top left pixel has luma 16 at phase 0 and 21 at phase 5.
Vesk::InterfaceRef<Brio::IRenderedFrame> Textured(int w, int h, int phase) {
    media::VuyaFrame f;
    f.width = w, f.height = h, f.rowBytes = 4 * w;
    f.pixels.resize(static_cast<std::size_t>(f.rowBytes) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &f.pixels[static_cast<std::size_t>(y) * f.rowBytes + 4 * x];
            // Bytes in V, U, Y, A order. The remainder is 0 to 219, so luma stays within 16 to
            // 235, the range of video levels.
            p[0] = 128, p[1] = 128, p[2] = static_cast<std::uint8_t>((x * 7 + y * 3 + phase) % 220 + 16), p[3] = 255;
        }
    return Brio::VuyaRenderedFrame::Create(std::move(f));
}

// Argument 1: the picture's change measured beside the action (as with
// Orr.Pacewell.PictureChange), 0: the action alone (a fit's default).
void BM_ActionMeasure512x288(benchmark::State& state) {
    auto analyzer = Snugfit::CreateActionAnalyzer(512, 288, Snugfit::VideoAnalyzer::kDivisions, Snugfit::VideoAnalyzer::kMargin);
    // Set in both cases, so that argument 0 measures with it switched off whatever the analyzer
    // starts with.
    analyzer.Query<Snugfit::IPictureChangeAnalyzer>()->MeasurePictureChanges(state.range(0) != 0);
    // Both pictures are made before the timed loop, which keeps the cost of filling them out of
    // the result.
    const Vesk::InterfaceRef<Brio::IRenderedFrame> frames[] = {Textured(512, 288, 0), Textured(512, 288, 5)};
    int k = 0;
    float sink = 0;
    // The low bit of k alternates the two pictures, so each call gets a picture unlike the one
    // before it.
    for (auto _ : state) sink += analyzer->AnalyzeFrame(frames[k++ & 1]);
    // Uses the summed answers, so that the compiler cannot drop them as unused.
    benchmark::DoNotOptimize(sink);
    // One item is one frame, so the reported items per second compare directly with a decoding
    // rate in frames per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActionMeasure512x288)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A client that drops every answer (a test client; the analyzer's own work is measured above).
class NullClient final : public Vesk::BrokerCountedObject<NullClient, Glint::IRenderFrameClient, Vesk::IWeakReferenceCapable> {
public:
    static const auto& Interfaces() {
        // Static, since the function returns a reference to it.
        static constexpr Vesk::InterfaceEntry<NullClient> table[] = {
            Vesk::Entry<NullClient, Glint::IRenderFrameClient>(Glint::IRenderFrameClient::kIID),
            Vesk::Entry<NullClient, Vesk::IWeakReferenceCapable>(Vesk::kIID_IWeakReferenceCapable),
            Vesk::Entry<NullClient, Glint::IRenderFrameClient>(Vesk::kIID_VeskUnknown)};
        return table;
    }
    // The picture arrives by value, so the client's reference to it ends with the call.
    void OnFrameRendered(std::uint64_t, void*, const quorl::TickTime&, Vesk::InterfaceRef<Brio::IRenderedFrame>) override {}
    void OnRenderEvent(std::int32_t) override {}
    void OnFrameFailed(std::uint64_t, void*, const quorl::TickTime&) override {}
};

void BM_QueueTwoHoursOfRequests(benchmark::State& state) {
    // 7200 s at 25 frames/s, the length of the demo source opened below.
    constexpr int kFrames = 180000;
    Spindle::SequenceSettings settings;
    settings.frameBounds = Brio::Rect{0, 0, 1920, 1080};
    auto sequence = Spindle::CreateSequence(settings);
    auto* model = Spindle::AsSequence(sequence);
    // The track comes first: the clip is then placed on track 0.
    model->AddTrack(Spindle::kMediaType_Video);
    auto source = media::OpenSource("demo:duration=7200,size=1920x1080,audio=0");
    model->AddClip(Spindle::kMediaType_Video, 0,
                   Spindle::ClipPlacement{source, quorl::kTime_Zero, quorl::kTime_Zero, quorl::TickTime(kFrames, settings.frameRate)});
    auto client = NullClient::Create<Glint::IRenderFrameClient>();
    auto renderSource = sequence->GetTrackGroup(Spindle::kMediaType_Video).Query<Brio::IVideoRenderSource>();
    const std::vector<quorl::PixelFormat> formats{Brio::kPixelFormat_VUYA_4444_8u};
    double heapGrowth = 0;
    for (auto _ : state) {
        // A new driver for each iteration, so that every run starts without the requests of the
        // one before.
        auto driver = Vesk::CreateClassInstanceRef(Glint::kClassID_RenderDriver).Query<Glint::IRenderDriver>();
        driver->SetOutputFrame(Brio::Rect{0, 0, 512, 288}, renderSource->GetFrameInfo());
        driver->SetRenderer(Glint::CreateAcceleratedRenderer(Glint::GetCurrentAcceleratedSequenceRendererID(),
                                                             sequence.Query<Brio::IRenderableCutlistProvider>(), false, {}));
        driver->SetFrameClient(client);
        // Read after the driver is set up, so the growth covers the requests and not the renderer.
        const std::size_t before = mallinfo2().uordblks;
        for (int k = 0; k < kFrames; ++k) {
            // Declared inside the loop, so whatever a request hands back is released before the
            // next one and does not add to the heap figure.
            Vesk::InterfaceRef<Brio::IRenderedFrame> out;
            std::int32_t reserved = 0;
            driver->RequestFrame(quorl::TickTime(k, settings.frameRate), settings.frameRate, renderSource, formats, false, 1000, nullptr, &out,
                                 &reserved);
        }
        // Both readings become double before the subtraction, as the unsigned difference would
        // wrap if the heap had shrunk. Each iteration overwrites the value, so the counter shows
        // the last one.
        heapGrowth = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before);
        // Cancelling and destroying the driver happen with the clock stopped. Without the explicit
        // Reset the driver would be destroyed at the end of the scope, after timing resumes.
        state.PauseTiming();
        driver->CancelRequests();
        driver.Reset();
        state.ResumeTiming();
    }
    state.counters["heap_MB"] = heapGrowth / 1e6;
    // The rate is requests per second and kInvert turns it over into seconds per request: 540,000
    // requests in 0.54 s give 1e-6.
    state.counters["ns_per_request"] = benchmark::Counter(static_cast<double>(kFrames) * static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// A fixed count, in place of the library repeating the run until its minimum time is reached.
BENCHMARK(BM_QueueTwoHoursOfRequests)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
