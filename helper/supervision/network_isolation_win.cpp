#include "helper/supervision/network_isolation_win.h"

#include <windows.h>

#include "helper/platform/system_library.h"

namespace helper::supervision {
namespace {

// Our declarations of the documented records and functions.
struct FirewallAppContainer {  // INET_FIREWALL_APP_CONTAINER
  PSID appContainerSid;
  PSID userSid;
  LPWSTR appContainerName;
  LPWSTR displayName;
  LPWSTR description;
  struct {
    DWORD count;
    PSID_AND_ATTRIBUTES capabilities;
  } capabilities;
  struct {
    DWORD count;
    LPWSTR* binaries;
  } binaries;
  LPWSTR workingDirectory;
  LPWSTR packageFullName;
};
static_assert(sizeof(void*) != 8 || sizeof(FirewallAppContainer) == 88);

using EnumAppContainersFn = DWORD WINAPI(DWORD flags, DWORD* count, FirewallAppContainer** containers);
using SetAppContainerConfigFn = DWORD WINAPI(DWORD count, PSID_AND_ATTRIBUTES sids);
using FreeAppContainersFn = DWORD WINAPI(FirewallAppContainer* containers);

platform::SystemFunction<EnumAppContainersFn> g_enum(L"firewallapi.dll",
                                                     "NetworkIsolationEnumAppContainers");
platform::SystemFunction<SetAppContainerConfigFn> g_set(L"firewallapi.dll",
                                                        "NetworkIsolationSetAppContainerConfig");
platform::SystemFunction<FreeAppContainersFn> g_free(L"firewallapi.dll",
                                                     "NetworkIsolationFreeAppContainers");

}  // namespace

vexa::Status WinNetworkIsolation::bind() {
  if (auto fn = g_enum.Get(); !fn) return fn.error();
  if (auto fn = g_set.Get(); !fn) return fn.error();
  if (auto fn = g_free.Get(); !fn) return fn.error();
  return vexa::Status::Ok();
}

uint32_t WinNetworkIsolation::enumAppContainers(std::vector<const void*>& sids) {
  DWORD count = 0;
  FirewallAppContainer* containers = nullptr;
  DWORD rc = (*g_enum.Get())(0, &count, &containers);
  if (rc != 0) return rc;
  array_ = containers;
  sids.clear();
  for (DWORD i = 0; i < count; ++i) sids.push_back(containers[i].appContainerSid);
  return 0;
}

uint32_t WinNetworkIsolation::setAppContainerConfig(const std::vector<const void*>& sids) {
  std::vector<SID_AND_ATTRIBUTES> records;
  records.reserve(sids.size());
  for (const void* sid : sids) records.push_back(SID_AND_ATTRIBUTES{const_cast<PSID>(sid), 0});
  return (*g_set.Get())(static_cast<DWORD>(records.size()), records.data());
}

void WinNetworkIsolation::freeAppContainers() {
  (*g_free.Get())(static_cast<FirewallAppContainer*>(array_));
  array_ = nullptr;
}

}  // namespace helper::supervision
