#pragma once
// What the stack's tests share: a device that keeps every packet the stack sends,
// those packets parsed, and builders for the packets a client sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/header/ip_fragment.h"
#include "engine/header/packet.h"
#include "engine/link/packet_device.h"
#include "engine/network/reassembly.h"

namespace vexa::engine::test_support {

struct FakeDevice final : PacketDevice {
  std::string name_ = "fake0";
  std::deque<std::vector<uint8_t>> sent;
  // Takes packets built in place as well (as Wintun's ring does); they join `sent`.
  bool in_place = false;
  size_t sent_in_place = 0;
  bool allocated_ = false;
  const std::string& name() const override { return name_; }
  bool sends_in_place() const override { return in_place; }
  std::span<uint8_t> AllocateInPlace(size_t size) override {
    EXPECT_FALSE(allocated_) << "room allocated twice before it was sent";
    allocated_ = true;
    pending_.assign(size, 0xee);  // what the stack leaves unwritten shows
    return pending_;
  }
  void SendInPlace(std::span<uint8_t> packet) override {
    EXPECT_TRUE(allocated_);
    EXPECT_EQ(packet.data(), pending_.data());
    allocated_ = false;
    sent.emplace_back(packet.begin(), packet.end());
    ++sent_in_place;
  }
  std::vector<uint8_t> pending_;
  // A device whose ring is full: the test says when, and when it drained.
  bool congested_ = false;
  uint64_t send_drops_ = 0;
  DeviceCallbacks callbacks;
  bool congested() const override { return congested_; }
  uint64_t send_drops() const override { return send_drops_; }
  void Start(asio::io_context&, DeviceCallbacks c) override { callbacks = std::move(c); }
  void Send(const OutPacket& p) override {
    std::vector<uint8_t> b(p.head.begin(), p.head.end());
    for (const auto& piece : p.body) b.insert(b.end(), piece.begin(), piece.end());
    sent.push_back(std::move(b));
  }
  void Stop() override {}
};

// One packet the stack sent towards the client, parsed (its bytes copied); a fragment
// shows its IP header's protocol and no transport.
struct Out {
  uint8_t protocol = 0;
  Endpoint src, dst;
  TcpSegment tcp;
  std::vector<uint8_t> data;
};

inline Out Parse(const std::vector<uint8_t>& bytes) {
  Out o;
  IpPacket ip;
  EXPECT_EQ(ParseIp(bytes, ip), DropReason::kNone);
  o.protocol = ip.protocol;
  if (ip.protocol == kProtoTcp) {
    EXPECT_EQ(ParseTcp(ip, o.tcp), DropReason::kNone);
    o.src = {ip.src, o.tcp.src_port};
    o.dst = {ip.dst, o.tcp.dst_port};
    o.data.assign(o.tcp.data.begin(), o.tcp.data.end());
    o.tcp.data = {};
  } else if (ip.protocol == kProtoUdp) {
    UdpDatagram d;
    EXPECT_EQ(ParseUdp(ip, d), DropReason::kNone);
    o.src = {ip.src, d.src_port};
    o.dst = {ip.dst, d.dst_port};
    o.data.assign(d.data.begin(), d.data.end());
  } else {
    // ICMP: the addresses, and the message from its type on.
    o.src = {ip.src, 0};
    o.dst = {ip.dst, 0};
    o.data.assign(ip.payload.begin(), ip.payload.end());
  }
  return o;
}

inline std::vector<uint8_t> ClientTcp(const Endpoint& from, const Endpoint& to, uint8_t flags, uint32_t seq,
                                      uint32_t ack, std::span<const uint8_t> data = {}, uint16_t window = 65535) {
  TcpBuildSpec spec;
  spec.src = from;
  spec.dst = to;
  spec.fields = {seq, ack, flags, window, uint16_t(flags & kSyn ? 1460 : 0)};
  std::vector<uint8_t> p(100 + data.size());
  p.resize(BuildTcp(p, spec, data));
  return p;
}

inline std::vector<uint8_t> ClientUdp(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> data) {
  std::vector<uint8_t> p(100 + data.size());
  p.resize(BuildUdp(p, from, to, data));
  return p;
}

// The same datagram cut into fragments for a link of `mtu` (as a client's system, or the
// stack, sends one that does not fit), first to last.
inline std::vector<std::vector<uint8_t>> ClientUdpFragments(const Endpoint& from, const Endpoint& to,
                                                            std::span<const uint8_t> data, size_t mtu,
                                                            uint32_t id = 77) {
  std::vector<uint8_t> whole = ClientUdp(from, to, data);
  size_t ip = IpHeaderSize(from.addr.v6);
  std::span<const uint8_t> payload(whole.data() + ip, whole.size() - ip);
  std::vector<std::vector<uint8_t>> out;
  size_t step = FragmentDataSize(from.addr.v6, mtu);
  for (size_t at = 0; at < payload.size(); at += step) {
    auto piece = payload.subspan(at, std::min(step, payload.size() - at));
    std::vector<uint8_t> f(mtu + 64);
    f.resize(BuildFragment(f, from.addr, to.addr, kProtoUdp, id, at, at + piece.size() < payload.size(), piece));
    out.push_back(std::move(f));
  }
  return out;
}

// Puts fragments the stack sent back together; nullopt unless they make one datagram.
inline std::optional<Reassembler::Datagram> Reassemble(const std::deque<std::vector<uint8_t>>& packets) {
  Reassembler r;
  Reassembler::Datagram d;
  for (const auto& p : packets) {
    IpFragment f;
    if (ParseFragment(p, f) != DropReason::kNone) return std::nullopt;
    if (r.Add(f, TimePoint{}, d) == Reassembler::Outcome::kComplete) return d;
  }
  return std::nullopt;
}

}  // namespace vexa::engine::test_support
