// The stack with a fake device, a simulated clock and a scripted SOCKS5 proxy on
// loopback (served by the same event loop).
#include "engine/stack/stack.h"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <deque>

#include "engine/network/destination_filter.h"
#include "engine/platform/asio_address.h"
#include "engine/socks5/protocol.h"
#include "engine/tunnel_stack.h"
#include "tests/unit/engine/fake_device.h"
#include "tests/unit/engine/loopback_socks5.h"

namespace vexa::engine {
namespace {

using namespace std::chrono_literals;

using test_support::FakeDevice;
using test_support::Out;
using test_support::Parse;

using FakeProxy = test_support::LoopbackSocks5;

const IpAddress kClient4 = *IpAddress::Parse("172.31.0.1");
const IpAddress kTarget4 = *IpAddress::Parse("10.77.0.1");

struct StackTest : ::testing::Test {
  asio::io_context io;
  FakeDevice device;
  EngineStats stats;
  TimePoint now = TimePoint{} + 1h;
  FakeProxy proxy{io};
  StackConfig config;
  // The stack as the engine runs it (flows through the proxy), or bare with the test's
  // own TCP flows.
  std::unique_ptr<TunnelStack> tunnel;
  std::unique_ptr<Stack> bare;
  Stack* stack = nullptr;

  void Make() {
    config.clock = [this] { return now; };
    if (config.open_tcp_flow) {
      bare = std::make_unique<Stack>(io, device, config, stats);
      stack = bare.get();
    } else {
      tunnel = std::make_unique<TunnelStack>(io, device, config, RelaySettings{{FromAsio(proxy.endpoint()), {}}},
                                             std::nullopt, stats);
      stack = &tunnel->stack();
    }
    stack->Start();
  }
  void TearDown() override {
    if (stack) stack->Stop();
  }

