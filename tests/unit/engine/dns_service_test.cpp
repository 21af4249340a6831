// The stack's DNS handling with a fake device, a simulated clock for the stack, a
// SOCKS5 server on loopback that records every request, and resolvers on loopback.
#include "engine/dns/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "engine/dns/message.h"
#include "engine/engine.h"
#include "engine/platform/asio_address.h"
#include "engine/socks5/protocol.h"
#include "engine/stack/stack.h"
#include "engine/tunnel_stack.h"
#include "tests/unit/engine/fake_device.h"
#include "tests/unit/engine/loopback_socks5.h"

namespace vexa::engine {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using test_support::FakeDevice;
using Sent = test_support::Out;

using RecordingProxy = test_support::LoopbackSocks5;

// A resolver on loopback that records questions and answers each with one A record
// (or stays silent). With `truncate` its UDP answers carry only TC; it answers over TCP
// on the same port too (192.168.1.21 there, to tell the two apart).
struct LoopbackResolver {
  // The context the resolver's sockets run on; it also builds the socket for each accepted TCP
  // connection.
  asio::io_context& io;
  asio::ip::udp::socket socket;
  asio::ip::tcp::acceptor tcp;
  // Every UDP question that parsed, in arrival order, answered or not; sender_ports holds the
  // source port of each at the same index.
  std::vector<dns::Message> questions;
  std::vector<uint16_t> sender_ports;
  // Questions that came over TCP and parsed; each of them is answered.
  size_t tcp_questions = 0;
  // Records UDP questions but sends nothing back.
  bool silent = false;
  bool truncate = false;
  // Up to 20 tries: each takes a fresh ephemeral UDP port and tries to bind TCP to the same
  // number, and a failed TCP bind closes the acceptor so the loop goes on.
  explicit LoopbackResolver(asio::io_context& io) : io(io), socket(io), tcp(io) {
    // One port for both transports: a port free for UDP may be taken for TCP.
    for (int attempt = 0; attempt < 20 && !tcp.is_open(); ++attempt) {
      asio::error_code ec;
      if (socket.is_open()) socket.close();
      socket.open(asio::ip::udp::v4());
      socket.bind({asio::ip::make_address("127.0.0.1"), 0});
      tcp.open(asio::ip::tcp::v4());
      // The error_code overload keeps a taken TCP port from throwing, while the UDP bind above
      // throws on failure.
      tcp.bind({asio::ip::make_address("127.0.0.1"), socket.local_endpoint().port()}, ec);
      if (ec) tcp.close();
    }
    EXPECT_TRUE(tcp.is_open());
    tcp.listen();
    // Both loops re-arm themselves after each event and stop on the first error, such as the
    // sockets closing.
    Receive();
    Accept();
  }
  Endpoint endpoint() const { return {*IpAddress::Parse("127.0.0.1"), socket.local_endpoint().port()}; }
  // One A record of 192.168.1.<last> with a 30 s TTL under the question's own name; UDP answers
  // use 20 and TCP answers use 21.
  dns::Message AnswerFor(const dns::Message& q, uint8_t last) {
    auto a = dns::AnswerTo(q, dns::kRcodeNoError);
    a.answers.push_back({q.questions[0].name, dns::kTypeA, dns::kClassIn, 30, {192, 168, 1, last}});
    return a;
  }
  void Receive() {
    // The buffer and sender endpoint live in shared pointers captured by the handler, so they
    // outlive this call until the receive completes.
    auto buf = std::make_shared<std::array<uint8_t, 2048>>();
    auto from = std::make_shared<asio::ip::udp::endpoint>();
    socket.async_receive_from(asio::buffer(*buf), *from, [this, buf, from](const asio::error_code& ec, size_t n) {
      if (ec) return;
      auto q = dns::ParseMessage({buf->data(), n});
      // A datagram that does not parse is neither recorded nor answered, but the loop still
      // re-arms.
      if (q) {
        questions.push_back(*q);
        sender_ports.push_back(from->port());
        if (!silent) {
          auto a = AnswerFor(*q, 20);
          if (truncate) {
            a.answers.clear();
            // 0x0200 is the TC bit, so the asker sees an empty, truncated answer.
            a.header.flags |= 0x0200;
          }
          // Sent synchronously, before the next receive is armed.
          socket.send_to(asio::buffer(*dns::WriteMessage(a)), *from);
        }
      }
      Receive();
    });
  }
  void Accept() {
    // A fresh socket for each connection, kept alive by the handlers that capture it.
    auto s = std::make_shared<asio::ip::tcp::socket>(io);
    tcp.async_accept(*s, [this, s](const asio::error_code& ec) {
      if (ec) return;
      auto buf = std::make_shared<std::array<uint8_t, 2048>>();
      // DNS over TCP: a two-byte big-endian length, then that many bytes; only one question is
      // read from each connection.
      asio::async_read(*s, asio::buffer(buf->data(), 2), [this, s, buf](const asio::error_code& ec, size_t) {
        if (ec) return;
        size_t n = size_t((*buf)[0]) << 8 | (*buf)[1];
        asio::async_read(*s, asio::buffer(buf->data(), n), [this, s, buf](const asio::error_code& ec, size_t n) {
          if (ec) return;
          auto q = dns::ParseMessage({buf->data(), n});
          // An unparsable question ends the exchange with no answer and no count.
          if (!q) return;
          ++tcp_questions;
          auto a = *dns::WriteMessage(AnswerFor(*q, 21));
          Bytes framed{uint8_t(a.size() >> 8), uint8_t(a.size())};
          framed.insert(framed.end(), a.begin(), a.end());
          asio::write(*s, asio::buffer(framed));
        });
      });
      // Accepting again at once lets several connections be served at a time.
      Accept();
    });
  }
};

// Source address of the client inside the tunnel.
const IpAddress kClient = *IpAddress::Parse("172.31.0.1");
// The address configured as the tunnel's DNS server.
const IpAddress kTunnelDns = *IpAddress::Parse("172.31.0.2");

// A question; with `edns_version` it carries an OPT record of that version.
Bytes Query(uint16_t id, const std::string& name, uint16_t type, std::optional<uint8_t> edns_version = {}) {
  dns::Message m;
  m.header.id = id;
  // Recursion desired only.
  m.header.flags = 0x0100;
  m.questions.push_back({name, type, dns::kClassIn});
  // An OPT record has an empty owner, puts its payload size (4096) in the class field and carries
  // its version in bits 16 to 23 of the TTL.
  if (edns_version) m.additional.push_back({"", dns::kTypeOpt, 4096, uint32_t(*edns_version) << 16, {}});
  return *dns::WriteMessage(m);
}

// The two-byte big-endian length prefix used over TCP.
Bytes Framed(std::span<const uint8_t> message) {
  Bytes out{uint8_t(message.size() >> 8), uint8_t(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// Declaration order matters: io comes before everything that uses it, and proxy and local start
// listening as the fixture is built, before Make runs.
struct DnsServiceTest : ::testing::Test {
  asio::io_context io;
  FakeDevice device;
  EngineStats stats;
  // The stack and the mapping both read this field as their clock, so one addition moves time for
  // both.
  TimePoint now = TimePoint{} + 1h;
  RecordingProxy proxy{io};
  LoopbackResolver local{io};
  StackConfig config;
  // A test that wants other limits replaces this before calling Make, which passes the service
  // whatever pointer the field holds at that moment.
  std::shared_ptr<DnsMapping> mapping =
      std::make_shared<DnsMapping>(DnsMapping::Limits{64, 64, 600s}, [this] { return now; });
  std::unique_ptr<TunnelStack> tunnel;
  Stack* stack = nullptr;

  // timeout is how long a forwarded question waits before the asker gets SERVFAIL; ttl_seconds is
  // the TTL of mapped answers; upstream is where forwarded questions are addressed, as the proxy's
  // records show.
  void Make(std::chrono::milliseconds timeout = 2000ms) {
    DnsServiceConfig dns;
    dns.tunnel_addresses = {kTunnelDns};
    dns.local_resolvers = {local.endpoint()};
    dns.upstream = Endpoint{*IpAddress::Parse("10.53.0.1"), 53};
    dns.ttl_seconds = 10;
    dns.timeout = timeout;
    dns.mapping = mapping;
    // The stack's clock reads the same `now` as the mapping.
    config.clock = [this] { return now; };
    tunnel =
        std::make_unique<TunnelStack>(io, device, config, RelaySettings{{FromAsio(proxy.endpoint()), {}}}, dns, stats);
    stack = &tunnel->stack();
    // The stack starts before any packet is delivered.
    stack->Start();
  }
  void TearDown() override {
    // Only if Make ran.
    if (stack) stack->Stop();
  }
  // Up to 2000 rounds of at most 5 ms each, about 10 s in all; returns false if `done` never held.
  template <class Pred>
  bool RunUntil(Pred done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      io.run_one_for(5ms);
    }
    return false;
  }
  void Deliver(const Bytes& packet) {
    // Each packet is followed by a batch end, so every Deliver is a batch of one.
    stack->OnPacket(packet);
    stack->OnBatchEnd();
  }
  // Parses and clears what the device sent, so each packet is seen once and any packet a caller
  // skips is lost.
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
    // Keeps the last UDP datagram addressed to the client and drops every other packet taken
    // meanwhile; gives nullopt if none arrives within RunUntil's limit.
    Deliver(Udp(client, server, query));
    std::optional<Sent> answer;
    RunUntil([&] {
      for (auto& o : Take())
        if (o.protocol == kProtoUdp && o.dst == client) answer = o;
      return answer.has_value();
    });
    return answer;
  }
  // On a parse failure the test is marked failed and an empty Message is returned so callers can
  // go on.
  dns::Message Parsed(const Sent& s) {
    auto m = dns::ParseMessage(s.data);
    EXPECT_TRUE(m) << m.error().message;
    return m ? *m : dns::Message{};
  }
  // Asks for the mapped address of a name.
  std::optional<IpAddress> Mapped(const std::string& name, uint16_t type = dns::kTypeA) {
    // Always asks from port 40999 with id 1; an answer without exactly one record, such as
    // SERVFAIL, gives nullopt. Sixteen bytes of data are read as IPv6 and any other length as
    // IPv4.
    auto answer = AskUdp({kClient, 40999}, {kTunnelDns, 53}, Query(1, name, type));
    if (!answer) return std::nullopt;
    auto m = Parsed(*answer);
    if (m.answers.size() != 1) return std::nullopt;
    const auto& d = m.answers[0].data;
    return d.size() == 16 ? IpAddress::V6(d.data()) : IpAddress::V4(d.data());
  }
  // A DNS-over-TCP session to the tunnel DNS address: Open sends `queries` on it,
  // Collect waits for as many answers (in the order they came).
  struct TcpAsker {
    Endpoint client;
    // Stays 0 until the SYN-ACK is seen.
    uint32_t isn = 0;
    // How many framed answers Collect waits for.
    size_t expected = 0;
  };
  TcpAsker OpenTcp(uint16_t port, const std::vector<Bytes>& queries) {
    // The client's initial sequence number is 1000, so its data starts at 1001.
    TcpAsker t{{kClient, port}, 0, queries.size()};
    Endpoint server{kTunnelDns, 53};
    Deliver(Tcp(t.client, server, kSyn, 1000, 0));
    EXPECT_TRUE(RunUntil([&] {
      for (auto& o : Take())
        if (o.dst == t.client && o.tcp.flags == (kSyn | kAck)) t.isn = o.tcp.seq;
      return t.isn != 0;
    }));
    // Completes the handshake before any data is sent.
    Deliver(Tcp(t.client, server, kAck, 1001, t.isn + 1));
    Bytes stream;
    for (const auto& q : queries) {
      Bytes f = Framed(q);
      stream.insert(stream.end(), f.begin(), f.end());
    }
    // Every question goes in one segment, each with its own length prefix.
    Deliver(Tcp(t.client, server, kAck | kPsh, 1001, t.isn + 1, stream));
    return t;
  }
  std::vector<dns::Message> Collect(const TcpAsker& t) {
    Bytes got;
    std::vector<dns::Message> answers;
    // Only a segment that starts exactly at the next expected byte is kept, so repeated or
    // out-of-order segments are skipped.
    RunUntil([&] {
      for (auto& o : Take())
        if (o.dst == t.client && !o.data.empty() && o.tcp.seq == t.isn + 1 + got.size())
          got.insert(got.end(), o.data.begin(), o.data.end());
      // The frames are read again from the start each round; a frame whose bytes have not all
      // arrived waits, and one that does not parse is skipped and not counted.
      answers.clear();
      for (size_t at = 0; at + 2 <= got.size();) {
        size_t length = size_t(got[at]) << 8 | got[at + 1];
        if (at + 2 + length > got.size()) break;
        if (auto m = dns::ParseMessage({got.data() + at + 2, length})) answers.push_back(*m);
        at += 2 + length;
      }
      // Stops once the count matches; on a timeout the answers found so far are returned.
      return answers.size() == t.expected;
    });
    return answers;
  }
  // Plays the resolver behind a CONNECT the engine made through the proxy: reads one
  // framed question there and answers it with `answer(question)`, framed.
  void AnswerOverProxyConnection(size_t connection, std::function<dns::Message(const dns::Message&)> answer) {
    // at throws if the proxy has no such connection.
    auto s = proxy.connections.at(connection);
    auto buf = std::make_shared<std::array<uint8_t, 4096>>();
    bool done = false;
    // The handlers refer to `done` and `answer` by reference, so this waits in RunUntil until the
    // answer is written; an ASSERT inside a handler returns only from that handler.
    asio::async_read(*s, asio::buffer(buf->data(), 2), [&, s, buf](const asio::error_code& ec, size_t) {
      ASSERT_FALSE(ec) << ec.message();
      size_t n = size_t((*buf)[0]) << 8 | (*buf)[1];
      asio::async_read(*s, asio::buffer(buf->data(), n), [&, s, buf](const asio::error_code& ec, size_t n) {
        ASSERT_FALSE(ec) << ec.message();
        auto q = dns::ParseMessage({buf->data(), n});
        ASSERT_TRUE(q);
        asio::write(*s, asio::buffer(Framed(*dns::WriteMessage(answer(*q)))));
        done = true;
      });
    });
    EXPECT_TRUE(RunUntil([&] { return done; }));
  }
  size_t Requests(uint8_t command) const {
    // Counts proxy requests carrying the given SOCKS command.
    return size_t(std::count_if(proxy.requests.begin(), proxy.requests.end(),
                                [&](const auto& r) { return r.command == command; }));
  }
};

// An answer of `size` bytes or more: TXT records of 200 bytes each.
dns::Message LargeAnswer(const dns::Message& q, size_t size) {
  auto a = dns::AnswerTo(q, dns::kRcodeNoError);
  // One character string: a length byte of 200, then 200 bytes.
  Bytes txt(201, 'x');
  txt[0] = 200;
  // Each record is counted as 201 bytes of data plus 12 for a compressed owner and the fixed
  // fields, 213 in all; for size 3000 records are added at totals 0, 213, …, 2982, which makes
  // fifteen records of about 3195 bytes.
  for (size_t total = 0; total < size; total += txt.size() + 12)
    a.answers.push_back({q.questions[0].name, dns::kTypeTxt, dns::kClassIn, 60, txt});
  return a;
}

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
  // The ids run from 101 to 104.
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
    // 10 is the ttl_seconds set in Make, not the mapping's grace period.
    EXPECT_EQ(m.answers[0].ttl, 10u);
    auto want = *IpAddress::Parse(c.address);
    // IpAddress keeps a fixed array; only its first size() bytes, 4 or 16, are the address.
    EXPECT_EQ(m.answers[0].data, Bytes(want.bytes.begin(), want.bytes.begin() + want.size())) << c.name;
  }
  EXPECT_TRUE(proxy.requests.empty()) << "nothing went to the proxy";
  // All four questions above were answered from the mapping, including the one sent to 8.8.8.8.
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
  // A SYN alone makes the engine CONNECT through the proxy.
  Deliver(Tcp({kClient, 50000}, {*IpAddress::Parse("198.18.0.1"), 443}, kSyn, 1000, 0));
  ASSERT_TRUE(RunUntil([&] { return !proxy.requests.empty(); }));
  EXPECT_EQ(proxy.requests[0].command, kSocksConnect);
  // The proxy gets the name the address stands for, not the address.
  EXPECT_EQ(proxy.requests[0].host, "download.example.net");
  EXPECT_EQ(proxy.requests[0].port, 443);

