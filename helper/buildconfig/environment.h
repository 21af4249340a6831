#pragma once
// The part of the machine that the build-configuration accessors and the logging set-up
// read: environment variables and the presence and content of files. The process uses
// the real system; tests install a fake with SetEnvironmentForTesting.
#include <memory>
#include <optional>
#include <string>

namespace buildconfig {

class Environment {
 public:
  virtual ~Environment() = default;
  // The value of an environment variable; empty when unset.
  virtual std::string Get(const std::string& name) const = 0;
  // Sets an environment variable of this process.
  virtual void Set(const std::string& name, const std::string& value) = 0;
  // The current user's profile folder as the system reports it; empty when unknown.
  virtual std::string UserProfileDir() const = 0;
  // The whole content of a file, or nothing when it cannot be read.
  virtual std::optional<std::string> ReadFile(const std::string& path) const = 0;
  // True when the attributes of a file or folder can be read.
  virtual bool Exists(const std::string& path) const = 0;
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

}  // namespace buildconfig
