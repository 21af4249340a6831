/*
 * Runs the "vexaapp/core" calls against the loaded core library. DispatchCoreCall plans each call
 * on the UI thread with PlanCoreCall, using the started flag and the optional exports that are
 * present. It then either answers at once or posts the job to the shared CoreWorker. RunCoreJob
 * runs there, calls the matching core export through GuardedCoreCall and answers through
 * ReplySuccess or ReplyError, which post back to the UI thread. A successful Startup must come
 * first before the gate lets other methods through, and Startup, Stop and GetState set or clear
 * the connected marker in the core data folder.
 */
#include <windows.h>

#include <atomic>
#include <chrono>

#include "common/utf.h"
#include "common/win_error.h"
#include "host/core_bridge/app_data.h"
#include "host/core_bridge/connected_marker.h"
#include "host/core_bridge/core_calls.h"
#include "host/core_bridge/core_exports.h"
#include "host/core_bridge/core_library_loader.h"
#include "host/core_bridge/core_operations.h"
#include "host/core_bridge/core_worker_win.h"
#include "host/core_bridge/network_monitor_win.h"
#include "host/diagnostics/create_folder_win.h"
#include "host/diagnostics/ensure_folder.h"
#include "host/diagnostics/log_files.h"

namespace vexa::core_bridge {

namespace {

// Written on the worker after the first successful core Startup and read on the UI thread by
// DispatchCoreCall, so it is atomic; nothing resets it.
std::atomic<bool> g_core_started{false};

// A null function pointer in the export table means the loaded core lacks that export; the flags
// are rebuilt on every dispatch from the table as it stands then.
OptionalExportsPresent PresentOptionalExports() {
  const CoreExports& e = TheCoreExports();
  OptionalExportsPresent p;
  p.set_direct_domains = e.SetDirectDomains != nullptr;
  p.set_proxy_domains = e.SetProxyDomains != nullptr;
  p.set_direct_ips = e.SetDirectIPs != nullptr;
  p.set_proxy_ips = e.SetProxyIPs != nullptr;
  p.set_allow_lan = e.SetAllowLAN != nullptr;
  p.on_network_change = e.OnNetworkChange != nullptr;
  return p;
}

// The common job shape: a text, "" for null, or "core_crash" after a fault.
void ReplyWithText(const SharedReply& reply, char* result, const char* crash_message) {
  // A null result has two meanings: the core may return nothing, which becomes an empty-string
  // success, or the guard may have caught a fault, which CoreCallFaulted tells apart.
  if (result != nullptr) {
    ReplySuccess(reply, TakeCString(result));
  } else if (CoreCallFaulted()) {
    ReplyError(reply, "core_crash", crash_message);
  } else {
    ReplySuccess(reply, std::string());
  }
}

// Feeds FetchAppDataWithWait with the two core reads, each behind the fault guard, turning the
// returned pointer into a std::string.
class CoreAppDataSource : public AppDataSource {
 public:
  std::string ForceFetch() override {
    return TakeCString(GuardedCoreCall("ForceGetAppData", TheCoreExports().ForceGetAppData));
  }
  std::string CachedFetch() override {
    return TakeCString(GuardedCoreCall("GetCachedAppData", TheCoreExports().GetCachedAppData));
  }
};

// Real time for the app-data wait; Abandoned turns true once the shared worker has begun Shutdown
// or StopWithin.
class SteadyWaitClock : public WaitClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void SleepFor(std::chrono::milliseconds d) override { Sleep(static_cast<DWORD>(d.count())); }
  bool Abandoned() override { return SharedCoreWorker().Stopping(); }
};

std::string FetchAppData() {
  CoreAppDataSource source;
  SteadyWaitClock clock;
  return FetchAppDataWithWait(source, clock);
}

// Creates the core data folder with any missing parents; 0 or the Windows error code.
uint32_t CreateCoreDataFolder(const std::filesystem::path& folder) {
  return host::EnsureFolder(folder.native(), host::CreateFolderWin);
}

// Library loading and folder creation run on every startup call, but the core's own Startup runs
// only until it first succeeds; after that a startup call just replies success with no value.
void StartupJob(const SharedReply& reply) {
  LogBootstrap("CoreRequest startup worker running");
  try {
    std::string error;
    if (!LoadCoreLibrary(error)) {
      ReplyError(reply, "startup_failed", error);
      return;
    }
    // CoreDataFolder throws filesystem_error when no base folder is known; the catch below turns
    // that into core_unexpected with its what() text.
    const auto folder = CoreDataFolder();
    // The system's own text for the error, in the language of the user's Windows.
    if (uint32_t error = CreateCoreDataFolder(folder)) {
      ReplyError(reply, "startup_failed", "创建 Core 应用目录失败：" + SystemMessage(error));
      return;
    }
    // Jobs run one at a time in FIFO order, so a second startup queued behind the first sees the
    // flag already set and does not start the core again.
    if (!g_core_started.load()) {
      // A folder path that fails UTF-8 conversion is passed as an empty string; the device info is
      // the JSON from ReadDeviceFacts, Base64-encoded.
      const std::string folder_utf8 = WideToUtf8(folder.wstring()).value_or(std::string());
      const std::string device_info = Base64Encode(BuildDeviceInfoJson(ReadDeviceFacts()));
      if (!GuardedStartup(folder_utf8.c_str(), device_info.c_str())) {
        ReplyError(reply, "startup_failed", "Core 启动时发生原生异常");
        return;
      }
      // Set only after GuardedStartup returned true, so a failed start leaves it false and a later
      // startup call tries again; the marker reset and network subscription below also happen only
      // on that success.
      g_core_started.exchange(true);
      SetConnectedMarker(folder, false);
      SubscribeNetworkChanges();
    }
    LogBootstrap("CoreRequest startup worker done");
    ReplySuccess(reply, std::nullopt);
  } catch (const std::exception& ex) {
    // An exception whose what() is empty gets the generic message instead.
    ReplyError(reply, "core_unexpected", ex.what()[0] != '\0' ? ex.what() : "未知异常");
  } catch (...) {
    ReplyError(reply, "core_unexpected", "未知异常");
  }
}

// Serves both connect and setTagAndMode; bootstrap lines are written only for connect, and the
// crash message comes from the table entry of the method actually called.
void ConnectJob(const CoreJob& job, const SharedReply& reply) {
  const bool switching = job.method == CoreMethod::kSetTagAndMode;
  if (!switching) LogBootstrap("CoreRequest connect worker running");
  char* result = GuardedCoreCall("Connect", TheCoreExports().Connect, job.tag.c_str(), job.mode.c_str(), job.port);
  if (result == nullptr && CoreCallFaulted()) {
    if (!switching) LogBootstrap("CoreRequest connect worker failed: core SEH");
    ReplyError(reply, "core_crash", CoreMethodInfoOf(job.method).crash_message);
    return;
  }
  if (!switching)
    LogBootstrap(result ? "CoreRequest connect core returned ptr" : "CoreRequest connect core returned null");
  std::string text = TakeCString(result);
  if (!switching) {
    LogBootstrap("CoreRequest connect response copied");
    LogBootstrap("CoreRequest connect notifying network change");
  }
  // Runs after every connect or switch that did not fault, whatever the reply text says, because
  // the text is not inspected here.
  TheNetworkMonitor().StartConnectFollowUp();
  if (!switching) LogBootstrap("CoreRequest connect worker done");
  ReplySuccess(reply, std::move(text));
}

void GetStateJob(const SharedReply& reply) {
  LogBootstrap("CoreRequest getState worker running");
  char* result = GuardedCoreCall("GetState", TheCoreExports().GetState);
  if (result == nullptr && CoreCallFaulted()) {
    LogBootstrap("CoreRequest getState worker failed: core SEH");
    ReplyError(reply, "core_crash", "Core 获取连接状态时发生原生异常");
    return;
  }
  std::string text = TakeCString(result);
  LogBootstrap("CoreRequest getState worker done");
  // DecideConnectedMarker maps the state text to kOn, kOff or kUnchanged; only the first two
  // rewrite the marker in the core data folder.
  switch (DecideConnectedMarker(text)) {
    case MarkerChange::kOn:
      SetConnectedMarker(CoreDataFolder(), true);
      break;
    case MarkerChange::kOff:
      SetConnectedMarker(CoreDataFolder(), false);
      break;
    case MarkerChange::kUnchanged:
      break;
  }
  ReplySuccess(reply, std::move(text));
}

void OnNetworkChangeJob(const CoreJob& job, const SharedReply& reply) {
  char* result = GuardedCoreCall("OnNetworkChange", TheCoreExports().OnNetworkChange, job.iface.c_str());
  if (result == nullptr && CoreCallFaulted()) {
    ReplyError(reply, "core_crash", "Core 处理网络变化时发生原生异常");
    return;
  }
  std::string text = TakeCString(result);
  // After the core has handled the change, the primary interface detected now is remembered as the
  // last one notified; when none is detected the previous value stays.
  if (auto index = DetectPrimaryInterface()) TheNetworkMonitor().last_notified().Remember(*index);
  ReplySuccess(reply, std::move(text));
}

}  // namespace