  // Runs the event loop until `done` holds (bounded, so a fault fails instead of hanging).
  // `done` may consume what it looks at: it is asked once per round.
  template <class Pred>
  bool RunUntil(Pred done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      io.run_one_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void Settle() {
    for (int i = 0; i < 20; ++i) io.poll();
  }
  void Deliver(const std::vector<uint8_t>& packet) {
    stack->OnPacket(packet);
    stack->OnBatchEnd();
  }
  void Advance(std::chrono::milliseconds d) {
    now += d;
    stack->RunTimers();
  }
  std::vector<Out> Take() {
    std::vector<Out> out;
    for (auto& p : device.sent) out.push_back(Parse(p));
    device.sent.clear();
    return out;
  }

  static std::vector<uint8_t> Tcp(const Endpoint& from, const Endpoint& to, uint8_t flags, uint32_t seq, uint32_t ack,
                                  std::span<const uint8_t> data = {}, uint16_t window = 65535) {
    return test_support::ClientTcp(from, to, flags, seq, ack, data, window);
  }
  static std::vector<uint8_t> Udp(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> data) {
    return test_support::ClientUdp(from, to, data);
  }

  // Opens a connection through the proxy; returns the engine's initial sequence number.
  uint32_t Open(const Endpoint& client, const Endpoint& server, uint32_t isn = 1000) {
    Deliver(Tcp(client, server, kSyn, isn, 0));
    Out synack;
    EXPECT_TRUE(RunUntil([&] {
      for (auto& o : Take())
        if (o.tcp.flags == (kSyn | kAck)) {
          synack = o;
          return true;
        }
      return false;
    }));
    Deliver(Tcp(client, server, kAck, isn + 1, synack.tcp.seq + 1));
    return synack.tcp.seq;
  }
};

TEST_F(StackTest, BannerArrivingWithTheProxyReplyReachesTheClient) {
  const std::string banner = "220 mail.example ESMTP ready\r\n";
  proxy.banner.assign(banner.begin(), banner.end());
  Make();
  Endpoint client{kClient4, 40000}, server{kTarget4, 25};
  uint32_t isn = Open(client, server);
  std::string got;
  ASSERT_TRUE(RunUntil([&] {
    for (auto& o : Take()) {
      EXPECT_FALSE(o.tcp.flags & kRst) << "the connection was reset";
      if (!o.data.empty() && o.tcp.seq == isn + 1 + got.size()) got.append(o.data.begin(), o.data.end());
    }
    return got.size() >= banner.size();
  }));
  EXPECT_EQ(got, banner);
  EXPECT_EQ(stats.tcp_accepted.load(), 1u);
}

// Data reaches the client byte for byte with valid checksums, whether the device takes
// packets built in place (their checksum completed while copying) or as pieces.
TEST_F(StackTest, DownloadedDataIsTheSameWhetherPacketsAreBuiltInPlaceOrNot) {
  std::vector<uint8_t> banner(7001);
  for (size_t i = 0; i < banner.size(); ++i) banner[i] = uint8_t(i * 131 + i / 251);
  proxy.banner = banner;
  device.in_place = true;
  Make();
  Endpoint client{kClient4, 40000}, server{kTarget4, 25};
  uint32_t isn = Open(client, server);
  std::vector<uint8_t> got;
  ASSERT_TRUE(RunUntil([&] {
    for (auto& o : Take()) {
      EXPECT_FALSE(o.tcp.flags & kRst) << "the connection was reset";
      if (!o.data.empty() && o.tcp.seq == isn + 1 + got.size()) got.insert(got.end(), o.data.begin(), o.data.end());
    }
    return got.size() >= banner.size();
  }));
  EXPECT_EQ(got, banner);
  EXPECT_GE(device.sent_in_place, 5u) << "the data packets were not built in place";
}

// A steady stream re-arms the connection's timer with every segment; the heap keeps
// one entry for it.
TEST_F(StackTest, SteadyStreamKeepsOneTimerEntry) {
  Make();
  Endpoint client{kClient4, 40001}, server{kTarget4, 443};
  uint32_t isn = Open(client, server);
  ASSERT_TRUE(RunUntil([&] { return !proxy.connections.empty(); }));
  auto& upstream = *proxy.connections.back();
  std::vector<uint8_t> tick(100, 'x');
  uint32_t delivered = 0;
  size_t most = 0;
  for (int i = 0; i < 2000; ++i) {
    asio::write(upstream, asio::buffer(tick));
    ASSERT_TRUE(RunUntil([&] {
      for (auto& o : Take())
        if (o.tcp.seq == isn + 1 + delivered) delivered += uint32_t(o.data.size());
      return delivered == (i + 1) * tick.size();
    })) << "at send "
        << i;
    Deliver(Tcp(client, server, kAck, 1001, isn + 1 + delivered));
    now += 1ms;
    stack->RunTimers();
    most = std::max(most, stack->timer_entries());
  }
  EXPECT_LE(most, 2u);
}

// Segments of one batch of device packets reach the proxy in one write at the batch's
// end, and the batch earns one ACK, which covers all of them. A corrupted copy of one
// of them, ahead of it, is dropped and counted and leaves no trace in the stream.
TEST_F(StackTest, SegmentsOfABatchReachTheProxyTogetherAtItsEnd) {
  Make();
  Endpoint client{kClient4, 40003}, server{kTarget4, 443};
  uint32_t isn = Open(client, server);
  ASSERT_TRUE(RunUntil([&] { return !proxy.connections.empty(); }));
  auto& upstream = *proxy.connections.back();
  Settle();
  Take();
  std::string sent;
  for (int i = 0; i < 5; ++i) {
    std::string piece(100, char('a' + i));
    auto packet = Tcp(client, server, kAck | kPsh, 1001 + uint32_t(sent.size()), isn + 1,
                      {reinterpret_cast<const uint8_t*>(piece.data()), piece.size()});
    if (i == 2) {
      auto corrupted = packet;
      corrupted.back() ^= 0x01;
      stack->OnPacket(corrupted);
    }
    stack->OnPacket(packet);
    sent += piece;
  }
  EXPECT_EQ(stats.dropped[size_t(DropReason::kBadChecksum)].load(), 1u);
  Settle();
  EXPECT_EQ(upstream.available(), 0u) << "nothing is written before the batch ends";
  EXPECT_TRUE(Take().empty()) << "nor acknowledged";
  stack->OnBatchEnd();
  std::string got;
  ASSERT_TRUE(RunUntil([&] {
    while (upstream.available()) {
      char buf[1000];
      size_t n = upstream.read_some(asio::buffer(buf, std::min<size_t>(sizeof buf, upstream.available())));
      got.append(buf, n);
    }
    return got.size() >= sent.size();
  }));
  EXPECT_EQ(got, sent);
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.flags, kAck);
  EXPECT_EQ(out[0].tcp.ack, 1001u + sent.size());
}

// A flow of the test's own through the stack's seam: answers at once, asks for the
// batch end whenever data arrives, and counts how often it gets it.
struct CountingFlow final : TcpFlow {
  CountingFlow(TcpFlowHost& stack, const FlowKey& key, const TcpSegment& syn, uint32_t isn, int& batch_ends)
      : stack(stack), connection(key, syn, stack.tcp_config(), isn, stack), batch_ends(batch_ends) {
    connection.SetListener(this);
  }
  TcpConnection& conn() override { return connection; }
  void Begin() override { connection.Accept(stack.Now()); }
  void Close() override {
    connection.Abort();
    stack.Retire(this);
  }
  void OnBatchEnd() override {
    ++batch_ends;
    connection.ConsumeRx(connection.rx().size());
  }
  void OnTcpReadable() override { stack.AtBatchEnd(*this); }
  void OnTcpWritable() override {}
  void OnTcpClosed(bool) override { stack.Retire(this); }
  TcpFlowHost& stack;
  TcpConnection connection;
  int& batch_ends;
};

// Each flow that asked gets one call at the end of the batch; a flow that went away
// during the batch gets none.
TEST_F(StackTest, BatchEndReachesEachLiveFlowOnce) {
  int batch_ends = 0;
  config.open_tcp_flow = [&](TcpFlowHost& s, const FlowKey& key, const TcpSegment& syn, uint32_t isn) {
    return std::unique_ptr<TcpFlow>(new CountingFlow(s, key, syn, isn, batch_ends));
  };
  Make();
  Endpoint client{kClient4, 40004}, server{kTarget4, 443};
  uint32_t isn = Open(client, server);
  std::vector<uint8_t> data(100, 'd');
  for (uint32_t i = 0; i < 3; ++i) stack->OnPacket(Tcp(client, server, kAck, 1001 + 100 * i, isn + 1, data));
  stack->OnBatchEnd();
  EXPECT_EQ(batch_ends, 1);
  stack->OnPacket(Tcp(client, server, kAck, 1301, isn + 1, data));
  stack->OnPacket(Tcp(client, server, kRst, 1401, 0));
  EXPECT_EQ(stack->tcp_flows(), 0u) << "the reset retired the flow";
  stack->OnBatchEnd();
  EXPECT_EQ(batch_ends, 1) << "a retired flow is not called";
}

// A device with a full ring (Wintun's send ring) holds what it got; the connections'
// data waits in their queues, not in the device, until it drains; its drops are counted.
TEST_F(StackTest, CongestedDeviceHoldsBackDataUntilItDrains) {
  int batch_ends = 0;
  CountingFlow* flow = nullptr;
  config.open_tcp_flow = [&](TcpFlowHost& s, const FlowKey& key, const TcpSegment& syn, uint32_t isn) {
    flow = new CountingFlow(s, key, syn, isn, batch_ends);
    return std::unique_ptr<TcpFlow>(flow);
  };
  Make();
  Endpoint client{kClient4, 40005}, server{kTarget4, 443};
  uint32_t isn = Open(client, server);
  ASSERT_TRUE(flow);
  Take();
  device.congested_ = true;
  device.send_drops_ = 3;
  std::vector<uint8_t> data(8000, 'q');
  ASSERT_EQ(flow->connection.Send(data), data.size());
  Settle();
  EXPECT_TRUE(Take().empty()) << "data left while the device was congested";
  EXPECT_EQ(stats.device_send_drops.load(), 3u) << "the device's drops are counted";
  // An ACK of the client's meanwhile (a window update) sends nothing either.
  Deliver(Tcp(client, server, kAck, 1001, isn + 1, {}, 60000));
  EXPECT_TRUE(Take().empty());
  device.congested_ = false;
  ASSERT_TRUE(device.callbacks.on_drained);
  device.callbacks.on_drained();
  size_t bytes = 0;
  for (const Out& o : Take()) bytes += o.data.size();
  EXPECT_EQ(bytes, data.size()) << "everything held back leaves once the device drained";
}

TEST_F(StackTest, ProxyThatNeverAnswersIsGivenUpAfterThirtySeconds) {
  proxy.connect = FakeProxy::Connect::kSilent;
  Make();
  Endpoint client{kClient4, 40002}, server{kTarget4, 80};
  Deliver(Tcp(client, server, kSyn, 7000, 0));
  ASSERT_TRUE(RunUntil([&] { return proxy.requests.size() == 1; }));
  Advance(29s);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(stack->tcp_flows(), 1u);
  Advance(1s);
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tcp.flags, kRst | kAck);
  EXPECT_EQ(out[0].tcp.ack, 7001u);
  EXPECT_EQ(stack->tcp_flows(), 0u) << "the relay and its socket are freed";
  EXPECT_EQ(stats.tcp_refused.load(), 1u);
  // The proxy sees its connection go.
  ASSERT_TRUE(RunUntil([&] {
    uint8_t b;
    asio::error_code ec;
    proxy.connections.back()->non_blocking(true);
    proxy.connections.back()->read_some(asio::buffer(&b, 1), ec);
    return ec && ec != asio::error::would_block;
  }));
}

TEST_F(StackTest, SynsBeyondTheFlowLimitGetAReset) {
  proxy.connect = FakeProxy::Connect::kSilent;
  config.max_tcp_flows = 2;
  Make();
  for (uint16_t port : {41000, 41001, 41002}) Deliver(Tcp({kClient4, port}, {kTarget4, 80}, kSyn, 500, 0));
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dst.port, 41002);
  EXPECT_EQ(out[0].tcp.flags, kRst | kAck);
  EXPECT_EQ(out[0].tcp.ack, 501u);
  EXPECT_EQ(stack->tcp_flows(), 2u);
  EXPECT_EQ(stats.tcp_over_limit.load(), 1u);
}

