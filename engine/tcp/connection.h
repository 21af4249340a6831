#pragma once
// One TCP connection of the user-space stack, seen from the server side: the operating
// system opens it through the tunnel (passive open only) and the engine answers in the
// name of the destination. Pure protocol logic over plain data: it never touches a
// socket, a device or the clock. The stack feeds it segments and the current time, and
// the relay moves bytes between its queues and the SOCKS5 socket.
//
// Features: MSS from the MTU, window scaling, SACK both ways (RFC 2018, 2883), in-order
// delivery with out-of-order buffering, loss recovery as in a current kernel: RACK-TLP
// (RFC 8985) finds losses by time, SACK-based recovery (RFC 6675) resends them with
// Proportional Rate Reduction (RFC 6937), limited transmit (RFC 3042) keeps the ACKs
// coming, the retransmission timer (RFC 6298) is the last resort and a time-out or
// retransmission found needless is undone (F-RTO, D-SACK); peers without SACK get
// NewReno (RFC 6582). Also zero-window probing, FIN half-close in both directions, RST
// in and out (RFC 5961's checks), a receive window that grows with moderation up to the
// receive-buffer setting, and a send queue bounded by the send-buffer setting (the
// relay stops reading its socket while SendSpace() is 0).
//
// The work is split by concern: connection.cpp (set-up, the queues and windows, the
// relay's calls), input.cpp (segments from the client), recovery.cpp (what an ACK says
// about losses), output.cpp (what leaves), timers.cpp; beside them the pieces with state
// of their own: sack_scoreboard.h, rack.h, congestion.h, rtt_estimator.h, reassembly.h.
//
// Threading: owned by the stack thread; every call and callback happens there.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/base/byte_queue.h"
#include "engine/base/clock.h"
#include "engine/base/queue_budget.h"
#include "engine/header/ip_address.h"
#include "engine/header/packet.h"
#include "engine/tcp/congestion.h"
#include "engine/tcp/rack.h"
#include "engine/tcp/reassembly.h"
#include "engine/tcp/rtt_estimator.h"
#include "engine/tcp/sack_scoreboard.h"
#include "engine/tcp/sequence.h"

namespace vexa::engine {

struct TcpConfig {
  uint32_t send_buffer = 1u << 20;      // bytes queued towards the client, acked or not
  uint32_t receive_buffer = 2u << 20;   // the largest window offered to the client
  bool moderate_receive_buffer = true;  // start small and grow while the relay keeps up
  uint32_t mtu = 1500;
  // Device offloads (see DeviceOffload): the largest IP packet the device cuts into
  // segments itself (0: one segment per packet), and checksums it completes.
  uint32_t max_super_packet = 0;
  // Data packets leave with the pseudo-header sum only in their checksum field: the
  // device completes it, or the output does while copying the packet (TcpPacket).
  bool partial_checksum = false;
  // How long a SYN waits for Accept() or Reject() (the proxy's answer) before it is
  // refused with a reset.
  std::chrono::milliseconds pending_timeout{30000};
  // The memory budget shared by every connection of the stack; null: none.
  QueueBudget* budget = nullptr;
};

// The MSS a link of `mtu` bytes carries (what our SYN-ACK offers).
uint16_t TcpMssForMtu(uint32_t mtu, bool v6);

// One packet as a connection hands it out: headers, then the payload in pieces that
// point into the connection's send queue.
struct TcpPacket {
  std::span<const uint8_t> head;
  std::span<const std::span<const uint8_t>> body;
  uint16_t segment_size = 0;  // > 0: a super-packet the device cuts into segments
  bool partial_checksum = false;
};

// Where a connection sends its packets and asks to be flushed.
class TcpOutput {
 public:
  virtual ~TcpOutput() = default;
  virtual void Transmit(std::span<const uint8_t> packet) = 0;
  // By default the pieces are joined into one buffer for Transmit.
  virtual void TransmitSegment(const TcpPacket& packet);
  // A scratch buffer large enough for one packet of the MTU.
  virtual std::span<uint8_t> Scratch() = 0;
  // Asks for Flush() to be called once the current batch of work is done.
  virtual void RequestFlush(class TcpConnection& conn) = 0;
  // Tells the owner the connection's earliest deadline may have moved earlier.
  virtual void DeadlineChanged(class TcpConnection& conn) = 0;
};

// What a connection's loss recovery did, for the engine's counters.
struct TcpRecoveryCounters {
  uint64_t retransmits = 0;  // packets sent again (a probe of a closed window included)
  uint64_t timeouts = 0;     // retransmission time-outs
  uint64_t loss_probes = 0;  // tail-loss probes
  uint64_t recoveries = 0;   // losses found by the ACKs (fast recovery entered)
  uint64_t undone = 0;       // reductions undone: a time-out or retransmission was needless
};

// The relay's view of connection events. Callbacks never destroy the connection.
class TcpListener {
 public:
  virtual ~TcpListener() = default;
  virtual void OnTcpReadable() = 0;  // new in-order data, or the client's FIN, in rx()
  // New in-order data while rx() is empty: the listener may take bytes from the front
  // at once (written through to its socket, saving the copy into rx()); returns how many.
  // It must not call back into the connection.
  virtual size_t OnTcpData(std::span<const uint8_t> data) {
    (void)data;
    return 0;
  }
  virtual void OnTcpWritable() = 0;          // SendSpace() grew
  virtual void OnTcpClosed(bool reset) = 0;  // no further events; the connection is done
};

class TcpConnection {
 public:
  enum class State : uint8_t {
    kPending,      // SYN seen, waiting for Accept() or Reject()
    kSynReceived,  // SYN-ACK sent
    kEstablished,
    kCloseWait,  // client sent FIN
    kLastAck,    // client sent FIN, then we did
    kFinWait1,   // we sent FIN first
    kFinWait2,
    kClosing,
    kTimeWait,
    kClosed,
  };

