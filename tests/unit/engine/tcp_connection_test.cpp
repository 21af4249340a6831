#include "engine/tcp/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace vexa::engine {
namespace {

using namespace std::chrono_literals;

// Captures what the connection sends and lets a test play the client.
struct Wire : TcpOutput, TcpListener {
  std::vector<uint8_t> scratch = std::vector<uint8_t>(70000);
  std::deque<std::vector<uint8_t>> sent;
  int readable = 0, writable = 0, closed = 0;
  bool reset = false;
  TcpConnection* flush_target = nullptr;

  void Transmit(std::span<const uint8_t> p) override { sent.emplace_back(p.begin(), p.end()); }
  std::vector<uint16_t> segment_sizes;  // of every data packet, in order
  void TransmitSegment(const TcpPacket& p) override {
    segment_sizes.push_back(p.segment_size);
    TcpOutput::TransmitSegment(p);
  }
  std::span<uint8_t> Scratch() override { return scratch; }
  void RequestFlush(TcpConnection& c) override {
    c.flush_requested = true;
    flush_target = &c;
  }
  void DeadlineChanged(TcpConnection&) override {}
  void OnTcpReadable() override { ++readable; }
  size_t take = 0;  // bytes OnTcpData accepts per call
  std::vector<uint8_t> taken;
  size_t OnTcpData(std::span<const uint8_t> data) override {
    size_t n = std::min(take, data.size());
    taken.insert(taken.end(), data.begin(), data.begin() + n);
    return n;
  }
  void OnTcpWritable() override { ++writable; }
  void OnTcpClosed(bool r) override {
    ++closed;
    reset = r;
  }

  TcpSegment Pop() {
    if (sent.empty()) {
      ADD_FAILURE() << "nothing was sent";
      return {};
    }
    last = sent.front();
    sent.pop_front();
    IpPacket ip;
    EXPECT_EQ(ParseIp(last, ip), DropReason::kNone);
    TcpSegment seg;
    EXPECT_EQ(ParseTcp(ip, seg), DropReason::kNone);
    return seg;
  }
  std::vector<uint8_t> last;
};

struct Client {
  Wire wire;
  FlowKey key{{*IpAddress::Parse("172.31.0.1"), 40000}, {*IpAddress::Parse("10.77.0.1"), 80}};
  TimePoint now{};
  uint32_t client_seq = 5000;  // client's next sequence number
  uint32_t server_isn = 100;
  std::unique_ptr<TcpConnection> conn;
  std::vector<uint8_t> buffers;

  TcpSegment Seg(uint8_t flags, uint32_t seq, uint32_t ack, std::span<const uint8_t> data = {},
                 uint16_t window = 65535) {
    TcpSegment s;
    s.src_port = 40000;
    s.dst_port = 80;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    s.window = window;
    s.data = data;
    return s;
  }

  uint16_t synack_window = 0;  // our first window, unscaled
  bool sack = false;           // the client offers SACK

  void Open(TcpConfig config = {}, int8_t wscale = 7) {
    TcpSegment syn = Seg(kSyn, client_seq - 1, 0);
    syn.mss = 1460;
    syn.window_scale = wscale;
    syn.sack_permitted = sack;
    conn = std::make_unique<TcpConnection>(key, syn, config, server_isn, wire);
    conn->SetListener(&wire);
    conn->Accept(now);
    TcpSegment synack = wire.Pop();
    ASSERT_EQ(synack.flags, kSyn | kAck);
    synack_window = synack.window;
    conn->OnSegment(Seg(kAck, client_seq, server_isn + 1, {}, 1024), now);
    ASSERT_EQ(conn->state(), TcpConnection::State::kEstablished);
  }
  void Flush() {
    if (conn->flush_requested) conn->Flush(now);
  }
  // Server data is at server_isn + 1 + offset.
  uint32_t S(uint32_t offset) { return server_isn + 1 + offset; }
  // Runs the connection's timers up to `until` (simulated time).
  void RunTimers(TimePoint until) {
    while (auto d = conn->Deadline()) {
      if (*d > until) break;
      now = *d;
      conn->OnTimer(now);
    }
    now = until;
  }
  // Plays a reader that takes everything at once: ACKs each data packet with `window`
  // (scaled by the client's shift 7) until nothing more comes; returns the bytes.
  std::vector<uint8_t> Drain(uint16_t window = 1024) {
    std::vector<uint8_t> got;
    for (int round = 0; round < 100000; ++round) {
      Flush();
      if (wire.sent.empty()) break;
      while (!wire.sent.empty()) {
        TcpSegment seg = wire.Pop();
        if (seg.seq == S(uint32_t(got.size()))) got.insert(got.end(), seg.data.begin(), seg.data.end());
      }
      conn->OnSegment(Seg(kAck, client_seq, S(uint32_t(got.size())), {}, window), now);
    }
    return got;
  }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + i / 253 + seed);
  return v;
}

struct Fixture : ::testing::Test, Client {};

