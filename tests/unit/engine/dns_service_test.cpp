// The stack's DNS handling with a fake device, a simulated clock for the stack, a
// SOCKS5 server on loopback that records every request, and resolvers on loopback.
#include "engine/dns/service.h"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <deque>

#include "engine/dns/message.h"
#include "engine/engine.h"
#include "engine/platform/asio_address.h"
#include "engine/socks5/protocol.h"
#include "engine/stack/stack.h"
#include "engine/tunnel_stack.h"
#include "tests/unit/engine/fake_device.h"
#include "tests/unit/engine/loopback_socks5.h"

namespace vexatun {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using test_support::FakeDevice;
using Sent = test_support::Out;

using RecordingProxy = test_support::LoopbackSocks5;

// A resolver on loopback that records questions and answers each with one A record
// (or stays silent).
struct LoopbackResolver {
  asio::ip::udp::socket socket;
  std::vector<dns::Message> questions;
  std::vector<uint16_t> sender_ports;
  bool silent = false;
  explicit LoopbackResolver(asio::io_context& io) : socket(io, {asio::ip::make_address("127.0.0.1"), 0}) { Receive(); }
  Endpoint endpoint() const { return {*IpAddress::Parse("127.0.0.1"), socket.local_endpoint().port()}; }
  void Receive() {
    auto buf = std::make_shared<std::array<uint8_t, 2048>>();
    auto from = std::make_shared<asio::ip::udp::endpoint>();
    socket.async_receive_from(asio::buffer(*buf), *from, [this, buf, from](const asio::error_code& ec, size_t n) {
      if (ec) return;
      auto q = dns::ParseMessage({buf->data(), n});
      if (q) {
        questions.push_back(*q);
        sender_ports.push_back(from->port());
        if (!silent) {
          auto a = dns::AnswerTo(*q, dns::kRcodeNoError);
          a.answers.push_back({q->questions[0].name, dns::kTypeA, dns::kClassIn, 30, {192, 168, 1, 20}});
          socket.send_to(asio::buffer(*dns::WriteMessage(a)), *from);
        }
      }
      Receive();
    });
  }
};

const IpAddress kClient = *IpAddress::Parse("172.31.0.1");
const IpAddress kTunnelDns = *IpAddress::Parse("172.31.0.2");

Bytes Query(uint16_t id, const std::string& name, uint16_t type) {
  dns::Message m;
  m.header.id = id;
  m.header.flags = 0x0100;
  m.questions.push_back({name, type, dns::kClassIn});
  return *dns::WriteMessage(m);
}

struct DnsServiceTest : ::testing::Test {
  asio::io_context io;
  FakeDevice device;
  EngineStats stats;
  TimePoint now = TimePoint{} + 1h;
  RecordingProxy proxy{io};
  LoopbackResolver local{io};
  StackConfig config;
  std::shared_ptr<DnsMapping> mapping =
      std::make_shared<DnsMapping>(DnsMapping::Limits{64, 64, 600s}, [this] { return now; });
  std::unique_ptr<TunnelStack> tunnel;
  Stack* stack = nullptr;

  void Make(std::chrono::milliseconds timeout = 2000ms) {
    DnsServiceConfig dns;
    dns.tunnel_addresses = {kTunnelDns};
    dns.local_resolvers = {local.endpoint()};
    dns.upstream = Endpoint{*IpAddress::Parse("10.53.0.1"), 53};
    dns.ttl_seconds = 10;
    dns.timeout = timeout;
    dns.mapping = mapping;
    config.clock = [this] { return now; };
    tunnel = std::make_unique<TunnelStack>(io, device, config, RelaySettings{{FromAsio(proxy.endpoint()), {}}}, dns,
                                           stats);
    stack = &tunnel->stack();
    stack->Start();
  }
  void TearDown() override {
    if (stack) stack->Stop();
  }
  template <class Pred>
  bool RunUntil(Pred done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      io.run_one_for(5ms);
    }
    return false;
  }
  void Deliver(const Bytes& packet) {
    stack->OnPacket(packet);
    stack->OnBatchEnd();
  }
  std::vector<Sent> Take() {
    std::vector<Sent> out;
    for (auto& p : device.sent) out.push_back(test_support::Parse(p));
    device.sent.clear();
    return out;
  }
  static Bytes Udp(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> data) {
    return test_support::ClientUdp(from, to, data);
  }
  static Bytes Tcp(const Endpoint& from, const Endpoint& to, uint8_t flags, uint32_t seq, uint32_t ack,
                   std::span<const uint8_t> data = {}) {
    return test_support::ClientTcp(from, to, flags, seq, ack, data);
  }
  // Sends a UDP question and waits for the datagram that answers it.
  std::optional<Sent> AskUdp(const Endpoint& client, const Endpoint& server, const Bytes& query) {
    Deliver(Udp(client, server, query));
    std::optional<Sent> answer;
    RunUntil([&] {
      for (auto& o : Take())
        if (o.protocol == kProtoUdp && o.dst == client) answer = o;
      return answer.has_value();
    });
    return answer;
  }
  dns::Message Parsed(const Sent& s) {
    auto m = dns::ParseMessage(s.data);
    EXPECT_TRUE(m) << m.error().message;
    return m ? *m : dns::Message{};
  }
};

