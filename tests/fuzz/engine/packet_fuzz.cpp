// Feeds arbitrary bytes to the packet parsers and, when a TCP segment parses, through
// a connection's state machine: nothing may crash, read out of bounds or loop.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/header/packet.h"
#include "engine/socks5/protocol.h"
#include "engine/tcp/connection.h"

namespace {

struct NullOutput : vexatun::TcpOutput {
  std::vector<uint8_t> scratch = std::vector<uint8_t>(70000);
  void Transmit(std::span<const uint8_t> p) override {
    vexatun::IpPacket ip;  // what the stack sends must itself parse
    if (vexatun::ParseIp(p, ip) != vexatun::DropReason::kNone) __builtin_trap();
  }
  std::span<uint8_t> Scratch() override { return scratch; }
  void RequestFlush(vexatun::TcpConnection& c) override { c.flush_requested = true; }
  void DeadlineChanged(vexatun::TcpConnection&) override {}
};

// Random bytes almost never carry valid checksums; repair them in a copy so the
// fuzzer also reaches the transport parsers and the TCP state machine.
void RepairChecksums(std::vector<uint8_t>& p) {
  using vexatun::ChecksumAdd;
  using vexatun::ChecksumFinish;
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    size_t ihl = size_t(p[0] & 15) * 4;
    if (ihl >= 20 && ihl <= p.size()) {
      p[10] = p[11] = 0;
      uint16_t c = ChecksumFinish(ChecksumAdd(0, {p.data(), ihl}));
      p[10] = uint8_t(c >> 8);
      p[11] = uint8_t(c);
    }
  }
  vexatun::IpPacket ip;
  if (vexatun::ParseIp(p, ip) != vexatun::DropReason::kNone) return;
  size_t off = size_t(ip.payload.data() - p.data());
  size_t len = ip.payload.size();
  size_t field = ip.protocol == vexatun::kProtoTcp ? 16 : ip.protocol == vexatun::kProtoUdp ? 6 : 0;
  if (!field || len < field + 2) return;
  if (ip.protocol == vexatun::kProtoUdp) len = std::min<size_t>(len, size_t(p[off + 4]) << 8 | p[off + 5]);
  p[off + field] = p[off + field + 1] = 0;
  uint32_t sum = ChecksumAdd(0, {ip.src.bytes.data(), ip.src.size()});
  sum = ChecksumAdd(sum, {ip.dst.bytes.data(), ip.dst.size()});
  sum += ip.protocol + uint32_t(len & 0xffff) + uint32_t(len >> 16);
  uint16_t c = ChecksumFinish(ChecksumAdd(sum, {p.data() + off, len}));
  p[off + field] = uint8_t(c >> 8);
  p[off + field + 1] = uint8_t(c);
}

void Exercise(std::span<const uint8_t> bytes) {
  vexatun::IpPacket ip;
  if (vexatun::ParseIp(bytes, ip) == vexatun::DropReason::kNone) {
    if (ip.protocol == vexatun::kProtoTcp) {
      vexatun::TcpSegment seg;
      if (vexatun::ParseTcp(ip, seg) == vexatun::DropReason::kNone && (seg.flags & vexatun::kSyn)) {
        // Open a connection from this SYN, then replay the same bytes as a follow-up.
        NullOutput out;
        vexatun::FlowKey key{{ip.src, seg.src_port}, {ip.dst, seg.dst_port}};
        vexatun::TcpConfig config;
        if (seg.window & 1) config.max_super_packet = 65535;  // the super-packet path too
        vexatun::TcpConnection conn(key, seg, config, 1, out);
        auto now = vexatun::TimePoint{};
        conn.Accept(now);
        seg.flags = uint8_t(seg.flags & ~vexatun::kSyn) | vexatun::kAck;
        seg.ack = 2;
        conn.OnSegment(seg, now);
        // Echo the payload back a few times: packets are built from queue pieces.
        for (int i = 0; i < 4; ++i) conn.Send(seg.data);
        conn.Flush(now);
        conn.OnTimer(now + std::chrono::seconds(5));
      }
    } else if (ip.protocol == vexatun::kProtoUdp) {
      vexatun::UdpDatagram d;
      (void)vexatun::ParseUdp(ip, d);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  Exercise(bytes);
  std::vector<uint8_t> repaired(data, data + size);
  RepairChecksums(repaired);
  Exercise(repaired);
  vexatun::SocksReply reply;
  (void)vexatun::ParseReply(bytes, reply);
  vexatun::Endpoint from;
  std::span<const uint8_t> payload;
  (void)vexatun::ParseUdpDatagram(bytes, from, payload);
  return 0;
}