TEST_F(Fixture, HandshakeAdvertisesMssFromMtuAndWindowScale) {
  TcpConfig config;
  config.mtu = 9000;
  TcpSegment syn = Seg(kSyn, 4999, 0);
  syn.mss = 8960;
  syn.window_scale = 9;
  TcpConnection c(key, syn, config, 77, wire);
  EXPECT_TRUE(wire.sent.empty()) << "nothing is sent before the proxy answered";
  c.Accept(now);
  TcpSegment synack = wire.Pop();
  EXPECT_EQ(synack.seq, 77u);
  EXPECT_EQ(synack.ack, 5000u);
  EXPECT_EQ(synack.mss, 8960);
  EXPECT_EQ(synack.window_scale, 6);  // 2 MiB receive buffer >> 6 fits 16 bits
  EXPECT_EQ(c.send_mss(), 8960);
  // Lost SYN-ACK: the client repeats its SYN and gets the same answer.
  c.OnSegment(syn, now);
  EXPECT_EQ(wire.Pop().seq, 77u);
  EXPECT_FALSE(synack.sack_permitted) << "SACK only when the client offered it";
  // Without the client's window-scale option neither side scales.
  TcpSegment plain = Seg(kSyn, 1, 0);
  TcpConnection d(key, plain, config, 1, wire);
  d.Accept(now);
  auto s = wire.Pop();
  EXPECT_EQ(s.window_scale, -1);
  EXPECT_EQ(s.mss, 8960);
  EXPECT_EQ(d.send_mss(), 536);  // the client named no MSS
  // A client that offers SACK gets it.
  TcpSegment with_sack = Seg(kSyn, 1, 0);
  with_sack.sack_permitted = true;
  TcpConnection e(key, with_sack, config, 1, wire);
  e.Accept(now);
  EXPECT_TRUE(wire.Pop().sack_permitted);
  EXPECT_TRUE(e.sack_enabled());
}

TEST_F(Fixture, RejectAnswersTheSynWithReset) {
  TcpSegment syn = Seg(kSyn, 4999, 0);
  TcpConnection c(key, syn, {}, 1, wire);
  c.Reject();
  auto rst = wire.Pop();
  EXPECT_EQ(rst.flags, kRst | kAck);
  EXPECT_EQ(rst.ack, 5000u);
  EXPECT_TRUE(c.closed());
}

TEST_F(Fixture, OutOfOrderDataIsBufferedAndDeliveredInOrder) {
  Open();
  std::vector<uint8_t> a(1000, 'a'), b(1000, 'b'), c(500, 'c');
  conn->OnSegment(Seg(kAck, client_seq + 1000, S(0), b), now);
  EXPECT_EQ(conn->rx().size(), 0u);
  EXPECT_EQ(wire.Pop().ack, client_seq) << "a hole earns an immediate duplicate ACK";
  conn->OnSegment(Seg(kAck, client_seq + 2000, S(0), c), now);
  wire.sent.clear();
  conn->OnSegment(Seg(kAck, client_seq, S(0), a), now);
  Flush();
  ASSERT_EQ(conn->rx().size(), 2500u);
  EXPECT_EQ(wire.sent.back().size() > 0, true);
  EXPECT_EQ(wire.Pop().ack, client_seq + 2500);
  std::string got;
  for (size_t off = 0; off < conn->rx().size();) {
    auto s = conn->rx().Peek(off, 9999);
    got.append(s.begin(), s.end());
    off += s.size();
  }
  EXPECT_EQ(got, std::string(1000, 'a') + std::string(1000, 'b') + std::string(500, 'c'));
  // A retransmitted old segment changes nothing and is re-ACKed.
  conn->OnSegment(Seg(kAck, client_seq, S(0), a), now);
  EXPECT_EQ(conn->rx().size(), 2500u);
  EXPECT_EQ(wire.Pop().ack, client_seq + 2500);
}

// A client segment as the stack hands it over with the checksum left to the connection:
// parsed from its packet, the payload's share of the sum still to add.
struct Unchecked {
  std::vector<uint8_t> packet;
  TcpSegment seg;
  uint32_t sum = 0;
};
Unchecked MakeUnchecked(const FlowKey& key, uint8_t flags, uint32_t seq, uint32_t ack, const std::vector<uint8_t>& data,
                        bool corrupt) {
  Unchecked u;
  u.packet.resize(100 + data.size());
  TcpBuildSpec spec{key.client, key.server, {seq, ack, flags, 65535}};
  u.packet.resize(BuildTcp(u.packet, spec, data));
  if (corrupt) u.packet.back() ^= 0x40;
  IpPacket ip;
  EXPECT_EQ(ParseIp(u.packet, ip), DropReason::kNone);
  EXPECT_EQ(ParseTcp(ip, u.seg, &u.sum), DropReason::kNone);
  return u;
}

