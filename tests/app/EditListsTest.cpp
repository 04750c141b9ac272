// Edit lists of an edited sequence: a 4 s clip made here with the ffmpeg
// program (or the synthetic demo source), edited by the processor's real edit
// application through the host's editor, written as OTIO, MLT and EDL. The
// MLT file is rendered by melt and the result read back with ffprobe.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "../CutPointTestSupport.h"
#include "outputs/EditLists.h"
#include "outputs/SoundStretches.h"
#include "common/FileUtil.h"
#include "SnugfitProcessor.h"
#include "Spindle/Sequence.h"
#include "FitJobSupport.h"
#include "TestSupport.h"
#include "media/read/Source.h"

namespace {

using quorl::TickTime;
using Snugfit::CutPoint;
using Spindle::kMediaType_Audio;
using Spindle::kMediaType_Video;
using testing_support::Quote;
using testing_support::RunCommand;
using testing_support::TempDir;

using testing_support::Cut;
using testing_support::F;
using testing_support::kRate;
using testing_support::kSample;
using testing_support::S;

Snugfit::CutPointListRef List(std::vector<CutPoint> cuts) {
    auto list = Snugfit::CutPointListRef::Create();
    *list = std::move(cuts);
    return list;
}

// 100 frames of moving test pattern at 25 fps (every frame differs from its
// neighbours) and a 440 Hz tone, 48 kHz stereo; made once for the suite.
const std::string& ClipPath() {
    static TempDir dir;
    static const std::string path = [] {
        const std::string p = dir.File("clip.mp4");
        const auto r = RunCommand(
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=25:duration=4 -f lavfi -i "
            "\"sine=frequency=440:sample_rate=48000:duration=4\" -ac 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
            "-c:a aac -shortest " +
            Quote(p));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return p;
    }();
    return path;
}

// The source on a video and an audio track (linked), edited: video loses 2
// frames at 1 s, 3 frames at 2 s under a 4-frame dissolve, and 1 frame at
// 3 s; the sound loses the same 6 frames' worth at nearby samples, with a
// 160 ms crossfade and one of 10 ms (shorter than a frame). 94 frames remain.
struct Edited {
    std::shared_ptr<media::Source> source;
    Vesk::InterfaceRef<Snugfit::ISnugfit> snugfit;  // owns the crossfade objects' code
    Vesk::InterfaceRef<Spindle::ISequence> sequence;
    Spindle::Sequence* seq = nullptr;
};
constexpr std::int64_t kTargetFrames = 94;

// A 320x180 25 fps sequence with one video and one audio track.
Vesk::InterfaceRef<Spindle::ISequence> NewSequence() {
    Spindle::SequenceSettings settings;
    settings.frameRate = kRate;
    settings.frameBounds = Brio::Rect{0, 0, 320, 180};
    auto sequence = Spindle::CreateSequence(settings);
    Spindle::AsSequence(sequence)->AddTrack(kMediaType_Video);
    Spindle::AsSequence(sequence)->AddTrack(kMediaType_Audio);
    return sequence;
}

Snugfit::SnugfitProcessor* ProcessorOf(const Vesk::InterfaceRef<Snugfit::ISnugfit>& snugfit) {
    void* p = nullptr;
    EXPECT_EQ(snugfit->QueryInterfaceUncounted(Snugfit::SnugfitProcessor::kClassID, &p), Vesk::kResultSuccess);
    return static_cast<Snugfit::SnugfitProcessor*>(static_cast<Snugfit::ISnugfit*>(p));
}

Edited MakeEdited(const std::string& sourceName) {
    Edited e;
    e.source = media::OpenSource(sourceName);
    e.sequence = NewSequence();
    e.seq = Spindle::AsSequence(e.sequence);
    e.seq->AddClip(kMediaType_Video, 0, {e.source, quorl::kTime_Zero, quorl::kTime_Zero, F(100), 1});
    e.seq->AddClip(kMediaType_Audio, 0, {e.source, quorl::kTime_Zero, quorl::kTime_Zero, F(100), 1});
    e.snugfit = Snugfit::SnugfitFactory::CreateSnugfit();
    auto* processor = ProcessorOf(e.snugfit);
    auto planned = List({Cut(Snugfit::kCutPointType_Cut, F(25), F(2)), Cut(Snugfit::kCutPointType_CutBlend, F(50), F(3), F(4)),
                         Cut(Snugfit::kCutPointType_Cut, F(75), F(1))});
    auto aligned = List({Cut(Snugfit::kCutPointType_Cut, S(48000), S(3840)), Cut(Snugfit::kCutPointType_CutBlend, S(96480), S(5760), S(7680), 0.8f),
                         Cut(Snugfit::kCutPointType_CutBlend, S(143760), S(1920), S(480), 0.5f)});
    EXPECT_EQ(processor->ApplyEditsForTesting(e.sequence, planned, aligned), Vesk::kResultSuccess);
    return e;
}

double Seconds(const nlohmann::json& rationalTime) { return rationalTime["value"].get<double>() / rationalTime["rate"].get<double>(); }

TEST(OtioTimelineTest, TracksHoldTheSequencesClipsAndDissolvesAndLastTheTarget) {
    Edited e = MakeEdited(ClipPath());
    const auto otio = nlohmann::json::parse(app::OtioTimeline(*e.seq, "clip fitted"));
    EXPECT_EQ(otio["OTIO_SCHEMA"], "Timeline.1");
    EXPECT_EQ(otio["name"], "clip fitted");
    const auto& tracks = otio["tracks"]["children"];
    ASSERT_EQ(tracks.size(), 2u);
    const std::string url = "file://" + std::filesystem::absolute(ClipPath()).lexically_normal().string();

    struct Expect {
        const char* kind;
        Brio::MediaType type;
        double rate;
        std::vector<double> offsets;  // in_offset, out_offset of each transition, in units of the rate
    };
    for (const Expect& x : {Expect{"Video", kMediaType_Video, 25.0, {2, 2}}, Expect{"Audio", kMediaType_Audio, 48000.0, {3840, 3840, 240, 240}}}) {
        SCOPED_TRACE(x.kind);
        const auto& track = tracks[x.type == kMediaType_Video ? 0 : 1];
        EXPECT_EQ(track["OTIO_SCHEMA"], "Track.1");
        EXPECT_EQ(track["kind"], x.kind);
        const auto clips = e.seq->Clips(x.type, 0);
        std::size_t clip = 0;
        double total = 0;  // in units of the rate: exact integers
        std::vector<double> offsets;
        for (const auto& item : track["children"]) {
            const std::string schema = item["OTIO_SCHEMA"];
            if (schema == "Transition.1") {
                EXPECT_EQ(item["transition_type"], "SMPTE_Dissolve");
                offsets.push_back(item["in_offset"]["value"].get<double>());
                offsets.push_back(item["out_offset"]["value"].get<double>());
                continue;
            }
            const auto& range = item["source_range"];
            EXPECT_EQ(range["duration"]["rate"].get<double>(), x.rate);
            total += range["duration"]["value"].get<double>();
            if (schema != "Clip.2") continue;
            ASSERT_LT(clip, clips.size());
            // Each clip plays the source from where the sequence's clip does, as long.
            EXPECT_DOUBLE_EQ(Seconds(range["start_time"]), clips[clip].sourceIn.ToSeconds());
            EXPECT_DOUBLE_EQ(Seconds(range["duration"]), (clips[clip].end - clips[clip].start).ToSeconds());
            const auto& ref = item["media_references"][item["active_media_reference_key"].get<std::string>()];
            EXPECT_EQ(ref["OTIO_SCHEMA"], "ExternalReference.1");
            EXPECT_EQ(ref["target_url"], url);
            ++clip;
        }
        EXPECT_EQ(clip, clips.size());
        EXPECT_EQ(total, kTargetFrames * (x.rate / 25.0));
        EXPECT_EQ(offsets, x.offsets);
    }
}

// The project as melt plays it: rendered to a lossless file, counted frame
// by frame; a few pictures compared with the source frames the sequence
// shows there, which catches an entry that starts or ends a frame off.
class MltProjectTest : public ::testing::TestWithParam<bool> {};

std::vector<std::uint8_t> GrayFrame(const std::string& path, std::int64_t index) {
    const std::string cmd =
        "ffmpeg -nostdin -v error -i " + Quote(path) + " -vf \"select=eq(n\\," + std::to_string(index) + "),format=gray\" -frames:v 1 -f rawvideo -";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::vector<std::uint8_t> out(320 * 180);
    const std::size_t n = p ? std::fread(out.data(), 1, out.size(), p) : 0;
    if (p) ::pclose(p);
    if (n != out.size()) out.clear();
    return out;
}

double MeanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.empty() || a.size() != b.size()) return 1e9;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / a.size();
}

