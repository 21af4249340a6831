/*
 * Tests the Linux process table, first by parsing a saved table of TCP sockets for the inode of a
 * listener on a given port, then against the live system. The listener test binds a loopback
 * socket on a port the kernel picks. It expects the table to name this process as the listener and
 * reads this process's own facts. The termination test forks a child that waits, opens it with the
 * right to end it, kills and reaps it, then checks that neither the old handle nor a fresh open
 * still reach it.
 */
#include "helper/supervision/process_table_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vexa::helper::supervision {
namespace {

// A fixture that cannot be opened gives an empty string, so the parsing test asserts it is
// non-empty before relying on it.
std::string Fixture(const char* name) {
  std::ifstream in(std::string(VEXA_SUPERVISION_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FindListenerInode, SkipsConnectionsLanAddressesAndOtherPorts) {
  const std::string table = Fixture("proc_net_tcp.txt");
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(FindListenerInode(table, 7897), 4444ul);  // 0.0.0.0, before the loopback row
  EXPECT_EQ(FindListenerInode(table, 7898), 3333ul);
  EXPECT_EQ(FindListenerInode(table, 80), std::nullopt);
  // An empty table has no rows, so no port can match.
  EXPECT_EQ(FindListenerInode("", 7897), std::nullopt);
}

TEST(LinuxProcessTable, FindsAndDescribesTheListeningProcess) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address keeps port 0 from value-initialisation, so the kernel picks a free port, which
  // getsockname reads back.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  LinuxProcessTable table;
  EXPECT_EQ(table.getListeningPID(port), static_cast<uint32_t>(getpid()));
  auto held = table.OpenProcess(getpid(), ProcessAccess::kQuery);
  ASSERT_TRUE(held);
  const ProcessFacts& self = held->Facts();
  ASSERT_TRUE(self.image_path);
  EXPECT_NE(self.image_path->find("supervision_unit_tests"), std::string::npos);
  EXPECT_TRUE(self.session_id.has_value());
  EXPECT_EQ(self.user, std::to_string(geteuid()));
  EXPECT_EQ(self.integrity, geteuid() == 0 ? kHighIntegrity : kMediumIntegrity);
  EXPECT_FALSE(held->Terminate()) << "opened without the right to end it";
  close(fd);
  // Once the socket is closed the port has no listener left to find.
  EXPECT_EQ(table.getListeningPID(port), std::nullopt);
}

TEST(LinuxProcessTable, EndsTheProcessItHoldsAndNoOther) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  LinuxProcessTable table;
  auto held = table.OpenProcess(static_cast<uint32_t>(child), ProcessAccess::kQueryAndTerminate);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->Terminate());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Terminate must end the child with SIGKILL, not a signal it could catch.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The process is gone and reaped: its number may name another process now, but the
  // handle still refers to the one that ended.
  EXPECT_FALSE(held->Terminate());
  // A reaped child can no longer be opened by its number.
  EXPECT_FALSE(table.OpenProcess(static_cast<uint32_t>(child), ProcessAccess::kQuery));
}

}  // namespace
}  // namespace vexa::helper::supervision