TEST_F(DnsServiceTest, HostNamesAreAnsweredFromTheMappingAtAnyResolverAddress) {
  Make();
  Endpoint client{kClient, 40000};
  struct Case {
    const char* server;
    const char* name;
    uint16_t type;
    const char* address;
  } cases[] = {
      {"172.31.0.2", "Example.COM", dns::kTypeA, "198.18.0.1"},
      {"172.31.0.2", "example.com", dns::kTypeAaaa, "fdfe:dcba:fffe::1"},
      {"8.8.8.8", "example.com", dns::kTypeA, "198.18.0.1"},  // another resolver: the same answer
      {"172.31.0.2", "example.org", dns::kTypeA, "198.18.0.2"},
  };
  uint16_t id = 100;
  for (const auto& c : cases) {
    Endpoint server{*IpAddress::Parse(c.server), 53};
    auto answer = AskUdp(client, server, Query(++id, c.name, c.type));
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->src, server) << "answered from the address asked";
    auto m = Parsed(*answer);
    EXPECT_EQ(m.header.id, id);
    EXPECT_EQ(m.header.rcode(), dns::kRcodeNoError);
    ASSERT_EQ(m.answers.size(), 1u) << c.name;
    EXPECT_EQ(m.answers[0].name, c.name) << "the asker's case comes back";
    EXPECT_EQ(m.answers[0].ttl, 10u);
    auto want = *IpAddress::Parse(c.address);
    EXPECT_EQ(m.answers[0].data, Bytes(want.bytes.begin(), want.bytes.begin() + want.size())) << c.name;
  }
  EXPECT_TRUE(proxy.requests.empty()) << "nothing went to the proxy";
  EXPECT_EQ(stats.dns_mapped.load(), 4u);

  auto ptr = AskUdp(client, {kTunnelDns, 53}, Query(7, "1.0.18.198.in-addr.arpa", dns::kTypePtr));
  ASSERT_TRUE(ptr);
  auto m = Parsed(*ptr);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].data, *dns::EncodeName("example.com"));
  auto unmapped = AskUdp(client, {kTunnelDns, 53}, Query(8, "9.0.18.198.in-addr.arpa", dns::kTypePtr));
  ASSERT_TRUE(unmapped);
  EXPECT_EQ(Parsed(*unmapped).header.rcode(), dns::kRcodeNxDomain);
}

