#include "toolkit/ActionData.h"

#include <algorithm>
#include <fstream>
#include <iomanip>

namespace Snugfit {

Vesk::InterfaceRef<IActionData> CreateActionData(std::uint64_t frameCount) {
    return Vesk::CreateCounted<IActionData, ActionData>(std::vector<float>(static_cast<std::size_t>(frameCount), 0.0f));
}

void ActionData::Smooth(const std::vector<float>& kernel) {
    const std::int64_t n = static_cast<std::int64_t>(values.size());
    if (n == 0) return;
    // Half width from the length taken as a signed 32-bit number, as for an
    // odd kernel of length 2h + 1. An even or empty kernel has fewer than
    // 2h + 1 weights; the window then ends with the last weight, so nothing is
    // read beyond the kernel (an empty kernel gives zeros).
    const std::int32_t h = static_cast<std::int32_t>(kernel.size()) >> 1;
    const std::int64_t terms = std::min<std::int64_t>(2 * static_cast<std::int64_t>(h) + 1, static_cast<std::int64_t>(kernel.size()));
    std::vector<float> out(values.size());
    for (std::int64_t j = 0; j < n; ++j) {
        float acc = 0.0f;
        for (std::int64_t t = 0; t < terms; ++t) {
            const std::int64_t i = std::clamp<std::int64_t>(j - h + t, 0, n - 1);  // ends repeat the edge values
            const float sample = values[static_cast<std::size_t>(i)];
            if (sample == kUnknownAction) acc = kUnknownAction;
            // A window holding the marker gives the marker, whatever comes after it.
            else if (acc != kUnknownAction)
                acc = acc + sample * kernel[static_cast<std::size_t>(t)];
        }
        out[static_cast<std::size_t>(j)] = acc;
    }
    values = std::move(out);
}

float ActionData::GetAction(std::uint64_t frame) {
    if (values.empty()) return 0.0f;
    return values[static_cast<std::size_t>(std::min<std::uint64_t>(frame, values.size() - 1))];
}

std::uint64_t ActionData::GetFrameCount() { return values.size(); }

void ActionData::AppendAction(float value) { values.push_back(value); }

Vesk::InterfaceRef<IActionData> ActionData::Clone() { return Vesk::CreateCounted<IActionData, ActionData>(values); }

namespace {
Vesk::InterfaceRef<ActionData> AsActionData(const Vesk::InterfaceRef<IActionData>& store) {
    Vesk::InterfaceRef<ActionData> impl = store.QueryId<ActionData>(ActionData::kClassID);
    if (!impl) Vesk::ThrowNullInterface();
    return impl;
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const Vesk::InterfaceRef<IActionData>& store) {
    Vesk::InterfaceRef<ActionData> impl = AsActionData(store);
    const std::uint64_t count = impl->GetFrameCount();
    for (std::uint64_t i = 0; i < count; ++i) {
        os << std::setfill('0') << std::setw(6) << i << '\t';
        // Width 3 never pads: a fixed value with three decimals is at least five characters.
        os << std::fixed << std::setfill('0') << std::setw(3) << std::setprecision(3) << impl->GetAction(i) << std::endl;
    }
    return os;
}

std::istream& operator>>(std::istream& is, Vesk::InterfaceRef<IActionData>& store) {
    Vesk::InterfaceRef<ActionData> impl = AsActionData(store);
    impl->values.clear();
    for (;;) {
        std::uint64_t index = 0;
        float value = 0.0f;
        is >> index >> value;
        // End of input during the pair: the pair is dropped. A field that is
        // not a number sets failbit; stopping there keeps what was read and
        // never spins on the same field.
        if (is.eof() || is.fail()) break;
        impl->values.push_back(value);
    }
    return is;
}

Vesk::Result SaveActionData(const tessel::UTF16String& path, const Vesk::InterfaceRef<IActionData>& store) {
    if (path.empty()) return Vesk::kResultSuccess;
    std::ofstream file(Vesk::MakeStdString(path), std::ios::out | std::ios::trunc);
    if (file) file << store;
    return Vesk::kResultSuccess;
}

Vesk::Result LoadActionData(const tessel::UTF16String& path, Vesk::InterfaceRef<IActionData>* out) {
    if (path.empty()) return Vesk::kResultFailed;
    std::ifstream file(Vesk::MakeStdString(path), std::ios::in);
    if (!file) return Vesk::kResultFailed;
    if (!out) Vesk::ThrowNullInterface();
    *out = CreateActionData(0);
    file >> *out;
    return Vesk::kResultSuccess;
}

}  // namespace Snugfit
