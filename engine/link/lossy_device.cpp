/*
 * Wraps a packet device so each direction passes through its own seeded Impairer, which draws one
 * number per packet to drop it, hold a copy back, or pass it on. A held packet is sent right after
 * the next packet that passes. Incoming packets are caught by replacing the device callbacks,
 * outgoing ones in Send.
 */
#include "engine/link/lossy_device.h"

#include <functional>
#include <optional>

namespace vexa::engine {
namespace {

// One direction's impairment: decides per packet whether to pass, drop or hold it.
class Impairer {
 public:
  Impairer(const ImpairmentOptions& o, uint64_t seed) : o_(o), rng_(seed) {}

  // `hold` copies the packet for later; `emit` passes it on now.
  template <typename Hold, typename Emit>
  void Process(Hold&& hold, Emit&& emit) {
    // One draw decides every case: with loss 0.1 and reorder 0.2, a roll of 0.05 drops, 0.25 holds
    // and 0.5 passes.
    double roll = dist_(rng_);
    if (roll < o_.loss) return;
    // Only one packet waits at a time; while one is held, a roll in the reorder range passes the
    // packet and so releases the waiting one.
    if (!held_ && roll < o_.loss + o_.reorder) {
      held_.emplace(hold());
      return;
    }
    emit();
    ReleaseHeld();
  }
  void ReleaseHeld() {
    if (!held_) return;
    // The slot is emptied before the call, so a Process reached from inside the call can hold a
    // new packet without overwriting this one.
    std::function<void()> release = std::move(*held_);
    held_.reset();
    release();
  }

 private:
  ImpairmentOptions o_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> dist_{0.0, 1.0};
  std::optional<std::function<void()>> held_;  // sends the held packet
};

class LossyDevice final : public PacketDevice {
 public:
  // The outgoing seed is derived from the same option, so each direction draws its own sequence
  // and both stay reproducible.
  LossyDevice(std::unique_ptr<PacketDevice> inner, const ImpairmentOptions& o)
      : inner_(std::move(inner)), in_(o, o.seed), out_(o, o.seed * 7919 + 1) {}

  const std::string& name() const override { return inner_->name(); }

  void Start(asio::io_context& io, DeviceCallbacks cb) override {
    callbacks_ = std::move(cb);
    DeviceCallbacks mine;
    mine.on_packet = [this](std::span<const uint8_t> p, bool trusted) {
      in_.Process(
          [&] {
            // The held send runs after this callback returns, so it keeps its own copy of the
            // bytes rather than the span.
            return std::function<void()>([this, bytes = std::vector<uint8_t>(p.begin(), p.end()), trusted] {
              callbacks_.on_packet(bytes, trusted);
            });
          },
          [&] { callbacks_.on_packet(p, trusted); });
    };
    mine.on_batch_end = [this] {
      // A packet held at the end of a batch waits for the next batch (a retransmission
      // or the next packet will follow).
      if (callbacks_.on_batch_end) callbacks_.on_batch_end();
    };
    mine.on_error = callbacks_.on_error;
    mine.on_drained = callbacks_.on_drained;
    inner_->Start(io, std::move(mine));
  }

  DeviceOffload offload() const override { return inner_->offload(); }
  bool congested() const override { return inner_->congested(); }
  uint64_t send_drops() const override { return inner_->send_drops(); }

  void Send(const OutPacket& packet) override {
    out_.Process(
        [&] {
          // The head and body views are flattened into one owned buffer and later resent as a
          // head-only packet with the same offload settings.
          std::vector<uint8_t> bytes;
          bytes.reserve(packet.size());
          bytes.insert(bytes.end(), packet.head.begin(), packet.head.end());
          for (const auto& piece : packet.body) bytes.insert(bytes.end(), piece.begin(), piece.end());
          return std::function<void()>(
              [this, bytes = std::move(bytes), seg = packet.segment_size, partial = packet.partial_checksum] {
                inner_->Send(OutPacket{bytes, {}, seg, partial});
              });
        },
        [&] { inner_->Send(packet); });
  }

  void Stop() override { inner_->Stop(); }

 private:
  std::unique_ptr<PacketDevice> inner_;
  Impairer in_;
  Impairer out_;
  DeviceCallbacks callbacks_;
};

}  // namespace

std::unique_ptr<PacketDevice> WrapWithImpairment(std::unique_ptr<PacketDevice> inner,
                                                 const ImpairmentOptions& options) {
  return std::make_unique<LossyDevice>(std::move(inner), options);
}

}  // namespace vexa::engine
