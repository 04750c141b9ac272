#pragma once
// Pictures as libavcodec frames in any pixel format: picking the format an
// encoder takes for a source's, converting between formats and sizes with
// the range kept, blending two pictures sample by sample, and black.

#include "media/read/FFmpegPtr.h"

namespace media::pictures {

// The full-range "yuvj" formats as their plain twins (the range is stated
// apart, in the frame or the stream); every other format as itself.
AVPixelFormat PlainTwin(AVPixelFormat f);
// A frame's range: what it states, else what its format implies (full for
// "yuvj" and RGB, limited otherwise).
AVColorRange RangeOf(const AVFrame& f);

// The format an encoder is best given pictures of `source` in: the source's
// own when the encoder takes it (or its "yuvj" twin for full range, for
// encoders that list only those), otherwise the one libavcodec finds nearest
// among those it takes (same depth and subsampling first). A null list
// takes anything.
AVPixelFormat EncoderFormatFor(const AVPixelFormat* supported, AVPixelFormat source, AVColorRange range);

// True when `f` can be blended sample by sample in memory as it is: every
// component 1 or 2 bytes a sample, unshifted, native byte order, no palette,
// no bit packing, no floats.
bool Blendable(AVPixelFormat f);
// The planar format at least as deep as `f` and without subsampling, with
// its alpha and colour model, in which pictures of `f` are blended when `f`
// itself cannot be.
AVPixelFormat WideFormatFor(AVPixelFormat f);

// a = a x (1 - p) + b x p, every sample, in 8.8 fixed point with rounding:
// an even blend of 10 and 21 gives 16 (15.5 rounded up). Both frames of the
// same Blendable format and size; `a` writable.
void Blend(AVFrame& a, const AVFrame& b, float p);

// Allocates `f`'s buffers for the format and size given.
void Allocate(AVFrame& f, AVPixelFormat format, int width, int height);
// Copies the samples of `src` into `dst`, both of one format (or "yuvj" twins) and size.
void Copy(AVFrame& dst, const AVFrame& src);
// Black in `f`'s format at its range (Y 16 in limited range, 0 in full).
void FillBlack(AVFrame& f, AVColorRange range);

// Where a picture of another shape goes inside a frame: scaled to fit with
// its display aspect kept (sizes in pixels, sample aspect ratios as num/den,
// 0/x taken as square) and centred, bars left and right (pillarbox) or above
// and below (letterbox). Every edge lies on a multiple of `block` (the
// chroma subsampling), the size at least one block. Shapes within half a
// percent of each other fill the frame: bars of a pixel or two are rounding.
struct Inset {
    int x = 0, y = 0, width = 0, height = 0;
};
Inset FitInside(int width, int height, AVRational sar, int frameWidth, int frameHeight, AVRational frameSar, int block);

// The matrix pictures of `stated` matrix and `height` lines are shown
// with: the stated one, else what players assume for an unstated one
// (BT.601 up to 576 lines, BT.709 above).
AVColorSpace EffectiveMatrix(AVColorSpace stated, int height);
// True when pictures coded with matrix `from` have to be converted to show
// the same colours coded with `to`: both YUV matrices of known coefficients
// that differ (BT.601's two namings are one matrix).
bool MatricesDiffer(AVColorSpace from, AVColorSpace to);
// Recodes a YUV(A)444P16 picture from one matrix to the other in place:
// back to R'G'B' with the first, forward with the second, at `range`'s
// levels (alpha untouched). The primaries stay as they are.
void ConvertMatrix(AVFrame& f, AVColorSpace from, AVColorSpace to, AVColorRange range);

// `out` = `in` turned clockwise by 90, 180 or 270 degrees; `in` of a format
// without chroma subsampling (WideFormatFor gives one). `out` is allocated
// anew unless it has the turned size and format.
void Turn(const AVFrame& in, int clockwise, AVFrame& out);

// `view` = the rectangle of `f` at (x, y), of w x h, sharing `f`'s buffers
// (no reference taken: `f` must outlive it). x and y on whole chroma blocks.
void View(AVFrame& f, const Inset& r, AVFrame& view);

// Converts and scales with libswscale, one context kept for the last pair of
// formats and sizes. The range is kept as each side states it: a full-range
// source written full range keeps its codes.
class Scaler {
public:
    // `out` has its format and size set and its buffers allocated.
    void Scale(const AVFrame& in, AVColorRange inRange, AVFrame& out, AVColorRange outRange);

private:
    ff::SwsPtr sws_;
    int key_[8] = {};
};

}  // namespace media::pictures