  TcpConnection(const FlowKey& key, const TcpSegment& syn, const TcpConfig& config, uint32_t isn, TcpOutput& out);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  void SetListener(TcpListener* listener) { listener_ = listener; }
  const FlowKey& key() const { return key_; }
  State state() const { return state_; }
  bool closed() const { return state_ == State::kClosed; }

  // Starts the wait for Accept() or Reject(): once TcpConfig::pending_timeout passed,
  // OnTimer refuses the SYN with a reset and tells the listener (closed, reset).
  void AwaitDecision(TimePoint now);
  // Answers the SYN (SYN-ACK) or refuses it (RST).
  void Accept(TimePoint now);
  void Reject();

  void OnSegment(const TcpSegment& seg, TimePoint now);
  // OnSegment for a segment whose checksum is only begun (ParseTcp's payload_sum_left):
  // in-order data is summed while it is copied into the receive queue, one pass over
  // it; anything else is summed first. Returns false, and changes nothing, when the
  // checksum is wrong.
  bool OnUncheckedSegment(const TcpSegment& seg, uint32_t payload_sum_left, TimePoint now);
  void OnTimer(TimePoint now);
  // The earliest time OnTimer has work to do, if any.
  std::optional<TimePoint> Deadline() const;
  // Sends what the windows allow and any pending ACK or window update.
  void Flush(TimePoint now);

  // Receive side: in-order bytes from the client, to be written to the socket.
  ByteQueue& rx() { return rx_; }
  bool rx_finished() const { return fin_received_ && rx_.empty(); }  // client's FIN, all consumed
  void ConsumeRx(size_t n);

  // Send side: bytes towards the client.
  size_t SendSpace() const;
  // Whether filling the send queue now is worth a read of the socket: it is empty, or a
  // good part of the send buffer (64 KiB, or a quarter of a smaller one) is free. A
  // read for every ACK would fetch a few KiB per system call.
  bool SendSpaceWorthFilling() const;
  size_t Send(std::span<const uint8_t> data);  // returns bytes queued (<= SendSpace())
  // Room for up to SendSpace() bytes at the end of the send queue, to read a socket into
  // without a copy; SendCommit(n) queues the first n bytes written there.
  size_t SendReserve(std::span<uint8_t>* out, size_t max);
  void SendCommit(size_t n);
  void Shutdown();  // FIN after the queued bytes
  void Abort();     // RST now; closes without further events
  bool send_shut() const { return fin_queued_; }
  size_t unacked_bytes() const { return tx_.size(); }

  // Introspection for tests and statistics.
  uint32_t receive_window_cap() const { return rcv_cap_; }
  uint32_t congestion_window() const { return cc_.cwnd(); }
  uint16_t send_mss() const { return mss_; }
  bool sack_enabled() const { return sack_ok_; }
  uint64_t retransmits() const { return counters_.retransmits; }
  const TcpRecoveryCounters& recovery_counters() const { return counters_; }

