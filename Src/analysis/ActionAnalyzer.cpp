#include "analysis/ActionAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "api/IActionData.h"

namespace Snugfit {

namespace {

// Float to unsigned with truncation towards zero; the values here are sizes
// and offsets inside a frame, never negative, never near 2^32.
std::uint32_t TruncU32(float v) { return v > 0.0f ? static_cast<std::uint32_t>(v) : 0u; }

// The sum of |a - b| over one block's row of pixels (exact, in whole levels).
std::uint32_t RowSpanDifference(const std::uint8_t* a, const std::uint8_t* b) {
    static_assert(ActionAnalyzer::kChangeBlock == 32);
#if defined(__SSE2__)
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16));
    // Each sum of absolute differences leaves two 16-bit totals, one per half.
    const __m128i sums = _mm_add_epi64(_mm_sad_epu8(a0, b0), _mm_sad_epu8(a1, b1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
#else
    std::uint32_t sum = 0;
    for (std::size_t x = 0; x < ActionAnalyzer::kChangeBlock; ++x) sum += static_cast<std::uint32_t>(a[x] > b[x] ? a[x] - b[x] : b[x] - a[x]);
    return sum;
#endif
}

}  // namespace

ActionAnalyzer::ActionAnalyzer(std::uint32_t w, std::uint32_t h, std::uint32_t d, float margin) : width(w), height(h), divisions(d) {
    // Each product is rounded to single precision on its own: (size x margin) x 0.5.
    const float mx = static_cast<float>(width) * margin;
    const float my = static_cast<float>(height) * margin;
    marginX = TruncU32(mx * 0.5f);
    marginY = TruncU32(my * 0.5f);
    if (divisions > 0 && 2 * static_cast<std::uint64_t>(marginX) <= width && 2 * static_cast<std::uint64_t>(marginY) <= height) {
        blockWidth = TruncU32(static_cast<float>(width - 2 * marginX) / static_cast<float>(divisions));
        blockHeight = TruncU32(static_cast<float>(height - 2 * marginY) / static_cast<float>(divisions));
    }
    blockArea = blockWidth * blockHeight;

    // A frame can be measured only when every window of the three
    // arrangements lies inside the plane and the common divisor is not 0.
    // With margin 0.1 this rules out frames under 20 pixels in either
    // direction: their margin truncates to 0, and a band spanning the inner
    // width or height would end on column `width` or row `height`.
    if (blockArea > 0) {
        const std::uint32_t g = 10 * divisions;
        measurable = WindowsFit(g, g, blockWidth, blockHeight) && WindowsFit(1, g, width - 2 * marginX, blockHeight / divisions) &&
                     WindowsFit(g, 1, blockWidth / divisions, height - 2 * marginY);
    }
}

bool ActionAnalyzer::WindowsFit(std::uint32_t nx, std::uint32_t ny, std::uint32_t bw, std::uint32_t bh) const {
    // The steps below subtract bw + 1 from the inner size; the window code
    // takes that difference as unsigned, so it must not go below 0.
    auto fits = [](std::uint32_t n, std::uint32_t size, std::uint32_t margin, std::uint32_t b) {
        const std::uint64_t inner = size - 2 * static_cast<std::uint64_t>(margin);
        if (n > 1 && inner < static_cast<std::uint64_t>(b) + 1) return false;
        const float step = n > 1 ? static_cast<float>(inner - b - 1) / static_cast<float>(n - 1) : 0.0f;
        // Steps are never negative, so the last window starts furthest in.
        const float p = static_cast<float>(n - 1) * step;
        const std::uint64_t last0 = static_cast<std::uint64_t>(p + static_cast<float>(margin));
        return last0 + b < size;
    };
    return nx > 0 && ny > 0 && fits(nx, width, marginX, bw) && fits(ny, height, marginY, bh);
}

float ActionAnalyzer::AnalyzeFrame(const Vesk::InterfaceRef<Brio::IRenderedFrame>& frame) {
    frame.Required();
    Vesk::InterfaceRef<Brio::IPixelData> data = frame.Query<Brio::IPixelData>();
    Vesk::InterfaceRef<Brio::IPixelLayout> layout = frame.Query<Brio::IPixelLayout>();
    data.Required();
    layout.Required();

    Brio::Rect bounds;
    frame->GetBounds(&bounds);
    const std::int32_t stride = layout->GetPixelStride();
    const std::int32_t rowBytes = layout->GetRowBytes();
    const std::uint8_t* base = data->GetBaseAddress();

    lastChange = {kUnknownAction, kUnknownAction};
    // The difference table and the windows are laid out for the analyzer's
    // own size; a frame of any other size is not comparable, and reading it
    // as if it had that size would run past its plane. It gets no measure and
    // does not replace the previous frame.
    if (!measurable || base == nullptr || bounds.left != 0 || bounds.top != 0 || bounds.right != static_cast<std::int64_t>(width) ||
        bounds.bottom != static_cast<std::int64_t>(height))
        return kUnknownAction;

    const std::size_t w = width, h = height;
    currentLuma.resize(w * h);
    std::uint8_t* dst = currentLuma.data();
    if (stride == 1) {
        // A luma plane alone. Signed distances: a bottom-up plane works as well.
        for (std::size_t y = 0; y < h; ++y, dst += w) std::memcpy(dst, base + static_cast<std::ptrdiff_t>(y) * rowBytes, w);
    } else {
        for (std::size_t y = 0; y < h; ++y) {
            // Byte 2 of each VUYA pixel is the luma.
            const std::uint8_t* src = base + 2 + static_cast<std::ptrdiff_t>(y) * rowBytes;
            for (std::size_t x = 0; x < w; ++x, src += stride) *dst++ = *src;
        }
    }

    float result = kUnknownAction;
    if (!previousLuma.empty()) {
        if (measureChange) lastChange = MeasurePictureChange();
        differenceSums.resize(currentLuma.size());
        BuildDifferenceSums();
        const std::uint32_t g = 10 * divisions;
        const float a = WindowMaximum(g, g, blockWidth, blockHeight);
        const float b = WindowMaximum(1, g, width - 2 * marginX, blockHeight / divisions);
        const float c = WindowMaximum(g, 1, blockWidth / divisions, height - 2 * marginY);
        result = a;
        if (b > result) result = b;
        if (c > result) result = c;
    }
    std::swap(previousLuma, currentLuma);
    return result;
}

void ActionAnalyzer::BuildDifferenceSums() {
    // Built only for two planes of exactly the analyzer's size; a frame of
    // another size never gets this far.
    if (previousLuma.size() != currentLuma.size()) return;
    const std::size_t w = width, h = height;
    const std::uint8_t* prev = previousLuma.data();
    const std::uint8_t* cur = currentLuma.data();
    float* s = differenceSums.data();
    auto diff = [&](std::size_t i) { return static_cast<float>(prev[i] > cur[i] ? prev[i] - cur[i] : cur[i] - prev[i]); };
    float left = 0.0f;
    for (std::size_t x = 0; x < w; ++x) {
        left = left + diff(x);
        s[x] = left;
    }
    for (std::size_t y = 1; y < h; ++y) {
        float r = 0.0f;
        const std::size_t row = y * w;
        for (std::size_t x = 0; x < w; ++x) {
            r = r + diff(row + x);
            s[row + x] = r + s[row - w + x];
        }
    }
}

PictureChange ActionAnalyzer::MeasurePictureChange() {
    // Exact sums of whole levels: the whole frame's, and each full block's
    // (the blocks from the top left corner; a part block at the right or
    // bottom edge counts in the whole frame only).
    const std::size_t w = width, h = height;
    const std::size_t bx = w / kChangeBlock, by = h / kChangeBlock;
    blockSums.assign(bx * by, 0);
    std::uint64_t total = 0;
    const std::uint8_t* prev = previousLuma.data();
    const std::uint8_t* cur = currentLuma.data();
    const auto diff = [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint32_t>(a > b ? a - b : b - a); };
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* p = prev + y * w;
        const std::uint8_t* c = cur + y * w;
        std::uint32_t* blocks = y / kChangeBlock < by ? blockSums.data() + (y / kChangeBlock) * bx : nullptr;
        std::uint32_t rowSum = 0;
        std::size_t x = 0;
        for (std::size_t b = 0; b < bx; ++b) {
            const std::uint32_t blockSum = RowSpanDifference(p + x, c + x);
            x += kChangeBlock;
            if (blocks) blocks[b] += blockSum;
            rowSum += blockSum;
        }
        for (; x < w; ++x) rowSum += diff(p[x], c[x]);
        total += rowSum;
    }
    PictureChange change{static_cast<float>(static_cast<double>(total) / static_cast<double>(w * h)), 0.0f};
    if (blockSums.empty()) {
        // A frame smaller than one block: the whole frame is the one block.
        change.local = change.whole;
        return change;
    }
    // The 95th percentile, between the two nearest ranks.
    const double area = static_cast<double>(kChangeBlock) * kChangeBlock;
    blockMeans.resize(blockSums.size());
    for (std::size_t i = 0; i < blockSums.size(); ++i) blockMeans[i] = static_cast<float>(blockSums[i] / area);
    std::sort(blockMeans.begin(), blockMeans.end());
    const double rank = 0.95 * static_cast<double>(blockMeans.size() - 1);
    const std::size_t low = static_cast<std::size_t>(rank);
    const std::size_t high = std::min(low + 1, blockMeans.size() - 1);
    const double t = rank - static_cast<double>(low);
    change.local = static_cast<float>(blockMeans[low] + t * (blockMeans[high] - blockMeans[low]));
    return change;
}

