// The Wintun adapter as the engine's packet device. The engine creates the adapter
// (tunnel type "WireGuard", no fixed GUID) and a session with an 8 MiB ring; closing
// the adapter at Stop removes it from the system.
//
// Threading: a reader thread takes packets off the receive ring (spinning briefly
// before it sleeps on the read event) and hands a batch of them to the stack thread
// where they lie in the ring, without copying them; once the stack has consumed the
// batch, the reader releases the packets to the ring. Writes happen on the stack thread,
// built straight in the send ring where the stack can (AllocateInPlace). A full send
// ring (the system is not taking packets as fast as the stack makes them) loses
// nothing: packets are held in order (SendBacklog) and the device counts as congested,
// so the stack holds back its data, until the ring has room again; the ring is tried
// again at every packet and on a short timer, as Wintun signals no room. Only what
// comes beyond the backlog's bound is dropped, and counted. A session that ends (the
// adapter went away) or a ring that fails ends the reader and is reported once through
// on_error.
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/thread_name.h"
#include "common/utf.h"
#include "common/win_error.h"
#include "engine/link/send_backlog.h"
#include "engine/link/wintun_device_win.h"

namespace vexa::engine {
namespace {

constexpr int kSpinRounds = 64;
constexpr size_t kBatchBytes = 1 << 20;
// Packets held while the send ring is full: half the ring, more than one connection's
// send buffer, which is what a flush can put out at once before the stack holds back.
constexpr size_t kMaxBacklogBytes = wintun::kRingCapacity / 2;
// How often a full send ring is tried again (Windows rounds it up to its timer tick).
constexpr std::chrono::microseconds kRetryFullRing{500};

class WintunDevice final : public PacketDevice {
 public:
  WintunDevice(const wintun::Api& api, wintun::UniqueAdapter adapter, wintun::UniqueSession session,
               vexa::win::UniqueHandle quit, std::string name)
      : api_(api),
        adapter_(std::move(adapter)),
        session_(std::move(session)),
        quit_(std::move(quit)),
        name_(std::move(name)) {}

  // The session ends before the adapter closes (members go in reverse order); closing
  // the adapter we created removes it.
  ~WintunDevice() override {
    Stop();
    *alive_ = false;
  }

  const std::string& name() const override { return name_; }

  void Start(asio::io_context& io, DeviceCallbacks callbacks) override {
    io_ = &io;
    callbacks_ = std::move(callbacks);
    retry_.emplace(io);
    reader_ = std::thread([this] {
      vexa::NameCurrentThread("wintun-reader");
      ReadLoop();
    });
  }

  void Send(const OutPacket& packet) override { SendByCopyInPlace(packet); }

  bool sends_in_place() const override { return true; }
  std::span<uint8_t> AllocateInPlace(size_t size) override {
    // Held packets go first, so that nothing overtakes them.
    if (!backlog_.empty()) DrainBacklog();
    if (backlog_.empty()) {
      BYTE* slot = api_.AllocateSendPacket(session_.get(), DWORD(size));
      if (slot) return {slot, size};
      if (GetLastError() != ERROR_BUFFER_OVERFLOW) {
        ++session_drops_;  // the session is ending: nothing will take it
        return {};
      }
    }
    std::span<uint8_t> room = backlog_.Hold(size);  // empty, and counted, when full too
    if (!room.empty()) {
      held_room_ = room.data();
      ScheduleRetry();
    }
    return room;
  }
  void SendInPlace(std::span<uint8_t> packet) override {
    if (packet.data() == held_room_) {
      held_room_ = nullptr;  // held: it leaves with the backlog
      return;
    }
    api_.SendPacket(session_.get(), packet.data());
  }
  bool congested() const override { return !backlog_.empty(); }
  uint64_t send_drops() const override { return backlog_.dropped() + session_drops_; }