// In-order data is summed while it is copied into the queue, anything else before it is
// looked at; a wrong sum changes nothing and is not answered, whichever way it went.
TEST_F(Fixture, UncheckedSegmentsCountOnlyWithTheRightChecksum) {
  Open();
  auto a = Pattern(1000, 1), b = Pattern(1001, 2), c = Pattern(999, 3);
  struct Step {
    const char* what;
    uint8_t flags;
    uint32_t offset;
    const std::vector<uint8_t>* data;
    bool corrupt;
    size_t rx_after;
  } steps[] = {
      {"in order, corrupted", kAck, 0, &a, true, 0},
      {"in order", kAck, 0, &a, false, 1000},
      {"out of order, corrupted", kAck, 2001, &c, true, 1000},
      {"out of order", kAck, 2001, &c, false, 1000},
      {"in order behind queued bytes, corrupted", kAck, 1000, &b, true, 1000},
      {"in order, odd length, fills the hole", kAck, 1000, &b, false, 3000},
      {"with a FIN, corrupted", kAck | kFin, 3000, &a, true, 3000},
      {"with a FIN", kAck | kFin, 3000, &a, false, 4000},
  };
  for (const Step& step : steps) {
    Unchecked u = MakeUnchecked(key, step.flags, client_seq + step.offset, S(0), *step.data, step.corrupt);
    wire.sent.clear();
    EXPECT_EQ(conn->OnUncheckedSegment(u.seg, u.sum, now), !step.corrupt) << step.what;
    EXPECT_EQ(conn->rx().size(), step.rx_after) << step.what;
    if (step.corrupt) {
      EXPECT_TRUE(wire.sent.empty()) << step.what << ": answered";
    }
  }
  std::vector<uint8_t> want = a, got;
  for (auto* piece : {&b, &c, &a}) want.insert(want.end(), piece->begin(), piece->end());
  for (size_t off = 0; off < conn->rx().size();) {
    auto s = conn->rx().Peek(off, 9999);
    got.insert(got.end(), s.begin(), s.end());
    off += s.size();
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(conn->state(), TcpConnection::State::kCloseWait);
}

// In-order data goes straight to the listener while nothing waits in rx(); what it does
// not take is queued, and later data queues behind it to keep the order.
TEST_F(Fixture, InOrderDataIsWrittenThroughWhileNothingIsQueued) {
  Open();
  wire.take = 300;
  std::vector<uint8_t> a(1000), b(500);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i + 77);
  conn->OnSegment(Seg(kAck, client_seq, S(0), a), now);
  ASSERT_EQ(wire.taken.size(), 300u);
  EXPECT_TRUE(std::equal(wire.taken.begin(), wire.taken.end(), a.begin()));
  ASSERT_EQ(conn->rx().size(), 700u);
  EXPECT_EQ(conn->rx().Peek(0, 1)[0], a[300]);
  conn->OnSegment(Seg(kAck, client_seq + 1000, S(0), b), now);
  EXPECT_EQ(wire.taken.size(), 300u) << "queued bytes come first";
  EXPECT_EQ(conn->rx().size(), 1200u);
  conn->ConsumeRx(1200);
  wire.take = 10000;
  conn->OnSegment(Seg(kAck, client_seq + 1500, S(0), b), now);
  EXPECT_EQ(wire.taken.size(), 800u) << "written through again once the queue drained";
  EXPECT_TRUE(conn->rx().empty());
}

TEST_F(Fixture, RetransmitsOnTimeoutWithBackoff) {
  Open();
  conn->OnSegment(Seg(kAck, client_seq, S(0), {}, 65535), now);  // window 65535 << 7
  std::vector<uint8_t> data(10 * 1460, 'x');
  ASSERT_EQ(conn->Send(data), data.size());
  Flush();
  ASSERT_EQ(wire.sent.size(), 10u);
  EXPECT_EQ(wire.Pop().seq, S(0));
  wire.sent.clear();
  auto first = conn->Deadline();
  ASSERT_TRUE(first);
  now = *first;
  conn->OnTimer(now);
  auto re = wire.Pop();
  EXPECT_EQ(re.seq, S(0)) << "the timeout resends from the first unacknowledged byte";
  EXPECT_EQ(re.data.size(), 1460u);
  EXPECT_TRUE(wire.sent.empty()) << "one segment: the window after a time-out";
  EXPECT_EQ(*conn->Deadline() - now, 2 * (*first - TimePoint{})) << "RTO doubled";
  EXPECT_EQ(conn->recovery_counters().timeouts, 1u);
  // The client got the first segment only: the rest goes again, in order, as the
  // window reopens (slow start).
  conn->OnSegment(Seg(kAck, client_seq, S(1460), {}, 65535), now);
  Flush();
  EXPECT_EQ(wire.Pop().seq, S(1460));
  EXPECT_EQ(wire.Pop().seq, S(2920));
  EXPECT_TRUE(wire.sent.empty());
}

// A client without SACK: the first two duplicate ACKs let a new segment out each
// (limited transmit, RFC 3042), the third resends the missing one (fast retransmit),
// and a partial ACK the next hole (NewReno).
TEST_F(Fixture, WithoutSackDuplicateAcksSendNewDataThenRetransmit) {
  Open();
  conn->OnSegment(Seg(kAck, client_seq, S(0), {}, 65535), now);
  auto data = Pattern(20 * 1460);
  ASSERT_EQ(conn->Send(data), data.size());
  Flush();
  ASSERT_EQ(wire.sent.size(), 10u) << "the initial window";
  wire.sent.clear();
  // Segment 1 and 3 were lost; the client acknowledges segment 0, then repeats it.
  conn->OnSegment(Seg(kAck, client_seq, S(1460), {}, 65535), now);
  Flush();
  wire.sent.clear();
  for (int dup = 1; dup <= 3; ++dup) {
    conn->OnSegment(Seg(kAck, client_seq, S(1460), {}, 65535), now);
    Flush();
    ASSERT_FALSE(wire.sent.empty()) << "duplicate " << dup;
    TcpSegment seg = wire.Pop();
    if (dup < 3) {
      EXPECT_GE(seg.seq, S(11 * 1460)) << "limited transmit: new data on duplicate " << dup;
    } else {
      EXPECT_EQ(seg.seq, S(1460)) << "fast retransmit on the third duplicate";
    }
    wire.sent.clear();
  }
  EXPECT_EQ(conn->recovery_counters().recoveries, 1u);
  // A partial ACK: up to the second hole, which goes at once.
  conn->OnSegment(Seg(kAck, client_seq, S(3 * 1460), {}, 65535), now);
  Flush();
  bool resent = false;
  while (!wire.sent.empty()) resent |= wire.Pop().seq == S(3 * 1460);
  EXPECT_TRUE(resent) << "the next hole after a partial ACK";
  EXPECT_EQ(conn->recovery_counters().timeouts, 0u);
}

