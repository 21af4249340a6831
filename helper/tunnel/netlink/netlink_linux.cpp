/*
 * A small rtnetlink client. NetlinkRequest lays out one message in a byte buffer: the header
 * first, then appended attributes. NetlinkSocket stamps each request with its next sequence
 * number, sends it, then reads answers carrying that number until an acknowledgement, an error or
 * NLMSG_DONE. NetlinkAttrs indexes the attributes of one answer by type. DumpAddresses and
 * AddressText build on these to list the addresses of all interfaces.
 */
#include "helper/tunnel/netlink/netlink_linux.h"

#include <linux/if_addr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "helper/tunnel/decisions/host_address.h"

namespace vexa::helper::tunnel {

vexa::Error ErrnoError(const char* operation, int err) {
  return vexa::Error{std::string(operation) + ": " + std::strerror(err), static_cast<uint32_t>(err)};
}

// The buffer is NLMSG_SPACE (aligned) and zeroed, but nlmsg_len is the unaligned NLMSG_LENGTH;
// AddAttr realigns it. NLM_F_REQUEST is always added to the caller's flags.
NetlinkRequest::NetlinkRequest(uint16_t type, uint16_t flags, const void* header, size_t header_size)
    : buffer_(NLMSG_SPACE(header_size), 0) {
  auto* h = Header();
  h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(header_size));
  h->nlmsg_type = type;
  h->nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST);
  std::memcpy(NLMSG_DATA(h), header, header_size);
}

// Appends at the aligned end of the message. For example, a 5-byte payload gets rta_len 9 but
// takes RTA_SPACE 12 bytes, and resize zeroes the padding. nlmsg_len then covers that padding.
void NetlinkRequest::AddAttr(uint16_t type, const void* data, size_t size) {
  const size_t offset = NLMSG_ALIGN(Header()->nlmsg_len);
  buffer_.resize(offset + RTA_SPACE(size), 0);
  auto* attr = reinterpret_cast<rtattr*>(buffer_.data() + offset);
  attr->rta_type = type;
  attr->rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(attr), data, size);
  Header()->nlmsg_len = static_cast<uint32_t>(offset + RTA_SPACE(size));
}

// Masking with NLA_TYPE_MASK strips the nested and byte-order flag bits. The stored pointers point
// into the caller's buffer, so the result is only valid while that message is.
NetlinkAttrs NetlinkAttrs::Parse(const uint8_t* data, size_t size) {
  NetlinkAttrs out;
  auto* attr = reinterpret_cast<const rtattr*>(data);
  unsigned int remaining = static_cast<unsigned int>(size);
  for (; RTA_OK(attr, remaining); attr = RTA_NEXT(attr, remaining)) {
    const uint16_t type = attr->rta_type & NLA_TYPE_MASK;
    if (type >= out.by_type.size()) out.by_type.resize(type + 1u, {nullptr, 0});
    out.by_type[type] = {static_cast<const uint8_t*>(RTA_DATA(attr)), RTA_PAYLOAD(attr)};
  }
  return out;
}

// A missing attribute, or one shorter than 4 bytes, yields the fallback. memcpy avoids an
// unaligned read.
uint32_t NetlinkAttrs::U32(uint16_t type, uint32_t fallback) const {
  if (Size(type) < sizeof(uint32_t)) return fallback;
  uint32_t v;
  std::memcpy(&v, Data(type), sizeof v);
  return v;
}

// Absent gives "". A present value is cut at its first NUL, so the terminator the kernel sends is
// dropped.
std::string NetlinkAttrs::String(uint16_t type) const {
  if (!Has(type)) return {};
  std::string s(reinterpret_cast<const char*>(Data(type)), Size(type));
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

// Binding with port id 0 lets the kernel assign one. errno is saved before close, which may
// overwrite it.
vexa::Result<NetlinkSocket> NetlinkSocket::Open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return ErrnoError("open rtnetlink socket", errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError("bind rtnetlink socket", err);
  }
  return NetlinkSocket(fd);
}

// The moved-from object is left with fd -1, so its destructor closes nothing.
NetlinkSocket::NetlinkSocket(NetlinkSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), seq_(other.seq_) {}

