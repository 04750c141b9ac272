// The media engine on files made here by the ffmpeg program, and on the
// synthetic demo source.
//
// Frame-numbered fixtures: every frame is one flat luma, 16 + 5 x its index,
// encoded losslessly (FFV1, lossless H.264, raw Y4M), so reading a pixel back
// names the frame a reader returned.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SharedMedia.h"
#include "TestSupport.h"
#include "media/read/DemoSource.h"
#include "media/read/Source.h"

namespace {

using media::OpenSource;
using media::VuyaFrame;
using quorl::FrameRate;
using quorl::TickTime;
using testing_support::Quote;
using testing_support::RunCommand;
using testing_support::TempDir;

void Ffmpeg(const std::string& args) {
    auto r = RunCommand("ffmpeg -nostdin -v error -y " + args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int LumaAt(const VuyaFrame& f, int x, int y) { return f.pixels[static_cast<std::size_t>(y) * f.rowBytes + 4 * x + 2]; }
int FrameNumberOf(const VuyaFrame& f) { return (LumaAt(f, f.width / 2, f.height / 2) - 16 + 2) / 5; }

// 40 frame-numbered frames, 64x48, at `rate` (an ffmpeg rate expression).
std::string NumberedVideo(const TempDir& dir, const std::string& name, const std::string& rate, const std::string& codec) {
    std::string out = dir.File(name);
    Ffmpeg("-f lavfi -i " + Quote("color=black:s=64x48:r=" + rate + ",format=yuv420p,geq=lum='16+5*N':cb=128:cr=128") + " -frames:v 40 " + codec +
           " " + Quote(out));
    return out;
}

struct ProbeCase {
    const char* name;
    const char* rate;
    const char* codec;
    FrameRate expected;
};

class NumberedFileTest : public ::testing::TestWithParam<ProbeCase> {};

// Probe exactness, and FrameAt picking frame k over all of [k*rate, (k+1)*rate)
// reading forwards, then in an order that seeks backwards and jumps ahead.
TEST_P(NumberedFileTest, ProbesExactRateAndReturnsTheFrameShownAtEachTime) {
    const ProbeCase& c = GetParam();
    TempDir dir;
    std::string path = NumberedVideo(dir, c.name, c.rate, c.codec);
    auto src = OpenSource(path);
    const auto& info = src->Info();
    EXPECT_TRUE(info.hasVideo);
    EXPECT_FALSE(info.hasAudio);
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);
    EXPECT_EQ(info.frameRate, c.expected);
    EXPECT_FALSE(info.variableFrameRate);
    // Container durations may be rounded to its time base (1 ms in Matroska).
    EXPECT_NEAR(info.videoDuration.GetTicks(), 40 * c.expected, c.expected / 2);

    // As opened (frames kept behind answer short steps back), then keeping
    // none (every step back seeks).
    for (std::size_t behind : {std::size_t{8}, std::size_t{0}}) {
        SCOPED_TRACE(behind);
        auto reader = src->OpenVideo(64, 48);
        if (behind == 0) reader->KeepFramesBehind(0);
        VuyaFrame f;
        for (int k = 0; k < 40; ++k) {
            SCOPED_TRACE(k);
            ASSERT_TRUE(reader->FrameAt(TickTime(k * c.expected), f));
            EXPECT_EQ(FrameNumberOf(f), k);
            EXPECT_EQ(f.sourceTime, TickTime(k * c.expected));
            ASSERT_TRUE(reader->FrameAt(TickTime((k + 1) * c.expected - 1), f));
            EXPECT_EQ(FrameNumberOf(f), k);
        }
        EXPECT_EQ(f.width, 64);
        EXPECT_EQ(f.rowBytes, 256);
        EXPECT_EQ(f.pixels[3], 255);
        ASSERT_TRUE(reader->FrameAt(TickTime(1000 * c.expected), f));
        EXPECT_EQ(FrameNumberOf(f), 39) << "past the end: the last frame stays on screen";
        for (int k : {3, 37, 0, 21, 22, 9, 39, 1}) {
            SCOPED_TRACE(k);
            ASSERT_TRUE(reader->FrameAt(TickTime(k * c.expected + c.expected / 2), f));
            EXPECT_EQ(FrameNumberOf(f), k);
        }
        ASSERT_TRUE(reader->FrameAt(TickTime(-5 * c.expected), f));
        EXPECT_EQ(FrameNumberOf(f), 0) << "before the start: the first frame";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, NumberedFileTest,
                         ::testing::Values(ProbeCase{"ffv1_25.mkv", "25", "-c:v ffv1", quorl::kFrameRate_25},
                                           // Matroska's 1 ms time base rounds these frame times off the grid.
                                           ProbeCase{"ffv1_ntsc.mkv", "30000/1001", "-c:v ffv1", quorl::kFrameRate_VideoNTSC},
                                           ProbeCase{"h264_ntsc_hd.mkv", "60000/1001", "-c:v libx264 -qp 0 -g 8", quorl::kFrameRate_VideoNTSC_HD},
                                           ProbeCase{"h264_ntsc.mp4", "30000/1001", "-c:v libx264 -qp 0 -g 8 -bf 2", quorl::kFrameRate_VideoNTSC},
                                           ProbeCase{"h264_24.mp4", "24", "-c:v libx264 -qp 0 -g 8", quorl::kFrameRate_24},
                                           ProbeCase{"raw_23976.y4m", "24000/1001", "", quorl::kFrameRate_23976},
                                           ProbeCase{"ffv1_50.mkv", "50", "-c:v ffv1", quorl::kFrameRate_50},
                                           ProbeCase{"ffv1_60.mkv", "60", "-c:v ffv1", quorl::kFrameRate_60},
                                           // Not a common rate: ticks per frame to the nearest tick.
                                           ProbeCase{"ffv1_23_5.mkv", "47/2", "-c:v ffv1", quorl::FrameRateFromFraction(47, 2)}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// What a reader holds of an MP4's index grows with the file's packets, video
// and sound; a stream that is read as it comes has none.
TEST(FileSourceTest, ReaderIndexBytesFollowTheContainersIndex) {
    TempDir dir;
    auto clip = [&](const std::string& name, int seconds) {
        const std::string path = dir.File(name);
        Ffmpeg("-f lavfi -i color=black:s=64x48:r=25 -f lavfi -i sine=sample_rate=48000 -t " + std::to_string(seconds) +
               " -c:v libx264 -preset ultrafast -c:a aac " + Quote(path));
        return OpenSource(path)->ReaderIndexBytes();
    };
    const std::uint64_t two = clip("two.mp4", 2), eight = clip("eight.mp4", 8);
    // 25 pictures and about 47 sound packets a second: four times the length, four times the entries.
    EXPECT_GT(two, 0u);
    EXPECT_NEAR(static_cast<double>(eight) / static_cast<double>(two), 4.0, 0.2);
    const std::string ts = dir.File("eight.ts");
    Ffmpeg("-i " + Quote(dir.File("eight.mp4")) + " -c copy " + Quote(ts));
    EXPECT_EQ(OpenSource(ts)->ReaderIndexBytes(), 0u);
}

// 8 s of H.264 with a keyframe every second (frame n shows n mod 40):
// jumps far ahead and far back seek and still land on the right frame.
TEST(FileSourceTest, FarJumpsSeekToTheRightFrame) {
    TempDir dir;
    std::string path = dir.File("long.mp4");
    Ffmpeg("-f lavfi -i " + Quote("color=black:s=64x48:r=25,format=yuv420p,geq=lum='16+5*mod(N,40)':cb=128:cr=128") +
           " -frames:v 200 -c:v libx264 -qp 0 -g 25 -bf 2 " + Quote(path));
    auto reader = OpenSource(path)->OpenVideo(32, 24);
    VuyaFrame f;
    for (int k : {2, 3, 180, 181, 60, 199, 110, 0, 137}) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(reader->FrameAt(TickTime(k * quorl::kFrameRate_25), f));
        EXPECT_EQ(FrameNumberOf(f), k % 40);
        EXPECT_EQ(f.sourceTime, TickTime(k * quorl::kFrameRate_25));
    }
}

// A frame that fails to decode keeps its time: the reader answers it with a
// stand-in marked damaged that shows the frame before (what a player shows),
// also after a seek and at the very end; clean streams with reordered frames
// have no damaged frames.
TEST(FileSourceTest, FramesThatFailToDecodeAreMarkedDamagedInPlace) {
    TempDir dir;
    const std::string clean = dir.File("numbered.avi");
    Ffmpeg("-f lavfi -i " + Quote("color=black:s=160x96:r=25,format=yuv420p,geq=lum='16+5*N':cb=128:cr=128") + " -frames:v 40 -c:v mjpeg -q:v 3 " +
           Quote(clean));
    std::vector<std::uint8_t> bytes = ReadBytes(clean);
    std::vector<std::size_t> starts;  // each picture's JPEG start marker
    for (std::size_t i = 0; i + 2 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xD8 && bytes[i + 2] == 0xFF) starts.push_back(i);
    ASSERT_EQ(starts.size(), 40u);
    const std::vector<int> wiped{10, 11, 39};
    for (int k : wiped) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(starts[k]), 200, std::uint8_t{0});
    const std::string damaged = dir.File("damaged.avi");
    std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    auto reader = OpenSource(damaged)->OpenVideo(32, 24);
    auto converter = reader->CreateConverter();
    auto check = [&](int k) {
        SCOPED_TRACE(k);
        auto pic = reader->PictureAt(TickTime(k * quorl::kFrameRate_25));
        ASSERT_NE(pic, nullptr);
        const bool lost = std::find(wiped.begin(), wiped.end(), k) != wiped.end();
        EXPECT_EQ(pic->damaged, lost);
        EXPECT_EQ(pic->sourceTime, TickTime(k * quorl::kFrameRate_25));
        VuyaFrame f;
        converter->Convert(*pic, f);
        EXPECT_EQ(FrameNumberOf(f), k == 11 ? 9 : lost ? k - 1 : k);
    };
    for (int k = 0; k < 40; ++k) check(k);
    for (int k : {12, 2, 10, 11, 0, 38, 39}) check(k);  // back past the kept frames: seeks

    auto ordered = OpenSource(NumberedVideo(dir, "bframes.mp4", "25", "-c:v libx264 -qp 0 -bf 3 -g 12"))->OpenVideo(32, 24);
    for (int k = 0; k < 40; ++k) {
        auto pic = ordered->PictureAt(TickTime(k * quorl::kFrameRate_25));
        ASSERT_NE(pic, nullptr);
        EXPECT_FALSE(pic->damaged) << k;
    }
}

// A few bytes garbled inside one H.264 picture: the decoder conceals the
// blocks that do not decode and returns the picture. With B-frames, decoded
// on several frame threads, the picture is handed out while another thread
// may still be concealing it, and its decode_error_flags often come without
// the mark; the reader marks it damaged all the same, that picture alone,
// and the source names it. (Read three times: the mark went missing in most
// readings before.)
TEST(FileSourceTest, APictureTheDecoderConcealsIsMarkedDamaged) {
    TempDir dir;
    const std::string clean = dir.File("clean.mp4");
    Ffmpeg("-f lavfi -i testsrc2=size=320x180:rate=25 -frames:v 40 -pix_fmt yuv420p -c:v libx264 " + Quote(clean));
    const auto probe = RunCommand("ffprobe -v error -select_streams v -show_entries packet=pts,pos,size,flags -of csv=p=0 " + Quote(clean));
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    // The largest picture of the middle that is not a keyframe (a reference
    // picture, shown after the B-frames decoded after it).
    struct Packet {
        long long pts = -1, size = 0, pos = 0;
    } garbled;
    std::istringstream lines(probe.output);
    int k = 0;
    for (std::string line; std::getline(lines, line); ++k) {
        Packet p;
        char flags[8] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%lld,%lld,%7s", &p.pts, &p.size, &p.pos, flags), 4) << line;
        if (k >= 10 && k < 30 && flags[0] != 'K' && p.size > garbled.size) garbled = p;
    }
    ASSERT_GT(garbled.size, 400);
    std::vector<std::uint8_t> bytes = ReadBytes(clean);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(garbled.pos + garbled.size / 2), 200, std::uint8_t{0xFF});
    const std::string damaged = dir.File("damaged.mp4");
    std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const auto base = RunCommand("ffprobe -v error -select_streams v -show_entries stream=time_base -of csv=p=0 " + Quote(clean));
    long long num = 0, den = 0;
    ASSERT_EQ(std::sscanf(base.output.c_str(), "%lld/%lld", &num, &den), 2) << base.output;
    const TickTime at(garbled.pts * num * quorl::kTicksPerSecond / den);

    for (int reading = 0; reading < 3; ++reading) {
        SCOPED_TRACE(reading);
        auto source = OpenSource(damaged);
        auto reader = source->OpenVideo(64, 36);
        for (int f = 0; f < 40; ++f) {
            auto pic = reader->PictureAt(TickTime(f * quorl::kFrameRate_25));
            ASSERT_NE(pic, nullptr);
            EXPECT_EQ(pic->damaged, pic->sourceTime == at) << f;
        }
        const auto damage = source->Damage();
        ASSERT_EQ(damage.size(), 1u);
        EXPECT_EQ(damage[0].damaged, 1);
        EXPECT_EQ(damage[0].firstDamaged, at);
    }
}

// A Y4M at its own size: luma exactly the file's bytes, chroma its 4:2:0
// samples repeated over each 2x2 block (no scaler involved).
TEST(FileSourceTest, Y4mAtItsOwnSizePassesLumaThroughUntouched) {
    TempDir dir;
    std::string path = dir.File("pattern.y4m");
    Ffmpeg("-f lavfi -i testsrc2=s=96x64:r=25 -frames:v 6 -pix_fmt yuv420p " + Quote(path));
    auto bytes = ReadBytes(path);
    auto header = std::find(bytes.begin(), bytes.end(), '\n') - bytes.begin() + 1;
    const int W = 96, H = 64;
    const std::size_t frameBytes = 6 + W * H * 3 / 2;  // "FRAME\n" + planes
    ASSERT_EQ(bytes.size(), header + 6 * frameBytes);

    auto reader = OpenSource(path)->OpenVideo(W, H);
    VuyaFrame f;
    for (int k : {0, 1, 2, 5, 3}) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(reader->FrameAt(TickTime(k * quorl::kFrameRate_25), f));
        const std::uint8_t* Y = bytes.data() + header + k * frameBytes + 6;
        const std::uint8_t* U = Y + W * H;
        const std::uint8_t* V = U + W * H / 4;
        int lumaMismatch = 0, chromaMismatch = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const std::uint8_t* p = &f.pixels[y * f.rowBytes + 4 * x];
                lumaMismatch += p[2] != Y[y * W + x];
                chromaMismatch += p[0] != V[(y / 2) * (W / 2) + x / 2] || p[1] != U[(y / 2) * (W / 2) + x / 2];
            }
        EXPECT_EQ(lumaMismatch, 0);
        EXPECT_EQ(chromaMismatch, 0);
    }
}

