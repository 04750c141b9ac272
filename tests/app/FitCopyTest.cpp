// snugfit fit --render: frames that no edit and no dissolve touches leave as
// the source's own coded pictures where every picture of the source is
// coded on its own and the output codes pictures as it does; the rest are
// encoded into the same stream. Inputs are made here with the ffmpeg
// program from lavfi sources; outputs are read back with ffprobe and ffmpeg
// (packet and picture hashes, -xerror decodes, the PSNR filter), which
// share no code with the exporter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using nlohmann::json;
using testing_support::DecodeSound;
using testing_support::Generate;
using testing_support::Quote;
using testing_support::ReadAll;
using testing_support::RunCommand;
using testing_support::RunSnugfit;
using testing_support::TempDir;

// 4 s of 320x180 testsrc2 at 25 fps (a picture that moves in every frame)
// with a 440 Hz tone, coded by `codec` and `sound`.
std::string Recipe(const std::string& codec, const std::string& sound) {
    return "-f lavfi -i testsrc2=size=320x180:rate=25:duration=4 -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=4\" " + codec + " " +
           sound;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The md5 of every picture packet as stored, or of every decoded picture, in order.
std::vector<std::string> Hashes(const std::string& file, bool decoded) {
    const auto r = RunCommand("ffmpeg -nostdin -v error -i " + Quote(file) + " -map 0:v:0 " + (decoded ? "" : "-c copy ") +
                              "-f framemd5 - | awk -F', *' '!/^#/ { print $NF }'");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return Lines(r.output);
}

// How many of `of` are among `in`.
std::size_t Among(const std::vector<std::string>& of, const std::vector<std::string>& in) {
    const std::set<std::string> known(in.begin(), in.end());
    std::size_t n = 0;
    for (const std::string& h : of) n += known.count(h);
    return n;
}

// ffmpeg -xerror decodes the whole file and says nothing.
void ExpectCleanDecode(const std::string& file) {
    const auto r = RunCommand("ffmpeg -nostdin -v error -xerror -i " + Quote(file) + " -f null -");
    EXPECT_EQ(r.exitCode, 0) << file << ": " << r.output;
    EXPECT_EQ(r.output, "") << file;
}

// Every picture stamped k frame durations after the first (in presentation
// order: an encoder's B-frames come out of order), each one frame long.
void ExpectEvenTimestamps(const std::string& file, std::size_t frames) {
    const auto r = RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts,duration -of csv=p=0 " + Quote(file));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> rows = Lines(r.output);
    ASSERT_EQ(rows.size(), frames) << file;
    std::vector<long long> pts;
    long long step = 0;
    for (const std::string& row : rows) {
        long long t = -1, duration = -1;
        char comma = 0;
        std::istringstream(row) >> t >> comma >> duration;
        if (step == 0) step = duration;
        ASSERT_GT(step, 0) << file << ": " << row;
        EXPECT_EQ(duration, step) << file << ": " << row;
        pts.push_back(t);
    }
    std::sort(pts.begin(), pts.end());
    // From the first picture's time: Matroska starts them all later where the
    // decoding runs ahead (long-GOP H.264, encoded or copied alike).
    for (std::size_t k = 0; k < pts.size(); ++k) EXPECT_EQ(pts[k] - pts[0], static_cast<long long>(k) * step) << file << " frame " << k;
}

// The lowest PSNR of any frame of `a` against the same frame of `b`.
double LowestPsnr(const std::string& a, const std::string& b, const TempDir& dir) {
    const std::string stats = dir.File("psnr.txt");
    const auto r =
        RunCommand("ffmpeg -nostdin -v error -i " + Quote(a) + " -i " + Quote(b) + " -lavfi \"[0:v][1:v]psnr=stats_file=" + stats + "\" -f null -");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    double lowest = 1e9;
    for (const std::string& line : Lines(ReadAll(stats))) {
        const std::size_t at = line.find("psnr_avg:");
        if (at == std::string::npos) continue;
        const std::string value = line.substr(at + 9, line.find(' ', at) - at - 9);
        lowest = std::min(lowest, value == "inf" ? 1e9 : std::atof(value.c_str()));
    }
    return lowest;
}

json Summary(const std::string& path) { return json::parse(ReadAll(path), nullptr, false); }

struct CopyCase {
    const char* name;
    const char* input;  // its extension picks the container
    std::string recipe;
    const char* output;
    const char* codec;  // ffprobe's name of the output's picture codec
    bool lossless;      // the encoded pictures decode as they were made
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class FitCopy : public ::testing::TestWithParam<CopyCase> {};

// Fitted 4 % short with dissolves: the frames no edit touches are the
// source's packets byte for byte (so they decode to the source's
// pictures), the dissolves' frames are encoded in the source's codec, and
// the whole decodes cleanly with even timestamps, the same frames as
// --render encode shows in the same places, and the same sound.
TEST_P(FitCopy, UntouchedFramesAreTheSourcesPackets) {
    const CopyCase& c = GetParam();
    TempDir dir;
    const std::string in = dir.File(c.input), copied = dir.File(std::string("copied.") + c.output),
                      encoded = dir.File(std::string("encoded.") + c.output);
    Generate(in, c.recipe);
    const std::string common = "fit " + Quote(in) + " -t -4% -q --summary ";
    auto r = RunSnugfit(common + Quote(dir.File("copy.json")) + " -o " + Quote(copied));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = RunSnugfit(common + Quote(dir.File("encode.json")) + " -o " + Quote(encoded) + " --render encode");
    ASSERT_EQ(r.exitCode, 0) << r.output;

    const json copy = Summary(dir.File("copy.json")), encode = Summary(dir.File("encode.json"));
    ASSERT_TRUE(copy.contains("render")) << copy.dump();
    const std::int64_t copiedFrames = copy["render"]["copied"], encodedFrames = copy["render"]["encoded"];
    const std::vector<std::string> sourcePackets = Hashes(in, false), outPackets = Hashes(copied, false);
    const std::size_t frames = outPackets.size();
    EXPECT_EQ(frames, 96u);  // 4 % of 100 frames removed
    EXPECT_EQ(static_cast<std::size_t>(copiedFrames + encodedFrames), frames);
    EXPECT_GE(copiedFrames, 80) << copy.dump();
    EXPECT_GT(encodedFrames, 0) << "the dissolves are made, not copied";
    EXPECT_GT(copy["edits"]["video"]["transitions"].get<int>(), 0);
    // Lossy codecs never code a made picture into one of the source's packets.
    if (c.lossless) {
        EXPECT_GE(Among(outPackets, sourcePackets), static_cast<std::size_t>(copiedFrames));
    } else {
        EXPECT_EQ(Among(outPackets, sourcePackets), static_cast<std::size_t>(copiedFrames));
    }
    EXPECT_GE(Among(Hashes(copied, true), Hashes(in, true)), static_cast<std::size_t>(copiedFrames));

    // --render encode codes every picture again, and says so.
    EXPECT_EQ(encode["render"]["copied"], 0) << encode.dump();
    EXPECT_EQ(encode["render"]["encoded"], frames);
    if (!c.lossless) {
        EXPECT_EQ(Among(Hashes(encoded, false), sourcePackets), 0u);
    }
    // The same pictures in the same places: a frame off by one in this
    // moving picture lies below 26 dB.
    if (c.lossless) {
        EXPECT_EQ(Hashes(copied, true), Hashes(encoded, true));
    } else {
        EXPECT_GT(LowestPsnr(copied, encoded, dir), 35.0);
    }

    for (const std::string& file : {copied, encoded}) {
        ExpectCleanDecode(file);
        ExpectEvenTimestamps(file, frames);
        const auto probe = RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 " + Quote(file));
        EXPECT_EQ(Lines(probe.output), std::vector<std::string>{c.codec}) << file;
    }
    EXPECT_EQ(DecodeSound(copied, 0, dir), DecodeSound(encoded, 0, dir));
}

INSTANTIATE_TEST_SUITE_P(
    IntraSources, FitCopy,
    ::testing::Values(
        CopyCase{"ProResInMov", "in.mov", Recipe("-c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le", "-c:a pcm_s24le"), "mov", "prores", false},
        CopyCase{"DnxhrInMxf", "in.mxf", Recipe("-c:v dnxhd -profile:v dnxhr_hq -pix_fmt yuv422p", "-c:a pcm_s24le"), "mxf", "dnxhd", false},
        CopyCase{"DnxhrInMov", "in.mov", Recipe("-c:v dnxhd -profile:v dnxhr_hq -pix_fmt yuv422p", "-c:a pcm_s16le"), "mov", "dnxhd", false},
        CopyCase{"MjpegInMkv", "in.mkv", Recipe("-c:v mjpeg -q:v 3 -pix_fmt yuvj422p", "-c:a pcm_s16le"), "mkv", "mjpeg", false},
        CopyCase{"MjpegInAviIntoMkv", "in.avi", Recipe("-c:v mjpeg -q:v 3 -pix_fmt yuvj420p", "-c:a pcm_s16le"), "mkv", "mjpeg", false},
        CopyCase{"Ffv1IntraInMkv", "in.mkv", Recipe("-c:v ffv1 -level 3 -g 1 -slicecrc 1", "-c:a flac"), "mkv", "ffv1", true},
        // The pictures made carry parameter sets of their own, beside the source's.
        CopyCase{"AllIntraH264InMp4", "in.mp4", Recipe("-c:v libx264 -x264-params keyint=1", "-c:a aac"), "mp4", "h264", false},
        CopyCase{"AllIntraH264InMkv", "in.mkv", Recipe("-c:v libx264 -preset fast -x264-params keyint=1", "-c:a pcm_s16le"), "mkv", "h264", false}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// Without dissolves every frame is copied, and a repeated frame repeats its
// packet: the output holds each packet of the source in order, some twice.
TEST(FitCopyRepeats, RepeatedFramesRepeatTheirPackets) {
    TempDir dir;
    const std::string in = dir.File("in.mov"), out = dir.File("out.mov");
    Generate(in, Recipe("-c:v prores_ks -profile:v 2", "-c:a pcm_s16le"));
    const auto r = RunSnugfit("fit " + Quote(in) + " -t +4% -o " + Quote(out) + " --set Orr.Pacewell.NumTransitionFrames=0 --summary " +
                              Quote(dir.File("s.json")));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("pictures: 104 copied as the input coded them, 0 encoded"), std::string::npos) << r.output;
    const std::vector<std::string> source = Hashes(in, false), output = Hashes(out, false);
    ASSERT_EQ(output.size(), 104u);
    std::size_t next = 0, repeated = 0;
    for (std::size_t k = 0; k < output.size(); ++k) {
        if (k > 0 && output[k] == output[k - 1]) {
            ++repeated;
            continue;
        }
        ASSERT_LT(next, source.size());
        EXPECT_EQ(output[k], source[next]) << "frame " << k;
        ++next;
    }
    EXPECT_EQ(next, source.size());
    EXPECT_EQ(repeated, 4u);
    ExpectCleanDecode(out);
    ExpectEvenTimestamps(out, 104);
}

// Long-GOP H.264 with B-frames, asked to copy: every closed group (an IDR
// picture to the next) that the output shows whole and untouched leaves as
// coded, the groups an edit or a dissolve touches are encoded, each picture
// on its own; the decoding runs ahead of the showing as the source's does.
// Open groups (their leading pictures refer to the group before) and groups
// that carry parameter sets of their own are never copied.
TEST(FitCopyGroups, ClosedGroupsNoEditTouchesLeaveAsCoded) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* output;
        std::string codec;
        bool copies;
    };
    const Case cases[] = {
        {"closed groups into mp4", "mp4", "-c:v libx264 -g 25 -bf 3", true},
        {"closed groups into mkv", "mkv", "-c:v libx264 -g 25 -bf 3", true},
        {"open groups", "mp4", "-c:v libx264 -g 25 -bf 3 -x264-params open-gop=1", false},
        // Parameter sets in the stream may change from group to group: such groups are encoded.
        {"parameter sets in the stream", "mp4", "-c:v libx264 -g 25 -bf 3 -x264-params repeat-headers=1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.File("in.mp4"), copied = dir.File(std::string("copied.") + c.output),
                          encoded = dir.File(std::string("encoded.") + c.output);
        Generate(in, "-f lavfi -i testsrc2=size=320x180:rate=25:duration=12 -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=12\" " +
                         c.codec + " -c:a aac");
        auto r = RunSnugfit("fit " + Quote(in) + " -t -2% -q --render copy -o " + Quote(copied) + " --summary " + Quote(dir.File("s.json")));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        r = RunSnugfit("fit " + Quote(in) + " -t -2% -q --render encode -o " + Quote(encoded));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const json record = Summary(dir.File("s.json"));
        const std::int64_t copiedFrames = record["render"]["copied"];
        const std::vector<std::string> outPackets = Hashes(copied, false);
        ASSERT_EQ(outPackets.size(), 294u);
        if (c.copies) {
            EXPECT_GE(copiedFrames, 100) << record.dump();
            EXPECT_EQ(copiedFrames % 25, 0) << "whole groups only";
        } else {
            EXPECT_EQ(copiedFrames, 0);
        }
        EXPECT_EQ(Among(outPackets, Hashes(in, false)), static_cast<std::size_t>(copiedFrames));
        EXPECT_GE(Among(Hashes(copied, true), Hashes(in, true)), static_cast<std::size_t>(copiedFrames));
        EXPECT_GT(LowestPsnr(copied, encoded, dir), 35.0);
        ExpectCleanDecode(copied);
        ExpectEvenTimestamps(copied, 294);
    }
}

// Where the packets cannot be taken every picture is encoded as without
// copying: a long-GOP source (by default silently, with --render copy with
// a note saying why), a codec the user chose (by default it is honoured, with
// --render copy too where it differs from the source's), a frame rate the
// output is delivered at.
TEST(FitCopyFallback, EncodesWhereThePacketsCannotBeTaken) {
    TempDir dir;
    const std::string gop = dir.File("gop.mp4"), intra = dir.File("intra.mov");
    Generate(gop, Recipe("-c:v libx264 -preset ultrafast -g 50", "-c:a aac"));
    Generate(intra, Recipe("-c:v prores_ks -profile:v 2", "-c:a pcm_s16le"));
    struct Case {
        const char* name;
        std::string input, args;
        bool shown;          // the record and the messages say how the pictures left
        const char* reason;  // in the note (empty: no note)
    };
    const Case cases[] = {
        {"long GOP by default", gop, "", false, ""},
        {"long GOP asked to copy, every group touched", gop, "--render copy", true, "no closed group of its pictures is shown untouched"},
        {"codec chosen", intra, "--video-codec prores_ks", false, ""},
        {"quality chosen", intra, "--crf 18", false, ""},
        {"another codec asked to copy", intra, "--render copy --video-codec dnxhd", true, "coded as dnxhd, the source's as prores"},
        {"another rate", intra, "--frame-rate 30 --render copy", true, "another frame rate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ext = c.input == gop ? ".mp4" : ".mov";
        const std::string out = dir.File(std::string("out") + ext), summary = dir.File("s.json");
        const auto r = RunSnugfit("fit " + Quote(c.input) + " -t -4% -o " + Quote(out) + " --summary " + Quote(summary) + " " + c.args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const json record = Summary(summary);
        EXPECT_EQ(record.contains("render"), c.shown) << record.dump();
        if (c.shown) {
            EXPECT_EQ(record["render"]["copied"], 0);
        }
        EXPECT_EQ(r.output.find("copied as the input coded them") != std::string::npos, c.shown) << r.output;
        bool noted = false;
        for (const auto& note : record["notes"])
            if (note.get<std::string>().rfind("pictures encoded, not copied: ", 0) == 0) {
                noted = true;
                EXPECT_NE(note.get<std::string>().find(c.reason), std::string::npos) << note;
            }
        EXPECT_EQ(noted, *c.reason != '\0') << record.dump();
        if (c.input == intra) {
            EXPECT_EQ(Among(Hashes(out, false), Hashes(intra, false)), 0u);
        }
        ExpectCleanDecode(out);
    }
    // A long-GOP source is encoded exactly as --render encode encodes it.
    const std::string a = dir.File("a.mp4"), b = dir.File("b.mp4");
    ASSERT_EQ(RunSnugfit("fit " + Quote(gop) + " -t -4% -q -o " + Quote(a)).exitCode, 0);
    ASSERT_EQ(RunSnugfit("fit " + Quote(gop) + " -t -4% -q -o " + Quote(b) + " --render encode").exitCode, 0);
    EXPECT_TRUE(ReadAll(a) == ReadAll(b));
}

}  // namespace
