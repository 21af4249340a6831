/*
 * Drives InstallService, UninstallService and DaemonWithArguments against two fakes. FakeService
 * logs each call name in order and answers with scripted results. Recorder's CommandEffects
 * capture requested pauses and printed text instead of sleeping or writing. Install checks the
 * program's trust first, then reads the status, stops a running service and removes an existing
 * one (tolerating both failures), retries Install with growing pauses, and starts. Uninstall
 * stops, takes back loopback exemptions, then removes the registration and the event source, and
 * only a failed removal of the registration fails it.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "helper/logging/log.h"
#include "helper/service/service_commands.h"

namespace {

using vexa::helper::ServiceState;

// A service manager that records every call and answers from scripted results.
struct FakeService : vexa::helper::ServiceControl {
  std::vector<std::string> calls;
  // By default Status reports an error, so InstallService treats the service as absent and neither
  // stops nor removes it.
  vexa::Result<ServiceState> status = vexa::Error{"the service is not installed"};
  // Each Install pops the next scripted result and succeeds once the queue is drained, so N queued
  // errors mean success on try N+1.
  std::deque<vexa::Status> install_results;  // empty: success
  // Left default-constructed, these count as success in every test that does not set them.
  vexa::Status uninstall_result, remove_source_result, start_result, stop_result;

  vexa::Result<ServiceState> Status() override {
    calls.push_back("status");
    return status;
  }
  vexa::Status Install() override {
    calls.push_back("install");
    if (install_results.empty()) return vexa::Status::Ok();
    auto r = install_results.front();
    install_results.pop_front();
    return r;
  }
  vexa::Status Uninstall() override {
    calls.push_back("uninstall");
    return uninstall_result;
  }
  vexa::Status RemoveEventSource() override {
    calls.push_back("remove source");
    return remove_source_result;
  }
  vexa::Status Start() override {
    calls.push_back("start");
    return start_result;
  }
  vexa::Status Stop() override {
    calls.push_back("stop");
    return stop_result;
  }
};

struct Recorder {
  std::vector<long> pauses_ms;
  std::string out;
  // Only the pause and output effects are filled in; tests that need program_trusted or
  // remove_added_loopback_exemptions set them on the returned value.
  vexa::helper::CommandEffects Effects() {
    return {[this](std::chrono::milliseconds p) { pauses_ms.push_back(static_cast<long>(p.count())); },
            [this](std::string_view t) { out.append(t); }};
  }
};

using Calls = std::vector<std::string>;

TEST(ServiceInstall, FreshMachineInstallsAndStarts) {
  FakeService svc;
  Recorder rec;
  ASSERT_TRUE(vexa::helper::InstallService(svc, rec.Effects()).ok());
  EXPECT_EQ(svc.calls, Calls({"status", "install", "start"}));
  // A fresh machine needs no pause: nothing is waited for before the first Install.
  EXPECT_TRUE(rec.pauses_ms.empty());
  EXPECT_EQ(rec.out, "✅ service installed and started\n");
}

TEST(ServiceInstall, RunningServiceIsStoppedRemovedAndReinstalled) {
  FakeService svc;
  svc.status = ServiceState::kRunning;
  svc.stop_result = vexa::Error{"stop failed"};  // tolerated
  Recorder rec;
  ASSERT_TRUE(vexa::helper::InstallService(svc, rec.Effects()).ok());
  EXPECT_EQ(svc.calls, Calls({"status", "stop", "uninstall", "install", "start"}));
  // 500 ms after the stop, then 1000 ms after the uninstall before installing again.
  EXPECT_EQ(rec.pauses_ms, std::vector<long>({500, 1000}));
}

TEST(ServiceInstall, StoppedServiceIsRemovedWithoutAStop) {
  FakeService svc;
  svc.status = ServiceState::kStopped;
  svc.uninstall_result = vexa::Error{"marked for deletion"};  // tolerated
  Recorder rec;
  ASSERT_TRUE(vexa::helper::InstallService(svc, rec.Effects()).ok());
  EXPECT_EQ(svc.calls, Calls({"status", "uninstall", "install", "start"}));
  // With no stop, only the 1000 ms pause after the uninstall remains.
  EXPECT_EQ(rec.pauses_ms, std::vector<long>({1000}));
}

TEST(ServiceInstall, RetriesFiveTimesThenFailsWithTheLastError) {
  FakeService svc;
  for (int i = 1; i <= 5; ++i) svc.install_results.push_back(vexa::Error{"try " + std::to_string(i)});
  Recorder rec;
  auto result = vexa::helper::InstallService(svc, rec.Effects());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "install failed after retries: try 5");
  // Each failed try is followed by a pause 1000 ms longer than the last, from 1000 after try 1 to
  // 5000 after try 5. The last failure also gets a pause before the error, which carries only try
  // 5's message.
  EXPECT_EQ(rec.pauses_ms, std::vector<long>({1000, 2000, 3000, 4000, 5000}));
  EXPECT_EQ(std::count(svc.calls.begin(), svc.calls.end(), "install"), 5);
  EXPECT_EQ(std::count(svc.calls.begin(), svc.calls.end(), "start"), 0);
  EXPECT_EQ(rec.out, "");
}

TEST(ServiceInstall, SucceedsOnALaterTryAndReportsAFailedStart) {
  FakeService svc;
  // Two failures drain the queue, so the third Install succeeds after pauses of 1000 and 2000 ms.
  svc.install_results = {vexa::Error{"marked for deletion"}, vexa::Error{"marked for deletion"}};
  svc.start_result = vexa::Error{"access denied"};
  Recorder rec;
  auto result = vexa::helper::InstallService(svc, rec.Effects());
  ASSERT_FALSE(result.ok());
  // A failed start gets the "start failed: " prefix, and the success text is not printed.
  EXPECT_EQ(result.error().message, "start failed: access denied");
  EXPECT_EQ(rec.pauses_ms, std::vector<long>({1000, 2000}));
  EXPECT_EQ(rec.out, "");
}

// A program that others could change is never registered, and a registration that
// runs stays as it is.
TEST(ServiceInstall, AnUntrustedProgramIsRefusedBeforeAnythingIsTouched) {
  FakeService svc;
  svc.status = ServiceState::kRunning;
  Recorder rec;
  vexa::helper::CommandEffects effects = rec.Effects();
  // The trust check comes before Status, so even a running service is neither queried nor stopped.
  effects.program_trusted = [] {
    return vexa::Status(vexa::Error{"Everyone (S-1-1-0) may write C:\\Vexa\\vexahelper.exe"});
  };
  vexa::Status result = vexa::helper::InstallService(svc, effects);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "install refused: Everyone (S-1-1-0) may write C:\\Vexa\\vexahelper.exe");
  EXPECT_TRUE(svc.calls.empty());
  EXPECT_EQ(rec.out, "");
}

TEST(ServiceUninstall, IgnoresTheStopAndReportsRemovalFailures) {
  FakeService svc;
  svc.stop_result = vexa::Error{"not running"};
  Recorder rec;
  ASSERT_TRUE(vexa::helper::UninstallService(svc, rec.Effects()).ok());
  // The stop's error is ignored; the registration goes first, then the event source.
  EXPECT_EQ(svc.calls, Calls({"stop", "uninstall", "remove source"}));
  EXPECT_EQ(rec.out, "✅ service stopped and uninstalled\n");

  FakeService missing;
  missing.uninstall_result = vexa::Error{"the service is not installed"};
  Recorder rec2;
  auto result = vexa::helper::UninstallService(missing, rec2.Effects());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "uninstall failed: the service is not installed");
  EXPECT_EQ(rec2.out, "");
  // A failed uninstall ends the sequence, so the event source is left alone.
  EXPECT_EQ(missing.calls, Calls({"stop", "uninstall"}));
}

// The loopback exemptions the service added go once it is stopped (nothing adds them
// again then) and before its registration; their failure does not fail the uninstall.
TEST(ServiceUninstall, TakesBackTheLoopbackExemptionsAfterTheStop) {
  // Success or failure of the exemption removal leaves the same call order and an ok result; a
  // failure only adds one logged line.
  for (bool fails : {false, true}) {
    FakeService svc;
    Recorder rec;
    vexa::helper::CommandEffects effects = rec.Effects();
    effects.remove_added_loopback_exemptions = [&]() -> vexa::Status {
      svc.calls.push_back("remove exemptions");
      if (fails) return vexa::Error{"NetworkIsolationGetAppContainerConfig failed with error code: 5"};
      return {};
    };
    std::vector<std::string> logged;
    vexa::helper::LogSink previous =
        vexa::helper::SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
    vexa::Status result = vexa::helper::UninstallService(svc, effects);
    vexa::helper::SetLogSink(std::move(previous));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(svc.calls, Calls({"stop", "remove exemptions", "uninstall", "remove source"}));
    EXPECT_EQ(logged.size(), fails ? 1u : 0u);
  }
}

TEST(ServiceUninstall, ADeletedServiceIsReportedRemovedEvenWhenItsEventSourceStays) {
  FakeService svc;
  // The second field is an error code beside the message.
  svc.remove_source_result = vexa::Error{"remove event log source: access denied", 5};
  std::vector<std::string> logged;
  vexa::helper::LogSink previous = vexa::helper::SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
  Recorder rec;
  vexa::Status result = vexa::helper::UninstallService(svc, rec.Effects());
  vexa::helper::SetLogSink(std::move(previous));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(rec.out, "✅ service stopped and uninstalled\n");
  ASSERT_EQ(logged.size(), 1u);
  // rfind from position 0 tests for the "warning: " prefix only.
  EXPECT_EQ(logged[0].rfind("warning: ", 0), 0u) << logged[0];
  EXPECT_NE(logged[0].find("remove event log source: access denied"), std::string::npos) << logged[0];
}

TEST(ServiceDaemonStatus, RunningIsQuietOtherStatesAreNotRunning) {
  struct Case {
    vexa::Result<ServiceState> status;
    std::vector<std::string> args;
    std::string want_error;  // empty: success
  };
  // Only a first argument of "status" queries the service, and extra arguments are ignored. Any
  // state but running gives the fixed not-running message, while a failed query passes its own
  // message through.
  const std::vector<Case> cases = {
      {ServiceState::kRunning, {"status"}, ""},
      {ServiceState::kStopped, {"status"}, "服务未运行"},
      {ServiceState::kStartPending, {"status", "x"}, "服务未运行"},
      {vexa::Error{"the service is not installed"}, {"status"}, "the service is not installed"},
      {ServiceState::kStopped, {"restart"}, ""},  // other arguments do nothing
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.status = c.status;
    auto result = vexa::helper::DaemonWithArguments(svc, c.args);
    EXPECT_EQ(result.ok() ? "" : result.error().message, c.want_error) << c.args[0];
    // Any other first argument must not even read the status.
    if (c.args[0] != "status") {
      EXPECT_TRUE(svc.calls.empty());
    }
  }
}

}  // namespace
