#include "engine/link/tun_ring_linux.h"

#include <asio/post.hpp>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace vexa::engine {
namespace {

// The multishot read of the kernel's io_uring interface (Linux 6.7), newer than the
// liburing headers of this distribution: the operation after IORING_OP_SENDMSG_ZC.
constexpr uint8_t kOpReadMultishot = 49;
static_assert(IORING_OP_SENDMSG_ZC == 48);

constexpr uint16_t kBufferGroup = 0;
// User data: writes carry their slot.
constexpr uint64_t kReadTag = 1ull << 63;
constexpr uint64_t kCancelTag = kReadTag | 1;
constexpr unsigned kQueueDepth = 1024;

vexa::Error RingError(const char* what, int negative_errno) {
  return vexa::Error{std::string("io_uring ") + what + ": " + std::strerror(-negative_errno),
                     uint32_t(-negative_errno)};
}

// Powers of two: the provided-buffer ring is indexed with a mask.
uint16_t FloorPowerOfTwo(size_t n) {
  uint16_t p = 1;
  while (size_t(p) * 2 <= n && p < 0x8000) p *= 2;
  return p;
}

}  // namespace

vexa::Result<std::unique_ptr<TunRing>> TunRing::Create(int fd, const Sizes& sizes) {
  std::unique_ptr<TunRing> r(new TunRing());
  // Created disabled: the stack thread enables it, and so becomes its submitter.
  // (A ring that defers completion work to our own calls does not signal that work to
  // an event loop polling its descriptor, and the engine waits in its event loop;
  // cooperative task running measured no different from this.)
  io_uring_params params{};
  params.flags = IORING_SETUP_R_DISABLED;
  int rc = io_uring_queue_init_params(kQueueDepth, &r->ring_, &params);
  if (rc < 0) return RingError("setup", rc);
  r->ring_ready_ = true;

  io_uring_probe* probe = io_uring_get_probe_ring(&r->ring_);
  bool multishot = probe && io_uring_opcode_supported(probe, kOpReadMultishot);
  if (probe) io_uring_free_probe(probe);
  if (!multishot) return vexa::Error{"io_uring: no multishot read in this kernel"};

  r->fd_ = fd;

  // Slots hold a whole packet, rounded to a cache line.
  r->slot_size_ = (sizes.max_packet + 63) & ~size_t(63);
  r->buffer_count_ = sizes.read_buffers ? FloorPowerOfTwo(sizes.read_buffers)
                                        : std::clamp<uint16_t>(FloorPowerOfTwo((1u << 20) / r->slot_size_), 32, 512);
  size_t slots = sizes.send_slots ? sizes.send_slots : std::clamp<size_t>((2u << 20) / r->slot_size_, 64, 1024);
  r->read_area_.reset(new uint8_t[r->slot_size_ * r->buffer_count_]);
  r->write_area_.reset(new uint8_t[r->slot_size_ * slots]);
  r->free_slots_.reserve(slots);
  for (size_t i = slots; i-- > 0;) r->free_slots_.push_back(uint32_t(i));

  r->buffers_bytes_ = sizeof(io_uring_buf) * r->buffer_count_;
  void* mem = mmap(nullptr, r->buffers_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return vexa::Error{std::string("io_uring buffer ring: ") + std::strerror(errno)};
  r->buffers_ = static_cast<io_uring_buf_ring*>(mem);
  io_uring_buf_ring_init(r->buffers_);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<uint64_t>(r->buffers_);
  reg.ring_entries = r->buffer_count_;
  reg.bgid = kBufferGroup;
  rc = io_uring_register_buf_ring(&r->ring_, &reg, 0);
  if (rc < 0) return RingError("register buffers", rc);
  int mask = io_uring_buf_ring_mask(r->buffer_count_);
  for (uint16_t i = 0; i < r->buffer_count_; ++i)
    io_uring_buf_ring_add(r->buffers_, r->ReadBuffer(i), unsigned(r->slot_size_), i, mask, i);
  io_uring_buf_ring_advance(r->buffers_, r->buffer_count_);
  r->pending_.reserve(r->buffer_count_);
  return r;
}

TunRing::~TunRing() {
  *alive_ = false;  // handlers still queued in the io_context find the ring gone
  Stop();
  if (notifier_) notifier_->release();  // the ring closes its own descriptor
  notifier_.reset();
  if (ring_ready_) io_uring_queue_exit(&ring_);  // cancels the read
  if (buffers_) munmap(buffers_, buffers_bytes_);
}

vexa::Status TunRing::Start(asio::io_context& io, const DeviceCallbacks* callbacks) {
  // This distribution's liburing declares io_uring_enable_rings but does not export it.
  if (syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) < 0)
    return RingError("enable", -errno);
  io_ = &io;
  owner_ = std::this_thread::get_id();
  started_ = true;
  callbacks_ = callbacks;
  notifier_.emplace(io, ring_.ring_fd);
  running_ = true;
  ArmRead();
  Flush();
  AwaitCompletions();
  return {};
}

