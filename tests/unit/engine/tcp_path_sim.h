#pragma once
// A simulated path for one TcpConnection, in simulated time: the connection sends a
// download towards a model of the client's TCP (a receiver that SACKs, as Linux and
// Windows do), across a link with a fixed one-way delay whose packets a test may drop,
// hold or delay in either direction. For the rules of loss recovery: what was resent,
// when, and by which mechanism.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "engine/tcp/connection.h"

namespace vexa::engine::test_support {

// A packet on the link, parsed, with a copy of its payload.
struct SimPacket {
  TcpSegment seg;
  std::vector<uint8_t> data;
  bool to_client = true;
  uint64_t index = 0;  // per direction, from 0: the n-th packet sent that way
};

// The client's receiving TCP: cumulative ACK for every second full segment, or after
// `delayed_ack` for a lone one; at once for data out of order, for data that fills a
// hole, and for duplicates (with a D-SACK block). SACK blocks as RFC 2018 orders them.
class SackReceiverModel {
 public:
  uint32_t rcv_nxt = 0;
  std::vector<uint8_t> received;  // in order
  bool sack = true;
  std::chrono::microseconds delayed_ack{40000};  // Linux's least; Windows waits 200 ms
  uint32_t mss = 1460;

  // Takes one data segment; returns the ACKs to send now.
  std::vector<TcpSegment> OnData(const SimPacket& p, TimePoint now);
  // The delayed ACK, if one is due by `now`.
  std::vector<TcpSegment> OnTimer(TimePoint now);
  std::optional<TimePoint> deadline() const { return delack_at_; }
  TcpSegment MakeAck();
  bool fin = false;

 private:
  std::map<uint32_t, std::vector<uint8_t>, SeqLess> ooo_;
  std::vector<SackBlock> recent_;  // most recent first
  std::optional<SackBlock> dsack_;
  uint32_t unacked_segments_ = 0;
  std::optional<TimePoint> delack_at_;
};

class TcpPathSim : public TcpOutput, public TcpListener {
 public:
  struct Options {
    bool sack = true;
    uint32_t mtu = 1500;
    std::chrono::microseconds one_way{50};
    TcpConfig config{};
  };
  explicit TcpPathSim(Options options);

  // Decides the fate of each packet: true drops it. Sees packets in both directions.
  std::function<bool(const SimPacket&)> drop;
  // Extra delay for a packet (on top of the one-way delay).
  std::function<std::chrono::microseconds(const SimPacket&)> extra_delay;

  TcpConnection& conn() { return *conn_; }
  SackReceiverModel& client() { return client_; }
  TimePoint now() const { return now_; }
  TimePoint start() const { return start_; }

  // Queues `bytes` of download (a pattern) and runs until the client has them all, or
  // `limit` of simulated time passed. Returns whether everything arrived.
  bool Download(size_t bytes, std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
  // Runs the simulation until `until`.
  void RunUntil(TimePoint until);
  // Packets sent by the connection (data or not), in order.
  const std::vector<SimPacket>& sent() const { return sent_; }
  std::vector<uint8_t> Expected(size_t bytes) const;

  // TcpOutput
  void Transmit(std::span<const uint8_t> packet) override;
  std::span<uint8_t> Scratch() override { return scratch_; }
  void RequestFlush(TcpConnection& c) override { c.flush_requested = true; }
  void DeadlineChanged(TcpConnection&) override {}
  // TcpListener
  void OnTcpReadable() override {}
  void OnTcpWritable() override { Fill(); }
  void OnTcpClosed(bool) override {}

 private:
  struct Event {
    SimPacket packet;
  };
  void Fill();
  void Step(TimePoint limit);
  void Schedule(SimPacket p);

  Options options_;
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(70000);
  std::unique_ptr<TcpConnection> conn_;
  SackReceiverModel client_;
  TimePoint start_ = TimePoint{} + std::chrono::hours(1);
  TimePoint now_ = start_;
  std::multimap<TimePoint, SimPacket> in_flight_;
  std::vector<SimPacket> sent_;
  uint64_t sent_index_[2] = {0, 0};
  size_t source_total_ = 0;
  size_t source_queued_ = 0;
  uint32_t server_isn_ = 7000;
};

}  // namespace vexa::engine::test_support
