/*
 * Works on single FFmpeg frames in memory: picks sample formats, blends, copies, fills, scales,
 * turns and recodes them. Sample layout and value range are handled apart, so a full-range "yuvj"
 * format is reduced to its plain twin and the range travels beside it. ConvertMatrix and Turn need
 * unsubsampled chroma; Scaler::Scale can bring a picture there, into the format WideFormatFor
 * names. FitInside computes a letterbox rectangle and View makes it a window on a frame, which
 * Scale or Copy can then write into. Scaler alone keeps state between calls, a cached libswscale
 * context.
 */
#include "media/read/Pictures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "media/read/Libraries.h"

namespace media::pictures {

// The twins share one memory layout and differ only in the range they imply. Whoever drops the
// "yuvj" form has to ask RangeOf about the original format first, or the hint of full range is
// lost.
AVPixelFormat PlainTwin(AVPixelFormat f) {
    switch (f) {
        case AV_PIX_FMT_YUVJ420P:
            return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P:
            return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P:
            return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P:
            return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P:
            return AV_PIX_FMT_YUV411P;
        default:
            return f;
    }
}

namespace {

// Inverse of PlainTwin; a format without a "yuvj" twin comes back unchanged, so the result can be
// looked up in a list either way.
AVPixelFormat FullRangeTwin(AVPixelFormat f) {
    switch (f) {
        case AV_PIX_FMT_YUV420P:
            return AV_PIX_FMT_YUVJ420P;
        case AV_PIX_FMT_YUV422P:
            return AV_PIX_FMT_YUVJ422P;
        case AV_PIX_FMT_YUV444P:
            return AV_PIX_FMT_YUVJ444P;
        case AV_PIX_FMT_YUV440P:
            return AV_PIX_FMT_YUVJ440P;
        case AV_PIX_FMT_YUV411P:
            return AV_PIX_FMT_YUVJ411P;
        default:
            return f;
    }
}

// The list must end in AV_PIX_FMT_NONE, which is the only thing that stops the loop.
bool Lists(const AVPixelFormat* list, AVPixelFormat f) {
    for (; *list != AV_PIX_FMT_NONE; ++list)
        if (*list == f) return true;
    return false;
}

}  // namespace

// An explicit tag wins over what the format suggests. Without one, "yuvj" and RGB formats count as
// full range and the rest, grey and unknown formats included, as limited.
AVColorRange RangeOf(const AVFrame& f) {
    if (f.color_range != AVCOL_RANGE_UNSPECIFIED) return f.color_range;
    const auto fmt = static_cast<AVPixelFormat>(f.format);
    if (PlainTwin(fmt) != fmt) return AVCOL_RANGE_JPEG;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    return d && (d->flags & AV_PIX_FMT_FLAG_RGB) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
}

// Goes from lossless to lossy choices: the source's own layout, its full-range twin, then the
// nearest format by FFmpeg's loss estimate. A null list means no restriction. Full-range yuv420p
// against a list holding only yuvj420p takes the twin; limited-range yuv420p against the same list
// finds no candidate and falls back to the first entry.
AVPixelFormat EncoderFormatFor(const AVPixelFormat* supported, AVPixelFormat source, AVColorRange range) {
    source = PlainTwin(source);
    if (!supported) return source;
    if (Lists(supported, source)) return source;
    if (range == AVCOL_RANGE_JPEG && Lists(supported, FullRangeTwin(source))) return FullRangeTwin(source);
    // The "yuvj" formats say full range; a limited-range source is not offered them.
    std::vector<AVPixelFormat> candidates;
    for (const AVPixelFormat* p = supported; *p != AV_PIX_FMT_NONE; ++p)
        if (range == AVCOL_RANGE_JPEG || PlainTwin(*p) == *p) candidates.push_back(*p);
    if (candidates.empty()) return supported[0];
    // The FFmpeg call below walks the list up to this terminator.
    candidates.push_back(AV_PIX_FMT_NONE);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(source);
    // Tells the search that losing the alpha channel matters, so a source with alpha leans towards
    // formats that keep it.
    const int alpha = d && (d->flags & AV_PIX_FMT_FLAG_ALPHA) ? 1 : 0;
    int loss = 0;
    const AVPixelFormat best = avcodec_find_best_pix_fmt_of_list(candidates.data(), source, alpha, &loss);
    return best == AV_PIX_FMT_NONE ? candidates[0] : best;
}

// Accepts formats whose rows can be treated as a plain run of equal-sized native integers, which
// is all that BlendRow understands. Interleaving is fine: NV12 passes, as its chroma bytes can be
// averaged one by one.
bool Blendable(AVPixelFormat f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    if (!d || d->nb_components == 0) return false;
    if (d->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BE))
        return false;
    // All components must share one sample size, because Blend picks 8-bit or 16-bit arithmetic
    // from the first component alone. The shift test rejects samples that do not start at bit 0:
    // P010 keeps its 10 bits in the upper part of the word, and RGB565 packs several components
    // into one.
    const int size = d->comp[0].depth > 8 ? 2 : 1;
    for (int c = 0; c < d->nb_components; ++c) {
        const AVComponentDescriptor& k = d->comp[c];
        if (k.depth > 16 || (k.depth > 8 ? 2 : 1) != size || k.shift != 0 || k.step % size != 0 || k.offset % size != 0) return false;
    }
    return true;
}

