// Pictures rendered in segments and joined by copying their coded pictures:
// where the boundaries may lie, that a lossless output joined so is the one
// pass's frame for frame and sample for sample, that the pieces work one at
// a time as separate tasks would run them, and that a join of pieces that do
// not belong together is refused with nothing written.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestSupport.h"
#include "WriterTestSupport.h"
#include "export/Exporter.h"
#include "media/write/SegmentFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace writer_test;
using quorl::TickTime;
using testing_support::TempDir;

TickTime Frames(std::int64_t n) { return TickTime(n, quorl::kFrameRate_25); }

// Every decoded frame and sample of every stream, hashed one by one (ffmpeg's
// framemd5 with the stream descriptions): equal texts, equal pictures and sound.
std::string DecodedHashes(const std::string& file) {
    auto r = RunCommand("ffmpeg -v error -i " + Quote(file) + " -map 0 -f framemd5 -");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
}

// Decoding times of the video packets, in file order.
std::vector<std::int64_t> VideoDts(const std::string& file) {
    auto r = RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=dts -of csv=p=0 " + Quote(file));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::int64_t> dts;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) dts.push_back(std::stoll(line));
    return dts;
}

// Inputs made once for the suite: 8 s of 64x48 25 fps numbered pictures
// (flat luma 16 + N) with a sine, as FFV1 and 24-bit PCM in Matroska (kept
// lossless in a .mkv output) and as H.264 with AAC.
class SegmentExportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        lossless_ = dir_->File("numbered.mkv");
        coded_ = dir_->File("numbered.mp4");
        const std::string inputs =
            "ffmpeg -v error -y -f lavfi -i \"nullsrc=s=64x48:r=25:d=8,format=yuv420p,geq=lum='16+N':cb=128:cr=128\" "
            "-f lavfi -i \"sine=f=440:r=48000:d=8\" -ac 2 ";
        auto r = RunCommand(inputs + "-c:v ffv1 -c:a pcm_s24le " + Quote(lossless_));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        r = RunCommand(inputs + "-c:v libx264 -preset ultrafast -qp 0 -c:a aac " + Quote(coded_));
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // What a fit makes of the input: clips of 9 to 13 frames, each a few
    // frames further on in the source than the last ended, joined by 4-frame
    // dissolves wherever `dissolveEvery` says (every join for 1), the sound
    // cut at the same places; 190 frames in all (at 25 fps: the sequence's
    // `rate` may be another).
    static Vesk::InterfaceRef<Spindle::ISequence> Fitted(const std::string& input, int dissolveEvery, quorl::FrameRate rate = quorl::kFrameRate_25) {
        Spindle::SequenceSettings settings;
        settings.frameRate = rate;
        settings.frameBounds = Brio::Rect{0, 0, 64, 48};
        settings.audioChannels = 2;
        auto iseq = Spindle::CreateSequence(settings);
        Spindle::Sequence& seq = *Spindle::AsSequence(iseq);
        auto src = media::OpenSource(input);
        std::vector<TickTime> joins;
        for (const auto& type : {Spindle::kMediaType_Video, Spindle::kMediaType_Audio}) {
            seq.AddTrack(type);
            std::int64_t at = 0, from = 0;
            for (int k = 0; at < 190; ++k) {
                const std::int64_t length = std::min<std::int64_t>(9 + k % 5, 190 - at);
                seq.AddClip(type, 0, Spindle::ClipPlacement{src, Frames(from), Frames(at), Frames(at + length)});
                at += length;
                from += length + 1;
                if (at < 190 && k % dissolveEvery == 0 && type == Spindle::kMediaType_Video) joins.push_back(Frames(at));
            }
            for (TickTime join : joins)
                seq.EditTrack(type, 0, [&](std::vector<Spindle::TrackItemRecord>& items) {
                    Spindle::TrackItemRecord r;
                    r.kind = Spindle::kTrackItemKind_Transition;
                    r.start = join - Frames(2);
                    r.end = join + Frames(2);
                    auto pos = std::upper_bound(items.begin(), items.end(), r.start,
                                                [](TickTime t, const Spindle::TrackItemRecord& x) { return t < x.start; });
                    items.insert(pos, r);
                });
        }
        return iseq;
    }

    static std::string lossless_, coded_;
    static TempDir* dir_;
    TempDir out_;
};
std::string SegmentExportTest::lossless_, SegmentExportTest::coded_;
TempDir* SegmentExportTest::dir_ = nullptr;

