/*
 * Hands out the table of function pointers that the filtering and DNS code calls, filled once per
 * process from iphlpapi.dll, dnsapi.dll and fwpuclnt.dll in the system folder. Only IP Helper and
 * its ConvertInterfaceLuidToGuid are required. SetInterfaceDnsSettings and DnsFlushResolverCache
 * are optional and stay null when absent, and the nine filtering-platform functions are bound all
 * together or left null together. The static asserts pin the hand-written structures to the x64
 * sizes and offsets, and where the SDK declares a structure, to that declaration too.
 */
#include "helper/tunnel/iphelper/wfp_api_win.h"

#include <fwpmtypes.h>

#include <cstddef>
#include <mutex>

#include "common/win/unique_handle.h"
#include "helper/platform/system_library.h"

namespace vexa::helper::tunnel::wfp {

// Our declarations against the documented x64 layout...
static_assert(sizeof(void*) == 8, "the service is built for x64 only");
// The offsets follow from x64 alignment. In FwpValue0, for example, the 4-byte type is padded to
// 8, so the 8-byte union sits at offset 8 and the whole is 16 bytes.
static_assert(sizeof(FwpByteBlob) == 16);
static_assert(sizeof(FwpValue0) == 16 && offsetof(FwpValue0, uint64) == 8);
static_assert(sizeof(FwpmFilterCondition0) == 40);
static_assert(offsetof(FwpmFilterCondition0, matchType) == 16 && offsetof(FwpmFilterCondition0, conditionValue) == 24);
// A 4-byte type followed by a GUID, which needs only 4-byte alignment, gives 4 + 16 = 20 bytes.
static_assert(sizeof(FwpmAction0) == 20);
// Traced: filterKey 0–16, two name pointers 16–32, flags 32, pad to providerKey at 40, the 16-byte
// blob 48–64, layerKey 64, subLayerKey 80, weight 96–112 and count 112. After padding,
// filterCondition sits at 120, action 128–148, the 8-aligned context union 152–168, reserved 168,
// filterId 176 and effectiveWeight 184–200.
static_assert(sizeof(FwpmFilter0) == 200);
static_assert(offsetof(FwpmFilter0, flags) == 32 && offsetof(FwpmFilter0, providerKey) == 40);
static_assert(offsetof(FwpmFilter0, layerKey) == 64 && offsetof(FwpmFilter0, subLayerKey) == 80);
static_assert(offsetof(FwpmFilter0, weight) == 96 && offsetof(FwpmFilter0, numFilterConditions) == 112);
static_assert(offsetof(FwpmFilter0, filterCondition) == 120 && offsetof(FwpmFilter0, action) == 128);
static_assert(offsetof(FwpmFilter0, rawContext) == 152 && offsetof(FwpmFilter0, filterId) == 176);
static_assert(offsetof(FwpmFilter0, effectiveWeight) == 184);
// 16 + 16 + three 4-byte fields reach 44, which pads to 48 for sid. username follows at 56,
// kernelMode at 64, and the size rounds up to 72.
static_assert(sizeof(FwpmSession0) == 72 && offsetof(FwpmSession0, flags) == 32);
static_assert(offsetof(FwpmSession0, processId) == 40 && offsetof(FwpmSession0, kernelMode) == 64);
static_assert(sizeof(FwpmSublayer0) == 72 && offsetof(FwpmSublayer0, weight) == 64);
// Version is padded to 8 before Flags. The three pointers run 16–40, the four ULONGs 40–56, and
// ProfileNameServer 56–64.
static_assert(sizeof(DnsInterfaceSettings) == 64);
static_assert(offsetof(DnsInterfaceSettings, Flags) == 8 && offsetof(DnsInterfaceSettings, NameServer) == 24);
static_assert(offsetof(DnsInterfaceSettings, ProfileNameServer) == 56);
// ...and against the tool chain's headers, where they have the structure.
static_assert(sizeof(FwpmFilter0) == sizeof(FWPM_FILTER0));
static_assert(offsetof(FwpmFilter0, action) == offsetof(FWPM_FILTER0, action));
static_assert(offsetof(FwpmFilter0, effectiveWeight) == offsetof(FWPM_FILTER0, effectiveWeight));
static_assert(sizeof(FwpmFilterCondition0) == sizeof(FWPM_FILTER_CONDITION0));
static_assert(sizeof(FwpmSession0) == sizeof(FWPM_SESSION0));
static_assert(offsetof(FwpmSession0, flags) == offsetof(FWPM_SESSION0, flags));
static_assert(sizeof(FwpmSublayer0) == sizeof(FWPM_SUBLAYER0));
static_assert(offsetof(FwpmSublayer0, weight) == offsetof(FWPM_SUBLAYER0, weight));

// {c38d57d1-05a7-4c33-904f-7fbceee60e82}
const GUID kLayerAleAuthConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
// {4a72393b-319f-44bc-84c3-ba54dcb3b6b4}
const GUID kLayerAleAuthConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
// {c35a604d-d22b-4e1a-91b4-68f674ee674b}
const GUID kConditionIpRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
// {4cd62a49-59c3-4969-b7f3-bda5d32890a4}
const GUID kConditionIpLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
// {d78e1e87-8644-4ea5-9437-d809ecefc971}
const GUID kConditionAleAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
// {632ce23b-5167-435c-86d7-e903684aa80c}
const GUID kConditionFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
// {3971ef2b-623e-4f9a-8cb1-6e79b806b9a7}
const GUID kConditionIpProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};