// Keeps the colour family and alpha but moves to 16 bits without chroma subsampling: yuv420p
// becomes YUV444P16LE. RGB is tested before the component count, and an unknown format ends up as
// YUV444P16LE too.
AVPixelFormat WideFormatFor(AVPixelFormat f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    const bool alpha = d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
    if (d && (d->flags & AV_PIX_FMT_FLAG_RGB)) return alpha ? AV_PIX_FMT_GBRAP16LE : AV_PIX_FMT_GBRP16LE;
    if (d && d->nb_components <= 2) return alpha ? AV_PIX_FMT_YA16LE : AV_PIX_FMT_GRAY16LE;
    return alpha ? AV_PIX_FMT_YUVA444P16LE : AV_PIX_FMT_YUV444P16LE;
}

namespace {

// In runs of 16 samples, which the compiler turns into vector code at -O2
// (a loop of unknown length it leaves scalar), then the rest one by one.
// The sum is exact in the narrowest unsigned type that holds it: 8-bit
// samples need 16 bits (255 x 256 + 128 < 65536), 16-bit samples 32.
template <typename T>
void BlendRow(T* __restrict a, const T* __restrict b, std::size_t n, int wa, int wb) {
    using Sum = std::conditional_t<sizeof(T) == 1, std::uint16_t, std::uint32_t>;
    // The weights add up to 256, so the result never exceeds the larger input and 10-bit samples
    // stay within 10 bits. The rows must not overlap, which __restrict promises to the compiler.
    const Sum ka = static_cast<Sum>(wa), kb = static_cast<Sum>(wb);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        T* __restrict x = a + i;
        const T* __restrict y = b + i;
        for (int k = 0; k < 16; ++k) x[k] = static_cast<T>(static_cast<Sum>(static_cast<Sum>(x[k] * ka) + static_cast<Sum>(y[k] * kb) + 128) >> 8);
    }
    // Same arithmetic as above, so a sample's result does not depend on which loop reached it.
    for (; i < n; ++i) a[i] = static_cast<T>(static_cast<Sum>(static_cast<Sum>(a[i] * ka) + static_cast<Sum>(b[i] * kb) + 128) >> 8);
}

}  // namespace