// Boundaries of a sequence dense with dissolves: they cover the output in
// order, none lies on an edit or in a transition, the same sequence gives
// the same plan, and a short output or a count of one is a single segment.
TEST_F(SegmentExportTest, PlannedBoundariesCoverTheOutputAndAvoidEditsAndTransitions) {
    for (int dissolveEvery : {1, 2}) {
        SCOPED_TRACE("a dissolve at every " + std::to_string(dissolveEvery) + " joins");
        auto iseq = Fitted(lossless_, dissolveEvery);
        const Spindle::Sequence& seq = *Spindle::AsSequence(iseq);
        for (int count : {2, 3, 7}) {
            SCOPED_TRACE(std::to_string(count) + " segments asked for");
            media::SegmentPlanOptions o;
            o.minimumFrames = 20;
            const auto ranges = media::PlanRenderSegments(seq, count, o);
            ASSERT_EQ(ranges.size(), static_cast<std::size_t>(count));
            EXPECT_EQ(ranges.front().first, 0);
            EXPECT_EQ(ranges.back().end, 190);
            for (std::size_t i = 0; i + 1 < ranges.size(); ++i) EXPECT_EQ(ranges[i].end, ranges[i + 1].first);
            const auto clips = seq.Clips(Spindle::kMediaType_Video, 0);
            const auto transitions = seq.Transitions(Spindle::kMediaType_Video, 0);
            for (std::size_t i = 1; i < ranges.size(); ++i) {
                const std::int64_t b = ranges[i].first;
                SCOPED_TRACE("boundary at frame " + std::to_string(b));
                EXPECT_GE(ranges[i - 1].Frames(), 10);
                for (const auto& c : clips) EXPECT_NE(c.start, Frames(b)) << "on an edit";
                for (const auto& t : transitions) EXPECT_FALSE(t.start < Frames(b + 1) && t.end > Frames(b - 1)) << "touches a transition";
            }
            EXPECT_EQ(media::PlanRenderSegments(seq, count, o), ranges);
        }
        EXPECT_EQ(media::PlanRenderSegments(seq, 1).size(), 1u);
        EXPECT_EQ(media::PlanRenderSegments(seq, 200).size(), 3u) << "no segment under 2 s: 190 frames hold three";
    }
}

// A lossless output (FFV1 and 24-bit PCM in Matroska) rendered in segments
// at once is the one pass's, every decoded frame and sample; so is the same
// done one task at a time (plan, each segment, join), and a re-run of a
// segment gives the same file. The joined pictures start a new closed group
// at each boundary and their decoding times only grow.
TEST_F(SegmentExportTest, LosslessSegmentedOutputIsTheOnePassFrameForFrame) {
    auto iseq = Fitted(lossless_, 2);
    Spindle::Sequence& seq = *Spindle::AsSequence(iseq);
    const std::string one = out_.File("one.mkv"), threaded = out_.File("threaded.mkv"), tasks = out_.File("tasks.mkv");
    media::ExportOptions o;
    EXPECT_EQ(media::SegmentJoinRefusal(seq, one, o), "");
    const media::ExportResult whole = media::ExportSequence(seq, one, o);
    o.renderSegments = 3;
    std::vector<float> progress;
    const media::ExportResult joined = media::ExportSequence(seq, threaded, o, [&](float p) { progress.push_back(p); });
    EXPECT_EQ(joined.frames, whole.frames);
    EXPECT_EQ(joined.samples, whole.samples);
    EXPECT_EQ(joined.frames, 190);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_FLOAT_EQ(progress.back(), 1.0f);
    EXPECT_EQ(FolderListing(out_.path()), (std::vector<std::string>{"one.mkv", "threaded.mkv"})) << "the segments' folder is removed";
    const std::string reference = DecodedHashes(one);
    EXPECT_EQ(DecodedHashes(threaded), reference);

    // As separate tasks would: each segment on its own, then the join.
    const auto ranges = media::PlanRenderSegments(seq, 3);
    ASSERT_EQ(ranges.size(), 3u);
    media::ExportOptions piece;
    piece.joinedOutput = tasks;
    piece.encode.threads = 2;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        files.push_back(out_.File("segment-" + std::to_string(i) + ".seg"));
        const media::ExportResult r = media::ExportVideoSegment(seq, ranges[i], files.back(), piece);
        EXPECT_EQ(r.frames, ranges[i].Frames());
    }
    const std::string firstPiece = testing_support::ReadAll(files[0]);
    media::ExportVideoSegment(seq, ranges[0], files[0], piece);
    EXPECT_EQ(testing_support::ReadAll(files[0]), firstPiece) << "a re-run gives the same segment";
    const media::ExportResult r = media::ExportJoined(seq, tasks, files, piece);
    EXPECT_EQ(r.frames, 190);
    EXPECT_EQ(r.samples, whole.samples);
    EXPECT_EQ(DecodedHashes(tasks), reference);
    const auto dts = VideoDts(tasks);
    EXPECT_EQ(dts.size(), 190u);
    for (std::size_t i = 1; i < dts.size(); ++i) EXPECT_LT(dts[i - 1], dts[i]) << "packet " << i;
}