bool HasMelt() { return RunCommand("melt -version").exitCode == 0; }

// What melt made of a project: the frames of its picture and the length of
// its sound, as ffprobe reads them back from a lossless render. melt 7.12
// now and then leaves a render unfinished: it exits with 0 before the file's
// index is written (ffprobe: "moov atom not found"), or stops rendering and
// never exits, its one thread asleep. Here that was about one render in 200
// of the same project, with renders running side by side (the same with
// real_time=0 or terminate_on_pause=1, and with stdin closed), and the next
// render of the project is whole. So a render that did not finish (cut off
// after two minutes, or unreadable) is made again, up to three times; one
// that never finishes, or that melt refuses, fails the test with what melt
// and ffprobe said.
struct MeltRender {
    std::int64_t frames = -1;
    double audioSeconds = -1.0;
};

MeltRender RenderWithMelt(const std::string& project, const std::string& out) {
    std::string said;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const auto r = RunCommand("timeout 120 melt -quiet " + Quote(project) + " -consumer avformat:" + Quote(out) +
                                  " vcodec=png acodec=pcm_s16le real_time=-1");
        const auto frames =
            RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " + Quote(out));
        const auto audio = RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 " + Quote(out));
        said += "render " + std::to_string(attempt) + ": melt ended with " + std::to_string(r.exitCode) + " saying \"" + r.output +
                "\", ffprobe said \"" + frames.output + audio.output + "\"\n";
        const bool unfinished = r.exitCode == 124 || (r.exitCode == 0 && frames.exitCode != 0);
        if (r.exitCode != 0 && !unfinished) break;  // melt refused the project
        if (unfinished) continue;
        try {
            return MeltRender{std::stoll(frames.output), std::stod(audio.output)};
        } catch (const std::logic_error&) {
            break;
        }
    }
    ADD_FAILURE() << "melt's render of " << project << " cannot be read back:\n" << said;
    return {};
}

TEST_P(MltProjectTest, MeltRendersTheTargetDurationToTheFrame) {
    if (!HasMelt()) GTEST_SKIP() << "melt is not installed (scripts/install-deps.sh installs it)";
    const bool demo = GetParam();
    Edited e = MakeEdited(demo ? "demo:duration=4,size=320x180" : ClipPath());
    TempDir dir;
    const std::string mlt = dir.File("fit.mlt"), out = dir.File("render.mov");
    app::WriteFileAtomically(mlt, app::MltProject(*e.seq, "clip fitted"));
    const MeltRender rendered = RenderWithMelt(mlt, out);
    EXPECT_EQ(rendered.frames, kTargetFrames);
    EXPECT_NEAR(rendered.audioSeconds, kTargetFrames / 25.0, 1.0 / 25);
    if (demo) return;

    const auto clips = e.seq->Clips(kMediaType_Video, 0);
    // Inside each clip, away from the dissolve (frames 46 to 50).
    for (std::int64_t k : {0, 10, 22, 23, 24, 40, 60, 71, 72, 93}) {
        SCOPED_TRACE("output frame " + std::to_string(k));
        std::int64_t expected = -1;
        for (const auto& c : clips)
            if (F(k) >= c.start && F(k) < c.end) expected = (c.sourceIn + (F(k) - c.start)).ToFrame64(kRate);
        ASSERT_GE(expected, 0);
        const auto shown = GrayFrame(out, k);
        const double same = MeanDifference(shown, GrayFrame(ClipPath(), expected));
        EXPECT_LT(same, 2.0);
        if (expected > 0) {
            EXPECT_LT(same, MeanDifference(shown, GrayFrame(ClipPath(), expected - 1)));
        }
        EXPECT_LT(same, MeanDifference(shown, GrayFrame(ClipPath(), expected + 1)));
    }
    // Half way through the dissolve (43 to 47) the picture is both clips'
    // frames at once: source frame 47 before the join and 50 after it.
    const auto middle = GrayFrame(out, 45), a = GrayFrame(ClipPath(), 47), b = GrayFrame(ClipPath(), 50);
    ASSERT_EQ(a.size(), b.size());
    std::vector<std::uint8_t> blend(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) blend[i] = static_cast<std::uint8_t>((a[i] + b[i] + 1) / 2);
    EXPECT_LT(MeanDifference(middle, blend), MeanDifference(middle, a));
    EXPECT_LT(MeanDifference(middle, blend), MeanDifference(middle, b));
}