// A display matrix turns the picture: compare with what the ffmpeg program
// shows for the same file (it applies the matrix by default), at display
// size and scaled down.
TEST(FileSourceTest, RotationMetadataTurnsThePicture) {
    TempDir dir;
    std::string plain = dir.File("plain.mp4");
    // 64x32 black with the top-left quadrant white.
    Ffmpeg("-f lavfi -i " + Quote("color=black:s=64x32:r=25,format=yuv420p,drawbox=x=0:y=0:w=32:h=16:color=white:t=fill") +
           " -frames:v 3 -c:v libx264 -qp 0 " + Quote(plain));
    for (int tag : {90, 180, 270}) {
        SCOPED_TRACE(tag);
        std::string turned = dir.File("turned" + std::to_string(tag) + ".mp4");
        Ffmpeg("-i " + Quote(plain) + " -c copy -metadata:s:v:0 rotate=" + std::to_string(tag) + " " + Quote(turned));
        std::string raw = dir.File("shown.yuv");
        Ffmpeg("-i " + Quote(turned) + " -frames:v 1 -f rawvideo -pix_fmt yuv420p " + Quote(raw));
        auto shown = ReadBytes(raw);  // the luma plane comes first

        auto src = OpenSource(turned);
        const auto& info = src->Info();
        bool quarter = info.rotation == 90 || info.rotation == 270;
        EXPECT_NE(info.rotation, 0);
        EXPECT_EQ(info.width, quarter ? 32 : 64);
        EXPECT_EQ(info.height, quarter ? 64 : 32);
        ASSERT_EQ(shown.size(), static_cast<std::size_t>(info.width * info.height * 3 / 2));
        for (int scale : {1, 2}) {
            int w = info.width / scale, h = info.height / scale;
            auto reader = src->OpenVideo(w, h);
            VuyaFrame f;
            ASSERT_TRUE(reader->FrameAt(TickTime(0), f));
            // The centre of each quadrant, away from the scaled edges.
            for (int qy = 0; qy < 2; ++qy)
                for (int qx = 0; qx < 2; ++qx) {
                    int X = qx * info.width / 2 + info.width / 4, Y = qy * info.height / 2 + info.height / 4;
                    EXPECT_NEAR(LumaAt(f, X / scale, Y / scale), shown[Y * info.width + X], 3) << "quadrant " << qx << "," << qy << " at 1/" << scale;
                }
        }
    }
}