// H.264 with B-frames: each segment is its own encode, opening with a
// keyframe; joined, the decoding times run on across every boundary (the
// encoder's delay is the same in each), the file decodes without an error
// and shows the one pass's frames (numbered pictures: each frame's mean
// luma names its source frame, or the blend of two in a dissolve).
TEST_F(SegmentExportTest, H264SegmentsJoinWithRisingDecodingTimes) {
    auto iseq = Fitted(coded_, 2);
    Spindle::Sequence& seq = *Spindle::AsSequence(iseq);
    const std::string one = out_.File("one.mp4"), joined = out_.File("joined.mp4");
    media::ExportOptions o;
    o.encode.crf = 16;              // x264 codes lossless pictures without B-frames
    o.encode.preset = "superfast";  // B-frames, unlike ultrafast
    media::ExportSequence(seq, one, o);
    o.renderSegments = 3;
    media::ExportSequence(seq, joined, o);
    auto keys = RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts,flags -of csv=p=0 " + Quote(joined));
    ASSERT_EQ(keys.exitCode, 0) << keys.output;
    int keyframes = 0;
    std::istringstream lines(keys.output);
    for (std::string line; std::getline(lines, line);) keyframes += line.find('K') != std::string::npos;
    EXPECT_GE(keyframes, 3);
    const auto dts = VideoDts(joined);
    ASSERT_EQ(dts.size(), 190u);
    EXPECT_LT(dts.front(), 0) << "B-frames delay the first picture's decoding";
    // One frame apart throughout, across the boundaries too.
    for (std::size_t i = 1; i < dts.size(); ++i) EXPECT_EQ(dts[i] - dts[i - 1], dts[1] - dts[0]) << "packet " << i;
    EXPECT_GT(dts[1] - dts[0], 0);
    auto decode = RunCommand("ffmpeg -v error -xerror -i " + Quote(joined) + " -f null -");
    EXPECT_EQ(decode.exitCode, 0) << decode.output;
    EXPECT_EQ(decode.output, "");
    const auto a = DecodeYuv420(one, 64, 48, out_.path()), b = DecodeYuv420(joined, 64, 48, out_.path());
    ASSERT_EQ(a.size(), 190u);
    ASSERT_EQ(b.size(), 190u);
    const auto meanLuma = [](const std::vector<std::uint8_t>& f) {
        double sum = 0;
        for (int i = 0; i < 64 * 48; ++i) sum += f[i];
        return sum / (64 * 48);
    };
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(meanLuma(b[k]), meanLuma(a[k]), 0.75) << "output frame " << k;
}

