// Fits of two inputs in one run, with an edit planned within two frames of
// the join between them. The inputs are made with the ffmpeg program (two
// different test patterns, so that every frame is told apart), the output and
// an unedited run of the same inputs are decoded by ffmpeg as small gray
// pictures, and the output must be the unedited frames with exactly the edits
// the cut list names: its length, every frame no dissolve computed, no black
// frame, and the summary's counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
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

constexpr std::size_t kGrayBytes = 32 * 18;

// Lossless pictures, so that frames compare exactly.
void Generate(const std::string& path, const std::string& arguments) { testing_support::Generate(path, arguments + " -c:v ffv1"); }

// Every frame of the file's picture, scaled to 32x18 gray.
std::vector<std::string> GrayFrames(const std::string& file, const TempDir& dir) {
    const std::string raw = dir.File("gray.raw");
    const auto r = RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(file) +
                              " -map 0:v:0 -vsync passthrough -vf scale=32x18 -pix_fmt gray -f rawvideo " + Quote(raw));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string all = testing_support::ReadAll(raw);
    std::vector<std::string> frames;
    for (std::size_t at = 0; at + kGrayBytes <= all.size(); at += kGrayBytes) frames.push_back(all.substr(at, kGrayBytes));
    return frames;
}

bool Black(const std::string& frame) {
    return std::all_of(frame.begin(), frame.end(), [](char c) { return static_cast<unsigned char>(c) < 20; });
}

struct JoinFitCase {
    const char* name;
    std::string first, second;  // ffmpeg input arguments of the two inputs
    std::int64_t join;          // the first input's length in frames of the fit
    std::string target, options;
};

void PrintTo(const JoinFitCase& c, std::ostream* os) { *os << c.name; }

class FitJoin : public ::testing::TestWithParam<JoinFitCase> {};

TEST_P(FitJoin, OutputIsTheUneditedFramesWithExactlyTheListedEdits) {
    const JoinFitCase& c = GetParam();
    TempDir dir;
    const std::string a = dir.File("a.mkv"), b = dir.File("b.mkv"), ref = dir.File("ref.mkv"), out = dir.File("out.mkv"),
                      cuts = dir.File("cuts.json");
    Generate(a, c.first);
    Generate(b, c.second);
    const std::string inputs = Quote(a) + " " + Quote(b) + " --video-codec ffv1 " + c.options;

    auto r = RunFitInProcess(inputs + " -t +0% -o " + Quote(ref) + " -q");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    app::fit::FitResult fitted;
    r = RunFitInProcess(inputs + " -t " + c.target + " -o " + Quote(out) + " --cuts " + Quote(cuts), &fitted);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto unedited = GrayFrames(ref, dir), output = GrayFrames(out, dir);
    ASSERT_GT(unedited.size(), static_cast<std::size_t>(c.join));

    const json list = json::parse(testing_support::ReadAll(cuts));
    const std::int64_t rate = list["rate"].get<std::int64_t>();
    // The unedited frame each output frame should show, in list order; the
    // frames a dissolve computes are not compared.
    std::vector<std::int64_t> expected;
    std::set<std::int64_t> blended;
    std::int64_t next = 0, offset = 0, repeated = 0, removed = 0;
    bool nearJoin = false;
    for (const auto& cut : list["cuts"]) {
        const std::int64_t frame = cut["frame"].get<std::int64_t>(), n = cut["duration"].get<std::int64_t>() / rate;
        const std::uint32_t type = cut["type"].get<std::uint32_t>();
        nearJoin = nearJoin || (frame >= c.join - 2 && frame <= c.join + 2);
        if (type == 2 || type == 4) {
            for (; next < frame; ++next) expected.push_back(next);
            for (std::int64_t k = 0; k < n; ++k) expected.push_back(frame);
            repeated += n;
            offset += n;
        } else {
            for (; next < frame - n; ++next) expected.push_back(next);
            next = frame;
            removed += n;
            offset -= n;
        }
        const std::int64_t transition = cut["transitionDuration"].get<std::int64_t>() / rate;
        const std::int64_t lead = (transition + 1) / 2;
        for (std::int64_t k = 0; k < transition; ++k) blended.insert(frame + offset - lead + k);
    }
    for (; next < static_cast<std::int64_t>(unedited.size()); ++next) expected.push_back(next);
    EXPECT_TRUE(nearJoin) << "no edit lies within two frames of the join at frame " << c.join;

    // The output lost or gained exactly what the list says, and the result says the same.
    EXPECT_EQ(static_cast<std::int64_t>(output.size()), static_cast<std::int64_t>(unedited.size()) + repeated - removed);
    EXPECT_EQ(fitted.videoEdits.removed, removed);
    EXPECT_EQ(fitted.videoEdits.repeated, repeated);

    for (std::size_t k = 0; k < output.size(); ++k) EXPECT_FALSE(Black(output[k])) << "output frame " << k << " is black";
    ASSERT_EQ(output.size(), expected.size());
    int differing = 0;
    for (std::size_t k = 0; k < output.size(); ++k) {
        if (blended.count(static_cast<std::int64_t>(k))) continue;
        if (output[k] != unedited[static_cast<std::size_t>(expected[k])] && ++differing <= 5)
            ADD_FAILURE() << "output frame " << k << " is not unedited frame " << expected[k];
    }
    EXPECT_EQ(differing, 0);
}

std::string Pattern(const std::string& source, const std::string& rate, const std::string& filters = "", int seconds = 4) {
    return "-f lavfi -i " + source + "=size=160x90:rate=" + rate + ":duration=" + std::to_string(seconds) +
           (filters.empty() ? "" : " -vf \"" + filters + "\"");
}

INSTANTIATE_TEST_SUITE_P(Cases, FitJoin,
                         ::testing::Values(
                             // The 25 fps input plays at the first input's 29.97 fps; a repeat
                             // is planned at the join (where the action alone places it).
                             JoinFitCase{"NtscThenPalLonger", Pattern("testsrc2", "30000/1001"), Pattern("testsrc", "25", "", 6), 120, "+3%",
                                         "--set Orr.Pacewell.PictureChange=false"},
                             // The first input ends on two equal frames, where a repeat goes.
                             JoinFitCase{"EndingOnTwoStillFramesLonger", Pattern("testsrc2", "25", "trim=end_frame=98,tpad=stop_mode=clone:stop=1"),
                                         Pattern("testsrc", "25"), 99, "+3%", ""},
                             // Without moving the cut points to the quietest frames, a removal
                             // lands at the join of two 29.97 fps inputs.
                             JoinFitCase{"PlainCutPointsShorter5", Pattern("testsrc2", "30000/1001", "trim=end_frame=68"),
                                         Pattern("testsrc", "30000/1001"), 68, "-5%", "--set Orr.Pacewell.EditCutPoints=false"},
                             JoinFitCase{"PlainCutPointsShorter10", Pattern("testsrc2", "30000/1001", "trim=end_frame=98"),
                                         Pattern("testsrc", "30000/1001"), 98, "-10%", "--set Orr.Pacewell.EditCutPoints=false"},
                             // The first input's end, kept in milliseconds, lies a little before
                             // its 63rd frame ends: the removal planned one frame after the join
                             // is made at the join, across that sliver.
                             JoinFitCase{"PlainCutPointsAcrossASliverBeforeAPalInput", Pattern("testsrc2", "30000/1001", "trim=end_frame=63"),
                                         Pattern("testsrc", "25"), 63, "-5%", "--set Orr.Pacewell.EditCutPoints=false"}),
                         [](const ::testing::TestParamInfo<JoinFitCase>& info) { return std::string(info.param.name); });

}  // namespace
