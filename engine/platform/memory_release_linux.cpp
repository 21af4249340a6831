#include <malloc.h>

#include "engine/platform/memory_release.h"

namespace vexa::engine {
// glibc keeps freed blocks in its arenas; malloc_trim returns the free pages of every
// arena, not only the top of the heap.
void ReleaseFreeMemory() { malloc_trim(0); }
}  // namespace vexa::engine