// Stream choice and uneven timestamps, on one two-stream file: stream 0 at
// 64x48 and an even 25 fps, stream 1 at 32x24 with frames 0-9 every 40 ms
// and the rest every 80 ms (15 frames in all: the output ends with stream 0's
// 0.6 s), so on the 25 fps grid with 4 frames missing.
TEST(FileSourceTest, PicksTheRequestedStreamAndFlagsUnevenTimestamps) {
    TempDir dir;
    std::string path = dir.File("two.mkv");
    Ffmpeg("-f lavfi -i " + Quote("color=black:s=64x48:r=25,format=yuv420p,geq=lum='16+5*N':cb=128:cr=128") + " -f lavfi -i " +
           Quote("color=black:s=32x24:r=25,format=yuv420p,geq=lum='16+5*N':cb=128:cr=128,"
                 "setpts='(if(lt(N,10),N,10+2*(N-10)))/(25*TB)'") +
           " -map 0:v -map 1:v -frames:v:0 20 -frames:v:1 20 -fps_mode passthrough -c:v ffv1 " + Quote(path));
    auto first = OpenSource(path);
    EXPECT_EQ(first->Info().width, 64);
    EXPECT_FALSE(first->Info().variableFrameRate);

    auto second = OpenSource(path, media::SourceOptions{1, -1});
    const auto& info = second->Info();
    EXPECT_EQ(info.width, 32);
    EXPECT_EQ(info.videoStreamIndex, 1);
    EXPECT_TRUE(info.variableFrameRate);
    EXPECT_EQ(info.frameRate, quorl::kFrameRate_25);
    EXPECT_EQ(info.missingFrames, 4);
    auto reader = second->OpenVideo(32, 24);
    VuyaFrame f;
    struct {
        double seconds;
        int frame;
    } expected[] = {{0.0, 0}, {0.39, 9}, {0.45, 10}, {0.479, 10}, {0.48, 11}, {0.7, 13}, {0.2, 5}};
    for (auto e : expected) {
        SCOPED_TRACE(e.seconds);
        ASSERT_TRUE(reader->FrameAt(TickTime::FromSeconds(e.seconds), f));
        EXPECT_EQ(FrameNumberOf(f), e.frame);
    }
    try {
        OpenSource(path, media::SourceOptions{2, -1});
        ADD_FAILURE() << "a third video stream was found";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no video stream 2"), std::string::npos) << e.what();
    }
}