// Discovery and name-resolution chatter of the local network never reaches the proxy.
TEST_F(StackTest, LocalNetworkDestinationsAreDroppedAndCounted) {
  Make();
  const IpAddress v6src = *IpAddress::Parse("fdfe:dcba:9876::1");
  struct Case {
    const char* dst;
    uint16_t port;
    DropReason reason;
  };
  std::vector<uint8_t> hello{'h', 'i'};
  for (const Case& c : std::initializer_list<Case>{
           {"224.0.0.251", 5353, DropReason::kMulticast},      // mDNS
           {"239.255.255.250", 1900, DropReason::kMulticast},  // SSDP
           {"255.255.255.255", 137, DropReason::kBroadcast},
           {"172.31.0.255", 137, DropReason::kBroadcast},  // the tunnel network's own
           {"169.254.169.254", 80, DropReason::kLinkLocal},
           {"0.0.0.0", 67, DropReason::kUnspecified},
           {"ff02::1:3", 5355, DropReason::kMulticast},  // LLMNR
           {"fe80::1", 547, DropReason::kLinkLocal},
           {"::", 53, DropReason::kUnspecified},
       }) {
    IpAddress dst = *IpAddress::Parse(c.dst);
    IpAddress src = dst.v6 ? v6src : kClient4;
    uint64_t before = stats.dropped[size_t(c.reason)].load();
    Deliver(Udp({src, 50000}, {dst, c.port}, hello));
    Deliver(Tcp({src, 50001}, {dst, c.port}, kSyn, 1, 0));
    EXPECT_EQ(stats.dropped[size_t(c.reason)].load(), before + 2) << c.dst;
  }
  Settle();
  EXPECT_EQ(stack->udp_flows(), 0u);
  EXPECT_EQ(stack->tcp_flows(), 0u);
  EXPECT_TRUE(device.sent.empty()) << "dropped without an answer";
  EXPECT_TRUE(proxy.connections.empty());
  // Unicast next door still goes.
  Deliver(Udp({kClient4, 50002}, {*IpAddress::Parse("172.31.0.254"), 53}, hello));
  EXPECT_EQ(stack->udp_flows(), 1u);
}

