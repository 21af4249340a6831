#pragma once
// The decisions behind the build-configuration accessors, as plain functions over the
// setting values and an Environment, so that every rule can be checked with a table.
// None of them reports an error: whatever cannot be read falls back to a default.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper/runtime_files/data_dir.h"
#include "helper/runtime_files/environment.h"

namespace vexa::helper::runtime_files {

inline constexpr int kFallbackListenPort = 57777;
inline constexpr const char* kFallbackProgramData = "C:\\ProgramData";
// A port file holds a port number and white space: anything longer is not read.
inline constexpr size_t kMaxPortFileSize = 256;

// The data-directory files.
inline constexpr const char* kPortFile = "port";
inline constexpr const char* kTunModeFlag = "isTunMode";
inline constexpr const char* kSystemProxyDisabledFlag = "disabledSystemProxy";
inline constexpr const char* kTunDisabledFlag = "disabledTun";
inline constexpr const char* kTunDnsDisabledFlag = "disabledTunDns";

// Case-insensitive replace-all; matches never overlap and the replacement is not scanned
// again. Text that is not replaced keeps its case. An empty pattern changes nothing.
std::string replaceFold(std::string_view text, std::string_view pattern, std::string_view replacement);

// Lexical clean of a path whose separator is `sep`: repeated separators collapse, "."
// elements go, ".." removes the element before it (never the root or a drive/share).
std::string cleanPath(std::string_view path, char sep = kPathSeparator);

// Joins folder and name with one separator and cleans the result.
std::string joinPath(std::string_view dir, std::string_view name, char sep = kPathSeparator);

// The ProgramData folder: the variable "ProgramData", or C:\ProgramData when empty.
std::string programDataDir(const Environment& env);

// The user's home folder: the system's profile folder, else the variable "HOME".
std::string userHomeDir(const Environment& env);

// The roaming application-data folder: "APPDATA", else <home>\AppData\Roaming, else "".
std::string appDataDir(const Environment& env, char sep = kPathSeparator);

// ProgramData joined with `dataDirName`.
std::string defaultDataDir(const Environment& env, std::string_view dataDirName, char sep = kPathSeparator);

// Expands the placeholders %programdata% and %appdata% (any case) of a path template
// written with "/" or the platform separator, then cleans the result.
std::string expandConfigPath(std::string_view configPath, const Environment& env, char sep = kPathSeparator);

// The data directory for a `ConfigPath` template; a blank template means the default.
std::string resolveDataDir(std::string_view configPath, std::string_view dataDirName, const Environment& env,
                           char sep = kPathSeparator);

// A port number 1..65535 from text (white space around it ignored, optional sign), or 0.
// Stricter than the host's reading of the core's own port file (host/os_integration/
// core_port.h says why the two differ): anything besides the number rejects the file.
int parsePort(std::string_view text);

// The default port: `DefaultListenPort` if it is a valid port, else 57777.
int defaultListenPort(std::string_view defaultListenPortSetting);

// A flag file counts when it is a regular file or a folder on disk; a link, pipe, device,
// anything else and whatever cannot be examined count as absent.
bool flagPresent(const DataFile& file);

// The port of a port file: a regular file within the size cap holding a valid port;
// 0 otherwise.
int portOfDataFile(const DataFile& file);

// Kinds that are not disk files at all; such a file is reported when it appears.
bool isNonDiskKind(FileKind kind);
const char* fileKindName(FileKind kind);

// Reports each change of a data-directory file to a kind that is not a disk file once:
// note() gives the line to log when `path` turns into such a kind, and nothing while it
// stays that way or when it is a disk file (which re-arms the report). Thread-safe.
class DataFileWarnings {
 public:
  std::optional<std::string> note(const std::string& path, FileKind kind);

 private:
  std::mutex mu_;
  std::map<std::string, FileKind> reported_;  // under mu_
};

// Opens a data-directory file and reports a non-disk kind through `warnings` and `log`.
DataFile openDataFile(const Environment& env, const std::string& path, size_t maxContent, DataFileWarnings& warnings,
                      const std::function<void(const std::string&)>& log);

// The port of the "port" file in `dataDir`, or 0 when missing or invalid.
int listenPortFromFile(const Environment& env, const std::string& dataDir, char sep = kPathSeparator);

// True when `ForceTunMode`, trimmed, is "true" in any case.
bool forceTunModeEnabled(std::string_view forceTunModeSetting);

// Tunnel mode from the setting and the two flags.
bool tunModeSelected(std::string_view forceTunModeSetting, bool isTunModeFlag, bool disabledTunFlag);

// Tunnel mode from the setting and the flag files of `dataDir`.
bool tunModeSelected(std::string_view forceTunModeSetting, const Environment& env, const std::string& dataDir,
                     char sep = kPathSeparator);

// One reading of `dataDir`: each of the five files opened once. The port falls back to
// `DefaultListenPort` (then 57777); the owner is kept only when the port came from the file.
DataDirReading readDataDir(std::string_view forceTunModeSetting, std::string_view defaultListenPortSetting,
                           const Environment& env, const std::string& dataDir, DataFileWarnings& warnings,
                           const std::function<void(const std::string&)>& log, char sep = kPathSeparator);

// The first two dotted parts of an IPv4 address ("172.31.0.1" -> "172.31"); an address
// with fewer than two parts comes back unchanged.
std::string ipv4Prefix(std::string_view address);

}  // namespace vexa::helper::runtime_files
