#pragma once
// The part of the machine that the build-configuration accessors and the logging set-up
// read: environment variables and the files of the data directory. The process uses the
// real system; tests install a fake with SetEnvironmentForTesting.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace vexa::helper::runtime_files {

// What a data-directory path names, as seen without following a link at its end.
enum class FileKind {
  kMissing,     // nothing there
  kRegular,     // a regular file on disk
  kDirectory,   // a folder on disk
  kLink,        // a symbolic link, junction or other reparse point
  kPipe,        // a named pipe or FIFO
  kDevice,      // a character or block device
  kOther,       // anything else (a socket, an object of another kind)
  kUnreadable,  // there, but it could not be opened or examined
};

// One data-directory file as opened once: its kind and, for a regular file when asked
// for, its content and its owner.
struct DataFile {
  FileKind kind = FileKind::kMissing;
  // The whole content of a regular file, when it was asked for and is at most the cap.
  std::optional<std::string> content;
  bool too_large = false;  // a regular file larger than the cap: its content was not read
  // The account owning the file (SID text on Windows, uid on Linux), when asked for.
  std::optional<std::string> owner;
};

class Environment {
 public:
  virtual ~Environment() = default;
  // The value of an environment variable; empty when unset.
  virtual std::string Get(const std::string& name) const = 0;
  // Sets an environment variable of this process.
  virtual void Set(const std::string& name, const std::string& value) = 0;
  // The current user's profile folder as the system reports it; empty when unknown.
  virtual std::string UserProfileDir() const = 0;
  // Opens `path` once without following a link at its end and without blocking on
  // anything but a disk file. For a regular file with `max_content` > 0 it reads the
  // content (if at most `max_content` bytes) and the owner; a link, pipe or device is
  // never read.
  virtual DataFile OpenDataFile(const std::string& path, size_t max_content) const = 0;
};

// The system environment of this platform.
Environment& SystemEnvironment();

// The environment every accessor uses: the system one unless a test replaced it.
Environment& CurrentEnvironment();

// Replaces the environment the accessors use (nullptr restores the system one). The
// caller keeps ownership and must keep the object alive until it restores the system one.
void SetEnvironmentForTesting(Environment* environment);

// Path separator of this platform's file names ("\" on Windows, "/" elsewhere).
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

}  // namespace vexa::helper::runtime_files