TEST_F(DnsServiceTest, ConnectionsToMappedAddressesCarryTheNameToTheProxy) {
  Make();
  Endpoint client{kClient, 40001};
  auto answer = AskUdp(client, {kTunnelDns, 53}, Query(1, "download.example.net", dns::kTypeA));
  ASSERT_TRUE(answer);
  Deliver(Tcp({kClient, 50000}, {*IpAddress::Parse("198.18.0.1"), 443}, kSyn, 1000, 0));
  ASSERT_TRUE(RunUntil([&] { return !proxy.requests.empty(); }));
  EXPECT_EQ(proxy.requests[0].command, kSocksConnect);
  EXPECT_EQ(proxy.requests[0].host, "download.example.net");
  EXPECT_EQ(proxy.requests[0].port, 443);

  // UDP to the IPv6 address of the name: the datagram travels by name, and the answer
  // that the proxy sends from the real address appears to come from the mapped one.
  ASSERT_TRUE(AskUdp(client, {kTunnelDns, 53}, Query(2, "download.example.net", dns::kTypeAaaa)));
  Endpoint client6{*IpAddress::Parse("fdfe:dcba:9876::1"), 40002};
  Endpoint mapped6{*IpAddress::Parse("fdfe:dcba:fffe::1"), 443};
  Bytes hello{'h', 'i'};
  Deliver(Udp(client6, mapped6, hello));
  ASSERT_TRUE(RunUntil([&] { return !proxy.datagrams.empty(); }));
  EXPECT_EQ(proxy.requests.back().command, kSocksUdpAssociate);
  EXPECT_EQ(proxy.datagrams[0].payload, hello);
  EXPECT_EQ(proxy.datagrams[0].destination.port, 443);
  EXPECT_EQ(proxy.datagrams[0].destination.addr, IpAddress{}) << "a name, not an address";
  proxy.Answer(proxy.datagrams[0], {*IpAddress::Parse("93.184.216.34"), 443}, hello);
  std::optional<Sent> back;
  ASSERT_TRUE(RunUntil([&] {
    for (auto& o : Take())
      if (o.protocol == kProtoUdp && o.dst == client6) back = o;
    return back.has_value();
  }));
  EXPECT_EQ(back->src, mapped6);
}

TEST_F(DnsServiceTest, FlowsToAddressesWithoutANameAreRefused) {
  Make();
  Endpoint server{*IpAddress::Parse("198.18.3.3"), 443};
  Deliver(Tcp({kClient, 50001}, server, kSyn, 1000, 0));
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].tcp.flags & kRst);
  Deliver(Tcp({kClient, 50002}, {kTunnelDns, 80}, kSyn, 1000, 0));
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].tcp.flags & kRst) << "nothing but DNS is served at the tunnel DNS address";
  // A datagram to either: the client hears at once that nothing listens there.
  for (const Endpoint& to : {server, Endpoint{kTunnelDns, 123}}) {
    Deliver(Udp({kClient, 40003}, to, Bytes{1, 2, 3}));
    for (int i = 0; i < 20; ++i) io.poll();
    out = Take();
    ASSERT_EQ(out.size(), 1u) << to.ToString();
    EXPECT_EQ(out[0].protocol, kProtoIcmp);
    EXPECT_EQ(out[0].src.addr, to.addr) << "from the address the client sent to";
    EXPECT_EQ(out[0].dst.addr, kClient);
  }
  EXPECT_EQ(stack->udp_flows(), 0u);
  EXPECT_TRUE(proxy.requests.empty());
  EXPECT_EQ(stats.dns_unmapped.load(), 2u);
  EXPECT_EQ(stats.icmp_unreachable.load(), 2u);
}

TEST_F(DnsServiceTest, QuestionsOverTcpAreAnsweredOnTheConnection) {
  Make();
  Endpoint client{kClient, 50010}, server{kTunnelDns, 53};
  Deliver(Tcp(client, server, kSyn, 1000, 0));
  std::vector<Sent> out;
  ASSERT_TRUE(RunUntil([&] {
    out = Take();
    return !out.empty();
  }));
  ASSERT_EQ(out[0].tcp.flags, kSyn | kAck);
  uint32_t isn = out[0].tcp.seq;
  Deliver(Tcp(client, server, kAck, 1001, isn + 1));
  // Two questions in one segment, the second split from its length.
  Bytes q1 = Query(21, "a.example", dns::kTypeA), q2 = Query(22, "b.example", dns::kTypeAaaa);
  Bytes stream{uint8_t(q1.size() >> 8), uint8_t(q1.size())};
  stream.insert(stream.end(), q1.begin(), q1.end());
  stream.push_back(uint8_t(q2.size() >> 8));
  stream.push_back(uint8_t(q2.size()));
  stream.insert(stream.end(), q2.begin(), q2.end());
  Deliver(Tcp(client, server, kAck | kPsh | kFin, 1001, isn + 1, stream));
  Bytes got;
  bool fin = false;
  ASSERT_TRUE(RunUntil([&] {
    for (auto& o : Take()) {
      EXPECT_FALSE(o.tcp.flags & kRst);
      got.insert(got.end(), o.data.begin(), o.data.end());
      fin = fin || (o.tcp.flags & kFin);
    }
    return fin;
  }));
  std::vector<uint16_t> ids;
  for (size_t at = 0; at + 2 <= got.size();) {
    size_t len = size_t(got[at]) << 8 | got[at + 1];
    ASSERT_LE(at + 2 + len, got.size());
    auto m = dns::ParseMessage({got.data() + at + 2, len});
    ASSERT_TRUE(m);
    ASSERT_EQ(m->answers.size(), 1u);
    ids.push_back(m->header.id);
    at += 2 + len;
  }
  EXPECT_EQ(ids, (std::vector<uint16_t>{21, 22}));
}