// Frame timing over the whole stream, in presentation order: an even stream
// with B-frames (its first 240 packets in decode order end inside a group)
// is even; one that turns uneven after 300 frames is variable; a recorder
// that dropped frames (steps of one or two frame times) keeps its frame grid
// and its rate, also where a 1 ms time base rounds the frame times; a truly
// variable stream takes its most common step, not its average.
TEST(FileSourceTest, FrameTimingOverTheWholeStream) {
    struct Row {
        const char* what;
        const char* file;
        std::string args;  // the ffmpeg input and filters, before the codec
        const char* codec;
        bool variable;
        FrameRate rate;
        std::int64_t missing;
        int numbered;  // frame-numbered: how many grid slots to read back (0: not numbered)
    };
    const std::string pattern = "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 400 ";
    const std::string numbered30 = "-f lavfi -i " + Quote("color=black:s=64x48:r=30:d=1.5,format=yuv420p,geq=lum='16+5*N':cb=128:cr=128") + " ";
    const std::vector<Row> rows = {
        {"even, B-frames in one long group", "bframes.mp4", pattern, "-c:v libx264 -preset ultrafast -bf 3 -g 400", false, quorl::kFrameRate_25, 0,
         0},
        {"even for 300 frames, then steps of 30 and 50 ms", "late.mp4",
         pattern + "-vf " + Quote("settb=1/1000,setpts='(N*0.04+if(gte(N,300),0.01*mod(N,2),0))/TB'") +
             " -enc_time_base 1/1000 -video_track_timescale 1000",
         "-c:v libx264 -preset ultrafast -bf 0", true, quorl::kFrameRate_25, 0, 0},
        {"30 fps, every fifth frame dropped", "dropped.mp4", numbered30 + "-vf " + Quote("select='not(eq(mod(n,5),2))'"), "-c:v libx264 -qp 0 -bf 2",
         true, quorl::kFrameRate_30, 9, 45},
        {"30 fps, every fifth frame dropped, 1 ms time base", "dropped.mkv", numbered30 + "-vf " + Quote("select='not(eq(mod(n,5),2))'"), "-c:v ffv1",
         true, quorl::kFrameRate_30, 9, 45},
        // Every hundredth frame 30 ms early: steps of 10 and 70 ms among the 40 ms ones. Every time
        // lies on the 10 ms grid, but a grid of three empty slots to each frame is no recording
        // that dropped frames: the stream is conformed to 25 fps, nothing missing.
        {"25 fps, a few 10 ms steps, 1 ms time base", "early.mp4",
         pattern + "-vf " + Quote("settb=1/1000,setpts='(N*0.04-0.03*eq(mod(N,100),50))/TB'") + " -enc_time_base 1/1000 -video_track_timescale 1000",
         "-c:v libx264 -preset ultrafast -bf 0", true, quorl::kFrameRate_25, 0, 0},
        // Steps of 40 ms with one of 70 ms after every fourth: 46 ms on average (21.7 fps, near 23.976).
        {"variable, mostly 40 ms", "variable.mp4",
         pattern + "-vf " + Quote("settb=1/1000,setpts='(N*0.04+0.03*floor(N/5))/TB'") + " -enc_time_base 1/1000 -video_track_timescale 1000",
         "-c:v libx264 -preset ultrafast -bf 0", true, quorl::kFrameRate_25, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const std::string path = dir.File(row.file);
        Ffmpeg(row.args + " -fps_mode passthrough " + row.codec + " " + Quote(path));
        auto src = OpenSource(path);
        const auto& info = src->Info();
        EXPECT_EQ(info.variableFrameRate, row.variable);
        EXPECT_EQ(info.frameRate, row.rate) << info.frameRate;
        EXPECT_EQ(info.missingFrames, row.missing);
        if (!row.numbered) continue;
        // Each slot of the grid shows its own frame, or in a gap the frame
        // before, at the frame's time exactly on the grid.
        auto reader = src->OpenVideo(64, 48);
        VuyaFrame f;
        for (int k = 0; k < row.numbered; ++k) {
            SCOPED_TRACE(k);
            const int shown = k % 5 == 2 ? k - 1 : k;
            ASSERT_TRUE(reader->FrameAt(TickTime(k * row.rate), f));
            EXPECT_EQ(FrameNumberOf(f), shown);
            EXPECT_EQ(f.sourceTime, TickTime(shown * row.rate));
            ASSERT_TRUE(reader->FrameAt(TickTime((k + 1) * row.rate - 1), f));
            EXPECT_EQ(FrameNumberOf(f), shown);
        }
    }
}

// The two-step path: pictures decoded in order on one thread, converted by
// converters on others, match FrameAt.
TEST(FileSourceTest, PicturesConvertOnOtherThreads) {
    TempDir dir;
    std::string path = NumberedVideo(dir, "n.mkv", "25", "-c:v ffv1");
    auto src = OpenSource(path);
    auto reader = src->OpenVideo(32, 24);
    std::vector<std::shared_ptr<const media::Picture>> pics;
    for (int k = 0; k < 40; ++k) pics.push_back(reader->PictureAt(TickTime(k * quorl::kFrameRate_25)));
    EXPECT_EQ(reader->PictureAt(TickTime(39 * quorl::kFrameRate_25 + 5)), pics[39]) << "the frame still shown";
    // A few frames back: the picture decoded before, not a new decode after a seek.
    EXPECT_EQ(reader->PictureAt(TickTime(35 * quorl::kFrameRate_25)), pics[35]);
    EXPECT_EQ(reader->PictureAt(TickTime(38 * quorl::kFrameRate_25)), pics[38]);
    auto again = reader->PictureAt(TickTime(10 * quorl::kFrameRate_25));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->sourceTime, pics[10]->sourceTime);
    std::vector<int> numbers(40, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            auto conv = reader->CreateConverter();
            VuyaFrame f;
            for (int k = t; k < 40; k += 4) {
                conv->Convert(*pics[k], f);
                numbers[k] = FrameNumberOf(f);
            }
        });
    for (auto& th : threads) th.join();
    std::vector<int> expected(40);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(numbers, expected);
}