  // Set by the stack to tell the connection's flush request apart from others.
  bool flush_requested = false;
  size_t deadline_slot = SIZE_MAX;  // its entry in the stack's timer heap (DeadlineHeap)

 private:
  // Loss recovery's phase (Linux's Open, Recovery and Loss).
  enum class Recovery : uint8_t {
    kOpen,  // no loss being repaired
    kFast,  // a loss found by the ACKs (RACK or duplicate ACKs): RFC 6675 with PRR
    kLoss,  // after a retransmission time-out: everything unacknowledged resent
  };
  // What the retransmission timer stands for at the moment (one timer, as in Linux).
  enum class XmitTimer : uint8_t { kNone, kRto, kLossProbe, kReorder, kPersist };
  // What one ACK brought, for the recovery.
  struct AckSummary {
    uint32_t delivered = 0;  // bytes newly acknowledged or SACKed
    bool snd_una_advanced = false;
    bool dsack = false;
    bool dsack_of_probe = false;
    bool original_delivered = false;  // something sent once and before the time-out arrived
    bool duplicate = false;           // a duplicate ACK (RFC 5681's definition)
  };

  // connection.cpp
  uint32_t DataEnd() const { return tx_seq_ + uint32_t(tx_.size()); }
  uint32_t AdvertisedWindow();
  // The window the receive queue and the budget allow now, before rounding and promises.
  uint32_t OpenWindow() const;
  // The least a queue may always hold, whatever the budget says.
  uint32_t QueueFloor() const;
  // Brings this connection's share of the budget up to date with its queues.
  void Recharge();
  void EnterClosed(bool reset, bool notify);
  void RequestFlush();
  void GrowReceiveWindow();

  // input.cpp
  // RFC 9293's acceptability test of a segment that takes `len` sequence numbers.
  bool Acceptable(const TcpSegment& seg, uint32_t len) const;
  void OnReset(const TcpSegment& seg, TimePoint now);
  // An ACK, at once but not more than one per half second (RFC 5961 section 7).
  void SendChallengeAck(TimePoint now);
  void ProcessData(const TcpSegment& seg, TimePoint now);
  void ReceiveFin(TimePoint now);
  void DeliverInOrder(std::span<const uint8_t> data);

  // recovery.cpp
  // Returns false when the segment is to be dropped (it acknowledges what was never sent).
  bool ProcessAck(const TcpSegment& seg, TimePoint now);
  void UpdateSendWindow(const TcpSegment& seg);
  void ApplySackBlocks(const TcpSegment& seg, TimePoint now, AckSummary& ack);
  void OnDeliveredSegment(const SentSegment& s, TimePoint now, AckSummary& ack, bool cumulative);
  void RunRecovery(const TcpSegment& seg, TimePoint now, AckSummary& ack, uint32_t prior_una);
  void RenoDuplicateAck(const AckSummary& ack);
  void EnterFastRecovery(uint32_t flight);
  void EndRecovery();
  void CheckUndo(const AckSummary& ack);
  void UndoReduction();
  void ProcessProbeAck(const TcpSegment& seg, const AckSummary& ack);
  // Bytes in flight: sent, not acknowledged, not SACKed, not deemed lost (RFC 6675's pipe).
  uint32_t Pipe() const;
  bool LoneSegmentInFlight() const;

  // output.cpp
  // Sends [seq, seq + len) of the queue (at most `len`; returns the bytes sent).
  size_t SendSegment(uint32_t seq, uint8_t flags, size_t len);
  void SendControl(uint8_t flags, uint32_t seq);
  void SendRst(uint32_t seq, uint32_t ack, bool with_ack);
  // Writes the headers of one packet and hands it out: a data packet (payload from the
  // send queue, perhaps a super-packet) or a control packet (ACK, SYN-ACK, FIN, RST).
  void Emit(TcpHeaderFields fields, std::span<const std::span<const uint8_t>> payload, uint16_t segment_size,
            bool data_packet);
  // Payload bytes per segment: the MSS less the SACK option going with it.
  uint32_t SegmentPayload() const;
  // Peers without SACK: deems the first unacknowledged segment lost.
  void MarkFirstSegmentLost();
  // Sends entries deemed lost while `budget` allows (and takes what they used from it);
  // returns whether any went.
  bool RetransmitLost(TimePoint now, uint32_t& budget);
  // Sends new data while the peer's window and `budget` allow; returns whether any went.
  bool SendNewData(TimePoint now, uint32_t budget);
  // Sends entry `i` of the scoreboard again, at most `max` bytes of it (the entry is
  // split if longer); returns the sequence numbers sent.
  uint32_t Retransmit(size_t i, uint32_t max, TimePoint now);
  void SendLossProbe(TimePoint now);