INSTANTIATE_TEST_SUITE_P(Sources, MltProjectTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "DemoSource" : "File"; });

TEST(CmxEdlTest, CutsAndDissolvesWithSourceAndRecordTimecodes) {
    Edited e = MakeEdited(ClipPath());
    const std::string path = std::filesystem::absolute(ClipPath()).lexically_normal().string();
    // Video: [0,23) from source frame 0, [23,45) from 25, [45,69) from 50
    // with the 4-frame dissolve over 43 to 47, [69,94) from 75. Sound on the
    // frame grid: the same joins (45.25 rounds to 45, 68.875 to 69), the
    // 10 ms crossfade kept one frame long after its join.
    const std::string from = "* FROM CLIP NAME: clip\n* SOURCE FILE: " + path + "\n";
    const std::string to = "* TO CLIP NAME: clip\n";
    const std::string expected =
        "TITLE: clip fitted\n"
        "FCM: NON-DROP FRAME\n\n"
        "001  CLIP     V     C        00:00:00:00 00:00:00:23 01:00:00:00 01:00:00:23\n" +
        from +
        "\n"
        "002  CLIP     AA    C        00:00:00:00 00:00:00:23 01:00:00:00 01:00:00:23\n" +
        from +
        "\n"
        "003  CLIP     V     C        00:00:01:00 00:00:01:20 01:00:00:23 01:00:01:18\n" +
        from +
        "\n"
        "004  CLIP     AA    C        00:00:01:00 00:00:01:20 01:00:00:23 01:00:01:18\n" +
        from +
        "\n"
        "005  CLIP     V     C        00:00:01:20 00:00:01:20 01:00:01:18 01:00:01:18\n"
        "005  CLIP     V     D    004 00:00:01:23 00:00:02:24 01:00:01:18 01:00:02:19\n" +
        from + to +
        "\n"
        "006  CLIP     AA    C        00:00:01:20 00:00:01:20 01:00:01:18 01:00:01:18\n"
        "006  CLIP     AA    D    004 00:00:01:23 00:00:02:24 01:00:01:18 01:00:02:19\n" +
        from + to +
        "\n"
        "007  CLIP     V     C        00:00:03:00 00:00:04:00 01:00:02:19 01:00:03:19\n" +
        from +
        "\n"
        "008  CLIP     AA    C        00:00:02:24 00:00:02:24 01:00:02:19 01:00:02:19\n"
        "008  CLIP     AA    D    001 00:00:03:00 00:00:04:00 01:00:02:19 01:00:03:19\n" +
        from + to + "\n";
    const std::string edl = app::CmxEdl(*e.seq, "clip fitted");
    EXPECT_EQ(edl, expected);
}

// The whole path: snugfit fit writes the three lists for the sequence it
// fitted; melt plays the project for exactly the target, the OTIO tracks
// last exactly the target, and the EDL's last picture event ends there.
TEST(FitEditListsTest, FitWritesTheListsOfItsFittedSequence) {
    if (!HasMelt()) GTEST_SKIP() << "melt is not installed (scripts/install-deps.sh installs it)";
    TempDir dir;
    const std::string out = dir.File("out.mp4"), otio = dir.File("out.otio"), mlt = dir.File("out.mlt"), edl = dir.File("out.edl"),
                      kdenlive = dir.File("out.kdenlive");
    const auto r = testing_support::RunFitInProcess(Quote(ClipPath()) + " --target 3.6 -o " + Quote(out) + " --preset ultrafast --quiet --otio " +
                                                    Quote(otio) + " --mlt " + Quote(mlt) + " --edl " + Quote(edl) + " --kdenlive " + Quote(kdenlive));
    ASSERT_EQ(r.exitCode, 0) << r.output;

    const auto timeline = nlohmann::json::parse(app::ReadTextFile(otio));
    ASSERT_EQ(timeline["tracks"]["children"].size(), 2u);
    for (const auto& track : timeline["tracks"]["children"]) {
        double seconds = 0;
        for (const auto& item : track["children"])
            if (item["OTIO_SCHEMA"] != "Transition.1") seconds += Seconds(item["source_range"]["duration"]);
        EXPECT_NEAR(seconds, 3.6, 1e-9) << track["kind"];
    }

    for (const std::string& project : {mlt, kdenlive}) EXPECT_EQ(RenderWithMelt(project, project + ".mov").frames, 90) << project;

    std::istringstream lines(app::ReadTextFile(edl));
    std::string line, lastRecordOut;
    while (std::getline(lines, line))
        if (line.size() > 20 && std::isdigit(static_cast<unsigned char>(line[0])) && line.substr(14, 2) == "V ")
            lastRecordOut = line.substr(line.size() - 11);
    EXPECT_EQ(lastRecordOut, "01:00:03:15");
}

// Where the sound's clicks are (the first channel of `channels` interleaved):
// every sample above half the loudest, the first of each 50 ms. A click
// stretched or resampled is spread over a few samples, but keeps its peak.
std::vector<double> ClickTimes(const std::vector<float>& samples, int channels, int rate) {
    const auto step = static_cast<std::size_t>(channels);
    float loudest = 0.0f;
    for (std::size_t k = 0; k < samples.size(); k += step) loudest = std::max(loudest, std::fabs(samples[k]));
    std::vector<double> times;
    for (std::size_t k = 0; k < samples.size(); k += step) {
        const double t = static_cast<double>(k / step) / rate;
        if (std::fabs(samples[k]) > 0.5f * loudest && (times.empty() || t - times.back() > 0.05)) times.push_back(t);
    }
    return times;
}

