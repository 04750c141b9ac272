#pragma once
// The per-frame action store, and its plain-text file form:
//
//   000000<TAB>0.000
//   000001<TAB>2.500
//   000002<TAB>340282346638528859811704183484516925440.000
//
// one line per frame: the index, at least six digits, then the value with
// three decimals. Reading ignores the index and keeps the values in file order.

#include <atomic>
#include <istream>
#include <ostream>
#include <vector>

#include "api/IActionData.h"
#include "Vesk/Component.h"
#include "tessel/Strings.h"

namespace Snugfit {

class ActionData final : public Vesk::CountedObject<ActionData, IActionData> {
public:
    static constexpr Vesk::Guid kClassID{"37D430A5-1455-854A-E336-DDAB3F671F12"};
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<ActionData> table[] = {
            Vesk::Entry<ActionData, IActionData>(IActionData::kIID),
            // The class id gives the class itself: the stream operators work on it.
            Vesk::Entry<ActionData, ActionData>(kClassID),
            Vesk::Entry<ActionData, IActionData>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    explicit ActionData(std::vector<float> values = {}) : values(std::move(values)) {}

    void Smooth(const std::vector<float>& kernel) override;
    float GetAction(std::uint64_t frame) override;
    std::uint64_t GetFrameCount() override;
    void AppendAction(float value) override;
    Vesk::InterfaceRef<IActionData> Clone() override;

    // The whole store in the text form above. Throws Vesk::NullInterfaceException
    // for an empty reference or an object that is not an ActionData.
    friend std::ostream& operator<<(std::ostream& os, const Vesk::InterfaceRef<IActionData>& store);
    // Replaces the store's values with those read. Reading stops at the end of
    // the input (a pair cut short there is dropped) or at the first field that
    // is not a number, keeping what was read before. Throws as operator<<.
    friend std::istream& operator>>(std::istream& is, Vesk::InterfaceRef<IActionData>& store);

private:
    friend class Vesk::CountedObject<ActionData, IActionData>;
    ~ActionData() override = default;

    std::vector<float> values;
};

std::ostream& operator<<(std::ostream& os, const Vesk::InterfaceRef<IActionData>& store);
std::istream& operator>>(std::istream& is, Vesk::InterfaceRef<IActionData>& store);

// Writes the store to `path` (UTF-16, converted to UTF-8 for the file system),
// truncating the file. Always returns 0: an empty path or a file that cannot
// be opened writes nothing.
Vesk::Result SaveActionData(const tessel::UTF16String& path, const Vesk::InterfaceRef<IActionData>& store);
// Reads `path` into a new store put into *out. kResultFailed for an empty path
// or a file that cannot be opened (*out untouched); otherwise 0, whatever the
// content.
Vesk::Result LoadActionData(const tessel::UTF16String& path, Vesk::InterfaceRef<IActionData>* out);

}  // namespace Snugfit
