/*
 * Keeps a byte FIFO in a singly linked list of malloc'd chunks, each a header followed by its
 * bytes. Append fills the tail and starts new chunks. Peek and FrontSpans read without copying,
 * and Consume advances the head's begin or frees whole chunks.
 */
#include "engine/byte_queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vexatun {
namespace {
// Small enough that a short exchange stays cheap, large enough that bulk transfers
// append with few allocations.
constexpr size_t kMinChunk = 2048;
constexpr size_t kMaxChunk = 64 * 1024;
}  // namespace

ByteQueue::Chunk* ByteQueue::NewChunk(size_t capacity) {
  void* mem = std::malloc(sizeof(Chunk) + capacity);
  if (!mem) throw std::bad_alloc();
  Chunk* c = new (mem) Chunk;
  c->capacity = capacity;
  return c;
}

void ByteQueue::Append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (!tail_ || tail_->end == tail_->capacity) {
      // A new chunk is sized for what remains, between 2 KiB and 64 KiB; for example, 100 bytes
      // get a 2048-byte chunk, while 200000 bytes get a 65536-byte one and then more.
      size_t want = std::clamp(data.size(), kMinChunk, kMaxChunk);
      Chunk* c = NewChunk(want);
      if (tail_) tail_->next = c;
      else head_ = c;
      tail_ = c;
    }
    size_t n = std::min(data.size(), tail_->capacity - tail_->end);
    std::memcpy(tail_->data() + tail_->end, data.data(), n);
    tail_->end += n;
    size_ += n;
    data = data.subspan(n);
  }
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

void ByteQueue::Consume(size_t n) {
  // Asking for more than is queued consumes everything rather than running past the list.
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0 && head_) {
    size_t len = head_->end - head_->begin;
    if (n < len) {
      head_->begin += n;
      return;
    }
    n -= len;
    Chunk* next = head_->next;
    std::free(head_);
    head_ = next;
  }
  if (!head_) tail_ = nullptr;
  else if (head_->begin == head_->end && head_ == tail_) {
    std::free(head_);
    head_ = tail_ = nullptr;
  }
}

void ByteQueue::Clear() {
  while (head_) {
    Chunk* next = head_->next;
    std::free(head_);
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

}  // namespace vexatun