void TunRing::Stop() {
  running_ = false;
  if (notifier_) {
    asio::error_code ignored;
    notifier_->cancel(ignored);
  }
  if (started_ && !withdrawn_ && std::this_thread::get_id() == owner_) Withdraw();
}

void TunRing::Withdraw() {
  withdrawn_ = true;
  // The last packets (resets, FINs) go out; then the read is cancelled and its end
  // awaited, so that no request holds the device once the ring is gone: the ring's
  // own teardown runs later, in the kernel's background, and a device still held
  // there would outlive the engine for a moment (a quick restart would find its name
  // taken).
  ForgetPendingReads();
  Submit();
  if (read_armed_) {
    if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) {
      io_uring_prep_cancel64(sqe, kReadTag, 0);
      io_uring_sqe_set_data64(sqe, kCancelTag);
      ++queued_;
    }
  }
  for (int round = 0; round < 100 && read_armed_; ++round) {
    __kernel_timespec wait{0, 10'000'000};
    io_uring_cqe* first = nullptr;
    io_uring_submit_and_wait_timeout(&ring_, &first, 1, &wait, nullptr);
    queued_ = 0;
    Collect();
    ForgetPendingReads();
  }
}

void TunRing::ForgetPendingReads() {
  // A read whose last completion is among them has ended.
  for (const Completion& c : pending_)
    if (!(c.flags & IORING_CQE_F_MORE)) read_armed_ = false;
  pending_.clear();
}

io_uring_sqe* TunRing::NextSqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  if (!sqe) {
    Submit();  // the queue is full: writes complete at submission
    Collect();
    sqe = io_uring_get_sqe(&ring_);
  }
  return sqe;
}

