// The action measure on hand-built VUYA frames.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "analysis/ActionAnalyzer.h"
#include "Brio/VuyaRenderedFrame.h"
#include "api/IActionData.h"
#include "media/read/Source.h"

namespace Snugfit {
namespace {

// A w x h VUYA picture: V 128, U 128, A 255 and the luma given per pixel.
media::VuyaFrame Picture(int w, int h, const std::function<std::uint8_t(int x, int y)>& luma) {
    media::VuyaFrame f;
    f.width = w;
    f.height = h;
    f.rowBytes = 4 * w;
    f.pixels.resize(static_cast<std::size_t>(f.rowBytes) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &f.pixels[static_cast<std::size_t>(y) * f.rowBytes + 4 * x];
            p[0] = 128, p[1] = 128, p[2] = luma(x, y), p[3] = 255;
        }
    return f;
}

Vesk::InterfaceRef<Brio::IRenderedFrame> Frame(media::VuyaFrame f) { return Brio::VuyaRenderedFrame::Create(std::move(f)); }

// A textured base picture, so that differences are not hidden by a flat frame.
std::uint8_t Base(int x, int y) { return static_cast<std::uint8_t>(40 + (x * 7 + y * 3) % 150); }

ActionAnalyzer* Concrete(const Vesk::InterfaceRef<IActionAnalyzer>& a) {
    void* out = nullptr;
    EXPECT_EQ(a->QueryInterfaceUncounted(ActionAnalyzer::kClassID, &out), Vesk::kResultSuccess);
    return static_cast<ActionAnalyzer*>(static_cast<IActionAnalyzer*>(out));
}

TEST(ActionAnalyzerTest, GeometryOf512x288) {
    auto a = CreateActionAnalyzer(512, 288, 5, 0.1f);
    ActionAnalyzer* c = Concrete(a);
    EXPECT_EQ(c->MarginX(), 25u);
    EXPECT_EQ(c->MarginY(), 14u);
    EXPECT_EQ(c->BlockWidth(), 92u);
    EXPECT_EQ(c->BlockHeight(), 52u);
    EXPECT_EQ(c->BlockArea(), 4784u);
}

struct ChangeCase {
    const char* name;
    // The second frame, made from the base picture.
    std::function<void(media::VuyaFrame&)> change;
    float expected;
};

void AddLuma(media::VuyaFrame& f, int x0, int x1, int y0, int y1, int delta) {
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) f.pixels[static_cast<std::size_t>(y) * f.rowBytes + 4 * x + 2] += delta;
}

TEST(ActionAnalyzerTest, ValueOfAChangeAgainstThePreviousFrame) {
    const ChangeCase cases[] = {
        {"identical frame", [](media::VuyaFrame&) {}, 0.0f},
        // Every 92 x 52 block holds exactly blockArea pixels, so the block mean
        // is 10 exactly; the bands give 462*10*10/4784 and 18*260*10/4784, less.
        {"+10 luma everywhere", [](media::VuyaFrame& f) { AddLuma(f, 0, 511, 0, 287, 10); }, 10.0f},
        // No window covers a column <= 25 or >= 488, nor a row <= 14 or >= 275.
        {"columns 0 to 25", [](media::VuyaFrame& f) { AddLuma(f, 0, 25, 0, 287, 60); }, 0.0f},
        {"columns 488 to 511", [](media::VuyaFrame& f) { AddLuma(f, 488, 511, 0, 287, 60); }, 0.0f},
        {"rows 0 to 14", [](media::VuyaFrame& f) { AddLuma(f, 0, 511, 0, 14, 60); }, 0.0f},
        {"rows 275 to 287", [](media::VuyaFrame& f) { AddLuma(f, 0, 511, 275, 287, 60); }, 0.0f},
        {"chroma and alpha only",
         [](media::VuyaFrame& f) {
             for (std::size_t i = 0; i < f.pixels.size(); i += 4) f.pixels[i] = 10, f.pixels[i + 1] = 240, f.pixels[i + 3] = 0;
         },
         0.0f},
        // A 20 x 20 square, +60: 24000 in total, under 0.17 per pixel over the
        // whole frame, but one block holds all of it: 24000 / 4784.
        {"small local change", [](media::VuyaFrame& f) { AddLuma(f, 200, 219, 100, 119, 60); }, 24000.0f / 4784.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = CreateActionAnalyzer(512, 288, 5, 0.1f);
        EXPECT_EQ(a->AnalyzeFrame(Frame(Picture(512, 288, Base))), kUnknownAction);
        media::VuyaFrame next = Picture(512, 288, Base);
        c.change(next);
        EXPECT_EQ(a->AnalyzeFrame(Frame(std::move(next))), c.expected);
    }
}

TEST(ActionAnalyzerTest, ThePictureChangeBesideTheAction) {
    struct Case {
        const char* name;
        std::function<void(media::VuyaFrame&)> change;
        float action, whole, local;
    };
    // 512 x 288: 16 x 9 blocks of 32 x 32; the local change is the 95th
    // percentile of the 144 block means, between ranks 135 and 136.
    const Case cases[] = {
        {"identical frame", [](media::VuyaFrame&) {}, 0.0f, 0.0f, 0.0f},
        {"+10 luma everywhere", [](media::VuyaFrame& f) { AddLuma(f, 0, 511, 0, 287, 10); }, 10.0f, 10.0f, 10.0f},
        // Outside every window of the action, but in the whole frame (26 of
        // 512 columns) and in the 9 blocks of the first column (26 of 32).
        {"columns 0 to 25", [](media::VuyaFrame& f) { AddLuma(f, 0, 25, 0, 287, 60); }, 0.0f, 26.0f * 60.0f / 512.0f, 26.0f * 60.0f / 32.0f},
        // Half of each of the 9 rightmost blocks: the 9 top ranks of 144.
        {"columns 496 to 511", [](media::VuyaFrame& f) { AddLuma(f, 496, 511, 0, 287, 40); }, 0.0f, 16.0f * 40.0f / 512.0f, 20.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = CreateActionAnalyzer(512, 288, 5, 0.1f);
        auto change = a.Query<IPictureChangeAnalyzer>();
        ASSERT_TRUE(change);
        EXPECT_EQ(a->AnalyzeFrame(Frame(Picture(512, 288, Base))), kUnknownAction);
        EXPECT_EQ(change->LastPictureChange().whole, kUnknownAction);
        EXPECT_EQ(change->LastPictureChange().local, kUnknownAction);
        media::VuyaFrame next = Picture(512, 288, Base);
        c.change(next);
        EXPECT_EQ(a->AnalyzeFrame(Frame(std::move(next))), c.action);
        EXPECT_FLOAT_EQ(change->LastPictureChange().whole, c.whole);
        EXPECT_FLOAT_EQ(change->LastPictureChange().local, c.local);
    }
    // A frame of another size has no measure of either kind; a frame smaller
    // than one block is its own block.
    auto a = CreateActionAnalyzer(512, 288, 5, 0.1f);
    a->AnalyzeFrame(Frame(Picture(512, 288, Base)));
    a->AnalyzeFrame(Frame(Picture(320, 180, Base)));
    EXPECT_EQ(a.Query<IPictureChangeAnalyzer>()->LastPictureChange().whole, kUnknownAction);
    auto small = CreateActionAnalyzer(20, 20, 5, 0.1f);
    small->AnalyzeFrame(Frame(Picture(20, 20, [](int, int) { return std::uint8_t{50}; })));
    small->AnalyzeFrame(Frame(Picture(20, 20, [](int, int) { return std::uint8_t{56}; })));
    EXPECT_EQ(small.Query<IPictureChangeAnalyzer>()->LastPictureChange().whole, 6.0f);
    EXPECT_EQ(small.Query<IPictureChangeAnalyzer>()->LastPictureChange().local, 6.0f);
}

TEST(ActionAnalyzerTest, EachFrameIsComparedWithTheOneBefore) {
    auto a = CreateActionAnalyzer(512, 288, 5, 0.1f);
    a->AnalyzeFrame(Frame(Picture(512, 288, [](int, int) { return std::uint8_t{50}; })));
    EXPECT_EQ(a->AnalyzeFrame(Frame(Picture(512, 288, [](int, int) { return std::uint8_t{60}; }))), 10.0f);
    EXPECT_EQ(a->AnalyzeFrame(Frame(Picture(512, 288, [](int, int) { return std::uint8_t{45}; }))), 15.0f);
}

TEST(ActionAnalyzerTest, AFrameOfAnotherSizeHasNoMeasureAndIsSkipped) {
    auto a = CreateActionAnalyzer(512, 288, 5, 0.1f);
    a->AnalyzeFrame(Frame(Picture(512, 288, [](int, int) { return std::uint8_t{50}; })));
    // Smaller and larger pictures: neither may be read as a 512 x 288 plane.
    EXPECT_EQ(a->AnalyzeFrame(Frame(Picture(320, 180, [](int, int) { return std::uint8_t{200}; }))), kUnknownAction);
    EXPECT_EQ(a->AnalyzeFrame(Frame(Picture(640, 360, [](int, int) { return std::uint8_t{200}; }))), kUnknownAction);
    // The next frame of the right size is measured against the last one that was.
    EXPECT_EQ(a->AnalyzeFrame(Frame(Picture(512, 288, [](int, int) { return std::uint8_t{57}; }))), 7.0f);
}

TEST(ActionAnalyzerTest, FramesTooSmallForTheWindowsHaveNoMeasure) {
    struct Size {
        std::uint32_t w, h;
        bool measurable;
        float afterPlus10;
    };
    // Under 20 pixels the margin truncates to 0 and a band would end on
    // column `width` or row `height`; at 0 height the block area is 0.
    // At 21 x 300 a horizontal band (19 x 10 pixels) holds more than a 3 x 54
    // block and is still divided by the block area: 1900 / 162.
    const Size sizes[] = {{19, 288, false, 0}, {512, 19, false, 0},   {512, 0, false, 0},
                          {1, 1, false, 0},    {20, 20, true, 10.0f}, {21, 300, true, 1900.0f / 162.0f}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.w << " x " << s.h);
        auto a = CreateActionAnalyzer(s.w, s.h, 5, 0.1f);
        EXPECT_EQ(Concrete(a)->CanMeasure(), s.measurable);
        const int w = static_cast<int>(s.w), h = static_cast<int>(s.h);
        EXPECT_EQ(a->AnalyzeFrame(Frame(Picture(w, h, [](int, int) { return std::uint8_t{50}; }))), kUnknownAction);
        EXPECT_EQ(a->AnalyzeFrame(Frame(Picture(w, h, [](int, int) { return std::uint8_t{60}; }))), s.measurable ? s.afterPlus10 : kUnknownAction);
    }
}

// A frame that offers its bounds but no pixels.
class BoundsOnlyFrame final : public Vesk::CountedObject<BoundsOnlyFrame, Brio::IRenderedFrame> {
public:
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<BoundsOnlyFrame> table[] = {
            Vesk::Entry<BoundsOnlyFrame, Brio::IRenderedFrame>(Brio::IRenderedFrame::kIID),
            Vesk::Entry<BoundsOnlyFrame, Brio::IRenderedFrame>(Vesk::kIID_VeskUnknown)};
        return table;
    }
    void GetBounds(Brio::Rect* out) override { *out = Brio::Rect{0, 0, 512, 288}; }
};

TEST(ActionAnalyzerTest, AFrameWithoutPixelsRaisesAndChangesNothing) {
    auto a = CreateActionAnalyzer(512, 288, 5, 0.1f);
    a->AnalyzeFrame(Frame(Picture(512, 288, [](int, int) { return std::uint8_t{50}; })));
    EXPECT_THROW(a->AnalyzeFrame(Vesk::CreateCounted<Brio::IRenderedFrame, BoundsOnlyFrame>()), Vesk::NullInterfaceException);
    EXPECT_THROW(a->AnalyzeFrame(Vesk::InterfaceRef<Brio::IRenderedFrame>()), Vesk::NullInterfaceException);
    EXPECT_EQ(a->AnalyzeFrame(Frame(Picture(512, 288, [](int, int) { return std::uint8_t{53}; }))), 3.0f);
}

}  // namespace
}  // namespace Snugfit
