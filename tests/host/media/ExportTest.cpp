// The exporter on real sequences of real files: timing of the output, which
// source frame each output frame shows, dissolves and crossfades, track
// order, black and silence, decoding order, refused outputs and cancelling.

#include "export/Exporter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Cantle/IAudioTransition.h"
#include "TestSupport.h"
#include "Vesk/Component.h"
#include "WriterTestSupport.h"

namespace {

using namespace writer_test;
using quorl::TickTime;
using testing_support::TempDir;

constexpr int kW = 64, kH = 48;
const TickTime kFrame(quorl::kFrameRate_25);

TickTime Frames(std::int64_t n) { return TickTime(n, quorl::kFrameRate_25); }
TickTime Samples(std::int64_t n) { return TickTime(n, quorl::kTicksPerSecond / 48000); }

// Inputs made once for the suite:
//  numbered.mp4  64x48, 25 fps, 100 frames (4 s); frame N is flat luma 16 + 2N,
//                neutral chroma, lossless H.264, so a decoded frame names its
//                own index; with a 440 Hz sine, 48 kHz stereo, AAC.
//  tone.wav      3 s, 48 kHz stereo 16-bit PCM: 440 Hz at 0.4 on the left,
//                1000 Hz at 0.3 on the right.
class ExportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        numbered_ = dir_->File("numbered.mp4");
        tone_ = dir_->File("tone.wav");
        auto r = RunCommand(
            "ffmpeg -v error -y -f lavfi -i \"nullsrc=s=64x48:r=25:d=4,format=yuv420p,"
            "geq=lum='16+2*N':cb=128:cr=128\" -f lavfi -i \"sine=f=440:r=48000:d=4\" "
            "-ac 2 -c:v libx264 -qp 0 -pix_fmt yuv420p -c:a aac -shortest " +
            Quote(numbered_));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        r = RunCommand(
            "ffmpeg -v error -y -f lavfi -i \"aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*1000*t):s=48000:d=3\" "
            "-c:a pcm_s16le " +
            Quote(tone_));
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static Vesk::InterfaceRef<Spindle::ISequence> NewSequence() {
        Spindle::SequenceSettings s;
        s.frameRate = quorl::kFrameRate_25;
        s.frameBounds = Brio::Rect{0, 0, kW, kH};
        s.audioChannels = 2;
        return Spindle::CreateSequence(s);
    }

    static std::string numbered_, tone_;
    static TempDir* dir_;
    TempDir out_;
};
std::string ExportTest::numbered_, ExportTest::tone_;
TempDir* ExportTest::dir_ = nullptr;

double MeanLuma(const std::vector<std::uint8_t>& frame) {
    double sum = 0;
    for (int i = 0; i < kW * kH; ++i) sum += frame[i];
    return sum / (kW * kH);
}

// Which input frame an output frame of numbered.mp4 shows (-1 for black).
double SourceFrameOf(const std::vector<std::uint8_t>& frame) { return (MeanLuma(frame) - 16) / 2; }

void Place(Spindle::Sequence& seq, const Brio::MediaType& type, std::size_t track, std::shared_ptr<media::Source> src, TickTime sourceIn,
           TickTime start, TickTime end) {
    seq.AddClip(type, track, Spindle::ClipPlacement{std::move(src), sourceIn, start, end});
}

void AddTransition(Spindle::Sequence& seq, const Brio::MediaType& type, std::size_t track, TickTime start, TickTime end,
                   Vesk::InterfaceRef<Vesk::VeskUnknown> object = {}) {
    seq.EditTrack(type, track, [&](std::vector<Spindle::TrackItemRecord>& items) {
        Spindle::TrackItemRecord r;
        r.kind = Spindle::kTrackItemKind_Transition;
        r.start = start;
        r.end = end;
        r.object = object;
        auto pos = std::upper_bound(items.begin(), items.end(), start, [](TickTime t, const Spindle::TrackItemRecord& x) { return t < x.start; });
        items.insert(pos, r);
    });
}

