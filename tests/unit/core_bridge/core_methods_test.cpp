/*
 * Tests PlanCoreCall. It takes a method name, optional map arguments, whether startup has run, and
 * which optional core exports exist, and maps them to a DispatchPlan variant. The plan is a
 * CoreJob with parsed fields, a CoreReplyError with a code and message, or NotImplementedReply for
 * names it does not know. The tests show the order of checks: name, then started, then optional
 * export, then arguments. ExpectJob and ExpectError unwrap the variant and record a failure when
 * it holds another alternative.
 */
#include "host/core_bridge/core_methods.h"

#include <gtest/gtest.h>

#include "tests/fixtures/core_bridge/map_args.h"

namespace vexa::core_bridge {
namespace {

using testing::MapArgs;
using Value = testing::TestValue;

// All six export flags are set, so no method fails on a missing optional export.
OptionalExportsPresent AllExports() { return {true, true, true, true, true, true}; }

CoreJob ExpectJob(const DispatchPlan& plan) {
  EXPECT_TRUE(std::holds_alternative<CoreJob>(plan));
  // Returning a default CoreJob on a mismatch lets the test go on after the recorded failure,
  // instead of throwing from std::get.
  return std::holds_alternative<CoreJob>(plan) ? std::get<CoreJob>(plan) : CoreJob{};
}

CoreReplyError ExpectError(const DispatchPlan& plan) {
  EXPECT_TRUE(std::holds_alternative<CoreReplyError>(plan));
  return std::holds_alternative<CoreReplyError>(plan) ? std::get<CoreReplyError>(plan) : CoreReplyError{};
}

TEST(CoreMethodsTest, EveryMethodButStartupIsGatedWithItsOwnMessage) {
  const std::pair<const char*, const char*> kGates[] = {
      {"setAccessToken", "请先完成 CoreRequest.startup 后再设置登录凭证"},
      {"getAppData", "请先完成 CoreRequest.startup 后再获取应用数据"},
      {"getForceAppData", "请先完成 CoreRequest.startup 后再获取应用数据"},
      {"request", "请先完成 CoreRequest.startup 后再发起请求"},
      {"connect", "请先完成 CoreRequest.startup 后再连接"},
      {"setTagAndMode", "请先完成 CoreRequest.startup 后再切换节点"},
      {"stop", "请先完成 CoreRequest.startup 后再断开连接"},
      {"getState", "请先完成 CoreRequest.startup 后再获取连接状态"},
      {"probeServerLatency", "请先完成 CoreRequest.startup 后再测试节点延迟"},
      {"setDirectDomains", "请先完成 CoreRequest.startup 后再应用自定义规则"},
      {"setProxyDomains", "请先完成 CoreRequest.startup 后再应用自定义规则"},
      {"setDirectIPs", "请先完成 CoreRequest.startup 后再应用自定义规则"},
      {"setProxyIPs", "请先完成 CoreRequest.startup 后再应用自定义规则"},
      {"setAllowLAN", "请先完成 CoreRequest.startup 后再设置允许局域网访问"},
      {"onNetworkChange", "请先完成 CoreRequest.startup 后再处理网络变化"},
  };
  // One map holds every required argument of the gated methods, so each of them plans a job once
  // started with all exports.
  MapArgs valid{{"token", "t"}, {"tag", "hk"}, {"mode", "rule"}, {"path", "/p"}, {"json", "[]"}};
  for (const auto& [method, message] : kGates) {
    SCOPED_TRACE(method);
    // Not started wins over a missing optional export and over bad arguments.
    EXPECT_EQ(ExpectError(PlanCoreCall(method, nullptr, false, {})), (CoreReplyError{"not_started", message}));
    EXPECT_EQ(ExpectError(PlanCoreCall(method, &valid, false, AllExports())), (CoreReplyError{"not_started", message}));
    EXPECT_TRUE(std::holds_alternative<CoreJob>(PlanCoreCall(method, &valid, true, AllExports())));
  }
  // startup plans a job before start and needs no arguments or exports.
  EXPECT_EQ(ExpectJob(PlanCoreCall("startup", nullptr, false, {})).method, CoreMethod::kStartup);
}

TEST(CoreMethodsTest, NamesAreExactAndCaseSensitive) {
  // Names match exactly: a case change, an empty name or a trailing space gives
  // NotImplementedReply, even when started.
  for (const char* name : {"Connect", "STARTUP", "getstate", "", "startup "}) {
    EXPECT_TRUE(std::holds_alternative<NotImplementedReply>(PlanCoreCall(name, nullptr, true, AllExports()))) << name;
  }
}

TEST(CoreMethodsTest, MissingOptionalExportsAnswerTheirUnsupportedError) {
  MapArgs args{{"json", "[]"}};
  const CoreReplyError routing{"routing_rules_unsupported", "当前 Core 版本不支持自定义路由规则，请更新客户端"};
  // The struct is value-initialised, so set_direct_domains is the only flag set.
  OptionalExportsPresent only_direct_domains{};
  only_direct_domains.set_direct_domains = true;
  EXPECT_TRUE(std::holds_alternative<CoreJob>(PlanCoreCall("setDirectDomains", &args, true, only_direct_domains)));
  // Each routing setter checks its own export flag, and all three answer with one shared code and
  // message.
  for (const char* m : {"setProxyDomains", "setDirectIPs", "setProxyIPs"}) {
    EXPECT_EQ(ExpectError(PlanCoreCall(m, &args, true, only_direct_domains)), routing) << m;
  }
  EXPECT_EQ(ExpectError(PlanCoreCall("setAllowLAN", nullptr, true, {})),
            (CoreReplyError{"allow_lan_unsupported", "当前 Core 版本不支持允许局域网访问，请更新客户端"}));
  EXPECT_EQ(ExpectError(PlanCoreCall("onNetworkChange", nullptr, true, {})),
            (CoreReplyError{"network_change_unsupported", "当前 Core 版本不支持网络变化通知，请更新客户端"}));
  // The export check comes before the arguments.
  EXPECT_EQ(ExpectError(PlanCoreCall("setProxyIPs", nullptr, true, {})), routing);
}

TEST(CoreMethodsTest, ConnectPortAcceptsOnlyIntegers) {
  struct Case {
    const char* name;
    Value port;
    int32_t expected;
  };
  // Only integer values set the port; a double, string or bool falls back to 7897. An int64 keeps
  // its low 32 bits: 0x100000000 + 2080 keeps 2080, and 0x1FFFFFFFF keeps 0xFFFFFFFF, which reads
  // as -1.
  const Case cases[] = {
      {"absent", std::monostate{}, 7897},
      {"int32", int32_t{1080}, 1080},
      {"int64 low bits", int64_t{0x100000000LL + 2080}, 2080},
      {"int64 negative low bits", int64_t{0x1FFFFFFFFLL}, -1},
      {"double", 1080.0, 7897},
      {"string", std::string("1080"), 7897},
      {"bool", true, 7897},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapArgs args{{"tag", "hk"}, {"mode", "rule"}, {"port", c.port}};
    // connect and setTagAndMode parse tag, mode and port the same way.
    for (const char* method : {"connect", "setTagAndMode"}) {
      CoreJob job = ExpectJob(PlanCoreCall(method, &args, true, {}));
      EXPECT_EQ(job.port, c.expected);
      EXPECT_EQ(job.tag, "hk");
      EXPECT_EQ(job.mode, "rule");
    }
  }
}

TEST(CoreMethodsTest, RequiredStringsMustBeNonEmptyStrings) {
  struct Case {
    const char* method;
    MapArgs args;
    const char* message;
  };
  // Absent or non-string values are rejected, and so are an empty tag, mode or token. connect
  // reports tag and mode together in one message.
  const Case cases[] = {
      {"connect", {{"mode", "rule"}}, "tag 和 mode 不能为空"},
      {"connect", {{"tag", "hk"}, {"mode", ""}}, "tag 和 mode 不能为空"},
      {"setTagAndMode", {{"tag", int32_t{1}}, {"mode", "rule"}}, "tag 和 mode 不能为空"},
      {"setAccessToken", {{"token", ""}}, "token 不能为空"},
      {"setAccessToken", {{"token", int64_t{5}}}, "token 不能为空"},
      {"request", {{"method", "POST"}}, "path 不能为空"},
      {"probeServerLatency", {{"tag", ""}}, "tag 不能为空"},
      {"setDirectDomains", {{"json", int32_t{3}}}, "json 不能为空"},
      {"setProxyIPs", {}, "json 不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(ExpectError(PlanCoreCall(c.method, &c.args, true, AllExports())),
              (CoreReplyError{"invalid_arguments", c.message}));
  }
}

TEST(CoreMethodsTest, ArgumentsThatAreNotAMapReadAsEmpty) {
  // The channel passes null for a list, a scalar or no argument at all.
  EXPECT_EQ(ExpectError(PlanCoreCall("connect", nullptr, true, {})),
            (CoreReplyError{"invalid_arguments", "tag 和 mode 不能为空"}));
  // With no arguments, the force flag of getAppData defaults to false.
  EXPECT_FALSE(ExpectJob(PlanCoreCall("getAppData", nullptr, true, {})).flag);
  // With no arguments, the interface name of onNetworkChange defaults to the empty string.
  EXPECT_EQ(ExpectJob(PlanCoreCall("onNetworkChange", nullptr, true, AllExports())).iface, "");
}

TEST(CoreMethodsTest, OptionalArgumentsTakeTheirDefaults) {
  MapArgs bare_request{{"path", "/api/v1/user"}};
  CoreJob request = ExpectJob(PlanCoreCall("request", &bare_request, true, {}));
  // Without method the request defaults to GET, and without body the body stays unset rather than
  // empty.
  EXPECT_EQ(request.http_method, "GET");
  EXPECT_FALSE(request.body.has_value());

  MapArgs full_request{{"path", "/x"}, {"method", "POST"}, {"body", ""}};
  request = ExpectJob(PlanCoreCall("request", &full_request, true, {}));
  EXPECT_EQ(request.http_method, "POST");
  ASSERT_TRUE(request.body.has_value());
  // A body given as an empty string is kept as present and empty, which differs from an absent
  // body.
  EXPECT_EQ(*request.body, "");

  MapArgs empty_json{{"json", ""}};
  // json must be a string, as the invalid-argument cases show, but an empty string is accepted and
  // passed through.
  EXPECT_EQ(ExpectJob(PlanCoreCall("setDirectDomains", &empty_json, true, AllExports())).json, "");

  // Booleans count only as booleans: the integer 1 is not "true".
  MapArgs allow_int{{"allow", int32_t{1}}};
  EXPECT_FALSE(ExpectJob(PlanCoreCall("setAllowLAN", &allow_int, true, AllExports())).flag);
  MapArgs allow_true{{"allow", true}};
  EXPECT_TRUE(ExpectJob(PlanCoreCall("setAllowLAN", &allow_true, true, AllExports())).flag);
  MapArgs force{{"force", true}};
  EXPECT_TRUE(ExpectJob(PlanCoreCall("getAppData", &force, true, {})).flag);
}

}  // namespace
}  // namespace vexa::core_bridge