// The luma alone, as the analysis asks for it, is byte for byte the VUYA
// conversion's byte 2: over pixel formats of real encodes (8-bit limited and
// full range, 10 and 12 bits, packed, RGB, gray), at sizes down, up and the
// same, turned and not.
TEST(FileSourceTest, LumaAloneIsTheVuyaConversionsLuma) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* encode;
    };
    const Case cases[] = {
        {"yuv420p.mkv", "-pix_fmt yuv420p -c:v ffv1"},
        {"yuvj420p.mov", "-pix_fmt yuvj420p -c:v mjpeg -q:v 3"},
        {"yuvj422p.avi", "-pix_fmt yuvj422p -c:v mjpeg -q:v 3"},
        {"yuv422p10.mov", "-c:v prores_ks -profile:v 3"},
        {"yuv444p12.mkv", "-pix_fmt yuv444p12le -c:v ffv1"},
        {"nv12.nut", "-pix_fmt nv12 -c:v rawvideo"},
        {"uyvy422.mov", "-pix_fmt uyvy422 -c:v rawvideo"},
        {"rgb24.mkv", "-pix_fmt bgr0 -c:v ffv1"},
        {"gray.mkv", "-pix_fmt gray -c:v ffv1"},
        {"rotated.mp4", "-pix_fmt yuvj420p -c:v libx264 -qp 10 -metadata:s:v rotate=90"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(c.name);
        Ffmpeg("-f lavfi -i testsrc2=size=96x64:rate=25:duration=0.4 " + std::string(c.encode) + " " + Quote(path));
        auto src = OpenSource(path);
        const bool turned = std::string(c.name) == "rotated.mp4";
        const int W = turned ? 64 : 96, H = turned ? 96 : 64;
        for (auto [w, h] : {std::pair{W / 2, H / 2}, std::pair{W, H}, std::pair{W * 2 - 6, H * 2 + 4}, std::pair{W - 1, H - 3}}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            auto reader = src->OpenVideo(w, h);
            auto converter = reader->CreateConverter();
            for (int k = 0; k < 10; ++k) {
                auto picture = reader->PictureAt(TickTime(k * quorl::kFrameRate_25));
                ASSERT_NE(picture, nullptr);
                VuyaFrame vuya;
                media::LumaFrame luma;
                converter->Convert(*picture, vuya);
                converter->ConvertLuma(*picture, luma);
                ASSERT_EQ(luma.width, w);
                ASSERT_EQ(luma.height, h);
                EXPECT_EQ(luma.sourceTime, vuya.sourceTime);
                std::size_t differ = 0;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        differ += luma.pixels[static_cast<std::size_t>(y * luma.rowBytes + x)] !=
                                  vuya.pixels[static_cast<std::size_t>(y * vuya.rowBytes + 4 * x + 2)];
                ASSERT_EQ(differ, 0u) << "frame " << k;
            }
        }
    }
}

// Recordings from elsewhere (../shared/media), as users bring them: rates
// exact, the streams chosen, and frames found on the frame grid although the
// WebM video track starts 3 ms into the file.
TEST(FileSourceTest, RealRecordingsProbeAndRead) {
    const std::string dir = testing_support::SharedMediaDir() + "/video/";
    SNUGFIT_NEED_SHARED_MEDIA(dir);
    struct {
        const char* file;
        media::SourceOptions options;
        int width, height;
        FrameRate rate;
        int sampleRate;
    } cases[] = {
        {"bbb-0-30s_720p24_vp8-vorbis.webm", {}, 1280, 720, quorl::kFrameRate_24, 44100},
        {"gopro-karma-aerial_480p2997_h264-aac.mp4", {}, 854, 480, quorl::kFrameRate_VideoNTSC, 48000},
        {"mdn-talking-head-greenscreen_192p5994_h264-aac.mp4", {}, 320, 192, quorl::kFrameRate_VideoNTSC_HD, 44100},
        {"nasa-13013-two-streams_180p25-270p2997_h264-aac.mp4", {}, 320, 180, quorl::kFrameRate_25, 8000},
        {"nasa-13013-two-streams_180p25-270p2997_h264-aac.mp4", {1, 1}, 480, 270, quorl::kFrameRate_VideoNTSC, 16000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (!std::filesystem::exists(dir + c.file)) {
            if (testing_support::SharedMediaRequired()) ADD_FAILURE() << "missing shared recording " << dir + c.file;
            continue;
        }
        auto src = OpenSource(dir + c.file, c.options);
        const auto& info = src->Info();
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.frameRate, c.rate);
        EXPECT_FALSE(info.variableFrameRate);
        EXPECT_EQ(info.sampleRate, c.sampleRate);
        EXPECT_GT(info.videoDuration, TickTime::FromSeconds(10));
        auto reader = src->OpenVideo(c.width / 2, c.height / 2);
        VuyaFrame f;
        for (int k = 0; k < 30; ++k) {
            ASSERT_TRUE(reader->FrameAt(TickTime(k * c.rate), f));
            EXPECT_EQ(f.sourceTime, TickTime(k * c.rate)) << k;
        }
    }
}

// ------------------------------------------------------------------ audio

// A 16-bit PCM WAV written here sample by sample: value n is a fixed
// pseudo-random pattern per channel, so a misplaced sample shows.
std::int16_t PcmValue(std::int64_t n, int channel) { return static_cast<std::int16_t>(((n * 7919 + channel * 104729) % 60001) - 30000); }

