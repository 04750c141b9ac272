#pragma once
#include <cstdint>
#include <vector>

#include "api/IActionAnalyzer.h"
#include "api/IPictureChange.h"
#include "Vesk/Component.h"

namespace Snugfit {

// The action of a frame is the largest mean absolute luma difference to the
// previous frame found in a fixed set of windows inside a margin: a grid of
// blocks, a stack of horizontal bands and a row of vertical bands. Every
// window mean is taken over a summed-area table of the differences, in single
// precision in a fixed order, so that results are reproducible bit for bit.
// Beside it, in the same pass, the frame's picture change (IPictureChange.h).
class ActionAnalyzer final : public Vesk::CountedObject<ActionAnalyzer, IActionAnalyzer, IPictureChangeAnalyzer> {
public:
    static constexpr Vesk::Guid kClassID{"24307DA5-8815-4684-9E86-0D09DF57465C"};
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<ActionAnalyzer> table[] = {
            Vesk::Entry<ActionAnalyzer, IActionAnalyzer>(IActionAnalyzer::kIID),
            Vesk::Entry<ActionAnalyzer, IActionAnalyzer>(kClassID),
            Vesk::Entry<ActionAnalyzer, IPictureChangeAnalyzer>(IPictureChangeAnalyzer::kIID),
            Vesk::Entry<ActionAnalyzer, IActionAnalyzer>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    ActionAnalyzer(std::uint32_t width, std::uint32_t height, std::uint32_t divisions, float margin);

    float AnalyzeFrame(const Vesk::InterfaceRef<Brio::IRenderedFrame>& frame) override;
    PictureChange LastPictureChange() const override { return lastChange; }
    void MeasurePictureChanges(bool on) override { measureChange = on; }

    // The side of the blocks of the local picture change.
    static constexpr std::uint32_t kChangeBlock = 32;

    // The geometry, for checks.
    std::uint32_t MarginX() const { return marginX; }
    std::uint32_t MarginY() const { return marginY; }
    std::uint32_t BlockWidth() const { return blockWidth; }
    std::uint32_t BlockHeight() const { return blockHeight; }
    std::uint32_t BlockArea() const { return blockArea; }
    // False when some window would reach past the plane or divide by a zero area.
    bool CanMeasure() const { return measurable; }

private:
    friend class Vesk::CountedObject<ActionAnalyzer, IActionAnalyzer, IPictureChangeAnalyzer>;
    ~ActionAnalyzer() override = default;

    void BuildDifferenceSums();
    PictureChange MeasurePictureChange();
    float WindowMaximum(std::uint32_t nx, std::uint32_t ny, std::uint32_t bw, std::uint32_t bh) const;
    bool WindowsFit(std::uint32_t nx, std::uint32_t ny, std::uint32_t bw, std::uint32_t bh) const;

    std::vector<std::uint8_t> currentLuma;
    std::vector<std::uint8_t> previousLuma;
    std::vector<float> differenceSums;
    std::vector<std::uint32_t> blockSums;
    std::vector<float> blockMeans;
    PictureChange lastChange{kUnknownAction, kUnknownAction};
    bool measureChange = true;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t divisions;
    std::uint32_t marginX = 0;
    std::uint32_t marginY = 0;
    std::uint32_t blockWidth = 0;
    std::uint32_t blockHeight = 0;
    std::uint32_t blockArea = 0;
    bool measurable = false;
};

}  // namespace Snugfit