// The fitted layout of one file: one frame (and its sound) removed at 2 s, so
// the sequence is 99 frames long; every output frame must come from the
// frame the edit says, and sound and pictures must last those 99 frames.
TEST_F(ExportTest, RemovedFrameLayoutHasExactLengthAndEveryFrameFromTheRightSource) {
    auto iseq = NewSequence();
    Spindle::Sequence& seq = *Spindle::AsSequence(iseq);
    auto src = media::OpenSource(numbered_);
    for (const auto& type : {Spindle::kMediaType_Video, Spindle::kMediaType_Audio}) {
        seq.AddTrack(type);
        Place(seq, type, 0, src, Frames(0), Frames(0), Frames(50));
        Place(seq, type, 0, src, Frames(51), Frames(50), Frames(99));
    }
    const std::string out = out_.File("fitted.mp4");
    media::ExportOptions o;
    o.encode.crf = 0;
    std::vector<float> progress;
    media::ExportResult r = media::ExportSequence(seq, out, o, [&](float p) { progress.push_back(p); });
    EXPECT_FALSE(r.cancelled);
    EXPECT_TRUE(r.video && r.audio);
    EXPECT_EQ(r.frames, 99);
    EXPECT_EQ(r.samples, 99 * 1920);
    EXPECT_EQ(r.duration, Frames(99));
    ASSERT_FALSE(progress.empty());
    EXPECT_FLOAT_EQ(progress.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    StreamProbe v = Probe(out, "v:0"), a = Probe(out, "a:0");
    EXPECT_EQ(CountFrames(out), 99);
    EXPECT_NEAR(v.end, 99 * 0.04, 1e-9);
    EXPECT_LT(std::abs(a.end - v.end), 0.04);
    auto frames = DecodeYuv420(out, kW, kH, out_.path());
    ASSERT_EQ(frames.size(), 99u);
    for (int k = 0; k < 99; ++k) {
        SCOPED_TRACE("output frame " + std::to_string(k));
        EXPECT_NEAR(SourceFrameOf(frames[k]), k < 50 ? k : k + 1, 0.3);
    }
}

// A 4-frame dissolve centred on the join at 1 s between the source's first
// second and its third: the clip before runs on past its end and the clip
// after starts early, and the middle frame is the even blend of the two.
// A wrapper around the real source records what the readers were asked, to
// show that each source has one reader per media type that only moves forward.
class RecordingSource final : public media::Source {
public:
    explicit RecordingSource(std::shared_ptr<media::Source> real) : real_(std::move(real)) {}
    const media::SourceInfo& Info() const override { return real_->Info(); }
    std::unique_ptr<media::VideoReader> OpenVideo(int w, int h) override {
        ++videoReaders;
        return std::make_unique<Video>(real_->OpenVideo(w, h), videoRequests);
    }
    std::unique_ptr<media::AudioReader> OpenAudio(int rate, int channels) override {
        ++audioReaders;
        return std::make_unique<Audio>(real_->OpenAudio(rate, channels), audioRequests);
    }
    int videoReaders = 0, audioReaders = 0;
    std::vector<TickTime> videoRequests;
    std::vector<std::int64_t> audioRequests;

private:
    struct Video final : media::VideoReader {
        Video(std::unique_ptr<media::VideoReader> r, std::vector<TickTime>& log) : real(std::move(r)), log(log) {}
        bool FrameAt(TickTime t, media::VuyaFrame& out) override {
            log.push_back(t);
            return real->FrameAt(t, out);
        }
        std::shared_ptr<const media::Picture> PictureAt(TickTime t) override {
            log.push_back(t);
            return real->PictureAt(t);
        }
        std::unique_ptr<media::FrameConverter> CreateConverter() const override { return real->CreateConverter(); }
        std::unique_ptr<media::VideoReader> real;
        std::vector<TickTime>& log;
    };
    struct Audio final : media::AudioReader {
        Audio(std::unique_ptr<media::AudioReader> r, std::vector<std::int64_t>& log) : real(std::move(r)), log(log) {}
        void Read(std::int64_t start, std::int64_t count, float* const* out) override {
            log.push_back(start);
            real->Read(start, count, out);
        }
        std::unique_ptr<media::AudioReader> real;
        std::vector<std::int64_t>& log;
    };
    std::shared_ptr<media::Source> real_;
};

TEST_F(ExportTest, DissolveBlendsBothSidesFromTheirHandlesAndReadersOnlyMoveForward) {
    auto iseq = NewSequence();
    Spindle::Sequence& seq = *Spindle::AsSequence(iseq);
    auto src = std::make_shared<RecordingSource>(media::OpenSource(numbered_));
    for (const auto& type : {Spindle::kMediaType_Video, Spindle::kMediaType_Audio}) {
        seq.AddTrack(type);
        Place(seq, type, 0, src, Frames(0), Frames(0), Frames(25));
        Place(seq, type, 0, src, Frames(50), Frames(25), Frames(50));
        AddTransition(seq, type, 0, Frames(23), Frames(27));
    }
    const std::string out = out_.File("dissolve.mkv");
    media::ExportOptions o;
    o.encode.crf = 0;
    media::ExportSequence(seq, out, o);
    auto frames = DecodeYuv420(out, kW, kH, out_.path());
    ASSERT_EQ(frames.size(), 50u);
    for (int k = 20; k < 30; ++k) {
        SCOPED_TRACE("output frame " + std::to_string(k));
        const double a = 16 + 2 * k, b = 16 + 2 * (k + 25);  // the two sides at this time
        const double p = (k < 23) ? 0 : (k >= 27) ? 1 : (k - 23) / 4.0;
        EXPECT_NEAR(MeanLuma(frames[k]), a * (1 - p) + b * p, 0.51);
    }
    EXPECT_NEAR(MeanLuma(frames[25]), (66 + 116) / 2.0, 0.51) << "the middle frame is the even blend";

    EXPECT_EQ(src->videoReaders, 1);
    EXPECT_EQ(src->audioReaders, 1);
    EXPECT_TRUE(std::is_sorted(src->videoRequests.begin(), src->videoRequests.end()));
    EXPECT_TRUE(std::is_sorted(src->audioRequests.begin(), src->audioRequests.end()));
}

// Repeating frames sends the clip after the join back into material already
// shown: that must come from what was kept, not from a reader going back.
TEST_F(ExportTest, RepeatedFramesWithADissolveStillReadForwardOnly) {
    auto iseq = NewSequence();
    Spindle::Sequence& seq = *Spindle::AsSequence(iseq);
    auto src = std::make_shared<RecordingSource>(media::OpenSource(numbered_));
    seq.AddTrack(Spindle::kMediaType_Video);
    // Three frames (22, 23, 24) repeated at the join at frame 25, with a 4-frame dissolve.
    Place(seq, Spindle::kMediaType_Video, 0, src, Frames(0), Frames(0), Frames(25));
    Place(seq, Spindle::kMediaType_Video, 0, src, Frames(22), Frames(25), Frames(40));
    AddTransition(seq, Spindle::kMediaType_Video, 0, Frames(23), Frames(27));
    const std::string out = out_.File("repeat.mkv");
    media::ExportOptions o;
    o.encode.crf = 0;
    media::ExportSequence(seq, out, o);
    auto frames = DecodeYuv420(out, kW, kH, out_.path());
    ASSERT_EQ(frames.size(), 40u);
    for (int k = 20; k < 40; ++k) {
        SCOPED_TRACE("output frame " + std::to_string(k));
        const double a = 16 + 2 * k, b = 16 + 2 * (k - 3);
        const double p = (k < 23) ? 0 : (k >= 27) ? 1 : (k - 23) / 4.0;
        EXPECT_NEAR(MeanLuma(frames[k]), a * (1 - p) + b * p, 0.51);
    }
    EXPECT_EQ(src->videoReaders, 1);
    EXPECT_TRUE(std::is_sorted(src->videoRequests.begin(), src->videoRequests.end()));
}

// A crossfade whose gains are easy to tell apart from any built-in curve:
// the sound fading out keeps 1 - t, the sound fading in only t / 2.
class KnownGainsFade final : public Vesk::CountedObject<KnownGainsFade, Cantle::IAudioTransition> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<KnownGainsFade> table[] = {
            Vesk::Entry<KnownGainsFade, Cantle::IAudioTransition>(Cantle::IAudioTransition::kIID),
            Vesk::Entry<KnownGainsFade, Cantle::IAudioTransition>(Vesk::kIID_VeskUnknown)};
        return table;
    }
    void GetGains(float t, float* fadingOut, float* fadingIn) override {
        *fadingOut = 1.0f - t;
        *fadingIn = 0.5f * t;
    }
};

