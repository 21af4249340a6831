// The core bridge end to end in one process: dispatcher, CoreWorker, UI task message,
// guarded calls and the development core.dll beside this executable.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/win_error.h"
#include "host/core_bridge/core_exports.h"
#include "host/core_bridge/core_operations.h"
#include "host/core_bridge/device_info.h"
#include "standins/core/dev_core_exports.h"
#include "tests/win/core_bridge/core_bridge_harness.h"

namespace vexa::core_bridge::testing {
namespace {

// Each test gets a fresh harness. StartCore asserts that startup succeeded before the test goes
// on.
class CoreChannelTest : public ::testing::Test {
 protected:
  void StartCore() {
    CallReply r = ui.Call("startup");
    ASSERT_EQ(r.kind, CallReply::kSuccess) << r.code << " " << r.message;
  }
  DevCoreStats Stats() {
    DevCoreStats s{};
    // Only valid once core.dll is loaded, which StartCore ensures.
    reinterpret_cast<DevCoreGetStatsFn>(GetProcAddress(GetModuleHandleW(L"core.dll"), "DevCoreGetStats"))(&s);
    return s;
  }
  void ExpectError(const CallReply& r, const char* code, const std::string& message) {
    EXPECT_EQ(r.kind, CallReply::kError);
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.message, message);
  }
  CoreBridgeHarness ui;
};

// Every method is refused with not_started and its own gate message, and core.dll is never loaded.
// "Connect" with a capital letter is not a method at all, so it answers NotImplemented.
TEST_F(CoreChannelTest, EveryMethodBeforeStartupIsRefusedAndTheCoreIsUntouched) {
  const char* methods[] = {
      "setAccessToken", "getAppData",  "getForceAppData",    "request",          "connect",         "setTagAndMode",
      "stop",           "getState",    "probeServerLatency", "setDirectDomains", "setProxyDomains", "setDirectIPs",
      "setProxyIPs",    "setAllowLAN", "onNetworkChange"};
  MapArgs args{{"token", "t"}, {"tag", "hk"}, {"mode", "rule"}, {"path", "/"}, {"json", "[]"}};
  for (const char* m : methods) {
    CallReply r = ui.Call(m, args);
    EXPECT_EQ(r.kind, CallReply::kError) << m;
    EXPECT_EQ(r.code, "not_started") << m;
    EXPECT_EQ(r.message, CoreMethodInfoOf(FindCoreMethod(m)->method).gate_message);
  }
  EXPECT_EQ(GetModuleHandleW(L"core.dll"), nullptr);
  EXPECT_EQ(ui.Call("Connect").kind, CallReply::kNotImplemented);
}

TEST_F(CoreChannelTest, StartupTwiceCallsStartupOnceWithTheFolderAndDeviceInfo) {
  StartCore();
  // The marker is made between the two startups. The second startup must not reach the core's
  // Startup again, so the marker survives.
  std::ofstream(ui.CoreFolder() / L"connected").put('x');
  StartCore();
  EXPECT_EQ(CoreBridgeHarness::CountCalls("Startup("), 1);
  EXPECT_TRUE(std::filesystem::exists(ui.CoreFolder() / L"connected"));  // the second startup leaves it

  // The core got the Base64 of this machine's DeviceInfo.
  std::ifstream in(ui.CoreFolder() / L"device_info", std::ios::binary);
  std::string received((std::istreambuf_iterator<char>(in)), {});
  // The development core stores what it received in device_info, which must equal the Base64 of
  // the locally built DeviceInfo JSON.
  EXPECT_EQ(received, Base64Encode(BuildDeviceInfoJson(ReadDeviceFacts())));
  EXPECT_NE(ReadDeviceFacts().os_version, "");
  EXPECT_STREQ(ArchitectureName(ReadDeviceFacts().processor_architecture), "x86_64");
}

TEST_F(CoreChannelTest, RepliesArriveOnTheUiThread) {
  StartCore();
  CallReply a = ui.Call("probeServerLatency", MapArgs{{"tag", "hk-1"}});
  // The reply is delivered on the test's own thread, the UI thread.
  EXPECT_EQ(a.thread, GetCurrentThreadId());
  EXPECT_NE(a.value->find("\"tag\":\"hk-1\""), std::string::npos);
}

TEST_F(CoreChannelTest, ConnectPortArgumentForms) {
  StartCore();
  SetEnv("VEXA_DEVCORE_DRY_CONNECT", "1");
  struct Case {
    TestValue port;
    const char* expected;
  };
  // Trace: an absent port, a fractional double and a string all fall back to 7897. 0x100000000 +
  // 10808 keeps its low 32 bits, 10808. An int32 2080 is used as is.
  const Case cases[] = {{std::monostate{}, "Connect(hk|rule|7897)"},
                        {1080.5, "Connect(hk|rule|7897)"},
                        {std::string("1080"), "Connect(hk|rule|7897)"},
                        {int64_t{0x100000000LL + 10808}, "Connect(hk|rule|10808)"},
                        {int32_t{2080}, "Connect(hk|rule|2080)"}};
  for (const auto& c : cases) {
    MapArgs args{{"tag", "hk"}, {"mode", "rule"}};
    if (!std::holds_alternative<std::monostate>(c.port))
      args = MapArgs{{"tag", "hk"}, {"mode", "rule"}, {"port", c.port}};
    CallReply r = ui.Call("connect", args);
    EXPECT_EQ(r.kind, CallReply::kSuccess);
    std::string log = CoreBridgeHarness::CoreCallLog();
    // Only the latest Connect line is checked.
    EXPECT_EQ(log.substr(log.rfind("Connect(")).substr(0, strlen(c.expected)), c.expected);
  }
  // "setTagAndMode" switches through Connect; the core's own SetTagAndMode is never called.
  EXPECT_EQ(ui.Call("setTagAndMode", MapArgs{{"tag", "jp-1"}, {"mode", "global"}}).kind, CallReply::kSuccess);
  EXPECT_EQ(CoreBridgeHarness::CountCalls("Connect(jp-1|global|7897)"), 1);
  EXPECT_EQ(CoreBridgeHarness::CountCalls("SetTagAndMode("), 0);
}

TEST_F(CoreChannelTest, RequestDefaultsAndRoutingArguments) {
  StartCore();
  // Without method or body, the request goes out as GET with a null body.
  EXPECT_EQ(ui.Call("request", MapArgs{{"path", "/api/user"}}).kind, CallReply::kSuccess);
  EXPECT_EQ(CoreBridgeHarness::CountCalls("Request(GET|/api/user|<null>)"), 1);
  ui.Call("request", MapArgs{{"path", "/x"}, {"method", "POST"}, {"body", "{}"}});
  EXPECT_EQ(CoreBridgeHarness::CountCalls("Request(POST|/x|{})"), 1);
  // An empty json string is passed through as empty, while a non-string json is refused as
  // invalid_arguments.
  EXPECT_EQ(ui.Call("setDirectDomains", MapArgs{{"json", ""}}).kind, CallReply::kSuccess);
  EXPECT_EQ(CoreBridgeHarness::CountCalls("SetDirectDomains()"), 1);
  ExpectError(ui.Call("setProxyIPs", MapArgs{{"json", int32_t{1}}}), "invalid_arguments", "json 不能为空");
  ui.Call("setAllowLAN", MapArgs{{"allow", int32_t{1}}});
  ui.Call("setAllowLAN", MapArgs{{"allow", true}});
  // An int32 1 for allow counts as false, and only the bool true gives SetAllowLAN(1).
  EXPECT_EQ(CoreBridgeHarness::CountCalls("SetAllowLAN(0)"), 1);
  EXPECT_EQ(CoreBridgeHarness::CountCalls("SetAllowLAN(1)"), 1);
}

TEST_F(CoreChannelTest, FaultingExportsAnswerCoreCrashAndTheNextCallWorks) {
  StartCore();
  SetEnv("VEXA_DEVCORE_DRY_CONNECT", "1");
  struct Case {
    const char* method;
    const char* fault_export;
    MapArgs args;
    const char* message;
    const char* log_context;
  };
  // Each case faults one export. setTagAndMode faults through Connect, and setProxyDomains logs
  // under SetRoutingList. Each method answers with its own message.
  const Case cases[] = {
      {"getState", "GetState", {}, "Core 获取连接状态时发生原生异常", "GetState"},
      {"connect", "Connect", {{"tag", "hk"}, {"mode", "rule"}}, "Core 连接时发生原生异常", "Connect"},
      {"setTagAndMode", "Connect", {{"tag", "hk"}, {"mode", "rule"}}, "Core 切换节点时发生原生异常", "Connect"},
      {"getAppData", "GetAppData", {}, "Core 获取应用数据时发生原生异常", "GetAppData"},
      {"setAccessToken", "SetAccessToken", {{"token", "t"}}, "Core 操作时发生原生异常", "SetAccessToken"},
      {"request", "Request", {{"path", "/"}}, "Core 操作时发生原生异常", "Request"},
      {"stop", "Stop", {}, "Core 操作时发生原生异常", "Stop"},
      {"probeServerLatency", "ProbeServerLatency", {{"tag", "hk"}}, "Core 操作时发生原生异常", "ProbeServerLatency"},
      {"setProxyDomains", "SetProxyDomains", {{"json", "[]"}}, "Core 操作时发生原生异常", "SetRoutingList"},
      {"setAllowLAN", "SetAllowLAN", {}, "Core 操作时发生原生异常", "SetAllowLAN"},
      {"onNetworkChange", "OnNetworkChange", {}, "Core 处理网络变化时发生原生异常", "OnNetworkChange"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    SetEnv("VEXA_DEVCORE_FAULT", c.fault_export);
    ExpectError(ui.Call(c.method, c.args), "core_crash", c.message);
    // The app log names the context and the exception code.
    EXPECT_NE(ui.AppLog().find(std::string(c.log_context) + " SEH code=0xc0000005"), std::string::npos);
    SetEnv("VEXA_DEVCORE_FAULT", nullptr);
    // Once the fault is cleared, the same call succeeds: one crash does not poison the bridge.
    EXPECT_EQ(ui.Call(c.method, c.args).kind, CallReply::kSuccess);
  }
  // Faults inside the forced fetch only make it empty: the wait then answers the cache.
  SetEnv("VEXA_DEVCORE_FAULT", "ForceGetAppData");
  ui.Call("setAccessToken", MapArgs{{"token", "good"}});
  CallReply data = ui.Call("getForceAppData");
  EXPECT_EQ(data.kind, CallReply::kSuccess);
  EXPECT_NE(data.value->find("\"servers\""), std::string::npos);
}

// A core that handles its own faults (as a garbage-collected runtime does, through a
// vectored handler of its own or a frame handler) is never interrupted by the guard.
TEST_F(CoreChannelTest, FaultsTheCoreHandlesItselfAnswerSuccess) {
  // Both handler kinds must leave the call successful and write no SEH line to the app log.
  StartCore();
  SetEnv("VEXA_DEVCORE_SELF_HANDLED", "GetState");
  for (const char* handler : {"vectored", "frame"}) {
    SCOPED_TRACE(handler);
    SetEnv("VEXA_DEVCORE_SELF_HANDLER", handler);
    CallReply r = ui.Call("getState");
    EXPECT_EQ(r.kind, CallReply::kSuccess) << r.code;
    ASSERT_TRUE(r.value.has_value());
    EXPECT_NE(r.value->find("\"connected\""), std::string::npos);
  }
  SetEnv("VEXA_DEVCORE_SELF_HANDLED", nullptr);
  EXPECT_EQ(ui.AppLog().find("SEH code="), std::string::npos) << ui.AppLog();
}

// Whatever kind of exception leaves an export unhandled, the call answers "core_crash",
// the log names the export and the code, and the next call works.
TEST_F(CoreChannelTest, ExceptionsOfAnyKindEscapingAnExportAnswerCoreCrash) {
  StartCore();
  struct Case {
    const char* variable;
    const char* code_env;  // VEXA_DEVCORE_RAISE_CODE, or null
    const char* logged;
  };
  const Case cases[] = {
      {"VEXA_DEVCORE_RAISE", nullptr, "GetState SEH code=0xe06d7363"},     // a foreign C++ exception
      {"VEXA_DEVCORE_RAISE", "40000015", "GetState SEH code=0x40000015"},  // informational
      {"VEXA_DEVCORE_RAISE", "80000003", "GetState SEH code=0x80000003"},  // a breakpoint
      {"VEXA_DEVCORE_THROW", nullptr, "GetState SEH code=0x20474343"},     // the core's own C++ throw
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // Setting a null value removes the variable, so a case without a code raises with the core's
    // default.
    SetEnv("VEXA_DEVCORE_RAISE_CODE", c.code_env);
    SetEnv(c.variable, "GetState");
    // Any of the four exception kinds gives the same reply as a fault in GetState.
    ExpectError(ui.Call("getState"), "core_crash", "Core 获取连接状态时发生原生异常");
    EXPECT_NE(ui.AppLog().find(c.logged), std::string::npos);
    SetEnv(c.variable, nullptr);
    EXPECT_EQ(ui.Call("getState").kind, CallReply::kSuccess);
  }
  SetEnv("VEXA_DEVCORE_RAISE_CODE", nullptr);
}

// The folder error carries the system's own text for the Windows error code.
// A file where the core data folder or one of its parents belongs is no folder: the
// system reports the name as existing, and the start-up says what is in the way.
TEST_F(CoreChannelTest, CoreFolderErrorCarriesTheSystemMessage) {
  // ERROR_FILE_EXISTS text is expected both when LOCALAPPDATA itself is a file and when the Core
  // folder's own place holds a file.
  const std::string file_exists = "创建 Core 应用目录失败：" + vexa::SystemMessage(ERROR_FILE_EXISTS);
  const auto blocker = ui.root() / L"not-a-folder";
  std::ofstream(blocker).put('x');
  SetEnvironmentVariableW(L"LOCALAPPDATA", blocker.c_str());
  ExpectError(ui.Call("startup"), "startup_failed", file_exists);

  const auto local = ui.root() / L"local-with-a-file";
  std::filesystem::create_directories(local / L"vexaapp");
  std::ofstream(local / L"vexaapp" / L"Core").put('x');
  SetEnvironmentVariableW(L"LOCALAPPDATA", local.c_str());
  ExpectError(ui.Call("startup"), "startup_failed", file_exists);

  // After pointing back at a real folder, startup succeeds: a failed startup stays retryable.
  SetEnvironmentVariableW(L"LOCALAPPDATA", (ui.root() / L"local").c_str());
  StartCore();
}

TEST_F(CoreChannelTest, UnreadableTextsAndFaultingReleaseAreContained) {
  StartCore();
  // An unreadable returned pointer gives an empty success. The failing copy is logged with its
  // pointer and exception code.
  SetEnv("VEXA_DEVCORE_BAD_POINTER", "GetState");
  CallReply r = ui.Call("getState");
  EXPECT_EQ(r.kind, CallReply::kSuccess);
  EXPECT_EQ(r.value, "");
  EXPECT_NE(ui.AppLog().find("TakeCString.dup ptr="), std::string::npos);
  EXPECT_NE(ui.AppLog().find("TakeCString.dup SEH code=0xc0000005"), std::string::npos);
  SetEnv("VEXA_DEVCORE_BAD_POINTER", nullptr);

  // A fault while the text is being released still leaves the already copied reply intact.
  SetEnv("VEXA_DEVCORE_FAULT", "FreeCString");
  r = ui.Call("probeServerLatency", MapArgs{{"tag", "hk"}});
  EXPECT_NE(r.value->find("latency"), std::string::npos);  // the copy survives
  EXPECT_NE(ui.AppLog().find("TakeCString.free ptr="), std::string::npos);
  EXPECT_NE(ui.AppLog().find("FreeCString SEH code=0xc0000005"), std::string::npos);
  SetEnv("VEXA_DEVCORE_FAULT", nullptr);
}

TEST_F(CoreChannelTest, SessionReleasesEveryTextOnceAndNeverAnEmptyOne) {
  StartCore();
  // Zeroes the counters so that only this session's texts are counted.
  reinterpret_cast<DevCoreResetFn>(GetProcAddress(GetModuleHandleW(L"core.dll"), "DevCoreReset"))();
  SetEnv("VEXA_DEVCORE_DRY_CONNECT", "1");
  ui.Call("setAccessToken", MapArgs{{"token", "good"}});
  ui.Call("getForceAppData");
  ui.Call("getAppData");
  ui.Call("connect", MapArgs{{"tag", "hk"}, {"mode", "rule"}});
  ui.Call("getState");
  // Empty results from GetState and Stop, and a null result from Request, all answer an empty
  // string.
  SetEnv("VEXA_DEVCORE_EMPTY", "GetState,Stop");
  EXPECT_EQ(ui.Call("getState").value, "");
  EXPECT_EQ(ui.Call("stop").value, "");
  SetEnv("VEXA_DEVCORE_NULL", "Request");
  EXPECT_EQ(ui.Call("request", MapArgs{{"path", "/"}}).value, "");
  DevCoreStats s = Stats();
  // At least five texts were handed over, each was freed exactly once, and none was freed while
  // empty, twice or from a foreign allocation.
  EXPECT_GE(s.allocated, 5u);
  EXPECT_EQ(s.freed, s.allocated);
  EXPECT_EQ(s.live, 0u);
  EXPECT_EQ(s.empty_frees, 0u);
  EXPECT_EQ(s.double_frees, 0u);
  EXPECT_EQ(s.foreign_frees, 0u);
}

// A faulting Startup leaves the core not started, so connect is refused. The retry reaches Startup
// a second time and marks the core started.
TEST_F(CoreChannelTest, StartupFaultLeavesTheCoreNotStartedUntilARetrySucceeds) {
  SetEnv("VEXA_DEVCORE_FAULT", "Startup");
  ExpectError(ui.Call("startup"), "startup_failed", "Core 启动时发生原生异常");
  ExpectError(ui.Call("connect", MapArgs{{"tag", "hk"}, {"mode", "rule"}}), "not_started",
              "请先完成 CoreRequest.startup 后再连接");
  EXPECT_NE(ui.AppLog().find("Startup SEH code=0xc0000005"), std::string::npos);
  SetEnv("VEXA_DEVCORE_FAULT", nullptr);
  StartCore();
  EXPECT_EQ(CoreBridgeHarness::CountCalls("Startup("), 2);
  EXPECT_TRUE(CoreStarted());
}

TEST_F(CoreChannelTest, AppDataWaitsForTheCacheAndAnswersAuthFailuresAtOnce) {
  StartCore();
  // With the cache filled 600 ms late, getForceAppData polls GetCachedAppData at least twice
  // before answering.
  SetEnv("VEXA_DEVCORE_CACHE_DELAY_MS", "600");
  ui.Call("setAccessToken", MapArgs{{"token", "good"}});
  CallReply r = ui.Call("getForceAppData");
  EXPECT_NE(r.value->find("\"servers\""), std::string::npos);
  EXPECT_GE(CoreBridgeHarness::CountCalls("GetCachedAppData("), 2);  // polled until it filled

  ui.Call("setAccessToken", MapArgs{{"token", "expired"}});
  // With the expired token, the forced fetch answers the 401 straight away instead of waiting.
  r = ui.Call("getAppData", MapArgs{{"force", true}});
  EXPECT_NE(r.value->find("401"), std::string::npos);
}

TEST_F(CoreChannelTest, ConnectServesSocksWritesPortsAndTheStateKeepsTheMarker) {
  StartCore();
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  // A free loopback port for the proxy.
  SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the system pick a free loopback port, which is read back and released
  // for the core to use.
  bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  closesocket(probe);

  CallReply r = ui.Call("connect", MapArgs{{"tag", "hk-1"}, {"mode", "rule"}, {"port", int32_t{port}}});
  ASSERT_EQ(r.kind, CallReply::kSuccess);
  EXPECT_NE(r.value->find("\"ok\":true"), std::string::npos) << *r.value;
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(read(ui.CoreFolder() / L"port"), std::to_string(port));
  // The port is written both under the Core folder and under ProgramData.
  EXPECT_EQ(read(ui.root() / L"programdata" / L"vexaapp" / L"port"), std::to_string(port));

  // The SOCKS5 port answers the greeting.
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  addr.sin_port = htons(static_cast<u_short>(port));
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // SOCKS5 greeting: version 5, one method, no authentication. The expected answer is version 5
  // with method 0.
  const char hello[3] = {5, 1, 0};
  send(s, hello, 3, 0);
  char answer[2] = {};
  EXPECT_EQ(recv(s, answer, 2, MSG_WAITALL), 2);
  EXPECT_EQ(answer[0], 5);
  EXPECT_EQ(answer[1], 0);
  closesocket(s);

  EXPECT_NE(ui.Call("getState").value->find("\"connected\":true"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(ui.CoreFolder() / L"connected"));
  // stop removes the connected marker. A stale marker made afterwards is removed again by
  // getState, which reports false.
  ui.Call("stop");
  EXPECT_FALSE(std::filesystem::exists(ui.CoreFolder() / L"connected"));
  std::ofstream(ui.CoreFolder() / L"connected").put('x');
  EXPECT_NE(ui.Call("getState").value->find("\"connected\":false"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(ui.CoreFolder() / L"connected"));

  // The connect follow-up tells the core about the network about 300 ms later.
  EXPECT_TRUE(ui.PumpUntil([] { return CoreBridgeHarness::CountCalls("OnNetworkChange()") >= 1; }));
}

}  // namespace
}  // namespace vexa::core_bridge::testing
