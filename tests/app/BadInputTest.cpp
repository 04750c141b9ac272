// Bad inputs and failing outputs through the snugfit program, as a user runs
// it. Every failing row must end with a clear error naming the file and the
// problem, exit 1 (or 2 for a malformed command line) rather than crash, leave
// nothing in the output folder, and leave every input byte for byte as it was.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Quote;
using testing_support::RunCommand;
using testing_support::RunSnugfit;
using testing_support::TempDir;

using testing_support::ReadAll;

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

void Ffmpeg(const std::string& args) {
    const auto r = RunCommand("ffmpeg -nostdin -v error -y " + args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

// Every regular file under `dir` (hidden ones too) with its contents.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().string()] = ReadAll(e.path().string());
    return files;
}

std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// The inputs, made once: in/ holds the media and text files, out/ receives outputs.
class BadInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        fs::create_directories(In(""));
        fs::create_directories(Out(""));
        // 2 s of 160x90 at 25 fps with a tone, H.264 + AAC.
        Ffmpeg(
            "-f lavfi -i testsrc2=size=160x90:rate=25:duration=2 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -ac 2 "
            "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest " +
            Quote(In("clip.mp4")));
        // The same as intra-only MJPEG in AVI, with the 26th picture's JPEG
        // header wiped, so that exactly that frame fails to decode.
        Ffmpeg(
            "-f lavfi -i testsrc2=size=160x90:rate=25:duration=2 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -ac 2 "
            "-c:v mjpeg -q:v 5 -c:a pcm_s16le -shortest " +
            Quote(In("mjpeg.avi")));
        {
            std::string avi = ReadAll(In("mjpeg.avi"));
            std::size_t at = 0;
            for (int k = 0; k <= 25 && at != std::string::npos; ++k) at = avi.find("\xFF\xD8\xFF", k == 0 ? 0 : at + 3);
            ASSERT_NE(at, std::string::npos);
            for (std::size_t i = at; i < at + 600 && i < avi.size(); ++i) avi[i] = 0;
            WriteAll(In("corrupt.avi"), avi);
            fs::remove(In("mjpeg.avi"));
        }
        // The mp4's index (moov) is written last: the first third has none.
        const std::string clip = ReadAll(In("clip.mp4"));
        WriteAll(In("truncated.mp4"), clip.substr(0, clip.size() / 3));
        WriteAll(In("empty.mp4"), "");
        WriteAll(In("notes.txt"), "These are not pictures.\nJust two lines of text.\n");
        // A Matroska file holding only a subtitle stream.
        WriteAll(In("cues.srt"), "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
        Ffmpeg("-i " + Quote(In("cues.srt")) + " " + Quote(In("subtitles-only.mkv")));
        fs::remove(In("cues.srt"));
        // H.264 in Matroska with its codec id renamed to one no decoder knows
        // (same length, so the file's structure stays valid).
        Ffmpeg("-f lavfi -i testsrc2=size=160x90:rate=25:duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + Quote(In("h264.mkv")));
        {
            std::string mkv = ReadAll(In("h264.mkv"));
            const std::string id = "V_MPEG4/ISO/AVC";
            const std::size_t at = mkv.find(id);
            ASSERT_NE(at, std::string::npos);
            mkv.replace(at, id.size(), "V_QQQQQ/ISO/QQQ");
            WriteAll(In("unknown-codec.mkv"), mkv);
            fs::remove(In("h264.mkv"));
        }
        // A valid WAV header with no samples after it.
        Ffmpeg("-f lavfi -i anullsrc=r=48000:cl=stereo -t 0 " + Quote(In("silence-0s.wav")));
        Ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 " + Quote(In("tone.wav")));
        WriteAll(In("typo.settings"), "Orr.Pacewell.NumTransitionFrame = 6\n");
        WriteAll(In("bad.settings"), "# tuning\nOrr.Pacewell.NumTransitionFrames = 6\nthis line has no equals sign\n");
        WriteAll(In("bad-value.settings"), "Orr.Pacewell.MaxTransitionTime = a fifth\n");
        ready_ = true;
    }
    // A failed suite set-up would otherwise only skip the tests.
    void SetUp() override { ASSERT_TRUE(ready_) << "the input files could not be made"; }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(Out(""), fs::perms::owner_all, fs::perm_options::add, ec);
        for (const auto& e : fs::directory_iterator(Out(""))) fs::remove_all(e.path(), ec);
    }

    static std::string In(const std::string& name) { return (fs::path(dir_->path()) / "in" / name).string(); }
    static std::string Out(const std::string& name) { return (fs::path(dir_->path()) / "out" / name).string(); }

    static TempDir* dir_;
    static bool ready_;
};
TempDir* BadInput::dir_ = nullptr;
bool BadInput::ready_ = false;