// Cancelled while the segments render, or failing in one of them (an
// unreadable source), the export leaves nothing: no output, no segments.
TEST_F(SegmentExportTest, CancelledOrFailedSegmentedExportLeavesNothing) {
    auto iseq = Fitted(lossless_, 2);
    Spindle::Sequence& seq = *Spindle::AsSequence(iseq);
    media::ExportOptions o;
    o.renderSegments = 3;
    std::atomic<bool> cancel{false};
    const media::ExportResult r = media::ExportSequence(
        seq, out_.File("cancelled.mkv"), o, [&](float p) { cancel = cancel || p > 0.2f; }, &cancel);
    EXPECT_TRUE(r.cancelled);
    EXPECT_TRUE(FolderListing(out_.path()).empty());

    // A source whose pictures stop being readable part of the way in.
    struct Failing final : media::Source {
        explicit Failing(std::shared_ptr<media::Source> real) : real(std::move(real)) {}
        const media::SourceInfo& Info() const override { return real->Info(); }
        std::unique_ptr<media::VideoReader> OpenVideo(int w, int h) override {
            struct Reader final : media::VideoReader {
                std::unique_ptr<media::VideoReader> real;
                bool FrameAt(TickTime t, media::VuyaFrame& out) override { return real->FrameAt(t, out); }
                std::shared_ptr<const media::Picture> PictureAt(TickTime t) override {
                    if (t > Frames(120)) throw std::runtime_error("unreadable.mkv: a damaged picture");
                    return real->PictureAt(t);
                }
                std::unique_ptr<media::FrameConverter> CreateConverter() const override { return real->CreateConverter(); }
            };
            auto reader = std::make_unique<Reader>();
            reader->real = real->OpenVideo(w, h);
            return reader;
        }
        std::unique_ptr<media::AudioReader> OpenAudio(int rate, int channels) override { return real->OpenAudio(rate, channels); }
        std::shared_ptr<media::Source> real;
    };
    Spindle::SequenceSettings settings = seq.Settings();
    auto failing = Spindle::CreateSequence(settings);
    Spindle::Sequence& bad = *Spindle::AsSequence(failing);
    bad.AddTrack(Spindle::kMediaType_Video);
    bad.AddClip(Spindle::kMediaType_Video, 0,
                Spindle::ClipPlacement{std::make_shared<Failing>(media::OpenSource(lossless_)), Frames(0), Frames(0), Frames(190)});
    try {
        media::ExportSequence(bad, out_.File("failed.mkv"), o);
        ADD_FAILURE() << "exported";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("a damaged picture"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(FolderListing(out_.path()).empty());
}

// Pieces that do not make the output are refused before anything is
// written: one coded with another codec, one missing from the middle, one
// that is not there, one cut off, one coded for another kind of file, one
// rendered from a sequence at another frame rate.
TEST_F(SegmentExportTest, JoinOfPiecesThatDoNotBelongIsRefusedWithNothingWritten) {
    auto iseq = Fitted(lossless_, 2);
    Spindle::Sequence& seq = *Spindle::AsSequence(iseq);
    const std::string output = out_.File("joined.mkv");
    const auto ranges = media::PlanRenderSegments(seq, 3);
    ASSERT_EQ(ranges.size(), 3u);
    TempDir pieces;
    media::ExportOptions o;
    o.joinedOutput = output;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        files.push_back(pieces.File("segment-" + std::to_string(i)));
        media::ExportVideoSegment(seq, ranges[i], files.back(), o);
    }
    const std::string x264 = pieces.File("x264-1"), forMp4 = pieces.File("mp4-1"), cut = pieces.File("cut-1");
    media::ExportOptions other = o;
    other.encode.videoCodec = "libx264";
    media::ExportVideoSegment(seq, ranges[1], x264, other);
    other = o;
    other.joinedOutput = out_.File("joined.mp4");
    media::ExportVideoSegment(seq, ranges[1], forMp4, other);
    const std::string at50 = pieces.File("50fps-1");
    {
        auto faster = Fitted(lossless_, 2, quorl::kFrameRate_50);
        media::ExportVideoSegment(*Spindle::AsSequence(faster), ranges[1], at50, o);
    }
    {
        const std::string whole = testing_support::ReadAll(files[1]);
        std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() - 40);
    }
    struct Case {
        const char* name;
        std::vector<std::string> files;
        const char* message;
    };
    const Case cases[] = {
        {"another codec", {files[0], x264, files[2]}, "codec parameters differ from the first segment's (codec_id"},
        {"one missing", {files[0], files[2]}, "comes next"},
        {"the last missing", {files[0], files[1]}, "they hold frames up to"},
        {"not there", {files[0], pieces.File("nothing"), files[2]}, "cannot open the segment"},
        {"cut off", {files[0], cut, files[2]}, "cut off"},
        {"coded for mp4", {files[0], forMp4, files[2]}, "coded for a .mp4 file, not a .mkv one"},
        {"another frame rate", {files[0], at50, files[2]}, "rendered at another frame rate than the sequence's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            media::ExportJoined(seq, output, c.files, o);
            ADD_FAILURE() << "joined";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(output, 0), 0u) << e.what();
        }
        EXPECT_TRUE(FolderListing(out_.path()).empty()) << "nothing written";
    }
    // Sound-only outputs have no pictures to render in segments.
    EXPECT_NE(media::SegmentJoinRefusal(seq, out_.File("sound.wav")), "");
    EXPECT_NE(media::SegmentJoinRefusal(seq, out_.File("broadcast.mxf")), "");
    o.renderSegments = 3;
    EXPECT_EQ(media::ExportSequence(seq, out_.File("sound.flac"), o).frames, 0) << "one pass, sound only";
}

}  // namespace
