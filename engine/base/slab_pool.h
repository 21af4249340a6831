#pragma once
// Fixed-size objects packed into 64 KiB slabs of their own. Thousands of connection
// objects allocated from the general heap interleave with small blocks that live longer
// (the I/O library keeps a state record per socket it has seen), which pins every page
// after the connections are gone; in slabs they sit together, and a slab whose last
// object went away is freed whole, so its pages can go back to the system.
// Not thread-safe: one thread at a time (the stack's owner thread, or the thread that
// stops the engine after joining it).
#include <cstddef>
#include <cstdint>

namespace vexa::engine {

class SlabPool {
 public:
  explicit SlabPool(size_t object_size);
  ~SlabPool();  // the objects must all be gone (what remains is not freed)
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;

  void* Allocate();
  // Frees an object of any pool (found from the address).
  static void Free(void* p);

  size_t slabs() const { return slabs_; }

 private:
  struct Slab;
  void Unlink(Slab* s);
  void PushFront(Slab* s);

  size_t size_;
  size_t per_slab_;
  Slab* NewSlab();
  static void Release(Slab* s);

  Slab* partial_ = nullptr;  // slabs with a free slot
  Slab* spare_ = nullptr;    // one empty slab kept, so one connection at a time costs nothing
  size_t slabs_ = 0;
};

}  // namespace vexa::engine
