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
    FwpByteBlob* byte_blob;
    void* pointer;
  };
};
using FwpConditionValue0 = FwpValue0;

// FWP_MATCH_TYPE values used here.
enum FwpMatchType : uint32_t { kFwpMatchEqual = 0, kFwpMatchFlagsAllSet = 6 };

struct FwpmFilterCondition0 {
  GUID field_key;
  FwpMatchType match_type;
  FwpConditionValue0 condition_value;
};

// FWP_ACTION_TYPE values: FWP_ACTION_BLOCK and FWP_ACTION_PERMIT (both terminating).
inline constexpr uint32_t kFwpActionBlock = 0x1 | 0x1000;
inline constexpr uint32_t kFwpActionPermit = 0x2 | 0x1000;

struct FwpmAction0 {
  uint32_t type;
  union {
    GUID filter_type;
    GUID callout_key;
  };
};

struct FwpmFilter0 {
  GUID filter_key;
  FwpmDisplayData0 display_data;
  uint32_t flags;
  GUID* provider_key;
  FwpByteBlob provider_data;
  GUID layer_key;
  GUID sub_layer_key;
  FwpValue0 weight;
  uint32_t num_filter_conditions;
  FwpmFilterCondition0* filter_condition;
  FwpmAction0 action;
  union {
    uint64_t raw_context;
    GUID provider_context_key;
  };
  GUID* reserved;
  uint64_t filter_id;
  FwpValue0 effective_weight;
};

struct FwpmSession0 {
  GUID session_key;
  FwpmDisplayData0 display_data;
  uint32_t flags;
  uint32_t txn_wait_timeout_in_m_sec;
  DWORD process_id;
  SID* sid;
  wchar_t* username;
  BOOL kernel_mode;
};

struct FwpmSublayer0 {
  GUID sub_layer_key;
  FwpmDisplayData0 display_data;
  uint32_t flags;
  GUID* provider_key;
  FwpByteBlob provider_data;
  uint16_t weight;
};

// DNS_INTERFACE_SETTINGS (version 1) of SetInterfaceDnsSettings.
struct DnsInterfaceSettings {
  ULONG version;
  ULONG64 flags;
  PWSTR domain;
  PWSTR name_server;
  PWSTR search_list;
  ULONG registration_enabled;
  ULONG register_adapter_name;
  ULONG enable_llmnr;
  ULONG query_adapter_name;
  PWSTR profile_name_server;
};
inline constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
inline constexpr ULONG64 kDnsSettingIpv6 = 0x0001;
inline constexpr ULONG64 kDnsSettingNameserver = 0x0002;

inline constexpr UINT32 kRpcAuthnWinNt = 10;  // RPC_C_AUTHN_WINNT

// The functions the binding calls, as a table (the real one binds them by name). The
// filtering platform's functions are null together when fwpuclnt.dll cannot be bound:
// the DNS servers can still be set then.
struct Api {
  DWORD(WINAPI* fwpm_engine_open0)(const wchar_t*, UINT32, void*, const FwpmSession0*, HANDLE*);
  DWORD(WINAPI* fwpm_engine_close0)(HANDLE);
  DWORD(WINAPI* fwpm_transaction_begin0)(HANDLE, UINT32);
  DWORD(WINAPI* fwpm_transaction_commit0)(HANDLE);
  DWORD(WINAPI* fwpm_transaction_abort0)(HANDLE);
  DWORD(WINAPI* fwpm_sub_layer_add0)(HANDLE, const FwpmSublayer0*, PSECURITY_DESCRIPTOR);
  DWORD(WINAPI* fwpm_filter_add0)(HANDLE, const FwpmFilter0*, PSECURITY_DESCRIPTOR, UINT64*);
  DWORD(WINAPI* fwpm_get_app_id_from_file_name0)(const wchar_t*, FwpByteBlob**);
  void(WINAPI* fwpm_free_memory0)(void**);
  // Absent before Windows 10 2004: the registry's NameServer values serve then.
  DWORD(WINAPI* set_interface_dns_settings)(GUID, const DnsInterfaceSettings*);
  DWORD(WINAPI* convert_interface_luid_to_guid)(const uint64_t*, GUID*);
  // dnsapi.dll; null when absent.
  BOOL(WINAPI* dns_flush_resolver_cache)();
  // Tells the DNS client service that its parameters changed (it then reads the
  // interfaces' NameServer values again): SERVICE_CONTROL_PARAMCHANGE to "Dnscache".
  DWORD (*notify_dns_client)();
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