struct Row {
    const char* what;
    std::function<std::string()> args;  // after "fit"
    int exitCode;
    std::vector<std::string> mentions;  // each must appear in the output
};

TEST_F(BadInput, EveryRowFailsCleanlyNamingTheFileAndLeavesNothingBehind) {
    const std::string clip = Quote(In("clip.mp4"));
    const std::string out = Quote(Out("fitted.mp4"));
    const std::vector<Row> rows = {
        {"missing file", [&] { return Quote(In("absent.mp4")) + " --target 1 -o " + out; }, 1, {"absent.mp4", "no such file"}},
        {"a directory", [&] { return Quote(In("")) + " --target 1 -o " + out; }, 1, {"folder"}},
        {"an empty file", [&] { return Quote(In("empty.mp4")) + " --target 1 -o " + out; }, 1, {"empty.mp4", "empty"}},
        {"a text file", [&] { return Quote(In("notes.txt")) + " --target 1 -o " + out; }, 1, {"notes.txt", "not a media file"}},
        {"truncated media", [&] { return Quote(In("truncated.mp4")) + " --target 1 -o " + out; }, 1, {"truncated.mp4", "damaged or incomplete"}},
        {"no streams", [&] { return Quote(In("subtitles-only.mkv")) + " --target 1 -o " + out; }, 1, {"subtitles-only.mkv", "no video or audio"}},
        {"no decoder", [&] { return Quote(In("unknown-codec.mkv")) + " --target 1 -o " + out; }, 1, {"unknown-codec.mkv", "no decoder"}},
        {"zero-length media",
         [&] { return Quote(In("silence-0s.wav")) + " --target 1 -o " + Quote(Out("fitted.wav")); },
         1,
         {"silence-0s.wav", "zero length"}},
        {"target zero", [&] { return clip + " --target 0 -o " + out; }, 2, {"\"0\"", "positive"}},
        {"target below zero", [&] { return clip + " --target -3s -o " + out; }, 2, {"--target", "\"-3s\"", "positive", "2.000000 s long"}},
        {"nothing left of the target", [&] { return clip + " --target -2s -o " + out; }, 2, {"\"-2s\"", "positive"}},
        {"timecode frames past the rate",
         [&] { return clip + " --target 00:00:01:25 -o " + out; },
         2,
         {"--target", "\"00:00:01:25\"", "frames below 25"}},
        {"percentage without a sign", [&] { return clip + " --target 95% -o " + out; }, 2, {"\"95%\"", "needs a sign"}},
        {"malformed target", [&] { return clip + " --target 1.5x -o " + out; }, 2, {"\"1.5x\"", "not a time"}},
        {"mistyped option", [&] { return clip + " --taget 1.5 -o " + out; }, 2, {"unknown option --taget"}},
        {"no fits at a time", [&] { return clip + " --target 1.9 --jobs 0 -o " + out; }, 2, {"--jobs", "at least 1"}},
        // 2 s at 25 fps is 50 frames; edits at least 3 frames apart reach about a third of them (the energy placement takes every third).
        // The error says how far the planner got.
        {"too much removed", [&] { return clip + " --target 0.5 -o " + out; }, 1, {"38 frame", "of 50", "found room for 15 of them"}},
        {"too much added", [&] { return clip + " --target 4 -o " + out; }, 1, {"50 frame", "of 50", "found room for 15 of them"}},
        {"--set without =", [&] { return clip + " --target 1.9 --set NoEquals -o " + out; }, 2, {"NoEquals", "KEY=VALUE"}},
        {"--set key misspelled",
         [&] { return clip + " --target 1.9 --set Orr.Pacewell.NumTransitionFrame=6 -o " + out; },
         2,
         {"unknown setting \"Orr.Pacewell.NumTransitionFrame\"", "did you mean Orr.Pacewell.NumTransitionFrames?"}},
        {"--set value not a number",
         [&] { return clip + " --target 1.9 --set Orr.Pacewell.NumTransitionFrames=six -o " + out; },
         2,
         {"Orr.Pacewell.NumTransitionFrames", "six"}},
        {"--set flag not true or false",
         [&] { return clip + " --target 1.9 --set Orr.Pacewell.JoinMatch=yes -o " + out; },
         2,
         {"Orr.Pacewell.JoinMatch", "yes", "true or false"}},
        // Values of the right form that no audio edit can have: without the
        // check the fit would end with the sound cut off, or with hard joins.
        {"--set edit length zero",
         [&] { return clip + " --target 1.9 --set Orr.Pacewell.EditChunkSize=0 -o " + out; },
         2,
         {"Orr.Pacewell.EditChunkSize", "from 0.002 to 0.2"}},
        {"--set edit length below zero",
         [&] { return clip + " --target 1.9 --set Orr.Pacewell.EditChunkSize=-0.01 -o " + out; },
         2,
         {"Orr.Pacewell.EditChunkSize", "-0.01", "from 0.002 to 0.2"}},
        {"--set transition below zero",
         [&] { return clip + " --target 1.9 --set Orr.Pacewell.MaxTransitionTime=-1 -o " + out; },
         2,
         {"Orr.Pacewell.MaxTransitionTime", "from 0 to 3600"}},
        {"settings file line",
         [&] { return clip + " --target 1.9 --settings " + Quote(In("bad.settings")) + " -o " + out; },
         1,
         {"bad.settings:3", "KEY=VALUE"}},
        {"settings file value",
         [&] { return clip + " --target 1.9 --settings " + Quote(In("bad-value.settings")) + " -o " + out; },
         1,
         {"bad-value.settings", "Orr.Pacewell.MaxTransitionTime", "a fifth"}},
        {"missing settings file",
         [&] { return clip + " --target 1.9 --settings " + Quote(In("none.settings")) + " -o " + out; },
         1,
         {"none.settings", "cannot open"}},
        {"malformed sync limit", [&] { return clip + " --target 1.9 --sync-limit 15ms -o " + out; }, 2, {"--sync-limit", "EARLY/LATE"}},
        {"unknown planner", [&] { return clip + " --target 1.9 --planner best -o " + out; }, 2, {"--planner", "best"}},
        {"--set sync limit not a pair",
         [&] { return clip + " --target 1.9 --set Orr.Pacewell.SyncLimit=0.015 -o " + out; },
         2,
         {"Orr.Pacewell.SyncLimit", "EARLY/LATE"}},
        {"--set planner unknown",
         [&] { return clip + " --target 1.9 --set Orr.Pacewell.Planner=fast -o " + out; },
         2,
         {"Orr.Pacewell.Planner", "greedy or energy"}},
        {"--crf not a number", [&] { return clip + " --target 1.9 --crf high -o " + out; }, 2, {"--crf", "high"}},
        {"unknown preset", [&] { return clip + " --target 1.9 --preset warp -o " + out; }, 1, {"fitted.mp4", "encoder"}},
        {"unknown output type",
         [&] { return clip + " --target 1.9 -o " + Quote(Out("fitted.xyz")); },
         2,
         {"fitted.xyz", "unknown output type", ".opus"}},
        {"--cuts without pictures",
         [&] { return Quote(In("tone.wav")) + " --target 1.9 -o " + Quote(Out("fitted.wav")) + " --cuts " + Quote(Out("cuts.json")); },
         2,
         {"--cuts", "no video", "--audio-cuts"}},
        {"--actions without pictures",
         [&] { return Quote(In("tone.wav")) + " --target 1.9 -o " + Quote(Out("fitted.wav")) + " --actions " + Quote(Out("a.txt")); },
         2,
         {"--actions", "no video"}},
        {"output is an input", [&] { return clip + " --target 1.9 -o " + clip; }, 1, {"clip.mp4", "one of the inputs"}},
        {"cut list is an input", [&] { return clip + " --target 1.9 -o " + out + " --cuts " + clip; }, 1, {"clip.mp4", "one of the inputs"}},
        {"output folder missing", [&] { return clip + " --target 1.9 -o " + Quote(Out("nowhere/fitted.mp4")); }, 1, {"nowhere", "does not exist"}},
        {"cut-list folder missing",
         [&] { return clip + " --target 1.9 -o " + out + " --cuts " + Quote(Out("nowhere/cuts.json")); },
         1,
         {"nowhere", "does not exist"}},
        {"output is a folder", [&] { return clip + " --target 1.9 -o " + Quote(Out("")); }, 1, {"out"}},
        {"missing subtitle file",
         [&] { return clip + " --target 1.9 -o " + out + " --subtitles " + Quote(In("absent.srt")); },
         2,
         {"--subtitles", "absent.srt", "does not exist"}},
        {"video stream out of range", [&] { return clip + " --target 1.9 -o " + out + " --video-stream 1"; }, 1, {"no video stream 1", "it has 1"}},
        {"video stream below 0", [&] { return clip + " --target 1.9 -o " + out + " --video-stream -1"; }, 2, {"--video-stream", "\"-1\""}},
    };
    const auto inputsBefore = Snapshot(In(""));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto r = RunSnugfit("fit -q " + row.args());
        EXPECT_EQ(r.exitCode, row.exitCode) << r.output;
        for (const auto& m : row.mentions) EXPECT_NE(r.output.find(m), std::string::npos) << "no \"" << m << "\" in: " << r.output;
        EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("--sync-limit: --sync-limit"), std::string::npos) << "the option named twice: " << r.output;
        EXPECT_TRUE(Listing(Out("")).empty()) << "left in the output folder: " << ::testing::PrintToString(Listing(Out("")));
        EXPECT_TRUE(Snapshot(In("")) == inputsBefore) << "an input changed";
        TearDown();
    }
}

