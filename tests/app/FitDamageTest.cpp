// Damaged inputs: a file cut short (a copy or download that stopped), bytes
// garbled in the middle, sound that stops decoding part way. Each is refused
// by default, naming the input, the stream and the time, with nothing left in
// the output's folder; with --tolerate-damage it is fitted to the target as
// it decodes, and the summary's notes say what was wrong. Inputs are made
// with the ffmpeg program and damaged here; outputs read back with ffprobe.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Generate;
using testing_support::Quote;
using testing_support::ReadAll;
using testing_support::RunCommand;
using testing_support::RunSnugfit;
using testing_support::TempDir;

void WriteAll(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// 6 s of 320x180 at 25 fps with a tone, in `container` ("mp4" with its index
// at the front, as a file made to be streamed is; "webm"; "m4a": sound only,
// its index at the front too).
std::string MakeClip(const TempDir& dir, const std::string& container) {
    const std::string path = dir.File("whole." + container);
    const std::string sound = "-f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=6\"";
    if (container == "m4a") {
        Generate(path, sound + " -c:a aac -movflags +faststart");
        return path;
    }
    const std::string codecs =
        container == "webm" ? "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus" : "-c:v libx264 -c:a aac -movflags +faststart";
    Generate(path, "-f lavfi -i testsrc2=size=320x180:rate=25:duration=6 " + sound + " -pix_fmt yuv420p " + codecs);
    return path;
}

// The first `fraction` of the file's bytes.
void CutShort(const std::string& whole, const std::string& damaged, double fraction) {
    const std::string bytes = ReadAll(whole);
    WriteAll(damaged, bytes.substr(0, static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction)));
}

// `count` bytes of 0xFF at `at` (a fraction of the file).
void Garble(const std::string& whole, const std::string& damaged, double at, std::size_t count) {
    std::string bytes = ReadAll(whole);
    const std::size_t from = static_cast<std::size_t>(static_cast<double>(bytes.size()) * at);
    for (std::size_t i = from; i < from + count && i < bytes.size(); ++i) bytes[i] = '\xFF';
    WriteAll(damaged, bytes);
}

// Every audio packet from `seconds` on overwritten with 0xFF: the sound stops
// decoding there while the pictures go on.
void GarbleSoundFrom(const std::string& whole, const std::string& damaged, double seconds) {
    std::string bytes = ReadAll(whole);
    const auto r = RunCommand("ffprobe -v error -select_streams a -show_entries packet=pts_time,pos,size -of json " + Quote(whole));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const json probe = json::parse(r.output);
    for (const auto& p : probe["packets"]) {
        if (std::stod(p["pts_time"].get<std::string>()) < seconds) continue;
        const std::size_t pos = std::stoul(p["pos"].get<std::string>()), size = std::stoul(p["size"].get<std::string>());
        for (std::size_t i = pos; i < pos + size; ++i) bytes[i] = '\xFF';
    }
    WriteAll(damaged, bytes);
}

struct DamageCase {
    const char* name;
    const char* container;
    std::function<void(const std::string& whole, const std::string& damaged)> damage;
    std::vector<std::string> said;  // what the refusal says after the input's name
    double from = 0, to = 0;        // where the first time it names lies, in seconds
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// The time the line beginning with `phrase` in `text` names: the seconds
// after the first " at " in it (-1: none).
double SecondsAfter(const std::string& text, const std::string& phrase) {
    const std::size_t line = text.find(phrase);
    if (line == std::string::npos) return -1;
    const std::size_t at = text.find(" at ", line + phrase.size() - 4);
    double seconds = -1;
    if (at != std::string::npos) std::sscanf(text.c_str() + at + 4, "%lf s", &seconds);
    return seconds;
}

class FitDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(FitDamage, IsRefusedOrWithTheOptionFittedWithANote) {
    const DamageCase& c = GetParam();
    TempDir inputs, outputs;
    const std::string whole = MakeClip(inputs, c.container);
    const std::string damaged = inputs.File(std::string("damaged.") + c.container);
    c.damage(whole, damaged);
    const bool sound = std::string(c.container) == "m4a";
    const std::string out = outputs.File(sound ? "out.wav" : "out.mp4"), summary = outputs.File("s.json");
    const std::string fit = "fit " + Quote(damaged) + " -t -5% -o " + Quote(out) + " -q --preset ultrafast --summary " + Quote(summary);

    const auto refused = RunSnugfit(fit);
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    const std::string named = "'" + damaged + "': ";
    for (const std::string& words : c.said) EXPECT_NE(refused.output.find(named + words), std::string::npos) << refused.output;
    const double at = SecondsAfter(refused.output, named + c.said.front());
    EXPECT_GE(at, c.from) << refused.output;
    EXPECT_LE(at, c.to) << refused.output;
    EXPECT_NE(refused.output.find("--tolerate-damage"), std::string::npos) << refused.output;
    // Nothing but the record of the failed fit.
    for (const auto& e : fs::directory_iterator(outputs.path())) EXPECT_EQ(e.path().string(), summary);

