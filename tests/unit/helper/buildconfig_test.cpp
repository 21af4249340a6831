/*
 * Tests how the helper works out its runtime settings. It resolves a config-path template with
 * environment variables into a cleaned Windows path, reads a port file and flag files from the
 * data directory, and decides tunnel mode. A FakeEnvironment supplies variables, a profile folder,
 * files, folders, other object kinds and owners, and counts each open, so nothing touches the
 * disk. The small helpers are checked on their own first. Then ReadDataDir, which combines them in
 * a single reading, is checked, and last the argument-free accessors, which use the environment
 * installed by ScopedEnvironment.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/runtime_files/data_dir_accessors.h"
#include "helper/runtime_files/resolve.h"
#include "tests/unit/helper/fake_environment.h"

namespace {

namespace runtime_files = vexa::helper::runtime_files;
using runtime_files::CleanPath;
using runtime_files::ResolveDataDir;
using vexa::helper::testing::FakeEnvironment;

// Every path in these tests uses a backslash; the functions take the separator as a parameter.
constexpr char kWin = '\\';

// Matching ignores case, runs left to right without overlap, and never rescans inserted text. For
// example "aaaa" with "aa"→"a" gives "aa", not "a". An empty pattern leaves the text as it is, and
// an unterminated "%programdata" does not match.
TEST(ReplaceFold, ReplacesEveryMatchIgnoringCaseAndKeepsTheRest) {
  struct Case {
    std::string text, pattern, replacement, want;
  };
  const std::vector<Case> cases = {
      {"%ProgramData%/Vexa", "%programdata%", "X", "X/Vexa"},
      {"a%APPDATA%b%appdata%c", "%appdata%", "[r]", "a[r]b[r]c"},
      {"aaaa", "aa", "a", "aa"},            // no overlap, replacement not rescanned
      {"abAB", "ab", "abab", "abababab"},   // replacement holding the pattern
      {"Keep Case", "", "x", "Keep Case"},  // empty pattern
      {"%programdata", "%programdata%", "X", "%programdata"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_files::replaceFold(c.text, c.pattern, c.replacement), c.want) << c.text;
  }
}

// Doubled and trailing separators collapse, "." segments vanish, and ".." removes the segment
// before it. At a drive or root, ".." is dropped (C:\..\x gives C:\x), but a relative path keeps
// its leading "..". A \\server\share prefix stays as the root. Empty input gives "." and a bare
// "C:" gives "C:.".
TEST(CleanPath, WindowsPathsCollapseDotsAndSeparators) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(C:\ProgramData\\vexaapp\)", R"(C:\ProgramData\vexaapp)"},
      {R"(C:\a\.\b\..\c)", R"(C:\a\c)"},
      {R"(C:\..\x)", R"(C:\x)"},
      {R"(\vexaapp)", R"(\vexaapp)"},
      {R"(..\a\..\..\b)", R"(..\..\b)"},
      {R"(\\server\share\..\x)", R"(\\server\share\x)"},
      {"", "."},
      {"C:", "C:."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in, kWin), want) << in;
}

// The template is trimmed and its variables are matched without regard to case. A blank template
// falls back to the folder name passed in, under ProgramData. With no ProgramData variable,
// C:\ProgramData is used. %appdata% takes APPDATA first, then the profile folder plus
// AppData\Roaming, then HOME; the profile beats HOME, as the "/ignored" case shows. With none of
// them it becomes empty, leaving \vexaapp.
TEST(BuildConfigDataDir, ConfigPathTemplatesResolve) {
  struct Case {
    std::string name, config_path;
    std::map<std::string, std::string> vars;
    std::string profile, want;
  };
  const std::vector<Case> cases = {
      {"default template", "%programdata%/vexaapp", {{"ProgramData", R"(D:\PD)"}}, "", R"(D:\PD\vexaapp)"},
      {"capitals", "%PROGRAMDATA%/vexaapp", {{"ProgramData", R"(D:\PD)"}}, "", R"(D:\PD\vexaapp)"},
      {"mixed case, no variable", " %ProgramData%/vexaapp ", {}, "", R"(C:\ProgramData\vexaapp)"},
      {"blank uses the data folder name", "  \t", {{"ProgramData", R"(D:\PD)"}}, "", R"(D:\PD\vexahelper)"},
      {"appdata variable", "%AppData%/x", {{"APPDATA", R"(E:\Roam)"}}, "", R"(E:\Roam\x)"},
      {"appdata from the profile",
       "%appdata%/x",
       {{"HOME", "/ignored"}},
       R"(C:\Users\u)",
       R"(C:\Users\u\AppData\Roaming\x)"},
      {"appdata from HOME", "%appdata%/x", {{"HOME", R"(C:\h)"}}, "", R"(C:\h\AppData\Roaming\x)"},
      {"appdata unknown", "%appdata%/vexaapp", {}, "", R"(\vexaapp)"},
      {"dots and doubled slashes", "%programdata%//a/./b/../vexaapp/", {}, "", R"(C:\ProgramData\a\vexaapp)"},
  };
  for (const auto& c : cases) {
    FakeEnvironment env;
    env.vars = c.vars;
    env.profile = c.profile;
    EXPECT_EQ(ResolveDataDir(c.config_path, "vexahelper", env, kWin), c.want) << c.name;
  }
}

// listenPortFromFile returns a port only for 1–65535 after trimming, with at most one leading '+'.
// Anything else, or no file, gives 0, and the caller then falls back to the default setting. The
// default is trimmed and parsed, and 57777 results when it is no valid port. For example "65536"
// is out of range and gives 7897, while a default of "0" gives 57777.
TEST(BuildConfigListenPort, PortFileThenDefaultThenFallback) {
  struct Case {
    std::optional<std::string> file;
    std::string default_setting;
    int want;
  };
  const std::vector<Case> cases = {
      {" 8080 \r\n", "7897", 8080}, {"+443", "7897", 443},
      {"0", "7897", 7897},          {"65536", "7897", 7897},
      {"80a", "7897", 7897},        {"", "7897", 7897},
      {"-80", "7897", 7897},        {"--80", "7897", 7897},  // two signs
      {"+-80", "7897", 7897},       {"-+80", "7897", 7897},
      {"+ 80", "7897", 7897},       {"99999999999999999999999", "7897", 7897},
      {std::nullopt, "7897", 7897}, {std::nullopt, "0", 57777},
      {"junk", "port", 57777},      {std::nullopt, " 1080 ", 1080},
  };
  for (const auto& c : cases) {
    FakeEnvironment env;
    if (c.file) env.files[R"(C:\d\port)"] = *c.file;
    int port = runtime_files::listenPortFromFile(env, R"(C:\d)", kWin);
    if (port == 0) port = runtime_files::defaultListenPort(c.default_setting);
    EXPECT_EQ(port, c.want) << (c.file ? *c.file : "<none>") << " / " << c.default_setting;
  }
}

// A forced setting that trims to "true", in any case, turns tunnel mode on unless a disabledTun
// flag is present. Otherwise only the isTunMode flag decides and disabledTun is never looked at.
// "yes" is not true.
TEST(BuildConfigTunMode, ForcedSettingAndFlagFiles) {
  struct Case {
    std::string force;
    bool is_tun_mode, disabled_tun, as_folder;
    bool want;
  };
  const std::vector<Case> cases = {
      {" TRUE ", false, false, false, true}, {"true", true, true, false, false},  // disabledTun wins when forced
      {"false", false, true, false, false},                                       // disabledTun alone changes nothing
      {"false", true, true, false, true},  // ...and is not consulted when not forced
      {"false", true, false, true, true},  // a folder counts as the flag
      {"yes", false, false, false, false},
  };
  for (const auto& c : cases) {
    FakeEnvironment env;
    // With as_folder, both flags are created as folders, which count the same as files.
    auto add = [&](const std::string& name) {
      std::string path = std::string(R"(C:\d\)") + name;
      if (c.as_folder)
        env.folders.insert(path);
      else
        env.files[path] = "";
    };
    if (c.is_tun_mode) add("isTunMode");
    if (c.disabled_tun) add("disabledTun");
    EXPECT_EQ(runtime_files::TunModeSelected(c.force, env, R"(C:\d)", kWin), c.want)
        << c.force << " isTunMode=" << c.is_tun_mode << " disabledTun=" << c.disabled_tun;
  }
}

// The data-directory files come from a component any local user can stand in for: only
// a regular file on disk (or, for a flag, a folder) counts.
TEST(BuildConfigDataFiles, OnlyDiskFilesCount) {
  using runtime_files::FileKind;
  // Only a regular file counts both as a flag and as a port source. A folder counts as a flag but
  // gives no port. Every other kind counts as absent.
  struct Case {
    const char* what;
    FileKind kind;
    bool flag;  // counts as a present flag
    bool port;  // its port is taken
  } cases[] = {
      {"regular file", FileKind::kRegular, true, true},    {"folder", FileKind::kDirectory, true, false},
      {"link or junction", FileKind::kLink, false, false}, {"named pipe", FileKind::kPipe, false, false},
      {"device", FileKind::kDevice, false, false},         {"other object", FileKind::kOther, false, false},
      {"unreadable", FileKind::kUnreadable, false, false}, {"missing", FileKind::kMissing, false, false},
  };
  for (const Case& c : cases) {
    runtime_files::DataFile file;
    file.kind = c.kind;
    file.content = "8080";
    EXPECT_EQ(runtime_files::FlagPresent(file), c.flag) << c.what;
    EXPECT_EQ(runtime_files::PortOfDataFile(file), c.port ? 8080 : 0) << c.what;
  }
  // A regular file marked too_large gives no port.
  runtime_files::DataFile oversized;
  oversized.kind = FileKind::kRegular;
  oversized.too_large = true;
  EXPECT_EQ(runtime_files::PortOfDataFile(oversized), 0);

  FakeEnvironment env;
  // kMaxPortFileSize - 4 spaces plus "8080" is exactly the limit and is read. One more space goes
  // over the limit, and the port becomes 0.
  env.files[R"(C:\d\port)"] = std::string(runtime_files::kMaxPortFileSize - 4, ' ') + "8080";
  EXPECT_EQ(runtime_files::listenPortFromFile(env, R"(C:\d)", kWin), 8080);
  env.files[R"(C:\d\port)"] = std::string(runtime_files::kMaxPortFileSize - 3, ' ') + "8080";
  EXPECT_EQ(runtime_files::listenPortFromFile(env, R"(C:\d)", kWin), 0);
}

TEST(BuildConfigDataFiles, ANonDiskFileIsReportedOncePerChange) {
  using runtime_files::FileKind;
  // Note returns a report line only when a file's non-disk kind changes. The same kind again, a
  // regular file, or a missing file gives nothing. Going back to regular clears the record, so the
  // next odd kind is reported again. Records are kept per path.
  runtime_files::DataFileWarnings warnings;
  const std::string port = R"(C:\d\port)";
  auto line = warnings.Note(port, FileKind::kPipe);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"(data directory: C:\d\port is a pipe, not a disk file; it counts as absent)");
  EXPECT_FALSE(warnings.Note(port, FileKind::kPipe));                    // unchanged
  EXPECT_FALSE(warnings.Note(R"(C:\d\isTunMode)", FileKind::kRegular));  // a disk file
  EXPECT_FALSE(warnings.Note(R"(C:\d\isTunMode)", FileKind::kMissing));
  EXPECT_TRUE(warnings.Note(port, FileKind::kLink));                     // another kind
  EXPECT_FALSE(warnings.Note(port, FileKind::kRegular));                 // back to normal...
  EXPECT_TRUE(warnings.Note(port, FileKind::kLink));                     // ...re-arms the report
  EXPECT_TRUE(warnings.Note(R"(C:\d\disabledTun)", FileKind::kDevice));  // per file
}

// One reading per tick: every file opened once, and the values belong together.
TEST(BuildConfigReadDataDir, OpensEachFileOnceAndKeepsTheOwnerOfAPortItTook) {
  // Every case uses the same flag setup: isTunMode as a file, disabledSystemProxy as a folder,
  // disabledTun as a link, and disabledTunDns as a file. The forced setting is "false", so
  // isTunMode decides tunnel mode. The owner is reported only when the port actually came from the
  // file; an invalid or pipe port file gives the default port and no owner.
  struct Case {
    const char* what;
    std::optional<std::string> port_file;
    std::optional<runtime_files::FileKind> port_kind;
    int port;
    std::optional<std::string> owner;
  } cases[] = {
      {"port from the file", "8080\n", std::nullopt, 8080, "S-1-5-21-1-2-3-1001"},
      {"no port file", std::nullopt, std::nullopt, 7897, std::nullopt},
      {"invalid port file", "--80", std::nullopt, 7897, std::nullopt},
      {"port file is a pipe", std::nullopt, runtime_files::FileKind::kPipe, 7897, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeEnvironment env;
    const std::string dir = R"(C:\d)";
    if (c.port_file) env.files[dir + R"(\port)"] = *c.port_file;
    if (c.port_kind) env.others[dir + R"(\port)"] = *c.port_kind;
    env.owners[dir + R"(\port)"] = "S-1-5-21-1-2-3-1001";
    env.files[dir + R"(\isTunMode)"] = "";
    env.folders.insert(dir + R"(\disabledSystemProxy)");
    env.others[dir + R"(\disabledTun)"] = runtime_files::FileKind::kLink;
    env.files[dir + R"(\disabledTunDns)"] = "";
    std::vector<std::string> logged;
    runtime_files::DataFileWarnings warnings;
    auto reading = runtime_files::ReadDataDir(
        "false", "7897", env, dir, warnings, [&](const std::string& line) { logged.push_back(line); }, kWin);
    EXPECT_EQ(reading.port, c.port) << c.what;
    EXPECT_EQ(reading.port_file_owner, c.owner) << c.what;
    EXPECT_EQ(reading.ListenAddr(), "127.0.0.1:" + std::to_string(c.port)) << c.what;
    EXPECT_TRUE(reading.is_tun_mode) << c.what;
    EXPECT_TRUE(reading.system_proxy_disabled) << c.what;
    EXPECT_FALSE(reading.tun_disabled) << c.what;  // a link is no flag
    EXPECT_TRUE(reading.tun_dns_disabled) << c.what;
    // Each file is opened exactly once per reading, so all the values come from one look at the
    // directory.
    for (const char* name : {"port", "isTunMode", "disabledSystemProxy", "disabledTun", "disabledTunDns"})
      EXPECT_EQ(env.opened[dir + "\\" + name], 1) << c.what << ": " << name;
    // The disabledTun link is always reported once. A pipe port file adds a second report.
    EXPECT_EQ(logged.size(), c.port_kind ? 2u : 1u) << c.what;
  }
}

TEST(Ipv4Prefix, FirstTwoDottedParts) {
  // Input is trimmed and at most the first two dotted parts are kept. A value with fewer parts
  // comes back as it is.
  EXPECT_EQ(runtime_files::ipv4Prefix("172.31.0.1"), "172.31");
  EXPECT_EQ(runtime_files::ipv4Prefix(" 10.0 "), "10.0");
  EXPECT_EQ(runtime_files::ipv4Prefix("10"), "10");
}

// The accessors read the environment afresh on every call: a changed port file or flag
// file takes effect at the next reading.
TEST(BuildConfigAccessors, ReadTheEnvironmentOnEveryCall) {
  FakeEnvironment env;
  env.vars["ProgramData"] = "/pd";
  vexa::helper::testing::ScopedEnvironment scoped(env);
  // DataDir resolves the default template with the installed environment's ProgramData.
  const std::string dir = runtime_files::DataDir();
  EXPECT_EQ(dir, "/pd/vexaapp");
  std::vector<std::string> logged;
  auto read = [&] { return runtime_files::ReadDataDir([&](const std::string& line) { logged.push_back(line); }); };

  // With no port file yet, the address uses the default port 7897.
  EXPECT_EQ(read().ListenAddr(), "127.0.0.1:7897");
  env.files[dir + "/port"] = "10808\n";
  runtime_files::DataDirReading reading = read();
  EXPECT_EQ(reading.port, 10808);
  EXPECT_EQ(reading.ListenPortStr(), "10808");
  EXPECT_EQ(reading.ListenAddr(), "127.0.0.1:10808");
  EXPECT_FALSE(reading.is_tun_mode);
  EXPECT_FALSE(reading.system_proxy_disabled);
  EXPECT_FALSE(reading.tun_disabled);
  EXPECT_FALSE(reading.tun_dns_disabled);

  // Flags added between readings show up at the next reading without any reload.
  env.folders.insert(dir + "/isTunMode");
  env.folders.insert(dir + "/disabledTunDns");
  env.files[dir + "/disabledSystemProxy"] = "";
  reading = read();
  EXPECT_TRUE(reading.is_tun_mode);
  EXPECT_TRUE(reading.system_proxy_disabled);
  EXPECT_TRUE(reading.tun_dns_disabled);
  env.files[dir + "/disabledTun"] = "";
  reading = read();
  EXPECT_TRUE(reading.tun_disabled);
  // Tunnel mode is not forced here, so disabledTun is read but does not turn isTunMode off.
  EXPECT_TRUE(reading.is_tun_mode) << "disabledTun counts only when the build forces tunnel mode";
  EXPECT_EQ(runtime_files::TunIPv4Prefix(), "172.31");
  // Only non-disk kinds are reported, so regular files and folders log nothing.
  EXPECT_TRUE(logged.empty()) << "disk files are read without a report";
}

}  // namespace
