// The engine's stack alone, without the kernel's I/O: what a packet costs the engine on
// a device like Wintun, whose packets come and go through rings in shared memory with
// no system call per packet.
//
// An in-memory device shaped like Wintun's rings carries packets between the stack and
// a simulated client (the operating system's TCP: it sends full-size segments up to the
// advertised window, or acknowledges every second segment it receives and what is left
// at the end of each round). Each
// connection's flow ends in memory: uploads are taken as the relay takes them (gathered
// in the receive queue and handed on once per batch), downloads come from an endless
// source read into the send queue as a socket read would. Only the time spent in the
// stack (device delivery, the flows, and the I/O loop's ready handlers) is counted, as
// thread CPU time, after a warm-up of four send buffers per connection; the client's
// own work is not, and neither is the copy a socket would make: the upload's sink takes
// bytes without the copy of a socket write, and the download source's copy into the
// send queue, which stands for the kernel's copy in a socket read, is timed on its own
// and printed beside the stack's figure, not in it.
//
//   stack_bench [--megabytes N] [--mtu N] [--connections N] [--upload | --download]
// prints, per MTU, direction and number of connections, the stack's CPU nanoseconds per
// full-size segment, the segments per second that makes, the ACK packets it sent
// (uploads) or received (downloads) per segment, and for downloads the nanoseconds per
// segment of the source's copy.
#include <asio/io_context.hpp>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/stack/stack.h"

namespace vexa::engine {
namespace {

// A ring of packets in one block of memory, as a Wintun session's send and receive
// rings are: a packet is a 4-byte length followed by its bytes, aligned to 4 bytes.
// One thread writes and reads here (the benchmark runs single-threaded).
class PacketRing {
 public:
  explicit PacketRing(size_t capacity) : bytes_(capacity) {}

  // Room for a packet of `size` bytes, or null when the ring is full.
  uint8_t* Allocate(uint32_t size) {
    size_t need = 4 + Align(size);
    if (used_ + need + 4 > bytes_.size()) return nullptr;
    if (tail_ + need + 4 > bytes_.size()) {
      // No room before the end: a marker sends the reader back to the start.
      if (head_ > tail_ || need + 4 > head_) return nullptr;
      Store(tail_, kWrap);
      used_ += bytes_.size() - tail_;
      tail_ = 0;
    }
    Store(tail_, size);
    uint8_t* p = &bytes_[tail_ + 4];
    tail_ += need;
    used_ += need;
    return p;
  }
  // The oldest packet, or an empty span.
  std::span<const uint8_t> Front() {
    if (used_ == 0) return {};
    uint32_t size = Load(head_);
    if (size == kWrap) {
      used_ -= bytes_.size() - head_;
      head_ = 0;
      size = Load(0);
    }
    return {&bytes_[head_ + 4], size};
  }
  void Pop() {
    size_t n = 4 + Align(Load(head_));
    head_ += n;
    used_ -= n;
    if (used_ == 0) head_ = tail_ = 0;
  }

 private:
  static constexpr uint32_t kWrap = 0xffffffff;
  static size_t Align(uint32_t n) { return (size_t(n) + 3) & ~size_t(3); }
  void Store(size_t at, uint32_t v) { std::memcpy(&bytes_[at], &v, 4); }
  uint32_t Load(size_t at) const {
    uint32_t v;
    std::memcpy(&v, &bytes_[at], 4);
    return v;
  }
  std::vector<uint8_t> bytes_;
  size_t head_ = 0, tail_ = 0, used_ = 0;
};

// The engine's side of the rings: packets are built in the outgoing ring (as between
// WintunAllocateSendPacket and WintunSendPacket), or copied there by Send; Deliver hands
// every waiting packet to the stack as one batch.
class RingDevice final : public PacketDevice {
 public:
  // The operating system drains a real ring while the stack fills it; here the client
  // reads only between rounds, so the outgoing ring holds what every connection may
  // send in one round (its whole send buffer) and never drops.
  explicit RingDevice(size_t out_capacity) : from_stack(out_capacity) {}
  PacketRing to_stack{8 << 20};
  PacketRing from_stack;
  uint64_t dropped = 0;