// Mixes b into a in place, p being the share of b. Any other frame referring to a's buffer sees
// the change as well.
void Blend(AVFrame& a, const AVFrame& b, float p) {
    const auto fmt = PlainTwin(static_cast<AVPixelFormat>(a.format));
    if (fmt != PlainTwin(static_cast<AVPixelFormat>(b.format)) || a.width != b.width || a.height != b.height || !Blendable(fmt))
        throw std::logic_error("blending pictures of different formats or sizes, or of a format that cannot be blended");
    // Rounds p to 256ths and clamps it: 0.25 gives wb 64 and wa 192, so samples 100 and 200 become
    // (19200 + 12800 + 128) >> 8 = 125. At 0 and 1 the result is exactly a or b.
    const int wb = std::clamp(static_cast<int>(p * 256.0f + 0.5f), 0, 256);
    const int wa = 256 - wb;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    const bool wide = d->comp[0].depth > 8;
    ptrdiff_t lines[4] = {a.linesize[0], a.linesize[1], a.linesize[2], a.linesize[3]};
    size_t sizes[4] = {};
    // Plane size divided by line size yields the row count with chroma subsampling already
    // applied: a 1080-line yuv420p picture gives 540 rows for each chroma plane.
    if (av_image_fill_plane_sizes(sizes, fmt, a.height, lines) < 0) throw std::logic_error("blending a picture of no known layout");
    for (int plane = 0; plane < av_pix_fmt_count_planes(fmt); ++plane) {
        // Bytes of real samples in a row, without the padding at its end. The two frames may have
        // different line sizes, so each row pointer uses its own frame's.
        const int bytes = av_image_get_linesize(fmt, a.width, plane);
        const int rows = lines[plane] > 0 ? static_cast<int>(sizes[plane] / static_cast<size_t>(lines[plane])) : 0;
        for (int y = 0; y < rows; ++y) {
            std::uint8_t* x = a.data[plane] + static_cast<ptrdiff_t>(y) * a.linesize[plane];
            const std::uint8_t* z = b.data[plane] + static_cast<ptrdiff_t>(y) * b.linesize[plane];
            if (wide)
                BlendRow(reinterpret_cast<std::uint16_t*>(x), reinterpret_cast<const std::uint16_t*>(z), static_cast<std::size_t>(bytes) / 2, wa, wb);
            else
                BlendRow(x, z, static_cast<std::size_t>(bytes), wa, wb);
        }
    }
}

// Drops whatever the frame held, tags included, so colour range and matrix have to be set after
// this call. Any failure to get a buffer, bad dimensions included, surfaces as std::bad_alloc.
void Allocate(AVFrame& f, AVPixelFormat format, int width, int height) {
    av_frame_unref(&f);
    f.format = format;
    f.width = width;
    f.height = height;
    if (av_frame_get_buffer(&f, 0) < 0) throw std::bad_alloc();
}

// Copies samples only, not tags, into buffers dst must already have. A "yuvj" frame and its plain
// twin count as the same format here, since their bytes are laid out alike.
void Copy(AVFrame& dst, const AVFrame& src) {
    const auto fmt = PlainTwin(static_cast<AVPixelFormat>(dst.format));
    if (fmt != PlainTwin(static_cast<AVPixelFormat>(src.format)) || dst.width != src.width || dst.height != src.height)
        throw std::logic_error("copying a picture into one of another format or size");
    av_image_copy(dst.data, dst.linesize, const_cast<const uint8_t**>(src.data), src.linesize, fmt, dst.width, dst.height);
}

// The range is a parameter because black depends on it: 8-bit luma is 16 in limited range and 0 in
// full range. The frame's own tag is not consulted.
void FillBlack(AVFrame& f, AVColorRange range) {
    uint8_t* data[4] = {f.data[0], f.data[1], f.data[2], f.data[3]};
    const ptrdiff_t lines[4] = {f.linesize[0], f.linesize[1], f.linesize[2], f.linesize[3]};
    if (av_image_fill_black(data, lines, static_cast<AVPixelFormat>(f.format), range, f.width, f.height) < 0)
        throw std::runtime_error(std::string("cannot make a black picture in ") + av_get_pix_fmt_name(static_cast<AVPixelFormat>(f.format)));
}

