/*
 * Turns a method name and its arguments into a dispatch plan without touching the core.
 * PlanCoreCall looks the name up in a fixed table, applies the start gate and the optional-export
 * check, then reads and validates the arguments into a CoreJob. Any failure becomes a reply error
 * or a not-implemented reply instead. The Read*Arg helpers convert loosely typed argument values,
 * each with its own default.
 */
#include "host/core_bridge/core_methods.h"

#include <array>

namespace vexa::core_bridge {

namespace {

constexpr const char* kCrashGeneric = "Core 操作时发生原生异常";

// In the order the dispatcher tests them.
constexpr std::array<CoreMethodInfo, 16> kMethods{{
    {"startup", CoreMethod::kStartup, nullptr, NeededExport::kNone, "Core 启动时发生原生异常",
     "CoreRequest startup received", "Startup"},
    {"setAccessToken", CoreMethod::kSetAccessToken, "请先完成 CoreRequest.startup 后再设置登录凭证",
     NeededExport::kNone, kCrashGeneric, "CoreRequest setAccessToken received", "SetAccessToken"},
    {"getAppData", CoreMethod::kGetAppData, "请先完成 CoreRequest.startup 后再获取应用数据", NeededExport::kNone,
     "Core 获取应用数据时发生原生异常", nullptr, "GetAppData"},
    {"getForceAppData", CoreMethod::kGetForceAppData, "请先完成 CoreRequest.startup 后再获取应用数据",
     NeededExport::kNone, kCrashGeneric, "CoreRequest getForceAppData received", "ForceGetAppData"},
    {"request", CoreMethod::kRequest, "请先完成 CoreRequest.startup 后再发起请求", NeededExport::kNone, kCrashGeneric,
     nullptr, "Request"},
    {"connect", CoreMethod::kConnect, "请先完成 CoreRequest.startup 后再连接", NeededExport::kNone,
     "Core 连接时发生原生异常", "CoreRequest connect received", "Connect"},
    {"setTagAndMode", CoreMethod::kSetTagAndMode, "请先完成 CoreRequest.startup 后再切换节点", NeededExport::kNone,
     "Core 切换节点时发生原生异常", nullptr, "Connect"},
    {"stop", CoreMethod::kStop, "请先完成 CoreRequest.startup 后再断开连接", NeededExport::kNone, kCrashGeneric,
     nullptr, "Stop"},
    {"getState", CoreMethod::kGetState, "请先完成 CoreRequest.startup 后再获取连接状态", NeededExport::kNone,
     "Core 获取连接状态时发生原生异常", nullptr, "GetState"},
    {"probeServerLatency", CoreMethod::kProbeServerLatency, "请先完成 CoreRequest.startup 后再测试节点延迟",
     NeededExport::kNone, kCrashGeneric, nullptr, "ProbeServerLatency"},
    {"setDirectDomains", CoreMethod::kSetDirectDomains, "请先完成 CoreRequest.startup 后再应用自定义规则",
     NeededExport::kRoutingList, kCrashGeneric, nullptr, "SetRoutingList"},
    {"setProxyDomains", CoreMethod::kSetProxyDomains, "请先完成 CoreRequest.startup 后再应用自定义规则",
     NeededExport::kRoutingList, kCrashGeneric, nullptr, "SetRoutingList"},
    {"setDirectIPs", CoreMethod::kSetDirectIPs, "请先完成 CoreRequest.startup 后再应用自定义规则",
     NeededExport::kRoutingList, kCrashGeneric, nullptr, "SetRoutingList"},
    {"setProxyIPs", CoreMethod::kSetProxyIPs, "请先完成 CoreRequest.startup 后再应用自定义规则",
     NeededExport::kRoutingList, kCrashGeneric, nullptr, "SetRoutingList"},
    {"setAllowLAN", CoreMethod::kSetAllowLAN, "请先完成 CoreRequest.startup 后再设置允许局域网访问",
     NeededExport::kSetAllowLAN, kCrashGeneric, nullptr, "SetAllowLAN"},
    {"onNetworkChange", CoreMethod::kOnNetworkChange, "请先完成 CoreRequest.startup 后再处理网络变化",
     NeededExport::kOnNetworkChange, "Core 处理网络变化时发生原生异常", nullptr, "OnNetworkChange"},
}};

// Only the six optional-export methods can report a missing export. Every other method reports its
// export present, because the loader refuses a library that lacks a required one.
bool ExportPresent(CoreMethod method, const OptionalExportsPresent& e) {
  switch (method) {
    case CoreMethod::kSetDirectDomains:
      return e.set_direct_domains;
    case CoreMethod::kSetProxyDomains:
      return e.set_proxy_domains;
    case CoreMethod::kSetDirectIPs:
      return e.set_direct_ips;
    case CoreMethod::kSetProxyIPs:
      return e.set_proxy_ips;
    case CoreMethod::kSetAllowLAN:
      return e.set_allow_lan;
    case CoreMethod::kOnNetworkChange:
      return e.on_network_change;
    default:
      return true;
  }
}

// The default branch answers both for kOnNetworkChange and for any other value passed in.
CoreReplyError UnsupportedError(NeededExport needs) {
  switch (needs) {
    case NeededExport::kRoutingList:
      return {"routing_rules_unsupported", "当前 Core 版本不支持自定义路由规则，请更新客户端"};
    case NeededExport::kSetAllowLAN:
      return {"allow_lan_unsupported", "当前 Core 版本不支持允许局域网访问，请更新客户端"};
    default:
      return {"network_change_unsupported", "当前 Core 版本不支持网络变化通知，请更新客户端"};
  }
}

CoreReplyError InvalidArguments(const char* message) { return {"invalid_arguments", message}; }

// Used for required texts: an absent value and an empty string both fail.
bool NonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// A linear, case-sensitive search over the 16 rows. The first row with an exactly equal name wins,
// and an unknown name gives null.
const CoreMethodInfo* FindCoreMethod(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Indexes the table by the enum's numeric value, so the row order of kMethods must match the order
// of the CoreMethod enumerators.
const CoreMethodInfo& CoreMethodInfoOf(CoreMethod method) { return kMethods[static_cast<size_t>(method)]; }

// Null args, or a value of any type other than text (a number, a bool), give nullopt.
std::optional<std::string> ReadStringArg(const ArgSource* args, std::string_view key) {
  if (!args) return std::nullopt;
  ArgValue v = args->Get(key);
  if (const auto* s = std::get_if<std::string_view>(&v)) return std::string(*s);
  return std::nullopt;
}

int32_t ReadIntArg(const ArgSource* args, std::string_view key, int32_t fallback) {
  if (!args) return fallback;
  ArgValue v = args->Get(key);
  if (const auto* i = std::get_if<int32_t>(&v)) return *i;
  // A 64-bit value keeps only its low 32 bits, read as signed. For example, 4294975376 gives 8080
  // and 4294967295 gives -1.
  if (const auto* l = std::get_if<int64_t>(&v)) return static_cast<int32_t>(static_cast<uint32_t>(*l));
  return fallback;
}

// Only a bool that is true gives true; null args and any other value give false.
bool ReadBoolArg(const ArgSource* args, std::string_view key) {
  if (!args) return false;
  ArgValue v = args->Get(key);
  const auto* b = std::get_if<bool>(&v);
  return b && *b;
}

DispatchPlan PlanCoreCall(std::string_view method, const ArgSource* args, bool core_started,
                          const OptionalExportsPresent& exports) {
  const CoreMethodInfo* info = FindCoreMethod(method);
  // The checks run in a fixed order: name, start gate, export support, then arguments. So a call
  // made before startup reports not_started even when its export is also missing.
  if (!info) return NotImplementedReply{};
  // Only startup passes the gate unconditionally, so it can be planned again after the core has
  // started.
  if (info->method != CoreMethod::kStartup && !core_started) return CoreReplyError{"not_started", info->gate_message};
  if (info->needs != NeededExport::kNone && !ExportPresent(info->method, exports)) return UnsupportedError(info->needs);

  CoreJob job;
  job.method = info->method;
  switch (info->method) {
    // These four methods take no arguments.
    case CoreMethod::kStartup:
    case CoreMethod::kGetForceAppData:
    case CoreMethod::kStop:
    case CoreMethod::kGetState:
      break;
    case CoreMethod::kSetAccessToken: {
      auto token = ReadStringArg(args, "token");
      if (!NonEmpty(token)) return InvalidArguments("token 不能为空");
      job.token = std::move(*token);
      break;
    }
    case CoreMethod::kGetAppData:
      // force defaults to false when it is absent or not a bool.
      job.flag = ReadBoolArg(args, "force");
      break;
    case CoreMethod::kRequest: {
      auto path = ReadStringArg(args, "path");
      if (!NonEmpty(path)) return InvalidArguments("path 不能为空");
      job.path = std::move(*path);
      // The HTTP method defaults to GET, and body stays unset when it is absent or not a text.
      job.http_method = ReadStringArg(args, "method").value_or("GET");
      job.body = ReadStringArg(args, "body");
      break;
    }
    case CoreMethod::kConnect:
    case CoreMethod::kSetTagAndMode: {
      auto tag = ReadStringArg(args, "tag");
      auto mode = ReadStringArg(args, "mode");
      // Example: tag "a" with mode "" is rejected. port falls back to kDefaultProxyPort only when
      // no integer is given.
      if (!NonEmpty(tag) || !NonEmpty(mode)) return InvalidArguments("tag 和 mode 不能为空");
      job.tag = std::move(*tag);
      job.mode = std::move(*mode);
      job.port = ReadIntArg(args, "port", kDefaultProxyPort);
      break;
    }
    case CoreMethod::kProbeServerLatency: {
      auto tag = ReadStringArg(args, "tag");
      if (!NonEmpty(tag)) return InvalidArguments("tag 不能为空");
      job.tag = std::move(*tag);
      break;
    }
    case CoreMethod::kSetDirectDomains:
    case CoreMethod::kSetProxyDomains:
    case CoreMethod::kSetDirectIPs:
    case CoreMethod::kSetProxyIPs: {
      auto json = ReadStringArg(args, "json");  // an empty text is passed on unchanged
      // Only an absent or non-text json is rejected.
      if (!json) return InvalidArguments("json 不能为空");
      job.json = std::move(*json);
      break;
    }
    case CoreMethod::kSetAllowLAN:
      job.flag = ReadBoolArg(args, "allow");
      break;
    case CoreMethod::kOnNetworkChange:
      // iface defaults to an empty text, so onNetworkChange never fails on its arguments.
      job.iface = ReadStringArg(args, "iface").value_or("");
      break;
  }
  // The job carries only the fields its method set; the others keep their defaults.
  return job;
}

}  // namespace vexa::core_bridge
