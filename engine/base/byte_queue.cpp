#include "engine/base/byte_queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vexa::engine {
namespace {
// Small enough that a short exchange stays cheap, large enough that bulk transfers
// append with few allocations. Capacities are powers of two in between.
constexpr size_t kMinChunk = 2048;
constexpr size_t kMaxChunk = 64 * 1024;
constexpr size_t kSizeClasses = 6;  // 2, 4, 8, 16, 32 and 64 KiB
// Chunks kept for reuse per thread and size: 16 full-size ones (1 MiB) and 8 of each
// smaller size (under 0.5 MiB together). A queue that fills and empties with every
// batch of packets then costs no allocation, and no page faults when the allocator
// would have given the memory back in between.
constexpr size_t kCachedChunks = 16;
constexpr size_t kCachedSmallChunks = 8;

size_t SizeClass(size_t capacity) {
  size_t c = 0;
  while ((kMinChunk << c) < capacity) ++c;
  return c;
}

struct ChunkCache {
  void* free[kSizeClasses][kCachedChunks];
  size_t count[kSizeClasses] = {};
  ~ChunkCache() { Release(); }
  void Release() {
    for (size_t c = 0; c < kSizeClasses; ++c)
      while (count[c]) std::free(free[c][--count[c]]);
  }
  size_t Limit(size_t c) const { return c + 1 == kSizeClasses ? kCachedChunks : kCachedSmallChunks; }
};
thread_local ChunkCache cache;

// The capacity of a new chunk for `want` bytes: the power of two that holds them.
size_t ChunkCapacity(size_t want) { return kMinChunk << SizeClass(std::clamp(want, kMinChunk, kMaxChunk)); }
}  // namespace

ByteQueue::Chunk* ByteQueue::NewChunk(size_t capacity) {
  size_t c = SizeClass(capacity);
  void* mem = cache.count[c] ? cache.free[c][--cache.count[c]] : std::malloc(sizeof(Chunk) + capacity);
  if (!mem) throw std::bad_alloc();
  Chunk* chunk = new (mem) Chunk;
  chunk->capacity = capacity;
  return chunk;
}

void ByteQueue::FreeChunk(Chunk* chunk) {
  size_t c = SizeClass(chunk->capacity);
  if (cache.count[c] < cache.Limit(c)) {
    cache.free[c][cache.count[c]++] = chunk;
    return;
  }
  std::free(chunk);
}

void ByteQueue::ReleaseCachedChunks() { cache.Release(); }

void ByteQueue::PushChunk(Chunk* c) {
  if (tail_)
    tail_->next = c;
  else
    head_ = c;
  tail_ = c;
}

void ByteQueue::Append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (!tail_ || tail_->end == tail_->capacity) {
      PushChunk(NewChunk(ChunkCapacity(std::max(data.size(), size_))));
    }
    size_t n = std::min(data.size(), tail_->capacity - tail_->end);
    std::memcpy(tail_->data() + tail_->end, data.data(), n);
    tail_->end += n;
    size_ += n;
    data = data.subspan(n);
  }
}

size_t ByteQueue::Reserve(size_t want, std::span<uint8_t>* out, size_t max) {
  return ReserveRoom(want, out, max, false);
}

size_t ByteQueue::ReserveToAppend(size_t want, std::span<uint8_t>* out, size_t max) {
  return ReserveRoom(want, out, max, true);
}

size_t ByteQueue::ReserveRoom(size_t want, std::span<uint8_t>* out, size_t max, bool like_append) {
  size_t n = 0, room = 0;
  reserve_keep_ = tail_;
  reserve_first_ = nullptr;
  if (tail_ && tail_->end < tail_->capacity && max) {
    reserve_first_ = tail_;
    out[n++] = {tail_->data() + tail_->end, tail_->capacity - tail_->end};
    room += tail_->capacity - tail_->end;
  }
  while (room < want && n < max) {
    Chunk* fresh = NewChunk(like_append ? ChunkCapacity(std::max(want - room, size_)) : kMaxChunk);
    PushChunk(fresh);
    if (!reserve_first_) reserve_first_ = fresh;
    out[n++] = {fresh->data(), fresh->capacity};
    room += fresh->capacity;
  }
  return n;
}

