#pragma once
#include <cstddef>

namespace Vesk {

// Host memory for component-model records (reference brokers and their counts).
class Allocator {
public:
    static void* Allocate(std::size_t bytes);
    static void Dispose(void* p);
};

}  // namespace Vesk
