// The action-data text reader on arbitrary bytes. Whatever it keeps must write
// back out and read again to the same number of frames.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "toolkit/ActionData.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    auto store = Vesk::CreateCounted<Snugfit::IActionData, Snugfit::ActionData>();
    in >> store;
    const std::uint64_t frames = store->GetFrameCount();
    for (std::uint64_t i = 0; i < frames; ++i) (void)store->GetAction(i);

    std::ostringstream out;
    out << store;
    std::istringstream back(out.str());
    auto again = Vesk::CreateCounted<Snugfit::IActionData, Snugfit::ActionData>();
    back >> again;
    if (again->GetFrameCount() != frames) __builtin_trap();
    return 0;
}