std::string WriteWav(const TempDir& dir, int rate, int channels, std::int64_t frames) {
    std::string path = dir.File("pcm.wav");
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    std::uint32_t data = static_cast<std::uint32_t>(frames * channels * 2);
    out.write("RIFF", 4), u32(36 + data), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(channels), u32(rate), u32(rate * channels * 2),
        u16(channels * 2), u16(16), out.write("data", 4), u32(data);
    for (std::int64_t n = 0; n < frames; ++n)
        for (int c = 0; c < channels; ++c) {
            std::int16_t v = PcmValue(n, c);
            out.write(reinterpret_cast<const char*>(&v), 2);
        }
    return path;
}

TEST(FileAudioTest, PcmWavReadsSampleExactInAnyOrder) {
    TempDir dir;
    const std::int64_t total = 3 * 48000 + 123;
    auto src = OpenSource(WriteWav(dir, 48000, 2, total));
    const auto& info = src->Info();
    EXPECT_FALSE(info.hasVideo);
    EXPECT_EQ(info.sampleRate, 48000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.audioDuration, TickTime(total * (quorl::kTicksPerSecond / 48000)));
    auto reader = src->OpenAudio(48000, 2);

    std::vector<float> l, r;
    auto check = [&](std::int64_t start, std::int64_t count) {
        SCOPED_TRACE(start);
        l.assign(count, 7.f), r.assign(count, 7.f);
        float* out[2] = {l.data(), r.data()};
        reader->Read(start, count, out);
        int wrong = 0;
        for (std::int64_t i = 0; i < count; ++i) {
            std::int64_t n = start + i;
            bool inside = n >= 0 && n < total;
            float el = inside ? PcmValue(n, 0) / 32768.0f : 0.f, er = inside ? PcmValue(n, 1) / 32768.0f : 0.f;
            wrong += l[i] != el || r[i] != er;
        }
        EXPECT_EQ(wrong, 0);
    };
    // Sequential blocks of an odd size, then a step back, a jump ahead, a
    // read across the end, one from before the start and one across it.
    for (std::int64_t s = 0; s < 20000; s += 1999) check(s, 1999);
    check(5000, 3000);
    check(120000, 4096);
    check(total - 100, 500);
    check(-300, 200);
    check(-50, 100);
    check(60000, 48000);
}

// AAC in MP4 (priming samples, overlapping frames): blocks read after a
// seek back or a jump ahead equal the same samples read front to back.
TEST(FileAudioTest, CompressedAudioSeeksToTheSameSamples) {
    TempDir dir;
    std::string path = dir.File("tones.m4a");
    Ffmpeg("-f lavfi -i " + Quote("aevalsrc='0.3*sin(2*PI*(300+100*t)*t)+0.2*sin(2*PI*1234*t)':s=48000:d=8") + " -c:a aac -b:a 128k " + Quote(path));
    auto src = OpenSource(path);
    ASSERT_EQ(src->Info().sampleRate, 48000);
    const int total = 8 * 48000;
    std::vector<float> whole(total);
    {
        auto reader = src->OpenAudio(48000, 1);
        for (int s = 0; s < total; s += 1024) {
            float* out[1] = {whole.data() + s};
            reader->Read(s, std::min(1024, total - s), out);
        }
    }
    // The decoded tone starts where it starts in the file, not 1024 priming samples late.
    double worstFit = 0;
    for (int n = 1000; n < 1200; ++n) {
        double t = n / 48000.0;
        double expected = 0.3 * std::sin(2 * M_PI * (300 + 100 * t) * t) + 0.2 * std::sin(2 * M_PI * 1234 * t);
        worstFit = std::max(worstFit, std::fabs(whole[n] - expected));
    }
    EXPECT_LT(worstFit, 0.05);  // 128 kb/s AAC keeps this tone within a few per cent
    auto reader = src->OpenAudio(48000, 1);
    std::vector<float> block(4800);
    float* out[1] = {block.data()};
    for (int start : {200000, 50000, 300000, 48000 * 7 + 1, 1000}) {
        SCOPED_TRACE(start);
        reader->Read(start, 4800, out);
        float worst = 0;
        for (int i = 0; i < 4800; ++i) worst = std::max(worst, std::fabs(block[i] - whole[start + i]));
        EXPECT_LT(worst, 1e-4f);
    }
}

// A 1 kHz tone starting at 0.25 s in a 44.1 kHz file, read at 48 kHz mono
// from a stereo file: the onset stays at 0.25 s, the pitch at 1 kHz.
TEST(FileAudioTest, ResamplingKeepsTimeAndPitch) {
    TempDir dir;
    std::string path = dir.File("tone.wav");
    Ffmpeg("-f lavfi -i " + Quote("aevalsrc='if(gte(t,0.25),0.5*sin(2*PI*1000*t),0)|if(gte(t,0.25),0.5*sin(2*PI*1000*t),0)':s=44100:d=2") +
           " -c:a pcm_f32le " + Quote(path));
    auto reader = OpenSource(path)->OpenAudio(48000, 1);
    std::vector<float> buf(96000);
    float* out[1] = {buf.data()};
    for (int s = 0; s < 96000; s += 4800) {
        float* part[1] = {buf.data() + s};
        reader->Read(s, 4800, part);
    }
    (void)out;
    std::size_t onset = 0;
    while (onset < buf.size() && std::fabs(buf[onset]) < 0.05f) ++onset;
    // The resampler's filter spreads the step over a few samples.
    EXPECT_NEAR(static_cast<double>(onset), 12000.0, 3.0);
    int crossings = 0;
    double peak = 0;
    for (std::size_t i = 24000 + 1; i < 72000; ++i) {
        crossings += (buf[i - 1] < 0) != (buf[i] < 0);
        peak = std::max(peak, static_cast<double>(std::fabs(buf[i])));
    }
    EXPECT_NEAR(crossings, 2000, 2);  // one second: 1000 cycles, two crossings each
    // Two channels of amplitude 0.5 mixed to one at -3 dB each (the
    // resampler's stereo-to-mono matrix): 0.5 x 2 / sqrt(2).
    EXPECT_NEAR(peak, 0.5 * std::sqrt(2.0), 0.01);
}

