#pragma once
// A FIFO of bytes kept in a singly linked list of heap chunks. Chunks are allocated
// only while bytes are queued and freed as soon as they are consumed, so an idle
// connection holds no buffer memory at all; appended chunks grow with the bytes queued
// (at most twice what the queue holds, up to 64 KiB), so a burst of small appends costs
// few allocations. Reads at an offset (for retransmission) walk the chunks without
// copying, starting from where the previous read ended when it lies at or before the
// offset, so sending a queue segment by segment does not walk it from the head each
// time. A socket can read straight into the tail (Reserve/Commit). Chunks are recycled
// through a small cache per thread and size, so a busy queue does not allocate, nor fault
// fresh pages in, for every batch. Not thread-safe: owned by the stack thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vexa::engine {

class ByteQueue {
 public:
  ByteQueue() = default;
  ~ByteQueue() { Clear(); }
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Append(std::span<const uint8_t> data);
  // Writable room of at least `want` bytes at the tail, in up to `max` pieces (fewer
  // when `max` runs out); returns the count. Commit(n) then appends the first n bytes
  // written there; room left unused is released.
  size_t Reserve(size_t want, std::span<uint8_t>* out, size_t max);
  // Reserve for `want` bytes about to be written whole, with new chunks sized as Append
  // sizes them: a few bytes in an empty queue take a small chunk, not a 64 KiB one.
  size_t ReserveToAppend(size_t want, std::span<uint8_t>* out, size_t max);
  void Commit(size_t n);
  // Up to `max` contiguous bytes starting `offset` bytes into the queue.
  std::span<const uint8_t> Peek(size_t offset, size_t max) const;
  // Drops `n` bytes from the front (n <= size()).
  void Consume(size_t n);
  // Takes back the last `n` bytes appended (all of them when n >= size()).
  void DropBack(size_t n);
  void Clear();

  // The contiguous pieces of [offset, offset + len), at most `max` of them; returns the
  // count and sets `*covered` to the bytes they hold (less than `len` when cut short).
  size_t Spans(size_t offset, size_t len, std::span<const uint8_t>* out, size_t max, size_t* covered) const;
  // Gives up to `max` front spans (each contiguous) for gather writes; returns the count.
  size_t FrontSpans(std::span<const uint8_t>* out, size_t max) const;

  // Releases the chunks cached by the calling thread (also done at thread exit).
  static void ReleaseCachedChunks();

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
  static void FreeChunk(Chunk* c);
  void PushChunk(Chunk* c);
  size_t ReserveRoom(size_t want, std::span<uint8_t>* out, size_t max, bool like_append);

  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
  size_t size_ = 0;
  Chunk* reserve_keep_ = nullptr;   // the tail before Reserve
  Chunk* reserve_first_ = nullptr;  // the first chunk with reserved room
  // Where the last Spans ended: a chunk holding bytes, and the queue offset of its first
  // byte. Null: start at the head.
  mutable const Chunk* cursor_ = nullptr;
  mutable size_t cursor_offset_ = 0;
};

}  // namespace vexa::engine