// A --settings file's unknown key warns, naming the nearest (a --set key is refused: the table above).
TEST_F(BadInput, UnknownSettingInAFileWarnsAndTheRunGoesOn) {
    const auto r =
        RunSnugfit("fit -q " + Quote(In("clip.mp4")) + " --target 1.9 --settings " + Quote(In("typo.settings")) + " -o " + Quote(Out("fitted.mp4")));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("warning: " + In("typo.settings") +
                            ": unknown setting \"Orr.Pacewell.NumTransitionFrame\" (did you mean "
                            "Orr.Pacewell.NumTransitionFrames?"),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(fs::file_size(Out("fitted.mp4")) > 0);
}

TEST_F(BadInput, ACorruptFrameInTheMiddleDoesNotStopTheAnalysis) {
    // Analysis goes past the damaged frame to the end, which alone has no
    // measurement (the unknown-action value).
    const auto a = RunSnugfit("analyze -q " + Quote(In("corrupt.avi")) + " -o " + Quote(Out("actions.txt")));
    ASSERT_EQ(a.exitCode, 0) << a.output;
    std::istringstream lines(ReadAll(Out("actions.txt")));
    std::vector<int> unknown;
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const double value = std::stod(line.substr(line.find('\t') + 1));
        if (value >= 3.4e38) unknown.push_back(count);
    }
    EXPECT_EQ(count, 50);
    // Frame 0 has nothing before it to compare with.
    EXPECT_EQ(unknown, (std::vector<int>{0, 25}));
    // A fit refuses it, naming the picture; told to tolerate the damage, it
    // fits what decodes.
    const auto refused = RunSnugfit("fit -q " + Quote(In("corrupt.avi")) + " --target 1.92 -o " + Quote(Out("fitted.mkv")));
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("corrupt.avi': the video stream: 1 picture(s) did not decode cleanly, the first at 1.000 s"), std::string::npos)
        << refused.output;
    EXPECT_FALSE(fs::exists(Out("fitted.mkv")));
    const auto f = RunSnugfit("fit -q " + Quote(In("corrupt.avi")) + " --target 1.92 --tolerate-damage -o " + Quote(Out("fitted.mkv")));
    ASSERT_EQ(f.exitCode, 0) << f.output;
    const auto probe =
        RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " + Quote(Out("fitted.mkv")));
    EXPECT_EQ(std::stoi(probe.output), 48) << probe.output;
}