  void Stop() override {
    if (stopping_.exchange(true)) return;
    if (retry_) retry_->cancel();
    backlog_.Clear();
    SetEvent(quit_.get());
    {
      std::lock_guard lock(mu_);
      batch_busy_ = false;
      cv_.notify_all();
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  // Moves held packets into the send ring while it has room; once all went, the stack
  // hears it may send again (posted: this runs inside the stack's own sends too).
  void DrainBacklog() {
    bool all = backlog_.Drain([this](std::span<const uint8_t> p) {
      BYTE* slot = api_.AllocateSendPacket(session_.get(), DWORD(p.size()));
      if (!slot) return false;
      std::memcpy(slot, p.data(), p.size());
      api_.SendPacket(session_.get(), slot);
      return true;
    });
    if (all && !drained_posted_ && callbacks_.on_drained) {
      drained_posted_ = true;
      asio::post(*io_, [this, alive = alive_] {
        if (!*alive) return;
        drained_posted_ = false;
        if (!stopping_ && backlog_.empty()) callbacks_.on_drained();
      });
    }
  }

  void ScheduleRetry() {
    if (retry_armed_ || !retry_) return;
    retry_armed_ = true;
    retry_->expires_after(kRetryFullRing);
    retry_->async_wait([this, alive = alive_](const asio::error_code& ec) {
      if (!*alive) return;
      retry_armed_ = false;
      if (ec || stopping_) return;
      DrainBacklog();
      if (!backlog_.empty()) ScheduleRetry();
    });
  }

  void ReadLoop() {
    HANDLE events[2] = {api_.GetReadWaitEvent(session_.get()), quit_.get()};
    std::vector<std::span<const uint8_t>> batch;
    // Every packet taken off the ring goes back to it, however the loop ends.
    auto release = [&] {
      for (const auto& packet : batch) api_.ReleaseReceivePacket(session_.get(), packet.data());
      batch.clear();
    };
    while (!stopping_) {
      size_t bytes = 0;
      for (int spin = 0; bytes < kBatchBytes && !stopping_;) {
        DWORD size = 0;
        BYTE* p = api_.ReceivePacket(session_.get(), &size);
        if (p) {
          batch.push_back({p, size});
          bytes += size;
          continue;
        }
        DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) {
          // The adapter is going away (removed, or its driver stopped): nothing more comes.
          release();
          Fail(vexa::Error{"wintun session ended", err});
          return;
        }
        if (err != ERROR_NO_MORE_ITEMS) {
          release();
          Fail(vexa::WinError("receive packet", err));
          return;
        }
        if (!batch.empty()) break;  // hand over what we have
        if (++spin < kSpinRounds) {
          YieldProcessor();
          continue;
        }
        DWORD woke = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0 + 1) return;  // Stop
        if (woke != WAIT_OBJECT_0) {
          Fail(vexa::LastWinError("wait for packets"));
          return;
        }
        spin = 0;
      }
      if (!batch.empty()) Deliver(batch);
      release();
    }
    release();
  }

  // Hands one batch to the stack thread and waits until it was processed (or Stop).
  void Deliver(const std::vector<std::span<const uint8_t>>& batch) {
    {
      std::lock_guard lock(mu_);
      batch_busy_ = true;
    }
    asio::post(*io_, [this, &batch] {
      {
        // After Stop the reader no longer waits and the packets go back to the ring.
        std::lock_guard lock(mu_);
        if (!batch_busy_) return;
      }
      for (const auto& packet : batch) callbacks_.on_packet(packet, false);
      if (callbacks_.on_batch_end) callbacks_.on_batch_end();
      std::lock_guard lock(mu_);
      batch_busy_ = false;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !batch_busy_; });
  }

  // Reports from the reader thread, on the stack thread, why no packet will come again.
  void Fail(vexa::Error error) {
    if (stopping_ || !callbacks_.on_error) return;
    asio::post(*io_, [this, error = std::move(error)] { callbacks_.on_error(error); });
  }

  const wintun::Api& api_;
  wintun::UniqueAdapter adapter_;
  wintun::UniqueSession session_;
  vexa::win::UniqueHandle quit_;  // set by Stop: wakes the reader
  std::string name_;
  asio::io_context* io_ = nullptr;
  DeviceCallbacks callbacks_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  // The send side, stack thread only: packets held while the ring is full.
  SendBacklog backlog_{kMaxBacklogBytes};
  uint8_t* held_room_ = nullptr;  // the last room AllocateInPlace gave from the backlog
  std::optional<asio::steady_timer> retry_;
  bool retry_armed_ = false;
  bool drained_posted_ = false;
  uint64_t session_drops_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for handlers still queued
  std::mutex mu_;
  std::condition_variable cv_;
  bool batch_busy_ = false;
};

}  // namespace

vexa::Result<std::unique_ptr<PacketDevice>> OpenWintunDevice(const wintun::Api& api, const DeviceOptions& options) {
  auto wide = vexa::Utf8ToWide(options.name);
  if (!wide || wide->empty()) return vexa::Error{"create adapter: invalid name \"" + options.name + "\""};
  wintun::UniqueAdapter adapter =
      wintun::OwnAdapter(api, api.CreateAdapter(wide->c_str(), wintun::kTunnelType, nullptr));
  if (!adapter) return vexa::LastWinError("create adapter");
  wintun::UniqueSession session = wintun::OwnSession(api, api.StartSession(adapter.get(), wintun::kRingCapacity));
  if (!session) return vexa::LastWinError("start session");  // closing the adapter keeps the error
  vexa::win::UniqueHandle quit(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!quit) return vexa::LastWinError("create stop event");
  return std::unique_ptr<PacketDevice>(
      new WintunDevice(api, std::move(adapter), std::move(session), std::move(quit), options.name));
}

vexa::Result<std::unique_ptr<PacketDevice>> OpenPlatformDevice(const DeviceOptions& options) {
  auto api = wintun::Load();
  if (!api) return api.error();
  return OpenWintunDevice(**api, options);
}

}  // namespace vexa::engine