// A full table gives way: the least recently used flow goes, never the new one.
TEST_F(StackTest, FullUdpTableEvictsTheLeastRecentlyUsedFlow) {
  config.max_udp_flows = 2;
  Make();
  std::vector<uint8_t> q{'q'};
  auto send = [&](uint16_t port) { Deliver(Udp({kClient4, port}, {kTarget4, 443}, q)); };
  send(1);
  send(2);
  send(3);  // 1 goes
  EXPECT_EQ(stack->udp_flows(), 2u);
  EXPECT_EQ(stats.udp_evicted.load(), 1u);
  send(1);  // 2 goes (3 was used after it)
  EXPECT_EQ(stats.udp_evicted.load(), 2u);
  send(3);  // still there
  EXPECT_EQ(stats.udp_evicted.load(), 2u);
  send(2);  // 1 goes: 3 was used last
  send(3);
  EXPECT_EQ(stats.udp_evicted.load(), 3u);
  EXPECT_EQ(stack->udp_flows(), 2u);
  EXPECT_EQ(stats.dropped[size_t(DropReason::kUnsupported)].load(), 0u);
}

TEST_F(StackTest, RefusedUdpAssociateIsRememberedForAFewSeconds) {
  proxy.associate = FakeProxy::Associate::kRefuse;
  Make();
  std::vector<uint8_t> q{'q'};
  Deliver(Udp({kClient4, 3000}, {kTarget4, 53}, q));
  ASSERT_TRUE(RunUntil([&] { return stats.udp_refused == 1; }));
  for (uint16_t port = 3001; port < 3020; ++port) Deliver(Udp({kClient4, port}, {kTarget4, 53}, q));
  Settle();
  EXPECT_EQ(proxy.requests.size(), 1u) << "one handshake, not one per datagram";
  EXPECT_EQ(stats.dropped[size_t(DropReason::kUdpRefused)].load(), 19u);
  EXPECT_EQ(stack->udp_flows(), 0u);
  // Every sender hears at once that its datagram goes nowhere: the first when the proxy
  // refused its association, the others as they came.
  auto out = Take();
  ASSERT_EQ(out.size(), 20u);
  for (auto& o : out) {
    EXPECT_EQ(o.protocol, kProtoIcmp);
    EXPECT_EQ(o.src.addr, kTarget4);
    EXPECT_EQ(o.dst.addr, kClient4);
    ASSERT_GE(o.data.size(), 8u + 28u);
    EXPECT_EQ(o.data[0], 3) << "destination unreachable";
    EXPECT_EQ(o.data[1], 3) << "port unreachable";
  }
  EXPECT_EQ(stats.icmp_unreachable.load(), 20u);
  Advance(5s);
  Deliver(Udp({kClient4, 3020}, {kTarget4, 53}, q));
  ASSERT_TRUE(RunUntil([&] { return proxy.requests.size() == 2; })) << "asked again once the memory ran out";
}

