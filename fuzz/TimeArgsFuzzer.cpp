// The time, rate and target arguments on arbitrary text: a value, or
// std::invalid_argument naming the text. A target is always positive.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/TimeArgs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 256) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        (void)app::FormatTime(app::ParseTime(text));
    } catch (const std::invalid_argument&) {
    }
    try {
        if (app::ParseRate(text) <= 0) __builtin_trap();
    } catch (const std::invalid_argument&) {
    }
    for (const quorl::TickTime source : {quorl::TickTime::FromSeconds(10.0), quorl::TickTime(1), quorl::kTime_Zero}) {
        try {
            if (!(app::ParseTarget(text, source) > quorl::kTime_Zero)) __builtin_trap();
        } catch (const std::invalid_argument&) {
        }
    }
    return 0;
}