  // UDP to the IPv6 address of the name: the datagram travels by name, and the answer
  // that the proxy sends from the real address appears to come from the mapped one.
  ASSERT_TRUE(AskUdp(client, {kTunnelDns, 53}, Query(2, "download.example.net", dns::kTypeAaaa)));
  // An IPv6 client address, as a client reaching the mapped IPv6 address would use.
  Endpoint client6{*IpAddress::Parse("fdfe:dcba:9876::1"), 40002};
  // The first IPv6 slot, which download.example.net got from the AAAA question above.
  Endpoint mapped6{*IpAddress::Parse("fdfe:dcba:fffe::1"), 443};
  Bytes hello{'h', 'i'};
  Deliver(Udp(client6, mapped6, hello));
  ASSERT_TRUE(RunUntil([&] { return !proxy.datagrams.empty(); }));
  EXPECT_EQ(proxy.requests.back().command, kSocksUdpAssociate);
  EXPECT_EQ(proxy.datagrams[0].payload, hello);
  EXPECT_EQ(proxy.datagrams[0].destination.port, 443);
  EXPECT_EQ(proxy.datagrams[0].destination.addr, IpAddress{}) << "a name, not an address";
  // The proxy replies from a real address; the stack must deliver it to the client from mapped6.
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
    // The polls let any asynchronous output appear before the check that only the ICMP came out.
    for (int i = 0; i < 20; ++i) io.poll();
    out = Take();
    ASSERT_EQ(out.size(), 1u) << to.ToString();
    EXPECT_EQ(out[0].protocol, kProtoIcmp);
    EXPECT_EQ(out[0].src.addr, to.addr) << "from the address the client sent to";
    EXPECT_EQ(out[0].dst.addr, kClient);
  }
  // Neither datagram created a UDP flow.
  EXPECT_EQ(stack->udp_flows(), 0u);
  EXPECT_TRUE(proxy.requests.empty());
  EXPECT_EQ(stats.dns_unmapped.load(), 2u);
  // One ICMP unreachable for each of the two datagrams.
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
  // The handshake answer is the first packet out.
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
  // The FIN arrives with the questions; the service still answers both and then closes with a FIN
  // of its own, which ends the wait below.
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
  // Splits the collected stream into frames by their two-byte lengths; a frame that runs past the
  // end fails the test.
  for (size_t at = 0; at + 2 <= got.size();) {
    size_t len = size_t(got[at]) << 8 | got[at + 1];
    ASSERT_LE(at + 2 + len, got.size());
    auto m = dns::ParseMessage({got.data() + at + 2, len});
    ASSERT_TRUE(m);
    ASSERT_EQ(m->answers.size(), 1u);
    ids.push_back(m->header.id);
    at += 2 + len;
  }
  // Answers come back in the order of the questions.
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
    // The question reached the resolver with its name unchanged.
    EXPECT_EQ(local.questions.back().questions[0].name, name);
  }
  EXPECT_TRUE(proxy.requests.empty());
  EXPECT_EQ(stats.dns_local.load(), 2u);
}

