// The time map that fit returns agrees with the picture it wrote: each output
// frame away from the edits shows the source frame that the map sends there.
// Frames are found in the source by content (nearest picture), not by
// trusting any timestamp.

#include <gtest/gtest.h>

#include <cinttypes>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "../TestSupport.h"
#include "FitJobSupport.h"
#include "outputs/CutListJson.h"

namespace {
using testing_support::Quote;
using testing_support::RunCommand;
using testing_support::RunFitInProcess;
using testing_support::RunSnugfit;
using testing_support::TempDir;

constexpr int kW = 64, kH = 36;  // small gray pictures are enough to tell frames apart

// Every frame of `path` as kW x kH 8-bit gray.
std::vector<std::vector<std::uint8_t>> GrayFrames(const std::string& path, const std::string& raw) {
    auto r = RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(path) + " -vf scale=" + std::to_string(kW) + ":" + std::to_string(kH) +
                        ",format=gray -f rawvideo " + Quote(raw));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t at = 0; at + kW * kH <= bytes.size(); at += kW * kH) frames.emplace_back(bytes.begin() + at, bytes.begin() + at + kW * kH);
    return frames;
}

std::size_t Nearest(const std::vector<std::uint8_t>& frame, const std::vector<std::vector<std::uint8_t>>& source) {
    std::size_t best = 0;
    long bestSad = std::numeric_limits<long>::max();
    for (std::size_t s = 0; s < source.size(); ++s) {
        long sad = 0;
        for (std::size_t i = 0; i < frame.size(); ++i) sad += std::abs(int(frame[i]) - int(source[s][i]));
        if (sad < bestSad) {
            bestSad = sad;
            best = s;
        }
    }
    return best;
}

// Fits the clip to 7.2 s with `options` and checks every output frame that
// no dissolve touches against the time map. A dissolve of n frames is centred
// on its join (the output frame where the material after the edit starts):
// it covers the n frames from n/2 before the join, and only those are left
// out. A hard cut's neighbours are checked like any other frame, and the
// frame it removes must be the one before its split. With the greedy
// placement (`comparePlan`), the edits made are the edits `plan` gives for the
// action values the fit measured (the energy placement also weighs the sound,
// which `plan` does not hear).
void CheckOutputAgainstTheMap(const std::string& options, bool comparePlan, bool expectDissolves) {
    TempDir dir;
    const std::string in = dir.File("in.mp4"), out = dir.File("out.mp4"), cuts = dir.File("cuts.json");
    // 8 s of 25 fps test pattern (its clock and moving parts make every frame distinct), with sound.
    auto gen = RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=25:duration=8 -f lavfi -i "
        "\"sine=frequency=440:sample_rate=48000:duration=8\" -ac 2 -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p -c:a aac " +
        Quote(in));
    ASSERT_EQ(gen.exitCode, 0) << gen.output;
    const std::string actions = dir.File("actions.txt"), planned = dir.File("planned.json");
    auto r = RunFitInProcess(Quote(in) + " --target 7.2 -o " + Quote(out) + " --cuts " + Quote(cuts) + " --actions " + Quote(actions) +
                             " --preset ultrafast --crf 12 --quiet " + options);
    ASSERT_EQ(r.exitCode, 0) << r.output;

    const app::CutListFile list = app::ReadCutListFile(cuts);
    ASSERT_EQ(list.cuts.size(), 20u);  // 200 frames to 180
    if (comparePlan) {
        auto p = RunSnugfit("plan --actions " + Quote(actions) + " --rate 25 --delta -20 -o " + Quote(planned) + " " + options);
        ASSERT_EQ(p.exitCode, 0) << p.output;
        const app::CutListFile plan = app::ReadCutListFile(planned);
        ASSERT_EQ(plan.cuts.size(), list.cuts.size());
        for (std::size_t i = 0; i < plan.cuts.size(); ++i) {
            EXPECT_EQ(list.cuts[i].frame, plan.cuts[i].frame) << "edit " << i;
            EXPECT_EQ(list.cuts[i].transitionDuration, plan.cuts[i].transitionDuration) << "edit " << i;
        }
    }
    const auto source = GrayFrames(in, dir.File("in.gray"));
    const auto output = GrayFrames(out, dir.File("out.gray"));
    ASSERT_EQ(source.size(), 200u);
    ASSERT_EQ(output.size(), 180u);

    // Where the map sends every source frame.
    std::string args = "map --cuts " + Quote(cuts);
    for (std::int64_t s = 0; s < 200; ++s) args += " ticks:" + std::to_string(s * list.rate);
    auto m = RunSnugfit(args);
    ASSERT_EQ(m.exitCode, 0) << m.output;
    std::vector<std::int64_t> mapped;
    std::istringstream lines(m.output);
    std::string line;
    while (std::getline(lines, line)) mapped.push_back(std::stoll(line.substr(0, line.find('\t'))) / list.rate);
    ASSERT_EQ(mapped.size(), 200u);

    std::vector<bool> inDissolve(output.size(), false);
    int dissolves = 0;
    for (const auto& c : list.cuts) {
        const std::int64_t n = c.transitionDuration.GetTicks() / list.rate;
        if (n == 0) continue;
        ++dissolves;
        const std::int64_t join = mapped[c.frame];
        for (std::int64_t k = join - n / 2; k < join - n / 2 + n; ++k)
            if (k >= 0 && k < static_cast<std::int64_t>(inDissolve.size())) inDissolve[static_cast<std::size_t>(k)] = true;
    }
    EXPECT_EQ(dissolves > 0, expectDissolves) << dissolves << " dissolves";
    int checked = 0;
    std::vector<int> shown(source.size(), 0);
    for (std::size_t k = 0; k < output.size(); ++k) {
        if (inDissolve[k]) continue;
        const std::size_t s = Nearest(output[k], source);
        ++shown[s];
        EXPECT_EQ(mapped[s], static_cast<std::int64_t>(k)) << "output frame " << k << " shows source frame " << s;
        ++checked;
    }
    // The dissolves leave out 20 x 4 frames at the most.
    EXPECT_GE(checked, expectDissolves ? 100 : 180);
    // A hard cut at frame p removes frame p - 1: p is shown and p - 1 is not
    // (the map sends both to the join, so only the pictures tell them apart).
    for (const auto& c : list.cuts) {
        if (c.transitionDuration.GetTicks() != 0) continue;
        SCOPED_TRACE(testing::Message() << "hard cut at frame " << c.frame);
        ASSERT_GE(c.frame, 1u);
        EXPECT_EQ(shown[c.frame - 1], 0);
        EXPECT_EQ(shown[c.frame], 1);
    }
}

TEST(FitTransformTest, OutputFramesComeFromWhereTheTimeMapSays) { CheckOutputAgainstTheMap("", false, true); }
TEST(FitTransformTest, GreedyOutputFramesComeFromWhereTheTimeMapSays) { CheckOutputAgainstTheMap("--planner greedy", true, true); }

// Without dissolves every frame is a source frame: each one, the neighbours
// of every cut included, must be the one the map puts there.
TEST(FitTransformTest, HardCutsShowExactlyTheFramesTheMapSays) { CheckOutputAgainstTheMap("--set Orr.Pacewell.MaxTransitionTime=0", false, false); }
TEST(FitTransformTest, GreedyHardCutsShowExactlyTheFramesTheMapSays) {
    CheckOutputAgainstTheMap("--planner greedy --set Orr.Pacewell.MaxTransitionTime=0", true, false);
}

}  // namespace