  const std::string& name() const override { return name_; }
  void Start(asio::io_context&, DeviceCallbacks callbacks) override { callbacks_ = std::move(callbacks); }
  void Send(const OutPacket& packet) override { SendByCopyInPlace(packet); }
  bool sends_in_place() const override { return true; }
  std::span<uint8_t> AllocateInPlace(size_t size) override {
    uint8_t* slot = from_stack.Allocate(uint32_t(size));
    if (!slot) {
      ++dropped;
      return {};
    }
    return {slot, size};
  }
  void SendInPlace(std::span<uint8_t>) override {}  // the ring holds it already
  void Stop() override {}

  void Deliver() {
    bool any = false;
    for (auto p = to_stack.Front(); !p.empty(); p = to_stack.Front()) {
      callbacks_.on_packet(p, false);
      to_stack.Pop();
      any = true;
    }
    if (any) callbacks_.on_batch_end();
  }

 private:
  std::string name_ = "ring0";
  DeviceCallbacks callbacks_;
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + 7);
  return v;
}

// Where the download source's copies go and how long they took: the stand-in for the
// kernel's copy in a socket read, which is not the stack's work. Timed with the
// monotonic clock (read without a system call; the thread's CPU clock would cost one per
// copy); the benchmark's single thread runs alone, so the two clocks agree.
struct SourceCopies {
  std::chrono::steady_clock::duration time{};
};

// A flow that ends in memory and moves bytes the way the relay does.
class MemoryFlow final : public TcpFlow {
 public:
  MemoryFlow(TcpFlowHost& stack, const FlowKey& key, const TcpSegment& syn, uint32_t isn,
             const std::vector<uint8_t>* source, SourceCopies* copies)
      : stack_(stack), conn_(key, syn, stack.tcp_config(), isn, stack), source_(source), copies_(copies) {
    conn_.SetListener(this);
  }
  TcpConnection& conn() override { return conn_; }
  void Begin() override { conn_.Accept(stack_.Now()); }  // the proxy answers at once
  void Close() override {
    conn_.Abort();
    stack_.Retire(this);
  }
  void OnBatchEnd() override { Drain(); }
  void OnTcpReadable() override {
    if (!stack_.AtBatchEnd(*this)) Drain();
  }
  void OnTcpWritable() override {
    if (source_ && conn_.SendSpaceWorthFilling()) Fill();
  }
  void OnTcpClosed(bool) override { stack_.Retire(this); }

 private:
  // What a gather write to the socket would take: all of it.
  void Drain() {
    auto& rx = conn_.rx();
    while (!rx.empty()) {
      std::span<const uint8_t> spans[16];
      size_t count = rx.FrontSpans(spans, 16);
      size_t n = 0;
      for (size_t i = 0; i < count; ++i) n += spans[i].size();
      conn_.ConsumeRx(n);
    }
  }
  // What a read of a socket with plenty waiting would bring: as much as there is room.
  void Fill() {
    std::span<uint8_t> room[4];
    size_t pieces = conn_.SendReserve(room, 4);
    size_t total = 0;
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < pieces; ++i) {
      for (size_t at = 0; at < room[i].size();) {
        size_t n = std::min(room[i].size() - at, source_->size());
        std::memcpy(room[i].data() + at, source_->data(), n);
        at += n;
      }
      total += room[i].size();
    }
    copies_->time += std::chrono::steady_clock::now() - start;
    conn_.SendCommit(total);
  }

  TcpFlowHost& stack_;
  TcpConnection conn_;
  const std::vector<uint8_t>* source_;
  SourceCopies* copies_;
};

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The operating system's side of one connection.
struct Peer {
  FlowKey key;
  uint32_t snd_nxt = 1000, snd_una = 1000;
  uint32_t rcv_nxt = 0;
  uint32_t window = 0;  // the stack's window, scaled
  uint8_t wscale = 0;   // the stack's shift
  bool established = false;
  uint32_t unacked_segments = 0;
  explicit Peer(const FlowKey& k) : key(k) {}
};

struct Result {
  double ns_per_segment;  // the stack's own
  double acks_per_segment;
  double source_copy_ns_per_segment;  // downloads: the stand-in for a socket read's copy
};