// Audio only: two stretches of tone.wav joined at 1 s (sample 48000) with a
// 960-sample crossfade. Every output sample must be the gain-weighted sum of
// the two sides, and the file exactly as long as the sequence.
TEST_F(ExportTest, AudioOnlyCrossfadeFollowsTheTransitionsOwnGains) {
    auto iseq = NewSequence();
    Spindle::Sequence& seq = *Spindle::AsSequence(iseq);
    auto src = media::OpenSource(tone_);
    seq.AddTrack(Spindle::kMediaType_Audio);
    const std::int64_t join = 48000, bIn = 60007, len = 90000, ts = join - 480, te = join + 480;
    Place(seq, Spindle::kMediaType_Audio, 0, src, Samples(0), Samples(0), Samples(join));
    Place(seq, Spindle::kMediaType_Audio, 0, src, Samples(bIn), Samples(join), Samples(len));
    AddTransition(seq, Spindle::kMediaType_Audio, 0, Samples(ts), Samples(te), Vesk::CreateCounted<Cantle::IAudioTransition, KnownGainsFade>());
    const std::string out = out_.File("crossfade.wav");
    media::ExportResult r = media::ExportSequence(seq, out);
    EXPECT_FALSE(r.video);
    EXPECT_TRUE(r.audio);
    EXPECT_EQ(r.samples, len);

    std::vector<float> source = DecodeAudio(tone_, out_.path());
    std::vector<float> got = DecodeAudio(out, out_.path());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(2 * len));
    double worst = 0;
    std::int64_t worstAt = -1;
    for (std::int64_t n = 0; n < len; ++n) {
        for (int c = 0; c < 2; ++c) {
            const double a = (n < te) ? source[2 * n + c] : 0.0;
            const double b = (n >= ts) ? source[2 * (n - join + bIn) + c] : 0.0;
            double ga = n < join ? 1 : 0, gb = n < join ? 0 : 1;
            if (n >= ts && n < te) {
                const double t = static_cast<double>(n - ts) / (te - ts);
                ga = 1 - t;
                gb = 0.5 * t;
            }
            const double want = ga * a + gb * b;
            const double err = std::abs(want - got[2 * n + c]);
            if (err > worst) {
                worst = err;
                worstAt = n;
            }
        }
    }
    // 16-bit output: half a step of rounding, plus the single-precision gains.
    EXPECT_LT(worst, 1.5 / 32768) << "at sample " << worstAt;
}

