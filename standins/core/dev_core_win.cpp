// The development core: a core.dll with the exports the host expects, a real SOCKS5
// proxy on Connect, account data behind a token, and fault injection for the host's
// crash guard. Built in variants from this one source (see CMakeLists.txt).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/utf.h"
#include "standins/core/dev_core_exports.h"
#include "standins/core/dev_core_faults_win.h"
#include "standins/core/socks5_server.h"

// Which of these a core.dll exports is decided at link time by its module-definition
// file (CMakeLists.txt), so one compiled body serves the shipped core and the variants
// that lack exports.
#define CORE_EXPORT extern "C"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// ---- what the core handed out -------------------------------------------------------
struct Ledger {
  // Guards every field below; Give, FreeCString and the test-only exports all take it.
  std::mutex mu;
  // Texts handed out by Give and not yet freed; `released` keeps freed ones so FreeCString can
  // tell a double free from a foreign pointer.
  std::unordered_set<const void*> live;
  std::unordered_set<const void*> released;
  DevCoreStats stats{};
  // One line per Enter; only DevCoreReset empties it.
  std::vector<std::string> calls;
};
Ledger& TheLedger() {
  static Ledger* ledger = new Ledger;  // never destroyed: the host may call during exit
  return *ledger;
}

using vexa::devcore::EnvA;
using vexa::devcore::Listed;

// One shared buffer for every empty result: it is never counted as allocated, and freeing it only
// bumps empty_frees.
char g_empty_text[1] = {0};

std::string Show(const char* text) { return text ? std::string(text) : std::string("<null>"); }

// Records the call and injects what the environment asks for, if anything.
void Enter(const char* name, std::initializer_list<std::string> args) {
  {
    Ledger& l = TheLedger();
    std::lock_guard lock(l.mu);
    // Example: Enter("Connect", {"hk-1", "global", "1080"}) logs "Connect(hk-1|global|1080)".
    std::string line = std::string(name) + "(";
    bool first = true;
    for (const auto& a : args) {
      line += (first ? "" : "|") + a;
      first = false;
    }
    l.calls.push_back(line + ")");
  }
  // Runs after the ledger lock is released and after logging, so a call that blocks or faults
  // still appears in the log and DevCoreCallLog can still read it.
  vexa::devcore::InjectFaults(name);
}

// Hands a result text to the host, honouring the injected result forms.
char* Give(const char* name, const std::string& text) {
  // Injected forms win over the real text, in this order; only the malloc copy at the end is
  // tracked in the ledger.
  if (Listed("VEXA_DEVCORE_NULL", name)) return nullptr;
  if (Listed("VEXA_DEVCORE_BAD_POINTER", name)) return const_cast<char*>(vexa::devcore::UnreadablePage());
  if (text.empty() || Listed("VEXA_DEVCORE_EMPTY", name)) return g_empty_text;
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  Ledger& l = TheLedger();
  std::lock_guard lock(l.mu);
  l.live.insert(copy);
  // malloc may hand back the address of a freed text, which must stop counting as released or a
  // later free would read as a double free.
  l.released.erase(copy);
  ++l.stats.allocated;
  ++l.stats.live;
  return copy;
}

// Sets "ok" to true over whatever `extra` holds; Ok() alone gives {"ok":true}.
std::string Ok(nlohmann::json extra = nlohmann::json::object()) {
  extra["ok"] = true;
  return extra.dump();
}

// ---- core state ----------------------------------------------------------------------
struct CoreState {
  // Each export takes this after Enter, so injected faults and blocks happen before it is held.
  std::mutex mu;
  fs::path data_dir;
  std::string token;
  Clock::time_point token_time{};
  // Non-null exactly while a server started by Connect runs; GetState reports "connected" from it.
  std::unique_ptr<vexa::devcore::Server> proxy;
  std::string tag, mode;
  int port = 0;
  bool allow_lan = false;
  // Keyed by the export's name, each entry holding the last text it received as a JSON string.
  nlohmann::json routing = nlohmann::json::object();
  int network_changes = 0;
};
CoreState& State() {
  // Never destroyed, for the same reason as the ledger.
  static CoreState* state = new CoreState;
  return *state;
}

fs::path PathFromUtf8(const char* text) {
  // A null text, or one that does not convert, yields an empty path.
  auto wide = vexa::Utf8ToWide(text ? text : "");
  return fs::path(wide.value_or(L""));
}

