#pragma once
// The action of a range of an input's frames, exactly as one pass over the
// whole input measures it: analyze --frames and the film's analysis tasks.

#include <cstdint>
#include <functional>
#include <memory>

#include "api/IActionData.h"
#include "api/Tuning.h"
#include "common/FileUtil.h"
#include "Vesk/InterfaceRef.h"
#include "Vesk/Result.h"
#include "media/read/Source.h"

namespace app {

// The frames an analysis of the source's video measures: its pictures'
// length in frames, a part frame at the end counting as one. Throws
// std::runtime_error when it has no video.
std::uint64_t AnalysedFrameCount(const media::Source& source);

// Measures frames [first, end) of the source's video. Each frame is compared
// with the last frame before it that could be measured, so the analysis
// starts a frame early (further back when that frame cannot be measured) and
// drops what it measured before `first`: the values are the ones a pass over
// the whole video gives those frames. Returns 0 and puts the end - first
// values into *out (with their picture changes where the tuning asks for
// them), or the analyzer's failure (kResultCancelled after a Ctrl-C). The
// module's analyzer runs with `tuning` (its AnalysisSegments).
// Throws std::runtime_error for a range the video does not hold.
Vesk::Result MeasureFrames(const std::shared_ptr<media::Source>& source, std::uint64_t first, std::uint64_t end,
                           const std::function<void(float)>& progress, const Snugfit::Tuning& tuning, ActionValues* out);

}  // namespace app
