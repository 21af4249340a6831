#pragma once
// IP Helper, one function per call, each bound by name from the system folder's
// iphlpapi.dll at first use (a missing library or function is an error like any other).
// Non-zero results become errors carrying the Windows code; the create calls answer
// kErrorAlreadyExists (183) and the delete calls kErrorNotFound (1168) as themselves.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>
#include <vector>

#include "common/error.h"
#include "helper/tunnel/iphelper/iphlp_rows.h"

namespace vexa::helper::tunnel::iphlp {

// The adapter chain of GetAdaptersAddresses(AF_UNSPEC, INCLUDE_PREFIX | INCLUDE_ALL_INTERFACES),
// owned by the returned buffer.
struct AdapterList {
  std::vector<unsigned char> buffer;
  const IP_ADAPTER_ADDRESSES* First() const {
    return buffer.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
  }
};
vexa::Result<AdapterList> GetAdaptersAddresses();

vexa::Status GetIfEntry2(mibIfRow2& row);  // GetIfEntry2Ex(MibIfEntryNormal) when offered
vexa::Result<uint64_t> ConvertInterfaceIndexToLuid(uint32_t index);
vexa::Result<GUID> ConvertInterfaceLuidToGuid(uint64_t luid);

vexa::Status InitializeUnicastIpAddressEntry(mibUnicastIpAddressRow& row);
vexa::Status CreateUnicastIpAddressEntry(const mibUnicastIpAddressRow& row);
vexa::Status DeleteUnicastIpAddressEntry(const mibUnicastIpAddressRow& row);

vexa::Status InitializeIpInterfaceEntry(mibIpInterfaceRow& row);
vexa::Status GetIpInterfaceEntry(mibIpInterfaceRow& row);
vexa::Status SetIpInterfaceEntry(mibIpInterfaceRow& row);

// A forward table from GetIpForwardTable2, released with FreeMibTable.
struct MibTableDeleter {
  void operator()(mibIpForwardTable2* table) const;
};
using ForwardTable = std::unique_ptr<mibIpForwardTable2, MibTableDeleter>;
vexa::Result<ForwardTable> GetIpForwardTable2(uint16_t family);
vexa::Status InitializeIpForwardEntry(mibIpForwardRow2& row);
vexa::Status CreateIpForwardEntry2(const mibIpForwardRow2& row);
vexa::Status DeleteIpForwardEntry2(const mibIpForwardRow2& row);

}  // namespace vexa::helper::tunnel::iphlp