// Two video tracks: the upper one wins where it has a clip, the lower shows
// elsewhere, and black where neither has one: here after 20 frames, where
// the sound (30 frames) still runs and sets the length.
TEST_F(ExportTest, TopmostTrackWinsAndGapsAreBlack) {
    auto iseq = NewSequence();
    Spindle::Sequence& seq = *Spindle::AsSequence(iseq);
    auto src = media::OpenSource(numbered_);
    seq.AddTrack(Spindle::kMediaType_Video);
    seq.AddTrack(Spindle::kMediaType_Video);
    seq.AddTrack(Spindle::kMediaType_Audio);
    Place(seq, Spindle::kMediaType_Video, 0, src, Frames(0), Frames(0), Frames(20));
    Place(seq, Spindle::kMediaType_Video, 1, src, Frames(80), Frames(5), Frames(10));
    Place(seq, Spindle::kMediaType_Audio, 0, src, Frames(0), Frames(0), Frames(30));
    const std::string out = out_.File("layers.mp4");
    media::ExportOptions o;
    o.encode.crf = 0;
    media::ExportResult r = media::ExportSequence(seq, out, o);
    EXPECT_EQ(r.frames, 30);
    auto frames = DecodeYuv420(out, kW, kH, out_.path());
    ASSERT_EQ(frames.size(), 30u);
    for (int k = 0; k < 30; ++k) {
        SCOPED_TRACE("output frame " + std::to_string(k));
        const double want = k < 5 ? k : k < 10 ? 80 + (k - 5) : k;
        if (k >= 20) {
            EXPECT_NEAR(MeanLuma(frames[k]), 16, 0.3) << "black";
        } else {
            EXPECT_NEAR(SourceFrameOf(frames[k]), want, 0.3);
        }
    }
    EXPECT_LT(std::abs(Probe(out, "a:0").end - 30 * 0.04), 0.04);

    // The same sequence into a sound-only type: no picture stream at all.
    const std::string m4a = out_.File("layers.m4a");
    r = media::ExportSequence(seq, m4a);
    EXPECT_FALSE(r.video);
    EXPECT_EQ(r.samples, 30 * 1920);
    EXPECT_FALSE(Probe(m4a, "v:0").present);
    EXPECT_LT(std::abs(Probe(m4a, "a:0").end - 30 * 0.04), 0.04);
}

