/*
 * Delivers UI-side messages to per-channel receivers and routes each receiver's single answer back
 * to the sender. Deliver stores the ResponseSink in a process-wide ResponseTable under a fresh id
 * and passes that id, cast to a response handle pointer, to the receiver callback. The static
 * Respond turns the handle back into an id and takes the entry out, so a second answer finds
 * nothing. The table outlives every router, and a router's destructor removes its own entries,
 * discarding their sinks uncalled.
 */
#include "standins/flutter/engine/channel_router.h"

#include <mutex>
#include <unordered_map>

#include "standins/flutter/codec/wrapper_log.h"

namespace flutter::standin {
namespace {

struct PendingResponse {
  ResponseSink sink;
  const ChannelRouter* owner;
};

// All responses still expected in this process, by handle id.
class ResponseTable {
 public:
  static ResponseTable& Get() {
    // Allocated once and never deleted, so it is not destroyed at exit and stays usable from any
    // thread.
    static auto* table = new ResponseTable();
    return *table;
  }
  uint64_t Add(PendingResponse pending) {
    std::lock_guard<std::mutex> lock(mu_);
    // Ids start at 1 and only grow, so no handle is null and none is reused.
    uint64_t id = ++last_id_;
    table_.emplace(id, std::move(pending));
    return id;
  }
  // Removes and returns the entry; false when there is none.
  bool Take(uint64_t id, PendingResponse& out) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = table_.find(id);
    if (it == table_.end()) return false;
    // Removal happens under the lock, so when two threads answer the same handle only one gets the
    // entry.
    out = std::move(it->second);
    table_.erase(it);
    return true;
  }
  void DropOwnedBy(const ChannelRouter* owner) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(table_, [owner](const auto& entry) { return entry.second.owner == owner; });
  }

 private:
  std::mutex mu_;
  uint64_t last_id_ = 0;
  std::unordered_map<uint64_t, PendingResponse> table_;
};

// Handles carry the id in the pointer value; they are never dereferenced.
const FlutterDesktopMessageResponseHandle* HandleOf(uint64_t id) {
  return reinterpret_cast<const FlutterDesktopMessageResponseHandle*>(static_cast<uintptr_t>(id));
}
uint64_t IdOf(const FlutterDesktopMessageResponseHandle* handle) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

}  // namespace

ChannelRouter::~ChannelRouter() { ResponseTable::Get().DropOwnedBy(this); }

void ChannelRouter::SetReceiver(const std::string& channel, FlutterDesktopMessageCallback callback, void* user_data) {
  if (!callback) {
    receivers_.erase(channel);
    return;
  }
  receivers_[channel] = Receiver{callback, user_data};
}

void ChannelRouter::Deliver(const std::string& channel, const std::vector<uint8_t>& message, ResponseSink sink) {
  auto it = receivers_.find(channel);
  if (it == receivers_.end()) {
    // With no receiver, the sink gets an empty vector right away and no table entry is made.
    sink({});
    return;
  }
  uint64_t id = ResponseTable::Get().Add(PendingResponse{std::move(sink), this});
  FlutterDesktopMessage desktop_message{};
  desktop_message.struct_size = sizeof(desktop_message);
  desktop_message.channel = channel.c_str();
  desktop_message.message = message.data();
  desktop_message.message_size = message.size();
  desktop_message.response_handle = HandleOf(id);
  // Copy: the receiver may replace itself while it runs.
  Receiver receiver = it->second;
  receiver.callback(messenger_, &desktop_message, receiver.user_data);
}

bool ChannelRouter::Respond(const FlutterDesktopMessageResponseHandle* handle, const uint8_t* data, size_t size) {
  PendingResponse pending;
  uint64_t id = IdOf(handle);
  if (!ResponseTable::Get().Take(id, pending)) {
    internal::LogWrapperMessage("response " + std::to_string(id) +
                                " refused: already answered, or its engine has ended");
    return false;
  }
  // The sink runs after Take has released the lock, so it may itself deliver or respond. A null
  // data pointer yields an empty response whatever size says.
  pending.sink(std::vector<uint8_t>(data, data + (data ? size : 0)));
  return true;
}

}  // namespace flutter::standin
