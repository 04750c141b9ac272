// Inputs unlike the first on one sequence, and what a file carries beside
// its pictures: a picture of another shape fits inside the frame with bars,
// another colour matrix is recoded, a phone clip's rotation and the file's
// and streams' tags leave as they came, HEVC is tagged for QuickTime
// players and its encoder keeps quiet. Inputs are made with the ffmpeg
// program from lavfi sources, outputs read back with ffprobe and ffmpeg.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using nlohmann::json;
using testing_support::Generate;
using testing_support::Quote;
using testing_support::RunCommand;
using testing_support::RunSnugfit;
using testing_support::TempDir;

// 2 s of one flat colour at 25 fps, lossless H.264 4:2:0, with a tone; `tags` names the colour matrix.
std::string FlatClip(const std::string& colour, const std::string& size, const std::string& tags) {
    return "-f lavfi -i color=c=" + colour + ":s=" + size + ":r=25:d=2 -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=2\" " +
           "-c:v libx264 -qp 0 -pix_fmt yuv420p " + tags + " -c:a aac";
}

// The last frame of `file` in R'G'B' 8-bit, decoded with the matrix `matrix`.
std::vector<std::uint8_t> LastFrameRgb(const std::string& file, const std::string& matrix, int frames, const TempDir& dir) {
    const std::string raw = dir.File("last.rgb");
    const auto r = RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(file) + " -vf \"select=eq(n\\," + std::to_string(frames - 1) +
                              "),scale=in_color_matrix=" + matrix + "\" -frames:v 1 -f rawvideo -pix_fmt rgb24 " + Quote(raw));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string bytes = testing_support::ReadAll(raw);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The first frame of `file` as a player shows it (turned by the display
// matrix), 8-bit gray.
std::string FirstFrameShownGray(const std::string& file, const TempDir& dir) {
    const std::string raw = dir.File("first.gray");
    const auto d = RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(file) + " -frames:v 1 -f rawvideo -pix_fmt gray " + Quote(raw));
    EXPECT_EQ(d.exitCode, 0) << d.output;
    return testing_support::ReadAll(raw);
}

struct ConformCase {
    const char* name;
    const char* firstSize;
    const char* firstTags;
    const char* secondSize;
    const char* secondTags;
    int width, height;
    int boxLeft;                    // columns of bars either side (0: the picture fills the frame)
    std::vector<std::string> said;  // words the note on the second input has
};

void PrintTo(const ConformCase& c, std::ostream* os) { *os << c.name; }

class FitConform : public ::testing::TestWithParam<ConformCase> {};

