#pragma once
// The "vexaapp/core" method table and the checks made on the UI thread before a call
// becomes a CoreWorker job: start-up gate, optional export present, arguments.
// Plain decisions over plain data; no OS calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vexa::core_bridge {

enum class CoreMethod {
  kStartup,
  kSetAccessToken,
  kGetAppData,
  kGetForceAppData,
  kRequest,
  kConnect,
  kSetTagAndMode,
  kStop,
  kGetState,
  kProbeServerLatency,
  kSetDirectDomains,
  kSetProxyDomains,
  kSetDirectIPs,
  kSetProxyIPs,
  kSetAllowLAN,
  kOnNetworkChange,
};

// The optional exports some methods need; kNone for the others.
enum class NeededExport { kNone, kRoutingList, kSetAllowLAN, kOnNetworkChange };

struct CoreMethodInfo {
  std::string_view name;  // channel method name, compared exactly
  CoreMethod method;
  const char* gate_message;  // "not_started" message; null for "startup"
  NeededExport needs;
  const char* crash_message;  // "core_crash" message of the common job shape
  const char* received_line;  // bootstrap line written on dispatch, or null
  const char* export_name;    // the core export the job calls (log context)
};

// Looks a method up by exact, case-sensitive name; null for an unknown method.
const CoreMethodInfo* FindCoreMethod(std::string_view name);
const CoreMethodInfo& CoreMethodInfoOf(CoreMethod method);

// One argument value as the channel delivered it; monostate when absent or of a type
// the readers never accept (lists, maps, byte arrays, null).
using ArgValue = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string_view>;

// The call's argument map. The channel adapts its map type to this.
class ArgSource {
 public:
  virtual ~ArgSource() = default;
  virtual ArgValue Get(std::string_view key) const = 0;
};

// Readers; a null source (the arguments were not a map) reads every key as absent.
std::optional<std::string> ReadStringArg(const ArgSource* args, std::string_view key);
// 32- and 64-bit integers count (a 64-bit value keeps its low 32 bits); else `fallback`.
int32_t ReadIntArg(const ArgSource* args, std::string_view key, int32_t fallback);
bool ReadBoolArg(const ArgSource* args, std::string_view key);

inline constexpr int32_t kDefaultProxyPort = 7897;

// Everything a job needs, copied out of the call on the UI thread.
struct CoreJob {
  CoreMethod method = CoreMethod::kStartup;
  std::string token;
  std::string tag;
  std::string mode;
  int32_t port = kDefaultProxyPort;
  std::string path;
  std::string http_method;
  std::optional<std::string> body;  // absent: the core gets a null pointer
  std::string json;
  std::string iface;
  bool flag = false;  // "force" of getAppData, "allow" of setAllowLAN
};

struct CoreReplyError {
  std::string code;
  std::string message;
  bool operator==(const CoreReplyError&) const = default;
};
struct NotImplementedReply {};

using DispatchPlan = std::variant<CoreJob, CoreReplyError, NotImplementedReply>;

// Which optional exports the loaded core has.
struct OptionalExportsPresent {
  bool set_direct_domains = false;
  bool set_proxy_domains = false;
  bool set_direct_ips = false;
  bool set_proxy_ips = false;
  bool set_allow_lan = false;
  bool on_network_change = false;
};

// Decides what a call becomes: a job, an immediate error, or not implemented.
// `args` is null when the call's argument was not a map.
DispatchPlan PlanCoreCall(std::string_view method, const ArgSource* args, bool core_started,
                          const OptionalExportsPresent& exports);

}  // namespace vexa::core_bridge
