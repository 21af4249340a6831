/*
 * Wraps another packet device so that packets in both directions can be dropped or delayed by one
 * place, for tests. Each direction owns its own Impairer with its own random stream. `in_` sits
 * between what the inner device delivers and the caller's on_packet, and `out_` sits between Write
 * and the inner device. Start installs forwarding callbacks on the inner device; name and Stop
 * pass straight through.
 */
#include "engine/lossy_device.h"

#include <optional>

namespace vexatun {
namespace {

// One direction's impairment: decides per packet whether to pass, drop or hold it.
class Impairer {
 public:
  Impairer(const ImpairmentOptions& o, uint64_t seed) : o_(o), rng_(seed) {}

  template <typename Emit>
  void Process(std::span<const uint8_t> packet, Emit&& emit) {
    // One uniform roll in [0, 1) picks the case. With loss 0.1 and reorder 0.05, a roll of 0.07
    // drops the packet, 0.12 holds a copy and 0.5 passes it.
    double roll = dist_(rng_);
    if (roll < o_.loss) return;
    // Only one packet is held at a time, so a reorder roll while one is already held lets the
    // packet pass instead.
    if (!held_ && roll < o_.loss + o_.reorder) {
      held_.emplace(packet.begin(), packet.end());
      return;
    }
    emit(packet);
    // The held packet goes out right after the next one that passes, so it arrives one place late.
    // A dropped packet leaves it held.
    ReleaseHeld(emit);
  }
  template <typename Emit>
  void ReleaseHeld(Emit&& emit) {
    if (!held_) return;
    std::vector<uint8_t> p = std::move(*held_);
    held_.reset();
    emit(std::span<const uint8_t>(p));
  }

 private:
  ImpairmentOptions o_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> dist_{0.0, 1.0};
  std::optional<std::vector<uint8_t>> held_;
};

class LossyDevice final : public PacketDevice {
 public:
  LossyDevice(std::unique_ptr<PacketDevice> inner, const ImpairmentOptions& o)
      : inner_(std::move(inner)), in_(o, o.seed), out_(o, o.seed * 7919 + 1) {}

  const std::string& name() const override { return inner_->name(); }

  void Start(asio::io_context& io, DeviceCallbacks cb) override {
    callbacks_ = std::move(cb);
    DeviceCallbacks mine;
    mine.on_packet = [this](std::span<const uint8_t> p) {
      in_.Process(p, [this](std::span<const uint8_t> q) { callbacks_.on_packet(q); });
    };
    mine.on_batch_end = [this] {
      // A packet held at the end of a batch waits for the next batch (a retransmission
      // or the next packet will follow).
      if (callbacks_.on_batch_end) callbacks_.on_batch_end();
    };
    mine.on_error = callbacks_.on_error;
    inner_->Start(io, std::move(mine));
  }

  void Write(std::span<const uint8_t> packet) override {
    out_.Process(packet, [this](std::span<const uint8_t> q) { inner_->Write(q); });
  }

  void Stop() override { inner_->Stop(); }

 private:
  std::unique_ptr<PacketDevice> inner_;
  Impairer in_;
  Impairer out_;
  DeviceCallbacks callbacks_;
};

}  // namespace

std::unique_ptr<PacketDevice> WrapWithImpairment(std::unique_ptr<PacketDevice> inner, const ImpairmentOptions& options) {
  return std::make_unique<LossyDevice>(std::move(inner), options);
}

}  // namespace vexatun
