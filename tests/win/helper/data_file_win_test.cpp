// The Windows binding of the data-directory files: a regular file is read with its owner,
// a folder counts as a flag, and a pipe, a device or a link is never read (opening a
// pipe whose server never writes returns at once).
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "helper/runtime_files/environment.h"
#include "helper/runtime_files/resolve.h"
#include "tests/win/helper/temp_folder.h"

namespace {

namespace runtime_files = vexa::helper::runtime_files;
using runtime_files::FileKind;
using namespace std::chrono_literals;

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }  // ASCII paths

// This process's user as SID text: the owner of the files it creates.
std::string OwnSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE buffer[512];
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  CloseHandle(token);
  char* text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
  std::string sid = text ? text : "";
  LocalFree(text);
  return sid;
}

runtime_files::DataFile Open(const std::wstring& path, size_t cap = runtime_files::kMaxPortFileSize) {
  return runtime_files::SystemEnvironment().OpenDataFile(Narrow(path), cap);
}

struct DataFileWin : ::testing::Test {
  vexa::helper::testing::TempFolder dir{L"vexa-datafile"};
  std::wstring Path(const wchar_t* name) const { return dir.Path() + L"\\" + name; }
};

TEST_F(DataFileWin, ARegularFileIsReadWithItsOwnerAndAFolderIsAFlag) {
  std::ofstream(Path(L"port").c_str(), std::ios::binary) << " 8080\r\n";
  ASSERT_TRUE(CreateDirectoryW(Path(L"isTunMode").c_str(), nullptr));

  const runtime_files::DataFile port = Open(Path(L"port"));
  EXPECT_EQ(port.kind, FileKind::kRegular);
  EXPECT_EQ(port.content, " 8080\r\n");
  EXPECT_EQ(port.owner, OwnSid());
  EXPECT_EQ(runtime_files::PortOfDataFile(port), 8080);

  const runtime_files::DataFile folder = Open(Path(L"isTunMode"), 0);
  EXPECT_EQ(folder.kind, FileKind::kDirectory);
  EXPECT_TRUE(runtime_files::FlagPresent(folder));
  EXPECT_EQ(Open(Path(L"missing")).kind, FileKind::kMissing);
}

TEST_F(DataFileWin, AnOversizedFileIsNotRead) {
  std::ofstream(Path(L"port").c_str()) << std::string(runtime_files::kMaxPortFileSize + 1, '7');
  const runtime_files::DataFile port = Open(Path(L"port"));
  EXPECT_TRUE(port.too_large);
  EXPECT_FALSE(port.content);
  EXPECT_EQ(runtime_files::PortOfDataFile(port), 0);
}

TEST_F(DataFileWin, APipeWhoseServerNeverWritesIsNotReadAndDoesNotHoldTheReader) {
  const std::wstring name = L"\\\\.\\pipe\\vexa-datafile-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  auto opened = std::async(std::launch::async, [&] { return Open(name); });
  const bool returned = opened.wait_for(20s) == std::future_status::ready;
  CloseHandle(server);  // releases a reader that did block, so that the test can end
  ASSERT_TRUE(returned) << "reading the pipe held the reader";
  const runtime_files::DataFile pipe = opened.get();
  EXPECT_EQ(pipe.kind, FileKind::kPipe);
  EXPECT_FALSE(pipe.content);
  EXPECT_FALSE(runtime_files::FlagPresent(pipe));
}

TEST_F(DataFileWin, ADeviceAndALinkAreNotDiskFiles) {
  EXPECT_EQ(Open(L"\\\\.\\NUL").kind, FileKind::kDevice);
  EXPECT_EQ(runtime_files::PortOfDataFile(Open(L"\\\\.\\NUL")), 0);

  std::ofstream(Path(L"target").c_str()) << "8080";
  if (CreateSymbolicLinkW(Path(L"port").c_str(), Path(L"target").c_str(), 0)) {
    // Windows opens the link itself (a reparse point); Wine's links cannot be opened at all.
    const runtime_files::DataFile link = Open(Path(L"port"));
    EXPECT_NE(link.kind, FileKind::kRegular);
    EXPECT_EQ(runtime_files::PortOfDataFile(link), 0);
  }
}

}  // namespace