// A lookup's flow closes a second after its answer; other flows wait for the idle
// time-out.
TEST_F(StackTest, LookupFlowsCloseSoonAfterTheirAnswer) {
  Make();
  Endpoint dns{kTarget4, 53}, quic{kTarget4, 443};
  std::vector<uint8_t> query{'q', '?'}, answer{'a', '!'};
  Deliver(Udp({kClient4, 5000}, dns, query));
  Deliver(Udp({kClient4, 5001}, quic, query));
  ASSERT_TRUE(RunUntil([&] { return proxy.datagrams.size() == 2; }));
  for (auto& d : proxy.datagrams) proxy.Answer(d, d.destination, answer);
  ASSERT_TRUE(RunUntil([&] { return stats.udp_datagrams_in == 2; }));
  auto out = Take();
  ASSERT_EQ(out.size(), 2u);
  for (auto& o : out) {
    EXPECT_EQ(o.dst.addr, kClient4);
    EXPECT_EQ(o.data, answer);
  }
  Advance(999ms);
  EXPECT_EQ(stack->udp_flows(), 2u);
  Advance(2ms);
  EXPECT_EQ(stack->udp_flows(), 1u) << "the answered lookup is done";
  Advance(58s);
  EXPECT_EQ(stack->udp_flows(), 1u);
  Advance(2s);
  EXPECT_EQ(stack->udp_flows(), 0u) << "the other flow went idle";
  EXPECT_EQ(stack->timer_entries(), 0u);
}

