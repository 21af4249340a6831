/*
 * Implements the harness as a fake messenger: channels put their handlers in a map, Start encodes
 * a method call and invokes that handler with a reply callback, and Await pumps this thread's
 * messages until the callback has fired, then decodes the envelope into a Reply. A hidden
 * message-only window runs UI task messages, so replies posted from workers run on the calling
 * thread.
 */
#include "tests/win/os_integration/channel_harness.h"

#include <flutter/method_call.h>
#include <flutter/method_result.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "host/ui_task.h"

namespace vexa::osint::testing {
namespace {

constexpr wchar_t kWindowClass[] = L"osint_channel_harness";
// A reply slower than this fails the test instead of hanging it.
constexpr DWORD kReplyDeadlineMs = 60000;

// UI task messages carry their task in lparam and are consumed here; everything else gets default
// handling.
LRESULT CALLBACK HarnessWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kUiTaskMessage) {
    RunPostedUiTask(lparam);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Fills the Reply it points to without owning it, so that Reply must outlive it; Await keeps both
// on its stack.
class RecordingResult final : public flutter::MethodResult<flutter::EncodableValue> {
 public:
  explicit RecordingResult(Reply* reply) : reply_(reply) {}

 protected:
  void SuccessInternal(const flutter::EncodableValue* value) override {
    reply_->kind = Reply::Kind::kSuccess;
    // A missing or null payload leaves value empty, so tests can check "succeeded with nothing"
    // with has_value().
    if (value != nullptr && !value->IsNull()) reply_->value = *value;
  }
  void ErrorInternal(const std::string& code, const std::string& message,
                     const flutter::EncodableValue* details) override {
    reply_->kind = Reply::Kind::kError;
    reply_->code = code;
    reply_->message = message;
    reply_->has_details = details != nullptr && !details->IsNull();
  }
  void NotImplementedInternal() override { reply_->kind = Reply::Kind::kNotImplemented; }

 private:
  Reply* reply_;
};

}  // namespace

ChannelHarness::ChannelHarness() {
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = HarnessWindowProc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kWindowClass;
  RegisterClassW(&window_class);  // fails harmlessly when already registered
  // HWND_MESSAGE makes a message-only window: never shown, yet it receives messages posted to the
  // creating thread.
  window_ =
      CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
  EXPECT_NE(window_, nullptr);
  SetUiTaskWindow(window_);
}

ChannelHarness::~ChannelHarness() {
  // Undoes the constructor in reverse order: the window is handed back as nullptr before it is
  // destroyed.
  SetUiTaskWindow(nullptr);
  if (window_ != nullptr) DestroyWindow(window_);
}

void ChannelHarness::SetMessageHandler(const std::string& channel, flutter::BinaryMessageHandler handler) {
  handlers_[channel] = std::move(handler);
}

// Shared by Start, Await and the reply callback through shared_ptr, since a handler may keep the
// callback and fire it later from another thread; the event is manual-reset, so a reply that lands
// before Await waits is not missed.
struct PendingCall {
  std::string channel, method;
  std::atomic<bool> done{false};
  std::atomic<bool> in_call{true};
  std::vector<uint8_t> bytes;
  DWORD thread = 0;
  bool during_call = false;
  int arrival = 0;
  bool unknown_channel = false;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~PendingCall() { CloseHandle(event); }
};

Reply ChannelHarness::Call(const std::string& channel, const std::string& method,
                           std::unique_ptr<flutter::EncodableValue> arguments) {
  return Await(Start(channel, method, std::move(arguments)));
}

std::shared_ptr<PendingCall> ChannelHarness::Start(const std::string& channel, const std::string& method,
                                                   std::unique_ptr<flutter::EncodableValue> arguments) {
  auto pending = std::make_shared<PendingCall>();
  pending->channel = channel;
  pending->method = method;
  const auto found = handlers_.find(channel);
  if (found == handlers_.end()) {
    ADD_FAILURE() << "no handler on " << channel;
    pending->unknown_channel = true;
    return pending;
  }
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  const auto message =
      codec.EncodeMethodCall(flutter::MethodCall<flutter::EncodableValue>(method, std::move(arguments)));
  // The callback holds its own copies of both shared pointers, so the call state and the counter
  // stay alive however long the handler keeps it.
  found->second(message->data(), message->size(), [pending, arrivals = arrivals_](const uint8_t* bytes, size_t size) {
    pending->bytes.assign(bytes, bytes + size);
    pending->thread = GetCurrentThreadId();
    // Still true only when the handler replied synchronously, before returning below.
    pending->during_call = pending->in_call.load();
    pending->arrival = ++*arrivals;
    pending->done = true;
    SetEvent(pending->event);
  });
  // From here on, any reply is recorded as sent after the handler returned.
  pending->in_call = false;
  return pending;
}

Reply ChannelHarness::Await(const std::shared_ptr<PendingCall>& pending) {
  Reply reply;
  // Start already failed this call for an unregistered channel; the Reply stays kNone.
  if (pending->unknown_channel) return reply;
  const DWORD deadline = GetTickCount() + kReplyDeadlineMs;
  while (!pending->done) {
    const DWORD now = GetTickCount();
    // Unsigned subtraction then a signed cast survives the tick counter's wrap: deadline 5 with
    // now 4294967290 gives 11, time still left.
    if (static_cast<LONG>(deadline - now) <= 0) {
      ADD_FAILURE() << pending->method << " on " << pending->channel << ": no reply";
      return reply;
    }
    // Wakes on the reply event or any message; the inner loop then dispatches every queued
    // message, running UI tasks that deliver worker replies.
    MsgWaitForMultipleObjects(1, &pending->event, FALSE, deadline - now, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  // An empty reply is the codec's way of saying the method is not implemented.
  if (pending->bytes.empty()) {
    reply.kind = Reply::Kind::kNotImplemented;
  } else {
    RecordingResult result(&reply);
    EXPECT_TRUE(flutter::StandardMethodCodec::GetInstance().DecodeAndProcessResponseEnvelope(
        pending->bytes.data(), pending->bytes.size(), &result));
  }
  reply.thread = pending->thread;
  reply.during_call = pending->during_call;
  reply.arrival = pending->arrival;
  return reply;
}

flutter::EncodableValue Map(std::initializer_list<Entry> entries) {
  flutter::EncodableMap map;
  // Keys become string values; a repeated key keeps its last value.
  for (const Entry& entry : entries) map[flutter::EncodableValue(std::string(entry.key))] = entry.value;
  return flutter::EncodableValue(std::move(map));
}

std::unique_ptr<flutter::EncodableValue> Args(flutter::EncodableValue value) {
  return std::make_unique<flutter::EncodableValue>(std::move(value));
}

}  // namespace vexa::osint::testing