// Returns the largest centred rectangle of the frame that keeps the picture's displayed shape,
// with size and offset on multiples of block. All dimensions must be positive, and the frame at
// least one block wide and high.
Inset FitInside(int width, int height, AVRational sar, int frameWidth, int frameHeight, AVRational frameSar, int block) {
    // An unset sample aspect ratio, such as 0/1, counts as square pixels.
    const auto ratio = [](AVRational r) { return r.num > 0 && r.den > 0 ? av_q2d(r) : 1.0; };
    const double aspect = static_cast<double>(width) * ratio(sar) / height;
    const double frameAspect = static_cast<double>(frameWidth) * ratio(frameSar) / frameHeight;
    block = std::max(1, block);
    // Rounds to the nearest block but at least one. If the frame size is no multiple of block, the
    // upper clamp can return that size as it is: 1079 with blocks of 16 gives 1072, while 1080
    // rounds up to 1088 and is clamped to 1080.
    const auto onBlocks = [block](double v, int most) { return std::clamp(static_cast<int>(std::lround(v / block)) * block, block, most); };
    Inset r{0, 0, frameWidth, frameHeight};
    // Shapes within half a percent of each other fill the whole frame instead of leaving hairline
    // bars: 854x480 in 1920x1080 differs by under 0.1 percent. The logarithm makes the test the
    // same in both directions.
    if (std::fabs(std::log(aspect / frameAspect)) < std::log1p(0.005)) return r;
    if (aspect > frameAspect)
        r.height = onBlocks(frameWidth * ratio(frameSar) / aspect, frameHeight);
    else
        r.width = onBlocks(frameHeight * aspect / ratio(frameSar), frameWidth);
    // Offsets round down to a block, so bars may be uneven: a 2:1 picture in 1920x1080 with blocks
    // of 16 is 960 high, and its offset of 60 becomes 48, leaving 72 below.
    r.x = (frameWidth - r.width) / 2 / block * block;
    r.y = (frameHeight - r.height) / 2 / block * block;
    return r;
}

namespace {

// Kr and Kb of a YUV matrix; false for matrices that are not such a pair.
bool Coefficients(AVColorSpace m, double* kr, double* kb) {
    switch (m) {
        case AVCOL_SPC_BT709:
            *kr = 0.2126, *kb = 0.0722;
            return true;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            *kr = 0.299, *kb = 0.114;
            return true;
        case AVCOL_SPC_SMPTE240M:
            *kr = 0.212, *kb = 0.087;
            return true;
        case AVCOL_SPC_FCC:
            *kr = 0.30, *kb = 0.11;
            return true;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            *kr = 0.2627, *kb = 0.0593;
            return true;
        default:
            return false;
    }
}

}  // namespace

// Guesses from height alone when no matrix is stated: 576 lines or fewer means BT.601, more means
// BT.709.
AVColorSpace EffectiveMatrix(AVColorSpace stated, int height) {
    if (stated != AVCOL_SPC_UNSPECIFIED && stated != AVCOL_SPC_RESERVED) return stated;
    return height > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
}

// Compares coefficients, not tags, so BT470BG and SMPTE170M do not differ. An unspecified matrix
// has no coefficients and yields false; resolve it with EffectiveMatrix first.
bool MatricesDiffer(AVColorSpace from, AVColorSpace to) {
    double kr0 = 0, kb0 = 0, kr1 = 0, kb1 = 0;
    return Coefficients(from, &kr0, &kb0) && Coefficients(to, &kr1, &kb1) && (kr0 != kr1 || kb0 != kb1);
}

