// Spindle::SequenceFromSources on files made here by the ffmpeg program.

#include <gtest/gtest.h>

#include "../../TestSupport.h"
#include "Spindle/SourceSequence.h"
#include "media/read/Placeable.h"
#include "media/read/Source.h"

namespace quorl {
// It has to stand in TickTime's own namespace for GoogleTest to find it by argument lookup;
// failures then show ticks.
void PrintTo(const TickTime& t, std::ostream* os) { *os << t.GetTicks() << " ticks"; }
}  // namespace quorl

namespace {

using quorl::TickTime;
using Spindle::kMediaType_Audio;
using Spindle::kMediaType_Video;

constexpr quorl::FrameRate kFrame = quorl::kFrameRate_25;
// Rates are ticks per unit, and 48000 divides the ticks of a second without remainder, so sample
// positions are exact. One frame at 25 fps is 1920 samples.
constexpr quorl::FrameRate kSample = quorl::kTicksPerSecond / 48000;
TickTime Frames(std::int64_t n) { return TickTime(n, kFrame); }
TickTime Samples(std::int64_t n) { return TickTime(n, kSample); }

// A clip as {source index, source in, start, end, link}, to compare a track in one go.
struct Placed {
    // The position in the list of sources given to Track, which reads better in a failure than a
    // pointer.
    int source;
    TickTime in, start, end;
    std::uint64_t link;
    friend bool operator==(const Placed&, const Placed&) = default;
};
void PrintTo(const Placed& p, std::ostream* os) {
    *os << "{source " << p.source << ", in " << p.in.GetTicks() << ", [" << p.start.GetTicks() << ", " << p.end.GetTicks() << "), link " << p.link
        << "}";
}

// Fixtures (PCM sound, so lengths are exact to the sample):
//   av.mov     64x36 testsrc at 25 fps for 1 s, 48 kHz stereo tone for 1.3 s: sound runs 0.3 s past the pictures
//   tone.wav   48 kHz stereo tone, 24505 samples (0.5105 s: not whole frames)
//   short.mov  64x36 at 25 fps for 1 s, 48 kHz stereo tone for 0.5 s: silence after the sound
//   odd.wav    11 kHz mono tone, 0.2 s: a rate that is not a whole number of ticks per sample
class SourceSequenceTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the ffmpeg program makes each file a single time and the
    // tests share them.
    static void SetUpTestSuite() {
        dir = new testing_support::TempDir;
        const std::string pictures = "-f lavfi -i testsrc=size=64x36:rate=25:duration=1 ";
        // The sine source is mono; -ac 2 makes it stereo.
        const auto tone = [](const char* d) { return std::string("-f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=") + d + "\" -ac 2 "; };
        for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
                 {"av.mov", pictures + tone("1.3") + "-c:v mpeg4 -c:a pcm_s16le"},
                 {"tone.wav", "-f lavfi -i \"sine=frequency=440:sample_rate=48000\" -ac 2 -af atrim=end_sample=24505 -c:a pcm_s16le"},
                 {"short.mov", pictures + tone("0.5") + "-c:v mpeg4 -c:a pcm_s16le"},
                 {"odd.wav", "-f lavfi -i \"sine=frequency=440:sample_rate=11000:duration=0.2\" -c:a pcm_s16le"}}) {
            auto r = testing_support::RunCommand("ffmpeg -nostdin -v error -y " + args + " " + testing_support::Quote(dir->File(name)));
            // A failed command names its fixture and shows what ffmpeg printed.
            ASSERT_EQ(r.exitCode, 0) << name << ": " << r.output;
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // The order of the names is the order in which the inputs are laid out, and so the index that
    // Track reports.
    std::vector<std::shared_ptr<media::Source>> Open(const std::vector<std::string>& names) {
        std::vector<std::shared_ptr<media::Source>> out;
        for (const auto& n : names) out.push_back(media::OpenSource(dir->File(n)));
        return out;
    }
    static std::vector<Placed> Track(const Spindle::SourceSequence& s, const Brio::MediaType& type,
                                     const std::vector<std::shared_ptr<media::Source>>& sources) {
        std::vector<Placed> out;
        for (const auto& c : s.model->Clips(type, 0)) {
            // A clip whose source is not in the list gets an index equal to the list's size, which
            // matches no expected value.
            const auto it = std::find(sources.begin(), sources.end(), c.source);
            out.push_back({static_cast<int>(it - sources.begin()), c.sourceIn, c.start, c.end, c.link});
        }
        return out;
    }
    // A pointer, so that the directory is created and deleted with the suite and not with the
    // program's static objects.
    static testing_support::TempDir* dir;
};
testing_support::TempDir* SourceSequenceTest::dir = nullptr;

// The fixtures are what the cases below are worked out from.
TEST_F(SourceSequenceTest, FixturesHaveTheirStatedLengths) {
    const auto s = Open({"av.mov", "tone.wav", "short.mov"});
    EXPECT_EQ(s[0]->Info().videoStart, TickTime());
    EXPECT_EQ(s[0]->Info().videoDuration, Frames(25));
    // 1.3 s at 48000 samples a second is 62400 samples, and the 0.5 s of short.mov below is 24000.
    EXPECT_EQ(s[0]->Info().audioDuration, Samples(62400));
    EXPECT_EQ(s[1]->Info().audioDuration, Samples(24505));
    EXPECT_EQ(s[2]->Info().audioDuration, Samples(24000));
}

