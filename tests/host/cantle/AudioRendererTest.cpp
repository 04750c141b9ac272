// The host's audio renderer on files made here by the ffmpeg program.

#include <gtest/gtest.h>

#include <cmath>

#include "../../TestSupport.h"
#include "Cantle/AudioRenderer.h"
#include "Spindle/Sequence.h"
#include "media/read/Source.h"

using quorl::TickTime;
using testing_support::RunCommand;
using testing_support::TempDir;

namespace {

// One sample at 48 kHz lasts 5292000 ticks. Starts and ends built from it fall exactly on samples.
constexpr quorl::FrameRate kRate = quorl::kTicksPerSecond / 48000;

TickTime Samples(std::int64_t n) { return TickTime(n, kRate); }

class AudioRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 2 s at 48 kHz, stereo, 32-bit float PCM: left 0.5 sin(2 pi 441 t),
        // right 0.25 sin(2 pi 1000 t), so samples are exact to compare.
        wav = dir.File("tones.wav");
        auto r = RunCommand(
            "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=0.5*sin(2*PI*441*t)|0.25*sin(2*PI*1000*t):s=48000:d=2\" "
            "-c:a pcm_f32le " +
            testing_support::Quote(wav));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its source file.
        ASSERT_EQ(r.exitCode, 0) << r.output;
        source = media::OpenSource(wav);
    }
    // Computes in double and narrows at the end, which keeps the expected value within the 1e-6
    // tolerance of the stored float sample even for large k.
    static float Left(std::int64_t k) { return static_cast<float>(0.5 * std::sin(2 * M_PI * 441.0 * static_cast<double>(k) / 48000.0)); }
    static float Right(std::int64_t k) { return static_cast<float>(0.25 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(k) / 48000.0)); }

    // Goes from the sequence to a generator: the audio track group is queried for its render
    // source, a context is made, the source creates the generator from that context, and the
    // context is then prepared.
    Vesk::InterfaceRef<Cantle::IAudioGenerator> Generator(const Vesk::InterfaceRef<Spindle::ISequence>& seq) {
        auto group = seq->GetTrackGroup(Spindle::kMediaType_Audio);
        auto renderSource = group.Query<Cantle::IAudioRenderSource>();
        // The non-fatal form is needed because the fatal ASSERT macros return without a value,
        // which a function that returns a reference can't do.
        EXPECT_TRUE(renderSource);
        Vesk::InterfaceRef<Cantle::IAudioRenderContext> context;
        Cantle::Prefetcher prefetcher;
        EXPECT_EQ(Cantle::AudioRendererFactory::CreateAudioRenderContext(2880000, false, false, TickTime(), TickTime(), 16, TickTime(), &prefetcher,
                                                                         tessel::ImmutableString(), true, true, true, true, 5, &context),
                  Vesk::kResultSuccess);
        Vesk::InterfaceRef<Cantle::IAudioGenerator> generator;
        EXPECT_EQ(renderSource->CreateAudioGenerator(context, &generator), Vesk::kResultSuccess);
        EXPECT_EQ(context->PrepareContext(), Vesk::kResultSuccess);
        EXPECT_EQ(context->GetSettings().blockSize, 2880000u);
        return generator;
    }

    // Members are destroyed in reverse order, so the source is released before the directory that
    // holds its file.
    TempDir dir;
    std::string wav;
    std::shared_ptr<media::Source> source;
};

}  // namespace