    // What decodes, fitted: a file cut short is as long as what it holds
    // (where its first stream ends), a garbled one as long as it states.
    const auto fitted = RunSnugfit(fit + " --tolerate-damage");
    ASSERT_EQ(fitted.exitCode, 0) << fitted.output;
    const bool cut = c.said.front().find("ends at") != std::string::npos;
    const auto probe = RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quote(out));
    EXPECT_NEAR(std::stod(probe.output), 0.95 * (cut ? at : 6.0), 0.05) << probe.output << fitted.output;
    const json record = json::parse(ReadAll(summary));
    std::string notes;
    for (const auto& n : record["notes"]) notes += n.get<std::string>() + "\n";
    for (const std::string& words : c.said) {
        const std::size_t line = notes.find(named + words);
        ASSERT_NE(line, std::string::npos) << notes;
        EXPECT_NE(notes.find("--tolerate-damage", line), std::string::npos) << notes;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FitDamage,
    ::testing::Values(
        // Cut at a quarter, at half and near the end: both streams end there,
        // where the header (at the front) states 6 s.
        DamageCase{"Mp4CutAtAQuarter",
                   "mp4",
                   [](const std::string& w, const std::string& d) { CutShort(w, d, 0.25); },
                   {"the video stream ends at ", "the audio stream ends at "},
                   0.8,
                   2.2},
        DamageCase{"Mp4CutInHalf",
                   "mp4",
                   [](const std::string& w, const std::string& d) { CutShort(w, d, 0.5); },
                   {"the video stream ends at ", "the audio stream ends at "},
                   2.2,
                   3.8},
        DamageCase{"Mp4CutNearTheEnd",
                   "mp4",
                   [](const std::string& w, const std::string& d) { CutShort(w, d, 0.9); },
                   {"the video stream ends at ", "the audio stream ends at "},
                   4.5,
                   5.8},
        DamageCase{"WebmCutInHalf",
                   "webm",
                   [](const std::string& w, const std::string& d) { CutShort(w, d, 0.5); },
                   {"the video stream ends at ", "the audio stream ends at "},
                   2.0,
                   4.0},
        // Sound alone.
        DamageCase{
            "M4aCutInHalf", "m4a", [](const std::string& w, const std::string& d) { CutShort(w, d, 0.5); }, {"the audio stream ends at "}, 2.5, 3.5},
        // 200 bytes garbled in the middle, inside one picture, which the
        // decoder (on several threads) conceals; 2000 reach several pictures
        // and the sound.
        DamageCase{"Mp4Garbled", "mp4", [](const std::string& w, const std::string& d) { Garble(w, d, 0.5, 200); }, {"the video stream: "}, 2.0, 4.0},
        DamageCase{"Mp4GarbledMore",
                   "mp4",
                   [](const std::string& w, const std::string& d) { Garble(w, d, 0.5, 2000); },
                   {"the video stream: ", "the audio stream: "},
                   2.0,
                   4.0},
        // The sound stops decoding at 3 s, the pictures go on.
        DamageCase{"Mp4SoundStopsAt3s",
                   "mp4",
                   [](const std::string& w, const std::string& d) { GarbleSoundFrom(w, d, 3.0); },
                   {"the audio stream: "},
                   2.95,
                   3.1}),
    [](const auto& info) { return std::string(info.param.name); });

// The program names the damage; FFmpeg's own lines on it ("[h264 @ 0x...]
// Invalid NAL unit size") are shown only when asked for.
TEST(FitDamageLog, FfmpegsLinesOnTheInputOnlyWhenAsked) {
    TempDir inputs, outputs;
    const std::string whole = MakeClip(inputs, "mp4"), damaged = inputs.File("damaged.mp4");
    Garble(whole, damaged, 0.5, 2000);
    const std::string fit = "fit " + Quote(damaged) + " -t -5% -o " + Quote(outputs.File("out.mp4")) + " -q --preset ultrafast";
    const auto plain = RunSnugfit(fit);
    EXPECT_EQ(plain.exitCode, 1) << plain.output;
    EXPECT_NE(plain.output.find("the video stream: "), std::string::npos) << plain.output;
    EXPECT_EQ(plain.output.find(" @ 0x"), std::string::npos) << plain.output;
    const auto shown = RunSnugfit("--ffmpeg-log error " + fit);
    EXPECT_EQ(shown.exitCode, 1) << shown.output;
    EXPECT_NE(shown.output.find("[h264 @ 0x"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("the video stream: "), std::string::npos) << shown.output;
}

// With --each the damaged input fails on its own and the whole one is
// fitted; --tolerate-damage goes to every fit of the batch.
TEST(FitDamageEach, FailsTheDamagedInputAloneUnlessTolerated) {
    TempDir inputs, outputs;
    const std::string whole = MakeClip(inputs, "mp4"), damaged = inputs.File("damaged.mp4");
    CutShort(whole, damaged, 0.5);
    const std::string each = "fit --each " + Quote(whole) + " " + Quote(damaged) + " -t -5% -o " + Quote(outputs.path()) + " --preset ultrafast";
    const auto refused = RunSnugfit(each);
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("'" + damaged + "': the video stream ends at "), std::string::npos) << refused.output;
    EXPECT_TRUE(fs::exists(outputs.File("whole.mp4")));
    EXPECT_FALSE(fs::exists(outputs.File("damaged.mp4")));
    const auto fitted = RunSnugfit(each + " --tolerate-damage");
    EXPECT_EQ(fitted.exitCode, 0) << fitted.output;
    EXPECT_TRUE(fs::exists(outputs.File("damaged.mp4")));
}

}  // namespace
