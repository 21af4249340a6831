#pragma once
// Joins one TcpConnection of the stack to one SOCKS5 CONNECT to its original
// destination. The SYN is answered only once the proxy reports success; a refusal
// becomes a RST. Bytes flow without extra buffering or copies: the client's in-order
// data is written through to the socket as it arrives (from the receive queue only
// while the socket is full), and the
// socket is read straight into the connection's send queue, only while it has send
// space, which is the back-pressure towards the proxy. Owned by the Stack; stack thread
// only.
#include <asio/ip/tcp.hpp>
#include <memory>

#include "engine/slab_pool.h"
#include "engine/tcp_connection.h"

namespace vexatun {

class Stack;

class TcpRelay final : public TcpListener {
 public:
  TcpRelay(Stack& stack, const FlowKey& key, const TcpSegment& syn, uint32_t isn);
  ~TcpRelay() override;

  // Relays live in the stack's slab pool (see SlabPool): `new (pool) TcpRelay(...)`.
  static void* operator new(size_t size, SlabPool& pool);
  static void operator delete(void* p, SlabPool&) { SlabPool::Free(p); }
  static void operator delete(void* p) { SlabPool::Free(p); }

  TcpConnection& conn() { return conn_; }
  void Begin();  // connects to the proxy and runs the handshake
  void Close(); // resets both sides (engine stop)

  // TcpListener
  void OnTcpReadable() override;
  size_t OnTcpData(std::span<const uint8_t> data) override;
  void OnTcpWritable() override;
  void OnTcpClosed(bool reset) override;

 private:
  void OnProxyReady(std::span<const uint8_t> early);
  void PumpFromSocket();
  void PumpToSocket();
  void WaitReadable();
  void WaitWritable();
  void SocketFailed();
  void MaybeFinish();

  Stack& stack_;
  TcpConnection conn_;
  asio::ip::tcp::socket socket_;
  std::shared_ptr<bool> alive_;
  bool connected_ = false;
  bool read_armed_ = false;
  bool write_armed_ = false;
  bool socket_eof_ = false;
  bool socket_shut_ = false;
  bool retired_ = false;
};

}  // namespace vexatun
