// The environment of a Linux process (the native build, used by tests and tools).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "helper/runtime_files/environment.h"

namespace vexa::helper::runtime_files {
namespace {

// Closes the descriptor on every return path of OpenDataFile; a negative value means there is
// nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISFIFO(mode)) return FileKind::kPipe;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::kDevice;
  // A link is only seen through lstat after a failed open, since O_NOFOLLOW never yields a
  // descriptor for a link.
  if (S_ISLNK(mode)) return FileKind::kLink;
  return FileKind::kOther;
}

class PosixEnvironment final : public Environment {
 public:
  std::string Get(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
  }
  void Set(const std::string& name, const std::string& value) override { ::setenv(name.c_str(), value.c_str(), 1); }
  std::string UserProfileDir() const override { return Get("HOME"); }

  DataFile OpenDataFile(const std::string& path, size_t max_content) const override {
    DataFile file;
    // O_NOFOLLOW: a link at the end is not followed; O_NONBLOCK: opening a FIFO or a
    // device returns at once instead of waiting for the other side.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.Get() < 0) {
      // ENOTDIR means a component of the path is not a folder, so the file cannot be there.
      if (errno == ENOENT || errno == ENOTDIR) {
        file.kind = FileKind::kMissing;
      } else {
        // Any other failure, such as ELOOP from O_NOFOLLOW on a link, is classified with lstat,
        // which examines the entry without following it.
        struct stat link {};
        file.kind = ::lstat(path.c_str(), &link) == 0 ? KindOf(link.st_mode) : FileKind::kUnreadable;
        // A regular file or folder that could not be opened is reported unreadable, so it neither
        // counts as a flag nor supplies a port.
        if (file.kind == FileKind::kRegular || file.kind == FileKind::kDirectory) file.kind = FileKind::kUnreadable;
      }
      return file;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
      file.kind = FileKind::kUnreadable;
      return file;
    }
    file.kind = KindOf(st.st_mode);
    // Non-regular kinds and flag checks, which pass max_content 0, stop here with only the kind
    // set.
    if (file.kind != FileKind::kRegular || max_content == 0) return file;
    // The owner is recorded before the size check, so a file that is too large still reports it.
    file.owner = std::to_string(st.st_uid);
    // Example: a 300-byte file against the 256-byte cap is marked too large without being read.
    if (static_cast<unsigned long long>(st.st_size) > max_content) {
      file.too_large = true;
      return file;
    }
    std::string content;
    char buffer[512];
    for (;;) {
      ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
      // EINTR retries the read; any other error makes the file unreadable and drops what was read
      // so far.
      if (n < 0) {
        if (errno == EINTR) continue;
        file.kind = FileKind::kUnreadable;
        return file;
      }
      if (n == 0) break;
      content.append(buffer, static_cast<size_t>(n));
      // The size from fstat can be stale, so growth between fstat and the reads is bounded here
      // too, leaving content unset.
      if (content.size() > max_content) {  // grew while being read
        file.too_large = true;
        return file;
      }
    }
    file.content = std::move(content);
    return file;
  }
};

}  // namespace

Environment& SystemEnvironment() {
  static PosixEnvironment env;
  return env;
}

}  // namespace vexa::helper::runtime_files
