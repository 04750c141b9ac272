// What snugfit fit keeps of its input's pictures and sound: colour
// description, range, aspect, field order and timecode; pixel format and
// untouched frames; codecs; every audio stream. Inputs are made here with the
// ffmpeg program from lavfi sources, outputs read back with ffprobe and
// ffmpeg, which share no code with the exporter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FitJobSupport.h"
#include "TestSupport.h"

namespace {

using nlohmann::json;
using testing_support::Quote;
using testing_support::RunCommand;
using testing_support::RunFitInProcess;
using testing_support::RunSnugfit;
using testing_support::TempDir;

using testing_support::DecodeSound;
using testing_support::Generate;

// ffprobe's view of every stream and of the file's tags.
json ProbeAll(const std::string& path) {
    const auto r = RunCommand("ffprobe -v error -show_streams -show_format -of json " + Quote(path));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return json::parse(r.output, nullptr, false);
}

std::vector<json> StreamsOf(const json& probe, const std::string& type) {
    std::vector<json> out;
    if (probe.is_discarded() || !probe.contains("streams")) return out;
    for (const auto& s : probe["streams"])
        if (s.value("codec_type", "") == type) out.push_back(s);
    return out;
}

// A tag whatever the case its container writes it in ("timecode", "TIMECODE").
std::string Tag(const json& object, const std::string& key) {
    if (!object.contains("tags")) return {};
    const auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (const auto& [k, v] : object["tags"].items())
        if (lower(k) == key) return v.get<std::string>();
    return {};
}

// 4 s of 320x180 testsrc2 at 25 fps with a 440 Hz tone; `video` and `audio`
// are the codec options, `filters` the picture's description.
std::string Lavfi(const std::string& filters, const std::string& video, const std::string& audio, const std::string& more = "") {
    return "-f lavfi -i testsrc2=size=320x180:rate=25:duration=4 -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=4\" " + more +
           " -map 0:v -map 1:a " + (filters.empty() ? "" : "-vf " + filters + " ") + video + " " + audio;
}

struct DescriptionCase {
    const char* name;
    const char* input;   // file name: its extension picks the container
    std::string recipe;  // ffmpeg arguments making it
    const char* output;
    // What ffprobe must report of the output's picture stream.
    std::map<std::string, std::string> expected;
    const char* timecode;  // "" for none
};

void PrintTo(const DescriptionCase& c, std::ostream* os) { *os << c.name; }

class FitDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(FitDescription, OutputDescribesItsPicturesAsTheInputDid) {
    const DescriptionCase& c = GetParam();
    TempDir dir;
    const std::string in = dir.File(c.input), out = dir.File(c.output);
    Generate(in, c.recipe);
    const auto r = RunFitInProcess(Quote(in) + " -t 3.8 -o " + Quote(out) + " -q --preset ultrafast");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const json probe = ProbeAll(out);
    const auto video = StreamsOf(probe, "video");
    ASSERT_FALSE(video.empty());
    for (const auto& [key, value] : c.expected) EXPECT_EQ(video[0].value(key, std::string("(none)")), value) << key;
    if (*c.timecode) {
        // QuickTime keeps it on a timecode track, Matroska as a tag of the file.
        const std::string found = !Tag(video[0], "timecode").empty() ? Tag(video[0], "timecode") : Tag(probe["format"], "timecode");
        EXPECT_EQ(found, c.timecode);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FitDescription,
    ::testing::Values(
        // The default for plain 8-bit 4:2:0 video stays H.264 4:2:0 in limited range.
        DescriptionCase{"PlainH264",
                        "in.mp4",
                        Lavfi("", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", "-c:a aac"),
                        "out.mp4",
                        {{"codec_name", "h264"}, {"pix_fmt", "yuv420p"}},
                        ""},
        DescriptionCase{"FullRangeH264",
                        "in.mp4",
                        Lavfi("setparams=range=pc:color_primaries=bt709:color_trc=bt709:colorspace=bt709",
                              "-c:v libx264 -preset ultrafast -pix_fmt yuvj420p", "-c:a aac"),
                        "out.mp4",
                        {{"color_range", "pc"}, {"color_primaries", "bt709"}, {"color_transfer", "bt709"}, {"color_space", "bt709"}},
                        ""},
        DescriptionCase{"HdrInterlacedAnamorphicProRes",
                        "in.mov",
                        Lavfi("setsar=4/3,setparams=field_mode=tff:color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc",
                              "-c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le", "-c:a pcm_s24le", "-timecode 01:00:00:00"),
                        "out.mkv",
                        {{"color_range", "tv"},
                         {"color_primaries", "bt2020"},
                         {"color_transfer", "smpte2084"},
                         {"color_space", "bt2020nc"},
                         {"sample_aspect_ratio", "4:3"},
                         {"field_order", "tb"}},
                        "01:00:00:00"},
        DescriptionCase{"TimecodeIntoQuickTime",
                        "in.mov",
                        Lavfi("", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", "-c:a aac", "-timecode 10:00:00:00"),
                        "out.mov",
                        {{"pix_fmt", "yuv420p"}},
                        "10:00:00:00"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CodecCase {
    const char* name;
    const char* input;
    std::string recipe;
    const char* output;
    const char* options;  // extra fit options (without a --preset: ultrafast)
    const char* codec;    // what ffprobe must report of the output's picture stream
    const char* profile;
    const char* pixelFormat;
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class FitCodec : public ::testing::TestWithParam<CodecCase> {};

// By default an intra-frame or mezzanine source is written again in its own
// codec and profile where the container takes it, anything else as H.264 at
// the source's depth and subsampling; --video-codec overrides.
TEST_P(FitCodec, OutputCodecFollowsTheSource) {
    const CodecCase& c = GetParam();
    TempDir dir;
    const std::string in = dir.File(c.input), out = dir.File(c.output);
    Generate(in, c.recipe);
    const std::string options =
        std::string(c.options).find("--preset") == std::string::npos ? std::string("--preset ultrafast ") + c.options : c.options;
    const auto r = RunFitInProcess(Quote(in) + " -t -5% -o " + Quote(out) + " -q " + options);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto video = StreamsOf(ProbeAll(out), "video");
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video[0].value("codec_name", ""), c.codec);
    EXPECT_EQ(video[0].value("profile", ""), c.profile);
    EXPECT_EQ(video[0].value("pix_fmt", ""), c.pixelFormat);
    // And it decodes without a complaint, pictures and sound.
    const auto decoded = RunCommand("ffmpeg -nostdin -v error -i " + Quote(out) + " -f null -");
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.output, "");
}

const std::string kProRes = Lavfi("", "-c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le", "-c:a pcm_s24le");

INSTANTIATE_TEST_SUITE_P(
    Cases, FitCodec,
    ::testing::Values(
        CodecCase{"ProResHqStaysProResHq", "in.mov", kProRes, "out.mov", "", "prores", "HQ", "yuv422p10le"},
        CodecCase{"ProResIntoMxfStaysProRes", "in.mov", kProRes, "out.mxf", "", "prores", "HQ", "yuv422p10le"},
        // MXF holds ProRes and DNxHD, not FFV1: the rest becomes 8-bit MPEG-2 4:2:2 (at any size).
        CodecCase{"Ffv1IntoMxfIsMpeg2", "in.mkv", Lavfi("", "-c:v ffv1 -pix_fmt yuv422p10le", "-c:a pcm_s24le"), "out.mxf", "", "mpeg2video", "4:2:2",
                  "yuv422p"},
        CodecCase{"H264IntoMxfIsMpeg2", "in.mp4", Lavfi("", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", "-c:a aac"), "out.mxf", "",
                  "mpeg2video", "4:2:2", "yuv422p"},
        // H.264 asked for in MXF goes without B-frames: its index keeps frames in coding order.
        CodecCase{"H264AskedForInMxfIsH264", "in.mp4", Lavfi("", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", "-c:a aac"), "out.mxf",
                  "--preset fast --video-codec libx264", "h264", "High", "yuv420p"},
        // DNxHD asked for from another codec is DNxHR, which takes any size, at the quality of the pixel format.
        CodecCase{"DnxhdAskedForInMxfIsDnxhrHq", "in.mp4", Lavfi("", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", "-c:a aac"), "out.mxf",
                  "--video-codec dnxhd", "dnxhd", "DNXHR HQ", "yuv422p"},
        CodecCase{"DnxhdAskedForFromTenBitIsDnxhrHqx", "in.mov", kProRes, "out.mov", "--video-codec dnxhd", "dnxhd", "DNXHR HQX", "yuv422p10le"},
        CodecCase{"ProResIntoMp4IsHigh422", "in.mov", kProRes, "out.mp4", "", "h264", "High 4:2:2", "yuv422p10le"},
        CodecCase{"VideoCodecOverrides", "in.mov", kProRes, "out.mov", "--video-codec libx264", "h264", "High 4:2:2", "yuv422p10le"},
        // 1080-line 10-bit 4:2:2 H.264 in QuickTime is plain AVC, not the AVC-Intra the muxer would tag it as.
        CodecCase{"Ten422At1080IntoMovIsPlainAvc", "in.mkv", "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=2 -c:v ffv1 -pix_fmt yuv422p10le",
                  "out.mov", "", "h264", "High 4:2:2", "yuv422p10le"},
        CodecCase{"TenBit420IsHigh10", "in.mp4", Lavfi("", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p10le", "-c:a aac"), "out.mp4", "", "h264",
                  "High 10", "yuv420p10le"},
        CodecCase{"DnxhrHqxStaysDnxhrHqx", "in.mov", Lavfi("", "-c:v dnxhd -profile:v dnxhr_hqx -pix_fmt yuv422p10le", "-c:a pcm_s16le"), "out.mov",
                  "", "dnxhd", "DNXHR HQX", "yuv422p10le"},
        // DNxHD proper: one of its fixed sizes and bit rates (720p25 at 90 Mbit/s).
        CodecCase{"Dnxhd720StaysDnxhd", "in.mov", "-f lavfi -i testsrc2=size=1280x720:rate=25:duration=2 -c:v dnxhd -b:v 90M -pix_fmt yuv422p",
                  "out.mov", "", "dnxhd", "DNXHD", "yuv422p"},
        CodecCase{"MotionJpegStaysMotionJpeg", "in.mkv", Lavfi("", "-c:v mjpeg -q:v 3", "-c:a pcm_s16le"), "out.mkv", "", "mjpeg", "Baseline",
                  "yuvj420p"},
        CodecCase{"WebmIsVp9", "in.mp4", Lavfi("", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", "-c:a aac"), "out.webm", "", "vp9", "Profile 0",
                  "yuv420p"},
        CodecCase{"TenBit422WebmIsVp9Profile3", "in.mov", kProRes, "out.webm", "", "vp9", "Profile 3", "yuv422p10le"},
        CodecCase{"RawStaysRaw", "in.mov", Lavfi("", "-c:v rawvideo -pix_fmt uyvy422", "-c:a pcm_s16le"), "out.mov", "", "rawvideo", "", "uyvy422"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BroadcastCase {
    const char* name;
    const char* filters;  // the source's picture description, "" for none
    const char* fieldOrder;
};

void PrintTo(const BroadcastCase& c, std::ostream* os) { *os << c.name; }

class FitMxf : public ::testing::TestWithParam<BroadcastCase> {};

// A long-GOP H.264 source fitted to .mxf comes out as broadcasters take it:
// MPEG-2 4:2:2 at a constant 50 Mbit/s in closed GOPs of 12 with B-frames,
// that decode without a complaint, exactly the target's frames, an
// interlaced source's field order, and 24-bit PCM at 48 kHz.
TEST_P(FitMxf, LongGopSourceBecomesBroadcastMpeg2) {
    const BroadcastCase& c = GetParam();
    TempDir dir;
    const std::string in = dir.File("in.mkv"), out = dir.File("out.mxf");
    const std::string filters = *c.filters ? std::string("-vf ") + c.filters + " -flags +ildct+ilme " : "";
    Generate(in, "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=4 -f lavfi -i \"sine=frequency=440:sample_rate=44100:duration=4\" " + filters +
                     "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
    const auto r = RunFitInProcess(Quote(in) + " -t 3.8 -o " + Quote(out) + " -q");
    ASSERT_EQ(r.exitCode, 0) << r.output;

    const auto decoded = RunCommand("ffmpeg -nostdin -v error -i " + Quote(out) + " -f null -");
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.output, "");

    const auto counted = RunCommand("ffprobe -v error -count_frames -show_streams -of json " + Quote(out));
    ASSERT_EQ(counted.exitCode, 0) << counted.output;
    const json probe = json::parse(counted.output, nullptr, false);
    const auto video = StreamsOf(probe, "video");
    const auto sound = StreamsOf(probe, "audio");
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(sound.size(), 1u);
    EXPECT_EQ(video[0].value("codec_name", ""), "mpeg2video");
    EXPECT_EQ(video[0].value("profile", ""), "4:2:2");
    EXPECT_EQ(video[0].value("pix_fmt", ""), "yuv422p");
    EXPECT_EQ(video[0].value("width", 0), 1920);
    EXPECT_EQ(video[0].value("height", 0), 1080);
    EXPECT_EQ(video[0].value("field_order", ""), c.fieldOrder);
    EXPECT_EQ(video[0].value("nb_read_frames", ""), "95");  // 3.8 s at 25 fps
    EXPECT_NEAR(std::stod(video[0].value("duration", "0")), 3.8, 1e-6);
    EXPECT_EQ(sound[0].value("codec_name", ""), "pcm_s24le");
    EXPECT_EQ(sound[0].value("bits_per_raw_sample", ""), "24");
    EXPECT_EQ(sound[0].value("sample_rate", ""), "48000");
    EXPECT_NEAR(std::stod(sound[0].value("duration", "0")), 3.8, 0.001);

    // The coded pictures: their rate, their types in display order, and the key frames.
    const auto frames = RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type,pkt_size -of csv=p=0 " + Quote(out));
    ASSERT_EQ(frames.exitCode, 0) << frames.output;
    std::string types;
    double bits = 0;
    std::istringstream lines(frames.output);
    for (std::string line; std::getline(lines, line);) {
        // ffprobe writes the two in its own order: the size is the number.
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');) {
            if (field.empty()) continue;
            if (std::isdigit(static_cast<unsigned char>(field[0])))
                bits += 8.0 * std::stod(field);
            else
                types += field;
        }
    }
    ASSERT_EQ(types.size(), 95u);
    EXPECT_NEAR(bits / 3.8 / 1e6, 50.0, 2.5);
    for (std::size_t k = 0; k < types.size(); ++k) EXPECT_EQ(types[k] == 'I', k % 12 == 0) << "picture " << k << " of " << types;
    EXPECT_EQ(types.substr(0, 12), "IBBPBBPBBPBP");
}

INSTANTIATE_TEST_SUITE_P(Cases, FitMxf,
                         ::testing::Values(BroadcastCase{"Progressive1080p25", "", "progressive"},
                                           BroadcastCase{"Interlaced1080i25TopFirst", "setparams=field_mode=tff", "tt"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every frame of the first video stream as raw bytes in `pixelFormat`
// (`frameBytes` each), decoded by the ffmpeg program.
std::vector<std::string> DecodeRaw(const std::string& file, const std::string& pixelFormat, std::size_t frameBytes, const TempDir& dir) {
    const std::string raw = dir.File("decoded.raw");
    const auto r = RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(file) + " -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt " + pixelFormat +
                              " " + Quote(raw));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string all = testing_support::ReadAll(raw);
    std::vector<std::string> frames;
    for (std::size_t at = 0; at + frameBytes <= all.size(); at += frameBytes) frames.push_back(all.substr(at, frameBytes));
    std::filesystem::remove(raw);
    return frames;
}

// A 10-bit 4:2:2 source fitted with a lossless codec that takes 10-bit 4:2:2:
// the output keeps the format, and every frame no dissolve touched is the
// source's decoded frame bit for bit, in source order. A dissolve of n frames
// starts with the frame before the join untouched, so a cut leaves at most
// n - 1 computed frames.
TEST(FitPictures, UntouchedFramesOfATenBitSourceLeaveBitIdentical) {
    TempDir dir;
    const std::string in = dir.File("in.mkv"), out = dir.File("out.mkv"), cuts = dir.File("cuts.json");
    // 8 s of 320x180 testsrc2 at 25 fps, 10-bit 4:2:2 FFV1, 24-bit PCM.
    Generate(in,
             "-f lavfi -i testsrc2=size=320x180:rate=25:duration=8 -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=8\" "
             "-c:v ffv1 -pix_fmt yuv422p10le -c:a pcm_s24le");
    const auto r = RunFitInProcess(Quote(in) + " -t 7.48 -o " + Quote(out) + " -q --video-codec ffv1 --cuts " + Quote(cuts));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto video = StreamsOf(ProbeAll(out), "video");
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video[0].value("pix_fmt", ""), "yuv422p10le");

    const json list = json::parse(testing_support::ReadAll(cuts));
    const std::int64_t rate = list["rate"].get<std::int64_t>();
    std::int64_t computed = 0;
    for (const auto& c : list["cuts"]) computed += std::max<std::int64_t>(0, c["transitionDuration"].get<std::int64_t>() / rate - 1);
    ASSERT_GT(computed, 0) << "the fit made no dissolves to leave out";

    const std::size_t bytes = 320 * 180 * 2 * 2;  // luma and two half-width chroma planes, 2 bytes a sample
    const auto source = DecodeRaw(in, "yuv422p10le", bytes, dir);
    const auto output = DecodeRaw(out, "yuv422p10le", bytes, dir);
    ASSERT_EQ(source.size(), 200u);
    ASSERT_EQ(output.size(), 187u);  // 7.48 s
    std::map<std::string, int> index;
    for (int k = 0; k < static_cast<int>(source.size()); ++k) index.emplace(source[static_cast<std::size_t>(k)], k);
    int matched = 0, last = -1;
    for (std::size_t k = 0; k < output.size(); ++k) {
        const auto it = index.find(output[k]);
        if (it == index.end()) continue;
        ++matched;
        EXPECT_GE(it->second, last) << "output frame " << k << " shows source frame " << it->second << " out of order";
        last = it->second;
    }
    EXPECT_GE(matched, static_cast<int>(output.size()) - computed);
}

// Three audio streams, each its own kind: 24-bit stereo PCM at 48 kHz (a
// 440 Hz tone with a slow swell on the left, 1 kHz on the right), its left
// channel again as 16-bit mono PCM, and 5.1 AAC at 44.1 kHz in French. Every
// one leaves as a track of its own in its own format, as long as the
// pictures; the second carries the same edits as the first (it matches the
// first's left channel to 16-bit rounding), and the first keeps 24 bits.
TEST(FitSound, EveryAudioStreamLeavesAsItsOwnTrackWithTheSameEdits) {
    TempDir dir;
    const std::string in = dir.File("in.mkv"), out = dir.File("out.mkv");
    Generate(in,
             "-f lavfi -i testsrc2=size=320x180:rate=25:duration=8 "
             "-f lavfi -i \"aevalsrc=0.4*sin(2*PI*440*t)+0.1*sin(2*PI*3*t)|0.3*sin(2*PI*1000*t):s=48000:d=8\" "
             "-f lavfi -i \"sine=frequency=300:sample_rate=44100:duration=8\" "
             "-filter_complex \"[1:a]asplit[a1][a2];[a2]pan=mono|c0=c0[m];[2:a]aformat=channel_layouts=5.1(side)[s]\" "
             "-map 0:v -map [a1] -map [m] -map [s] -c:v libx264 -preset ultrafast -c:a:0 pcm_s24le -c:a:1 pcm_s16le -c:a:2 aac "
             "-metadata:s:a:2 language=fra");
    const auto r = RunFitInProcess(Quote(in) + " -t 7.48 -o " + Quote(out) + " -q --preset ultrafast");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto audio = StreamsOf(ProbeAll(out), "audio");
    ASSERT_EQ(audio.size(), 3u);
    struct Want {
        const char* codec;
        const char* sampleFormat;
        int rate, channels;
    };
    const Want want[] = {{"pcm_s24le", "s32", 48000, 2}, {"pcm_s16le", "s16", 48000, 1}, {"aac", "fltp", 44100, 6}};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE("audio stream " + std::to_string(k));
        EXPECT_EQ(audio[k].value("codec_name", ""), want[k].codec);
        EXPECT_EQ(audio[k].value("sample_fmt", ""), want[k].sampleFormat);
        EXPECT_EQ(audio[k].value("sample_rate", ""), std::to_string(want[k].rate));
        EXPECT_EQ(audio[k].value("channels", 0), want[k].channels);
        const auto sound = DecodeSound(out, static_cast<int>(k), dir);
        // 7.48 s of pictures: 187 frames at 25 fps; the sound ends within a
        // frame of them. AAC decodes with the encoder's priming (1024 samples)
        // and the padding of its last frame (under 1024) on top.
        const double lossy = k == 2 ? 2048.0 / want[k].rate : 0.0;
        EXPECT_NEAR(static_cast<double>(sound.size()) / want[k].channels / want[k].rate, 7.48 + lossy / 2, 0.04 + lossy / 2);
    }
    EXPECT_EQ(audio[0].value("bits_per_raw_sample", ""), "24");
    EXPECT_EQ(Tag(audio[2], "language"), "fra");

    const auto stereo = DecodeSound(out, 0, dir), mono = DecodeSound(out, 1, dir);
    ASSERT_EQ(stereo.size(), 2 * mono.size());
    float worst = 0;
    bool finerThan16Bits = false;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        worst = std::max(worst, std::abs(stereo[2 * i] - mono[i]));
        const double code = static_cast<double>(stereo[2 * i]) * 8388608.0;  // 2^23: the 24-bit code
        finerThan16Bits = finerThan16Bits || std::fmod(std::abs(code), 256.0) != 0.0;
    }
    // Rounding to 16 bits moves a sample by half a step; a crossfade of two rounded sides by no more.
    EXPECT_LE(worst * 32768.0f, 1.0f);
    EXPECT_TRUE(finerThan16Bits) << "the 24-bit track holds only 16-bit values";
}

// The sound's layout in the file, read back: a source with a stereo and a
// 5.1 stream, each channel at its own level (5 % to 40 % of full scale, in
// order) and a start timecode. A broadcast .mxf carries one mono track per
// channel in order, unless one track per stream is asked for; other
// containers keep the streams as they are unless mono tracks are asked for,
// which a file of one sound track cannot hold. The timecode starts where
// the source's does.
struct LayoutCase {
    const char* name;
    const char* output;
    const char* option;
    std::vector<int> channels;  // of each sound track; empty: refused
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class FitAudioLayout : public ::testing::TestWithParam<LayoutCase> {};

double PeakDb(const std::string& file, std::size_t track) {
    const auto r =
        RunCommand("ffmpeg -nostdin -hide_banner -i " + Quote(file) + " -map 0:a:" + std::to_string(track) + " -af volumedetect -f null - 2>&1");
    const std::size_t at = r.output.find("max_volume: ");
    return at == std::string::npos ? 0.0 : std::stod(r.output.substr(at + 12));
}

TEST_P(FitAudioLayout, TracksAndTimecodeReadBack) {
    const LayoutCase& c = GetParam();
    TempDir dir;
    const std::string in = dir.File("in.mov"), out = dir.File(c.output);
    auto levels = [](int first, int count) {
        std::string e;
        for (int k = 0; k < count; ++k) e += (k ? "|" : "") + std::to_string(0.05 * (first + k)) + "*sin(2*PI*440*t)";
        return e;
    };
    Generate(in,
             "-f lavfi -i testsrc2=size=320x180:rate=25:duration=4 -f lavfi -i \"aevalsrc=" + levels(1, 2) +
                 ":c=stereo:s=48000:d=4\" -f lavfi -i \"aevalsrc=" + levels(3, 6) +
                 ":c=5.1:s=48000:d=4\" -map 0 -map 1 -map 2 -timecode 10:00:00:00 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a pcm_s24le");
    const auto r = RunFitInProcess(Quote(in) + " -t 3.8 -o " + Quote(out) + " -q --preset ultrafast " + c.option);
    if (c.channels.empty()) {
        EXPECT_EQ(r.exitCode, 2) << r.output;  // a bad command line, refused before any work
        EXPECT_NE(r.output.find("one mono track per channel"), std::string::npos) << r.output;
        EXPECT_FALSE(std::filesystem::exists(out));
        return;
    }
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto probed = RunCommand("ffprobe -v error -show_streams -show_format -of json " + Quote(out));
    const json probe = json::parse(probed.output, nullptr, false);
    std::vector<int> channels;
    for (const json& s : StreamsOf(probe, "audio")) channels.push_back(s.value("channels", 0));
    EXPECT_EQ(channels, c.channels);
    std::string timecode = probe.contains("format") ? Tag(probe["format"], "timecode") : "";
    for (const json& s : probe.value("streams", json::array()))
        if (timecode.empty()) timecode = Tag(s, "timecode");
    EXPECT_EQ(timecode, "10:00:00:00");
    if (channels.size() != 8) return;
    // One track per channel, in the source's order: each louder than the one before.
    for (std::size_t k = 1; k < channels.size(); ++k) EXPECT_GT(PeakDb(out, k), PeakDb(out, k - 1) + 0.5) << "track " << k;
}

INSTANTIATE_TEST_SUITE_P(Cases, FitAudioLayout,
                         ::testing::Values(LayoutCase{"MxfMonoTracksByDefault", "out.mxf", "", {1, 1, 1, 1, 1, 1, 1, 1}},
                                           LayoutCase{"MxfOneTrackAsked", "out.mxf", "--audio-layout one-track", {2, 6}},
                                           LayoutCase{"MovAsTheStreamsAre", "out.mov", "", {2, 6}},
                                           LayoutCase{"MovMonoTracksAsked", "out.mov", "--audio-layout mono-tracks", {1, 1, 1, 1, 1, 1, 1, 1}},
                                           LayoutCase{"WavCannotHoldMonoTracks", "out.wav", "--audio-layout mono-tracks", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Delivered at a house rate: a 10 fps clip with a start timecode fitted to
// 3.6 s at 25 fps is 90 frames at 25 fps, each one of the source's pictures
// (no blend), in the source's order, every picture shown; its timecode is
// the source's label at the new rate (10:00:00:05 at 10 fps: frame 12.5 of
// the second at 25, rounded up), and the record says what was done. A rate that is
// not one is refused as a bad command line.
TEST(FitFrameRate, DeliversTheFitsFramesAtTheRateAsked) {
    TempDir dir;
    const std::string in = dir.File("ten.mov"), out = dir.File("out.mov"), summary = dir.File("out.json");
    Generate(in,
             "-f lavfi -i testsrc2=size=320x180:rate=10:duration=4 -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=4\" -ac 2 "
             "-timecode 10:00:00:05 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
    const auto refused = RunSnugfit("fit " + Quote(in) + " -t 3.6 -o " + Quote(out) + " -q --frame-rate fast");
    EXPECT_EQ(refused.exitCode, 2) << refused.output;
    EXPECT_NE(refused.output.find("--frame-rate"), std::string::npos) << refused.output;
    EXPECT_FALSE(std::filesystem::exists(out));
    const auto r = RunFitInProcess(Quote(in) + " -t 3.6 -o " + Quote(out) + " -q --preset ultrafast --frame-rate 25 --summary " + Quote(summary));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto probed = RunCommand("ffprobe -v error -show_streams -of json " + Quote(out));
    const json probe = json::parse(probed.output, nullptr, false);
    const auto video = StreamsOf(probe, "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].value("r_frame_rate", ""), "25/1");
    EXPECT_EQ(Tag(video[0], "timecode"), "10:00:00:13");
    const json record = json::parse(testing_support::ReadAll(summary), nullptr, false);
    EXPECT_NE(record.value("notes", json::array()).dump().find("10 fps delivered at 25 fps"), std::string::npos) << record.dump();

    const std::size_t bytes = 320 * 180;
    const auto source = DecodeRaw(in, "gray", bytes, dir), shown = DecodeRaw(out, "gray", bytes, dir);
    ASSERT_EQ(source.size(), 40u);
    ASSERT_EQ(shown.size(), 90u);
    auto difference = [](const std::string& a, const std::string& b) {
        double sum = 0;
        for (std::size_t i = 0; i < a.size(); ++i)
            sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]));
        return sum / static_cast<double>(a.size());
    };
    std::vector<std::size_t> pictures;
    for (std::size_t k = 0; k < shown.size(); ++k) {
        std::size_t best = 0;
        double least = 1e9;
        for (std::size_t j = 0; j < source.size(); ++j)
            if (const double d = difference(shown[k], source[j]); d < least) least = d, best = j;
        EXPECT_LT(least, 3.0) << "output frame " << k << " is no picture of the source";
        pictures.push_back(best);
    }
    EXPECT_TRUE(std::is_sorted(pictures.begin(), pictures.end()));
    EXPECT_EQ(std::set<std::size_t>(pictures.begin(), pictures.end()).size(), source.size());
}

// WebM: VP9 pictures and Opus sound, which takes 48 kHz and not the source's
// 44.1 kHz; the sound is resampled and still ends with the pictures.
TEST(FitSound, WebmSoundIsOpusAt48kHz) {
    TempDir dir;
    const std::string in = dir.File("in.mp4"), out = dir.File("out.webm");
    Generate(in,
             "-f lavfi -i testsrc2=size=320x180:rate=25:duration=4 -f lavfi -i \"sine=frequency=440:sample_rate=44100:duration=4\" "
             "-ac 2 -c:v libx264 -preset ultrafast -c:a aac");
    const auto r = RunFitInProcess(Quote(in) + " -t 3.8 -o " + Quote(out) + " -q --preset ultrafast");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const json probe = ProbeAll(out);
    const auto video = StreamsOf(probe, "video"), audio = StreamsOf(probe, "audio");
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(video[0].value("codec_name", ""), "vp9");
    EXPECT_EQ(audio[0].value("codec_name", ""), "opus");
    EXPECT_EQ(audio[0].value("sample_rate", ""), "48000");
    // The container states the Opus priming, so the decoded sound is the written one.
    EXPECT_NEAR(static_cast<double>(DecodeSound(out, 0, dir).size()) / 2 / 48000, 3.8, 0.04);
}

// fit --each writes every output in its input's type, .webm included, or in
// the one --format names; --format without --each is a usage error.
TEST(FitEach, OutputsTakeTheInputsTypeOrTheFormatAsked) {
    TempDir dir;
    const std::string a = dir.File("a.webm"), b = dir.File("b.mov");
    // 3 s of 320x180 testsrc2 at 25 fps with a tone: VP9 and Opus in WebM; ProRes and PCM in QuickTime.
    Generate(a,
             "-f lavfi -i testsrc2=size=320x180:rate=25:duration=3 -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=3\" "
             "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus");
    Generate(b,
             "-f lavfi -i testsrc2=size=320x180:rate=25:duration=3 -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=3\" "
             "-c:v prores_ks -c:a pcm_s16le");
    auto r = RunSnugfit("fit " + Quote(a) + " --each -t -5% -o " + Quote(dir.File("same")) + " -q --preset ultrafast");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(StreamsOf(ProbeAll(dir.File("same/a.webm")), "video").at(0).value("codec_name", ""), "vp9");

    r = RunSnugfit("fit " + Quote(a) + " " + Quote(b) + " --each --format mkv -t -5% -o " + Quote(dir.File("mkv")) + " -q --preset ultrafast");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(StreamsOf(ProbeAll(dir.File("mkv/a.mkv")), "video").at(0).value("codec_name", ""), "h264");
    EXPECT_EQ(StreamsOf(ProbeAll(dir.File("mkv/b.mkv")), "video").at(0).value("codec_name", ""), "prores");

    r = RunSnugfit("fit " + Quote(a) + " --format mkv -t -5% -o " + Quote(dir.File("one.mkv")));
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_FALSE(std::filesystem::exists(dir.File("one.mkv")));
}

}  // namespace

namespace {

// Sound whose container counts more than it decodes: an encoder's priming
// and padding (MP3's LAME header; Opus's pre-skip and end trimming) and an
// MP4 edit list; Opus in WebM, whose container starts the sound at the
// priming. The source is as long as its decoded sound (3.01 s of a tone),
// not as the container counts it, and starts where it does, so a fit to
// 98 % starts and ends on the tone, not on silence the source never had.
struct SoundLengthCase {
    const char* container;
    const char* codec;
};

void PrintTo(const SoundLengthCase& c, std::ostream* os) { *os << c.container; }

class FitSoundLength : public ::testing::TestWithParam<SoundLengthCase> {};

TEST_P(FitSoundLength, IsTheDecodedSounds) {
    const SoundLengthCase& c = GetParam();
    TempDir dir;
    const std::string in = dir.File(std::string("tone.") + c.container), out = dir.File("out.wav"), summary = dir.File("s.json");
    Generate(in, std::string("-f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=3.01\" -c:a ") + c.codec);
    const auto r = RunSnugfit("fit " + Quote(in) + " -t -2% -o " + Quote(out) + " -q --summary " + Quote(summary));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const json record = json::parse(testing_support::ReadAll(summary));
    EXPECT_NEAR(record["durations"]["source"].get<double>(), 3.01, 0.001) << record.dump();
    // The first and the last 5 ms of the output (240 samples, 16-bit) carry the tone.
    struct End {
        const char* before;  // options before the input, and after it
        const char* after;
    };
    for (const End end : {End{"", "-t 0.005"}, End{"-sseof -0.005", ""}}) {
        SCOPED_TRACE(std::string(end.before) + end.after);
        const std::string raw = dir.File("end.raw");
        const auto d = RunCommand(std::string("ffmpeg -nostdin -v error -y ") + end.before + " -i " + Quote(out) + " " + end.after +
                                  " -f s16le -ac 1 " + Quote(raw));
        ASSERT_EQ(d.exitCode, 0) << d.output;
        const std::string bytes = testing_support::ReadAll(raw);
        ASSERT_GE(bytes.size(), 200u);
        int loudest = 0;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            loudest = std::max(loudest, std::abs(static_cast<int>(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                                                            static_cast<std::uint8_t>(bytes[i + 1]) << 8))));
        EXPECT_GT(loudest, 1000) << "the output starts or ends in silence";
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, FitSoundLength,
                         ::testing::Values(SoundLengthCase{"mp3", "libmp3lame"}, SoundLengthCase{"m4a", "aac"}, SoundLengthCase{"ogg", "libopus"},
                                           SoundLengthCase{"opus", "libopus"}, SoundLengthCase{"webm", "libopus"}),
                         [](const auto& info) { return std::string(info.param.container); });

}  // namespace