TEST_F(DnsServiceTest, LocalNamesGoToTheLocalResolver) {
  Make();
  Endpoint client{kClient, 40020};
  for (const char* name : {"printer", "1.1.168.192.in-addr.arpa"}) {
    auto answer = AskUdp(client, {kTunnelDns, 53}, Query(0x4242, name, dns::kTypeA));
    ASSERT_TRUE(answer) << name;
    auto m = Parsed(*answer);
    EXPECT_EQ(m.header.id, 0x4242) << "the asker's id comes back";
    ASSERT_EQ(m.answers.size(), 1u);
    EXPECT_EQ(m.answers[0].data, (Bytes{192, 168, 1, 20}));
    ASSERT_FALSE(local.questions.empty());
    EXPECT_EQ(local.questions.back().questions[0].name, name);
  }
  EXPECT_TRUE(proxy.requests.empty());
  EXPECT_EQ(stats.dns_local.load(), 2u);
}

TEST_F(DnsServiceTest, OtherTypesGoUpstreamThroughTheProxy) {
  Make();
  Endpoint client{kClient, 40030};
  Deliver(Udp(client, {kTunnelDns, 53}, Query(0x5151, "example.com", dns::kTypeMx)));
  ASSERT_TRUE(RunUntil([&] { return !proxy.datagrams.empty(); }));
  EXPECT_EQ(proxy.requests[0].command, kSocksUdpAssociate);
  const auto& d = proxy.datagrams[0];
  EXPECT_EQ(d.destination, (Endpoint{*IpAddress::Parse("10.53.0.1"), 53}));
  auto q = dns::ParseMessage(d.payload);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->questions[0].name, "example.com");
  // An answer from elsewhere or with another id is ignored; the right one is relayed.
  auto a = dns::AnswerTo(*q, dns::kRcodeNoError);
  a.answers.push_back({"example.com", dns::kTypeMx, dns::kClassIn, 300, {0, 10, 4, 'm', 'a', 'i', 'l', 0xc0, 12}});
  auto wrong = a;
  wrong.header.id ^= 1;
  proxy.Answer(d, {*IpAddress::Parse("10.66.0.1"), 53}, *dns::WriteMessage(a));
  proxy.Answer(d, d.destination, *dns::WriteMessage(wrong));
  proxy.Answer(d, d.destination, *dns::WriteMessage(a));
  std::vector<Sent> answers;
  ASSERT_TRUE(RunUntil([&] {
    for (auto& o : Take())
      if (o.dst == client) answers.push_back(o);
    return !answers.empty();
  }));
  for (int i = 0; i < 20; ++i) io.poll();
  for (auto& o : Take()) answers.push_back(o);
  ASSERT_EQ(answers.size(), 1u);
  auto m = Parsed(answers[0]);
  EXPECT_EQ(m.header.id, 0x5151);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].type, dns::kTypeMx);
  EXPECT_EQ(tunnel->dns()->exchanges(), 0u);
}

TEST_F(DnsServiceTest, FailuresAnswerInsteadOfLeavingTheAskerWaiting) {
  local.silent = true;
  Make(300ms);
  Endpoint client{kClient, 40040};
  auto timed_out = AskUdp(client, {kTunnelDns, 53}, Query(1, "printer", dns::kTypeA));
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(Parsed(*timed_out).header.rcode(), dns::kRcodeServFail);

  Bytes garbage = Query(2, "example.com", dns::kTypeA);
  garbage.resize(garbage.size() - 3);
  auto formerr = AskUdp(client, {kTunnelDns, 53}, garbage);
  ASSERT_TRUE(formerr);
  EXPECT_EQ(dns::ParseHeader(formerr->data)->rcode(), dns::kRcodeFormErr);
  EXPECT_EQ(dns::ParseHeader(formerr->data)->id, 2);

  Bytes two = Query(3, "example.com", dns::kTypeA);
  two[5] = 2;  // two questions, one present
  auto formerr2 = AskUdp(client, {kTunnelDns, 53}, two);
  ASSERT_TRUE(formerr2);
  EXPECT_EQ(dns::ParseHeader(formerr2->data)->rcode(), dns::kRcodeFormErr);

  Bytes response = Query(4, "example.com", dns::kTypeA);
  response[2] |= 0x80;  // an answer sent to us: no reply at all
  Deliver(Udp(client, {kTunnelDns, 53}, response));
  for (int i = 0; i < 20; ++i) io.poll();
  EXPECT_TRUE(Take().empty());
}

