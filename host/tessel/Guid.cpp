/*
 * Adds the throwing parse and the text form to Guid, whose parsing itself is in the header.
 */
#include "tessel/Guid.h"

#include <cstdio>

namespace tessel::utility {

Guid Guid::FromString(std::string_view text) {
    auto g = Parse(text);
    if (!g) throw std::invalid_argument("malformed id \"" + std::string(text) + "\" (expected XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
    return *g;
}

std::string Guid::ToString() const {
    // Braces, 32 digits and 4 dashes make 38 characters, 39 with the terminator.
    char buf[40];
    const auto& b = bytes_;
    std::snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                  b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

}  // namespace tessel::utility
