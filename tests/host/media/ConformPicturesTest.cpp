// The picture helpers that conform one input to another's frame: where a
// picture of another shape goes, recoding from one colour matrix to
// another, and turning a picture, each on cases worked by hand.

#include "media/read/Pictures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using media::pictures::Inset;

struct InsetCase {
    const char* name;
    int width, height;
    AVRational sar;
    int frameWidth, frameHeight;
    AVRational frameSar;
    Inset expected;
};

void PrintTo(const InsetCase& c, std::ostream* os) { *os << c.name; }

class FitInside : public ::testing::TestWithParam<InsetCase> {};

TEST_P(FitInside, KeepsTheDisplayAspectOnWholeChromaBlocks) {
    const InsetCase& c = GetParam();
    const Inset r = media::pictures::FitInside(c.width, c.height, c.sar, c.frameWidth, c.frameHeight, c.frameSar, 2);
    EXPECT_EQ(r.x, c.expected.x);
    EXPECT_EQ(r.y, c.expected.y);
    EXPECT_EQ(r.width, c.expected.width);
    EXPECT_EQ(r.height, c.expected.height);
}

INSTANTIATE_TEST_SUITE_P(Cases, FitInside,
                         ::testing::Values(
                             // 1:1 in 2.4:1: 400 lines high, (960 - 400) / 2 = 280 either side.
                             InsetCase{"SquareInWidePillarboxes", 700, 700, {0, 1}, 960, 400, {1, 1}, {280, 0, 400, 400}},
                             // 2.4:1 in 1:1: 700 / 2.4 = 291.7 lines, 292 on whole blocks, (700 - 292) / 2 = 204 above.
                             InsetCase{"WideInSquareLetterboxes", 960, 400, {1, 1}, 700, 700, {1, 1}, {0, 204, 700, 292}},
                             // PAL 4:3 (SAR 16:15) in 1080p: 1080 x 4/3 = 1440 wide, 240 either side.
                             InsetCase{"AnamorphicFourThreeInHd", 720, 576, {16, 15}, 1920, 1080, {1, 1}, {240, 0, 1440, 1080}},
                             // PAL 16:9 (SAR 64:45) is 16:9 shown: it fills a 1080p frame.
                             InsetCase{"AnamorphicSixteenNineFillsHd", 720, 576, {64, 45}, 1920, 1080, {1, 1}, {0, 0, 1920, 1080}},
                             // 854x480 is 1.779:1 against 1.778:1: within half a percent, no bars of a pixel.
                             InsetCase{"NearlyTheSameShapeFills", 854, 480, {1, 1}, 1920, 1080, {1, 1}, {0, 0, 1920, 1080}},
                             // Square pixels in an anamorphic frame: 1080p (16:9) in PAL 4:3 shows 720 x (4/3) / (16/9) = 432 lines.
                             InsetCase{"HdInAnamorphicFourThree", 1920, 1080, {1, 1}, 720, 576, {16, 15}, {0, 72, 720, 432}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pure red (R'G'B' 1, 0, 0) in limited-range 8-bit codes is Y 81.48, Cb
// 90.20, Cr 240 by BT.601 and Y 62.56, Cb 102.34, Cr 240 by BT.709 (Y = 16 +
// 219 Kr, Cb = 128 - 112 Kr / (1 - Kb)); a grey stays as it is.
TEST(ConvertMatrix, RecodesBt601RedAsBt709AndLeavesGreyAlone) {
    media::ff::FramePtr f(av_frame_alloc());
    media::pictures::Allocate(*f, AV_PIX_FMT_YUV444P16, 2, 1);
    const auto at = [&](int plane, int x) -> std::uint16_t& { return reinterpret_cast<std::uint16_t*>(f->data[plane])[x]; };
    const double red601[3] = {81.48, 90.20, 240.0}, red709[3] = {62.56, 102.34, 240.0};
    for (int p = 0; p < 3; ++p) {
        at(p, 0) = static_cast<std::uint16_t>(red601[p] * 256.0 + 0.5);
        at(p, 1) = p == 0 ? 30000 : 32768;
    }
    media::pictures::ConvertMatrix(*f, AVCOL_SPC_SMPTE170M, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG);
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        // A tenth of an 8-bit code: the hand values are rounded to hundredths.
        EXPECT_NEAR(at(p, 0) / 256.0, red709[p], 0.1);
        EXPECT_EQ(at(p, 1), p == 0 ? 30000 : 32768);
    }
    EXPECT_TRUE(media::pictures::MatricesDiffer(AVCOL_SPC_SMPTE170M, AVCOL_SPC_BT709));
    EXPECT_FALSE(media::pictures::MatricesDiffer(AVCOL_SPC_SMPTE170M, AVCOL_SPC_BT470BG));
    EXPECT_FALSE(media::pictures::MatricesDiffer(AVCOL_SPC_RGB, AVCOL_SPC_BT709));
    EXPECT_EQ(media::pictures::EffectiveMatrix(AVCOL_SPC_UNSPECIFIED, 576), AVCOL_SPC_SMPTE170M);
    EXPECT_EQ(media::pictures::EffectiveMatrix(AVCOL_SPC_UNSPECIFIED, 720), AVCOL_SPC_BT709);
    EXPECT_EQ(media::pictures::EffectiveMatrix(AVCOL_SPC_BT2020_NCL, 480), AVCOL_SPC_BT2020_NCL);
}

// A 3x2 picture with samples 1..6 in reading order, turned clockwise:
//   1 2 3        90: 4 1     180: 6 5 4     270: 3 6
//   4 5 6            5 2          3 2 1          2 5
//                    6 3                         1 4
TEST(Turn, TurnsClockwise) {
    media::ff::FramePtr in(av_frame_alloc()), out(av_frame_alloc());
    media::pictures::Allocate(*in, AV_PIX_FMT_GRAY8, 3, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) in->data[0][y * in->linesize[0] + x] = static_cast<std::uint8_t>(1 + 3 * y + x);
    struct Case {
        int degrees, width;
        std::vector<int> rows;
    };
    for (const Case& c : {Case{90, 2, {4, 1, 5, 2, 6, 3}}, Case{180, 3, {6, 5, 4, 3, 2, 1}}, Case{270, 2, {3, 6, 2, 5, 1, 4}}}) {
        SCOPED_TRACE(c.degrees);
        media::pictures::Turn(*in, c.degrees, *out);
        ASSERT_EQ(out->width, c.width);
        ASSERT_EQ(out->height, 6 / c.width);
        std::vector<int> got;
        for (int y = 0; y < out->height; ++y)
            for (int x = 0; x < out->width; ++x) got.push_back(out->data[0][y * out->linesize[0] + x]);
        EXPECT_EQ(got, c.rows);
    }
}

}  // namespace