bool CoreStarted() { return g_core_started.load(); }

// GetEnvironmentVariableW returns 0 when the variable is unset and the needed size, 260 or more,
// when it does not fit; both fall back to the temporary folder. For example a LOCALAPPDATA of
// C:\Data\Local gives C:\Data\Local\vexaapp\Core.
std::filesystem::path CoreDataFolder() {
  wchar_t buf[260];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, 260);
  std::filesystem::path base =
      (n >= 1 && n <= 259) ? std::filesystem::path(std::wstring(buf, n)) : std::filesystem::temp_directory_path();
  return base / L"vexaapp" / L"Core";
}

DeviceFacts ReadDeviceFacts() {
  DeviceFacts facts;
  wchar_t name[256];
  DWORD size = 256;
  // On success the call sets size to the characters written without the terminator, so exactly the
  // name is converted; a failed conversion gives an empty name, and a failed call leaves the field
  // unchanged.
  if (GetComputerNameW(name, &size)) facts.device_name = WideToUtf8(std::wstring_view(name, size)).value_or("");
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (GetVersionExW(&version)) {
#pragma GCC diagnostic pop
    // Joins the three numbers with dots, for example major 10, minor 0, build 19045 gives
    // 10.0.19045; a failed call leaves os_version unchanged.
    facts.os_version = std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) + "." +
                       std::to_string(version.dwBuildNumber);
  }
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  // The native architecture, so a 32-bit process on a 64-bit Windows still reports the machine's
  // own.
  facts.processor_architecture = info.wProcessorArchitecture;
  return facts;
}

