// The pixel-format helpers of the exporter: which format an encoder is given
// for a source's, and which formats are blended in memory as they are.

#include "media/read/Pictures.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

using media::pictures::Blendable;
using media::pictures::EncoderFormatFor;

struct FormatCase {
    const char* name;
    std::vector<AVPixelFormat> supported;  // the encoder's list
    AVPixelFormat source;
    AVColorRange range;
    AVPixelFormat expected;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class EncoderFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EncoderFormat, IsTheSourcesOwnOrTheNearestTaken) {
    std::vector<AVPixelFormat> list = GetParam().supported;
    list.push_back(AV_PIX_FMT_NONE);
    const AVPixelFormat got = EncoderFormatFor(list.data(), GetParam().source, GetParam().range);
    EXPECT_EQ(got, GetParam().expected) << av_get_pix_fmt_name(got);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderFormat,
    ::testing::Values(
        FormatCase{"OwnWhenTaken", {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P10LE}, AV_PIX_FMT_YUV422P10LE, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV422P10LE},
        // A "yuvj" source is its plain twin with the range apart.
        FormatCase{"FullRangeAsPlainTwin", {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P}, AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV420P},
        FormatCase{"FullRangeToAJOnlyEncoder", {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P}, AV_PIX_FMT_YUV422P, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUVJ422P},
        // A limited-range source is never given a format that says full range.
        FormatCase{"LimitedNeverToJ", {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV444P}, AV_PIX_FMT_YUV422P, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV444P},
        // Nearest: depth and subsampling kept before anything else.
        FormatCase{"EightBit420ToProRes",
                   {AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_YUVA444P10LE},
                   AV_PIX_FMT_YUV420P,
                   AVCOL_RANGE_MPEG,
                   AV_PIX_FMT_YUV422P10LE},
        FormatCase{"TenBitTo8BitOnly",
                   {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P},
                   AV_PIX_FMT_YUV422P10LE,
                   AVCOL_RANGE_MPEG,
                   AV_PIX_FMT_YUV422P}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Blendable, ByteOrWordSamplesOnly) {
    for (AVPixelFormat f : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUVA444P16LE, AV_PIX_FMT_NV12, AV_PIX_FMT_UYVY422,
                            AV_PIX_FMT_GBRP12LE, AV_PIX_FMT_GRAY8})
        EXPECT_TRUE(Blendable(f)) << av_get_pix_fmt_name(f);
    // Shifted samples (P010), palettes, bit-packed and float samples, big-endian words.
    for (AVPixelFormat f :
         {AV_PIX_FMT_P010LE, AV_PIX_FMT_PAL8, AV_PIX_FMT_RGB565LE, AV_PIX_FMT_MONOBLACK, AV_PIX_FMT_GBRPF32LE, AV_PIX_FMT_YUV422P10BE})
        EXPECT_FALSE(Blendable(f)) << av_get_pix_fmt_name(f);
}

}  // namespace