// With a device that cuts super-packets itself, data read straight into the send queue
// leaves in packets of whole segments (the end of the data excepted), byte-exact.
TEST_F(Fixture, SuperPacketsCarryWholeSegmentsOfTheQueue) {
  TcpConfig config;
  config.max_super_packet = 65535;
  Open(config);
  conn->OnSegment(Seg(kAck, client_seq, S(0), {}, 65535), now);  // window 65535 << 7
  std::vector<uint8_t> data(150001);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 251);
  size_t queued = 0;
  while (queued < data.size()) {
    std::span<uint8_t> room[4];
    size_t n = conn->SendReserve(room, 4);
    ASSERT_GT(n, 0u);
    size_t k = std::min(room[0].size(), std::min<size_t>(data.size() - queued, 40000));
    std::memcpy(room[0].data(), data.data() + queued, k);
    conn->SendCommit(k);
    queued += k;
  }
  std::vector<uint8_t> got;
  wire.segment_sizes.clear();
  for (int round = 0; round < 20 && got.size() < data.size(); ++round) {
    Flush();
    while (!wire.sent.empty()) {
      TcpSegment seg = wire.Pop();
      ASSERT_EQ(seg.seq, S(uint32_t(got.size())));
      got.insert(got.end(), seg.data.begin(), seg.data.end());
    }
    conn->OnSegment(Seg(kAck, client_seq, S(uint32_t(got.size())), {}, 65535), now);
  }
  EXPECT_EQ(got, data);
  ASSERT_GE(wire.segment_sizes.size(), 3u);
  EXPECT_EQ(wire.segment_sizes.front(), 1460) << "the first packet is a super-packet of 1460-byte segments";
  EXPECT_LE(wire.segment_sizes.size(), 10u) << "far fewer packets than segments";
}

TEST_F(Fixture, SendQueueIsBoundedAndFreedByAcks) {
  TcpConfig config;
  config.send_buffer = 64 * 1024;
  Open(config);
  std::vector<uint8_t> big(200 * 1024, 'y');
  EXPECT_EQ(conn->Send(big), 64u * 1024);
  EXPECT_EQ(conn->SendSpace(), 0u);
  EXPECT_EQ(conn->Send(big), 0u) << "back-pressure: nothing more is queued";
  Flush();
  int before = wire.writable;
  conn->OnSegment(Seg(kAck, client_seq, S(8192), {}, 65535), now);
  EXPECT_EQ(conn->SendSpace(), 8192u);
  EXPECT_GT(wire.writable, before);
}

// The relay reads its socket only when that is worth a system call: an empty queue, or
// a good part of the send buffer free; not for the few KiB one ACK frees.
TEST(SendSpace, WorthFillingOnlyWhenEmptyOrAGoodPartIsFree) {
  struct Case {
    uint32_t send_buffer;
    size_t queued;
    size_t acked;
    bool worth;
  };
  for (const Case& c : std::initializer_list<Case>{
           {1u << 20, 0, 0, true},                   // nothing queued
           {1u << 20, 1u << 20, 0, false},           // full
           {1u << 20, 1u << 20, 8 * 1024, false},    // one ACK's worth free
           {1u << 20, 1u << 20, 64 * 1024, true},    // 64 KiB free
           {64 * 1024, 64 * 1024, 8 * 1024, false},  // a small buffer: a quarter of it...
           {64 * 1024, 64 * 1024, 16 * 1024, true},  // ...is worth it
           {64 * 1024, 64 * 1024, 64 * 1024, true},  // all acknowledged
       }) {
    Client client;
    TcpConfig config;
    config.send_buffer = c.send_buffer;
    client.Open(config);
    std::vector<uint8_t> data(c.queued, 'z');
    ASSERT_EQ(client.conn->Send(data), c.queued);
    // Acknowledge `acked` bytes as they go out (the congestion window paces them).
    for (size_t done = 0; done < c.acked;) {
      client.Flush();
      size_t sent = done;
      while (!client.wire.sent.empty()) {
        TcpSegment seg = client.wire.Pop();
        sent = std::max<size_t>(sent, seg.seq + seg.data.size() - client.S(0));
      }
      size_t to = std::min(sent, c.acked);
      ASSERT_GT(to, done) << "nothing more was sent";
      client.conn->OnSegment(client.Seg(kAck, client.client_seq, client.S(uint32_t(to)), {}, 65535), client.now);
      done = to;
    }
    EXPECT_EQ(client.conn->SendSpaceWorthFilling(), c.worth)
        << "buffer " << c.send_buffer << " queued " << c.queued << " acked " << c.acked;
  }
}

TEST_F(Fixture, HalfCloseBothWays) {
  Open();
  std::vector<uint8_t> req{'h', 'i'};
  conn->OnSegment(Seg(kAck | kFin, client_seq, S(0), req), now);
  EXPECT_EQ(conn->state(), TcpConnection::State::kCloseWait);
  EXPECT_FALSE(conn->rx_finished()) << "data before the FIN is still queued";
  EXPECT_EQ(wire.Pop().ack, client_seq + 3) << "the FIN is acknowledged at once";
  conn->ConsumeRx(2);
  EXPECT_TRUE(conn->rx_finished());
  // The server side keeps sending after the client's FIN, then closes.
  std::vector<uint8_t> resp(3000, 'r');
  conn->Send(resp);
  conn->Shutdown();
  Flush();
  TcpSegment last;
  while (!wire.sent.empty()) last = wire.Pop();
  EXPECT_TRUE(last.flags & kFin);
  EXPECT_EQ(conn->state(), TcpConnection::State::kLastAck);
  conn->OnSegment(Seg(kAck, client_seq + 3, S(3001), {}), now);
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(wire.closed, 1);
  EXPECT_FALSE(wire.reset);
}