// A write that fails part way (the file-size limit stands in for a full
// disk: the write returns EFBIG instead of ENOSPC) and a folder the user may
// not write to.
TEST_F(BadInput, FailingWritesLeaveNoPartialFile) {
    const std::string clip = Quote(In("clip.mp4"));
    const auto inputsBefore = Snapshot(In(""));
    {
        const auto r = RunCommand("trap '' XFSZ; ulimit -f 16; exec " + Quote(SNUGFIT_APP_PATH) + " fit -q " + clip + " --target 1.9 -o " +
                                  Quote(Out("fitted.mp4")));
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find("fitted.mp4"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("File too large"), std::string::npos) << r.output;
        EXPECT_TRUE(Listing(Out("")).empty()) << ::testing::PrintToString(Listing(Out("")));
    }
    {
        // The superuser writes anywhere: run as nobody then, with the inputs readable.
        std::string prefix;
        if (::geteuid() == 0) {
            if (RunCommand("command -v setpriv").exitCode != 0) GTEST_SKIP() << "running as root without setpriv: cannot test an unwritable folder";
            prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
            // The build may sit in a folder other users cannot enter (a
            // private temporary folder): then nobody cannot start the program.
            if (RunCommand(prefix + Quote(SNUGFIT_APP_PATH) + " --help").exitCode != 0)
                GTEST_SKIP() << "the built program cannot be run as user nobody from " << SNUGFIT_APP_PATH
                             << ": cannot test an unwritable folder as root";
            fs::permissions(dir_->path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
            fs::permissions(In(""), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
            fs::permissions(In("clip.mp4"), fs::perms::others_read, fs::perm_options::add);
        }
        fs::permissions(Out(""), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
        const auto r = RunCommand(prefix + Quote(SNUGFIT_APP_PATH) + " fit -q " + clip + " --target 1.9 -o " + Quote(Out("fitted.mp4")));
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find("fitted.mp4"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Permission denied"), std::string::npos) << r.output;
        fs::permissions(Out(""), fs::perms::owner_all);
        EXPECT_TRUE(Listing(Out("")).empty()) << ::testing::PrintToString(Listing(Out("")));

        // The video can be written, its cut list cannot: the finished video is taken back.
        fs::permissions(Out(""), fs::perms::all);
        fs::create_directories(Out("lists"));
        fs::permissions(Out("lists"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
        const auto c = RunCommand(prefix + Quote(SNUGFIT_APP_PATH) + " fit -q " + clip + " --target 1.9 -o " + Quote(Out("fitted.mp4")) + " --cuts " +
                                  Quote(Out("lists/cuts.json")));
        EXPECT_EQ(c.exitCode, 1) << c.output;
        EXPECT_NE(c.output.find("cuts.json"), std::string::npos) << c.output;
        EXPECT_FALSE(fs::exists(Out("fitted.mp4")));
        fs::permissions(Out("lists"), fs::perms::owner_all);
        EXPECT_TRUE(Listing(Out("lists")).empty()) << ::testing::PrintToString(Listing(Out("lists")));
        fs::permissions(Out(""), fs::perms::owner_all);
    }
    EXPECT_TRUE(Snapshot(In("")) == inputsBefore);
}

}  // namespace
