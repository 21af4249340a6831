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

struct NullOutput : vexa::engine::TcpOutput {
  std::vector<uint8_t> scratch = std::vector<uint8_t>(70000);
  void Transmit(std::span<const uint8_t> p) override {
    vexa::engine::IpPacket ip;  // what the stack sends must itself parse
    if (vexa::engine::ParseIp(p, ip) != vexa::engine::DropReason::kNone) __builtin_trap();
  }
  std::span<uint8_t> Scratch() override { return scratch; }
  void RequestFlush(vexa::engine::TcpConnection& c) override { c.flush_requested = true; }
  void DeadlineChanged(vexa::engine::TcpConnection&) override {}
};

// Random bytes almost never carry valid checksums; repair them in a copy so the
// fuzzer also reaches the transport parsers and the TCP state machine.
void RepairChecksums(std::vector<uint8_t>& p) {
  using vexa::engine::ChecksumAdd;
  using vexa::engine::ChecksumFinish;
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    size_t ihl = size_t(p[0] & 15) * 4;
    if (ihl >= 20 && ihl <= p.size()) {
      p[10] = p[11] = 0;
      uint16_t c = ChecksumFinish(ChecksumAdd(0, {p.data(), ihl}));
      p[10] = uint8_t(c >> 8);
      p[11] = uint8_t(c);
    }
  }
  vexa::engine::IpPacket ip;
  if (vexa::engine::ParseIp(p, ip) != vexa::engine::DropReason::kNone) return;
  size_t off = size_t(ip.payload.data() - p.data());
  size_t len = ip.payload.size();
  size_t field = ip.protocol == vexa::engine::kProtoTcp ? 16 : ip.protocol == vexa::engine::kProtoUdp ? 6 : 0;
  if (!field || len < field + 2) return;
  if (ip.protocol == vexa::engine::kProtoUdp) len = std::min<size_t>(len, size_t(p[off + 4]) << 8 | p[off + 5]);
  p[off + field] = p[off + field + 1] = 0;
  uint32_t sum = ChecksumAdd(0, {ip.src.bytes.data(), ip.src.size()});
  sum = ChecksumAdd(sum, {ip.dst.bytes.data(), ip.dst.size()});
  sum += ip.protocol + uint32_t(len & 0xffff) + uint32_t(len >> 16);
  uint16_t c = ChecksumFinish(ChecksumAdd(sum, {p.data() + off, len}));
  p[off + field] = uint8_t(c >> 8);
  p[off + field + 1] = uint8_t(c);
}

void Exercise(std::span<const uint8_t> bytes) {
  vexa::engine::IpPacket ip;
  if (vexa::engine::ParseIp(bytes, ip) == vexa::engine::DropReason::kNone) {
    if (ip.protocol == vexa::engine::kProtoTcp) {
      vexa::engine::TcpSegment seg;
      if (vexa::engine::ParseTcp(ip, seg) == vexa::engine::DropReason::kNone && (seg.flags & vexa::engine::kSyn)) {
        // Open a connection from this SYN, then replay the same bytes as a follow-up.
        NullOutput out;
        vexa::engine::FlowKey key{{ip.src, seg.src_port}, {ip.dst, seg.dst_port}};
        vexa::engine::TcpConfig config;
        if (seg.window & 1) config.max_super_packet = 65535;  // the super-packet path too
        vexa::engine::TcpConnection conn(key, seg, config, 1, out);
        auto now = vexa::engine::TimePoint{};
        conn.Accept(now);
        seg.flags = uint8_t(seg.flags & ~vexa::engine::kSyn) | vexa::engine::kAck;
        seg.ack = 2;
        conn.OnSegment(seg, now);
        // Echo the payload back a few times: packets are built from queue pieces.
        for (int i = 0; i < 4; ++i) conn.Send(seg.data);
        conn.Flush(now);
        conn.OnTimer(now + std::chrono::seconds(5));
      }
    } else if (ip.protocol == vexa::engine::kProtoUdp) {
      vexa::engine::UdpDatagram d;
      (void)vexa::engine::ParseUdp(ip, d);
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
  vexa::engine::SocksReply reply;
  (void)vexa::engine::ParseReply(bytes, reply);
  vexa::engine::Endpoint from;
  std::span<const uint8_t> payload;
  (void)vexa::engine::ParseUdpDatagram(bytes, from, payload);
  return 0;
}
