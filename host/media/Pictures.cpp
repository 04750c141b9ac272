/*
 * Picks pixel formats for video frames and allocates, copies, blanks, converts and blends them
 * with FFmpeg. The "yuvj" formats are folded into their plain YUV equivalents before formats are
 * compared or scaled, so full or limited range travels as a separate AVColorRange value. Allocate
 * sets a frame's format and size, which Scale, Copy, Blend and FillBlack then read from it.
 * Mismatched inputs and failed library calls that are checked here surface as exceptions.
 */
#include "media/Pictures.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace media::pictures {

AVPixelFormat PlainTwin(AVPixelFormat f) {
    switch (f) {
        case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
        default: return f;
    }
}

namespace {

AVPixelFormat FullRangeTwin(AVPixelFormat f) {
    switch (f) {
        case AV_PIX_FMT_YUV420P: return AV_PIX_FMT_YUVJ420P;
        case AV_PIX_FMT_YUV422P: return AV_PIX_FMT_YUVJ422P;
        case AV_PIX_FMT_YUV444P: return AV_PIX_FMT_YUVJ444P;
        case AV_PIX_FMT_YUV440P: return AV_PIX_FMT_YUVJ440P;
        case AV_PIX_FMT_YUV411P: return AV_PIX_FMT_YUVJ411P;
        default: return f;
    }
}

// The list must end with AV_PIX_FMT_NONE, since no length is passed.
bool Lists(const AVPixelFormat* list, AVPixelFormat f) {
    for (; *list != AV_PIX_FMT_NONE; ++list)
        if (*list == f) return true;
    return false;
}

}  // namespace

// An explicit tag on the frame wins. Without one, a "yuvj" or RGB format counts as full range and
// everything else, including an unknown format, as limited.
AVColorRange RangeOf(const AVFrame& f) {
    if (f.color_range != AVCOL_RANGE_UNSPECIFIED) return f.color_range;
    const auto fmt = static_cast<AVPixelFormat>(f.format);
    if (PlainTwin(fmt) != fmt) return AVCOL_RANGE_JPEG;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    return d && (d->flags & AV_PIX_FMT_FLAG_RGB) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
}

// Tries the cheapest answers first: the source format itself, then its full-range twin, then the
// least lossy conversion. For example, a full-range YUV420P source with a list holding only
// YUVJ420P gets YUVJ420P, so no pixel conversion is needed. A null list means no restriction.
AVPixelFormat EncoderFormatFor(const AVPixelFormat* supported, AVPixelFormat source, AVColorRange range) {
    source = PlainTwin(source);
    if (!supported) return source;
    if (Lists(supported, source)) return source;
    if (range == AVCOL_RANGE_JPEG && Lists(supported, FullRangeTwin(source))) return FullRangeTwin(source);
    // The "yuvj" formats say full range; a limited-range source is not offered them.
    std::vector<AVPixelFormat> candidates;
    for (const AVPixelFormat* p = supported; *p != AV_PIX_FMT_NONE; ++p)
        if (range == AVCOL_RANGE_JPEG || PlainTwin(*p) == *p) candidates.push_back(*p);
    // Reached when a limited-range source meets a list of nothing but "yuvj" formats; an empty
    // list yields AV_PIX_FMT_NONE here.
    if (candidates.empty()) return supported[0];
    // The library search stops at this terminator.
    candidates.push_back(AV_PIX_FMT_NONE);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(source);
    // Losing alpha counts against a candidate only if the source has alpha to lose.
    const int alpha = d && (d->flags & AV_PIX_FMT_FLAG_ALPHA) ? 1 : 0;
    int loss = 0;
    const AVPixelFormat best = avcodec_find_best_pix_fmt_of_list(candidates.data(), source, alpha, &loss);
    return best == AV_PIX_FMT_NONE ? candidates[0] : best;
}

// Accepts only formats whose rows can be treated as a plain array of 8-bit or 16-bit integers,
// because Blend does arithmetic on rows without looking at components. Interleaved NV12 passes,
// while P010 fails because its samples are shifted within their words.
bool Blendable(AVPixelFormat f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    if (!d || d->nb_components == 0) return false;
    if (d->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT |
                    AV_PIX_FMT_FLAG_BE))
        return false;
    // The first component sets the sample size, and the loop holds the others to it, so Blend may
    // judge a whole format by comp[0].
    const int size = d->comp[0].depth > 8 ? 2 : 1;
    for (int c = 0; c < d->nb_components; ++c) {
        const AVComponentDescriptor& k = d->comp[c];
        if (k.depth > 16 || (k.depth > 8 ? 2 : 1) != size || k.shift != 0 || k.step % size != 0 || k.offset % size != 0)
            return false;
    }
    return true;
}

// The results are 16-bit formats without chroma subsampling that keep the source's colour family
// and alpha, and they all satisfy Blendable. An unknown format falls through to YUV444P16LE.
AVPixelFormat WideFormatFor(AVPixelFormat f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    const bool alpha = d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
    if (d && (d->flags & AV_PIX_FMT_FLAG_RGB)) return alpha ? AV_PIX_FMT_GBRAP16LE : AV_PIX_FMT_GBRP16LE;
    if (d && d->nb_components <= 2) return alpha ? AV_PIX_FMT_YA16LE : AV_PIX_FMT_GRAY16LE;
    return alpha ? AV_PIX_FMT_YUVA444P16LE : AV_PIX_FMT_YUV444P16LE;
}

