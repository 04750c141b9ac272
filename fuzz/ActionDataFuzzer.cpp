// The action-data text readers on arbitrary bytes: the module's, whatever it
// keeps must write back out and read again to the same number of frames; the
// program's strict one, with the picture changes after the values, refuses
// or keeps what writes back out and reads again to the same values.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <stdexcept>

#include "common/FileUtil.h"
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

    app::ActionValues read;
    try {
        read = app::ParseActionFile(std::string(reinterpret_cast<const char*>(data), size), "input");
    } catch (const std::runtime_error&) {
        return 0;
    }
    const app::ActionValues back2 = app::ParseActionFile(app::ActionDataText(read.actions, 0, app::ActionDigits::kExact, read.changes), "again");
    if (back2.actions->GetFrameCount() != read.actions->GetFrameCount() || back2.changes.size() != read.changes.size()) __builtin_trap();
    for (std::uint64_t i = 0; i < read.actions->GetFrameCount(); ++i)
        if (!(back2.actions->GetAction(i) == read.actions->GetAction(i)) && read.actions->GetAction(i) == read.actions->GetAction(i))
            __builtin_trap();
    return 0;
}