TEST_F(DnsServiceTest, OtherTypesGoUpstreamThroughTheProxy) {
  Make();
  Endpoint client{kClient, 40030};
  // MX is not served from the mapping, so the question is forwarded upstream.
  Deliver(Udp(client, {kTunnelDns, 53}, Query(0x5151, "example.com", dns::kTypeMx)));
  ASSERT_TRUE(RunUntil([&] { return !proxy.datagrams.empty(); }));
  EXPECT_EQ(proxy.requests[0].command, kSocksUdpAssociate);
  const auto& d = proxy.datagrams[0];
  // The datagram is addressed to the configured upstream resolver.
  EXPECT_EQ(d.destination, (Endpoint{*IpAddress::Parse("10.53.0.1"), 53}));
  auto q = dns::ParseMessage(d.payload);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->questions[0].name, "example.com");
  // An answer from elsewhere or with another id is ignored; the right one is relayed.
  auto a = dns::AnswerTo(*q, dns::kRcodeNoError);
  // MX data: preference 10, then the label mail and a pointer to offset 12, the question's name.
  a.answers.push_back({"example.com", dns::kTypeMx, dns::kClassIn, 300, {0, 10, 4, 'm', 'a', 'i', 'l', 0xc0, 12}});
  auto wrong = a;
  wrong.header.id ^= 1;
  // From an address other than the upstream resolver's.
  proxy.Answer(d, {*IpAddress::Parse("10.66.0.1"), 53}, *dns::WriteMessage(a));
  // The right source, but the id's low bit is flipped.
  proxy.Answer(d, d.destination, *dns::WriteMessage(wrong));
  proxy.Answer(d, d.destination, *dns::WriteMessage(a));
  std::vector<Sent> answers;
  ASSERT_TRUE(RunUntil([&] {
    for (auto& o : Take())
      if (o.dst == client) answers.push_back(o);
    return !answers.empty();
  }));
  // More polling, to catch a second answer if one of the wrong ones were relayed.
  for (int i = 0; i < 20; ++i) io.poll();
  for (auto& o : Take()) answers.push_back(o);
  ASSERT_EQ(answers.size(), 1u);
  auto m = Parsed(answers[0]);
  EXPECT_EQ(m.header.id, 0x5151);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].type, dns::kTypeMx);
  // The relayed answer leaves no exchange open.
  EXPECT_EQ(tunnel->dns()->exchanges(), 0u);
}