// A sound stretched to follow the picture (fit --sound stretch) plays faster
// or slower between the picture's edits, and every list says so: OTIO with a
// linear time warp on each piece (the pieces' source spans following one
// another), the EDL with a motion line whose speed is the piece's source
// over its record frames, MLT and Kdenlive through timewarp producers that
// melt renders to the output's length with the clicks within a frame of
// where the fit's stretches play them.
TEST(FitEditListsTest, AStretchedSoundPlaysFasterOrSlowerInEveryList) {
    if (!HasMelt()) GTEST_SKIP() << "melt is not installed (scripts/install-deps.sh installs it)";
    TempDir dir;
    const std::string in = dir.File("in.mkv"), out = dir.File("out.mkv"), otio = dir.File("out.otio"), mlt = dir.File("out.mlt"),
                      edl = dir.File("out.edl"), kdenlive = dir.File("out.kdenlive");
    testing_support::Generate(in,
                              "-f lavfi -i testsrc2=size=160x90:rate=25:duration=8 -f lavfi -i \"aevalsrc='0.8*eq(mod(n,12000),6000)':s=48000:d=8\" "
                              "-map 0:v -map 1:a -c:v libx264 -preset ultrafast -c:a pcm_s16le");
    app::fit::FitResult fitted;
    const auto r =
        testing_support::RunFitInProcess(Quote(in) + " -t -5% --sound stretch -o " + Quote(out) + " --preset ultrafast --quiet --otio " +
                                             Quote(otio) + " --mlt " + Quote(mlt) + " --edl " + Quote(edl) + " --kdenlive " + Quote(kdenlive),
                                         &fitted);
    ASSERT_EQ(r.exitCode, 0) << r.output;

    const auto timeline = nlohmann::json::parse(app::ReadTextFile(otio));
    int warped = 0;
    double next = 0.0, record = 0.0;
    for (const auto& track : timeline["tracks"]["children"]) {
        if (track["kind"] != "Audio") continue;
        for (const auto& item : track["children"]) {
            if (item["OTIO_SCHEMA"] != "Clip.2") continue;
            const double start = Seconds(item["source_range"]["start_time"]), length = Seconds(item["source_range"]["duration"]);
            double scalar = 1.0;
            for (const auto& effect : item["effects"])
                if (effect["OTIO_SCHEMA"] == "LinearTimeWarp.1") scalar = effect["time_scalar"].get<double>(), ++warped;
            EXPECT_NEAR(start, next, 1e-6) << "a piece starts where the one before it left its source";
            next = start + length * scalar;
            record += length;
        }
    }
    EXPECT_GT(warped, 5);
    EXPECT_NEAR(record, fitted.frames / 25.0, 1e-6);
    EXPECT_NEAR(next, 8.0, 0.03) << "the pieces play the whole source";

    // The EDL: each motion line follows its event; its speed is the event's source frames over its record frames.
    std::istringstream lines(app::ReadTextFile(edl));
    std::string line, lastEvent;
    int motions = 0;
    const auto frameOf = [](const std::string& tc) {
        return ((std::stoi(tc.substr(0, 2)) * 60 + std::stoi(tc.substr(3, 2))) * 60 + std::stoi(tc.substr(6, 2))) * 25 + std::stoi(tc.substr(9, 2));
    };
    while (std::getline(lines, line)) {
        if (line.size() > 20 && std::isdigit(static_cast<unsigned char>(line[0]))) lastEvent = line;
        if (line.rfind("M2", 0) != 0) continue;
        ++motions;
        const std::size_t n = lastEvent.size();
        ASSERT_GT(n, 47u) << lastEvent;
        const int srcIn = frameOf(lastEvent.substr(n - 47, 11)), srcOut = frameOf(lastEvent.substr(n - 35, 11));
        const int recIn = frameOf(lastEvent.substr(n - 23, 11)), recOut = frameOf(lastEvent.substr(n - 11, 11));
        const double speed = std::stod(line.substr(20, 5));
        // One decimal: to 0.05, and the printing's own rounding.
        EXPECT_NEAR(speed, 25.0 * (srcOut - srcIn) / (recOut - recIn), 0.0501) << lastEvent << "\n" << line;
        EXPECT_EQ(line.substr(line.size() - 11), lastEvent.substr(n - 47, 11)) << "the motion line names the event's source in";
    }
    EXPECT_GT(motions, 5);

    // Where each source click (every 0.25 s from 0.125 s) plays, by the stretches the fit reports.
    ASSERT_TRUE(fitted.stretches);
    std::vector<double> expected;
    for (double s = 0.125; s < 8.0; s += 0.25) {
        double t = s;
        for (const app::SoundStretch& x : *fitted.stretches) {
            if (s < x.sourceStart.ToSeconds()) break;
            t = s < x.sourceEnd.ToSeconds() ? x.start.ToSeconds() + (s - x.sourceStart.ToSeconds()) * x.Ratio()
                                            : x.end.ToSeconds() + (s - x.sourceEnd.ToSeconds());
        }
        if (t < fitted.frames / 25.0) expected.push_back(t);
    }
    for (const std::string& project : {mlt, kdenlive}) {
        SCOPED_TRACE(project);
        const std::string render = project + ".mov";
        EXPECT_EQ(RenderWithMelt(project, render).frames, fitted.frames);
        const std::vector<double> heard = ClickTimes(testing_support::DecodeSound(render, 0, dir), 2, 48000);
        // melt may play a little of a piece's source before its in-point
        // (an extra click where a piece starts), so the clicks are looked
        // for where they belong.
        std::size_t found = 0;
        for (double m : expected) {
            double nearest = 1e9;
            for (double t : heard) nearest = std::min(nearest, std::fabs(m - t));
            found += nearest <= 0.04;
        }
        EXPECT_GE(found * 10, expected.size() * 9) << found << " of " << expected.size() << " clicks within a frame of where the fit plays them";
    }
}

