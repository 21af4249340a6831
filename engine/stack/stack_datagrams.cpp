// The stack's datagrams that do not fit the link: fragments from the client put
// together, datagrams for the client cut into fragments, and ICMP errors for datagrams
// nothing will carry.
#include <algorithm>

#include "engine/header/icmp.h"
#include "engine/header/ip_fragment.h"
#include "engine/network/destination_filter.h"
#include "engine/stack/stack.h"

namespace vexa::engine {

void Stack::OnFragment(std::span<const uint8_t> packet) {
  IpFragment fragment;
  if (DropReason r = ParseFragment(packet, fragment); r != DropReason::kNone) return Drop(r);
  if (DropReason r = ClassifyDestination(fragment.src, fragment.dst, config_.ipv4_prefix); r != DropReason::kNone)
    return Drop(r);
  uint64_t dropped_before = reassembler_.dropped();
  auto outcome = reassembler_.Add(fragment, Now(), reassembled_);
  // Also those of datagrams given up meanwhile (timed out, or pushed out of memory).
  auto& dropped = stats_.dropped[size_t(DropReason::kFragment)];
  dropped.store(dropped.load(std::memory_order_relaxed) + (reassembler_.dropped() - dropped_before),
                std::memory_order_relaxed);
  if (outcome != Reassembler::Outcome::kComplete) return;
  Count(stats_.ip_reassembled);
  IpPacket ip;
  ip.src = reassembled_.src;
  ip.dst = reassembled_.dst;
  ip.protocol = reassembled_.protocol;
  size_t offset = 0;
  std::span<const uint8_t> payload(reassembled_.payload);
  if (ip.src.v6) {
    // The fragmentable part may begin with destination options.
    if (DropReason r = SkipIpv6Extensions(payload, ip.protocol, offset); r != DropReason::kNone) return Drop(r);
  }
  ip.payload = payload.subspan(offset);
  Dispatch(ip);
}

void Stack::WriteUdpToClient(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> data) {
  size_t ip_len = IpHeaderSize(to.addr.v6);
  if (ip_len + kUdpHeaderSize + data.size() <= config_.tcp.mtu) {
    size_t n = BuildUdp(Scratch(), from, to, data);
    if (n) Transmit(Scratch().subspan(0, n));
    return;
  }
  datagram_scratch_.resize(ip_len + kUdpHeaderSize + data.size());
  size_t n = BuildUdp(datagram_scratch_, from, to, data);
  if (!n) return Drop(DropReason::kTruncated);  // over 64 KiB: no IP datagram can carry it
  TransmitFragments(from.addr, to.addr, kProtoUdp,
                    std::span<const uint8_t>(datagram_scratch_).subspan(ip_len, n - ip_len));
}

void Stack::TransmitFragments(const IpAddress& src, const IpAddress& dst, uint8_t protocol,
                              std::span<const uint8_t> payload) {
  uint32_t id = ++fragment_id_;
  size_t step = FragmentDataSize(src.v6, config_.tcp.mtu);
  for (size_t offset = 0; offset < payload.size(); offset += step) {
    auto piece = payload.subspan(offset, std::min(step, payload.size() - offset));
    bool more = offset + piece.size() < payload.size();
    size_t n = BuildFragment(Scratch(), src, dst, protocol, id, offset, more, piece);
    if (n) Transmit(Scratch().subspan(0, n));
  }
  Count(stats_.ip_fragmented);
}

void Stack::UdpUnreachable(const Endpoint& client, const Endpoint& destination, std::span<const uint8_t> data) {
  if (stopped_ || client.addr.v6 != destination.addr.v6 || !icmp_limit_.Allow(Now())) return;
  // The error quotes the datagram as the client sent it (as far as it goes).
  datagram_scratch_.resize(IpHeaderSize(client.addr.v6) + kUdpHeaderSize + data.size());
  size_t n = BuildUdp(datagram_scratch_, client, destination, data);
  if (!n) return;
  size_t m =
      BuildPortUnreachable(Scratch(), destination.addr, std::span<const uint8_t>(datagram_scratch_).subspan(0, n));
  if (!m) return;
  Count(stats_.icmp_unreachable);
  Transmit(Scratch().subspan(0, m));
}

}  // namespace vexa::engine