TEST_F(AudioRendererTest, MixesClipsAtTheirSourceTimesWithSilenceBetween) {
    // Left at its defaults, which supply the 48 kHz rate and the two channels expected below.
    Spindle::SequenceSettings settings;
    auto seq = Spindle::CreateSequence(settings);
    auto* model = Spindle::AsSequence(seq);
    model->AddTrack(Spindle::kMediaType_Audio);
    model->AddTrack(Spindle::kMediaType_Audio);
    // Track 0: source [0, 1 s) at [0, 1 s), then source from 1.5 s at [1.2 s, 1.7 s).
    model->AddClip(Spindle::kMediaType_Audio, 0, {source, TickTime(), TickTime(), Samples(48000)});
    // Source sample 72000 plays at timeline sample 57600, so in this clip the source runs 14400
    // samples ahead of the timeline.
    model->AddClip(Spindle::kMediaType_Audio, 0, {source, Samples(72000), Samples(57600), Samples(81600)});
    // Track 1: source from 0 at [0.5 s, 0.6 s), mixed over track 0.
    model->AddClip(Spindle::kMediaType_Audio, 1, {source, TickTime(), Samples(24000), Samples(28800)});

    auto renderSource = seq->GetTrackGroup(Spindle::kMediaType_Audio).Query<Cantle::IAudioRenderSource>();
    ASSERT_TRUE(renderSource);
    quorl::FrameRate rate = 0;
    renderSource->GetAudioSampleRate(&rate);
    EXPECT_EQ(rate, kRate);
    EXPECT_EQ(renderSource->GetChannelCount(), 2u);
    // The render source is offered by the audio group alone; the video group of the same sequence
    // does not answer to it.
    EXPECT_FALSE(seq->GetTrackGroup(Spindle::kMediaType_Video).Query<Cantle::IAudioRenderSource>());

    auto generator = Generator(seq);
    // The counters may already include other renders, so the test compares against this snapshot
    // instead of expecting an absolute count.
    const auto before = Cantle::GetAudioRendererCounters();
    Cantle::AudioBuffer buffer;
    // Starts with no samples; SetUseSize in the loop makes room before each render.
    buffer.Init(2, 0);
    // Forward in blocks of 0.25 s, the way the aligner asks, to 2 s.
    std::vector<float> left, right;
    for (std::int64_t first = 0; first < 96000; first += 12000) {
        buffer.SetUseSize(12000);
        ASSERT_EQ(generator->RenderInto(Samples(first), buffer, nullptr), Vesk::kResultSuccess);
        // Copied out at once, because the next block is rendered into the same buffer.
        left.insert(left.end(), buffer.GetChannel(0), buffer.GetChannel(0) + 12000);
        right.insert(right.end(), buffer.GetChannel(1), buffer.GetChannel(1) + 12000);
    }
    // 96000 samples in blocks of 12000 make 8 renders.
    EXPECT_EQ(Cantle::GetAudioRendererCounters().renders - before.renders, 8u);
    for (std::int64_t k = 0; k < 96000; ++k) {
        // Rebuilds the expected mix from the placements, where the source sample is k - start +
        // in. At k = 24000 tracks 0 and 1 overlap, giving Left(24000) + Left(0). From 48000 to
        // 57600 and from 81600 on, no line adds anything, so silence is expected.
        float l = 0, r = 0;
        if (k < 48000) l += Left(k), r += Right(k);
        if (k >= 57600 && k < 81600) l += Left(k + 14400), r += Right(k + 14400);
        if (k >= 24000 && k < 28800) l += Left(k - 24000), r += Right(k - 24000);
        ASSERT_NEAR(left[static_cast<std::size_t>(k)], l, 1e-6f) << "sample " << k;
        ASSERT_NEAR(right[static_cast<std::size_t>(k)], r, 1e-6f) << "sample " << k;
    }
}

TEST_F(AudioRendererTest, StartBetweenSamplesBeginsWithTheSampleContainingIt) {
    auto seq = Spindle::CreateSequence({});
    auto* model = Spindle::AsSequence(seq);
    model->AddTrack(Spindle::kMediaType_Audio);
    model->AddClip(Spindle::kMediaType_Audio, 0, {source, TickTime(), TickTime(), Samples(96000)});
    auto generator = Generator(seq);
    Cantle::AudioBuffer buffer;
    buffer.Init(2, 1000);
    // 1.5 samples past sample 30000; then a jump back, then the play head.
    generator->RenderInto(Samples(30000) + TickTime(kRate / 2), buffer, nullptr);
    // The extra kRate / 2 is half a sample period, so the requested time still lies within sample
    // 30000 and output begins there, not at 30001.
    for (std::int64_t k = 0; k < 1000; ++k) ASSERT_NEAR(buffer.GetChannel(0)[k], Left(30000 + k), 1e-6f) << k;
    generator->RenderInto(Samples(100), buffer, nullptr);
    for (std::int64_t k = 0; k < 1000; ++k) ASSERT_NEAR(buffer.GetChannel(1)[k], Right(100 + k), 1e-6f) << k;
    generator->RenderInto(quorl::kTime_Invalid, buffer, nullptr);
    // An invalid time means carrying on from the play head. The previous render covered samples
    // 100 to 1099, so this one starts at 1100.
    for (std::int64_t k = 0; k < 1000; ++k) ASSERT_NEAR(buffer.GetChannel(0)[k], Left(1100 + k), 1e-6f) << k;
    // Moves the play head without rendering; the next call with an invalid time picks it up.
    generator->SetStartTime(Samples(5));
    generator->RenderInto(quorl::kTime_Invalid, buffer, nullptr);
    EXPECT_NEAR(buffer.GetChannel(0)[0], Left(5), 1e-6f);
    // Past the clip's end (2 s): silence.
    generator->RenderInto(Samples(95500), buffer, nullptr);
    // The block starts at 95500, so index 499 is sample 95999, the last one in the clip. The rest
    // of the block must be exactly zero, not stale data from the render before.
    EXPECT_NEAR(buffer.GetChannel(0)[499], Left(95999), 1e-6f);
    for (std::int64_t k = 500; k < 1000; ++k) ASSERT_EQ(buffer.GetChannel(0)[k], 0.0f) << k;
}