// Opens and closes the file on each call; write errors are ignored.
void AppendLine(const fs::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line << "\n";
}

// Creates the parent folders (their errors are ignored: a missing folder shows up as a failed
// write) and replaces the file; on failure only `error` says so, overwriting what it held.
bool WriteText(const fs::path& file, const std::string& text, std::string& error) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::trunc | std::ios::binary);
  out << text;
  out.close();
  if (!out) {
    error = "write " + file.string();
    return false;
  }
  return true;
}

// The service's data folder is shared by every user: a link in its place (a junction
// another user made) is refused rather than written through.
bool IsLink(const fs::path& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The override is used only when set and shorter than MAX_PATH; otherwise %ProgramData%\vexaapp,
// with C:\ProgramData when that variable is unset or too long.
fs::path ServiceDataDir() {
  wchar_t buf[MAX_PATH];
  if (DWORD n = GetEnvironmentVariableW(L"VEXA_DEVCORE_SERVICE_DATA_DIR", buf, MAX_PATH); n > 0 && n < MAX_PATH)
    return fs::path(std::wstring(buf, n));
  DWORD n = GetEnvironmentVariableW(L"ProgramData", buf, MAX_PATH);
  fs::path base = (n > 0 && n < MAX_PATH) ? fs::path(buf) : fs::path(L"C:\\ProgramData");
  return base / L"vexaapp";
}

// Example: with a delay of "500" and SetAccessToken called 200 ms ago this is false, so GetAppData
// answers "{}". A non-numeric delay parses as 0.
bool CacheReady(const CoreState& s) {
  if (s.token.empty() || s.token == "expired") return false;
  std::string delay = EnvA("VEXA_DEVCORE_CACHE_DELAY_MS");
  long ms = delay.empty() ? 0 : std::strtol(delay.c_str(), nullptr, 10);
  return Clock::now() - s.token_time >= std::chrono::milliseconds(ms);
}

std::string AccountJson() {
  nlohmann::json servers = nlohmann::json::array();
  servers.push_back({{"tag", "hk-1"}, {"name", "Hong Kong 1"}, {"host", "127.0.0.1"}});
  servers.push_back({{"tag", "jp-1"}, {"name", "Tokyo 1"}, {"host", "127.0.0.1"}});
  return nlohmann::json{{"user", {{"id", 1001}, {"plan", "dev"}}}, {"servers", servers}}.dump();
}

std::string AuthFailureJson() { return nlohmann::json{{"status_code", 401}, {"message", "登录已过期"}}.dump(); }

// The same counters as DevCoreGetStats, reachable through Request("/dev/stats") by hosts that only
// use the core contract.
std::string StatsJson() {
  Ledger& l = TheLedger();
  std::lock_guard lock(l.mu);
  return nlohmann::json{{"allocated", l.stats.allocated},
                        {"freed", l.stats.freed},
                        {"live", l.stats.live},
                        {"double_frees", l.stats.double_frees},
                        {"foreign_frees", l.stats.foreign_frees},
                        {"empty_frees", l.stats.empty_frees}}
      .dump();
}

}  // namespace

// ---- the core contract ---------------------------------------------------------------

CORE_EXPORT void Startup(const char* data_dir, const char* device_info) {
  // Failures to create the folder or write the files are ignored; Startup returns nothing to
  // report them.
  Enter("Startup", {Show(data_dir), Show(device_info)});
  CoreState& s = State();
  std::lock_guard lock(s.mu);
  s.data_dir = PathFromUtf8(data_dir);
  std::error_code ec;
  fs::create_directories(s.data_dir, ec);
  std::string error;
  WriteText(s.data_dir / L"device_info", device_info ? device_info : "", error);
  AppendLine(s.data_dir / L"core.log", "startup");
}