// A blue first input, then a red one (R'G'B' 200, 30, 30) coded with
// another matrix or of another shape. The last output frame shows the red
// input as it was meant to look through the output's matrix (BT.709), inside
// black bars where its shape differs, and the summary says what was done.
TEST_P(FitConform, SecondInputIsBoxedAndRecodedToTheFirstsFrame) {
    const ConformCase& c = GetParam();
    TempDir dir;
    const std::string first = dir.File("first.mp4"), second = dir.File("second.mp4"), out = dir.File("out.mp4"), summary = dir.File("s.json");
    Generate(first, FlatClip("0x1E1EC8", c.firstSize, c.firstTags));
    Generate(second, FlatClip("0xC81E1E", c.secondSize, c.secondTags));
    const auto r = RunSnugfit("fit " + Quote(first) + " " + Quote(second) + " -t 3.8 -o " + Quote(out) + " -q --crf 0 --summary " + Quote(summary));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto rgb = LastFrameRgb(out, "bt709", 95, dir);
    ASSERT_EQ(rgb.size(), static_cast<std::size_t>(c.width) * c.height * 3);
    const auto pixel = [&](int x, int y) { return &rgb[(static_cast<std::size_t>(y) * c.width + x) * 3]; };
    // Within 4 codes: chroma is subsampled and the picture scaled.
    const std::uint8_t red[3] = {200, 30, 30};
    for (int x : {c.boxLeft + 8, c.width / 2, c.width - c.boxLeft - 9}) {
        SCOPED_TRACE("picture at column " + std::to_string(x));
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(pixel(x, c.height / 2)[k], red[k], 4) << "component " << k;
    }
    if (c.boxLeft > 0)
        for (int x : {0, c.boxLeft - 4, c.width - c.boxLeft + 3, c.width - 1}) {
            SCOPED_TRACE("bar at column " + std::to_string(x));
            for (int k = 0; k < 3; ++k) EXPECT_LE(pixel(x, c.height / 2)[k], 2);
        }
    const json s = json::parse(testing_support::ReadAll(summary));
    ASSERT_TRUE(s.contains("notes"));
    ASSERT_EQ(s["notes"].size(), 1u) << s.dump();
    const std::string note = s["notes"][0].get<std::string>();
    EXPECT_NE(note.find("second.mp4"), std::string::npos) << note;
    for (const std::string& word : c.said) EXPECT_NE(note.find(word), std::string::npos) << note;
    // A picture of the frame's own size is not said to be scaled.
    EXPECT_FALSE(std::regex_search(note, std::regex("scaled from (\\d+x\\d+) to \\1([^\\d]|$)"))) << note;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FitConform,
    ::testing::Values(
        // 700x700 in 960x400: 400x400 in the middle, 280 columns of bars either side.
        ConformCase{"SquareAfterWide",
                    "960x400",
                    "-colorspace bt709",
                    "700x700",
                    "-colorspace smpte170m",
                    960,
                    400,
                    280,
                    {"pillarboxed", "BT.601 converted to BT.709"}},
        // The same size: nothing to scale, yet the codes mean other colours.
        ConformCase{
            "SameSizeOtherMatrix", "640x360", "-colorspace bt709", "640x360", "-colorspace smpte170m", 640, 360, 0, {"BT.601 converted to BT.709"}},
        // The same size with pixels a hair from square (within the half per
        // cent a picture is stretched by rather than boxed): shown as the
        // first's, nothing scaled.
        ConformCase{"SameSizeNearlySquarePixels",
                    "640x360",
                    "-colorspace bt709",
                    "640x360",
                    "-colorspace smpte170m -vf setsar=sar=641/640:max=1000",
                    640,
                    360,
                    0,
                    {"pixel aspect 641:640 shown as 1:1", "BT.601 converted to BT.709"}}),
    [](const auto& info) { return std::string(info.param.name); });

json Probe(const std::string& file) {
    const auto r = RunCommand("ffprobe -v error -show_streams -show_format -of json " + Quote(file));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return json::parse(r.output, nullptr, false);
}

// What ffprobe reads of a stream's display matrix (0 without one).
double Rotation(const json& stream) {
    if (!stream.contains("side_data_list")) return 0;
    for (const auto& d : stream["side_data_list"])
        if (d.contains("rotation")) return d["rotation"].get<double>();
    return 0;
}

// A phone clip: stored 320x180 and shown turned a quarter, with a title, a
// creation time and French sound. The output is stored as the input is,
// with its display matrix, and shows its first (untouched) frame exactly as
// the input does; the tags come along.
TEST(FitCarries, RotationAndTagsOfAPhoneClip) {
    TempDir dir;
    const std::string plain = dir.File("plain.mp4"), phone = dir.File("phone.mp4"), out = dir.File("out.mp4");
    Generate(plain,
             "-f lavfi -i testsrc2=size=320x180:rate=25:duration=4 -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=4\" "
             "-c:v libx264 -qp 0 -pix_fmt yuv420p -c:a aac -metadata title=Harbour -metadata:s:a:0 language=fra");
    // The creation time here: ffmpeg drops a file's own when it copies it.
    Generate(phone, "-i " + Quote(plain) + " -c copy -metadata:s:v:0 rotate=90 -metadata creation_time=2024-05-01T10:00:00Z");
    const auto r = RunSnugfit("fit " + Quote(phone) + " -t -5% -o " + Quote(out) + " -q --crf 0");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const json in = Probe(phone), got = Probe(out);
    ASSERT_TRUE(got.contains("streams"));
    const json& video = got["streams"][0];
    EXPECT_EQ(video.value("width", 0), 320);
    EXPECT_EQ(video.value("height", 0), 180);
    EXPECT_NE(Rotation(in["streams"][0]), 0.0);
    EXPECT_EQ(Rotation(video), Rotation(in["streams"][0]));
    EXPECT_EQ(got["format"]["tags"].value("title", ""), "Harbour");
    EXPECT_EQ(got["format"]["tags"].value("creation_time", "").substr(0, 19), "2024-05-01T10:00:00");
    EXPECT_EQ(got["streams"][1]["tags"].value("language", ""), "fra");
    // Both shown as a player shows them (turned), 180x320 gray.
    const std::string a = FirstFrameShownGray(phone, dir), b = FirstFrameShownGray(out, dir);
    EXPECT_EQ(a.size(), 180u * 320u);
    EXPECT_TRUE(a == b) << "the first frame is not shown as the input shows it";
}

