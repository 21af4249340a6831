#include "standins/flutter/engine/engine_win.h"

#include <algorithm>

#include "common/utf.h"
#include "common/win/unique_handle.h"
#include "standins/flutter/codec/wrapper_log.h"
#include "standins/flutter/engine/transcript.h"

namespace flutter::standin {
namespace {

// The first call returns the needed length including the terminator; the second returns the
// characters written without it. For "abc", size is 4, written is 3, and the result holds 3
// characters. If the variable grew between the calls, written is not below size and the result is
// empty. An unset variable gives an empty string.
std::wstring EnvironmentVariable(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  DWORD written = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(written < size ? written : 0);
  return value;
}

// Text that cannot be converted becomes "?".
std::string Narrow(const std::wstring& text) { return vexa::WideToUtf8(text).value_or("?"); }

// Reads 16 KiB chunks until ReadFile reports zero bytes, the end of the file. out is replaced only
// on success.
bool ReadWholeFile(const std::wstring& path, std::string& out) {
  const vexa::win::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  std::string data;
  char buffer[16384];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr)) && got > 0) data.append(buffer, got);
  if (!ok) return false;
  out = std::move(data);
  return true;
}

}  // namespace
}  // namespace flutter::standin

using flutter::internal::LogWrapperMessage;
using flutter::standin::EnvironmentVariable;
using flutter::standin::Narrow;
using flutter::standin::ReadWholeFile;

std::unique_ptr<FlutterDesktopEngine> FlutterDesktopEngine::Create(const FlutterDesktopEngineProperties& properties) {
  if (!properties.assets_path || !properties.icu_data_path) {
    LogWrapperMessage("engine: the assets and ICU data paths are required");
    return nullptr;
  }
  if (GetFileAttributesW(properties.icu_data_path) == INVALID_FILE_ATTRIBUTES) {
    LogWrapperMessage("engine: ICU data not found at " + Narrow(properties.icu_data_path));
    return nullptr;
  }
  std::unique_ptr<FlutterDesktopEngine> engine(new FlutterDesktopEngine());
  engine->assets_path_ = properties.assets_path;
  engine->icu_data_path_ = properties.icu_data_path;
  if (properties.aot_library_path) engine->aot_library_path_ = properties.aot_library_path;
  // The loop stops at once when argv is null, and null entries are skipped.
  for (int i = 0; i < properties.dart_entrypoint_argc && properties.dart_entrypoint_argv; ++i) {
    if (properties.dart_entrypoint_argv[i]) engine->entrypoint_arguments_.push_back(properties.dart_entrypoint_argv[i]);
  }
  engine->tasks_ = std::make_unique<flutter::standin::TaskRunner>();
  if (!engine->tasks_->ok()) {
    LogWrapperMessage("engine: the UI task window cannot be created");
    return nullptr;
  }
  return engine;
}

// The player thread is stopped and joined first because its hooks capture this and post to tasks_.
// The task runner is released last, after pending UI replies are answered and registrars are
// notified.
FlutterDesktopEngine::~FlutterDesktopEngine() {
  if (player_) player_->Stop();
  if (player_thread_.joinable()) player_thread_.join();
  // Host messages still waiting for the UI side's (empty) answer get it now.
  FlushUiReplies();
  for (auto& [name, registrar] : registrars_) {
    if (registrar->on_destroyed) registrar->on_destroyed(registrar.get());
  }
  tasks_.reset();
}

// A second call returns false. The first draws at once only if a view is already attached.
bool FlutterDesktopEngine::Run() {
  if (running_) return false;
  running_ = true;
  if (view_) ScheduleFrame();
  return true;
}

void FlutterDesktopEngine::ScheduleFrame() {
  // frame_scheduled_ folds several requests into one posted DrawFrame until that draw clears it.
  if (!running_ || !view_ || frame_scheduled_) return;
  frame_scheduled_ = true;
  tasks_->Post([this] { DrawFrame(); });
}

std::wstring FlutterDesktopEngine::StatusText() const {
  return L"UI script: " + (script_name_.empty() ? aot_library_path_ : script_name_);
}

void FlutterDesktopEngine::DrawFrame() {
  frame_scheduled_ = false;
  if (!view_) return;
  ++frames_;
  view_->window.DrawFrame(StatusText());
  // The script starts only on the first frame drawn, so the view is already showing when it runs.
  if (frames_ == 1) StartScript();
  // Last: the callback may tear the engine down.
  auto [callback, user_data] = std::exchange(next_frame_, {nullptr, nullptr});
  if (callback) callback(user_data);
}

void FlutterDesktopEngine::ReloadSystemFonts() {
  if (!view_) return;
  view_->window.ReloadFont();
  ScheduleFrame();
}

