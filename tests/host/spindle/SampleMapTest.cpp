// Which source sample plays at which timeline sample, as the audio renderer
// and the exporter both read it, for clips that start and meet between samples.

#include <gtest/gtest.h>

#include <cmath>

#include "../../TestSupport.h"
#include "Cantle/AudioRenderer.h"
#include "Spindle/SampleMap.h"
#include "Spindle/Sequence.h"
#include "export/Exporter.h"
#include "host/media/WriterTestSupport.h"
#include "media/read/Source.h"

using quorl::TickTime;
using writer_test::DecodeAudio;

namespace {

constexpr quorl::FrameRate kRate = quorl::kTicksPerSecond / 48000;  // 5292000 ticks
TickTime Samples(double n) { return TickTime(static_cast<std::int64_t>(std::llround(n * kRate))); }

TEST(SampleMapTest, TimesGoToTheNearestSampleHalvesUp) {
    struct Case {
        double samples;
        std::int64_t nearest;
    };
    for (const Case& c : {Case{0, 0}, Case{0.49, 0}, Case{0.5, 1}, Case{0.7, 1}, Case{1000.4, 1000}, Case{1000.6, 1001}, Case{-0.4, 0}, Case{-0.5, 0},
                          Case{-0.6, -1}, Case{-1.7, -2}}) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(Spindle::NearestSample(Samples(c.samples).GetTicks(), kRate), c.nearest);
    }
    // Source in-point 0.7 samples past the clip's start: timeline sample k
    // plays source sample k + 1, the one nearest the source time there.
    const Spindle::ClipSamples s = Spindle::ClipSamplesAt(Samples(1.4), Samples(3.6), Samples(2.1), kRate);
    EXPECT_EQ(s.first, 1);
    EXPECT_EQ(s.end, 4);
    EXPECT_EQ(s.sourceOffset, 1);
}

// 1 s at 48 kHz, stereo float PCM: left 0.5 sin(2 pi 441 t), right
// 0.25 sin(2 pi 1000 t), so that a sample one place off differs by far more
// than the float rounding.
class SampleMapRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        wav = dir.File("tones.wav");
        auto r = testing_support::RunCommand(
            "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=0.5*sin(2*PI*441*t)|0.25*sin(2*PI*1000*t):s=48000:d=1\" -c:a pcm_f32le " +
            testing_support::Quote(wav));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        source = media::OpenSource(wav);
    }
    testing_support::TempDir dir;
    std::string wav;
    std::shared_ptr<media::Source> source;
};

TEST_F(SampleMapRenderTest, RendererAndExporterPlayTheSameSourceSamplesForClipsBetweenSamples) {
    auto sequence = Spindle::CreateSequence({});
    Spindle::Sequence& seq = *Spindle::AsSequence(sequence);
    seq.AddTrack(Spindle::kMediaType_Audio);
    // A starts 0.4 samples past sample 1000 and plays from 300.7 samples in
    // (source - timeline: 0.3 past -700, nearest -700); B meets it 0.6 past
    // sample 20000 and plays from 5000.2 (source - timeline: 0.6 short of
    // -15000, nearest -15000). A floor would take -700 and -15001.
    const TickTime join = Samples(20000.6), end = Samples(40000);
    seq.AddClip(Spindle::kMediaType_Audio, 0, {source, Samples(300.7), Samples(1000.4), join, 1});
    seq.AddClip(Spindle::kMediaType_Audio, 0, {source, Samples(5000.2), join, end, 2});
    const std::int64_t aFirst = 1000, joinSample = 20001, endSample = 40000;
    const std::int64_t aOffset = -700, bOffset = -15000;

    // What the rule says, from the source file's own samples.
    const std::vector<float> file = DecodeAudio(wav, dir.path());
    ASSERT_EQ(file.size(), 2u * 48000u);
    const auto expected = [&](std::int64_t k, int c) -> float {
        if (k < aFirst || k >= endSample) return 0.0f;
        const std::int64_t j = k + (k < joinSample ? aOffset : bOffset);
        return file[static_cast<std::size_t>(2 * j + c)];
    };

    // The renderer, as the module's aligner asks it: blocks from 0.
    auto renderSource = sequence->GetTrackGroup(Spindle::kMediaType_Audio).Query<Cantle::IAudioRenderSource>();
    ASSERT_TRUE(renderSource);
    Vesk::InterfaceRef<Cantle::IAudioRenderContext> context;
    Cantle::Prefetcher prefetcher;
    ASSERT_EQ(Cantle::AudioRendererFactory::CreateAudioRenderContext(4096, false, false, TickTime(), TickTime(), 16, TickTime(), &prefetcher,
                                                                     tessel::ImmutableString(), true, true, true, true, 5, &context),
              Vesk::kResultSuccess);
    Vesk::InterfaceRef<Cantle::IAudioGenerator> generator;
    ASSERT_EQ(renderSource->CreateAudioGenerator(context, &generator), Vesk::kResultSuccess);
    context->PrepareContext();
    Cantle::AudioBuffer buffer;
    buffer.Init(2, 4000);
    std::vector<float> rendered;
    for (std::int64_t first = 0; first < endSample; first += 4000) {
        ASSERT_EQ(generator->RenderInto(TickTime(first, kRate), buffer, nullptr), Vesk::kResultSuccess);
        for (std::int64_t k = 0; k < 4000; ++k)
            for (int c = 0; c < 2; ++c) rendered.push_back(buffer.GetChannel(static_cast<std::uint32_t>(c))[k]);
    }

    // The exporter, into float PCM so that every sample comes back as it was mixed.
    const std::string out = dir.File("mapped.wav");
    media::ExportOptions options;
    options.encode.audioCodec = "pcm_f32le";
    const media::ExportResult r = media::ExportSequence(seq, out, options);
    ASSERT_TRUE(r.audio);
    const std::vector<float> exported = DecodeAudio(out, dir.path());
    ASSERT_EQ(exported.size(), 2u * static_cast<std::size_t>(endSample));

    for (std::int64_t k = 0; k < endSample; ++k) {
        for (int c = 0; c < 2; ++c) {
            const std::size_t i = static_cast<std::size_t>(2 * k + c);
            ASSERT_EQ(rendered[i], expected(k, c)) << "renderer, sample " << k << " channel " << c;
            ASSERT_EQ(exported[i], expected(k, c)) << "exporter, sample " << k << " channel " << c;
        }
    }
}

}  // namespace
