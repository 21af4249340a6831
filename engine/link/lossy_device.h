#pragma once
// Wraps a packet device and drops or reorders packets in both directions, for tests
// that prove the stack recovers from loss (this kernel offers no netem). Deterministic
// for a given seed. A reordered packet is held back and released after the next one.
#include <memory>
#include <random>
#include <vector>

#include "engine/link/packet_device.h"

namespace vexa::engine {

struct ImpairmentOptions {
  double loss = 0;     // probability of dropping each packet
  double reorder = 0;  // probability of holding a packet back behind the next one
  uint64_t seed = 1;
};

std::unique_ptr<PacketDevice> WrapWithImpairment(std::unique_ptr<PacketDevice> inner, const ImpairmentOptions& options);

}  // namespace vexa::engine