// A clip stored turned (rotation x container): every container that has a
// display rotation carries the input's (Matroska and WebM as the video
// track's projection, which the muxer leaves out); MXF, which has none,
// gets its pictures stored upright. Either way a player shows the first
// (untouched) frame as it shows the input's, not turned the other way.
struct TurnedCase {
    int rotation;
    const char* container;
    bool carried;
};

void PrintTo(const TurnedCase& c, std::ostream* os) { *os << c.rotation << " " << c.container; }

class FitTurned : public ::testing::TestWithParam<TurnedCase> {};

TEST_P(FitTurned, IsShownAsTheInputIs) {
    const TurnedCase& c = GetParam();
    TempDir dir;
    const std::string plain = dir.File("plain.mp4"), phone = dir.File("phone.mp4"), out = dir.File(std::string("out.") + c.container);
    Generate(plain,
             "-f lavfi -i testsrc2=size=320x180:rate=25:duration=2 -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=2\" "
             "-c:v libx264 -qp 0 -pix_fmt yuv420p -c:a aac");
    Generate(phone, "-i " + Quote(plain) + " -c copy -metadata:s:v:0 rotate=" + std::to_string(c.rotation));
    const auto r = RunSnugfit("fit " + Quote(phone) + " -t -5% -o " + Quote(out) + " -q --crf 0 --preset ultrafast");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const json in = Probe(phone), got = Probe(out);
    ASSERT_TRUE(got.contains("streams"));
    const json& video = got["streams"][0];
    const bool quarter = c.rotation != 180;
    EXPECT_NE(Rotation(in["streams"][0]), 0.0);
    EXPECT_EQ(Rotation(video), c.carried ? Rotation(in["streams"][0]) : 0.0);
    EXPECT_EQ(video.value("width", 0), c.carried && quarter ? 320 : quarter ? 180 : 320);
    // The first frame as a player shows it (turned by the display matrix), 180x320 or 320x180 gray.
    const std::string a = FirstFrameShownGray(phone, dir), b = FirstFrameShownGray(out, dir);
    ASSERT_EQ(a.size(), 320u * 180u);
    ASSERT_EQ(b.size(), a.size());
    // Mean difference against the input as shown, and against it turned half round.
    double same = 0, turned = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        same += std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i])));
        turned += std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[a.size() - 1 - i])));
    }
    same /= static_cast<double>(a.size());
    turned /= static_cast<double>(a.size());
    EXPECT_LT(same, 4.0) << "the first frame is not shown as the input shows it";
    EXPECT_GT(turned, 20.0);
}

INSTANTIATE_TEST_SUITE_P(Containers, FitTurned,
                         ::testing::Values(TurnedCase{180, "mp4", true}, TurnedCase{180, "mov", true}, TurnedCase{180, "mkv", true},
                                           TurnedCase{90, "mkv", true}, TurnedCase{270, "mkv", true}, TurnedCase{180, "webm", true},
                                           TurnedCase{270, "webm", true}, TurnedCase{180, "mxf", false}, TurnedCase{90, "mxf", false}),
                         [](const auto& info) { return std::string(info.param.container) + std::to_string(info.param.rotation); });

// HEVC in MP4 and QuickTime is tagged hvc1 (what QuickTime players open), and
// libx265, which prints to stderr past FFmpeg's log, says nothing.
TEST(FitHevc, IsTaggedHvc1AndQuiet) {
    TempDir dir;
    const std::string in = dir.File("in.mp4");
    Generate(in, "-f lavfi -i testsrc2=size=320x180:rate=25:duration=2 -c:v libx264 -pix_fmt yuv420p");
    for (const char* ext : {"mp4", "mov"}) {
        SCOPED_TRACE(ext);
        const std::string out = dir.File(std::string("out.") + ext);
        const auto r = RunSnugfit("fit " + Quote(in) + " -t -5% -o " + Quote(out) + " -q --video-codec libx265 --preset ultrafast");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output.find("x265"), std::string::npos) << r.output;
        const json got = Probe(out);
        ASSERT_TRUE(got.contains("streams"));
        EXPECT_EQ(got["streams"][0].value("codec_tag_string", ""), "hvc1");
    }
}

}  // namespace