namespace {

// Each step's failure returns that step's GetLastError code at once. UniqueServiceHandle closes
// both handles on every path, and the parameter-change control needs the SERVICE_PAUSE_CONTINUE
// right requested here.
DWORD NotifyDnsClientOfNewParameters() {
  vexa::win::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return GetLastError();
  vexa::win::UniqueServiceHandle client(OpenServiceW(manager.get(), L"Dnscache", SERVICE_PAUSE_CONTINUE));
  if (!client) return GetLastError();
  SERVICE_STATUS status{};
  if (!ControlService(client.get(), SERVICE_CONTROL_PARAMCHANGE, &status)) return GetLastError();
  return NO_ERROR;
}

}  // namespace

// The work runs once per process under std::call_once, and the outcome is cached. A failure to
// load iphlpapi.dll or bind ConvertInterfaceLuidToGuid is returned to every later caller, and
// success returns the same table pointer every time.
vexa::Result<const Api*> SystemApi() {
  static std::once_flag once;
  static Api api{};
  static vexa::Error failure;
  static bool ok = false;
  // The libraries stay loaded for the life of the process.
  static platform::Module fwp, iphlp, dns;
  std::call_once(once, [] {
    auto i = platform::LoadSystemLibrary(L"iphlpapi.dll");
    if (!i) {
      failure = i.error();
      return;
    }
    iphlp = std::move(*i);
    // Fn is the function type behind the slot's pointer type, so Bind yields exactly the slot's
    // type. On failure the slot is left untouched, which means it stays null.
    auto bind = [](auto& slot, const platform::Module& module, const char* name) -> vexa::Status {
      using Fn = std::remove_pointer_t<std::remove_reference_t<decltype(slot)>>;
      auto fn = module.Bind<Fn>(name);
      if (!fn) return fn.error();
      slot = *fn;
      return {};
    };
    if (vexa::Status s = bind(api.ConvertInterfaceLuidToGuid, iphlp, "ConvertInterfaceLuidToGuid"); !s) {
      failure = s.error();
      return;
    }
    // Optional: older systems keep the servers in the registry only.
    (void)bind(api.SetInterfaceDnsSettings, iphlp, "SetInterfaceDnsSettings");
    api.NotifyDnsClient = NotifyDnsClientOfNewParameters;
    if (auto d = platform::LoadSystemLibrary(L"dnsapi.dll")) {
      dns = std::move(*d);
      (void)bind(api.DnsFlushResolverCache, dns, "DnsFlushResolverCache");
    }
    // The filtering platform's functions, all or none.
    if (auto f = platform::LoadSystemLibrary(L"fwpuclnt.dll")) {
      fwp = std::move(*f);
      // The binds go into the scratch table `w` so that `api` receives either all nine pointers or
      // none. Every bind in the list still runs, and `bound` keeps the first error.
      Api w{};
      vexa::Status bound;
      for (vexa::Status s :
           {bind(w.FwpmEngineOpen0, fwp, "FwpmEngineOpen0"), bind(w.FwpmEngineClose0, fwp, "FwpmEngineClose0"),
            bind(w.FwpmTransactionBegin0, fwp, "FwpmTransactionBegin0"),
            bind(w.FwpmTransactionCommit0, fwp, "FwpmTransactionCommit0"),
            bind(w.FwpmTransactionAbort0, fwp, "FwpmTransactionAbort0"),
            bind(w.FwpmSubLayerAdd0, fwp, "FwpmSubLayerAdd0"), bind(w.FwpmFilterAdd0, fwp, "FwpmFilterAdd0"),
            bind(w.FwpmGetAppIdFromFileName0, fwp, "FwpmGetAppIdFromFileName0"),
            bind(w.FwpmFreeMemory0, fwp, "FwpmFreeMemory0")})
        if (bound && !s) bound = s;
      if (bound) {
        api.FwpmEngineOpen0 = w.FwpmEngineOpen0;
        api.FwpmEngineClose0 = w.FwpmEngineClose0;
        api.FwpmTransactionBegin0 = w.FwpmTransactionBegin0;
        api.FwpmTransactionCommit0 = w.FwpmTransactionCommit0;
        api.FwpmTransactionAbort0 = w.FwpmTransactionAbort0;
        api.FwpmSubLayerAdd0 = w.FwpmSubLayerAdd0;
        api.FwpmFilterAdd0 = w.FwpmFilterAdd0;
        api.FwpmGetAppIdFromFileName0 = w.FwpmGetAppIdFromFileName0;
        api.FwpmFreeMemory0 = w.FwpmFreeMemory0;
      }
    }
    // Success is recorded even when dnsapi.dll or fwpuclnt.dll is missing or partly bound. Callers
    // must check those pointers for null.
    ok = true;
  });
  if (!ok) return failure;
  return &api;
}

}  // namespace vexa::helper::tunnel::wfp