namespace {

template <typename T>
void BlendRow(T* a, const T* b, std::size_t n, int wa, int wb) {
    // Adding 128 rounds to nearest before the shift divides by 256. With weights 192 and 64,
    // samples 100 and 200 give (19200 + 12800 + 128) >> 8 = 125. The weights sum to 256, so even
    // 65535 stays within int and the result fits T.
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<T>((a[i] * wa + b[i] * wb + 128) >> 8);
}

}  // namespace

// Mixes b into a in place: p = 0 leaves a unchanged and p = 1 replaces its pixels with b's.
void Blend(AVFrame& a, const AVFrame& b, float p) {
    const auto fmt = PlainTwin(static_cast<AVPixelFormat>(a.format));
    if (fmt != PlainTwin(static_cast<AVPixelFormat>(b.format)) || a.width != b.width || a.height != b.height || !Blendable(fmt))
        throw std::logic_error("blending pictures of different formats or sizes, or of a format that cannot be blended");
    // Turns p into a weight in 1/256 steps, so 0.25 becomes 64; values outside 0 to 1 are clamped.
    const int wb = std::clamp(static_cast<int>(p * 256.0f + 0.5f), 0, 256);
    const int wa = 256 - wb;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    const bool wide = d->comp[0].depth > 8;
    ptrdiff_t lines[4] = {a.linesize[0], a.linesize[1], a.linesize[2], a.linesize[3]};
    size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, fmt, a.height, lines) < 0) throw std::logic_error("blending a picture of no known layout");
    for (int plane = 0; plane < av_pix_fmt_count_planes(fmt); ++plane) {
        // This is the width of the real samples in bytes, so row padding is left alone. The two
        // frames may have different strides, hence the separate row pointers below.
        const int bytes = av_image_get_linesize(fmt, a.width, plane);
        // Dividing plane size by stride gives the row count after chroma subsampling: a YUV420P
        // picture 1080 high has 540 chroma rows.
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

void Allocate(AVFrame& f, AVPixelFormat format, int width, int height) {
    // Releases the old buffers and also resets properties such as colour range and timestamps, so
    // those must be set after this call.
    av_frame_unref(&f);
    f.format = format;
    f.width = width;
    f.height = height;
    // Needs format, width and height set beforehand. The pixels are not initialised.
    if (av_frame_get_buffer(&f, 0) < 0) throw std::bad_alloc();
}

// Copies pixels only, into buffers dst must already have; colour tags and timestamps stay as they
// were.
void Copy(AVFrame& dst, const AVFrame& src) {
    const auto fmt = PlainTwin(static_cast<AVPixelFormat>(dst.format));
    if (fmt != PlainTwin(static_cast<AVPixelFormat>(src.format)) || dst.width != src.width || dst.height != src.height)
        throw std::logic_error("copying a picture into one of another format or size");
    av_image_copy(dst.data, dst.linesize, const_cast<const uint8_t**>(src.data), src.linesize, fmt, dst.width, dst.height);
}

// The range matters because 8-bit black luma is 16 in limited range but 0 in full range.
void FillBlack(AVFrame& f, AVColorRange range) {
    uint8_t* data[4] = {f.data[0], f.data[1], f.data[2], f.data[3]};
    const ptrdiff_t lines[4] = {f.linesize[0], f.linesize[1], f.linesize[2], f.linesize[3]};
    if (av_image_fill_black(data, lines, static_cast<AVPixelFormat>(f.format), range, f.width, f.height) < 0)
        throw std::runtime_error(std::string("cannot make a black picture in ") + av_get_pix_fmt_name(static_cast<AVPixelFormat>(f.format)));
}

// Converts into out, whose buffers, size and format must already be set. The scaling context is
// kept between calls and rebuilt when an entry in the key changes, which spares a run of similar
// frames the setup cost.
void Scaler::Scale(const AVFrame& in, AVColorRange inRange, AVFrame& out, AVColorRange outRange) {
    const AVPixelFormat from = PlainTwin(static_cast<AVPixelFormat>(in.format));
    const AVPixelFormat to = PlainTwin(static_cast<AVPixelFormat>(out.format));
    const int key[8] = {in.width, in.height, from, out.width, out.height, to, inRange, outRange};
    if (!sws_ || !std::equal(key, key + 8, key_)) {
        // Bicubic with exact rounding: these pictures are the output, not analysis thumbnails.
        sws_.reset(sws_getContext(in.width, in.height, from, out.width, out.height, to, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr,
                                  nullptr, nullptr));
        if (!sws_)
            throw std::runtime_error(std::string("cannot convert pictures from ") + av_get_pix_fmt_name(from) + " to " + av_get_pix_fmt_name(to));
        int *inverse = nullptr, *table = nullptr, srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
        // Read first so that brightness, contrast and saturation can be handed back unchanged when
        // the coefficients and ranges are set.
        sws_getColorspaceDetails(sws_.get(), &inverse, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation);
        const auto coefficients = [](AVColorSpace s) { return sws_getCoefficients(s == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : s); };
        sws_setColorspaceDetails(sws_.get(), coefficients(in.colorspace), inRange == AVCOL_RANGE_JPEG, coefficients(out.colorspace),
                                 outRange == AVCOL_RANGE_JPEG, brightness, contrast, saturation);
        // Stored only after setup succeeds; a failed creation leaves sws_ null, so the next call
        // tries again.
        std::copy(key, key + 8, key_);
    }
    sws_scale(sws_.get(), in.data, in.linesize, 0, in.height, out.data, out.linesize);
}

}  // namespace media::pictures