// Audio from 0.5 s to 1.5 s beside 2 s of video: sample 0 is the file's
// start, so the first 0.5 s are silence; each stream keeps its own length.
TEST(FileAudioTest, AudioStartingLateIsPlacedAtItsStartTime) {
    TempDir dir;
    std::string wav = WriteWav(dir, 48000, 1, 48000);
    std::string path = dir.File("late.mkv");
    Ffmpeg("-f lavfi -i color=black:s=32x24:r=25 -itsoffset 0.5 -i " + Quote(wav) + " -map 0:v -map 1:a -t 2 -c:v ffv1 -c:a pcm_s16le " +
           Quote(path));
    auto src = OpenSource(path);
    EXPECT_NEAR(src->Info().videoDuration.ToSeconds(), 2.0, 0.001);
    EXPECT_NEAR(src->Info().audioDuration.ToSeconds(), 1.5, 0.001);
    EXPECT_EQ(src->Info().duration, src->Info().videoDuration);
    auto reader = src->OpenAudio(48000, 1);
    std::vector<float> buf(30000, 7.f);
    float* out[1] = {buf.data()};
    reader->Read(0, 30000, out);
    for (int i : {0, 23999}) EXPECT_EQ(buf[i], 0.f) << i;
    for (int n : {0, 1, 5999}) EXPECT_EQ(buf[24000 + n], PcmValue(n, 0) / 32768.0f) << n;
}

// Sound running on 0.3 s past 2 s of pictures: the file is as long as its
// pictures; the sound keeps its own length (the sequence leaves the rest
// out). Without pictures the sound gives the length.
TEST(FileAudioTest, ThePictureGivesTheLengthOfAFileWithLongerSound) {
    TempDir dir;
    std::string path = dir.File("long-sound.mkv");
    Ffmpeg("-f lavfi -i color=black:s=32x24:r=25:d=2 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2.3 -c:v ffv1 -c:a pcm_s16le " +
           Quote(path));
    auto src = OpenSource(path);
    EXPECT_NEAR(src->Info().videoDuration.ToSeconds(), 2.0, 0.001);
    EXPECT_NEAR(src->Info().audioDuration.ToSeconds(), 2.3, 0.001);
    EXPECT_EQ(src->Info().duration, src->Info().videoDuration);
    EXPECT_EQ(src->Info().videoStart, TickTime(0));
    // Pictures that start a frame after the sound: they end a frame later too, and the length is theirs.
    std::string late = dir.File("late-pictures.mkv");
    Ffmpeg(
        "-itsoffset 0.04 -f lavfi -i color=black:s=32x24:r=25:d=2 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2.3 -c:v ffv1 -c:a "
        "pcm_s16le " +
        Quote(late));
    const auto lateInfo = OpenSource(late)->Info();
    EXPECT_NEAR(lateInfo.videoStart.ToSeconds(), 0.04, 0.001);
    EXPECT_NEAR(lateInfo.videoDuration.ToSeconds(), 2.04, 0.001);
    EXPECT_EQ(lateInfo.duration, lateInfo.videoDuration - lateInfo.videoStart);
    auto sound = OpenSource(WriteWav(dir, 48000, 1, 36000));
    EXPECT_EQ(sound->Info().duration, sound->Info().audioDuration);
    EXPECT_NEAR(sound->Info().duration.ToSeconds(), 0.75, 1e-9);
    // The synthetic source follows the same rule: 2.01 s at 25 fps is 50 frames.
    const auto demo = OpenSource("demo:duration=2.01,size=32x24")->Info();
    EXPECT_EQ(demo.duration, demo.videoDuration);
    EXPECT_EQ(demo.duration, TickTime(50, quorl::kFrameRate_25));
    EXPECT_GT(demo.audioDuration, demo.videoDuration);
}

// ------------------------------------------------------------------ errors

TEST(FileSourceTest, BadInputsGiveMessagesNamingFileAndProblem) {
    TempDir dir;
    std::string text = dir.File("notes.txt"), empty = dir.File("empty.mp4"), cut = dir.File("truncated.mp4");
    std::ofstream(text) << "These are notes, not a film.\n";
    std::ofstream{empty};
    std::string whole = dir.File("whole.mp4");
    Ffmpeg("-f lavfi -i testsrc2=s=64x48:r=25 -t 2 -c:v libx264 " + Quote(whole));
    auto bytes = ReadBytes(whole);
    // Without its index at the end (written last by the muxer), the file
    // cannot be read.
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size() / 2);
    std::string audioOnly = WriteWav(dir, 8000, 1, 800);
    // A stream claiming more frames a second than any video has (a damaged
    // header claimed 1.3 million), which a fit would measure one by one.
    std::string tooFast = dir.File("too-fast.y4m");
    Ffmpeg("-f lavfi -i testsrc2=s=32x24:r=1200 -frames:v 12 -pix_fmt yuv420p " + Quote(tooFast));

    struct {
        std::string path;
        const char* words;
        media::SourceOptions options;
    } cases[] = {
        {dir.File("missing.mp4"), "no such file", {}},
        {dir.path(), "is a folder", {}},
        {empty, "empty", {}},
        {text, "not a media file", {}},
        {cut, "damaged or incomplete", {}},
        {audioOnly, "no audio stream 1", {-1, 1}},
        {tooFast, "1200 frames per second", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            OpenSource(c.path, c.options);
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& e) {
            std::string m = e.what();
            EXPECT_NE(m.find(c.path), std::string::npos) << m;
            EXPECT_NE(m.find(c.words), std::string::npos) << m;
        }
    }
    try {
        OpenSource(audioOnly)->OpenVideo(16, 16);
        ADD_FAILURE() << "a video reader for an audio file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("has no video stream"), std::string::npos) << e.what();
    }
}

// ------------------------------------------------------------------ demo

double MeanLumaDifference(const VuyaFrame& a, const VuyaFrame& b) {
    double sum = 0;
    for (std::size_t i = 2; i < a.pixels.size(); i += 4) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    return sum / (a.pixels.size() / 4);
}