TEST_F(DnsServiceTest, FailuresAnswerInsteadOfLeavingTheAskerWaiting) {
  // The local resolver never answers, and Make(300ms) shortens the service's wait.
  local.silent = true;
  Make(300ms);
  Endpoint client{kClient, 40040};
  auto timed_out = AskUdp(client, {kTunnelDns, 53}, Query(1, "printer", dns::kTypeA));
  ASSERT_TRUE(timed_out);
  // After the wait the asker gets SERVFAIL rather than silence.
  EXPECT_EQ(Parsed(*timed_out).header.rcode(), dns::kRcodeServFail);

  Bytes garbage = Query(2, "example.com", dns::kTypeA);
  // Dropping three bytes cuts into the question's type and class, so parsing fails; the header
  // still parses and supplies the id for the FORMERR.
  garbage.resize(garbage.size() - 3);
  auto formerr = AskUdp(client, {kTunnelDns, 53}, garbage);
  ASSERT_TRUE(formerr);
  EXPECT_EQ(dns::ParseHeader(formerr->data)->rcode(), dns::kRcodeFormErr);
  EXPECT_EQ(dns::ParseHeader(formerr->data)->id, 2);

  // The next line sets byte 5, the low byte of the question count.
  Bytes two = Query(3, "example.com", dns::kTypeA);
  two[5] = 2;  // two questions, one present
  auto formerr2 = AskUdp(client, {kTunnelDns, 53}, two);
  ASSERT_TRUE(formerr2);
  EXPECT_EQ(dns::ParseHeader(formerr2->data)->rcode(), dns::kRcodeFormErr);

  // The next line sets the QR bit, 0x80 in byte 2, the high flags byte.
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
  // With the local resolver silent, the engine's question stays open.
  Deliver(Udp({kClient, 40050}, {kTunnelDns, 53}, Query(9, "printer", dns::kTypeA)));
  ASSERT_TRUE(RunUntil([&] { return !local.questions.empty(); }));
  // The bytes of the question as the engine sent it to the local resolver.
  Bytes ours = *dns::WriteMessage(local.questions[0]);
  // Another asker that happens to send the same id and question is answered.
  Deliver(Udp({kClient, uint16_t(local.sender_ports[0] + 1)}, {kTunnelDns, 53}, ours));
  // That copy came from a port other than the engine's: a new asker, so it was forwarded again.
  ASSERT_TRUE(RunUntil([&] { return local.questions.size() == 2; }));
  // Sent from the source port the engine's own question left from, toward another resolver: the
  // service takes it as its own question coming back.
  Deliver(Udp({kClient, local.sender_ports[0]}, {*IpAddress::Parse("10.88.0.53"), 53}, ours));
  // Runs io long enough for a forward or an answer to show up if one were made.
  for (int i = 0; i < 50; ++i) io.run_one_for(2ms);
  EXPECT_TRUE(Take().empty()) << "no answer to our own question";
  EXPECT_EQ(local.questions.size(), 2u) << "and it was not sent again";
  // Both forwarded questions are still open, since the resolver never answers.
  EXPECT_EQ(tunnel->dns()->exchanges(), 2u);
}