// A local resolver routed through the tunnel: the engine's own question comes back in.
TEST_F(DnsServiceTest, AQuestionOfOursThatComesBackIsNotForwardedAgain) {
  local.silent = true;
  Make();
  Deliver(Udp({kClient, 40050}, {kTunnelDns, 53}, Query(9, "printer", dns::kTypeA)));
  ASSERT_TRUE(RunUntil([&] { return !local.questions.empty(); }));
  Bytes ours = *dns::WriteMessage(local.questions[0]);
  // Another asker that happens to send the same id and question is answered.
  Deliver(Udp({kClient, uint16_t(local.sender_ports[0] + 1)}, {kTunnelDns, 53}, ours));
  ASSERT_TRUE(RunUntil([&] { return local.questions.size() == 2; }));
  Deliver(Udp({kClient, local.sender_ports[0]}, {*IpAddress::Parse("10.88.0.53"), 53}, ours));
  for (int i = 0; i < 50; ++i) io.run_one_for(2ms);
  EXPECT_TRUE(Take().empty()) << "no answer to our own question";
  EXPECT_EQ(local.questions.size(), 2u) << "and it was not sent again";
  EXPECT_EQ(tunnel->dns()->exchanges(), 2u);
}

TEST(DnsEngine, TheMappingOutlivesARestart) {
  auto factory = [](const DeviceOptions&) -> vexa::Result<std::unique_ptr<PacketDevice>> {
    return std::unique_ptr<PacketDevice>(std::make_unique<FakeDevice>());
  };
  Engine engine(factory);
  EngineConfig c;
  c.device = "fake0";
  c.proxy.endpoint = {*IpAddress::Parse("127.0.0.1"), 1080};
  c.dns.enabled = true;
  c.dns.tunnel_ipv4 = "172.31.0.2";
  engine.Insert(c);
  engine.Start();
  ASSERT_TRUE(engine.Running()) << engine.LastError()->message;
  auto first = engine.dns_mapping();
  ASSERT_TRUE(first);
  first->Assign("kept.example", false);
  engine.Stop();
  engine.Start();
  ASSERT_TRUE(engine.Running());
  EXPECT_EQ(engine.dns_mapping(), first);
  EXPECT_EQ(engine.dns_mapping()->NameFor(*IpAddress::Parse("198.18.0.1")), "kept.example");
  engine.Stop();

  // A table handed in by the embedding program is the one used.
  auto own = std::make_shared<DnsMapping>(DnsMapping::Limits{8, 8});
  c.dns.mapping = own;
  engine.Insert(c);
  engine.Start();
  EXPECT_EQ(engine.dns_mapping(), own);
  engine.Stop();

  c.dns.local_resolvers = {"not-an-address"};
  engine.Insert(c);
  engine.Start();
  EXPECT_FALSE(engine.Running());
  EXPECT_NE(engine.LastError()->message.find("not-an-address"), std::string::npos);
}

TEST(DnsSettings, ResolverAddresses) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: invalid
    uint16_t port;
  } cases[] = {
      {"192.168.1.1", "192.168.1.1", 53}, {"192.168.1.1:5353", "192.168.1.1", 5353},
      {"fe80::1", "fe80::1", 53},         {"[2001:db8::53]:853", "2001:db8::53", 853},
      {"[::1]", "::1", 53},               {"resolver.example", nullptr, 0},
      {"1.2.3.4:0", nullptr, 0},          {"1.2.3.4:70000", nullptr, 0},
      {"[::1]:", nullptr, 0},             {"1.2.3.4:", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto e = ParseResolverAddress(c.text);
    if (!c.address) {
      EXPECT_FALSE(e.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(e) << c.text << ": " << e.error().message;
    EXPECT_EQ(e->addr, *IpAddress::Parse(c.address)) << c.text;
    EXPECT_EQ(e->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace vexatun