NetlinkSocket& NetlinkSocket::operator=(NetlinkSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    seq_ = other.seq_;
  }
  return *this;
}

NetlinkSocket::~NetlinkSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Pre-increment makes the first request sequence 1; Execute and Dump then wait for answers with
// seq_. sendto is retried when a signal interrupts it. A zero port id in the destination addresses
// the kernel.
vexa::Status NetlinkSocket::Send(NetlinkRequest& request, const char* operation) {
  auto* h = request.Header();
  h->nlmsg_seq = ++seq_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd_, h, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ErrnoError(operation, errno);
  return vexa::Status::Ok();
}

namespace {
// Reads answers to `seq` until `done` says the exchange is complete.
template <typename OnMessage>
vexa::Status ReadAnswers(int fd, uint32_t seq, const char* operation, OnMessage on_message) {
  // One recv returns one datagram of up to 64 KiB, which may hold several messages.
  std::vector<uint8_t> buffer(1 << 16);
  while (true) {
    ssize_t n;
    do {
      n = ::recv(fd, buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ErrnoError(operation, errno);
    unsigned int remaining = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
      // Answers to earlier requests on the same socket carry an older sequence and are skipped.
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return vexa::Status::Ok();
      // An error message with code 0 is an acknowledgement. Otherwise the code is a negative
      // errno, negated here.
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        if (e->error != 0) return ErrnoError(operation, -e->error);
        return vexa::Status::Ok();
      }
      on_message(*h);
    }
  }
}
}  // namespace

// NLM_F_ACK makes the kernel answer even a success with an error message of code 0, which is what
// stops ReadAnswers.
vexa::Status NetlinkSocket::Execute(NetlinkRequest& request, const char* operation) {
  request.Header()->nlmsg_flags |= NLM_F_ACK;
  if (auto st = Send(request, operation); !st) return st;
  // Execute has no use for other answer messages, so they are dropped.
  return ReadAnswers(fd_, seq_, operation, [](const nlmsghdr&) {});
}

// A dump ends on NLMSG_DONE. An error message ends it early, and the messages already handed to
// on_message stay delivered.
vexa::Status NetlinkSocket::Dump(NetlinkRequest& request, const char* operation,
                                 const std::function<void(const nlmsghdr&)>& on_message) {
  request.Header()->nlmsg_flags |= NLM_F_DUMP;
  if (auto st = Send(request, operation); !st) return st;
  return ReadAnswers(fd_, seq_, operation, on_message);
}

// Any other family, or too few bytes, gives "", which callers treat as "skip this entry".
std::string AddressText(int family, const uint8_t* data, size_t size) {
  if (family == AF_INET && size >= 4) return IpAddress::V4(data).ToString();
  // An IPv4-mapped address is written as the IPv4 address it carries.
  if (family == AF_INET6 && size >= 16) return IpAddress::V6(data).Unmapped().ToString();
  return {};
}

// One request with AF_UNSPEC lists both IPv4 and IPv6 addresses of all interfaces.
vexa::Result<std::vector<LinuxAddress>> DumpAddresses(NetlinkSocket& nl) {
  ifaddrmsg req{};
  req.ifa_family = AF_UNSPEC;
  NetlinkRequest request(RTM_GETADDR, 0, &req, sizeof req);
  std::vector<LinuxAddress> out;
  auto st = nl.Dump(request, "list addresses", [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWADDR) return;
    auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
    auto attrs = NetlinkAttrs::Parse(reinterpret_cast<const uint8_t*>(IFA_RTA(ifa)), IFA_PAYLOAD(&h));
    // IFA_LOCAL, when present, is the interface's own address; IFA_ADDRESS can be the peer on
    // point-to-point links.
    const uint16_t which = attrs.Has(IFA_LOCAL) ? IFA_LOCAL : IFA_ADDRESS;
    std::string text = AddressText(ifa->ifa_family, attrs.Data(which), attrs.Size(which));
    if (text.empty()) return;
    out.push_back({ifa->ifa_index, ifa->ifa_family, {text, ifa->ifa_prefixlen}});
  });
  if (!st) return st.error();
  return out;
}

}  // namespace vexa::helper::tunnel