TEST_F(ExportTest, RefusedOutputsLeaveNothingBehind) {
    auto iseq = NewSequence();
    Spindle::Sequence& seq = *Spindle::AsSequence(iseq);
    auto src = media::OpenSource(numbered_);
    seq.AddTrack(Spindle::kMediaType_Video);
    Place(seq, Spindle::kMediaType_Video, 0, src, Frames(0), Frames(0), Frames(10));
    const auto inputs = FolderListing(dir_->path());
    const auto size = std::filesystem::file_size(numbered_);
    for (const std::string& target : {numbered_, dir_->File("./numbered.mp4"), out_.File("no/such/folder/x.mp4")}) {
        SCOPED_TRACE(target);
        try {
            media::ExportSequence(seq, target);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(target, 0), 0u) << e.what();
        }
    }
    EXPECT_EQ(FolderListing(dir_->path()), inputs);
    EXPECT_EQ(std::filesystem::file_size(numbered_), size);
    EXPECT_TRUE(FolderListing(out_.path()).empty());
}

TEST_F(ExportTest, CancelEndsPromptlyAndLeavesNoFile) {
    auto iseq = NewSequence();
    Spindle::Sequence& seq = *Spindle::AsSequence(iseq);
    auto src = media::OpenSource(numbered_);
    for (const auto& type : {Spindle::kMediaType_Video, Spindle::kMediaType_Audio}) {
        seq.AddTrack(type);
        Place(seq, type, 0, src, Frames(0), Frames(0), Frames(100));
    }
    for (const char* name : {"cancel.mp4", "cancel.wav"}) {
        SCOPED_TRACE(name);
        std::atomic<bool> cancel{false};
        int callsAfterCancel = 0;
        media::ExportResult r = media::ExportSequence(
            seq, out_.File(name), {},
            [&](float p) {
                if (cancel) ++callsAfterCancel;
                if (p >= 0.3f) cancel = true;
            },
            &cancel);
        EXPECT_TRUE(r.cancelled);
        EXPECT_EQ(callsAfterCancel, 0) << "nothing more is rendered once the flag is seen";
        EXPECT_TRUE(FolderListing(out_.path()).empty());
    }
}

// Copying an intra source's coded pictures, with the dissolve's pictures
// coded on threads beside them: cancelling stops it the same way.
TEST_F(ExportTest, CancelWhileCopyingCodedPicturesLeavesNoFile) {
    const std::string in = out_.File("intra.mkv");
    auto made = RunCommand("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x48:r=25:d=4 -c:v mjpeg -q:v 3 " + Quote(in));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    auto iseq = NewSequence();
    Spindle::Sequence& seq = *Spindle::AsSequence(iseq);
    auto src = media::OpenSource(in);
    ASSERT_TRUE(src->EveryPictureCleanStart());
    seq.AddTrack(Spindle::kMediaType_Video);
    Place(seq, Spindle::kMediaType_Video, 0, src, Frames(0), Frames(0), Frames(25));
    Place(seq, Spindle::kMediaType_Video, 0, src, Frames(26), Frames(25), Frames(99));
    AddTransition(seq, Spindle::kMediaType_Video, 0, Frames(23), Frames(27));
    media::ExportOptions o;
    o.copyPictures = true;
    const media::ExportResult whole = media::ExportSequence(seq, out_.File("whole.mkv"), o);
    EXPECT_EQ(whole.frames, 99);
    EXPECT_EQ(whole.copiedFrames, 95) << "the 4 frames of the dissolve are made";
    std::filesystem::remove(out_.File("whole.mkv"));
    std::atomic<bool> cancel{false};
    const media::ExportResult r = media::ExportSequence(
        seq, out_.File("cancel.mkv"), o, [&](float p) { cancel = cancel || p >= 0.3f; }, &cancel);
    EXPECT_TRUE(r.cancelled);
    EXPECT_TRUE(FolderListing(out_.path()) == std::vector<std::string>{"intra.mkv"});
}