TEST_F(Fixture, ServerCloseFirstEndsInTimeWait) {
  Open();
  conn->Shutdown();
  Flush();
  auto fin = wire.Pop();
  EXPECT_TRUE(fin.flags & kFin);
  EXPECT_EQ(conn->state(), TcpConnection::State::kFinWait1);
  conn->OnSegment(Seg(kAck, client_seq, S(1)), now);
  EXPECT_EQ(conn->state(), TcpConnection::State::kFinWait2);
  // The client may still send before its own FIN.
  std::vector<uint8_t> tail{'z'};
  conn->OnSegment(Seg(kAck | kFin, client_seq, S(1), tail), now);
  EXPECT_EQ(conn->state(), TcpConnection::State::kTimeWait);
  EXPECT_EQ(conn->rx().size(), 1u);
  now = *conn->Deadline();
  conn->OnTimer(now);
  EXPECT_TRUE(conn->closed());
  EXPECT_FALSE(wire.reset);
}

// Resets are checked as RFC 5961 asks and Linux does: one at exactly the next expected
// number (or the number the client's FIN took, or the end of our highest SACK block)
// ends the connection; one elsewhere in the window gets a challenge ACK, at most one
// per half second; one outside the window is dropped unanswered.
TEST(Resets, EndTheConnectionOnlyAtTheExpectedNumber) {
  enum Before { kNothing, kClientFin, kDataBeyondAHole };
  struct Case {
    const char* what;
    Before before;
    int64_t offset;  // from the next expected number
    bool closes;
    bool challenged;
  } cases[] = {
      {"at the next expected number", kNothing, 0, true, false},
      {"inside the window, not exact", kNothing, 1000, false, true},
      {"near the window's far end", kNothing, 60000, false, true},
      {"beyond the window", kNothing, 10'000'000, false, false},
      {"one below the next expected number", kNothing, -1, false, false},
      {"at the client's FIN", kClientFin, -1, true, false},
      {"at the end of the highest SACK block", kDataBeyondAHole, 3000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client cl;
    cl.sack = true;
    cl.Open();
    uint32_t next = cl.client_seq;
    if (c.before == kClientFin) {
      cl.conn->OnSegment(cl.Seg(kAck | kFin, next, cl.S(0)), cl.now);
      next += 1;
    } else if (c.before == kDataBeyondAHole) {
      auto data = Pattern(1000);
      cl.conn->OnSegment(cl.Seg(kAck, next + 2000, cl.S(0), data), cl.now);
    }
    cl.wire.sent.clear();
    cl.conn->OnSegment(cl.Seg(kRst, next + uint32_t(c.offset), 0), cl.now);
    EXPECT_EQ(cl.conn->closed(), c.closes);
    EXPECT_EQ(cl.wire.closed, c.closes ? 1 : 0);
    if (c.closes) {
      EXPECT_TRUE(cl.wire.reset);
    }
    ASSERT_EQ(!cl.wire.sent.empty(), c.challenged);
    if (c.challenged) {
      TcpSegment ack = cl.wire.Pop();
      EXPECT_EQ(ack.flags, kAck);
      EXPECT_EQ(ack.ack, next) << "the challenge names the number a genuine reset must carry";
      // A second forged reset right after gets no answer; one half a second later does.
      cl.conn->OnSegment(cl.Seg(kRst, next + uint32_t(c.offset), 0), cl.now);
      EXPECT_TRUE(cl.wire.sent.empty()) << "challenge ACKs are rate-limited";
      cl.now += 500ms;
      cl.conn->OnSegment(cl.Seg(kRst, next + uint32_t(c.offset), 0), cl.now);
      EXPECT_FALSE(cl.wire.sent.empty());
      EXPECT_FALSE(cl.conn->closed());
    }
  }
}

// A segment whose ACK covers bytes never sent is dropped, data and all, and answered
// with an ACK (RFC 9293 3.10.7.4); the same data with a sound ACK is taken.
TEST_F(Fixture, SegmentAcknowledgingUnsentDataIsDroppedWithItsData) {
  Open();
  auto data = Pattern(500);
  wire.sent.clear();
  conn->OnSegment(Seg(kAck, client_seq, S(5000), data), now);
  EXPECT_TRUE(conn->rx().empty()) << "its data was taken";
  ASSERT_FALSE(wire.sent.empty());
  TcpSegment ack = wire.Pop();
  EXPECT_EQ(ack.ack, client_seq);
  EXPECT_EQ(ack.seq, S(0));
  EXPECT_EQ(conn->state(), TcpConnection::State::kEstablished);
  // The same through the path the stack takes for checksums it did not check.
  std::vector<uint8_t> packet(100 + data.size());
  TcpBuildSpec spec{key.client, key.server, {client_seq, S(5000), kAck, 65535}};
  packet.resize(BuildTcp(packet, spec, data));
  IpPacket ip;
  ASSERT_EQ(ParseIp(packet, ip), DropReason::kNone);
  TcpSegment seg;
  uint32_t sum = 0;
  ASSERT_EQ(ParseTcp(ip, seg, &sum), DropReason::kNone);
  EXPECT_TRUE(conn->OnUncheckedSegment(seg, sum, now));
  EXPECT_TRUE(conn->rx().empty());
  conn->OnSegment(Seg(kAck, client_seq, S(0), data), now);
  EXPECT_EQ(conn->rx().size(), data.size());
}

// The receiver's SACK blocks (RFC 2018): the block of the latest arrival first, then
// the others, merged where they meet; a duplicate leads the next ACK as a D-SACK
// (RFC 2883), whether it lies above or below the acknowledgement.
TEST_F(Fixture, OutOfOrderDataIsReportedInSackBlocks) {
  sack = true;
  Open();
  auto data = Pattern(5000);
  auto piece = [&](uint32_t from, uint32_t to) {
    return Seg(kAck, client_seq + from, S(0), std::span(data).subspan(from, to - from));
  };
  auto blocks = [&](uint32_t from, std::initializer_list<std::pair<uint32_t, uint32_t>> want) {
    Flush();
    ASSERT_FALSE(wire.sent.empty());
    TcpSegment ack;
    while (!wire.sent.empty()) ack = wire.Pop();
    EXPECT_EQ(ack.ack, client_seq + from);
    std::vector<SackBlock> expected;
    for (auto [l, r] : want) expected.push_back({client_seq + l, client_seq + r});
    EXPECT_EQ(std::vector<SackBlock>(ack.sack_blocks().begin(), ack.sack_blocks().end()), expected);
  };
  conn->OnSegment(piece(1000, 2000), now);
  blocks(0, {{1000, 2000}});
  conn->OnSegment(piece(3000, 4000), now);
  blocks(0, {{3000, 4000}, {1000, 2000}});
  conn->OnSegment(piece(2000, 3000), now);
  blocks(0, {{1000, 4000}});
  conn->OnSegment(piece(3000, 4000), now);
  blocks(0, {{3000, 4000}, {1000, 4000}});
  conn->OnSegment(piece(0, 1000), now);
  blocks(4000, {});
  conn->OnSegment(piece(0, 1000), now);
  blocks(4000, {{0, 1000}});
  EXPECT_EQ(conn->rx().size(), 4000u);
}

TEST_F(Fixture, ReceiveWindowGrowsUnderModerationUpToTheBuffer) {
  TcpConfig config;
  config.receive_buffer = 1 << 20;
  Open(config);
  uint32_t start = conn->receive_window_cap();
  EXPECT_EQ(start, 64u * 1024);
  std::vector<uint8_t> seg(1460, 'm');
  uint32_t seq = client_seq;
  for (int i = 0; i < 3000; ++i) {  // a relay that keeps up: every segment is consumed
    conn->OnSegment(Seg(kAck, seq, S(0), seg), now);
    seq += 1460;
    conn->ConsumeRx(conn->rx().size());
    Flush();  // the ACK carries the reopened window
  }
  EXPECT_EQ(conn->receive_window_cap(), 1u << 20);
  // A relay that takes each batch of 30 segments at the batch's end (more than half the
  // first window waits meanwhile) keeps up just the same.
  Client batched;
  batched.Open(config);
  seq = batched.client_seq;
  for (int i = 0; i < 3000; ++i) {
    batched.conn->OnSegment(batched.Seg(kAck, seq, batched.S(0), seg), now);
    seq += 1460;
    if (i % 30 == 29) {
      batched.conn->ConsumeRx(batched.conn->rx().size());
      batched.Flush();
    }
  }
  EXPECT_EQ(batched.conn->receive_window_cap(), 1u << 20);
  // A relay that does not keep up never lets it grow.
  Client other;
  other.Open(config);
  seq = other.client_seq;
  for (int i = 0; i < 44; ++i) {
    other.conn->OnSegment(other.Seg(kAck, seq, other.S(0), seg), now);
    if (other.conn->flush_requested) other.conn->Flush(now);
    seq += 1460;
  }
  EXPECT_EQ(other.conn->receive_window_cap(), 64u * 1024);
  // Data beyond the advertised window is not accepted.
  EXPECT_LE(other.conn->rx().size(), 64u * 1024);
}

TEST_F(Fixture, ZeroWindowIsProbed) {
  Open();
  conn->OnSegment(Seg(kAck, client_seq, S(0), {}, 0), now);
  std::vector<uint8_t> data(100, 'p');
  conn->Send(data);
  Flush();
  EXPECT_TRUE(wire.sent.empty()) << "nothing goes into a closed window";
  ASSERT_TRUE(conn->Deadline());
  now = *conn->Deadline();
  conn->OnTimer(now);
  auto probe = wire.Pop();
  EXPECT_EQ(probe.data.size(), 1u);
  EXPECT_EQ(probe.seq, S(0));
}

// A reader that pauses (a paused download or video) keeps its window closed and answers
// every probe: the connection stays, however long, and the data resumes intact.
TEST_F(Fixture, ZeroWindowHeldForHalfAnHourWithAnsweredProbes) {
  Open();
  conn->OnSegment(Seg(kAck, client_seq, S(0), {}, 0), now);
  auto data = Pattern(100000);
  ASSERT_EQ(conn->Send(data), data.size());
  Flush();
  EXPECT_TRUE(wire.sent.empty()) << "nothing goes into a closed window";
  const TimePoint end = now + 30min;
  int probes = 0;
  TimePoint last_probe = now;
  for (;;) {
    auto d = conn->Deadline();
    ASSERT_TRUE(d) << "probing stopped";
    if (*d > end) break;
    now = *d;
    conn->OnTimer(now);
    ASSERT_FALSE(conn->closed()) << "given up after " << probes << " answered probes";
    TcpSegment probe = wire.Pop();
    EXPECT_EQ(probe.seq, S(0));
    EXPECT_EQ(probe.data.size(), 1u);
    EXPECT_LE(now - last_probe, 60s) << "probes at most a minute apart";
    last_probe = now;
    ++probes;
    wire.sent.clear();
    conn->OnSegment(Seg(kAck, client_seq, S(0), {}, 0), now);  // the answer: still closed
  }
  EXPECT_GE(probes, 25);
  now = end;
  conn->OnSegment(Seg(kAck, client_seq, S(0), {}, 1024), now);  // the reader resumes
  EXPECT_EQ(Drain(), data);
  EXPECT_FALSE(conn->closed());
}

TEST_F(Fixture, UnansweredWindowProbesGiveUp) {
  Open();
  conn->OnSegment(Seg(kAck, client_seq, S(0), {}, 0), now);
  conn->Send(Pattern(1000));
  Flush();
  RunTimers(now + 30min);
  EXPECT_TRUE(conn->closed());
  EXPECT_TRUE(wire.reset);
}

// Segments the client needs an answer to are answered at once (not at the batch end):
// keep-alives from Linux and macOS, segments outside the window. A plain in-window ACK
// is not answered (that would be an ACK storm).
TEST_F(Fixture, SegmentsThatNeedAnAckGetOneAtOnce) {
  struct Case {
    const char* what;
    int64_t seq_offset;  // from the next expected sequence number
    size_t length;
    bool answered;
  };
  const std::vector<Case> cases{
      {"zero-length keep-alive one below the next expected number", -1, 0, true},
      {"keep-alive carrying one old byte", -1, 1, true},
      {"data far beyond the window", 10'000'000, 100, true},
      {"data at the window's right edge", -2 /* set below */, 100, true},
      {"zero-length segment beyond the window", 10'000'000, 0, true},
      {"old data entirely before the window", -3000, 1000, true},
      {"plain in-window ACK", 0, 0, false},
  };
  for (const Case& c : cases) {
    Client cl;
    cl.Open();
    uint32_t seq = cl.client_seq + uint32_t(c.seq_offset);
    if (c.seq_offset == -2) seq = cl.client_seq + cl.synack_window;  // nothing advertised since
    std::vector<uint8_t> data(c.length, 'k');
    cl.wire.sent.clear();
    cl.conn->OnSegment(cl.Seg(kAck, seq, cl.S(0), data), cl.now);
    ASSERT_EQ(!cl.wire.sent.empty(), c.answered) << c.what;
    if (c.answered) {
      TcpSegment ack = cl.wire.Pop();
      EXPECT_EQ(ack.flags, kAck) << c.what;
      EXPECT_EQ(ack.ack, cl.client_seq) << c.what;
      EXPECT_EQ(ack.seq, cl.S(0)) << c.what;
    }
    EXPECT_TRUE(cl.conn->rx().empty()) << c.what;
    EXPECT_FALSE(cl.conn->closed()) << c.what;
  }
}

// Probes into our closed window, whichever way the client's system makes them (one new
// byte: Windows, BSD; zero length one below: Linux), each get an ACK naming the window.
TEST_F(Fixture, ProbesIntoAClosedWindowAreAnswered) {
  TcpConfig config;
  config.receive_buffer = 16384;
  config.moderate_receive_buffer = false;
  Open(config);
  auto fill = Pattern(16384);
  conn->OnSegment(Seg(kAck, client_seq, S(0), std::span(fill).subspan(0, 8192)), now);
  conn->OnSegment(Seg(kAck, client_seq + 8192, S(0), std::span(fill).subspan(8192)), now);
  Flush();
  ASSERT_EQ(conn->rx().size(), 16384u) << "the relay is not taking anything";
  TcpSegment last;
  while (!wire.sent.empty()) last = wire.Pop();
  ASSERT_EQ(last.window, 0) << "the window is closed";
  uint32_t next = client_seq + 16384;
  std::vector<uint8_t> one{'p'};
  for (auto [seq, payload] :
       {std::pair{next, std::span<const uint8_t>(one)}, std::pair{next - 1, std::span<const uint8_t>()}}) {
    conn->OnSegment(Seg(kAck, seq, S(0), payload), now);
    ASSERT_FALSE(wire.sent.empty()) << "probe at " << seq - client_seq;
    TcpSegment ack = wire.Pop();
    EXPECT_EQ(ack.ack, next);
    EXPECT_EQ(ack.window, 0);
  }
  EXPECT_EQ(conn->rx().size(), 16384u) << "the probe's byte is not taken into a full queue";
}

TEST_F(Fixture, ProxyThatNeverAnswersEndsTheWaitWithAReset) {
  TcpSegment syn = Seg(kSyn, 4999, 0);
  TcpConnection c(key, syn, {}, 1, wire);
  c.SetListener(&wire);
  c.AwaitDecision(now);
  ASSERT_TRUE(c.Deadline());
  EXPECT_EQ(*c.Deadline() - now, 30s);
  c.OnTimer(now + 29s);
  EXPECT_FALSE(c.closed());
  EXPECT_TRUE(wire.sent.empty());
  c.OnTimer(now + 30s);
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(wire.closed, 1) << "the relay is told, so it frees the connection";
  EXPECT_TRUE(wire.reset);
  TcpSegment rst = wire.Pop();
  EXPECT_EQ(rst.flags, kRst | kAck);
  EXPECT_EQ(rst.ack, 5000u);
  // An answer in time ends the wait.
  Wire other;
  TcpConnection d(key, syn, {}, 1, other);
  d.AwaitDecision(now);
  d.Accept(now + 10s);
  ASSERT_TRUE(d.Deadline());
  EXPECT_EQ(*d.Deadline(), now + 11s) << "only the SYN-ACK's retransmission timer is left";
}

TEST_F(Fixture, HalfOpenConnectionGivesUpAfterAboutAMinute) {
  TcpSegment syn = Seg(kSyn, 4999, 0);
  conn = std::make_unique<TcpConnection>(key, syn, TcpConfig{}, 1, wire);
  conn->SetListener(&wire);
  const TimePoint start = now;
  conn->Accept(now);
  int synacks = 0;
  while (!conn->closed() && now - start < 10min) {
    while (!wire.sent.empty()) {
      TcpSegment seg = wire.Pop();
      if (seg.flags == (kSyn | kAck))
        ++synacks;
      else
        EXPECT_EQ(seg.flags, kRst | kAck);
    }
    RunTimers(*conn->Deadline());
  }
  EXPECT_TRUE(conn->closed());
  EXPECT_TRUE(wire.reset);
  EXPECT_EQ(synacks, 6) << "the SYN-ACK and five retransmissions";
  EXPECT_GE(now - start, 60s);
  EXPECT_LE(now - start, 70s);
}

// After our FIN the client may go on sending (a half-close) for as long as it likes:
// FIN-WAIT-2 has no idle limit while the proxy side is open (the relay holds it), and
// the connection ends only with the client's own FIN.
TEST_F(Fixture, FinWait2HasNoIdleLimit) {
  Open();
  conn->Shutdown();
  Flush();
  ASSERT_TRUE(wire.Pop().flags & kFin);
  conn->OnSegment(Seg(kAck, client_seq, S(1)), now);
  ASSERT_EQ(conn->state(), TcpConnection::State::kFinWait2);
  EXPECT_FALSE(conn->Deadline()) << "no timer runs in FIN-WAIT-2";
  RunTimers(now + 3h);
  ASSERT_FALSE(conn->closed()) << "closed after hours of silence";
  EXPECT_TRUE(wire.sent.empty());
  EXPECT_EQ(wire.closed, 0);
  auto late = Pattern(100);
  conn->OnSegment(Seg(kAck, client_seq, S(1), late), now);
  EXPECT_EQ(conn->rx().size(), 100u) << "the client's data after the silence still arrives";
  conn->ConsumeRx(100);
  conn->OnSegment(Seg(kAck | kFin, client_seq + 100, S(1)), now);
  EXPECT_EQ(conn->state(), TcpConnection::State::kTimeWait);
  RunTimers(now + 10s);
  EXPECT_TRUE(conn->closed());
  EXPECT_FALSE(wire.reset);
}

// A hole and its refill that straddle 2^32 in the client's sequence space: the queued
// pieces on both sides of the wrap are delivered in stream order.
TEST_F(Fixture, OutOfOrderDataAcrossTheSequenceWrap) {
  client_seq = 0xFFFFF000;
  Open();
  auto data = Pattern(0x1400);  // [0xFFFFF000, 0x400)
  auto piece = [&](uint32_t from, uint32_t to) {
    return Seg(kAck, from, S(0), std::span(data).subspan(from - client_seq, to - from));
  };
  conn->OnSegment(piece(0xFFFFF000, 0xFFFFF800), now);  // in order
  conn->OnSegment(piece(0x00000000, 0x00000400), now);  // beyond the wrap, early
  conn->OnSegment(piece(0xFFFFFC00, 0x00000000), now);  // before the wrap, early
  EXPECT_EQ(conn->rx().size(), 0x800u);
  conn->OnSegment(piece(0xFFFFF800, 0xFFFFFC00), now);  // the refill
  Flush();
  ASSERT_EQ(conn->rx().size(), data.size());
  std::vector<uint8_t> got;
  for (size_t off = 0; off < conn->rx().size();) {
    auto sp = conn->rx().Peek(off, 99999);
    got.insert(got.end(), sp.begin(), sp.end());
    off += sp.size();
  }
  EXPECT_EQ(got, data);
  TcpSegment last;
  while (!wire.sent.empty()) last = wire.Pop();
  EXPECT_EQ(last.ack, 0x400u);
}

// One budget for the queues of all connections: as it fills, send space and offered
// windows shrink to a small floor, so one connection's backlog cannot take the memory
// and the others still move.
TEST_F(Fixture, SharedBudgetShrinksSendSpaceAndWindows) {
  QueueBudget budget;
  budget.limit = 256 * 1024;
  TcpConfig config;
  config.budget = &budget;
  Client a, b;
  a.Open(config);
  b.Open(config);
  auto big = Pattern(1 << 20);
  EXPECT_EQ(a.conn->Send(big), 256u * 1024) << "a stalled reader fills the budget, not its 1 MiB buffer";
  EXPECT_EQ(budget.used, 256u * 1024);
  const size_t floor = 16 * 1024;
  EXPECT_EQ(b.conn->SendSpace(), floor) << "the others keep a floor";
  EXPECT_EQ(b.conn->Send(big), floor);
  EXPECT_EQ(b.conn->SendSpace(), 0u);
  // b's offered window: once its relay took what came, b offers the floor rather than
  // its 64 KiB (the window field is scaled by 2^6).
  auto up = Pattern(60000);
  b.conn->OnSegment(b.Seg(kAck, b.client_seq, b.S(0), up), b.now);
  b.conn->ConsumeRx(up.size());
  b.wire.sent.clear();
  b.Flush();
  ASSERT_FALSE(b.wire.sent.empty());
  TcpSegment update;
  while (!b.wire.sent.empty()) update = b.wire.Pop();
  EXPECT_EQ(uint32_t(update.window) << 6, floor);
  // a's reader takes everything: the room comes back for the others.
  EXPECT_EQ(a.Drain().size(), 256u * 1024);
  EXPECT_EQ(budget.used, floor);
  EXPECT_EQ(b.conn->SendSpace(), 256u * 1024 - floor);
  // Data received and not yet taken by the relay counts as well.
  b.conn->OnSegment(b.Seg(kAck, b.client_seq + 60000, b.S(0), std::span(up).subspan(0, 4000)), b.now);
  EXPECT_EQ(budget.used, floor + 4000);
  a.conn.reset();
  b.conn.reset();
  EXPECT_EQ(budget.used, 0u) << "a connection gives its share back when it goes";
}

}  // namespace
}  // namespace vexa::engine