// With pictures asked for, an input that has them lasts as long as they do, and its sound is cut
// to fit. An input with sound alone lasts as long as its sound, and the next input waits for a
// whole frame.
TEST_F(SourceSequenceTest, PicturesGiveEachInputItsLengthAndInputsStartOnFrames) {
    const auto sources = Open({"av.mov", "tone.wav", "short.mov"});
    const Spindle::SourceSequence s = Spindle::SequenceFromSources(media::Placeable(sources));
    ASSERT_TRUE(s.model);
    EXPECT_TRUE(s.video && s.audio);
    const Spindle::SequenceSettings& settings = s.model->Settings();
    EXPECT_EQ(settings.frameRate, kFrame);
    EXPECT_EQ(settings.frameBounds, (Brio::Rect{0, 0, 64, 36}));
    EXPECT_EQ(settings.audioSampleRate, kSample);
    EXPECT_EQ(settings.audioChannels, 2u);
    // tone.wav ends 0.5105 s after 1 s, between frames 37 and 38: short.mov starts at frame 38.
    EXPECT_EQ(s.starts, (std::vector<TickTime>{TickTime(), Frames(25), Frames(38)}));
    // tone.wav keeps its exact length of 24505 samples, about 12.76 frames. Only the start of the
    // next input is rounded up, from 37.76 to 38, which leaves a short gap between the two.
    EXPECT_EQ(s.lengths, (std::vector<TickTime>{Frames(25), Samples(24505), Frames(25)}));
    // The 25 frames of av.mov hold 48000 samples, so 62400 - 48000 = 14400 samples of its sound
    // are left out.
    EXPECT_EQ(s.soundLeftOut, (std::vector<TickTime>{Samples(14400), TickTime(), TickTime()}));
    // Links count inputs, not clips: tone.wav uses up link 2 although it places no picture, so
    // short.mov has link 3 on both tracks.
    EXPECT_EQ(Track(s, kMediaType_Video, sources),
              (std::vector<Placed>{{0, TickTime(), TickTime(), Frames(25), 1}, {2, TickTime(), Frames(38), Frames(63), 3}}));
    // The sound of short.mov stops after 24000 samples, 12.5 frames in, and is not stretched to
    // the end of its pictures at frame 63.
    EXPECT_EQ(Track(s, kMediaType_Audio, sources), (std::vector<Placed>{{0, TickTime(), TickTime(), Frames(25), 1},
                                                                        {1, TickTime(), Frames(25), Frames(25) + Samples(24505), 2},
                                                                        {2, TickTime(), Frames(38), Frames(38) + Samples(24000), 3}}));
}

// Without pictures nothing shortens the sound and no start is rounded to a frame, so each input
// begins on the sample where the last one ended: 62400, then 62400 + 24505 = 86905, then 86905 +
// 24000 = 110905.
TEST_F(SourceSequenceTest, SoundAloneKeepsAllOfItsSoundOnTheSampleGrid) {
    const auto sources = Open({"av.mov", "tone.wav", "short.mov"});
    const Spindle::SourceSequence s = Spindle::SequenceFromSources(media::Placeable(sources), {.video = false, .audio = true});
    EXPECT_FALSE(s.video);
    EXPECT_EQ(s.model->TrackCount(kMediaType_Video), 0u);
    EXPECT_EQ(s.soundLeftOut, (std::vector<TickTime>{TickTime(), TickTime(), TickTime()}));
    EXPECT_EQ(Track(s, kMediaType_Audio, sources), (std::vector<Placed>{{0, TickTime(), TickTime(), Samples(62400), 1},
                                                                        {1, TickTime(), Samples(62400), Samples(86905), 2},
                                                                        {2, TickTime(), Samples(86905), Samples(110905), 3}}));
}

TEST_F(SourceSequenceTest, PicturesAloneHaveNoSoundTrack) {
    const auto sources = Open({"av.mov", "tone.wav", "short.mov"});
    const Spindle::SourceSequence s = Spindle::SequenceFromSources(media::Placeable(sources), {.video = true, .audio = false});
    EXPECT_FALSE(s.audio);
    EXPECT_EQ(s.model->TrackCount(kMediaType_Audio), 0u);
    // tone.wav places no clip here but still takes up its time, so short.mov starts at frame 38
    // just as it does with sound.
    EXPECT_EQ(s.starts, (std::vector<TickTime>{TickTime(), Frames(25), Frames(38)}));
    EXPECT_EQ(Track(s, kMediaType_Video, sources),
              (std::vector<Placed>{{0, TickTime(), TickTime(), Frames(25), 1}, {2, TickTime(), Frames(38), Frames(63), 3}}));
}

TEST_F(SourceSequenceTest, RefusesWhatItCannotPlace) {
    // Passes only if a std::runtime_error is thrown whose message contains the text. A call that
    // returns is reported as a failure, and an exception of another type leaves the lambda and
    // fails the test.
    const auto expectError = [](const std::vector<std::shared_ptr<media::Source>>& sources, Spindle::SourceTracks tracks, const std::string& text) {
        try {
            Spindle::SequenceFromSources(media::Placeable(sources), tracks);
            ADD_FAILURE() << "no error; expected one with \"" << text << "\"";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    };
    expectError(Open({"tone.wav"}), {.video = true, .audio = false}, "the inputs have no video");
    // The tracks are left at their defaults here, which ask for sound, so the rate is checked and
    // the message names the file at fault.
    expectError(Open({"odd.wav"}), {}, "odd.wav: a sample rate of 11000 Hz is not supported");
    expectError({}, {}, "the inputs have neither video nor audio");
    // The odd rate only counts where the sound is asked for.
    EXPECT_NO_THROW(Spindle::SequenceFromSources(media::Placeable(Open({"short.mov", "odd.wav"})), {.video = true, .audio = false}));
}

}  // namespace