CORE_EXPORT char* Request(const char* method, const char* path, const char* body) {
  Enter("Request", {Show(method), Show(path), Show(body)});
  std::string p = path ? path : "";
  // Every other path is echoed back with its method and body.
  if (p == "/dev/stats") return Give("Request", StatsJson());
  nlohmann::json reply{{"method", Show(method)}, {"path", p}};
  reply["body"] = body ? nlohmann::json(body) : nlohmann::json(nullptr);
  // The replace handler substitutes U+FFFD for invalid UTF-8 in the body instead of letting dump
  // throw.
  return Give("Request", reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

CORE_EXPORT char* SetAccessToken(const char* token) {
  Enter("SetAccessToken", {token ? "<token>" : "<null>"});  // never record the secret itself
  CoreState& s = State();
  std::lock_guard lock(s.mu);
  s.token = token ? token : "";
  // Starts the cache delay that CacheReady measures.
  s.token_time = Clock::now();
  return Give("SetAccessToken", Ok());
}

CORE_EXPORT char* GetAppData() {
  Enter("GetAppData", {});
  CoreState& s = State();
  std::lock_guard lock(s.mu);
  // Checked here because CacheReady would only turn an expired token into "{}".
  if (s.token == "expired") return Give("GetAppData", AuthFailureJson());
  return Give("GetAppData", CacheReady(s) ? AccountJson() : "{}");
}

CORE_EXPORT char* ForceGetAppData() {
  Enter("ForceGetAppData", {});
  CoreState& s = State();
  std::lock_guard lock(s.mu);
  // Behaves exactly like GetAppData; only the logged name differs.
  if (s.token == "expired") return Give("ForceGetAppData", AuthFailureJson());
  return Give("ForceGetAppData", CacheReady(s) ? AccountJson() : "{}");
}

CORE_EXPORT char* Connect(const char* tag, const char* mode, int port) {
  Enter("Connect", {Show(tag), Show(mode), std::to_string(port)});
  CoreState& s = State();
  std::lock_guard lock(s.mu);
  // Dropped before the port is checked, so even a rejected Connect leaves the core disconnected.
  s.proxy.reset();  // a node switch replaces the running proxy
  if (port <= 0 || port > 65535) {
    return Give("Connect", nlohmann::json{{"ok", false}, {"error", "invalid port " + std::to_string(port)}}.dump());
  }
  // A dry connect leaves the state untouched: no proxy, and the previous tag, mode and port stay.
  if (EnvA("VEXA_DEVCORE_DRY_CONNECT") == "1") {
    return Give("Connect", Ok({{"tag", Show(tag)}, {"mode", Show(mode)}, {"port", port}, {"dry", true}}));
  }
  vexa::devcore::ServerOptions options;
  options.port = static_cast<uint16_t>(port);
  auto server = vexa::devcore::Server::Start(options);
  if (!server) return Give("Connect", nlohmann::json{{"ok", false}, {"error", server.error().message}}.dump());
  s.proxy = std::move(*server);
  s.tag = tag ? tag : "";
  s.mode = mode ? mode : "";
  s.port = port;
  std::string error;
  std::string text = std::to_string(port);
  // The port goes to the folder from Startup, if any, then to the service's folder; since
  // WriteText overwrites `error`, the warning reports only the last failure.
  if (!s.data_dir.empty()) WriteText(s.data_dir / L"port", text, error);
  if (IsLink(ServiceDataDir()))
    error = "the service's data folder " + ServiceDataDir().string() + " is a link; the port is not written there";
  else
    WriteText(ServiceDataDir() / L"port", text, error);
  nlohmann::json reply{{"tag", s.tag}, {"mode", s.mode}, {"port", port}};
  if (!error.empty()) reply["warning"] = error;
  return Give("Connect", Ok(reply));
}

CORE_EXPORT char* SetTagAndMode(const char* tag, const char* mode, int port) {
  Enter("SetTagAndMode", {Show(tag), Show(mode), std::to_string(port)});
  // Only logged: tag, mode and port in the state do not change.
  return Give("SetTagAndMode", Ok());
}

CORE_EXPORT char* Stop() {
  Enter("Stop", {});
  CoreState& s = State();
  std::lock_guard lock(s.mu);
  // Tag and mode stay, so GetState still shows them with "connected" false.
  s.proxy.reset();
  s.port = 0;
  return Give("Stop", Ok());
}

CORE_EXPORT char* GetState() {
  Enter("GetState", {});
  CoreState& s = State();
  std::lock_guard lock(s.mu);
  nlohmann::json reply{{"connected", s.proxy != nullptr},
                       {"tag", s.tag},
                       {"mode", s.mode},
                       {"port", s.port},
                       {"allowLAN", s.allow_lan},
                       {"networkChanges", s.network_changes}};
  return Give("GetState", reply.dump());
}

CORE_EXPORT char* ProbeServerLatency(const char* tag) {
  Enter("ProbeServerLatency", {Show(tag)});
  std::string t = tag ? tag : "";
  // A stable made-up figure per node: enough for the interface to sort by.
  int latency = 20 + static_cast<int>(std::hash<std::string>{}(t) % 180);
  return Give("ProbeServerLatency", nlohmann::json{{"tag", t}, {"latency", latency}}.dump());
}

// Not logged through Enter, but faults can still be injected. Only texts in the live set are
// freed; null, the unreadable page and other unknown pointers count as foreign frees, and nothing
// else is passed to free.
CORE_EXPORT void FreeCString(char* text) {
  vexa::devcore::InjectFaults("FreeCString");
  Ledger& l = TheLedger();
  std::lock_guard lock(l.mu);
  if (text == g_empty_text) {
    ++l.stats.empty_frees;
    return;
  }
  if (l.live.erase(text) == 1) {
    l.released.insert(text);
    ++l.stats.freed;
    --l.stats.live;
    std::free(text);
    return;
  }
  if (l.released.count(text)) {
    ++l.stats.double_frees;
  } else {
    ++l.stats.foreign_frees;
  }
}

CORE_EXPORT char* GetCachedAppData() {
  Enter("GetCachedAppData", {});
  CoreState& s = State();
  std::lock_guard lock(s.mu);
  // Unlike GetAppData, an expired token or an unready cache gives the shared empty text, which the
  // host must not free.
  return Give("GetCachedAppData", CacheReady(s) ? AccountJson() : "");
}

namespace {
// Each call replaces the list stored under the export's name.
char* SetRoutingList(const char* name, const char* json) {
  Enter(name, {Show(json)});
  CoreState& s = State();
  std::lock_guard lock(s.mu);
  s.routing[name] = json ? json : "";
  return Give(name, Ok({{"list", name}}));
}
}  // namespace

CORE_EXPORT char* SetDirectDomains(const char* json) { return SetRoutingList("SetDirectDomains", json); }
CORE_EXPORT char* SetProxyDomains(const char* json) { return SetRoutingList("SetProxyDomains", json); }
CORE_EXPORT char* SetDirectIPs(const char* json) { return SetRoutingList("SetDirectIPs", json); }
CORE_EXPORT char* SetProxyIPs(const char* json) { return SetRoutingList("SetProxyIPs", json); }

CORE_EXPORT char* SetAllowLAN(int allow) {
  Enter("SetAllowLAN", {std::to_string(allow)});
  CoreState& s = State();
  std::lock_guard lock(s.mu);
  // Any nonzero value turns it on.
  s.allow_lan = allow != 0;
  return Give("SetAllowLAN", Ok({{"allowLAN", s.allow_lan}}));
}

CORE_EXPORT char* OnNetworkChange(const char* iface) {
  Enter("OnNetworkChange", {Show(iface)});
  CoreState& s = State();
  std::lock_guard lock(s.mu);
  // Counted for GetState; the interface name is only logged.
  ++s.network_changes;
  return Give("OnNetworkChange", Ok());
}

// ---- test-only exports ---------------------------------------------------------------

CORE_EXPORT void DevCoreGetStats(DevCoreStats* out) {
  // A null `out` is ignored; this call is neither logged nor subject to fault injection.
  if (!out) return;
  Ledger& l = TheLedger();
  std::lock_guard lock(l.mu);
  *out = l.stats;
}

// Example: a 30-byte log with capacity 10 copies 9 bytes plus the NUL and returns 30, so the
// caller can retry with 31.
CORE_EXPORT size_t DevCoreCallLog(char* buffer, size_t capacity) {
  Ledger& l = TheLedger();
  std::lock_guard lock(l.mu);
  std::string all;
  for (const auto& c : l.calls) all += c + "\n";
  if (buffer && capacity > 0) {
    size_t n = std::min(all.size(), capacity - 1);
    std::memcpy(buffer, all.data(), n);
    buffer[n] = 0;
  }
  return all.size();
}

CORE_EXPORT void DevCoreReset() {
  Ledger& l = TheLedger();
  std::lock_guard lock(l.mu);
  l.calls.clear();
  l.stats = DevCoreStats{};
  // Texts still outstanding stay counted as live, and `released` is kept so a later double free of
  // an older text is still recognised.
  l.stats.live = l.live.size();
}
