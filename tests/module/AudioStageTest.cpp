// The processor's audio alignment stage on real sequences with the host's
// audio renderer, and the aligner on real speech decoded by FFmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cmath>

#include "../SharedMedia.h"
#include "audio/AudioCutAligner.h"
#include "AudioTestSignals.h"
#include "Cantle/AudioRenderer.h"
#include "planning/CutOptimizer.h"
#include "SnugfitProcessor.h"
#include "Spindle/Sequence.h"
#include "media/read/Source.h"

using namespace Snugfit;
using quorl::TickTime;

namespace {

// An audio-only sequence holding one clip of a demo source (48 kHz stereo).
Vesk::InterfaceRef<Spindle::ISequence> AudioSequence(double seconds) {
    static auto source = media::OpenSource("demo:duration=8,video=0");
    auto seq = Spindle::CreateSequence({});
    Spindle::Sequence& model = *Spindle::AsSequence(seq);
    model.AddTrack(Spindle::kMediaType_Audio);
    model.AddClip(Spindle::kMediaType_Audio, 0, Spindle::ClipPlacement{source, TickTime(), TickTime(), TickTime::FromSeconds(seconds), 0});
    return seq;
}

SnugfitProcessor& Concrete(const Vesk::InterfaceRef<ISnugfit>& p) {
    void* out = nullptr;
    EXPECT_EQ(p->QueryInterfaceUncounted(SnugfitProcessor::kClassID, &out), Vesk::kResultSuccess);
    return *static_cast<SnugfitProcessor*>(static_cast<ISnugfit*>(out));
}

// The equidistant planner, cancelling the run once it has planned.
class CancellingPlanner final : public Vesk::CountedObject<CancellingPlanner, CutOptimizer> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<CancellingPlanner> table[] = {Vesk::Entry<CancellingPlanner, ICutOptimizer>(ICutOptimizer::kIID),
                                                                            Vesk::Entry<CancellingPlanner, ICutOptimizer>(Vesk::kIID_VeskUnknown)};
        return table;
    }
    explicit CancellingPlanner(ISnugfit* processor) : processor(processor) {}
    Vesk::Result Optimize(const Vesk::InterfaceRef<IActionData>& actions, const quorl::FrameRate& rate, std::int64_t delta,
                          CutPointList* out) override {
        const Vesk::Result r = inner->Optimize(actions, rate, delta, out);
        processor->Cancel();
        return r;
    }
    void Cancel() override {}

private:
    friend class Vesk::CountedObject<CancellingPlanner, CutOptimizer>;
    ~CancellingPlanner() override = default;
    ISnugfit* processor;
    Vesk::InterfaceRef<ICutOptimizer> inner = CreateCutOptimizerEquidistant();
};

}  // namespace

