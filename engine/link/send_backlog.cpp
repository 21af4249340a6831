/*
 * Hold gives room for one packet unless the held bytes would exceed max_bytes_, counting each
 * refusal; Clear frees all.
 */
#include "engine/link/send_backlog.h"

namespace vexa::engine {

std::span<uint8_t> SendBacklog::Hold(size_t size) {
  if (bytes_ + size > max_bytes_) {
    ++dropped_;
    return {};
  }
  packets_.emplace_back(size);
  bytes_ += size;
  return packets_.back();
}

void SendBacklog::Clear() {
  packets_.clear();
  bytes_ = 0;
}

}  // namespace vexa::engine