void TunRing::ArmRead() {
  io_uring_sqe* sqe = NextSqe();
  if (!sqe) return;  // tried again after the next batch
  // Length 0: each read fills one provided buffer, so one packet per completion.
  io_uring_prep_rw(kOpReadMultishot, sqe, fd_, nullptr, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = kBufferGroup;
  io_uring_sqe_set_data64(sqe, kReadTag);
  read_armed_ = true;
  ++queued_;
}

std::span<uint8_t> TunRing::Allocate(size_t size) {
  if (size > slot_size_) return {};
  if (free_slots_.empty()) Flush();
  if (free_slots_.empty()) {
    ++full_drops_;
    return {};
  }
  uint32_t slot = free_slots_.back();
  free_slots_.pop_back();
  return {WriteSlot(slot), size};
}

void TunRing::Send(std::span<uint8_t> packet) {
  uint32_t slot = uint32_t((packet.data() - write_area_.get()) / slot_size_);
  io_uring_sqe* sqe = NextSqe();
  if (!sqe) {
    free_slots_.push_back(slot);
    ++full_drops_;
    return;
  }
  io_uring_prep_write(sqe, fd_, packet.data(), unsigned(packet.size()), 0);
  io_uring_sqe_set_data64(sqe, slot);
  ++queued_;
  // Inside a batch the batch's end submits; otherwise once this turn of the loop ends.
  if (!in_run_ && !flush_posted_ && running_) {
    flush_posted_ = true;
    asio::post(*io_, [this, alive = alive_] {
      if (!*alive) return;
      flush_posted_ = false;
      if (running_) Flush();
    });
  }
}

void TunRing::Submit() {
  // A failed submission (the kernel short of memory) leaves the entries queued: the
  // next one takes them.
  if (io_uring_submit(&ring_) >= 0) queued_ = 0;
}

void TunRing::Flush() {
  if (queued_) Submit();
  Collect();
  // A read that completed at submission (the device already held packets) is
  // delivered by a batch of its own.
  if (!pending_.empty() && !in_run_ && !run_posted_ && running_) {
    run_posted_ = true;
    asio::post(*io_, [this, alive = alive_] {
      if (!*alive) return;
      run_posted_ = false;
      Run();
    });
  }
}

void TunRing::Collect() {
  unsigned head;
  unsigned seen = 0;
  io_uring_cqe* cqe;
  io_uring_for_each_cqe(&ring_, head, cqe) {
    ++seen;
    if (cqe->user_data == kReadTag) {
      pending_.push_back({cqe->res, cqe->flags});
      continue;
    }
    if (cqe->user_data == kCancelTag) continue;
    // A full or down device drops, as a write system call's EAGAIN or EIO would.
    if (cqe->res < 0) ++write_errors_;
    free_slots_.push_back(uint32_t(cqe->user_data));
  }
  io_uring_cq_advance(&ring_, seen);
}

void TunRing::Deliver(Completion c) {
  if (c.flags & IORING_CQE_F_BUFFER) {
    uint16_t id = uint16_t(c.flags >> IORING_CQE_BUFFER_SHIFT);
    // A packet longer than the buffer (the device's MTU raised under us) is cut short
    // and may be reported with its whole length: dropped.
    if (c.res > 0 && size_t(c.res) <= slot_size_ && running_)
      callbacks_->on_packet({ReadBuffer(id), size_t(c.res)}, false);
    io_uring_buf_ring_add(buffers_, ReadBuffer(id), unsigned(slot_size_), id, io_uring_buf_ring_mask(buffer_count_), 0);
    io_uring_buf_ring_advance(buffers_, 1);
  }
  if (c.flags & IORING_CQE_F_MORE) return;
  // The read ended: out of buffers (ENOBUFS; they are back now) or cancelled, and
  // armed again at the batch's end; anything else means the device is gone.
  read_armed_ = false;
  if (c.res < 0 && c.res != -ENOBUFS && c.res != -ECANCELED && c.res != -EAGAIN && c.res != -EINTR && running_) {
    running_ = false;
    if (callbacks_->on_error) callbacks_->on_error(RingError("tun read", c.res));
  }
}

void TunRing::Run() {
  if (!running_) return;
  in_run_ = true;
  // Runs the deferred completion work (the reads) and submits what is queued.
  if (io_uring_submit_and_get_events(&ring_) >= 0) queued_ = 0;
  Collect();
  // Delivering may queue writes, whose submission may collect more reads: those are
  // appended (so each is delivered from a copy), up to a ring of buffers' worth more
  // per batch; the rest waits for the next batch, so that the batch's end comes.
  size_t limit = pending_.size() + buffer_count_;
  size_t done = 0;
  for (; done < pending_.size() && done < limit && running_; ++done) Deliver(pending_[done]);
  pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(done));
  if (running_ && callbacks_->on_batch_end) callbacks_->on_batch_end();
  in_run_ = false;
  if (!running_) return;
  if (!read_armed_) ArmRead();
  Flush();
  AwaitCompletions();
}

void TunRing::AwaitCompletions() {
  if (!running_ || wait_armed_ || run_posted_) return;
  wait_armed_ = true;
  notifier_->async_wait(asio::posix::stream_descriptor::wait_read, [this, alive = alive_](const asio::error_code& ec) {
    if (!*alive) return;
    wait_armed_ = false;
    if (ec == asio::error::operation_aborted || !running_) return;
    if (ec) {
      running_ = false;
      if (callbacks_->on_error) callbacks_->on_error(vexa::Error{"io_uring wait: " + ec.message()});
      return;
    }
    Run();
  });
}

}  // namespace vexa::engine
