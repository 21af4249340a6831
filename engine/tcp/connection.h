#pragma once
// One TCP connection of the user-space stack, seen from the server side: the operating
// system opens it through the tunnel (passive open only) and the engine answers in the
// name of the destination. Pure protocol logic over plain data: it never touches a
// socket, a device or the clock. The stack feeds it segments and the current time, and
// the relay moves bytes between its queues and the SOCKS5 socket.
//
// Features: MSS from the MTU, window scaling, in-order delivery with out-of-order
// buffering, retransmission (RTO per RFC 6298 with Karn's rule, fast retransmit and
// NewReno recovery on three duplicate ACKs), zero-window probing, FIN half-close in
// both directions, RST in and out, a receive window that grows with moderation up to
// the receive-buffer setting, and a send queue bounded by the send-buffer setting
// (the relay stops reading its socket while SendSpace() is 0).
//
// Threading: owned by the stack thread; every call and callback happens there.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "engine/base/byte_queue.h"
#include "engine/base/clock.h"
#include "engine/base/queue_budget.h"
#include "engine/header/ip_address.h"
#include "engine/header/packet.h"

namespace vexatun {

// Sequence-number order (serial arithmetic, RFC 1982): sound between numbers less than
// 2^31 apart, as every number inside one window is.
inline bool SeqLt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
struct SeqLess {
  bool operator()(uint32_t a, uint32_t b) const { return SeqLt(a, b); }
};

struct TcpConfig {
  uint32_t send_buffer = 1u << 20;     // bytes queued towards the client, acked or not
  uint32_t receive_buffer = 2u << 20;  // the largest window offered to the client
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

// The relay's view of connection events. Callbacks never destroy the connection.
class TcpListener {
 public:
  virtual ~TcpListener() = default;
  virtual void OnTcpReadable() = 0;      // new in-order data, or the client's FIN, in rx()
  // New in-order data while rx() is empty: the listener may take bytes from the front
  // at once (written through to its socket, saving the copy into rx()); returns how many.
  // It must not call back into the connection.
  virtual size_t OnTcpData(std::span<const uint8_t> data) {
    (void)data;
    return 0;
  }
  virtual void OnTcpWritable() = 0;      // SendSpace() grew
  virtual void OnTcpClosed(bool reset) = 0;  // no further events; the connection is done
};

class TcpConnection {
 public:
  enum class State : uint8_t {
    kPending,      // SYN seen, waiting for Accept() or Reject()
    kSynReceived,  // SYN-ACK sent
    kEstablished,
    kCloseWait,   // client sent FIN
    kLastAck,     // client sent FIN, then we did
    kFinWait1,    // we sent FIN first
    kFinWait2,
    kClosing,
    kTimeWait,
    kClosed,
  };

  TcpConnection(const FlowKey& key, const TcpSegment& syn, const TcpConfig& config, uint32_t isn,
                TcpOutput& out);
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
  uint32_t congestion_window() const { return cwnd_; }
  uint16_t send_mss() const { return mss_; }
  uint64_t retransmits() const { return retransmits_; }

  // Set by the stack to tell the connection's flush request apart from others.
  bool flush_requested = false;
  size_t deadline_slot = SIZE_MAX;  // its entry in the stack's timer heap (DeadlineHeap)

 private:
  uint32_t DataEnd() const { return tx_seq_ + uint32_t(tx_.size()); }
  uint32_t AdvertisedWindow();
  // The window the receive queue and the budget allow now, before rounding and promises.
  uint32_t OpenWindow() const;
  // The least a queue may always hold, whatever the budget says.
  uint32_t QueueFloor() const;
  // Brings this connection's share of the budget up to date with its queues.
  void Recharge();
  // RFC 9293's acceptability test of a segment that takes `len` sequence numbers.
  bool Acceptable(const TcpSegment& seg, uint32_t len) const;
  // The retransmission time-out from the RTT estimate, without backoff.
  std::chrono::milliseconds EstimatedRto() const;
  // Sends [seq, seq + len) of the queue (at most `len`; returns the bytes sent).
  size_t SendSegment(uint32_t seq, uint8_t flags, size_t len);
  void SendControl(uint8_t flags, uint32_t seq);
  void SendRst(uint32_t seq, uint32_t ack, bool with_ack);
  // Writes the headers of one packet and hands it out: a data packet (payload from the
  // send queue, perhaps a super-packet) or a control packet (ACK, SYN-ACK, FIN, RST).
  void Emit(const TcpHeaderFields& fields, std::span<const std::span<const uint8_t>> payload,
            uint16_t segment_size, bool data_packet);
  void ProcessAck(const TcpSegment& seg, TimePoint now);
  void ProcessData(const TcpSegment& seg, TimePoint now);
  void ReceiveFin(TimePoint now);
  void DeliverInOrder(std::span<const uint8_t> data);
  void EnterClosed(bool reset, bool notify);
  void ArmRto(TimePoint now);
  void RetransmitFirst();
  void RequestFlush();
  void GrowReceiveWindow();

  FlowKey key_;
  TcpConfig config_;
  TcpOutput& out_;
  TcpHeaderTemplate header_;  // server to client
  TcpListener* listener_ = nullptr;
  State state_ = State::kPending;

  // Send sequence space.
  uint32_t iss_;
  uint32_t snd_una_;
  uint32_t snd_nxt_;
  uint32_t snd_max_;  // highest sequence sent so far
  uint32_t tx_seq_;   // sequence number of tx_'s first byte
  uint32_t snd_wnd_ = 0;
  uint8_t snd_wscale_ = 0;  // the client's shift
  uint8_t rcv_wscale_ = 0;  // ours
  uint16_t mss_;
  uint32_t max_burst_;  // payload bytes per packet: one segment, or a super-packet
  uint32_t cwnd_;
  uint32_t ssthresh_ = 0xffffffff;
  uint32_t recover_ = 0;
  uint8_t dupacks_ = 0;
  bool in_recovery_ = false;
  bool fin_queued_ = false;
  bool force_probe_ = false;
  ByteQueue tx_;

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
  // Out-of-order data by sequence number, in sequence order (across the 2^32 wrap too).
  std::map<uint32_t, std::vector<uint8_t>, SeqLess> ooo_;
  size_t ooo_bytes_ = 0;

  // Timers.
  std::optional<TimePoint> rto_deadline_;
  std::optional<TimePoint> wait_deadline_;  // TIME_WAIT / FIN_WAIT_2 / decision expiry
  std::chrono::milliseconds rto_{1000};
  std::optional<std::chrono::microseconds> srtt_;
  std::chrono::microseconds rttvar_{0};
  std::optional<uint32_t> rtt_seq_;
  TimePoint rtt_sent_{};
  uint8_t backoffs_ = 0;
  uint64_t retransmits_ = 0;
};

}  // namespace vexatun