void ByteQueue::Commit(size_t n) {
  Chunk* last = reserve_keep_;  // the last chunk holding bytes
  for (Chunk* c = reserve_first_; c && n > 0; c = c->next) {
    size_t take = std::min(n, c->capacity - c->end);
    c->end += take;
    size_ += take;
    n -= take;
    if (c->end > c->begin) last = c;
  }
  // Release the room that was not used.
  Chunk* dead = last ? last->next : head_;
  if (last)
    last->next = nullptr;
  else
    head_ = nullptr;
  tail_ = last;
  while (dead) {
    Chunk* next = dead->next;
    FreeChunk(dead);
    dead = next;
  }
  reserve_keep_ = reserve_first_ = nullptr;
}

std::span<const uint8_t> ByteQueue::Peek(size_t offset, size_t max) const {
  for (const Chunk* c = head_; c; c = c->next) {
    size_t len = c->end - c->begin;
    if (offset < len) {
      return {c->data() + c->begin + offset, std::min(max, len - offset)};
    }
    offset -= len;
  }
  return {};
}

size_t ByteQueue::Spans(size_t offset, size_t len, std::span<const uint8_t>* out, size_t max, size_t* covered) const {
  size_t n = 0, got = 0;
  const Chunk* c = head_;
  size_t at = 0;  // queue offset of c's first byte
  if (cursor_ && cursor_offset_ <= offset) {
    c = cursor_;
    at = cursor_offset_;
  }
  for (; c && n < max && got < len; c = c->next) {
    size_t have = c->end - c->begin;
    if (offset >= at + have) {
      at += have;
      continue;
    }
    size_t skip = offset > at ? offset - at : 0;
    size_t take = std::min(have - skip, len - got);
    out[n++] = {c->data() + c->begin + skip, take};
    got += take;
    cursor_ = c;
    cursor_offset_ = at;
    at += have;
  }
  *covered = got;
  return n;
}

void ByteQueue::Consume(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  // Offsets count from the front: the cursor moves with it, unless its chunk goes or
  // becomes the head (whose offset is 0 whatever was taken from it).
  if (cursor_ && cursor_offset_ >= n)
    cursor_offset_ -= n;
  else
    cursor_ = nullptr;
  while (n > 0 && head_) {
    size_t len = head_->end - head_->begin;
    if (n < len) {
      head_->begin += n;
      if (cursor_ == head_) cursor_offset_ = 0;
      return;
    }
    n -= len;
    Chunk* next = head_->next;
    if (cursor_ == head_) cursor_ = nullptr;
    FreeChunk(head_);
    head_ = next;
  }
  if (!head_)
    tail_ = nullptr;
  else if (head_->begin == head_->end && head_ == tail_) {
    if (cursor_ == head_) cursor_ = nullptr;
    FreeChunk(head_);
    head_ = tail_ = nullptr;
  }
}

void ByteQueue::DropBack(size_t n) {
  if (n >= size_) return Clear();
  size_t keep = size_ - n;
  Chunk* c = head_;
  for (size_t at = 0;; c = c->next) {
    size_t have = c->end - c->begin;
    if (keep <= at + have) {
      c->end = c->begin + (keep - at);
      break;
    }
    at += have;
  }
  // The cursor may point into a chunk that goes; reads then start at the head again.
  cursor_ = nullptr;
  Chunk* dead = c->next;
  c->next = nullptr;
  tail_ = c;
  size_ = keep;
  while (dead) {
    Chunk* next = dead->next;
    FreeChunk(dead);
    dead = next;
  }
}

void ByteQueue::Clear() {
  cursor_ = nullptr;
  while (head_) {
    Chunk* next = head_->next;
    FreeChunk(head_);
    head_ = next;
  }
  tail_ = nullptr;
  size_ = 0;
}

size_t ByteQueue::FrontSpans(std::span<const uint8_t>* out, size_t max) const {
  size_t n = 0;
  for (const Chunk* c = head_; c && n < max; c = c->next) {
    if (c->end > c->begin) out[n++] = {c->data() + c->begin, c->end - c->begin};
  }
  return n;
}

}  // namespace vexa::engine