float ActionAnalyzer::WindowMaximum(std::uint32_t nx, std::uint32_t ny, std::uint32_t bw, std::uint32_t bh) const {
    // Numerators are unsigned; the constructor has checked that they do not wrap.
    const float stepX = nx > 1 ? static_cast<float>(width - 2 * marginX - bw - 1) / static_cast<float>(nx - 1) : 0.0f;
    const float stepY = ny > 1 ? static_cast<float>(height - 2 * marginY - bh - 1) / static_cast<float>(ny - 1) : 0.0f;
    if (nx == 0) return 0.0f;
    const float* s = differenceSums.data();
    const std::uint64_t w = width;
    // Every window is divided by the block area, whatever its own pixel count,
    // so that bands and blocks are measured on one scale.
    const float area = static_cast<float>(blockArea);
    float best = 0.0f;
    for (std::uint32_t i = 0; i < nx; ++i) {
        const float px = static_cast<float>(i) * stepX;
        const std::uint64_t x0 = static_cast<std::uint64_t>(px + static_cast<float>(marginX));
        const std::uint64_t x1 = x0 + bw;
        for (std::uint32_t j = 0; j < ny; ++j) {
            const float py = static_cast<float>(j) * stepY;
            const std::uint64_t y0 = static_cast<std::uint64_t>(py + static_cast<float>(marginY));
            const std::uint64_t y1 = y0 + bh;
            // Covers x0 < x <= x1, y0 < y <= y1.
            const float sum = ((s[y1 * w + x1] - s[y1 * w + x0]) - s[y0 * w + x1]) + s[y0 * w + x0];
            const float mean = sum / area;
            if (mean > best) best = mean;
        }
    }
    return best;
}

Vesk::InterfaceRef<IActionAnalyzer> CreateActionAnalyzer(std::uint32_t width, std::uint32_t height, std::uint32_t divisions, float margin) {
    return Vesk::CreateCounted<IActionAnalyzer, ActionAnalyzer>(width, height, divisions, margin);
}

}  // namespace Snugfit