// A datagram larger than the link arrives in fragments and reaches the proxy whole; an
// answer larger than the link leaves in fragments that give it back whole.
TEST_F(StackTest, DatagramsLargerThanTheLinkTravelInFragmentsBothWays) {
  Make();
  const size_t mtu = config.tcp.mtu;
  struct Case {
    Endpoint client, server;
  } cases[] = {
      {{kClient4, 41000}, {kTarget4, 7}},
      {{*IpAddress::Parse("fdfe:dcba:9876::1"), 41000}, {*IpAddress::Parse("fd77::1"), 7}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> up(3000), down(5000);
    for (size_t i = 0; i < up.size(); ++i) up[i] = uint8_t(i * 13);
    for (size_t i = 0; i < down.size(); ++i) down[i] = uint8_t(i * 7 + 1);
    auto fragments = test_support::ClientUdpFragments(c.client, c.server, up, mtu);
    ASSERT_EQ(fragments.size(), 3u);
    std::swap(fragments[0], fragments[2]);  // as a link may reorder them
    size_t seen = proxy.datagrams.size();
    for (const auto& f : fragments) Deliver(f);
    ASSERT_TRUE(RunUntil([&] { return proxy.datagrams.size() == seen + 1; })) << c.server.ToString();
    EXPECT_EQ(proxy.datagrams.back().payload, up);
    EXPECT_EQ(proxy.datagrams.back().destination, c.server);

    proxy.Answer(proxy.datagrams.back(), c.server, down);
    ASSERT_TRUE(RunUntil([&] { return device.sent.size() >= 4; }));
    for (const auto& p : device.sent) {
      EXPECT_LE(p.size(), mtu);
      if (!c.client.addr.v6) {
        EXPECT_FALSE(p[6] & 0x40) << "no don't-fragment on a fragment";
      }
    }
    auto whole = test_support::Reassemble(device.sent);
    device.sent.clear();
    ASSERT_TRUE(whole) << c.server.ToString();
    IpPacket ip{whole->src, whole->dst, whole->protocol, whole->payload};
    UdpDatagram d;
    ASSERT_EQ(ParseUdp(ip, d), DropReason::kNone);
    EXPECT_EQ(ip.src, c.server.addr);
    EXPECT_EQ(d.src_port, c.server.port);
    EXPECT_EQ(ip.dst, c.client.addr);
    EXPECT_EQ(d.dst_port, c.client.port);
    EXPECT_EQ(std::vector<uint8_t>(d.data.begin(), d.data.end()), down);
  }
  EXPECT_EQ(stats.ip_reassembled.load(), 2u);
  EXPECT_EQ(stats.ip_fragmented.load(), 2u);
  EXPECT_EQ(stats.udp_datagrams_in.load(), 2u);
}

}  // namespace
}  // namespace vexa::engine
