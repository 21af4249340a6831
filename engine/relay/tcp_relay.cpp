#include "engine/relay/tcp_relay.h"

#include <asio/post.hpp>

#include "engine/base/log.h"
#include "engine/relay/relay_context.h"
#include "engine/socks5/client.h"

namespace vexa::engine {

TcpRelay::TcpRelay(RelayContext& relays, TcpFlowHost& host, const FlowKey& key, const TcpSegment& syn, uint32_t isn)
    : relays_(relays),
      host_(host),
      conn_(key, syn, host.tcp_config(), isn, host),
      name_(relays.HoldName(key.server.addr)),
      socket_(relays.io()),
      alive_(std::make_shared<bool>(true)) {
  conn_.SetListener(this);
  ++relays_.stats().tcp_active;
}

void* TcpRelay::operator new(size_t size, SlabPool& pool) {
  if (size != sizeof(TcpRelay)) throw std::bad_alloc();
  return pool.Allocate();
}

TcpRelay::~TcpRelay() {
  *alive_ = false;
  --relays_.stats().tcp_active;
}

void TcpRelay::Begin() {
  // A proxy that never answers must not hold the connection (and its socket) forever.
  conn_.AwaitDecision(host_.Now());
  auto alive = alive_;
  socket_.async_connect(relays_.proxy_endpoint(), [this, alive](const asio::error_code& ec) {
    if (!*alive) return;
    if (conn_.closed()) return MaybeFinish();  // given up meanwhile
    if (ec) {
      Log(LogLevel::kDebug, "connect proxy for %s: %s", conn_.key().server.ToString().c_str(), ec.message().c_str());
      ++relays_.stats().tcp_refused;
      conn_.Reject();
      MaybeFinish();
      return;
    }
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    // An address of the DNS mapping travels as its host name: the proxy resolves it.
    std::string_view host = name_ ? std::string_view(name_->name) : std::string_view();
    AsyncSocks5Handshake(
        socket_, relays_.proxy().credentials, kSocksConnect, conn_.key().server,
        [this, alive](const std::string& error, const SocksReply&, std::span<const uint8_t> early) {
          if (!*alive) return;
          if (conn_.closed()) return MaybeFinish();  // given up meanwhile
          if (!error.empty()) {
            Log(LogLevel::kDebug, "%s -> %s: %s", conn_.key().client.ToString().c_str(),
                conn_.key().server.ToString().c_str(), error.c_str());
            ++relays_.stats().tcp_refused;
            conn_.Reject();
            MaybeFinish();
            return;
          }
          OnProxyReady(early);
        },
        host, alive);
  });
}

void TcpRelay::OnProxyReady(std::span<const uint8_t> early) {
  connected_ = true;
  socket_.non_blocking(true);
  ++relays_.stats().tcp_accepted;
  conn_.Accept(host_.Now());
  // A destination that speaks first (a banner) can arrive with the proxy's reply: those
  // bytes lead the stream towards the client.
  if (!early.empty() && conn_.Send(early) != early.size()) return SocketFailed();
}

void TcpRelay::Close() {
  conn_.Abort();
  if (socket_.is_open()) {
    asio::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }
  MaybeFinish();
}

namespace {
// A piece at least this large is written through as it arrives: one system call for it
// alone is cheap next to its size, and it saves the copy into the receive queue.
constexpr size_t kWriteThroughBytes = 16 * 1024;
// A batch's bytes go out early once this many wait: a write of this size costs little
// more per byte than a larger one, and the queue stays within the chunks the allocator
// keeps at hand (a long batch of jumbo segments would otherwise hold megabytes).
constexpr size_t kBatchWriteBytes = 128 * 1024;
}  // namespace

void TcpRelay::OnTcpWritable() {
  if (connected_ && !read_armed_ && !socket_eof_ && conn_.SendSpaceWorthFilling()) PumpFromSocket();
}

void TcpRelay::OnTcpReadable() {
  if (!connected_ || write_armed_) return;
  // Within a batch of device packets: one write for all of them, at its end.
  if (conn_.rx().size() < kBatchWriteBytes && host_.AtBatchEnd(*this)) return;
  PumpToSocket();
}

void TcpRelay::OnBatchEnd() {
  if (connected_ && !write_armed_) PumpToSocket();
}

size_t TcpRelay::OnTcpData(std::span<const uint8_t> data) {
  if (data.size() < kWriteThroughBytes) return 0;
  if (!connected_ || write_armed_ || socket_shut_ || !socket_.is_open()) return 0;
  // Errors and a full socket are left to PumpToSocket, which runs next.
  asio::error_code ec;
  size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
  return ec ? 0 : n;
}

void TcpRelay::OnTcpClosed(bool reset) {
  if (!connected_) {
    Log(LogLevel::kDebug, "%s -> %s: no answer from the proxy", conn_.key().client.ToString().c_str(),
        conn_.key().server.ToString().c_str());
    ++relays_.stats().tcp_refused;
  }
  if (reset && socket_.is_open()) {
    // Pass the reset on: an abortive close makes the proxy see it too.
    asio::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }
  MaybeFinish();
}

void TcpRelay::PumpFromSocket() {
  for (int round = 0; round < 8; ++round) {
    // Read straight into the connection's send queue: one chunk first (most wake-ups
    // bring a short reply), up to 256 KiB per call once the socket keeps filling them.
    std::span<uint8_t> room[4];
    size_t pieces = conn_.SendReserve(room, round == 0 ? 1 : 4);
    if (pieces == 0) return;  // no send space: resumed by OnTcpWritable
    std::array<asio::mutable_buffer, 4> bufs;
    size_t want = 0;
    for (size_t i = 0; i < pieces; ++i) {
      bufs[i] = asio::buffer(room[i].data(), room[i].size());
      want += room[i].size();
    }
    asio::error_code ec;
    size_t n = socket_.read_some(std::span<const asio::mutable_buffer>(bufs.data(), pieces), ec);
    conn_.SendCommit(ec ? 0 : n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitReadable();
    if (ec == asio::error::eof) {
      socket_eof_ = true;
      conn_.Shutdown();
      return MaybeFinish();
    }
    if (ec) return SocketFailed();
    if (n < want) return WaitReadable();
  }
  // Give other flows a turn before reading more.
  read_armed_ = true;
  auto alive = alive_;
  asio::post(relays_.io(), [this, alive] {
    if (!*alive) return;
    read_armed_ = false;
    if (!socket_eof_ && socket_.is_open()) PumpFromSocket();
  });
}

void TcpRelay::WaitReadable() {
  read_armed_ = true;
  auto alive = alive_;
  socket_.async_wait(asio::socket_base::wait_read, [this, alive](const asio::error_code& ec) {
    if (!*alive) return;
    read_armed_ = false;
    if (ec) return ec == asio::error::operation_aborted ? void() : SocketFailed();
    PumpFromSocket();
    host_.OnBatchEnd();
  });
}

void TcpRelay::PumpToSocket() {
  auto& rx = conn_.rx();
  while (!rx.empty()) {
    std::span<const uint8_t> spans[16];
    size_t count = rx.FrontSpans(spans, 16);
    std::array<asio::const_buffer, 16> bufs;
    for (size_t i = 0; i < count; ++i) bufs[i] = asio::buffer(spans[i].data(), spans[i].size());
    asio::error_code ec;
    size_t n = socket_.write_some(std::span<const asio::const_buffer>(bufs.data(), count), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitWritable();
    if (ec) return SocketFailed();
    conn_.ConsumeRx(n);
  }
  if (conn_.rx_finished() && !socket_shut_) {
    socket_shut_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }
  MaybeFinish();
}

void TcpRelay::WaitWritable() {
  write_armed_ = true;
  auto alive = alive_;
  socket_.async_wait(asio::socket_base::wait_write, [this, alive](const asio::error_code& ec) {
    if (!*alive) return;
    write_armed_ = false;
    if (ec) return ec == asio::error::operation_aborted ? void() : SocketFailed();
    PumpToSocket();
    host_.OnBatchEnd();
  });
}

void TcpRelay::SocketFailed() {
  conn_.Abort();
  asio::error_code ignored;
  socket_.close(ignored);
  MaybeFinish();
}

void TcpRelay::MaybeFinish() {
  if (retired_) return;
  // The socket is no longer needed once both directions finished.
  if (socket_.is_open() && socket_eof_ && socket_shut_ && !write_armed_) {
    asio::error_code ignored;
    socket_.close(ignored);
  }
  bool rx_done = conn_.rx().empty() || !socket_.is_open();
  if (conn_.closed() && rx_done) {
    retired_ = true;
    if (socket_.is_open()) {
      asio::error_code ignored;
      socket_.close(ignored);
    }
    host_.Retire(this);
  }
}

}  // namespace vexa::engine
