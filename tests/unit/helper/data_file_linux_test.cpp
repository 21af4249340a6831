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
  // The process id in the name keeps separate test processes from sharing one folder; each fixture
  // creates it and removes it again.
  fs::path dir = fs::temp_directory_path() / ("vexa-datafile-" + std::to_string(getpid()));
  DataFileLinux() { fs::create_directories(dir); }
  ~DataFileLinux() override {
    std::error_code ignored;
    // The error_code overload keeps removal failures from throwing out of the destructor.
    fs::remove_all(dir, ignored);
  }
  std::string Path(const char* name) const { return (dir / name).string(); }
  void Write(const char* name, const std::string& content) const { std::ofstream(Path(name)) << content; }
  // cap defaults to the port file limit. A cap of 0 asks for the kind only, as the last check of
  // EachKindOfEntry shows.
  runtime_files::DataFile Open(const char* name, size_t cap = runtime_files::kMaxPortFileSize) const {
    return runtime_files::SystemEnvironment().OpenDataFile(Path(name), cap);
  }
};

TEST_F(DataFileLinux, EachKindOfEntry) {
  Write("port", " 8080\n");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "port", dir / "link");
  fs::create_directory_symlink(dir / "folder", dir / "folderlink");
  // Nothing ever opens this FIFO for writing, so getting kPipe back shows the binding classifies
  // it without blocking on a read.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path that is too long for sun_path instead of overrunning it; bind would then
  // fail the ASSERT.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", Path("socket").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    const char* name;
    FileKind kind;
  } cases[] = {
      {"port", FileKind::kRegular},    {"folder", FileKind::kDirectory}, {"link", FileKind::kLink},
      {"folderlink", FileKind::kLink}, {"fifo", FileKind::kPipe},        {"socket", FileKind::kOther},
      {"missing", FileKind::kMissing},
  };
  // Links to a file and to a folder both report kLink, so neither is followed. The socket lands in
  // kOther, and each case's name is printed when it fails.
  for (const Case& c : cases) EXPECT_EQ(Open(c.name).kind, c.kind) << c.name;
  close(sock);

  const runtime_files::DataFile port = Open("port");
  EXPECT_EQ(port.content, " 8080\n");
  // The owner is the numeric uid written as decimal text.
  EXPECT_EQ(port.owner, std::to_string(getuid()));
  // The leading space and trailing newline of " 8080\n" still parse to 8080.
  EXPECT_EQ(runtime_files::PortOfDataFile(port), 8080);
  EXPECT_FALSE(Open("port", 0).content) << "a flag's content is not read";
}

TEST_F(DataFileLinux, ADeviceNodeIsNotADiskFile) {
  // mknod can be refused for an unprivileged user, so a failure skips the test instead of failing
  // it.
  if (mknod(Path("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
    GTEST_SKIP() << "this machine does not let the test make a device node";
  EXPECT_EQ(Open("null").kind, FileKind::kDevice);
}

TEST_F(DataFileLinux, AnOversizedPortFileIsNotRead) {
  // One byte over the limit.
  Write("port", std::string(runtime_files::kMaxPortFileSize + 1, '7'));
  const runtime_files::DataFile file = Open("port");
  EXPECT_EQ(file.kind, FileKind::kRegular);
  // The file still counts as regular. too_large is set and no content is kept, rather than a
  // cut-down prefix.
  EXPECT_TRUE(file.too_large);
  EXPECT_FALSE(file.content);
  // Reading the port through the same folder yields 0 when the port file is oversized.
  EXPECT_EQ(runtime_files::listenPortFromFile(runtime_files::SystemEnvironment(), dir.string(), '/'), 0);
}

}  // namespace