// What an application caches must not lead to another host: a full table answers
// SERVFAIL rather than hand out an address a connection holds or that was given out
// within the grace period; AAAA goes on from the larger IPv6 table.
TEST_F(DnsServiceTest, AFullTableFailsTheQuestionRatherThanMoveAnAddressInUse) {
  // One IPv4 address, four IPv6, 600 s of grace; it is replaced before Make so the service uses
  // this table.
  mapping = std::make_shared<DnsMapping>(DnsMapping::Limits{1, 4, 600s}, [this] { return now; });
  Make();
  // The first and only IPv4 address.
  auto a = Mapped("a.test");
  ASSERT_EQ(a, *IpAddress::Parse("198.18.0.1"));
  // An application connects to it and keeps the connection for an hour.
  Endpoint app{kClient, 50100};
  Deliver(Tcp(app, {*a, 80}, kSyn, 1000, 0));
  uint32_t isn = 0;
  ASSERT_TRUE(RunUntil([&] {
    for (auto& o : Take())
      if (o.dst == app && o.tcp.flags == (kSyn | kAck)) isn = o.tcp.seq;
    return isn != 0;
  }));
  // Once the handshake completes, the engine has made its CONNECT with the name and the flow holds
  // the address.
  Deliver(Tcp(app, {*a, 80}, kAck, 1001, isn + 1));
  EXPECT_EQ(proxy.requests.back().host, "a.test");
  EXPECT_EQ(mapping->held(), 1u);
  // An hour is far past the grace period, but the open connection still holds the address.
  now += 1h;
  auto b = AskUdp({kClient, 40200}, {kTunnelDns, 53}, Query(2, "b.test", dns::kTypeA));
  ASSERT_TRUE(b);
  EXPECT_EQ(Parsed(*b).header.rcode(), dns::kRcodeServFail);
  EXPECT_TRUE(Parsed(*b).answers.empty());
  EXPECT_EQ(stats.dns_exhausted.load(), 1u);
  // AAAA for the same name is answered from the IPv6 table, which has room.
  EXPECT_EQ(Mapped("b.test", dns::kTypeAaaa), *IpAddress::Parse("fdfe:dcba:fffe::1"));

  // The connection ends: the address stays a.test's for the grace period after it.
  Deliver(Tcp(app, {*a, 80}, kRst | kAck, 1001, isn + 1));
  // The reset ends the flow, but the hold is released asynchronously, hence the wait for held() to
  // reach 0.
  ASSERT_TRUE(RunUntil([&] { return mapping->held() == 0; }));
  // 599 s after the flow ended, one second short of the 600 s grace period.
  now += 599s;
  // Mapped gives nullopt because the SERVFAIL carries no record.
  EXPECT_FALSE(Mapped("b.test"));
  EXPECT_EQ(stats.dns_exhausted.load(), 2u);
  EXPECT_EQ(mapping->NameFor(*a), "a.test");
  now += 1s;
  // At 600 s the address passes to b.test.
  EXPECT_EQ(Mapped("b.test"), a);
  EXPECT_EQ(mapping->NameFor(*a), "b.test");
}