class Bench {
 public:
  Bench(uint32_t mtu, size_t connections, bool download)
      : mtu_(mtu),
        download_(download),
        payload_(Pattern(65536)),
        device_(std::max<size_t>(8 << 20, connections * (TcpConfig{}.send_buffer + (1 << 20)))) {
    mss_ = mtu - 40;
    StackConfig config;
    config.tcp.mtu = mtu;
    config.open_tcp_flow = [this](TcpFlowHost& stack, const FlowKey& key, const TcpSegment& syn, uint32_t isn) {
      return std::unique_ptr<TcpFlow>(
          new MemoryFlow(stack, key, syn, isn, download_ ? &payload_ : nullptr, &source_copies_));
    };
    stack_ = std::make_unique<Stack>(io_, device_, config, stats_);
    stack_->Start();
    auto client = *IpAddress::Parse("172.31.0.1");
    auto server = *IpAddress::Parse("10.77.0.1");
    for (size_t i = 0; i < connections; ++i) peers_.emplace_back(FlowKey{{client, uint16_t(40000 + i)}, {server, 443}});
  }
  ~Bench() { stack_->Stop(); }

  // Client rounds until `bytes` of payload have been counted.
  void Rounds(uint64_t bytes) {
    while (segments_ * mss_ < bytes) {
      if (download_) {
        Collect();
        Acknowledge();
      } else {
        Collect();
        Transmit();
      }
      RunStack();
    }
  }

  Result Run(uint64_t bytes) {
    for (auto& p : peers_) Send(p, p.snd_nxt - 1, kSyn, 0, true);
    RunStack();
    Collect();
    for (auto& p : peers_) Send(p, p.snd_nxt, kAck, 0);
    RunStack();
    // Warm-up, not counted: every connection moves a few send buffers' worth first, so
    // that the first touches of fresh queue and ring memory (page faults, which cost
    // far more in a virtual machine) are not in the per-segment figure.
    Rounds(uint64_t(peers_.size()) * 4 * TcpConfig{}.send_buffer);
    stack_cpu_ = 0;
    source_copies_ = {};
    segments_ = 0;
    acks_ = 0;
    Rounds(bytes);
    // A dropped packet stalls its connection until the retransmission timer, which is
    // not what this measures: say so rather than print a figure made of waiting.
    if (device_.dropped)
      std::fprintf(stderr, "warning: the stack's output ring dropped %llu packets\n",
                   static_cast<unsigned long long>(device_.dropped));
    double copies = std::chrono::duration<double>(source_copies_.time).count();
    return {(stack_cpu_ - copies) * 1e9 / double(segments_), double(acks_) / double(segments_),
            copies * 1e9 / double(segments_)};
  }

