/*
 * Reads the owners and access lists of the program file, wintun.dll when present, the program's
 * folder and each folder up to the root, and hands them to JudgeProgramTrust with the extra
 * trusted accounts and a SID-to-name lookup. A failed read becomes that object's error, which the
 * judge reports instead of the check stopping early.
 */
#include "helper/service/program_trust_win.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>

#include "common/utf.h"
#include "common/win/unique_handle.h"
#include "helper/platform/sid_text.h"
#include "helper/platform/win_error.h"

namespace vexa::helper {
namespace {

namespace fs = std::filesystem;

// Returns "" on any failure so the message falls back to the bare SID; a name or domain longer
// than its 256-character buffer fails the lookup too.
std::string AccountName(const std::string& sid_string) {
  auto wide = vexa::Utf8ToWide(sid_string);
  PSID sid = nullptr;
  if (!wide || !ConvertStringSidToSidW(wide->c_str(), &sid)) return "";
  wchar_t name[256], domain[256];
  DWORD name_length = 256, domain_length = 256;
  SID_NAME_USE use;
  std::string result;
  if (LookupAccountSidW(nullptr, sid, name, &name_length, domain, &domain_length, &use)) {
    // An account with no domain (a domain length of 0 after the lookup) is shown by its name
    // alone.
    std::wstring full = domain_length > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    result = vexa::WideToUtf8(full).value_or("");
  }
  LocalFree(sid);
  return result;
}

std::string Utf8(const fs::path& path) { return vexa::WideToUtf8(path.wstring()).value_or("?"); }

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports wine_get_version, which the Windows one does not.
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

vexa::Result<ObjectSecurity> ReadObjectSecurity(const std::wstring& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return platform::WinError("GetNamedSecurityInfoW", rc);
  // Free releases the descriptor on every return below, GetAce failures included; owner and dacl
  // point into it, so all that is kept is copied into strings first.
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { LocalFree(sd); }
  } free_at_end{sd};
  ObjectSecurity object;
  object.owner = platform::SidString(owner);
  // Only a missing list means everyone may do everything; an empty list has AceCount 0, yields no
  // entries and grants nothing.
  if (!dacl) {
    object.null_dacl = true;
    return object;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) return platform::WinError("GetAce", GetLastError());
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    AccessEntry entry;
    entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:  // a condition may hold: counted as allowed
        entry.allow = true;
        break;
      case ACCESS_DENIED_ACE_TYPE:
        entry.allow = false;
        break;
      default:
        continue;  // object and audit entries grant nothing on files
    }
    // The allowed, allowed-callback and denied entries share this layout.
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    entry.mask = ace->Mask;
    entry.sid = platform::SidString(const_cast<DWORD*>(&ace->SidStart));
    // Entries whose SID cannot be turned into text are dropped.
    if (entry.sid.empty()) continue;
    object.entries.push_back(std::move(entry));
  }
  return object;
}

std::vector<std::string> ExtraTrustedAccounts() {
  // Outside Wine no further account is trusted.
  if (!RunningUnderWine()) return {};
  vexa::win::UniqueHandle token;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  token.reset(raw);
  // A TOKEN_USER that needs more than 512 bytes fails the call, and then no extra account is
  // trusted.
  BYTE buffer[512];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) return {};
  std::string user = platform::SidString(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  if (user.empty()) return {};
  return {user};
}

vexa::Status CheckProgramTrust(const std::wstring& executable) {
  const fs::path program(executable);
  const fs::path folder = program.parent_path();
  std::vector<ProgramObject> objects;
  auto add = [&](const fs::path& path, ProgramPart part) {
    objects.push_back({Utf8(path), part, ReadObjectSecurity(path.wstring())});
  };
  add(program, ProgramPart::kFile);
  std::error_code ec;
  // An error from exists counts as absent, so wintun.dll is then left out of the check.
  if (fs::exists(folder / L"wintun.dll", ec)) add(folder / L"wintun.dll", ProgramPart::kFile);
  add(folder, ProgramPart::kFolder);
  for (fs::path above = folder.parent_path(); !above.empty(); above = above.parent_path()) {
    add(above, ProgramPart::kAncestor);
    if (above == above.parent_path()) break;  // the root
  }
  return JudgeProgramTrust(objects, ExtraTrustedAccounts(), AccountName);
}

}  // namespace vexa::helper
