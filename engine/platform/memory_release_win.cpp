#include <malloc.h>

#include "engine/platform/memory_release.h"

namespace vexa::engine {
// Returns the C runtime heap's unused pages to the system.
void ReleaseFreeMemory() { _heapmin(); }
}  // namespace vexa::engine
