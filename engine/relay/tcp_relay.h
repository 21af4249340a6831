#pragma once
// Joins one TcpConnection of the stack to one SOCKS5 CONNECT to its original
// destination (by name when the destination is an address of the DNS mapping, whose
// slot the relay holds for its whole life: the address cannot pass to another name
// while the connection lives). The SYN is answered only once the proxy reports
// success; a refusal becomes a RST.
//
// System calls, not bytes, are what a packet costs here, so the relay makes few:
// - Towards the proxy, the segments of one batch of device packets gather in the
//   receive queue and go out in one write at the batch end (or every 128 KiB of a long
//   batch). Only a large piece (a super-packet of the device's offloads) is written
//   through at once, saving its copy.
// - From the proxy, the socket is read straight into the connection's send queue, and
//   only once a worthwhile part of the send buffer is free (or nothing is queued), not
//   for the few KiB each ACK frees; no send space is the back-pressure towards the
//   proxy.
// Made by ProxyRelays, owned by the Stack (it reaches the stack through TcpFlowHost);
// stack thread only.
#include <asio/ip/tcp.hpp>
#include <memory>

#include "engine/base/slab_pool.h"
#include "engine/dns/mapping.h"
#include "engine/stack/tcp_flow.h"
#include "engine/tcp/connection.h"

namespace vexa::engine {

class RelayContext;

class TcpRelay final : public TcpFlow {
 public:
  TcpRelay(RelayContext& relays, TcpFlowHost& host, const FlowKey& key, const TcpSegment& syn, uint32_t isn);
  ~TcpRelay() override;

  // Relays live in a slab pool of ProxyRelays (see SlabPool): `new (pool) TcpRelay(...)`.
  static void* operator new(size_t size, SlabPool& pool);
  static void operator delete(void* p, SlabPool&) { SlabPool::Free(p); }
  static void operator delete(void* p) { SlabPool::Free(p); }

  // TcpFlow
  TcpConnection& conn() override { return conn_; }
  void Begin() override;  // connects to the proxy and runs the handshake
  void Close() override;  // resets both sides (engine stop)
  void OnBatchEnd() override;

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

  RelayContext& relays_;
  TcpFlowHost& host_;
  TcpConnection conn_;
  std::optional<DnsMapping::Held> name_;  // for a destination of the DNS mapping
  asio::ip::tcp::socket socket_;
  std::shared_ptr<bool> alive_;
  bool connected_ = false;
  bool read_armed_ = false;
  bool write_armed_ = false;
  bool socket_eof_ = false;
  bool socket_shut_ = false;
  bool retired_ = false;
};

}  // namespace vexa::engine
