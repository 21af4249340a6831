#pragma once
// The filtering platform's user-mode functions (fwpuclnt.dll), the DNS-setting functions
// of IP Helper and the DNS client's (dnsapi.dll), with our own declarations of the
// structures they take,
// written from the public documentation (layout checked in wfp_api_win.cpp against the
// x64 sizes and offsets). The functions are a table of pointers so that the tests under
// Wine, which lacks the filtering platform, run the binding against a fake table.
#include <windows.h>

#include <cstdint>

#include "common/error.h"

namespace vexa::helper::tunnel::wfp {

struct FwpByteBlob {
  uint32_t size;
  uint8_t* data;
};

struct FwpmDisplayData0 {
  wchar_t* name;
  wchar_t* description;
};

// FWP_DATA_TYPE values used here.
enum FwpDataType : uint32_t {
  kFwpEmpty = 0,
  kFwpUint8 = 1,
  kFwpUint16 = 2,
  kFwpUint32 = 3,
  kFwpUint64 = 4,
  kFwpByteBlobType = 12,
};

// FWP_VALUE0 and FWP_CONDITION_VALUE0 (the same shape: a type and an 8-byte union).
struct FwpValue0 {
  FwpDataType type;
  union {
    uint8_t uint8;
    uint16_t uint16;
    uint32_t uint32;
    uint64_t* uint64;
    FwpByteBlob* byteBlob;
    void* pointer;
  };
};
using FwpConditionValue0 = FwpValue0;

// FWP_MATCH_TYPE values used here.
enum FwpMatchType : uint32_t { kFwpMatchEqual = 0, kFwpMatchFlagsAllSet = 6 };

struct FwpmFilterCondition0 {
  GUID fieldKey;
  FwpMatchType matchType;
  FwpConditionValue0 conditionValue;
};

// FWP_ACTION_TYPE values: FWP_ACTION_BLOCK and FWP_ACTION_PERMIT (both terminating).
inline constexpr uint32_t kFwpActionBlock = 0x1 | 0x1000;
inline constexpr uint32_t kFwpActionPermit = 0x2 | 0x1000;

struct FwpmAction0 {
  uint32_t type;
  union {
    GUID filterType;
    GUID calloutKey;
  };
};

struct FwpmFilter0 {
  GUID filterKey;
  FwpmDisplayData0 displayData;
  uint32_t flags;
  GUID* providerKey;
  FwpByteBlob providerData;
  GUID layerKey;
  GUID subLayerKey;
  FwpValue0 weight;
  uint32_t numFilterConditions;
  FwpmFilterCondition0* filterCondition;
  FwpmAction0 action;
  union {
    uint64_t rawContext;
    GUID providerContextKey;
  };
  GUID* reserved;
  uint64_t filterId;
  FwpValue0 effectiveWeight;
};

struct FwpmSession0 {
  GUID sessionKey;
  FwpmDisplayData0 displayData;
  uint32_t flags;
  uint32_t txnWaitTimeoutInMSec;
  DWORD processId;
  SID* sid;
  wchar_t* username;
  BOOL kernelMode;
};

struct FwpmSublayer0 {
  GUID subLayerKey;
  FwpmDisplayData0 displayData;
  uint32_t flags;
  GUID* providerKey;
  FwpByteBlob providerData;
  uint16_t weight;
};

// DNS_INTERFACE_SETTINGS (version 1) of SetInterfaceDnsSettings.
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
inline constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
inline constexpr ULONG64 kDnsSettingIpv6 = 0x0001;
inline constexpr ULONG64 kDnsSettingNameserver = 0x0002;

inline constexpr UINT32 kRpcAuthnWinNt = 10;  // RPC_C_AUTHN_WINNT

// The functions the binding calls, as a table (the real one binds them by name). The
// filtering platform's functions are null together when fwpuclnt.dll cannot be bound:
// the DNS servers can still be set then.
struct Api {
  DWORD(WINAPI* FwpmEngineOpen0)(const wchar_t*, UINT32, void*, const FwpmSession0*, HANDLE*);
  DWORD(WINAPI* FwpmEngineClose0)(HANDLE);
  DWORD(WINAPI* FwpmTransactionBegin0)(HANDLE, UINT32);
  DWORD(WINAPI* FwpmTransactionCommit0)(HANDLE);
  DWORD(WINAPI* FwpmTransactionAbort0)(HANDLE);
  DWORD(WINAPI* FwpmSubLayerAdd0)(HANDLE, const FwpmSublayer0*, PSECURITY_DESCRIPTOR);
  DWORD(WINAPI* FwpmFilterAdd0)(HANDLE, const FwpmFilter0*, PSECURITY_DESCRIPTOR, UINT64*);
  DWORD(WINAPI* FwpmGetAppIdFromFileName0)(const wchar_t*, FwpByteBlob**);
  void(WINAPI* FwpmFreeMemory0)(void**);
  // Absent before Windows 10 2004: the registry's NameServer values serve then.
  DWORD(WINAPI* SetInterfaceDnsSettings)(GUID, const DnsInterfaceSettings*);
  DWORD(WINAPI* ConvertInterfaceLuidToGuid)(const uint64_t*, GUID*);
  // dnsapi.dll; null when absent.
  BOOL(WINAPI* DnsFlushResolverCache)();
  // Tells the DNS client service that its parameters changed (it then reads the
  // interfaces' NameServer values again): SERVICE_CONTROL_PARAMCHANGE to "Dnscache".
  DWORD (*NotifyDnsClient)();
};

// The system's functions, bound by name from the system folder at first use; an error
// names the IP Helper library or function that is missing.
vexa::Result<const Api*> SystemApi();

// The platform's GUIDs.
extern const GUID kLayerAleAuthConnectV4;
extern const GUID kLayerAleAuthConnectV6;
extern const GUID kConditionIpRemotePort;
extern const GUID kConditionIpLocalInterface;
extern const GUID kConditionAleAppId;
extern const GUID kConditionFlags;
extern const GUID kConditionIpProtocol;

}  // namespace vexa::helper::tunnel::wfp