  // timers.cpp
  std::chrono::microseconds CurrentRto() const;
  // Arms the retransmission timer for what is in flight: the tail-loss probe where it
  // applies, the RACK reordering timer, else the time-out (RFC 6298 5.1, 5.3).
  void ArmRetransmitTimer(TimePoint now, bool restart);
  void SetXmitTimer(XmitTimer kind, TimePoint when);
  void OnRetransmitTimeout(TimePoint now);
  void OnPersistTimeout(TimePoint now);

  FlowKey key_;
  TcpConfig config_;
  TcpOutput& out_;
  TcpHeaderTemplate header_;  // server to client
  TcpListener* listener_ = nullptr;
  State state_ = State::kPending;

  // Send sequence space.
  uint32_t iss_;
  uint32_t snd_una_;
  uint32_t snd_nxt_;  // the next new sequence number: everything below it was sent
  uint32_t tx_seq_;   // sequence number of tx_'s first byte
  uint32_t snd_wnd_ = 0;
  uint32_t snd_wl1_ = 0;  // the segment that last updated snd_wnd_ (RFC 9293 SND.WL1, WL2)
  uint32_t snd_wl2_ = 0;
  uint8_t snd_wscale_ = 0;  // the client's shift
  uint8_t rcv_wscale_ = 0;  // ours
  bool sack_ok_ = false;    // both sides offered SACK
  uint16_t mss_;
  uint32_t max_burst_;  // payload bytes per packet: one segment, or a super-packet
  bool fin_queued_ = false;
  bool force_probe_ = false;
  bool resend_probe_ = false;  // a window probe's byte was refused: resend it first
  ByteQueue tx_;
  SackScoreboard scoreboard_;
  CongestionControl cc_;
  RttEstimator rtt_;
  Rack rack_;
  std::optional<TimePoint> reo_deadline_;  // RACK: when a segment still missing is deemed lost
  bool sampled_rtt_ = false;               // the ACK in hand gave its RTT sample
  Recovery recovery_ = Recovery::kOpen;
  uint32_t recover_ = 0;  // snd_nxt_ when the recovery began: it ends once that is acknowledged
  uint8_t dupacks_ = 0;   // peers without SACK: duplicate ACKs in a row
  // Undoing (Linux's undo_marker and undo_retrans): the recovery's first sequence
  // number, and its retransmissions not yet reported as received twice.
  std::optional<uint32_t> undo_marker_;
  uint32_t undo_retrans_ = 0;
  bool undo_retrans_seen_ = false;
  bool frto_ = false;  // a time-out's retransmission is out; an original's ACK proves it needless
  // Tail-loss probe (RFC 8985 TLP.end_seq, TLP.is_retrans): set while a probe is out.
  std::optional<uint32_t> tlp_end_;
  bool tlp_retrans_ = false;

  // Receive sequence space.
  uint32_t irs_;
  uint32_t rcv_nxt_;
  uint32_t rcv_adv_edge_;  // rcv_nxt + the window last advertised
  uint32_t rcv_acked_;     // the last acknowledgement number sent
  uint32_t rcv_cap_;
  uint32_t round_start_;     // moderation: where the current round began...
  size_t round_queued_ = 0;  // ...and what the receive queue held then
  bool fin_received_ = false;
  std::optional<uint32_t> ooo_fin_seq_;
  bool ack_pending_ = false;
  ByteQueue rx_;
  // OnUncheckedSegment: the segment's payload, already at the end of rx_ (staged_len_
  // bytes copied from staged_from_) for DeliverInOrder to take as delivered.
  const uint8_t* staged_from_ = nullptr;
  size_t staged_len_ = 0;
  uint64_t charged_ = 0;  // bytes counted against the budget
  Reassembly reassembly_;
  std::optional<TimePoint> last_challenge_ack_;

  // Timers.
  XmitTimer xmit_timer_ = XmitTimer::kNone;
  std::optional<TimePoint> xmit_deadline_;
  std::optional<TimePoint> wait_deadline_;  // TIME_WAIT / decision expiry
  uint8_t backoffs_ = 0;
  TcpRecoveryCounters counters_;
};

}  // namespace vexa::engine
