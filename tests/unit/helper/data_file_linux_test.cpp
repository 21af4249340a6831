// The Linux binding of the data-directory files against real files of every kind in a
// temporary folder: only regular files and folders count, nothing is followed, and a
// FIFO nobody writes to does not hold the reader.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "helper/runtime_files/environment.h"
#include "helper/runtime_files/resolve.h"

namespace {

namespace fs = std::filesystem;
namespace runtime_files = vexa::helper::runtime_files;
using runtime_files::FileKind;

struct DataFileLinux : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("vexa-datafile-" + std::to_string(getpid()));
  DataFileLinux() { fs::create_directories(dir); }
  ~DataFileLinux() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string path(const char* name) const { return (dir / name).string(); }
  void write(const char* name, const std::string& content) const { std::ofstream(path(name)) << content; }
  runtime_files::DataFile open(const char* name, size_t cap = runtime_files::kMaxPortFileSize) const {
    return runtime_files::SystemEnvironment().OpenDataFile(path(name), cap);
  }
};

TEST_F(DataFileLinux, EachKindOfEntry) {
  write("port", " 8080\n");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "port", dir / "link");
  fs::create_directory_symlink(dir / "folder", dir / "folderlink");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path("socket").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    const char* name;
    FileKind kind;
  } cases[] = {
      {"port", FileKind::kRegular},    {"folder", FileKind::kDirectory}, {"link", FileKind::kLink},
      {"folderlink", FileKind::kLink}, {"fifo", FileKind::kPipe},        {"socket", FileKind::kOther},
      {"missing", FileKind::kMissing},
  };
  for (const Case& c : cases) EXPECT_EQ(open(c.name).kind, c.kind) << c.name;
  close(sock);

  const runtime_files::DataFile port = open("port");
  EXPECT_EQ(port.content, " 8080\n");
  EXPECT_EQ(port.owner, std::to_string(getuid()));
  EXPECT_EQ(runtime_files::PortOfDataFile(port), 8080);
  EXPECT_FALSE(open("port", 0).content) << "a flag's content is not read";
}

TEST_F(DataFileLinux, ADeviceNodeIsNotADiskFile) {
  if (mknod(path("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
    GTEST_SKIP() << "this machine does not let the test make a device node";
  EXPECT_EQ(open("null").kind, FileKind::kDevice);
}

TEST_F(DataFileLinux, AnOversizedPortFileIsNotRead) {
  write("port", std::string(runtime_files::kMaxPortFileSize + 1, '7'));
  const runtime_files::DataFile file = open("port");
  EXPECT_EQ(file.kind, FileKind::kRegular);
  EXPECT_TRUE(file.too_large);
  EXPECT_FALSE(file.content);
  EXPECT_EQ(runtime_files::listenPortFromFile(runtime_files::SystemEnvironment(), dir.string(), '/'), 0);
}

}  // namespace
