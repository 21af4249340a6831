#pragma once
// A minimal rtnetlink client: one socket per object, in the network namespace of the
// thread that opens it; requests are built attribute by attribute and answered either
// by an acknowledgement or by a dump. Move-only; closes its socket.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "helper/tunnel/decisions/net_interfaces.h"

namespace vexa::helper::tunnel {

// One request message under construction.
class NetlinkRequest {
 public:
  NetlinkRequest(uint16_t type, uint16_t flags, const void* header, size_t header_size);
  void AddAttr(uint16_t type, const void* data, size_t size);
  void AddU32(uint16_t type, uint32_t value) { AddAttr(type, &value, sizeof value); }
  void AddString(uint16_t type, const std::string& value) { AddAttr(type, value.c_str(), value.size() + 1); }
  nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(buffer_.data()); }

 private:
  std::vector<uint8_t> buffer_;
};

// The attributes of one message, by type (later duplicates win).
struct NetlinkAttrs {
  std::vector<std::pair<const uint8_t*, size_t>> by_type;  // indexed by attribute type
  static NetlinkAttrs Parse(const uint8_t* data, size_t size);
  const uint8_t* Data(uint16_t type) const { return type < by_type.size() ? by_type[type].first : nullptr; }
  size_t Size(uint16_t type) const { return type < by_type.size() ? by_type[type].second : 0; }
  bool Has(uint16_t type) const { return Data(type) != nullptr; }
  uint32_t U32(uint16_t type, uint32_t fallback = 0) const;
  std::string String(uint16_t type) const;
};

class NetlinkSocket {
 public:
  static vexa::Result<NetlinkSocket> Open();
  NetlinkSocket(NetlinkSocket&& other) noexcept;
  NetlinkSocket& operator=(NetlinkSocket&& other) noexcept;
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  ~NetlinkSocket();

  // Sends a request that expects an acknowledgement; the kernel's error becomes an
  // Error whose code is the errno value.
  vexa::Status Execute(NetlinkRequest& request, const char* operation);
  // Sends a dump request and hands every answer message to `on_message`.
  vexa::Status Dump(NetlinkRequest& request, const char* operation,
                    const std::function<void(const nlmsghdr&)>& on_message);

 private:
  explicit NetlinkSocket(int fd) : fd_(fd) {}
  vexa::Status Send(NetlinkRequest& request, const char* operation);
  int fd_ = -1;
  uint32_t seq_ = 0;
};

// One unicast address of an interface, as RTM_GETADDR reports it (IFA_LOCAL, else
// IFA_ADDRESS).
struct LinuxAddress {
  uint32_t index;
  int family;
  IfAddress address;
};
vexa::Result<std::vector<LinuxAddress>> DumpAddresses(NetlinkSocket& nl);
// Text of a raw address of `family` (AF_INET / AF_INET6); "" when too short.
std::string AddressText(int family, const uint8_t* data, size_t size);

// "<operation>: <strerror(err)>" with the errno as code.
vexa::Error ErrnoError(const char* operation, int err);

}  // namespace vexa::helper::tunnel
