/*
 * Binds IP Helper functions from iphlpapi.dll by name and wraps them as calls that answer with
 * Status or Result. Each VEXA_IPHLP line defines an accessor to a function-local static
 * SystemFunction, so a missing export shows up as the error of whichever call needed it. The
 * static_asserts keep this code's own row declarations layout-compatible with the SDK's, so
 * pointers to them are passed straight to the system. Calls that answer with a Win32 code go
 * through Check, which names the failing call in its error.
 */
#include "helper/tunnel/iphelper/iphlp_api_win.h"

#include <cstddef>

#include "helper/platform/system_library.h"
#include "helper/platform/win_error.h"
#include "helper/tunnel/decisions/net_errors.h"

namespace vexa::helper::tunnel::iphlp {

// Our row declarations must match the system's exactly.
static_assert(sizeof(mibIpForwardRow2) == sizeof(MIB_IPFORWARD_ROW2));
// Whole rows are checked by size, and individual offsets are checked at the fields the tunnel code
// reads or writes.
static_assert(offsetof(mibIpForwardRow2, NextHop) == offsetof(MIB_IPFORWARD_ROW2, NextHop));
static_assert(offsetof(mibIpForwardRow2, Metric) == offsetof(MIB_IPFORWARD_ROW2, Metric));
static_assert(offsetof(mibIpForwardRow2, Origin) == offsetof(MIB_IPFORWARD_ROW2, Origin));
static_assert(offsetof(mibIpForwardTable2, Table) == offsetof(MIB_IPFORWARD_TABLE2, Table));
static_assert(sizeof(sockaddrInet) == sizeof(SOCKADDR_INET));
static_assert(sizeof(mibUnicastIpAddressRow) == sizeof(MIB_UNICASTIPADDRESS_ROW));
static_assert(offsetof(mibUnicastIpAddressRow, DadState) == offsetof(MIB_UNICASTIPADDRESS_ROW, DadState));
static_assert(sizeof(mibIpInterfaceRow) == sizeof(MIB_IPINTERFACE_ROW));
static_assert(offsetof(mibIpInterfaceRow, NlMtu) == offsetof(MIB_IPINTERFACE_ROW, NlMtu));
static_assert(offsetof(mibIpInterfaceRow, UseAutomaticMetric) == offsetof(MIB_IPINTERFACE_ROW, UseAutomaticMetric));
static_assert(sizeof(mibIfRow2) == sizeof(MIB_IF_ROW2));
static_assert(offsetof(mibIfRow2, OperStatus) == offsetof(MIB_IF_ROW2, OperStatus));
static_assert(offsetof(mibIfRow2, MediaConnectState) == offsetof(MIB_IF_ROW2, MediaConnectState));

namespace {

using platform::SystemFunction;

// Defines `<name>Fn()`, whose static is constructed on the first call. C++ makes that
// initialisation thread-safe.
#define VEXA_IPHLP(name, signature)                             \
  SystemFunction<signature>& name##Fn() {                       \
    static SystemFunction<signature> f(L"iphlpapi.dll", #name); \
    return f;                                                   \
  }

VEXA_IPHLP(GetAdaptersAddresses, ULONG WINAPI(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG))
VEXA_IPHLP(GetIfEntry2, DWORD WINAPI(mibIfRow2*))
VEXA_IPHLP(GetIfEntry2Ex, DWORD WINAPI(DWORD, mibIfRow2*))
VEXA_IPHLP(ConvertInterfaceIndexToLuid, DWORD WINAPI(ULONG, uint64_t*))
VEXA_IPHLP(ConvertInterfaceLuidToGuid, DWORD WINAPI(const uint64_t*, GUID*))
VEXA_IPHLP(InitializeUnicastIpAddressEntry, VOID WINAPI(mibUnicastIpAddressRow*))
VEXA_IPHLP(CreateUnicastIpAddressEntry, DWORD WINAPI(const mibUnicastIpAddressRow*))
VEXA_IPHLP(DeleteUnicastIpAddressEntry, DWORD WINAPI(const mibUnicastIpAddressRow*))
VEXA_IPHLP(InitializeIpInterfaceEntry, VOID WINAPI(mibIpInterfaceRow*))
VEXA_IPHLP(GetIpInterfaceEntry, DWORD WINAPI(mibIpInterfaceRow*))
VEXA_IPHLP(SetIpInterfaceEntry, DWORD WINAPI(mibIpInterfaceRow*))
VEXA_IPHLP(GetIpForwardTable2, DWORD WINAPI(USHORT, mibIpForwardTable2**))
VEXA_IPHLP(FreeMibTable, VOID WINAPI(PVOID))
VEXA_IPHLP(InitializeIpForwardEntry, VOID WINAPI(mibIpForwardRow2*))
VEXA_IPHLP(CreateIpForwardEntry2, DWORD WINAPI(const mibIpForwardRow2*))
VEXA_IPHLP(DeleteIpForwardEntry2, DWORD WINAPI(const mibIpForwardRow2*))

#undef VEXA_IPHLP

vexa::Status Check(const char* call, DWORD rc) {
  // Only NO_ERROR counts as success; every other code becomes an error named after the call.
  if (rc == NO_ERROR) return vexa::Status::Ok();
  return platform::WinError(call, rc);
}

// Calls a bound function that answers with a Win32 code; a failure names the call.
template <typename Fn, typename... Args>
vexa::Status CallChecked(SystemFunction<Fn>& bound, const char* call, Args... args) {
  // A function that cannot be bound returns its binding error before any argument is used.
  auto fn = bound.Get();
  if (!fn) return fn.error();
  return Check(call, (*fn)(args...));
}

// Calls a bound Initialize... function, which has no result.
template <typename Fn, typename Row>
vexa::Status Initialize(SystemFunction<Fn>& bound, Row& row) {
  auto fn = bound.Get();
  // The Initialize functions return nothing, so only a missing binding can make this fail.
  if (!fn) return fn.error();
  (*fn)(&row);
  return vexa::Status::Ok();
}

// Prefix lists are included, and the listing is asked for interfaces of every kind.
constexpr ULONG kAdapterFlags = GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_ALL_INTERFACES;  // 0x110
// This is only the first guess; the call reports the size it needs when the guess is too small.
constexpr ULONG kInitialAdapterBuffer = 15000;

}  // namespace

vexa::Result<AdapterList> GetAdaptersAddresses() {
  auto fn = GetAdaptersAddressesFn().Get();
  if (!fn) return fn.error();
  AdapterList list;
  ULONG size = kInitialAdapterBuffer;
  while (true) {
    // assign resizes the buffer to the requested size and zeroes it before each attempt.
    list.buffer.assign(size, 0);
    ULONG rc =
        (*fn)(AF_UNSPEC, kAdapterFlags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(list.buffer.data()), &size);
    // The loop repeats with the reported size until the list fits; the number of retries is not
    // bounded.
    if (rc == ERROR_BUFFER_OVERFLOW) continue;  // `size` now holds what the call asked for
    if (rc == ERROR_NO_DATA) {
      // No adapters yields an empty list, not an error.
      list.buffer.clear();
      return list;
    }
    if (rc != NO_ERROR) return platform::WinError("GetAdaptersAddresses", rc);
    return list;
  }
}

vexa::Status GetIfEntry2(mibIfRow2& row) {
  // GetIfEntry2Ex at level 0 is preferred. When it cannot be bound, GetIfEntry2 is used instead
  // and Ex's binding error is dropped.
  if (auto ex = GetIfEntry2ExFn().Get()) return Check("GetIfEntry2Ex", (**ex)(0 /*MibIfEntryNormal*/, &row));
  auto fn = GetIfEntry2Fn().Get();
  if (!fn) return fn.error();
  return Check("GetIfEntry2", (*fn)(&row));
}

vexa::Result<uint64_t> ConvertInterfaceIndexToLuid(uint32_t index) {
  auto fn = ConvertInterfaceIndexToLuidFn().Get();
  if (!fn) return fn.error();
  uint64_t luid = 0;
  // The LUID is returned only when the call succeeds; on failure the call's named error is
  // returned.
  if (auto st = Check("ConvertInterfaceIndexToLuid", (*fn)(index, &luid)); !st) return st.error();
  return luid;
}

vexa::Result<GUID> ConvertInterfaceLuidToGuid(uint64_t luid) {
  auto fn = ConvertInterfaceLuidToGuidFn().Get();
  if (!fn) return fn.error();
  GUID guid{};
  // As above: the GUID is returned only when the call succeeded.
  if (auto st = Check("ConvertInterfaceLuidToGuid", (*fn)(&luid, &guid)); !st) return st.error();
  return guid;
}

vexa::Status InitializeUnicastIpAddressEntry(mibUnicastIpAddressRow& row) {
  return Initialize(InitializeUnicastIpAddressEntryFn(), row);
}

vexa::Status CreateUnicastIpAddressEntry(const mibUnicastIpAddressRow& row) {
  return CallChecked(CreateUnicastIpAddressEntryFn(), "CreateUnicastIpAddressEntry", &row);
}

vexa::Status DeleteUnicastIpAddressEntry(const mibUnicastIpAddressRow& row) {
  return CallChecked(DeleteUnicastIpAddressEntryFn(), "DeleteUnicastIpAddressEntry", &row);
}

vexa::Status InitializeIpInterfaceEntry(mibIpInterfaceRow& row) {
  return Initialize(InitializeIpInterfaceEntryFn(), row);
}

vexa::Status GetIpInterfaceEntry(mibIpInterfaceRow& row) {
  return CallChecked(GetIpInterfaceEntryFn(), "GetIpInterfaceEntry", &row);
}

vexa::Status SetIpInterfaceEntry(mibIpInterfaceRow& row) {
  return CallChecked(SetIpInterfaceEntryFn(), "SetIpInterfaceEntry", &row);
}

void MibTableDeleter::operator()(mibIpForwardTable2* table) const {
  // A null table is ignored. If FreeMibTable cannot be bound, the table is left unreleased;
  // GetIpForwardTable2 checks that binding before it hands out any table.
  if (table == nullptr) return;
  if (auto fn = FreeMibTableFn().Get()) (*fn)(table);
}

vexa::Result<ForwardTable> GetIpForwardTable2(uint16_t family) {
  auto fn = GetIpForwardTable2Fn().Get();
  if (!fn) return fn.error();
  // FreeMibTable is bound first: a table that could not be released is never taken.
  if (auto free = FreeMibTableFn().Get(); !free) return free.error();
  mibIpForwardTable2* table = nullptr;
  // On failure no table is wrapped, so the deleter never runs.
  if (auto st = Check("GetIpForwardTable2", (*fn)(family, &table)); !st) return st.error();
  // The ForwardTable owns the table from here on and releases it through MibTableDeleter.
  return ForwardTable(table);
}

vexa::Status InitializeIpForwardEntry(mibIpForwardRow2& row) { return Initialize(InitializeIpForwardEntryFn(), row); }

vexa::Status CreateIpForwardEntry2(const mibIpForwardRow2& row) {
  return CallChecked(CreateIpForwardEntry2Fn(), "CreateIpForwardEntry2", &row);
}

vexa::Status DeleteIpForwardEntry2(const mibIpForwardRow2& row) {
  return CallChecked(DeleteIpForwardEntry2Fn(), "DeleteIpForwardEntry2", &row);
}

}  // namespace vexa::helper::tunnel::iphlp