TEST(DemoSourceTest, DefaultDemoHasItsStatedShape) {
    auto src = OpenSource("demo:");
    const auto& info = src->Info();
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.height, 360);
    EXPECT_EQ(info.frameRate, quorl::kFrameRate_25);
    EXPECT_EQ(info.videoDuration, TickTime(500, quorl::kFrameRate_25));
    EXPECT_EQ(info.sampleRate, 48000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.audioDuration, TickTime::FromSeconds(20));
    auto small = OpenSource("demo:duration=2.5,fps=30000/1001,size=160x90,rate=8000,channels=1,audio=0")->Info();
    EXPECT_EQ(small.frameRate, quorl::kFrameRate_VideoNTSC);
    EXPECT_EQ(small.width, 160);
    EXPECT_FALSE(small.hasAudio);
    EXPECT_EQ(small.videoDuration, TickTime(75, quorl::kFrameRate_VideoNTSC));
    for (const char* bad : {"demo:size=10", "demo:fps=0", "demo:colour=red", "demo:video=0,audio=0", "demo:duration"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(OpenSource(bad), std::runtime_error);
    }
}

// Every frame of a short demo in order, twice from two sources: identical
// bytes; identical frames through each still, a large change at each cut,
// some change between neighbours inside moving scenes.
TEST(DemoSourceTest, VideoIsDeterministicWithStillsAndCuts) {
    const std::string name = "demo:duration=20,size=160x90,audio=0";
    auto a = OpenSource(name)->OpenVideo(128, 72);
    auto b = OpenSource(name)->OpenVideo(128, 72);
    const FrameRate rate = quorl::kFrameRate_25;
    auto scenes = media::demo::VideoScenes(rate, 500);
    ASSERT_GE(scenes.size(), 6u);
    int stills = 0;
    for (const auto& s : scenes) stills += s.kind == media::demo::SceneKind::Still;
    EXPECT_GE(stills, 2);

    VuyaFrame prev, cur, other;
    std::size_t scene = 0;
    for (int k = 0; k < 500; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(a->FrameAt(TickTime(k * rate), cur));
        ASSERT_TRUE(b->FrameAt(TickTime(k * rate + rate / 3), other));
        ASSERT_EQ(cur.pixels, other.pixels);
        if (k > 0) {
            bool cut = k == scenes[scene + 1].firstFrame;
            if (cut) ++scene;
            double d = MeanLumaDifference(prev, cur);
            if (cut)
                EXPECT_GT(d, 10.0);
            else if (scenes[scene].kind == media::demo::SceneKind::Still)
                EXPECT_EQ(d, 0.0);
            else
                EXPECT_GT(d, 0.0);
        }
        std::swap(prev, cur);
    }
    // Read backwards: the same pictures.
    ASSERT_TRUE(a->FrameAt(TickTime(17 * rate), cur));
    ASSERT_TRUE(b->FrameAt(TickTime(17 * rate), other));
    EXPECT_EQ(cur.pixels, other.pixels);
}

TEST(DemoSourceTest, AudioHasTonesSpeechWithGapsAndSilence) {
    const int rate = 16000;
    auto src = OpenSource("demo:duration=20,video=0,rate=16000,channels=2");
    auto a = src->OpenAudio(rate, 2);
    auto b = src->OpenAudio(rate, 2);
    std::vector<float> l(20 * rate), r(20 * rate), again(20 * rate);
    float* out[2] = {l.data(), r.data()};
    a->Read(0, 20 * rate, out);
    // The same samples read in small pieces out of order.
    for (int s = 20 * rate - 1000; s >= 0; s -= 1000) {
        float* part[2] = {again.data() + s, again.data() + s};
        b->Read(s, 1000, part);
    }
    EXPECT_EQ(l, again);
    EXPECT_EQ(l, r);

    using media::demo::SoundKind;
    for (const auto& s : media::demo::AudioSegments(TickTime::FromSeconds(20))) {
        const std::int64_t tps = quorl::kTicksPerSecond / rate;  // ticks per sample
        std::size_t from = (s.start.GetTicks() + tps - 1) / tps, to = (s.end.GetTicks() + tps - 1) / tps;
        SCOPED_TRACE(from);
        double energy = 0;
        int quietWindows = 0, windows = 0;
        for (std::size_t w = from; w + 160 <= to; w += 160, ++windows) {  // 10 ms windows
            double e = 0;
            for (std::size_t i = w; i < w + 160; ++i) e += double(l[i]) * l[i];
            energy += e;
            quietWindows += e == 0;
        }
        double rms = std::sqrt(energy / std::max<std::size_t>(1, to - from));
        switch (s.kind) {
            case SoundKind::Silence:
                EXPECT_EQ(energy, 0.0);
                break;
            case SoundKind::Tone:
                EXPECT_GT(rms, 0.1);
                EXPECT_LE(quietWindows, 0);
                break;
            case SoundKind::Speech:
                EXPECT_GT(rms, 0.02);
                EXPECT_GT(quietWindows, windows / 10) << "pauses between words";
                EXPECT_LT(quietWindows, windows / 2) << "mostly voiced";
                break;
        }
    }
    std::vector<float> tail(100, 7.f);
    float* t[2] = {tail.data(), tail.data()};
    a->Read(20 * rate, 100, t);
    EXPECT_EQ(tail, std::vector<float>(100, 0.f));
}

}  // namespace

// A start timecode delivered at another frame rate keeps its hours, minutes
// and seconds; its frame field scales to the new rate within its second,
// and drop frame stays where both rates have it.
TEST(TimecodeAtRate, KeepsTheLabelsSecondsAndScalesItsFrames) {
    const quorl::FrameRate ntsc = quorl::FrameRateFromFraction(30000, 1001), ntsc60 = quorl::FrameRateFromFraction(60000, 1001),
                           pal = quorl::FrameRateFromFraction(25, 1), ten = quorl::FrameRateFromFraction(10, 1),
                           thirty = quorl::FrameRateFromFraction(30, 1);
    const struct {
        const char* label;
        quorl::FrameRate from, to;
        const char* expected;
    } cases[] = {
        {"10:00:00:00", ntsc, pal, "10:00:00:00"},
        {"10:00:00:05", ten, pal, "10:00:00:13"},
        {"10:00:00:29", thirty, pal, "10:00:00:24"},
        {"01:00:00;00", ntsc, ntsc60, "01:00:00;00"},
        {"00:01:00;02", ntsc, ntsc60, "00:01:00;04"},
        {"01:00:00;10", ntsc, pal, "01:00:00:08"},
        {"01:02:03:04", pal, pal, "01:02:03:04"},
        {"", ntsc, pal, ""},
        {"ten o'clock", ntsc, pal, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(media::TimecodeAtRate(c.label, c.from, c.to), c.expected) << c.label;
}
