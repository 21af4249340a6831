#pragma once
// Batched I/O on a Linux TUN descriptor through io_uring, for a device without offloads
// (one segment per packet, as over Wintun). Without it every packet costs a system call
// of its own: a read for each one arriving and a write for each one leaving, which on a
// machine with page-table isolation is more than a microsecond apiece.
//
// Arriving packets: one multishot read drains the device into a ring of provided
// buffers each time it becomes readable; the packets are handed over in order and each
// buffer goes back to the kernel as soon as its packet is delivered.
// Leaving packets: built in place in send slots of ours (the stack writes them there
// with the checksum completed during the copy) and submitted together, once per batch
// of arriving packets or once per turn of the event loop; a write to a TUN device
// completes at submission, so its slot is free again straight away.
//
// Everything runs on the stack thread: the ring is created disabled and enabled by
// Start, so the thread that runs the io_context is its one submitter.
#include <liburing.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "common/error.h"
#include "engine/link/packet_device.h"

namespace vexa::engine {

class TunRing {
 public:
  struct Sizes {
    size_t max_packet = 1564;   // bytes per packet, either way
    uint32_t send_slots = 0;    // 0: about 2 MiB worth
    uint16_t read_buffers = 0;  // a power of two; 0: about 1 MiB worth
  };
  // A ring for `fd` (not owned; it must outlive the ring). An error where the kernel
  // lacks what it needs (io_uring disabled, no multishot read, no provided-buffer
  // rings): the caller then reads and writes with system calls.
  static vexa::Result<std::unique_ptr<TunRing>> Create(int fd, const Sizes& sizes);
  ~TunRing();
  TunRing(const TunRing&) = delete;
  TunRing& operator=(const TunRing&) = delete;

  // Starts delivering to `callbacks` (kept by the caller) on `io`'s thread.
  vexa::Status Start(asio::io_context& io, const DeviceCallbacks* callbacks);
  // Room for one leaving packet, empty when every slot is taken even after submitting
  // (the packet is then dropped, as a full device drops it).
  std::span<uint8_t> Allocate(size_t size);
  // Queues the written room for submission.
  void Send(std::span<uint8_t> packet);
  void Stop();

  uint64_t write_errors() const { return write_errors_; }
  uint64_t full_drops() const { return full_drops_; }

 private:
  struct Completion {
    int32_t res;
    uint32_t flags;
  };
  TunRing() = default;

  void Run();  // delivers what arrived, then submits what leaves
  void Submit();
  void Flush();                // submits queued writes and collects completions
  void Collect();              // writes free their slots; reads wait in pending_
  void Deliver(Completion c);  // a copy: delivering may grow pending_
  void ArmRead();
  void AwaitCompletions();
  void Withdraw();            // ends the read before the ring goes
  void ForgetPendingReads();  // undelivered arrivals are dropped; notes a read's end
  io_uring_sqe* NextSqe();
  uint8_t* ReadBuffer(uint16_t id) { return read_area_.get() + size_t(id) * slot_size_; }
  uint8_t* WriteSlot(uint32_t id) { return write_area_.get() + size_t(id) * slot_size_; }

  int fd_ = -1;
  io_uring ring_{};
  bool ring_ready_ = false;
  size_t slot_size_ = 0;
  // Provided buffers for arriving packets.
  io_uring_buf_ring* buffers_ = nullptr;
  size_t buffers_bytes_ = 0;
  uint16_t buffer_count_ = 0;
  std::unique_ptr<uint8_t[]> read_area_;
  bool read_armed_ = false;
  // Send slots for leaving packets.
  std::unique_ptr<uint8_t[]> write_area_;
  std::vector<uint32_t> free_slots_;
  uint32_t queued_ = 0;

  asio::io_context* io_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<asio::posix::stream_descriptor> notifier_;  // the ring's descriptor
  const DeviceCallbacks* callbacks_ = nullptr;
  std::vector<Completion> pending_;  // arrived, not yet delivered
  bool running_ = false;
  bool started_ = false;
  bool withdrawn_ = false;
  std::thread::id owner_;
  bool in_run_ = false;
  bool run_posted_ = false;
  bool wait_armed_ = false;
  bool flush_posted_ = false;
  uint64_t write_errors_ = 0;
  uint64_t full_drops_ = 0;
};

}  // namespace vexa::engine