void DispatchCoreCall(std::string_view method, const ArgSource* args, std::unique_ptr<PendingReply> reply) {
  // The started flag and export presence are read here on the UI thread, so a call made before the
  // first Startup job has finished is answered by the gate instead of being queued.
  DispatchPlan plan = PlanCoreCall(method, args, g_core_started.load(), PresentOptionalExports());
  if (std::holds_alternative<NotImplementedReply>(plan)) {
    reply->NotImplemented();
    return;
  }
  if (const auto* error = std::get_if<CoreReplyError>(&plan)) {
    reply->Error(error->code, error->message);
    return;
  }
  auto& job = std::get<CoreJob>(plan);
  // Logged at dispatch, before the job waits in the queue.
  if (const char* line = CoreMethodInfoOf(job.method).received_line) LogBootstrap(line);
  // std::function needs a copyable callable, so the unique reply becomes a SharedReply; the job is
  // moved in because the argument map it was read from lives only for this call.
  SharedCoreWorker().Post([job = std::move(job), shared = SharedReply(std::move(reply))] { RunCoreJob(job, shared); });
}

// Each branch answers the reply once, directly or through a helper; crash is the table's
// core_crash message for the branches that use the common shape.
void RunCoreJob(const CoreJob& job, const SharedReply& reply) {
  const CoreExports& e = TheCoreExports();
  const char* crash = CoreMethodInfoOf(job.method).crash_message;
  switch (job.method) {
    case CoreMethod::kStartup:
      StartupJob(reply);
      break;
    case CoreMethod::kSetAccessToken: {
      char* result = GuardedCoreCall("SetAccessToken", e.SetAccessToken, job.token.c_str());
      LogBootstrap("CoreRequest setAccessToken worker done");
      ReplyWithText(reply, result, crash);
      break;
    }
    case CoreMethod::kGetAppData:
      // Without force the plain GetAppData result is used; with force the waiting fetch runs and
      // an empty result becomes empty_app_data.
      if (!job.flag) {
        ReplyWithText(reply, GuardedCoreCall("GetAppData", e.GetAppData), crash);
      } else if (std::string data = FetchAppData(); !data.empty()) {
        ReplySuccess(reply, std::move(data));
      } else {
        ReplyError(reply, "empty_app_data", "Core 应用数据返回为空");
      }
      break;
    // Unlike forced getAppData, an empty result here is reported as a timeout.
    case CoreMethod::kGetForceAppData: {
      std::string data = FetchAppData();
      LogBootstrap("CoreRequest getForceAppData worker done");
      if (!data.empty()) {
        ReplySuccess(reply, std::move(data));
      } else {
        ReplyError(reply, "app_data_timeout", "获取应用数据超时，请稍后再试");
      }
      break;
    }
    case CoreMethod::kRequest:
      // An absent body reaches the core as a null pointer rather than an empty string.
      ReplyWithText(reply,
                    GuardedCoreCall("Request", e.Request, job.http_method.c_str(), job.path.c_str(),
                                    job.body ? job.body->c_str() : nullptr),
                    crash);
      break;
    case CoreMethod::kConnect:
    case CoreMethod::kSetTagAndMode:
      ConnectJob(job, reply);
      break;
    case CoreMethod::kStop:
      // The marker is cleared before Stop is called, so it is off even when Stop faults.
      SetConnectedMarker(CoreDataFolder(), false);
      ReplyWithText(reply, GuardedCoreCall("Stop", e.Stop), crash);
      break;
    case CoreMethod::kGetState:
      GetStateJob(reply);
      break;
    case CoreMethod::kProbeServerLatency:
      ReplyWithText(reply, GuardedCoreCall("ProbeServerLatency", e.ProbeServerLatency, job.tag.c_str()), crash);
      break;
    case CoreMethod::kSetDirectDomains:
      // All four routing-list calls share one log context; the plan has already refused these
      // methods when the export is missing.
      ReplyWithText(reply, GuardedCoreCall("SetRoutingList", e.SetDirectDomains, job.json.c_str()), crash);
      break;
    case CoreMethod::kSetProxyDomains:
      ReplyWithText(reply, GuardedCoreCall("SetRoutingList", e.SetProxyDomains, job.json.c_str()), crash);
      break;
    case CoreMethod::kSetDirectIPs:
      ReplyWithText(reply, GuardedCoreCall("SetRoutingList", e.SetDirectIPs, job.json.c_str()), crash);
      break;
    case CoreMethod::kSetProxyIPs:
      ReplyWithText(reply, GuardedCoreCall("SetRoutingList", e.SetProxyIPs, job.json.c_str()), crash);
      break;
    case CoreMethod::kSetAllowLAN:
      // The flag crosses to the core as the integer 1 or 0.
      ReplyWithText(reply, GuardedCoreCall("SetAllowLAN", e.SetAllowLAN, job.flag ? 1 : 0), crash);
      break;
    case CoreMethod::kOnNetworkChange:
      OnNetworkChangeJob(job, reply);
      break;
  }
}

}  // namespace vexa::core_bridge