// At 29.97 fps the EDL counts in drop-frame timecode, its record side
// starting at one hour: 01:00:00;00, which is 107,892 frames (an hour of
// labels less the ones drop-frame leaves out), not 108,000. A fit to
// 00:00:03;15 (105 frames) ends its last picture event there.
TEST(CmxEdlTest, DropFrameRecordStartsAtOneHour) {
    TempDir dir;
    const std::string clip = dir.File("ntsc.mp4"), out = dir.File("out.mp4"), edl = dir.File("out.edl");
    testing_support::Generate(
        clip,
        "-f lavfi -i testsrc2=size=320x180:rate=30000/1001:duration=4 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 "
        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest");
    const auto r = testing_support::RunFitInProcess(Quote(clip) + " --target '00:00:03;15' -o " + Quote(out) + " --preset ultrafast --quiet --edl " +
                                                    Quote(edl));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string text = app::ReadTextFile(edl);
    EXPECT_NE(text.find("FCM: DROP FRAME\n"), std::string::npos) << text;
    std::istringstream lines(text);
    std::string line, firstRecordIn, lastRecordOut;
    while (std::getline(lines, line)) {
        if (line.size() < 60 || !std::isdigit(static_cast<unsigned char>(line[0])) || line.substr(14, 2) != "V ") continue;
        if (firstRecordIn.empty()) firstRecordIn = line.substr(line.size() - 23, 11);
        lastRecordOut = line.substr(line.size() - 11);
    }
    EXPECT_EQ(firstRecordIn, "01:00:00;00") << text;
    EXPECT_EQ(lastRecordOut, "01:00:03;15") << text;
}

// Two inputs one after the other, as fit lays them: 50 frames of the test
// clip, then 40 frames of the demo source. The sound of the first runs on
// 56 ms (1.4 frames) past its picture, as the audio edits before a join
// leave it, and carries a 10 ms crossfaded edit at 0.8 s, which the frame
// grid cannot show.
struct TwoInputs {
    std::shared_ptr<media::Source> first, second;
    Vesk::InterfaceRef<Snugfit::ISnugfit> snugfit;
    Vesk::InterfaceRef<Spindle::ISequence> sequence;
    Spindle::Sequence* seq = nullptr;
};

TwoInputs MakeTwoInputs() {
    TwoInputs t;
    t.first = media::OpenSource(ClipPath());
    t.second = media::OpenSource("demo:duration=4,size=320x180");
    t.sequence = NewSequence();
    t.seq = Spindle::AsSequence(t.sequence);
    const TickTime soundJoin = F(50) + S(2688);
    t.seq->AddClip(kMediaType_Video, 0, {t.first, quorl::kTime_Zero, quorl::kTime_Zero, F(50), 1});
    t.seq->AddClip(kMediaType_Audio, 0, {t.first, quorl::kTime_Zero, quorl::kTime_Zero, soundJoin, 1});
    t.seq->AddClip(kMediaType_Video, 0, {t.second, quorl::kTime_Zero, F(50), F(90), 2});
    t.seq->AddClip(kMediaType_Audio, 0, {t.second, quorl::kTime_Zero, soundJoin, F(90), 2});
    t.snugfit = Snugfit::SnugfitFactory::CreateSnugfit();
    auto* processor = ProcessorOf(t.snugfit);
    EXPECT_EQ(processor->ApplyEditsForTesting(t.sequence, List({}), List({Cut(Snugfit::kCutPointType_CutBlend, S(38400), S(480), S(480), 0.5f)})),
              Vesk::kResultSuccess);
    return t;
}

// The events of a CMX 3600 list by channel: record in and source in of each
// event's last line (the incoming clip of a dissolve), and the kind.
struct EdlEvent {
    std::string channel, kind, sourceIn, recordIn;
    bool operator==(const EdlEvent& o) const { return channel == o.channel && kind == o.kind && sourceIn == o.sourceIn && recordIn == o.recordIn; }
};
std::vector<EdlEvent> EdlEvents(const std::string& edl) {
    std::vector<EdlEvent> events;
    std::istringstream lines(edl);
    std::string line, number;
    while (std::getline(lines, line)) {
        if (line.size() < 60 || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
        std::istringstream f(line);
        std::string n, reel, channel, kind, a, b, c, d;
        f >> n >> reel >> channel >> kind;
        if (kind == "D") f >> a;  // the dissolve's length
        f >> a >> b >> c >> d;
        if (n == number)
            events.back() = {channel, kind, a, c};  // the incoming line of a dissolve
        else
            events.push_back({channel, kind, a, c});
        number = n;
    }
    return events;
}

TEST(EditListJoinsTest, PictureAndSoundSwitchInputsAtTheSameFrame) {
    TwoInputs t = MakeTwoInputs();
    // The sequence's own sound switches 1.15 frames after its picture (the
    // 10 ms removal brought it 480 samples closer).
    ASSERT_EQ(t.seq->Clips(kMediaType_Audio, 0).back().start, F(50) + S(2208));
    // The 10 ms crossfade rounds to a dissolve of a frame into itself: the
    // first input's sound is one event, no dissolve.
    const std::vector<EdlEvent> expected = {{"V", "C", "00:00:00:00", "01:00:00:00"},
                                            {"AA", "C", "00:00:00:00", "01:00:00:00"},
                                            {"V", "C", "00:00:00:00", "01:00:02:00"},
                                            {"AA", "C", "00:00:00:00", "01:00:02:00"}};
    EXPECT_EQ(EdlEvents(app::CmxEdl(*t.seq, "joins")), expected);

    // The MLT project switches both tracks at frame 50 too.
    const std::string mlt = app::MltProject(*t.seq, "joins");
    for (const char* track : {"playlist0", "playlist1"}) {
        SCOPED_TRACE(track);
        const std::size_t at = mlt.find(std::string("<playlist id=\"") + track + "\">");
        ASSERT_NE(at, std::string::npos);
        const std::string body = mlt.substr(at, mlt.find("</playlist>", at) - at);
        EXPECT_NE(body.find("<entry producer=\"producer0\" in=\"0\" out=\"49\"/>"), std::string::npos) << body;
        EXPECT_NE(body.find("<entry producer=\"producer1\" in=\"0\" out=\"39\"/>"), std::string::npos) << body;
        EXPECT_EQ(body.find("transition"), std::string::npos) << body;
    }
}

TEST(CmxEdlTest, ALongListIsWrittenInPartsThatAddUpToTheWhole) {
    Edited e = MakeEdited(ClipPath());
    const std::string whole = app::CmxEdl(*e.seq, "clip fitted");
    const std::vector<EdlEvent> all = EdlEvents(whole);
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(app::CmxEdlParts(*e.seq, "clip fitted"), std::vector<std::string>{whole});
    const std::vector<std::string> parts = app::CmxEdlParts(*e.seq, "clip fitted", 3);
    ASSERT_EQ(parts.size(), 3u);
    std::vector<EdlEvent> joined;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(parts[k].rfind("TITLE: clip fitted (" + std::to_string(k + 1) + " of 3)\nFCM: NON-DROP FRAME\n", 0), 0u) << parts[k];
        // Numbered from 1 in each part.
        EXPECT_EQ(parts[k].find("\n\n001 "), parts[k].find("\n\n"));
        EXPECT_EQ(parts[k].find("\n004 "), std::string::npos);
        const auto events = EdlEvents(parts[k]);
        joined.insert(joined.end(), events.begin(), events.end());
    }
    EXPECT_EQ(joined, all);
    EXPECT_EQ(app::EdlPartPath("/a/out.edl", 1), "/a/out.edl");
    EXPECT_EQ(app::EdlPartPath("/a/out.edl", 3), "/a/out-part3.edl");
}

// Attribute `name` of the element that starts at `at`.
std::string Attribute(const std::string& xml, std::size_t at, const std::string& name) {
    const std::size_t end = xml.find('>', at);
    const std::size_t p = xml.find(" " + name + "=\"", at);
    if (p == std::string::npos || p > end) return {};
    const std::size_t v = p + name.size() + 3;
    return xml.substr(v, xml.find('"', v) - v);
}

// The value of <property name="name"> inside the element that starts at `at`.
std::string PropertyOf(const std::string& xml, std::size_t at, const std::string& name) {
    const std::string tag = xml.substr(at + 1, xml.find_first_of(" >", at) - at - 1);
    const std::size_t end = xml.find("</" + tag + ">", at);
    const std::size_t p = xml.find("<property name=\"" + name + "\">", at);
    if (p == std::string::npos || p > end) return {};
    const std::size_t v = xml.find('>', p) + 1;
    return xml.substr(v, xml.find('<', v) - v);
}

// A video mix as melt plays it: its first frame shows the clip before the
// join (the outgoing one), its last the clip after it, each at the source
// frame its entry gives that timeline frame. The sources are the test clip.
void ExpectMixesRunFromOutgoingToIncoming(const std::string& xml, const std::string& render) {
    struct Entry {
        std::int64_t start = 0, end = 0, in = 0;  // timeline frames [start, end), source frame at start
    };
    std::size_t mixes = 0;
    for (std::size_t p = 0; (p = xml.find("<tractor id=\"", p)) != std::string::npos; ++p) {
        if (PropertyOf(xml, p, "kdenlive:track_name") != "V1") continue;
        const std::size_t end = xml.find("</tractor>", p);
        std::vector<Entry> entries;
        for (std::size_t q = p; (q = xml.find("<track ", q)) < end; ++q) {
            const std::size_t list = xml.find("<playlist id=\"" + Attribute(xml, q, "producer") + "\"");
            std::int64_t at = 0;
            for (std::size_t e = xml.find('<', list + 1); e < xml.find("</playlist>", list); e = xml.find('<', e + 1)) {
                if (xml.compare(e, 7, "<blank ") == 0) at += std::stoll(Attribute(xml, e, "length"));
                if (xml.compare(e, 7, "<entry ") != 0) continue;
                const std::int64_t in = std::stoll(Attribute(xml, e, "in")), length = std::stoll(Attribute(xml, e, "out")) - in + 1;
                entries.push_back({at, at + length, in});
                at += length;
            }
        }
        for (std::size_t q = p; (q = xml.find("<transition ", q)) < end; ++q, ++mixes) {
            const std::int64_t first = std::stoll(Attribute(xml, q, "in")), last = std::stoll(Attribute(xml, q, "out"));
            SCOPED_TRACE("the mix over frames " + std::to_string(first) + " to " + std::to_string(last));
            const Entry* outgoing = nullptr;
            const Entry* incoming = nullptr;
            for (const Entry& e : entries) {
                if (e.start < first && e.end == last + 1) outgoing = &e;
                if (e.start == first) incoming = &e;
            }
            ASSERT_TRUE(outgoing && incoming);
            for (const auto& [frame, shows, hides] : {std::tuple{first, outgoing, incoming}, std::tuple{last, incoming, outgoing}}) {
                SCOPED_TRACE("frame " + std::to_string(frame));
                const auto shown = GrayFrame(render, frame);
                const double near = MeanDifference(shown, GrayFrame(ClipPath(), shows->in + (frame - shows->start)));
                EXPECT_LT(near, MeanDifference(shown, GrayFrame(ClipPath(), hides->in + (frame - hides->start))));
            }
        }
    }
    EXPECT_GT(mixes, 0u);
}

// Kdenlive keeps a timeline clip only when its producer is a bin clip (listed
// in "main_bin") of the id the entry names; each track's two playlists,
// their mixes overlapping, cover the fitted length without a gap. melt plays
// the project for exactly the target, picture and sound, each dissolve from
// the clip before it to the clip after it.
TEST(KdenliveProjectTest, EveryClipHasItsBinClipAndTheTracksLastTheTarget) {
    struct Case {
        const char* name;
        std::function<Spindle::Sequence*()> make;
        std::int64_t frames;
        std::size_t mixes;  // of video and audio together (the 10 ms crossfade lasts two frames)
    };
    const bool melt = HasMelt();
    Edited edited = MakeEdited(ClipPath());
    TwoInputs two = MakeTwoInputs();
    for (const Case& c : {Case{"edited", [&] { return edited.seq; }, kTargetFrames, 3}, Case{"two inputs", [&] { return two.seq; }, 90, 0}}) {
        SCOPED_TRACE(c.name);
        const std::string xml = app::KdenliveProject(*c.make(), "fitted");
        EXPECT_EQ(xml.find("<mlt LC_NUMERIC=\"C\" producer=\"main_bin\""), xml.find("<mlt"));
        std::map<std::string, std::string> binIds;  // producer -> kdenlive:id
        for (std::size_t p = 0; (p = xml.find("<producer id=\"", p)) != std::string::npos; ++p) {
            const std::string id = Attribute(xml, p, "id");
            if (id != "black_track") binIds[id] = PropertyOf(xml, p, "kdenlive:id");
        }
        const std::size_t bin = xml.find("<playlist id=\"main_bin\">");
        ASSERT_NE(bin, std::string::npos);
        EXPECT_EQ(PropertyOf(xml, bin, "kdenlive:docproperties.version"), "1.04");
        std::set<std::string> inBin;
        for (std::size_t p = bin; (p = xml.find("<entry ", p)) != std::string::npos && p < xml.find("</playlist>", bin); ++p)
            inBin.insert(Attribute(xml, p, "producer"));
        EXPECT_EQ(inBin.size(), binIds.size());

        struct Played {
            std::int64_t end = 0, frames = 0;  // where its last entry ends; frames in entries
        };
        std::map<std::string, Played> playlists;
        for (std::size_t p = 0; (p = xml.find("<playlist id=\"playlist", p)) != std::string::npos; ++p) {
            const std::size_t end = xml.find("</playlist>", p);
            Played& played = playlists[Attribute(xml, p, "id")];
            for (std::size_t q = xml.find('<', p + 1); q < end; q = xml.find('<', q + 1)) {
                if (xml.compare(q, 7, "<blank ") == 0) played.end += std::stoll(Attribute(xml, q, "length"));
                if (xml.compare(q, 7, "<entry ") != 0) continue;
                const std::string producer = Attribute(xml, q, "producer");
                ASSERT_TRUE(inBin.count(producer)) << producer << " has no bin clip";
                EXPECT_EQ(PropertyOf(xml, q, "kdenlive:id"), binIds[producer]);
                const std::int64_t length = std::stoll(Attribute(xml, q, "out")) - std::stoll(Attribute(xml, q, "in")) + 1;
                played.end += length;
                played.frames += length;
            }
        }
        std::size_t tracks = 0, mixes = 0;
        for (std::size_t p = 0; (p = xml.find("<tractor id=\"", p)) != std::string::npos; ++p) {
            const std::size_t end = xml.find("</tractor>", p);
            std::vector<std::string> subs;
            for (std::size_t q = p; (q = xml.find("<track ", q)) < end; ++q) subs.push_back(Attribute(xml, q, "producer"));
            if (subs.size() != 2) continue;  // the timeline itself
            SCOPED_TRACE(PropertyOf(xml, p, "kdenlive:track_name"));
            ++tracks;
            // The two playlists overlap only under the mixes: without a gap,
            // their frames less the overlaps are the programme's.
            std::int64_t overlap = 0;
            for (std::size_t q = p; (q = xml.find("<transition ", q)) < end; ++q, ++mixes)
                overlap += std::stoll(Attribute(xml, q, "out")) - std::stoll(Attribute(xml, q, "in")) + 1;
            EXPECT_EQ(std::max(playlists[subs[0]].end, playlists[subs[1]].end), c.frames);
            EXPECT_EQ(playlists[subs[0]].frames + playlists[subs[1]].frames - overlap, c.frames);
        }
        EXPECT_EQ(tracks, 2u);
        EXPECT_EQ(mixes, c.mixes);

        if (!melt) continue;
        TempDir dir;
        const std::string project = dir.File("fit.kdenlive"), out = dir.File("render.mov");
        app::WriteFileAtomically(project, xml);
        const MeltRender rendered = RenderWithMelt(project, out);
        EXPECT_EQ(rendered.frames, c.frames);
        EXPECT_NEAR(rendered.audioSeconds, c.frames / 25.0, 1.0 / 25);
        if (c.mixes > 0) ExpectMixesRunFromOutgoingToIncoming(xml, out);
    }
    if (!melt) GTEST_SKIP() << "melt is not installed (scripts/install-deps.sh installs it): the projects were checked, not played";
}

TEST(TimecodeTest, NonDropAndDropFrame) {
    struct Case {
        std::int64_t frames;
        app::Fraction rate;
        bool drop;
        const char* text;
    };
    for (const Case& c : {Case{0, {25, 1}, false, "00:00:00:00"}, Case{90000, {25, 1}, false, "01:00:00:00"},
                          Case{1799, {30000, 1001}, true, "00:00:59;29"}, Case{1800, {30000, 1001}, true, "00:01:00;02"},
                          Case{17982, {30000, 1001}, true, "00:10:00;00"}, Case{107892, {30000, 1001}, true, "01:00:00;00"},
                          Case{3600, {60000, 1001}, true, "00:01:00;04"}, Case{86400, {24000, 1001}, false, "01:00:00:00"}}) {
        EXPECT_EQ(app::Timecode(c.frames, c.rate, c.drop), c.text) << c.frames;
    }
    EXPECT_EQ(app::RateFraction(quorl::kFrameRate_VideoNTSC).num, 30000);
    EXPECT_EQ(app::RateFraction(quorl::kFrameRate_VideoNTSC).den, 1001);
}

}  // namespace

