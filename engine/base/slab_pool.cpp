/*
 * Hands out fixed-size slots from 64 KiB slabs aligned to their own size, so Free finds a slot's
 * slab by masking its address. Each slab threads freed slots into a list and hands out never-used
 * ones by a rising index. Slabs with room sit on a doubly linked partial list, a full one leaves
 * it, and an emptied one is either kept as the single spare or released.
 */
#include "engine/base/slab_pool.h"

#include <algorithm>
#include <new>

namespace vexa::engine {
namespace {
constexpr size_t kSlabSize = 64 * 1024;  // also the slabs' alignment
}  // namespace

struct SlabPool::Slab {
  SlabPool* pool;
  Slab* prev = nullptr;
  Slab* next = nullptr;
  void* free = nullptr;  // singly linked through the free slots
  size_t live = 0;
  size_t fresh = 0;  // slots never handed out yet start here (index)
  bool listed = false;

  uint8_t* slot(size_t i) { return reinterpret_cast<uint8_t*>(this) + Header() + i * pool->size_; }
  // The header is rounded up to 64 bytes, so the first slot starts on that boundary.
  static size_t Header() { return (sizeof(Slab) + 63) & ~size_t(63); }
};

// Slots are at least a pointer wide, to hold the free-list link, and rounded up to 16 bytes; for
// example, 40 becomes 48.
SlabPool::SlabPool(size_t object_size)
    : size_((std::max(object_size, sizeof(void*)) + 15) & ~size_t(15)),
      per_slab_((kSlabSize - Slab::Header()) / size_) {}

SlabPool::~SlabPool() {
  if (spare_) Release(spare_);
}

SlabPool::Slab* SlabPool::NewSlab() {
  Slab* s = spare_;
  spare_ = nullptr;
  if (!s) {
    void* mem = ::operator new(kSlabSize, std::align_val_t(kSlabSize));
    s = new (mem) Slab;
    s->pool = this;
  }
  ++slabs_;
  return s;
}

void SlabPool::Release(Slab* s) {
  s->~Slab();
  ::operator delete(s, std::align_val_t(kSlabSize));
}

void SlabPool::Unlink(Slab* s) {
  if (s->prev)
    s->prev->next = s->next;
  else
    partial_ = s->next;
  if (s->next) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
  s->listed = false;
}

void SlabPool::PushFront(Slab* s) {
  s->prev = nullptr;
  s->next = partial_;
  if (partial_) partial_->prev = s;
  partial_ = s;
  s->listed = true;
}

void* SlabPool::Allocate() {
  if (per_slab_ == 0) throw std::bad_alloc();
  Slab* s = partial_;
  if (!s) {
    s = NewSlab();
    PushFront(s);
  }
  void* p;
  if (s->free) {
    p = s->free;
    s->free = *static_cast<void**>(p);
  } else {
    p = s->slot(s->fresh++);
  }
  ++s->live;
  if (!s->free && s->fresh == per_slab_) Unlink(s);  // full
  return p;
}

void SlabPool::Free(void* p) {
  if (!p) return;
  auto* s = reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(kSlabSize - 1));
  SlabPool* pool = s->pool;
  *static_cast<void**>(p) = s->free;
  s->free = p;
  if (--s->live == 0) {
    if (s->listed) pool->Unlink(s);
    --pool->slabs_;
    if (pool->spare_) {
      Release(s);
    } else {
      // The spare is reset, so the next NewSlab hands it out as if it were new.
      s->free = nullptr;
      s->fresh = 0;
      pool->spare_ = s;
    }
    return;
  }
  if (!s->listed) pool->PushFront(s);
}

}  // namespace vexa::engine
