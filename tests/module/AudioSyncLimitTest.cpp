// The audio placement held within a bound on how far the sound may run from
// the picture ("Orr.Pacewell.SyncLimit"): every frame rate the product meets,
// shortening and lengthening, on speech- and music-like sound made here and
// on real recordings decoded by the ffmpeg program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../SharedMedia.h"
#include "../TestSupport.h"
#include "audio/AudioCutAligner.h"
#include "AudioTestSignals.h"
#include "outputs/LipSync.h"
#include "tessel/DebugDatabase.h"

using namespace audio_test;
using quorl::TickTime;
using Snugfit::CutPoint;
using Snugfit::CutPointListRef;

namespace {

class AudioSyncLimitTest : public ::testing::Test {
protected:
    void TearDown() override { tessel::debug::DebugDatabase::Instance().Clear(); }
};

// Planned one-frame edits over `frames` frames, `edits` of them, spaced
// irregularly as a planner that seeks calm frames spaces them: gaps from half
// to one and a half times the mean, at least 3 frames.
std::vector<std::uint64_t> IrregularFrames(std::uint64_t frames, std::uint64_t edits) {
    std::vector<std::uint64_t> out;
    const double mean = static_cast<double>(frames) / static_cast<double>(edits + 1);
    double at = 0.0;
    for (std::uint64_t i = 0; i < edits; ++i) {
        const double u = 0.5 + 0.5 * Noise(static_cast<std::int64_t>(i), 3);  // 0 .. 1
        at += std::max(3.0, mean * (0.5 + u));
        if (at >= static_cast<double>(frames) - 3.0) break;
        out.push_back(static_cast<std::uint64_t>(at));
    }
    return out;
}

CutPointListRef PlanWithin(double seconds, quorl::FrameRate frameRate, double ratio, const std::string& limit) {
    tessel::debug::DebugDatabase::Instance().SetEntry("Orr.Pacewell.SyncLimit", limit);
    const auto frames = static_cast<std::uint64_t>(TickTime::FromSeconds(seconds).ToFrame64(frameRate));
    const auto edits = static_cast<std::uint64_t>(std::llround(std::fabs(ratio) * static_cast<double>(frames)));
    return PlannedAt(IrregularFrames(frames, edits), frameRate, ratio < 0 ? Snugfit::kCutPointType_Cut : Snugfit::kCutPointType_Duplicate);
}

struct Checked {
    app::LipSync sync;
    TickTime planned, aligned;
};

Checked AlignAndMeasure(const CutPointListRef& planned, const Signal& signal, double seconds, quorl::FrameRate sampleRate = kRate48k) {
    auto aligner = Snugfit::AudioCutAligner::Create(sampleRate, 2);
    auto aligned = CutPointListRef::Create();
    EXPECT_EQ(aligner->AlignCuts(planned, RenderOf(signal, sampleRate), TickTime(), TickTime::FromSeconds(seconds), aligned), Vesk::kResultSuccess);
    Checked c;
    c.sync = app::MeasureLipSync(*planned, *aligned);
    for (const CutPoint& p : *planned) c.planned += p.duration;
    for (const CutPoint& a : *aligned) c.aligned += a.duration;
    return c;
}

// Music-like: a held chord whose notes change every 0.6 s, each with an
// attack and a decay, under a little noise; no silence anywhere.
float MusicLike(std::int64_t k, std::uint32_t channel) {
    const double t = static_cast<double>(k) / 48000.0;
    const std::int64_t note = k / 28800;
    const double since = t - static_cast<double>(note) * 0.6;
    const double envelope = std::min(1.0, since / 0.02) * std::exp(-since * 2.0);
    const double f = 220.0 * std::pow(2.0, static_cast<double>((note * 5) % 12) / 12.0);
    const double chord = std::sin(2 * M_PI * f * t) + 0.6 * std::sin(2 * M_PI * f * 1.5 * t) + 0.4 * std::sin(2 * M_PI * f * 2.0 * t);
    return static_cast<float>(0.25 * envelope * chord + 0.01 * Noise(k, channel));
}

struct RateCase {
    const char* name;
    quorl::FrameRate rate;
};
const RateCase kRates[] = {
    {"23.976", quorl::kFrameRate_23976},    {"24", quorl::kFrameRate_24}, {"25", quorl::kFrameRate_25},
    {"29.97", quorl::kFrameRate_VideoNTSC}, {"50", quorl::kFrameRate_50}, {"59.94", quorl::kFrameRate_VideoNTSC_HD},
};
const double kRatios[] = {-0.10, -0.05, 0.03, 0.05};

}  // namespace

