/*
 * Asks the system for the setup lock's two mutexes, raises the hosts' close request in the
 * registry, and counts running host processes. ClaimSetupLock tries the global mutex first and the
 * private-namespace mutex only when no earlier setup holds the global one. Every handle worth
 * keeping goes into the claim's `held` vector, and DecideSetupLock turns the two results into the
 * outcome. A busy outcome drops the kept handles. CountRunningHosts enables the debug privilege,
 * then filters a process snapshot by file name before opening each candidate to compare full image
 * paths.
 */
#include "installer/setup_objects/setup_objects_win.h"

#include <aclapi.h>
#include <tlhelp32.h>

#include "common/text.h"
#include "common/win/host_close_request.h"
#include "common/win/reg_key.h"
#include "common/win/security_descriptor.h"

namespace vexa::setup {
namespace {

// SYSTEM and the administrators only; owned by the administrators, which is how another
// setup tells this one's object from one a user created first.
constexpr wchar_t kLockSddl[] = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Any failure to read the owner counts as "not a setup's", so the caller treats the object as
// squatted.
bool OwnedBySystemOrAdministrators(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // The owner SID returned by GetSecurityInfo points into `descriptor`, so the check below must
  // run while `owned` still holds it.
  const win::UniqueLocalMemory owned(descriptor);
  return owner != nullptr &&
         (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

GlobalMutex ClaimGlobalMutex(std::vector<win::UniqueHandle>& held, std::wstring& detail) {
  win::SecurityDescriptor security(kLockSddl);
  win::UniqueHandle mutex(CreateMutexW(security.attributes(), FALSE, kSetupMutexName));
  // Read at once: the error tells a newly created mutex from an existing one opened, and later
  // calls would overwrite it.
  const DWORD error = GetLastError();
  // No handle at all means the existing object refused this setup (for instance its access list
  // shuts out this token), which is treated like a user's squat.
  if (!mutex) {
    detail += L"global mutex refused (error " + std::to_wstring(error) + L"): squatted; ";
    return GlobalMutex::kSquatted;
  }
  // Only a mutex created here is kept; the security descriptor above takes effect only in this
  // case.
  if (error != ERROR_ALREADY_EXISTS) {
    held.push_back(std::move(mutex));
    detail += L"global mutex created; ";
    return GlobalMutex::kCreated;
  }
  // The opened handle of an existing mutex is not kept and closes on return; only its owner
  // decides between another setup and a squatter.
  if (OwnedBySystemOrAdministrators(mutex.get())) {
    detail += L"global mutex held by another setup; ";
    return GlobalMutex::kHeldBySetup;
  }
  detail += L"global mutex exists under another owner: squatted; ";
  return GlobalMutex::kSquatted;
}

// Builds a boundary of the administrators' SID plus the high integrity label, creates the
// namespace or opens it when it exists, then creates the mutex in it. Every failure returns
// kUnavailable so the decision rests on the global mutex alone.
PrivateMutex ClaimPrivateMutex(std::vector<win::UniqueHandle>& held, std::wstring& detail) {
  HANDLE boundary = CreateBoundaryDescriptorW(kPrivateNamespaceName, 0);
  if (boundary == nullptr) {
    detail += L"no private namespaces here (error " + std::to_wstring(GetLastError()) + L")";
    return PrivateMutex::kUnavailable;
  }
  BYTE admins[SECURITY_MAX_SID_SIZE];
  BYTE high[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins;
  DWORD high_size = sizeof high;
  // The chain stops at the first failing call, leaving `space` null and that call's error for the
  // log.
  const bool bounded = CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size) &&
                       AddSIDToBoundaryDescriptor(&boundary, admins) &&
                       CreateWellKnownSid(WinHighLabelSid, nullptr, high, &high_size) &&
                       AddIntegrityLabelToBoundaryDescriptor(&boundary, high);
  HANDLE space = nullptr;
  if (bounded) {
    win::SecurityDescriptor security(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    space = CreatePrivateNamespaceW(security.attributes(), boundary, kPrivateNamespaceName);
    // Another elevated setup may have created the namespace; opening it with the same boundary
    // reaches the same names.
    if (space == nullptr && GetLastError() == ERROR_ALREADY_EXISTS)
      space = OpenPrivateNamespaceW(boundary, kPrivateNamespaceName);
  }
  const DWORD space_error = GetLastError();
  // The boundary is needed only to create or open the namespace, so it is freed on every path
  // before returning.
  DeleteBoundaryDescriptor(boundary);
  if (space == nullptr) {
    detail += L"private namespace not available (error " + std::to_wstring(space_error) + L")";
    return PrivateMutex::kUnavailable;
  }
  // The namespace stays open with the lock: names in it are found only through it.
  // (ClosePrivateNamespace is not needed: the handle goes with the process.)
  held.emplace_back(space);
  // The name's prefix resolves through the namespace opened above; no explicit descriptor is
  // passed, so the mutex gets the default one.
  win::UniqueHandle mutex(CreateMutexW(nullptr, FALSE, kPrivateSetupMutexName));
  const DWORD error = GetLastError();
  if (!mutex) {
    detail += L"private mutex not available (error " + std::to_wstring(error) + L")";
    return PrivateMutex::kUnavailable;
  }
  // This handle is dropped on return, and ClaimSetupLock clears the namespace handle too once the
  // outcome is busy.
  if (error == ERROR_ALREADY_EXISTS) {
    detail += L"private mutex held by another setup";
    return PrivateMutex::kExists;
  }
  held.push_back(std::move(mutex));
  detail += L"private mutex created";
  return PrivateMutex::kCreated;
}

// Returns "" when the process cannot be opened or its path does not fit MAX_PATH, so such a
// process never matches and is not counted.
std::wstring ImagePath(DWORD pid) {
  const win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  wchar_t path[MAX_PATH];
  DWORD size = MAX_PATH;
  if (!QueryFullProcessImageNameW(process.get(), 0, path, &size)) return {};
  return std::wstring(path, size);
}

// Lets an administrator look at every user's processes.
void EnableDebugPrivilege() {
  // Failure at any step is ignored: the count then covers only processes this token may open
  // anyway.
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
  const win::UniqueHandle token(raw);
  TOKEN_PRIVILEGES privileges{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
  if (!LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &privileges.Privileges[0].Luid)) return;
  AdjustTokenPrivileges(token.get(), FALSE, &privileges, sizeof privileges, nullptr, nullptr);
}

// Example: "C:\\Apps\\vexa\\host.exe" gives "host.exe"; a string with no separator comes back
// whole.
std::wstring FileNameOf(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

}  // namespace

SetupLockClaim ClaimSetupLock() {
  SetupLockClaim claim;
  // Both claim steps append to `detail`, separating the global part from the private part with ";
  // ".
  const GlobalMutex global = ClaimGlobalMutex(claim.held, claim.detail);
  // A setup of an earlier version holds the old object: the private one changes nothing.
  const PrivateMutex private_mutex =
      global == GlobalMutex::kHeldBySetup ? PrivateMutex::kUnavailable : ClaimPrivateMutex(claim.held, claim.detail);
  claim.outcome = DecideSetupLock(global, private_mutex);
  // Nothing is held for a busy setup, so it does not keep objects another setup owns or shares.
  if (claim.outcome == SetupLock::kBusy) claim.held.clear();
  return claim;
}

// Creates the key if absent, then increments a counter; a missing or unreadable value counts as 0,
// so the first request writes 1, and the DWORD wraps to 0 after its maximum.
LONG RequestHostsClose() {
  win::RegKey key;
  if (LONG rc = key.Create(HKEY_LOCAL_MACHINE, win::kHostControlKey, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY);
      rc != ERROR_SUCCESS) {
    return rc;
  }
  DWORD request = 0;
  (void)key.ReadDword(win::kCloseRequestValue, &request);
  return key.WriteDword(win::kCloseRequestValue, request + 1);
}

// Example: host.exe running from the install folder in two sessions, plus a host.exe elsewhere,
// gives 2.
int CountRunningHosts(const std::wstring& host_path) {
  EnableDebugPrivilege();
  const std::wstring file_name = FileNameOf(host_path);
  const win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int running = 0;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    // The snapshot's bare file name is a cheap filter, so only matching processes are opened for
    // their full path.
    if (!text::EqualsIgnoringAsciiCase(std::wstring_view(entry.szExeFile), file_name)) continue;
    // Case is ignored for ASCII letters only, since both sides come from the same install path.
    if (text::EqualsIgnoringAsciiCase(ImagePath(entry.th32ProcessID), host_path)) ++running;
  }
  return running;
}

}  // namespace vexa::setup