TEST_F(AudioRendererTest, ConvertsAFileOfAnotherRateAndLayout) {
    // 1 kHz at 44.1 kHz mono into a 48 kHz stereo sequence.
    const std::string mono = dir.File("mono44.wav");
    auto r = RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=0.5*sin(2*PI*1000*t):s=44100:d=1\" " + testing_support::Quote(mono));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto seq = Spindle::CreateSequence({});
    auto* model = Spindle::AsSequence(seq);
    model->AddTrack(Spindle::kMediaType_Audio);
    model->AddClip(Spindle::kMediaType_Audio, 0, {media::OpenSource(mono), TickTime(), TickTime(), Samples(48000)});
    auto generator = Generator(seq);
    Cantle::AudioBuffer buffer;
    buffer.Init(2, 48000);
    generator->RenderInto(TickTime(), buffer, nullptr);
    // Away from the edges, 1000 cycles a second cross zero 2000 times, and the
    // layout conversion gives both channels the tone.
    for (std::uint32_t c = 0; c < 2; ++c) {
        int crossings = 0;
        float peak = 0;
        // Leaves out 2400 samples, or 0.05 s, at each end, where a resampler has no neighbouring
        // samples on one side. The 43200 that remain are 0.9 s, hence about 1800 crossings.
        for (std::int64_t k = 2400; k < 45600; ++k) {
            // Adds 1 when the sign differs from the sample before, with zero counted as positive.
            crossings += (buffer.GetChannel(c)[k - 1] < 0) != (buffer.GetChannel(c)[k] < 0);
            peak = std::max(peak, std::fabs(buffer.GetChannel(c)[k]));
        }
        EXPECT_NEAR(crossings, 1800, 4) << "channel " << c;  // 0.9 s
        // A loose lower bound against the source peak of 0.5: it proves that the channel carries
        // the tone without fixing the gain of the mono to stereo conversion.
        EXPECT_GT(peak, 0.2f) << "channel " << c;
    }
}

TEST(AudioBufferTest, InitUseSizeAndGrowth) {
    Cantle::AudioBuffer buffer(16, true);
    buffer.Init(3, 5);
    EXPECT_EQ(buffer.GetChannelCount(), 3u);
    EXPECT_EQ(buffer.GetUseSize(), 5);
    EXPECT_EQ(buffer.GetCapacity(), 5);
    for (std::uint32_t c = 0; c < 3; ++c) {
        // Each channel has to start on the 16-byte boundary passed to the constructor, not just
        // the first.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.GetChannel(c)) % 16, 0u);
        for (int k = 0; k < 5; ++k) EXPECT_EQ(buffer.GetChannel(c)[k], 0.0f);
        // Marks the last used sample of each channel with its own value, so a mix-up of channels
        // or a lost tail shows after growth.
        buffer.GetChannel(c)[4] = static_cast<float>(c + 1);
    }
    // Shrinking changes the used size and keeps the capacity. The size goes back to 5 before
    // growing, so that sample 4 again counts as used content.
    buffer.SetUseSize(2);
    EXPECT_EQ(buffer.GetCapacity(), 5);
    buffer.SetUseSize(5);
    // Growing keeps the used content.
    buffer.GetChannel(2)[1] = 7.0f;
    buffer.SetUseSize(1000);
    EXPECT_GE(buffer.GetCapacity(), 1000);
    // The channel pointer is fetched again after growth, since enlarging the buffer can move the
    // samples.
    EXPECT_EQ(buffer.GetChannel(2)[1], 7.0f);
    EXPECT_EQ(buffer.GetChannel(1)[4], 2.0f);
    // A negative size is treated as zero.
    buffer.SetUseSize(-3);
    EXPECT_EQ(buffer.GetUseSize(), 0);
}
