#pragma once
// Pictures as libavcodec frames in any pixel format: picking the format an
// encoder takes for a source's, converting between formats and sizes with
// the range kept, blending two pictures sample by sample, and black.

#include "media/FFmpegPtr.h"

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
