// The portable rules of the host's OS integration: the proxy text the host writes, how
// the core's port file reads, the logon command and where the service program lives.
#include <gtest/gtest.h>

#include <string>

#include "host/os_integration/core_port.h"
#include "host/os_integration/helper_location.h"
#include "host/os_integration/launch_command.h"
#include "host/os_integration/proxy_server_text.h"

namespace vexa::osint {
namespace {

TEST(ServerText, WidensHostAndAppendsDecimalPort) {
  EXPECT_EQ(ServerText("127.0.0.1", 7897), u"127.0.0.1:7897");
  EXPECT_EQ(ServerText("localhost", 8080), u"localhost:8080");
  EXPECT_EQ(ServerText("h", -5), u"h:-5");
  // Bytes are widened one by one, never decoded.
  EXPECT_EQ(ServerText("\xC3\xA9", 1), std::u16string({0xC3, 0xA9, u':', u'1'}));
}

TEST(ParseCorePort, ReadsLikeAtoiWithinThePortRange) {
  struct Case {
    std::string bytes;
    int port;
  };
  const Case cases[] = {
      {"7897\r\n", 7897},
      {"  8080", 8080},
      {"\t+443x", 443},
      {"65535", 65535},
      {"1", 1},
      {"0", kDefaultCorePort},
      {"65536", kDefaultCorePort},
      {"-8080", kDefaultCorePort},
      {"abc", kDefaultCorePort},
      {"", kDefaultCorePort},
      {"99999999999999999999", kDefaultCorePort},  // would overflow atoi
      {std::string("80\0"
                   "90",
                   5),
       80},
      // Only the first 15 bytes count: the digits after them are never read.
      {"              12345", 1},
      {"             1234", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseCorePort(c.bytes), c.port) << '"' << c.bytes << '"';
}

TEST(LaunchCommand, QuotesThePathAndReadsAnyNonEmptyValueAsOn) {
  EXPECT_EQ(LaunchCommandFor(u"C:\\Program Files\\Vexa\\vexaapp.exe"), u"\"C:\\Program Files\\Vexa\\vexaapp.exe\"");
  EXPECT_EQ(LaunchCommandFor(u""), u"");
  EXPECT_TRUE(LaunchValueReadsOn(u"\"D:\\old\\vexaapp.exe\""));
  EXPECT_FALSE(LaunchValueReadsOn(u""));
  EXPECT_FALSE(LaunchValueReadsOn(std::u16string(1, u'\0')));
}

TEST(HelperLocation, ServiceProgramBesideHostAndUpStates) {
  EXPECT_EQ(HelperPathBeside(u"C:\\Vexa\\vexaapp.exe"), u"C:\\Vexa\\vexahelper.exe");
  EXPECT_EQ(HelperPathBeside(u"C:/Vexa/bin\\sub/vexaapp.exe"), u"C:/Vexa/bin\\sub\\vexahelper.exe");
  EXPECT_EQ(HelperPathBeside(u"vexaapp.exe"), std::nullopt);
  for (uint32_t state = 0; state <= 8; ++state) {
    EXPECT_EQ(IsServiceStateUp(state), state == 2 || state == 4) << state;
  }
}

}  // namespace
}  // namespace vexa::osint