 private:
  // The client's segments of one round: up to a batch's worth, within each window.
  void Transmit() {
    size_t budget = kBatch;
    while (budget) {
      size_t before = budget;
      for (auto& p : peers_) {
        if (!budget) break;
        if (p.snd_nxt - p.snd_una + mss_ > p.window) continue;
        Send(p, p.snd_nxt, kAck, mss_);
        p.snd_nxt += mss_;
        ++segments_;
        --budget;
      }
      if (budget == before) break;  // every window is full
    }
  }
  // The client's ACK for what it holds unacknowledged at the end of a round of reading.
  void Acknowledge() {
    for (auto& p : peers_) {
      if (p.unacked_segments) Ack(p);
    }
  }
  void Ack(Peer& p) {
    p.unacked_segments = 0;
    Send(p, p.snd_nxt, kAck, 0);
    ++acks_;
  }
  // Reads what the stack sent: windows and ACKs (uploads), data (downloads).
  void Collect() {
    for (auto pkt = device_.from_stack.Front(); !pkt.empty(); pkt = device_.from_stack.Front()) {
      IpPacket ip;
      TcpSegment seg;
      ip.checksum_trusted = true;  // the client's checks are not the stack's cost
      if (ParseIp(pkt, ip) == DropReason::kNone && ParseTcp(ip, seg) == DropReason::kNone) {
        Peer& p = peers_[seg.dst_port - 40000];
        if (seg.flags & kSyn) {
          p.rcv_nxt = seg.seq + 1;
          p.wscale = seg.window_scale > 0 ? uint8_t(seg.window_scale) : 0;
          p.established = true;
        }
        if (int32_t(seg.ack - p.snd_una) > 0) p.snd_una = seg.ack;
        p.window = uint32_t(seg.window) << ((seg.flags & kSyn) ? 0 : p.wscale);
        if (!seg.data.empty()) {
          if (seg.seq == p.rcv_nxt) {
            p.rcv_nxt += uint32_t(seg.data.size());
            ++segments_;
            // As the receivers of the operating systems do: every second segment.
            if (++p.unacked_segments == 2) Ack(p);
          }
        } else if (!download_ && !(seg.flags & kSyn)) {
          ++acks_;
        }
      }
      device_.from_stack.Pop();
    }
  }
  // One packet of the client: a SYN (with MSS and window scale 7), or an ACK carrying
  // `len` bytes; the client's window is always wide open.
  void Send(Peer& p, uint32_t seq, uint8_t flags, size_t len, bool syn = false) {
    TcpBuildSpec spec{p.key.client, p.key.server, {seq, p.rcv_nxt, flags, 0xffff}};
    if (syn) spec.fields = {seq, 0, flags, 0xffff, uint16_t(mss_), 7};
    std::span<const uint8_t> body[1] = {{payload_.data(), len}};
    uint8_t head[80];
    size_t n = BuildTcpHeader(head, spec, {body, len ? 1u : 0u});
    uint8_t* slot = device_.to_stack.Allocate(uint32_t(n + len));
    if (!slot) {
      std::fprintf(stderr, "the stack's input ring is full\n");
      std::exit(1);
    }
    std::memcpy(slot, head, n);
    std::memcpy(slot + n, payload_.data(), len);
  }
  void RunStack() {
    double t0 = ThreadCpuSeconds();
    device_.Deliver();
    io_.poll();
    stack_cpu_ += ThreadCpuSeconds() - t0;
  }

  static constexpr size_t kBatch = 64;  // client segments per round (uploads)
  uint32_t mtu_;
  uint32_t mss_;
  bool download_;
  std::vector<uint8_t> payload_;
  asio::io_context io_;
  RingDevice device_;
  EngineStats stats_;
  std::unique_ptr<Stack> stack_;
  std::vector<Peer> peers_;
  double stack_cpu_ = 0;
  SourceCopies source_copies_;
  uint64_t segments_ = 0;
  uint64_t acks_ = 0;
};

}  // namespace
}  // namespace vexa::engine

int main(int argc, char** argv) {
  uint64_t megabytes = 512;
  std::vector<uint32_t> mtus = {1500, 9000};
  std::vector<bool> directions = {false, true};
  std::vector<size_t> counts = {1, 16};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--megabytes" && has_value)
      megabytes = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--mtu" && has_value)
      mtus = {uint32_t(std::strtoul(argv[++i], nullptr, 10))};
    else if (arg == "--connections" && has_value)
      counts = {size_t(std::strtoul(argv[++i], nullptr, 10))};
    else if (arg == "--upload")
      directions = {false};
    else if (arg == "--download")
      directions = {true};
    else {
      std::fprintf(stderr, "usage: stack_bench [--megabytes N] [--mtu N] [--connections N] [--upload | --download]\n");
      return 2;
    }
  }
  std::printf("stack alone (in-memory ring device, %llu MiB per run; CPU of the stack thread)\n",
              static_cast<unsigned long long>(megabytes));
  for (uint32_t mtu : mtus) {
    for (bool download : directions) {
      for (size_t connections : counts) {
        vexa::engine::Bench bench(mtu, connections, download);
        auto r = bench.Run(megabytes << 20);
        std::printf("mtu %5u x%-2zu %-8s  %7.0f ns/segment  %6.2f M segments/s  %s %.2f per segment", mtu, connections,
                    download ? "download" : "upload", r.ns_per_segment, 1e3 / r.ns_per_segment,
                    download ? "ACKs in" : "ACKs out", r.acks_per_segment);
        if (download) std::printf("  (+%.0f ns the source's copy)", r.source_copy_ns_per_segment);
        std::printf("\n");
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
