#pragma once
// Sequence-number order (serial arithmetic, RFC 1982): sound between numbers less than
// 2^31 apart, as every number inside one window is.
#include <cstdint>

namespace vexa::engine {

inline bool SeqLt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool SeqLe(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
inline bool SeqGt(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
inline bool SeqGe(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }
inline uint32_t SeqMax(uint32_t a, uint32_t b) { return SeqLt(a, b) ? b : a; }
inline uint32_t SeqMin(uint32_t a, uint32_t b) { return SeqLt(a, b) ? a : b; }

struct SeqLess {
  bool operator()(uint32_t a, uint32_t b) const { return SeqLt(a, b); }
};

}  // namespace vexa::engine
