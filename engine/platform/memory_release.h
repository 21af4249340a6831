#pragma once
// Hands memory that the allocator keeps after a burst of connections back to the
// operating system (the stack calls it once its last flow of many is gone).
namespace vexa::engine {
void ReleaseFreeMemory();
}
