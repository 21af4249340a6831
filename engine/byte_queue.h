#pragma once
// A FIFO of bytes kept in a singly linked list of heap chunks. Chunks are allocated
// only while bytes are queued and freed as soon as they are consumed, so an idle
// connection holds no buffer memory at all. Reads at an offset (for retransmission)
// walk the chunks without copying. Not thread-safe: owned by the stack thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vexatun {

class ByteQueue {
 public:
  ByteQueue() = default;
  ~ByteQueue() { Clear(); }
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Append(std::span<const uint8_t> data);
  // Up to `max` contiguous bytes starting `offset` bytes into the queue.
  std::span<const uint8_t> Peek(size_t offset, size_t max) const;
  // Drops `n` bytes from the front (n <= size()).
  void Consume(size_t n);
  void Clear();

  // Gives up to `max` front spans (each contiguous) for gather writes; returns the count.
  size_t FrontSpans(std::span<const uint8_t>* out, size_t max) const;

 private:
  struct Chunk {
    Chunk* next = nullptr;
    size_t begin = 0;
    size_t end = 0;
    size_t capacity = 0;
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  };
  static Chunk* NewChunk(size_t capacity);

  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vexatun