TEST_F(AudioSyncLimitTest, BroadcastBoundHeldAtEveryRateAndRatio) {
    struct {
        const char* name;
        Signal signal;
    } signals[] = {{"speech-like", SpeechLike}, {"music-like", MusicLike}};
    for (const auto& s : signals)
        for (const RateCase& r : kRates)
            for (double ratio : kRatios) {
                SCOPED_TRACE(std::string(s.name) + " at " + r.name + " fps, ratio " + std::to_string(ratio));
                const auto planned = PlanWithin(12.0, r.rate, ratio, "0.015/0.045");
                const Checked c = AlignAndMeasure(planned, s.signal, 12.0);
                EXPECT_LE(c.sync.leadMs, 15.0);
                EXPECT_LE(c.sync.lagMs, 45.0);
                // All of the picture's change is made in the sound, to within one edit.
                EXPECT_LE(std::fabs((c.planned - c.aligned).ToSeconds()), 0.016);
            }
}

TEST_F(AudioSyncLimitTest, TighterBoundsAreHonouredToTheMillisecond) {
    struct {
        const char* limit;
        double early, late;
        quorl::FrameRate rate;
        double ratio;
    } cases[] = {
        {"0.008/0.040", 8.0, 40.0, quorl::kFrameRate_VideoNTSC, -0.05},
        {"0.025/0.030", 25.0, 30.0, quorl::kFrameRate_25, 0.05},
        {"0.005/0.030", 5.0, 30.0, quorl::kFrameRate_50, -0.10},
        {"0/0.035", 0.0, 35.0, quorl::kFrameRate_VideoNTSC_HD, -0.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const auto planned = PlanWithin(10.0, c.rate, c.ratio, c.limit);
        const Checked r = AlignAndMeasure(planned, SpeechLike, 10.0);
        EXPECT_LE(r.sync.leadMs, c.early);
        EXPECT_LE(r.sync.lagMs, c.late);
    }
}

TEST_F(AudioSyncLimitTest, JoinsGoToTheQuietPlacesWithinReach) {
    // Speech-like sound, a fifth of it nearly silent: the joins sit in far
    // quieter sound than the picture's edits do.
    const auto planned = PlanWithin(20.0, quorl::kFrameRate_25, -0.05, "0.015/0.045");
    auto aligner = Snugfit::AudioCutAligner::Create(kRate48k, 2);
    auto aligned = CutPointListRef::Create();
    ASSERT_EQ(aligner->AlignCuts(planned, RenderOf(SpeechLike), TickTime(), TickTime::FromSeconds(20), aligned), Vesk::kResultSuccess);
    ASSERT_FALSE(aligned->empty());
    const auto energyAround = [](TickTime t) {
        const std::int64_t c = t.GetTicks() / kRate48k;
        double e = 0.0;
        for (std::int64_t k = c - 480; k < c + 480; ++k) e += SpeechLike(k, 0) * SpeechLike(k, 0);
        return e;
    };
    double atJoins = 0.0, atPicture = 0.0;
    for (const CutPoint& c : *aligned) atJoins += energyAround(c.time);
    for (const CutPoint& c : *planned) atPicture += energyAround(c.time);
    atJoins /= static_cast<double>(aligned->size());
    atPicture /= static_cast<double>(planned->size());
    EXPECT_LT(atJoins, 0.5 * atPicture);
}

TEST_F(AudioSyncLimitTest, RealSpeechAndMusicStayWithinTheBroadcastBound) {
    const std::string dir = testing_support::SharedMediaDir() + "/audio/";
    SNUGFIT_NEED_SHARED_MEDIA(dir);
    testing_support::TempDir tmp;
    int tried = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string file = entry.path().string();
        SCOPED_TRACE(file);
        // Decoded by the ffmpeg program to 48 kHz stereo float, at most 20 s.
        const std::string raw = tmp.File("decoded.f32");
        const auto r = testing_support::RunCommand("ffmpeg -nostdin -v error -y -i " + testing_support::Quote(file) +
                                                   " -t 20 -ac 2 -ar 48000 -f f32le " + testing_support::Quote(raw));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        std::ifstream in(raw, std::ios::binary);
        auto pcm = std::make_shared<std::vector<float>>(std::filesystem::file_size(raw) / sizeof(float));
        in.read(reinterpret_cast<char*>(pcm->data()), static_cast<std::streamsize>(pcm->size() * sizeof(float)));
        const std::int64_t count = static_cast<std::int64_t>(pcm->size() / 2);
        ASSERT_GT(count, 48000 * 5);
        const Signal signal = [pcm, count](std::int64_t k, std::uint32_t channel) {
            return k >= 0 && k < count ? (*pcm)[static_cast<std::size_t>(k * 2 + (channel & 1))] : 0.0f;
        };
        const double seconds = static_cast<double>(count) / 48000.0;
        for (const RateCase& rate : {kRates[0], kRates[2], kRates[5]})
            for (double ratio : {-0.10, -0.05, 0.03}) {
                SCOPED_TRACE(std::string(rate.name) + " fps, ratio " + std::to_string(ratio));
                const auto planned = PlanWithin(seconds, rate.rate, ratio, "0.015/0.045");
                const Checked c = AlignAndMeasure(planned, signal, seconds);
                EXPECT_LE(c.sync.leadMs, 15.0);
                EXPECT_LE(c.sync.lagMs, 45.0);
            }
        ++tried;
    }
    EXPECT_GT(tried, 0);
}

