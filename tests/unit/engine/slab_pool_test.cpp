#include "engine/base/slab_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace vexa::engine {
namespace {

// Objects never overlap, slabs fill before new ones are taken, and a slab whose objects
// are all gone is given up (one spare kept for the next connection).
TEST(SlabPool, SlabsFillAndAreGivenUpWhenEmpty) {
  SlabPool pool(1000);
  std::vector<void*> objects;
  for (int i = 0; i < 500; ++i) {
    void* p = pool.Allocate();
    std::memset(p, i & 0xff, 1000);
    objects.push_back(p);
  }
  EXPECT_EQ(pool.slabs(), 8u) << "about 64 objects of 1000 bytes per 64 KiB slab";
  std::set<uintptr_t> starts;
  for (void* p : objects) starts.insert(reinterpret_cast<uintptr_t>(p));
  uintptr_t last = 0;
  for (uintptr_t s : starts) {
    EXPECT_GE(s, last) << "objects overlap";
    last = s + 1000;
  }
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(static_cast<unsigned char*>(objects[i])[999], i & 0xff) << "object " << i << " was overwritten";
  }
  // Free every other object, then all: slabs go only once empty.
  for (size_t i = 0; i < objects.size(); i += 2) SlabPool::Free(objects[i]);
  EXPECT_EQ(pool.slabs(), 8u);
  void* again = pool.Allocate();  // a freed slot is reused before a new slab is taken
  EXPECT_EQ(pool.slabs(), 8u);
  SlabPool::Free(again);
  for (size_t i = 1; i < objects.size(); i += 2) SlabPool::Free(objects[i]);
  EXPECT_EQ(pool.slabs(), 0u);
  void* p = pool.Allocate();
  EXPECT_EQ(pool.slabs(), 1u);
  SlabPool::Free(p);
}

}  // namespace
}  // namespace vexa::engine