// NTP clients, STUN and games send to several names on one port from one socket: each
// reply must come from the address the client sent to, even when the names lead to
// one server behind the proxy.
TEST_F(DnsServiceTest, OneSocketTalkingToTwoNamesOnOnePortHearsEachFromItsAddress) {
  Make();
  auto a = Mapped("ntp1.example"), b = Mapped("ntp2.example");
  ASSERT_TRUE(a && b);
  Endpoint client{kClient, 40100};
  // Both datagrams leave the same client port for port 123 on two mapped addresses.
  Deliver(Udp(client, {*a, 123}, Bytes{'1'}));
  Deliver(Udp(client, {*b, 123}, Bytes{'2'}));
  ASSERT_TRUE(RunUntil([&] { return proxy.datagrams.size() == 2; }));
  EXPECT_EQ(Requests(kSocksUdpAssociate), 2u) << "an association per name";
  EXPECT_EQ(mapping->held(), 2u) << "each flow holds its name's address";
  Endpoint server{*IpAddress::Parse("93.184.216.34"), 123};
  for (const auto& d : proxy.datagrams) {
    EXPECT_EQ(d.destination.port, 123);
    // Both replies come from one real server; each payload is the name its datagram was sent to,
    // so the client side can tell which reply is which.
    proxy.Answer(d, server, Bytes(d.host.begin(), d.host.end()));
  }
  std::map<std::string, Endpoint> from;
  // Replies are keyed by payload, that is by the name each answers, and each must come from the
  // address the client sent to.
  ASSERT_TRUE(RunUntil([&] {
    for (auto& o : Take())
      if (o.protocol == kProtoUdp && o.dst == client) from[std::string(o.data.begin(), o.data.end())] = o.src;
    return from.size() == 2;
  }));
  EXPECT_EQ(from["ntp1.example"], (Endpoint{*a, 123}));
  EXPECT_EQ(from["ntp2.example"], (Endpoint{*b, 123}));
  // One flow per destination address.
  EXPECT_EQ(stack->udp_flows(), 2u);
}