void FlutterDesktopEngine::StartScript() {
  // VEXA_UI_SCRIPT, when set, overrides the AOT library path as the script file. The transcript
  // path comes from VEXA_UI_TRANSCRIPT.
  std::wstring override_path = EnvironmentVariable(L"VEXA_UI_SCRIPT");
  script_name_ = override_path.empty() ? aot_library_path_ : override_path;
  transcript_ = std::make_unique<flutter::standin::Transcript>(EnvironmentVariable(L"VEXA_UI_TRANSCRIPT"));
  std::string script;
  if (script_name_.empty() || !ReadWholeFile(script_name_, script)) {
    // Without a readable script the error goes to the transcript, and no player or thread is
    // created.
    transcript_->Write(flutter::script::ScriptErrorLine(Narrow(script_name_), "the UI script cannot be read"));
    return;
  }

  flutter::script::ScriptPlayer::Hooks hooks;
  auto* transcript = transcript_.get();
  hooks.write = [transcript](const std::string& line) { transcript->Write(line); };
  hooks.file_exists = [](const std::string& path) {
    auto wide = vexa::Utf8ToWide(path);
    return wide && GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  // Runs on the player thread. Deliver must run on the UI thread, so the message and sink are
  // moved into a posted task.
  hooks.send = [this](const std::string& channel, std::vector<uint8_t> message,
                      flutter::script::ScriptPlayer::ResponseSink sink) {
    tasks_->Post([this, channel, message = std::move(message), sink = std::move(sink)]() mutable {
      router_.Deliver(channel, message, std::move(sink));
    });
  };
  hooks.close = [this](std::function<void()> done) {
    tasks_->Post([this, done = std::move(done)] {
      HWND target = nullptr;
      if (view_) {
        target = GetAncestor(view_->window.hwnd(), GA_ROOT);
        if (!target) target = view_->window.hwnd();
      }
      // The window may destroy this engine while it handles WM_CLOSE: touch nothing
      // of it afterwards.
      if (target) SendMessageW(target, WM_CLOSE, 0, 0);
      done();
    });
  };
  player_ = std::make_unique<flutter::script::ScriptPlayer>(std::move(script), std::move(hooks));
  // The thread holds a raw player pointer. The destructor joins it before player_ is destroyed.
  player_thread_ = std::thread([player = player_.get()] { player->Run(); });
}

FlutterDesktopPluginRegistrarRef FlutterDesktopEngine::Registrar(const std::string& plugin_name) {
  auto& slot = registrars_[plugin_name];
  // One registrar per plugin name, created on the first request and reused afterwards.
  if (!slot) slot = std::make_unique<FlutterDesktopPluginRegistrar>(FlutterDesktopPluginRegistrar{this});
  return slot.get();
}

void FlutterDesktopEngine::AddWindowProcDelegate(FlutterDesktopWindowProcCallback delegate, void* user_data) {
  // Removing first keeps one entry per delegate, so adding it again moves it to the end with the
  // new user data.
  RemoveWindowProcDelegate(delegate);
  window_proc_delegates_.emplace_back(delegate, user_data);
}

void FlutterDesktopEngine::RemoveWindowProcDelegate(FlutterDesktopWindowProcCallback delegate) {
  std::erase_if(window_proc_delegates_, [delegate](const auto& entry) { return entry.first == delegate; });
}

bool FlutterDesktopEngine::HandleTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                                    LRESULT* result) {
  // A copy: a delegate may unregister itself while it runs.
  auto delegates = window_proc_delegates_;
  // Delegates are asked in registration order, and the first that returns true decides. result may
  // be null.
  for (const auto& [delegate, user_data] : delegates) {
    LRESULT delegate_result = 0;
    if (delegate(hwnd, message, wparam, lparam, user_data, &delegate_result)) {
      if (result) *result = delegate_result;
      return true;
    }
  }
  return false;
}

void FlutterDesktopEngine::SendToUi(FlutterDesktopBinaryReply reply, void* user_data) {
  if (!reply) return;
  bool first;
  {
    std::lock_guard<std::mutex> lock(ui_replies_mu_);
    first = ui_replies_.empty();
    ui_replies_.emplace_back(reply, user_data);
  }
  // Only the call that finds the queue empty posts a flush, and one flush answers every reply
  // queued before it runs.
  if (first) tasks_->Post([this] { FlushUiReplies(); });
}

void FlutterDesktopEngine::FlushUiReplies() {
  std::vector<std::pair<FlutterDesktopBinaryReply, void*>> replies;
  {
    std::lock_guard<std::mutex> lock(ui_replies_mu_);
    replies.swap(ui_replies_);
  }
  // Each reply gets the empty answer (null data, zero size). It is called outside the lock, so it
  // may call SendToUi again, which queues for a later flush.
  for (const auto& [reply, user_data] : replies) reply(nullptr, 0, user_data);
}