// Recodes the picture in place. If either matrix has no coefficient pair, the samples stay as they
// are and nothing is reported.
void ConvertMatrix(AVFrame& f, AVColorSpace from, AVColorSpace to, AVColorRange range) {
    const auto fmt = static_cast<AVPixelFormat>(f.format);
    if (fmt != AV_PIX_FMT_YUV444P16 && fmt != AV_PIX_FMT_YUVA444P16)
        throw std::logic_error("converting the matrix of a picture that is not 16-bit 4:4:4 YUV");
    double kr0 = 0, kb0 = 0, kr1 = 0, kb1 = 0;
    if (!Coefficients(from, &kr0, &kb0) || !Coefficients(to, &kr1, &kb1)) return;
    // Y' in [0, 1] and Cb, Cr in [-1/2, 1/2] to R'G'B' by the first matrix ...
    const double kg0 = 1.0 - kr0 - kb0, kg1 = 1.0 - kr1 - kb1;
    const double toRgb[3][3] = {{1, 0, 2 * (1 - kr0)}, {1, -2 * (1 - kb0) * kb0 / kg0, -2 * (1 - kr0) * kr0 / kg0}, {1, 2 * (1 - kb0), 0}};
    // ... and back by the second.
    const double toYuv[3][3] = {
        {kr1, kg1, kb1}, {-kr1 / (2 * (1 - kb1)), -kg1 / (2 * (1 - kb1)), 0.5}, {0.5, -kg1 / (2 * (1 - kr1)), -kb1 / (2 * (1 - kr1))}};
    float m[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Multiplying the two matrices once leaves a single 3x3 product per pixel. Greys
            // survive unchanged, as the first column comes out as 1, 0, 0 up to rounding; BT.601
            // red (0.299, -0.169, 0.5) becomes about (0.213, -0.115, 0.5) in BT.709.
            double v = 0;
            for (int k = 0; k < 3; ++k) v += toYuv[i][k] * toRgb[k][j];
            m[i][j] = static_cast<float>(v);
        }
    // 16-bit levels: limited range puts black at 16 << 8 and white 219 << 8
    // above it, chroma 224 << 8 about 128 << 8; full range spans all codes.
    const bool full = range == AVCOL_RANGE_JPEG;
    const float yBase = full ? 0.0f : 4096.0f, yScale = full ? 65535.0f : 56064.0f;
    const float cBase = 32768.0f, cScale = full ? 65535.0f : 57344.0f;
    // Clamps to the 16-bit codes, not to the nominal limited range, so overshoots beyond black and
    // white are kept where they fit.
    const auto clamp16 = [](float v) { return static_cast<std::uint16_t>(std::clamp(v + 0.5f, 0.0f, 65535.0f)); };
    for (int row = 0; row < f.height; ++row) {
        auto* py = reinterpret_cast<std::uint16_t*>(f.data[0] + static_cast<ptrdiff_t>(row) * f.linesize[0]);
        auto* pu = reinterpret_cast<std::uint16_t*>(f.data[1] + static_cast<ptrdiff_t>(row) * f.linesize[1]);
        auto* pv = reinterpret_cast<std::uint16_t*>(f.data[2] + static_cast<ptrdiff_t>(row) * f.linesize[2]);
        for (int x = 0; x < f.width; ++x) {
            // All three samples are read before any is written, since each output depends on all
            // of them. An alpha plane is left alone.
            const float y = (py[x] - yBase) / yScale, u = (pu[x] - cBase) / cScale, v = (pv[x] - cBase) / cScale;
            py[x] = clamp16((m[0][0] * y + m[0][1] * u + m[0][2] * v) * yScale + yBase);
            pu[x] = clamp16((m[1][0] * y + m[1][1] * u + m[1][2] * v) * cScale + cBase);
            pv[x] = clamp16((m[2][0] * y + m[2][1] * u + m[2][2] * v) * cScale + cBase);
        }
    }
}

// Turns by 90, 180 or 270 degrees clockwise; any other angle gives a straight copy. The two frames
// must be distinct, because the input is still being read while the output is written.
void Turn(const AVFrame& in, int clockwise, AVFrame& out) {
    const auto fmt = static_cast<AVPixelFormat>(in.format);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    if (!d || d->log2_chroma_w || d->log2_chroma_h || (d->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)))
        throw std::logic_error("turning a picture with subsampled chroma");
    const bool quarter = clockwise == 90 || clockwise == 270;
    const int w = quarter ? in.height : in.width, h = quarter ? in.width : in.height;
    // Reuses the output's buffer when it fits and nobody else shares it. A frame made by View owns
    // no buffer, so passing one as output replaces it with a new picture instead of writing
    // through it.
    if (!out.buf[0] || out.format != in.format || out.width != w || out.height != h || !av_frame_is_writable(&out)) Allocate(out, fmt, w, h);
    out.color_range = in.color_range;
    out.colorspace = in.colorspace;
    for (int plane = 0; plane < av_pix_fmt_count_planes(fmt); ++plane) {
        // The row size of a one-pixel-wide picture is the bytes per pixel in this plane, so packed
        // and planar formats share the loop.
        const int bytes = av_image_get_linesize(fmt, 1, plane);
        for (int y = 0; y < h; ++y) {
            std::uint8_t* o = out.data[plane] + static_cast<ptrdiff_t>(y) * out.linesize[plane];
            for (int x = 0; x < w; ++x) {
                // Output (x, y) shows input (sx, sy) of the picture before its turn.
                int sx = x, sy = y;
                // For 90 degrees a 4x3 input gives a 3x4 output whose top left pixel (0, 0) comes
                // from input (0, 2), the bottom left.
                if (clockwise == 90)
                    sx = y, sy = in.height - 1 - x;
                else if (clockwise == 180)
                    sx = in.width - 1 - x, sy = in.height - 1 - y;
                else if (clockwise == 270)
                    sx = in.width - 1 - y, sy = x;
                std::memcpy(o + static_cast<ptrdiff_t>(x) * bytes,
                            in.data[plane] + static_cast<ptrdiff_t>(sy) * in.linesize[plane] + static_cast<ptrdiff_t>(sx) * bytes,
                            static_cast<std::size_t>(bytes));
            }
        }
    }
}

