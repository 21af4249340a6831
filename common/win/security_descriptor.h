#pragma once
// Security descriptors written as SDDL text, for objects the programs create with an
// access list of their own choosing (named mutexes, registry keys). Owns the descriptor;
// the attributes it hands out point into it.
#include <windows.h>

#include <string>

#include "common/win/unique_handle.h"

namespace vexa::win {

class SecurityDescriptor {
 public:
  // Converts `sddl`; an invalid text leaves the object empty (valid() false) with the
  // system's error in GetLastError.
  explicit SecurityDescriptor(const std::wstring& sddl);

  bool valid() const { return static_cast<bool>(descriptor_); }
  // For the creating call (not inheritable); null when the text was invalid, which the
  // calls take as "the default access list".
  SECURITY_ATTRIBUTES* attributes() { return valid() ? &attributes_ : nullptr; }

 private:
  UniqueLocalMemory descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// The string form ("S-1-5-...") of the SID of the user the process runs as; empty when
// the token cannot be read.
std::wstring ProcessUserSid();

}  // namespace vexa::win