// Questions for the upstream resolver share one association (opened again once the
// proxy drops it); a question that came over TCP leaves over TCP and gets the whole
// answer, however large.
TEST_F(DnsServiceTest, UpstreamQuestionsShareOneAssociationAndTcpQuestionsLeaveOverTcp) {
  Make();
  // Each question comes from its own client port and asks for MX, so it goes upstream, under a
  // name built from the id.
  auto ask = [&](uint16_t port, uint16_t id) {
    Deliver(Udp({kClient, port}, {kTunnelDns, 53}, Query(id, "mx" + std::to_string(id) + ".example", dns::kTypeMx)));
  };
  // Answers every datagram from index `from` on with an empty NOERROR answer from its own
  // destination.
  auto answer_all = [&](size_t from) {
    for (size_t i = from; i < proxy.datagrams.size(); ++i) {
      auto q = dns::ParseMessage(proxy.datagrams[i].payload);
      ASSERT_TRUE(q);
      proxy.Answer(proxy.datagrams[i], proxy.datagrams[i].destination, *dns::WriteMessage(dns::AnswerTo(*q, 0)));
    }
  };
  // One question while the association opens, two more once it stands.
  ask(40300, 0x600);
  // The first question must reach the proxy before the next two are sent.
  ASSERT_TRUE(RunUntil([&] { return proxy.datagrams.size() == 1; }));
  for (uint16_t i = 1; i < 3; ++i) ask(uint16_t(40300 + i), uint16_t(0x600 + i));
  ASSERT_TRUE(RunUntil([&] { return proxy.datagrams.size() == 3; }));
  EXPECT_EQ(Requests(kSocksUdpAssociate), 1u) << "one association for every question";
  answer_all(0);
  std::set<uint16_t> answered;
  // Collects the ids of UDP answers sent from the tunnel DNS address.
  ASSERT_TRUE(RunUntil([&] {
    for (auto& o : Take())
      if (o.protocol == kProtoUdp && o.src.addr == kTunnelDns) answered.insert(Parsed(o).header.id);
    return answered.size() == 3;
  }));
  EXPECT_EQ(answered, (std::set<uint16_t>{0x600, 0x601, 0x602}));

  // The proxy ends the association: the next question opens another.
  proxy.connections.at(0)->close();
  // The polls let the engine see the closed control connection before the next question.
  for (int i = 0; i < 20; ++i) io.poll();
  ask(40310, 0x610);
  ASSERT_TRUE(RunUntil([&] { return proxy.datagrams.size() == 4; }));
  EXPECT_EQ(Requests(kSocksUdpAssociate), 2u);
  // Index 3 is the first datagram of the new association.
  answer_all(3);
  std::optional<Sent> last;
  ASSERT_TRUE(RunUntil([&] {
    for (auto& o : Take())
      if (o.dst == (Endpoint{kClient, 40310})) last = o;
    return last.has_value();
  }));
  EXPECT_EQ(Parsed(*last).header.id, 0x610);

  // Over TCP: a CONNECT to the resolver's port 53, and an answer no datagram holds.
  auto asker = OpenTcp(50200, {Query(0x620, "big.example", dns::kTypeTxt)});
  // The TXT question sent over TCP is forwarded upstream as a CONNECT through the proxy, with the
  // resolver's address as text.
  ASSERT_TRUE(RunUntil([&] { return Requests(kSocksConnect) == 1; }));
  EXPECT_EQ(proxy.requests.back().host, "10.53.0.1");
  EXPECT_EQ(proxy.requests.back().port, 53);
  // The newest proxy connection is the CONNECT just made; the answer is about 3.2 KB, as
  // LargeAnswer computes.
  AnswerOverProxyConnection(proxy.connections.size() - 1, [](const dns::Message& q) { return LargeAnswer(q, 3000); });
  auto answers = Collect(asker);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].header.id, 0x620);
  EXPECT_FALSE(answers[0].header.truncated());
  // LargeAnswer(q, 3000) makes 15 records, and at least 13 must arrive in one untruncated answer.
  EXPECT_GE(answers[0].answers.size(), 13u);
  EXPECT_EQ(Requests(kSocksUdpAssociate), 2u) << "nothing of it went over UDP";
}

// A proxy that refuses UDP ASSOCIATE: upstream questions go over TCP instead.
TEST_F(DnsServiceTest, UpstreamQuestionsGoOverTcpWhileTheProxyRefusesUdp) {
  // The proxy turns down UDP ASSOCIATE.
  proxy.associate = RecordingProxy::Associate::kRefuse;
  Make();
  Endpoint client{kClient, 40400};
  for (uint16_t id : {0x700, 0x701}) {
    Deliver(Udp(client, {kTunnelDns, 53}, Query(id, "example.com", dns::kTypeMx)));
    // The count before this question; each question must add one CONNECT.
    size_t connects = Requests(kSocksConnect);
    ASSERT_TRUE(RunUntil([&] { return Requests(kSocksConnect) == connects + 1; }));
    // Answers on the newest connection with an empty NOERROR answer.
    AnswerOverProxyConnection(proxy.connections.size() - 1, [](const dns::Message& q) { return dns::AnswerTo(q, 0); });
    std::optional<Sent> answer;
    ASSERT_TRUE(RunUntil([&] {
      for (auto& o : Take())
        if (o.dst == client) answer = o;
      return answer.has_value();
    }));
    EXPECT_EQ(Parsed(*answer).header.id, id);
    EXPECT_EQ(Parsed(*answer).header.rcode(), dns::kRcodeNoError);
  }
  EXPECT_EQ(Requests(kSocksUdpAssociate), 1u) << "the refusal is remembered: the second went to TCP at once";
}

// A local resolver's truncated answer is asked again over TCP for an asker on TCP.
TEST_F(DnsServiceTest, ATruncatedLocalAnswerIsAskedAgainOverTcpForATcpAsker) {
  // The local resolver answers UDP with TC and no records.
  local.truncate = true;
  Make();
  // The engine asks again over TCP on the resolver's port, so the asker gets 192.168.1.21.
  auto answers = Collect(OpenTcp(50300, {Query(0x800, "printer", dns::kTypeA)}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].header.truncated());
  ASSERT_EQ(answers[0].answers.size(), 1u);
  EXPECT_EQ(answers[0].answers[0].data, (Bytes{192, 168, 1, 21})) << "the answer that came over TCP";
  EXPECT_EQ(local.tcp_questions, 1u);
  // An asker on UDP gets the truncated answer: its own retry over TCP is what follows.
  auto udp = AskUdp({kClient, 40500}, {kTunnelDns, 53}, Query(0x801, "printer", dns::kTypeA));
  ASSERT_TRUE(udp);
  EXPECT_TRUE(Parsed(*udp).header.truncated());
  // The UDP asker's question caused no TCP retry.
  EXPECT_EQ(local.tcp_questions, 1u);
}