// Makes view a window on f's samples without copying or taking a reference: f has to outlive it,
// and writes through it land in f. The rectangle is not checked against the frame, and its offsets
// should be multiples of the chroma subsampling.
void View(AVFrame& f, const Inset& r, AVFrame& view) {
    const auto fmt = static_cast<AVPixelFormat>(f.format);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    if (!d) throw std::logic_error("a view into a picture of no known format");
    av_frame_unref(&view);
    view.format = f.format;
    view.width = r.width;
    view.height = r.height;
    view.color_range = f.color_range;
    view.colorspace = f.colorspace;
    // Only planes 1 and 2 of a YUV picture have fewer rows; an alpha plane follows luma.
    const bool yuv = !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components >= 3;
    for (int plane = 0; plane < av_pix_fmt_count_planes(fmt); ++plane) {
        const bool chroma = yuv && (plane == 1 || plane == 2);
        const int rows = chroma ? r.y >> d->log2_chroma_h : r.y;
        // The linesize helper turns a horizontal offset into bytes for this plane: x = 240 in
        // yuv420p moves luma by 240 bytes and chroma by 120.
        view.data[plane] = f.data[plane] + static_cast<ptrdiff_t>(rows) * f.linesize[plane] + (r.x > 0 ? av_image_get_linesize(fmt, r.x, plane) : 0);
        view.linesize[plane] = f.linesize[plane];
    }
}

// Converts size, format and range into buffers that out must already have. One context is kept, so
// alternating between two picture shapes on the same Scaler rebuilds it every time.
void Scaler::Scale(const AVFrame& in, AVColorRange inRange, AVFrame& out, AVColorRange outRange) {
    // The plain twins go to libswscale because it would read full range out of a "yuvj" format by
    // itself; here the range comes from the arguments.
    const AVPixelFormat from = PlainTwin(static_cast<AVPixelFormat>(in.format));
    const AVPixelFormat to = PlainTwin(static_cast<AVPixelFormat>(out.format));
    const int key[8] = {in.width, in.height, from, out.width, out.height, to, inRange, outRange};
    if (!sws_ || !std::equal(key, key + 8, key_)) {
        // Has to come before the context is made, as libswscale chooses its scaler from the
        // processor flags at that point.
        PrepareLibraries();
        // Bicubic with exact rounding: these pictures are the output, not analysis thumbnails.
        sws_.reset(sws_getContext(in.width, in.height, from, out.width, out.height, to, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
        if (!sws_)
            throw std::runtime_error(std::string("cannot convert pictures from ") + av_get_pix_fmt_name(from) + " to " + av_get_pix_fmt_name(to));
        int *inverse = nullptr, *table = nullptr, srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
        // Read back so that the brightness, contrast and saturation defaults can be handed on
        // unchanged when the matrices and ranges are set.
        sws_getColorspaceDetails(sws_.get(), &inverse, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation);
        const auto coefficients = [](AVColorSpace s) { return sws_getCoefficients(s == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : s); };
        // Between two YUV formats the codes keep their matrix (libswscale would
        // otherwise recode through RGB wherever the two frames' tags differ,
        // an unstated tag taken as BT.601): recoding is ConvertMatrix's.
        const auto isRgb = [](AVPixelFormat f) {
            const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
            return d && (d->flags & AV_PIX_FMT_FLAG_RGB);
        };
        const AVColorSpace outMatrix = isRgb(from) || isRgb(to) ? out.colorspace : in.colorspace;
        sws_setColorspaceDetails(sws_.get(), coefficients(in.colorspace), inRange == AVCOL_RANGE_JPEG, coefficients(outMatrix),
                                 outRange == AVCOL_RANGE_JPEG, brightness, contrast, saturation);
        std::copy(key, key + 8, key_);
    }
    sws_scale(sws_.get(), in.data, in.linesize, 0, in.height, out.data, out.linesize);
}

}  // namespace media::pictures