// Planned edits up to the last frames of the range, as the energy planner
// places them (up to frame N - 3, a dense run where the picture is calm): all
// the time is placed, to within one edit chunk, in bound where the room allows
// and beyond it only where nothing else fits. The range's end is the deadline
// of all the sound still owed: without it the last joins went to the quietest
// places of their windows with splices of any length, and the time ran out.
TEST_F(AudioSyncLimitTest, TimePlannedNearTheRangeEndIsAllPlaced) {
    const quorl::FrameRate k44k1 = quorl::kTicksPerSecond / 44100;
    struct {
        const char* name;
        quorl::FrameRate rate, sampleRate;
        double seconds;
        std::uint32_t type;
        std::uint64_t spacing;  // frames between the edits, the last one ...
        std::uint64_t last;     // ... this many frames before the end
        bool withinBound;
    } cases[] = {
        {"24 fps, every 6th frame to frame N-5", quorl::kFrameRate_24, k44k1, 10.0, Snugfit::kCutPointType_Cut, 6, 5, true},
        {"30 fps, every 5th frame to frame N-3", quorl::kFrameRate_30, k44k1, 8.0, Snugfit::kCutPointType_Cut, 5, 3, true},
        {"59.94 fps, every 5th frame to frame N-3", quorl::kFrameRate_VideoNTSC_HD, k44k1, 8.0, Snugfit::kCutPointType_Cut, 5, 3, true},
        // Every 3rd frame at 50 fps over the last 0.2 s: more than the sound can
        // follow in bound before the end, so it runs ahead there.
        {"50 fps, the last 0.2 s at every 3rd frame", quorl::kFrameRate_50, k44k1, 4.0, Snugfit::kCutPointType_Cut, 12, 3, false},
    };
    const struct {
        const char* name;
        Signal signal;
    } sounds[] = {{"speech-like", SpeechLike}, {"music-like", MusicLike}};
    for (const auto& c : cases)
        for (const auto& sound : sounds) {
            SCOPED_TRACE(std::string(c.name) + ", " + sound.name);
            tessel::debug::DebugDatabase::Instance().SetEntry("Orr.Pacewell.SyncLimit", "0.015/0.045");
            const auto frames = static_cast<std::uint64_t>(TickTime::FromSeconds(c.seconds).ToFrame64(c.rate));
            std::vector<std::uint64_t> at;
            for (std::uint64_t f = frames - c.last; f >= 3 && f <= frames; f -= c.spacing) at.insert(at.begin(), f);
            if (!c.withinBound) at.insert(at.end() - 1, {frames - 9, frames - 6});
            const Checked r = AlignAndMeasure(PlannedAt(at, c.rate, c.type), sound.signal, c.seconds, c.sampleRate);
            EXPECT_LE(std::fabs((r.planned - r.aligned).ToSeconds()), 0.010);
            EXPECT_LE(r.sync.lagMs, 45.0);
            if (c.withinBound) {
                EXPECT_LE(r.sync.leadMs, 15.0);
            }
        }
}
