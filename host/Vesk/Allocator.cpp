/*
 * Forwards to global operator new and delete; failure throws std::bad_alloc.
 */
#include "Vesk/Allocator.h"

#include <new>

namespace Vesk {

void* Allocator::Allocate(std::size_t bytes) { return ::operator new(bytes); }
void Allocator::Dispose(void* p) { ::operator delete(p); }

}  // namespace Vesk
