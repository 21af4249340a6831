/*
 * Builds a security descriptor from SDDL text and reads the process user's SID as text. In both
 * cases the memory the system allocates is handed to UniqueLocalMemory, which frees it when the
 * owner goes away.
 */
#include "common/win/security_descriptor.h"

#include <sddl.h>

#include <vector>

namespace vexa::win {

SecurityDescriptor::SecurityDescriptor(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return;
  }
  descriptor_.reset(descriptor);
  // lpSecurityDescriptor points into the memory descriptor_ owns, so attributes() is usable only
  // while this object lives.
  attributes_ = SECURITY_ATTRIBUTES{sizeof attributes_, descriptor, FALSE};
}

std::wstring ProcessUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const UniqueHandle token(raw);
  DWORD size = 0;
  // The first call has no buffer and only reports the size TokenUser needs; a size of 0 means the
  // token could not be queried.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  // The text is copied into the returned wstring before owned frees it with LocalFree.
  const UniqueLocalMemory owned(text);
  return std::wstring(text);
}

}  // namespace vexa::win
