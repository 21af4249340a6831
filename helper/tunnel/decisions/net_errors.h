#pragma once
// The two IP Helper results that callers tell apart from every other failure. The
// Linux bindings report their equivalents (EEXIST on create, ESRCH/ENOENT/EADDRNOTAVAIL
// on delete) with the same codes, so the decisions above the seams need no #ifdef.
#include <cstdint>

#include "common/error.h"

namespace vexa::helper::tunnel {

inline constexpr uint32_t kErrorAlreadyExists = 183;  // ERROR_ALREADY_EXISTS, from a create call
inline constexpr uint32_t kErrorNotFound = 1168;      // ERROR_NOT_FOUND, from a delete call

inline bool IsAlreadyExists(const vexa::Error& e) { return e.code == kErrorAlreadyExists; }
inline bool IsNotFound(const vexa::Error& e) { return e.code == kErrorNotFound; }

// "<operation> failed with error <code>" with the code attached, for OS results.
inline vexa::Error OsError(const char* operation, uint32_t code) {
  return vexa::Error{std::string(operation) + " failed with error " + std::to_string(code), code};
}

}  // namespace vexa::helper::tunnel