// Every frame of the first video stream as raw 10-bit 4:2:2 samples, decoded by ffmpeg.
std::vector<std::vector<std::uint16_t>> DecodeYuv422p10(const std::string& file, const std::string& folder) {
    const std::string raw = (std::filesystem::path(folder) / "decoded.raw").string();
    auto r = RunCommand("ffmpeg -v error -y -i " + Quote(file) + " -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt yuv422p10le " + Quote(raw));
    std::vector<std::vector<std::uint16_t>> frames;
    if (r.exitCode != 0) {
        ADD_FAILURE() << r.output;
        return frames;
    }
    const std::size_t samples = static_cast<std::size_t>(kW) * kH * 2;
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::uint16_t> buf(samples);
    while (in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(samples * 2))) frames.push_back(buf);
    std::filesystem::remove(raw);
    return frames;
}

// A 10-bit 4:2:2 source written with an encoder that takes 10-bit 4:2:2
// (lossless FFV1): frames outside the dissolve are the decoded source frames
// sample for sample, and each dissolve frame is the 8.8 fixed-point blend of
// its two sides computed on the 10-bit samples themselves.
TEST_F(ExportTest, DeepPicturesLeaveAsTheyCameAndDissolveAtTheirOwnDepth) {
    // 64x48 testsrc2 at 25 fps, 2 s, FFV1 10-bit 4:2:2.
    const std::string in = out_.File("deep.mkv");
    auto made = RunCommand("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x48:r=25:d=2 -c:v ffv1 -pix_fmt yuv422p10le " + Quote(in));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    auto iseq = NewSequence();
    Spindle::Sequence& seq = *Spindle::AsSequence(iseq);
    auto src = media::OpenSource(in);
    seq.AddTrack(Spindle::kMediaType_Video);
    // Frame 25 removed, with a 4-frame dissolve over the join.
    Place(seq, Spindle::kMediaType_Video, 0, src, Frames(0), Frames(0), Frames(25));
    Place(seq, Spindle::kMediaType_Video, 0, src, Frames(26), Frames(25), Frames(49));
    AddTransition(seq, Spindle::kMediaType_Video, 0, Frames(23), Frames(27));
    const std::string out = out_.File("deep-out.mkv");
    media::ExportOptions o;
    o.encode.videoCodec = "ffv1";
    media::ExportSequence(seq, out, o);
    EXPECT_EQ(Probe(out, "v:0").pixelFormat, "yuv422p10le");
    const auto source = DecodeYuv422p10(in, out_.path());
    const auto output = DecodeYuv422p10(out, out_.path());
    ASSERT_EQ(source.size(), 50u);
    ASSERT_EQ(output.size(), 49u);
    for (int k = 0; k < 49; ++k) {
        SCOPED_TRACE("output frame " + std::to_string(k));
        const auto& a = source[static_cast<std::size_t>(k)];  // the clip before the join, on its handle past 25
        const auto& b = source[static_cast<std::size_t>(k + 1)];
        if (k < 23 || k >= 27) {
            EXPECT_TRUE(output[static_cast<std::size_t>(k)] == (k < 23 ? a : b));
            continue;
        }
        const int wb = static_cast<int>((k - 23) / 4.0f * 256.0f + 0.5f), wa = 256 - wb;
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < a.size(); ++i)
            wrong += output[static_cast<std::size_t>(k)][i] != static_cast<std::uint16_t>((a[i] * wa + b[i] * wb + 128) >> 8);
        EXPECT_EQ(wrong, 0u);
    }
}

}  // namespace