// RFC 6891: whoever gets EDNS answers with it, our own answers too; an EDNS version
// other than 0 gets BADVERS.
TEST_F(DnsServiceTest, EdnsQuestionsGetAnOptRecordBack) {
  Make();
  Endpoint client{kClient, 40600};
  // EDNS version 0.
  auto mapped = AskUdp(client, {kTunnelDns, 53}, Query(1, "example.com", dns::kTypeA, 0));
  ASSERT_TRUE(mapped);
  auto m = Parsed(*mapped);
  EXPECT_EQ(m.answers.size(), 1u);
  auto edns = dns::FindEdns(m);
  ASSERT_TRUE(edns);
  // The OPT record in our own answer gives our own payload size.
  EXPECT_EQ(edns->udp_payload, dns::kOwnUdpPayload);
  auto plain = AskUdp(client, {kTunnelDns, 53}, Query(2, "example.com", dns::kTypeA));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(dns::FindEdns(Parsed(*plain))) << "no EDNS asked, none given";
  // EDNS version 1.
  auto v1 = AskUdp(client, {kTunnelDns, 53}, Query(3, "example.com", dns::kTypeA, 1));
  ASSERT_TRUE(v1);
  auto bad = Parsed(*v1);
  EXPECT_TRUE(bad.answers.empty());
  ASSERT_TRUE(dns::FindEdns(bad));
  // Reassembles the code: the OPT record's part shifted left four bits plus the header's four
  // bits, so 1 << 4 | 0 is 16.
  EXPECT_EQ(dns::FindEdns(bad)->extended_rcode << 4 | bad.header.rcode(), dns::kRcodeBadVers);
}

TEST(DnsEngine, TheMappingOutlivesARestart) {
  // Every device the engine asks for is a FakeDevice.
  auto factory = [](const DeviceOptions&) -> vexa::Result<std::unique_ptr<PacketDevice>> {
    return std::unique_ptr<PacketDevice>(std::make_unique<FakeDevice>());
  };
  Engine engine(factory);
  EngineConfig c;
  c.device = "fake0";
  c.proxy.endpoint = {*IpAddress::Parse("127.0.0.1"), 1080};
  c.dns.enabled = true;
  c.dns.tunnel_ipv4 = "172.31.0.2";
  // Insert takes the configuration, and Start builds the stack from it.
  engine.Insert(c);
  engine.Start();
  // LastError is read only if the assertion fails.
  ASSERT_TRUE(engine.Running()) << engine.LastError()->message;
  auto first = engine.dns_mapping();
  ASSERT_TRUE(first);
  // The first IPv4 name in an empty table, so it gets 198.18.0.1.
  first->Assign("kept.example", false);
  engine.Stop();
  engine.Start();
  ASSERT_TRUE(engine.Running());
  // The same shared table after Stop and Start, not a new one.
  EXPECT_EQ(engine.dns_mapping(), first);
  EXPECT_EQ(engine.dns_mapping()->NameFor(*IpAddress::Parse("198.18.0.1")), "kept.example");
  engine.Stop();

  // A table handed in by the embedding program is the one used.
  auto own = std::make_shared<DnsMapping>(DnsMapping::Limits{8, 8});
  // own gives two limits, leaving the grace period at its default, and the engine must use this
  // table instead of making one.
  c.dns.mapping = own;
  engine.Insert(c);
  engine.Start();
  EXPECT_EQ(engine.dns_mapping(), own);
  engine.Stop();

  // A resolver that is not an address makes Start fail, and the error names the text.
  c.dns.local_resolvers = {"not-an-address"};
  engine.Insert(c);
  engine.Start();
  EXPECT_FALSE(engine.Running());
  EXPECT_NE(engine.LastError()->message.find("not-an-address"), std::string::npos);
}

// A missing port means 53, and IPv6 with a port must be bracketed; host names, port 0, ports over
// 65535 and an empty port after a colon are refused.
TEST(DnsSettings, ResolverAddresses) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: invalid
    uint16_t port;
  } cases[] = {
      {"192.168.1.1", "192.168.1.1", 53},
      {"192.168.1.1:5353", "192.168.1.1", 5353},
      {"fe80::1", "fe80::1", 53},
      {"[2001:db8::53]:853", "2001:db8::53", 853},
      {"[::1]", "::1", 53},
      {"resolver.example", nullptr, 0},
      {"1.2.3.4:0", nullptr, 0},
      {"1.2.3.4:70000", nullptr, 0},
      {"[::1]:", nullptr, 0},
      {"1.2.3.4:", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto e = ParseResolverAddress(c.text);
    if (!c.address) {
      EXPECT_FALSE(e.ok()) << c.text;
      continue;
    }
    // On success, both address and port must match.
    ASSERT_TRUE(e) << c.text << ": " << e.error().message;
    EXPECT_EQ(e->addr, *IpAddress::Parse(c.address)) << c.text;
    EXPECT_EQ(e->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace vexa::engine
