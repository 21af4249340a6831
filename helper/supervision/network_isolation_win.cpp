/*
 * Binds the four network isolation functions of firewallapi.dll and translates between their SID
 * arrays and SID text. A successful enumeration leaves the library's container array in array_,
 * and FreeAppContainers hands it back, so the two calls must come in pairs. The exempt-list query
 * frees its results from the process heap before it returns. WinExemptionRecord stores the added
 * SIDs as one REG_MULTI_SZ value under HKLM and reads a missing or mistyped value as an empty
 * list.
 */
#include "helper/supervision/network_isolation_win.h"

#include <windows.h>
#include <sddl.h>

#include "common/utf.h"
#include "common/win/reg_key.h"
#include "helper/platform/system_library.h"
#include "helper/platform/sid_text.h"
#include "helper/platform/win_error.h"

namespace vexa::helper::supervision {
namespace {

// Our declarations of the documented records and functions.
struct FirewallAppContainer {  // INET_FIREWALL_APP_CONTAINER
  PSID app_container_sid;
  PSID user_sid;
  LPWSTR app_container_name;
  LPWSTR display_name;
  LPWSTR description;
  struct {
    DWORD count;
    PSID_AND_ATTRIBUTES capabilities;
  } capabilities;
  struct {
    DWORD count;
    LPWSTR* binaries;
  } binaries;
  LPWSTR working_directory;
  LPWSTR package_full_name;
};
// The enumerated array is indexed with this struct's stride. On 64-bit builds its size is pinned,
// so a layout change fails at compile time.
static_assert(sizeof(void*) != 8 || sizeof(FirewallAppContainer) == 88);

using EnumAppContainersFn = DWORD WINAPI(DWORD flags, DWORD* count, FirewallAppContainer** containers);
using GetAppContainerConfigFn = DWORD WINAPI(DWORD* count, PSID_AND_ATTRIBUTES* sids);
using SetAppContainerConfigFn = DWORD WINAPI(DWORD count, PSID_AND_ATTRIBUTES sids);
using FreeAppContainersFn = DWORD WINAPI(FirewallAppContainer* containers);

// The methods below dereference Get() without checking, so Bind must have succeeded before any of
// them runs.
platform::SystemFunction<EnumAppContainersFn> g_enum(L"firewallapi.dll", "NetworkIsolationEnumAppContainers");
platform::SystemFunction<GetAppContainerConfigFn> g_get(L"firewallapi.dll", "NetworkIsolationGetAppContainerConfig");
platform::SystemFunction<SetAppContainerConfigFn> g_set(L"firewallapi.dll", "NetworkIsolationSetAppContainerConfig");
platform::SystemFunction<FreeAppContainersFn> g_free(L"firewallapi.dll", "NetworkIsolationFreeAppContainers");

constexpr const wchar_t* kRecordKey = L"Software\\vexaapp\\LoopbackExemption";
constexpr const wchar_t* kRecordValue = L"Added";

}  // namespace

vexa::Status WinNetworkIsolation::Bind() {
  // Stops at the first function that cannot be resolved and returns that error.
  if (auto fn = g_enum.Get(); !fn) return fn.error();
  if (auto fn = g_get.Get(); !fn) return fn.error();
  if (auto fn = g_set.Get(); !fn) return fn.error();
  if (auto fn = g_free.Get(); !fn) return fn.error();
  return vexa::Status::Ok();
}

uint32_t WinNetworkIsolation::EnumAppContainers(std::vector<std::string>& sids) {
  DWORD count = 0;
  FirewallAppContainer* containers = nullptr;
  DWORD rc = (*g_enum.Get())(0, &count, &containers);
  if (rc != 0) return rc;
  // The array is held for FreeAppContainers rather than released here. A failed call leaves array_
  // and the caller's vector as they were.
  array_ = containers;
  // SIDs that SidString renders as empty text are skipped, so the result can hold fewer than
  // `count` entries.
  sids.clear();
  for (DWORD i = 0; i < count; ++i)
    if (std::string text = platform::SidString(containers[i].app_container_sid); !text.empty())
      sids.push_back(std::move(text));
  return 0;
}

uint32_t WinNetworkIsolation::GetAppContainerConfig(std::vector<std::string>& sids) {
  DWORD count = 0;
  PSID_AND_ATTRIBUTES exempt = nullptr;
  DWORD rc = (*g_get.Get())(&count, &exempt);
  if (rc != 0) return rc;
  sids.clear();
  // The function allocates from the process heap: each SID, then the array.
  HANDLE heap = GetProcessHeap();
  for (DWORD i = 0; i < count; ++i) {
    if (std::string text = platform::SidString(exempt[i].Sid); !text.empty()) sids.push_back(std::move(text));
    // Each SID is freed even when it could not be rendered, and before the array that points to
    // it.
    HeapFree(heap, 0, exempt[i].Sid);
  }
  // A zero count may come with a null array.
  if (exempt) HeapFree(heap, 0, exempt);
  return 0;
}

uint32_t WinNetworkIsolation::SetAppContainerConfig(const std::vector<std::string>& sids) {
  std::vector<PSID> owned;
  std::vector<SID_AND_ATTRIBUTES> records;
  for (const std::string& text : sids) {
    auto wide = vexa::Utf8ToWide(text);
    PSID sid = nullptr;
    // SID text that is not valid UTF-8, or not a valid SID, is dropped without error, so the list
    // that is set can be shorter than `sids`.
    if (!wide || !ConvertStringSidToSidW(wide->c_str(), &sid)) continue;
    owned.push_back(sid);
    records.push_back(SID_AND_ATTRIBUTES{sid, 0});
  }
  // An empty input passes count 0 and a null array, which leaves the exemption list empty.
  DWORD rc = (*g_set.Get())(static_cast<DWORD>(records.size()), records.empty() ? nullptr : records.data());
  // ConvertStringSidToSidW allocates each SID for LocalFree. They are freed only after the call
  // has read them.
  for (PSID sid : owned) LocalFree(sid);
  return rc;
}

void WinNetworkIsolation::FreeAppContainers() {
  (*g_free.Get())(static_cast<FirewallAppContainer*>(array_));
  // Cleared so that the freed array is not handed back a second time.
  array_ = nullptr;
}

std::vector<std::string> WinExemptionRecord::Added() {
  vexa::win::RegKey key;
  // A missing key, a missing value or a value of another type all read as nothing recorded.
  if (key.Open(HKEY_LOCAL_MACHINE, kRecordKey, KEY_QUERY_VALUE) != ERROR_SUCCESS) return {};
  DWORD type = 0;
  std::vector<BYTE> data;
  if (key.ReadValue(kRecordValue, &type, &data) != ERROR_SUCCESS || type != REG_MULTI_SZ) return {};
  std::vector<std::string> sids;
  const wchar_t* text = reinterpret_cast<const wchar_t*>(data.data());
  const size_t chars = data.size() / sizeof(wchar_t);
  size_t start = 0;
  // Splits the data at each NUL and skips empty pieces, including the final double NUL:
  // L"A\0B\0\0" yields "A" and "B". A trailing piece with no NUL after it is not returned.
  for (size_t i = 0; i < chars; ++i) {
    if (text[i] != L'\0') continue;
    if (i > start) {
      if (auto utf8 = vexa::WideToUtf8(std::wstring(text + start, i - start))) sids.push_back(std::move(*utf8));
    }
    start = i + 1;
  }
  return sids;
}

vexa::Status WinExemptionRecord::SetAdded(const std::vector<std::string>& sids) {
  vexa::win::RegKey key;
  if (LSTATUS rc = key.Create(HKEY_LOCAL_MACHINE, kRecordKey, KEY_SET_VALUE); rc != ERROR_SUCCESS)
    return platform::WinError("open HKLM\\Software\\vexaapp\\LoopbackExemption", static_cast<DWORD>(rc));
  std::wstring multi;
  for (const std::string& sid : sids) {
    auto wide = vexa::Utf8ToWide(sid);
    // An empty SID would put an early double NUL into the string and end the list there, so it is
    // skipped.
    if (!wide || wide->empty()) continue;
    multi += *wide;
    multi += L'\0';
  }
  // This extra NUL ends the list; with no SIDs, the value is a single NUL.
  multi += L'\0';
  // The size is given in bytes and includes both terminating NULs.
  LSTATUS rc = RegSetValueExW(key.get(), kRecordValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                              static_cast<DWORD>(multi.size() * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return platform::WinError("record the loopback exemptions", static_cast<DWORD>(rc));
  return vexa::Status::Ok();
}

}  // namespace vexa::helper::supervision
