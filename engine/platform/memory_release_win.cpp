#include <malloc.h>

#include "engine/platform/memory_release.h"

namespace vexatun {
// Returns the C runtime heap's unused pages to the system.
void ReleaseFreeMemory() { _heapmin(); }
}  // namespace vexatun
