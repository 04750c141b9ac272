// The sound's cost for the energy planner, from small curves: the cost of an
// edit at each frame from the 5 ms block powers, the scale that puts it in
// the picture's units, the extra cost the planner is handed, and the block
// powers of a rendered buffer.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/SoundCost.h"
#include "planning/SoundCostScale.h"

namespace Snugfit {
namespace {

// Blocks and frames of one second each, so that the frame edited at cut
// point p (frame p - 1 removed, frame p repeated) covers block p - 1 (p) and
// the stretch around it reaches `early` blocks before it and `late` after it
// for a removal, the other way round for a repeat.
TEST(SoundCostTest, CostPerFrameIsTheQuieterHalfOfItsStretchOverTheMedian) {
    struct Case {
        const char* name;
        std::vector<float> blocks;
        std::uint64_t frames;
        double early, late;
        std::vector<float> expected;
        bool repeating = false;
    };
    const Case cases[] = {
        {"as loud as usual everywhere costs 1", {4, 4, 4, 4}, 4, 0, 0, {1, 1, 1, 1}},
        // Cut point p weighs blocks p - 1 and p, the quieter of them; frames
        // after the sound cost nothing.
        {"a quiet block costs its share of the median", {8, 8, 2, 8, 8}, 7, 0, 0, {1, 1, 0.25f, 0.25f, 1, 1, 0}},
        // A repeat at p shows frame p twice: blocks p and p + 1.
        {"a repeat weighs the frame it shows twice", {8, 8, 2, 8, 8}, 7, 0, 0, {1, 0.25f, 0.25f, 1, 1, 0, 0}, true},
        // Removing, the sound may lag by `late` after the frame: blocks
        // p - 1 .. p + 2 for a late reach of 2, the quieter half of them.
        {"a removal reaches late after the frame", {8, 8, 2, 8, 8, 8, 8}, 7, 0, 2, {0.625f, 0.625f, 0.625f, 0.625f, 1, 1, 1}},
        // Repeating, the other way round: blocks p - 2 .. p + 1.
        {"a repeat reaches late before the frame", {8, 8, 2, 8, 8, 8, 8}, 7, 0, 2, {1, 0.625f, 0.625f, 0.625f, 0.625f, 1, 1}, true},
        // The median is of the blocks that hold sound (4 of 2, 4, 6), not of
        // all (which would be 0).
        {"silent blocks stay out of the median", {0, 0, 0, 0, 2, 4, 6}, 7, 0, 0, {0, 0, 0, 0, 0, 0.5f, 1}},
        {"silence everywhere costs nothing", {0, 0, 0}, 3, 0, 0, {0, 0, 0}},
        // A second either side: blocks p - 2 .. p + 1 (clipped at the ends),
        // the mean of the quieter half of them, over the median 4.
        {"the stretch widens by the sync bound", {4, 4, 1, 3, 4, 4, 4, 4}, 8, 1, 1, {1, 0.625f, 0.5f, 0.5f, 0.5f, 0.875f, 1, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(SoundCostsPerFrame(c.blocks, 1.0, c.frames, 1.0, c.repeating, c.early, c.late), c.expected) << c.name;
}

// The picture's edit cost at twice the share of frames to edit: removals
// cost min(a[p-1], a[p]), repetitions min(max(a[p-1], a[p]), max(a[p+1], a[p+2])),
// on the cut points 3 .. N - 3.
TEST(SoundCostTest, ScaleIsThePicturesMarginalEditCost) {
    std::vector<float> ramp(26), longRamp(206), alternating(20), still(20, 0.0f);
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<float>(k);
    for (std::size_t k = 0; k < longRamp.size(); ++k) longRamp[k] = static_cast<float>(k);
    for (std::size_t k = 0; k < alternating.size(); ++k) alternating[k] = k % 2 ? 5.0f : 0.0f;
    struct Case {
        const char* name;
        const std::vector<float>& actions;
        std::int64_t delta;
        double expected;
    };
    const Case cases[] = {
        // Removal costs 2 .. 22 (21 of them); the share 2 * 2 / 21 picks the
        // fourth smallest.
        {"two removals on a ramp", ramp, -2, 5.0},
        {"more edits than frames: half way", ramp, -30, 12.0},
        {"few edits: at least 2 % of the way", longRamp, -1, 6.0},
        // Every removal joins a still frame to a changing one (cost 0), every
        // repetition sits between changes of 5.
        {"removals where the picture flickers", alternating, -1, 0.01},
        {"repetitions where the picture flickers", alternating, 1, 5.0},
        {"a still picture still gives the sound a say", still, -3, 0.01},
        {"nothing to edit", ramp, 0, 0.01},
        {"too few frames to edit", std::vector<float>(5, 3.0f), -1, 0.01},
    };
    for (const Case& c : cases) EXPECT_EQ(SoundCostScale(c.actions, c.delta), c.expected) << c.name;
}

TEST(SoundCostTest, ExtraCostCountsSoundAboveTheUsualAsTheUsual) {
    EXPECT_EQ(SoundExtraCosts({0.0f, 0.5f, 1.0f, 3.0f, 40.0f}, 2.0, 0.25), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(SoundExtraCosts({}, 1.0, 1.0), std::vector<float>{});
}

TEST(SoundCostTest, BlockPowersOfABuffer) {
    // Two channels, blocks of two samples, five samples used: the last
    // block has one sample, still over two.
    Cantle::AudioBuffer stereo;
    stereo.Init(2, 8);
    stereo.SetUseSize(5);
    const float left[] = {1, 1, 2, 0, 3}, right[] = {1, -1, 0, 2, 1};
    for (int k = 0; k < 5; ++k) {
        stereo.GetChannel(0)[k] = left[k];
        stereo.GetChannel(1)[k] = right[k];
    }
    std::vector<float> powers{7.0f};  // appended to
    AppendBlockPowers(stereo, 2, 4, &powers);
    EXPECT_EQ(powers, (std::vector<float>{7.0f, 2.0f, 4.0f, 5.0f, 0.0f}));

    // One channel counts for both.
    Cantle::AudioBuffer mono;
    mono.Init(1, 2);
    mono.SetUseSize(2);
    mono.GetChannel(0)[0] = 1.0f;
    mono.GetChannel(0)[1] = 2.0f;
    powers.clear();
    AppendBlockPowers(mono, 2, 1, &powers);
    EXPECT_EQ(powers, std::vector<float>{5.0f});

    Cantle::AudioBuffer none;
    powers.clear();
    AppendBlockPowers(none, 240, 2, &powers);
    EXPECT_EQ(powers, (std::vector<float>{0.0f, 0.0f}));
}

TEST(SoundCostTest, FiveMillisecondBlocks) {
    EXPECT_EQ(SoundBlockSamples(quorl::kTicksPerSecond / 48000), 240);
    EXPECT_EQ(SoundBlockSamples(quorl::kTicksPerSecond / 44100), 220);
    EXPECT_EQ(SoundBlockSamples(quorl::kTicksPerSecond / 100), 1);
}

}  // namespace
}  // namespace Snugfit
