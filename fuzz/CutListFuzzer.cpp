// The cut-list JSON reader on arbitrary bytes: either a std::runtime_error
// naming the problem, or a list that writes back and reads again unchanged.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "outputs/CutListJson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    app::CutListFile file;
    try {
        file = app::ParseCutList(text, "fuzz.json");
    } catch (const std::runtime_error&) {
        return 0;
    }
    std::string written;
    try {
        written = app::WriteCutList(file);
    } catch (const std::runtime_error&) {
        return 0;  // a value JSON can hold that the writer refuses (e.g. an overflowing float)
    }
    const app::CutListFile back = app::ParseCutList(written, "round trip");
    if (back.rate != file.rate || back.result != file.result || back.cuts != file.cuts) __builtin_trap();
    // What the list says of its source, written only where it said something, reads back the same.
    if (back.source.has_value() != file.source.has_value()) __builtin_trap();
    if (file.source && (back.source->timecode != file.source->timecode || back.source->frameRate != file.source->frameRate ||
                        back.source->duration != file.source->duration))
        __builtin_trap();
    return 0;
}
