#pragma once
// The network change monitor's Windows side: the IP-interface change subscription, the
// primary-interface detection and the notification task on the CoreWorker.
#include <cstdint>
#include <optional>

#include "host/core_bridge/network_change_monitor.h"

namespace vexa::core_bridge {

// The process's monitor (detached threads, real sleeps, the CoreWorker).
NetworkChangeMonitor& TheNetworkMonitor();

// Subscribes once to IP-interface changes when the core has OnNetworkChange; a failed
// subscription is not retried.
void SubscribeNetworkChanges();

// The index of the adapter holding the local address of the route to the outside
// (found with a connected UDP socket, no datagram sent); nullopt when none.
std::optional<uint32_t> DetectPrimaryInterface();

// CoreWorker task: tells the core that the network changed (empty interface name).
void NotifyCoreNetworkChange();

}  // namespace vexa::core_bridge
