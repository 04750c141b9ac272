#include "Vesk/Component.h"

#include <cstdio>

namespace Vesk::detail {

void ReleaseAtZero() {
    // A release without a matching reference corrupts memory later; stop here instead.
    std::fprintf(stderr, "Vesk: Release on an object whose count is already zero\n");
    std::abort();
}

}  // namespace Vesk::detail
