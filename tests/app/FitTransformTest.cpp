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

TEST(FitTransformTest, OutputFramesComeFromWhereTheTimeMapSays) {
    TempDir dir;
    const std::string in = dir.File("in.mp4"), out = dir.File("out.mp4"), cuts = dir.File("cuts.json");
    // 8 s of 25 fps test pattern (its clock and moving parts make every frame distinct), with sound.
    auto gen = RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x180:rate=25:duration=8 -f lavfi -i "
                          "\"sine=frequency=440:sample_rate=48000:duration=8\" -ac 2 -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p -c:a aac " +
                          Quote(in));
    ASSERT_EQ(gen.exitCode, 0) << gen.output;
    auto r = RunFitInProcess(Quote(in) + " --target 7.2 -o " + Quote(out) + " --cuts " + Quote(cuts) + " --preset ultrafast --crf 12 --quiet");
    ASSERT_EQ(r.exitCode, 0) << r.output;

    const app::CutListFile list = app::ReadCutListFile(cuts);
    ASSERT_EQ(list.cuts.size(), 20u);  // 200 frames to 180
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

    // Output frames near an edit may be blends of both sides: leave them out.
    std::vector<bool> nearEdit(output.size(), false);
    for (const auto& c : list.cuts) {
        const std::int64_t at = mapped[c.frame];
        const std::int64_t reach = 2 + c.transitionDuration.GetTicks() / list.rate;
        for (std::int64_t k = at - reach; k <= at + reach; ++k)
            if (k >= 0 && k < static_cast<std::int64_t>(nearEdit.size())) nearEdit[static_cast<std::size_t>(k)] = true;
    }
    int checked = 0;
    for (std::size_t k = 0; k < output.size(); ++k) {
        if (nearEdit[k]) continue;
        const std::size_t s = Nearest(output[k], source);
        EXPECT_EQ(mapped[s], static_cast<std::int64_t>(k)) << "output frame " << k << " shows source frame " << s;
        ++checked;
    }
    EXPECT_GT(checked, 40);  // the check covered a good share of the programme
}

}  // namespace