// A source's start timecode and every audio stream of it, through a fit to
// the lists: the EDL counts source and record timecode as the media carry
// them (the output starts at the source's timecode; without one the record
// starts at one hour) and gives every channel of the other streams the
// events of the sound the fit played; OTIO's media and programme start at
// the timecode; MLT and Kdenlive have an audio track per stream, each
// playing its stream of the file, and melt renders both to the target.
struct StreamsCase {
    const char* name;
    const char* timecode;              // the source's, "" for none
    std::vector<const char*> layouts;  // its audio streams
    std::vector<std::string> channels;
    const char* sourceStart;
    const char* recordStart;
    double startFrames;  // where the timecode puts the first frame
};

void PrintTo(const StreamsCase& c, std::ostream* os) { *os << c.name; }

class EditListStreamsTest : public ::testing::TestWithParam<StreamsCase> {};

TEST_P(EditListStreamsTest, TimecodeAndEveryAudioStreamReadBack) {
    const StreamsCase& c = GetParam();
    TempDir dir;
    const std::string in = dir.File("take.mov"), out = dir.File("out.mov"), otio = dir.File("out.otio"), mlt = dir.File("out.mlt"),
                      edl = dir.File("out.edl"), kdenlive = dir.File("out.kdenlive");
    std::string inputs = "-f lavfi -i testsrc2=size=320x180:rate=25:duration=4 ", graph, maps = "-map 0:v ";
    for (std::size_t k = 0; k < c.layouts.size(); ++k) {
        inputs += "-f lavfi -i \"sine=frequency=" + std::to_string(330 + 110 * k) + ":sample_rate=48000:duration=4\" ";
        graph +=
            (k ? ";" : "") + std::string("[") + std::to_string(k + 1) + "]aformat=channel_layouts=" + c.layouts[k] + "[a" + std::to_string(k) + "]";
        maps += "-map [a" + std::to_string(k) + "] ";
    }
    testing_support::Generate(in, inputs + "-filter_complex \"" + graph + "\" " + maps + (*c.timecode ? "-timecode " + std::string(c.timecode) : "") +
                                      " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac");
    const auto r = testing_support::RunFitInProcess(Quote(in) + " --target 3.6 -o " + Quote(out) + " --preset ultrafast --quiet --otio " +
                                                    Quote(otio) + " --mlt " + Quote(mlt) + " --edl " + Quote(edl) + " --kdenlive " + Quote(kdenlive));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    if (*c.timecode) {
        const auto tc = RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream_tags=timecode -of csv=p=0 " + Quote(out));
        EXPECT_EQ(tc.output, std::string(c.timecode) + "\n");
    }

    // EDL: every channel once per event of the played sound, at its times.
    const std::string text = app::ReadTextFile(edl);
    const std::vector<EdlEvent> events = EdlEvents(text);
    ASSERT_FALSE(events.empty()) << text;
    // The first event line: the source's first frame at the programme's start.
    std::istringstream firstLine(text.substr(text.find("\n001 ") + 1));
    std::string number, reel, channel, kind, sourceIn, sourceOut, recordIn;
    firstLine >> number >> reel >> channel >> kind >> sourceIn >> sourceOut >> recordIn;
    EXPECT_EQ(channel, "V");
    EXPECT_EQ(sourceIn, c.sourceStart) << text;
    EXPECT_EQ(recordIn, c.recordStart) << text;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> byChannel;
    for (const EdlEvent& e : events) byChannel[e.channel].push_back({e.sourceIn, e.recordIn});
    std::vector<std::string> channels;
    for (const auto& [lane, list] : byChannel) channels.push_back(lane);
    std::vector<std::string> expected = c.channels;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(channels, expected) << text;
    const std::string played = c.channels[1];
    for (const std::string& lane : c.channels) {
        if (lane == "V") continue;
        EXPECT_EQ(byChannel[lane], byChannel[played]) << lane;
    }

    // OTIO: the media and the programme start at the timecode.
    const double start = c.startFrames;
    const auto timeline = nlohmann::json::parse(app::ReadTextFile(otio));
    EXPECT_EQ(timeline["global_start_time"]["value"].get<double>(), start);
    const auto& first = timeline["tracks"]["children"][0]["children"][0];
    EXPECT_EQ(first["media_references"]["DEFAULT_MEDIA"]["available_range"]["start_time"]["value"].get<double>(), start);
    EXPECT_EQ(first["source_range"]["start_time"]["value"].get<double>(), start);

    // MLT and Kdenlive: a track per audio stream, the producers reading every one.
    const auto indexes = RunCommand("ffprobe -v error -select_streams a -show_entries stream=index -of csv=p=0 " + Quote(in));
    std::set<std::string> fileStreams, read;
    std::istringstream lines(indexes.output);
    for (std::string line; std::getline(lines, line);) fileStreams.insert(line);
    auto count = [](const std::string& s, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    };
    const std::string mltText = app::ReadTextFile(mlt), kdenliveText = app::ReadTextFile(kdenlive);
    EXPECT_EQ(count(mltText, "<property name=\"shotcut:audio\">1</property>"), c.layouts.size());
    // Each audio track's tractor and its two playlists are marked.
    EXPECT_EQ(count(kdenliveText, "<property name=\"kdenlive:audio_track\">1</property>"), 3 * c.layouts.size());
    for (const std::string* t : {&mltText, &kdenliveText}) {
        read.clear();
        const std::string key = "<property name=\"audio_index\">";
        for (std::size_t at = t->find(key); at != std::string::npos; at = t->find(key, at + 1))
            read.insert(t->substr(at + key.size(), t->find('<', at + key.size()) - at - key.size()));
        read.erase("-1");
        EXPECT_EQ(read, fileStreams);
    }
    if (!HasMelt()) GTEST_SKIP() << "melt is not installed (scripts/install-deps.sh installs it)";
    for (const std::string& project : {mlt, kdenlive}) EXPECT_EQ(RenderWithMelt(project, project + ".mov").frames, 90) << project;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, EditListStreamsTest,
    ::testing::Values(StreamsCase{"TimecodeStereoAndFivePointOne",
                                  "10:00:00:00",
                                  {"stereo", "5.1"},
                                  {"V", "AA", "A3", "A4", "A5", "A6", "A7", "A8"},
                                  "10:00:00:00",
                                  "10:00:00:00",
                                  900000},
                      StreamsCase{"MonoThenStereo", "", {"mono", "stereo"}, {"V", "A", "A2", "A3"}, "00:00:00:00", "01:00:00:00", 0},
                      StreamsCase{"TimecodeOneStream", "09:59:50:12", {"stereo"}, {"V", "AA"}, "09:59:50:12", "09:59:50:12", 35990 * 25 + 12}),
    [](const auto& info) { return std::string(info.param.name); });