TEST(AudioStageTest, AlignsThroughTheHostRendererWithinTheAudioShareOfProgress) {
    auto processor = SnugfitFactory::CreateSnugfit();
    std::vector<float> progress;
    processor->SetProgressCallback([&](float p) { progress.push_back(p); });
    const auto before = Cantle::GetAudioRendererCounters();
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    // 6 s without video, fitted to 5.4 s: the equidistant plan at 100 fps.
    EXPECT_EQ(processor->Process(TickTime::FromSeconds(5.4), AudioSequence(6), &transform), Vesk::kResultSuccess);
    const auto after = Cantle::GetAudioRendererCounters();
    EXPECT_EQ(after.contexts - before.contexts, 1u);
    EXPECT_EQ(after.generators - before.generators, 1u);
    EXPECT_GT(after.renders, before.renders);
    // Without video the aligner's share runs from 0 to 0.75: it reported a
    // value for each of its many edits inside that share.
    const auto inAudioShare = std::count_if(progress.begin(), progress.end(), [](float p) { return p >= 0.0f && p < 0.75f; });
    EXPECT_GT(inAudioShare, 30);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST(AudioStageTest, AnEmptyPlanRendersNothing) {
    auto processor = SnugfitFactory::CreateSnugfit();
    const auto before = Cantle::GetAudioRendererCounters();
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    EXPECT_EQ(processor->Process(TickTime::FromSeconds(4), AudioSequence(4), &transform), Vesk::kResultSuccess);
    const auto after = Cantle::GetAudioRendererCounters();
    EXPECT_EQ(after.generators - before.generators, 1u);
    EXPECT_EQ(after.renders, before.renders);
}

TEST(AudioStageTest, CancelBeforeTheStageCreatesTheContextButNoGenerator) {
    auto processor = SnugfitFactory::CreateSnugfit();
    ISnugfit* raw = processor.get();
    Concrete(processor).SetPlannerFactoryForTesting([raw] { return Vesk::CreateCounted<ICutOptimizer, CancellingPlanner>(raw); });
    const auto before = Cantle::GetAudioRendererCounters();
    Vesk::InterfaceRef<Brio::ITimeTransform> transform;
    EXPECT_EQ(processor->Process(TickTime::FromSeconds(5), AudioSequence(6), &transform), Vesk::kResultCancelled);
    const auto after = Cantle::GetAudioRendererCounters();
    EXPECT_EQ(after.contexts - before.contexts, 1u);
    EXPECT_EQ(after.generators, before.generators);
    EXPECT_EQ(after.renders, before.renders);
    EXPECT_FALSE(transform);
}

TEST(AudioStageTest, EditsOfRealSpeechFallInItsQuietStretches) {
    const std::string path = testing_support::SharedMediaDir() + "/audio/speech_librispeech-198-209-0000_16k-mono.ogg";
    SNUGFIT_NEED_SHARED_MEDIA(path);
    // The recording, decoded and resampled by the host, in a 48 kHz stereo sequence.
    auto file = media::OpenSource(path);
    auto seq = Spindle::CreateSequence({});
    Spindle::Sequence& model = *Spindle::AsSequence(seq);
    model.AddTrack(Spindle::kMediaType_Audio);
    model.AddClip(Spindle::kMediaType_Audio, 0, {file, TickTime(), TickTime(), file->Info().audioDuration});
    auto source = seq->GetTrackGroup(Spindle::kMediaType_Audio).Query<Cantle::IAudioRenderSource>();
    Vesk::InterfaceRef<Cantle::IAudioRenderContext> context;
    Cantle::Prefetcher prefetcher;
    ASSERT_EQ(Cantle::AudioRendererFactory::CreateAudioRenderContext(2880000, false, false, TickTime(), TickTime(), 16, TickTime(), &prefetcher,
                                                                     tessel::ImmutableString(), true, true, true, true, 5, &context),
              Vesk::kResultSuccess);
    Vesk::InterfaceRef<Cantle::IAudioGenerator> generator;
    ASSERT_EQ(source->CreateAudioGenerator(context, &generator), Vesk::kResultSuccess);

    // Keep a copy of everything rendered, to measure the edits against.
    std::vector<float> level;
    IAudioCutAligner::RenderFunction render = [&](TickTime start, TickTime duration, Cantle::AudioBuffer& b) {
        b.SetUseSize(duration.GetTicks() / audio_test::kRate48k);
        generator->RenderInto(start, b, nullptr);
        const std::int64_t first = start.GetTicks() / audio_test::kRate48k;
        if (level.size() < static_cast<std::size_t>(first + b.GetUseSize())) level.resize(static_cast<std::size_t>(first + b.GetUseSize()));
        for (std::int64_t k = 0; k < b.GetUseSize(); ++k) level[static_cast<std::size_t>(first + k)] = b.GetChannel(0)[k] + b.GetChannel(1)[k];
    };
    const TickTime end = seq->GetEndTime();
    const std::uint64_t frames = static_cast<std::uint64_t>(end.GetTicks() / quorl::kFrameRate_30);
    auto planned = audio_test::PlannedAt(audio_test::EvenFrames(frames, frames / 20), quorl::kFrameRate_30);  // 5 %
    auto aligned = CutPointListRef::Create();
    auto aligner = AudioCutAligner::Create(audio_test::kRate48k, 2);
    ASSERT_EQ(aligner->AlignCuts(planned, render, TickTime(), end, aligned), Vesk::kResultSuccess);
    ASSERT_GT(aligned->size(), 20u);

    // Energy of the 768 samples after each join, against every such window of
    // the recording: the edits sit in its quietest stretches.
    auto energyAfter = [&](std::size_t p) {
        double e = 0;
        for (std::size_t k = p + 1; k <= p + 768 && k < level.size(); ++k) e += static_cast<double>(level[k]) * level[k];
        return e;
    };
    std::vector<double> all;
    for (std::size_t p = 0; p + 769 < level.size(); p += 480) all.push_back(energyAfter(p));
    std::sort(all.begin(), all.end());
    const double quietQuarter = all[all.size() / 4];
    const double median = all[all.size() / 2];
    std::vector<double> atEdits;
    for (const CutPoint& c : *aligned) atEdits.push_back(energyAfter(static_cast<std::size_t>(c.frame)));
    std::sort(atEdits.begin(), atEdits.end());
    // Most edits are quieter than three quarters of the recording's windows
    // and none is as loud as its median window (on this recording the edits'
    // energies run up to about the quietest quarter's bound and the median is
    // thirty times that).
    EXPECT_LE(atEdits[atEdits.size() * 3 / 4], quietQuarter) << "edits " << atEdits.size();
    EXPECT_LT(atEdits.back(), median);
    for (const CutPoint& c : *aligned) EXPECT_TRUE(std::isfinite(c.crossfadeMix));
}
