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
std::string CleanPath(std::string_view path, char sep = kPathSeparator);

// Joins folder and name with one separator and cleans the result.
std::string JoinPath(std::string_view dir, std::string_view name, char sep = kPathSeparator);

// The ProgramData folder: the variable "ProgramData", or C:\ProgramData when empty.
std::string ProgramDataDir(const Environment& env);

// The user's home folder: the system's profile folder, else the variable "HOME".
std::string userHomeDir(const Environment& env);

// The roaming application-data folder: "APPDATA", else <home>\AppData\Roaming, else "".
std::string appDataDir(const Environment& env, char sep = kPathSeparator);

// ProgramData joined with `data_dir_name`.
std::string defaultDataDir(const Environment& env, std::string_view data_dir_name, char sep = kPathSeparator);

// Expands the placeholders %programdata% and %appdata% (any case) of a path template
// written with "/" or the platform separator, then cleans the result.
std::string expandConfigPath(std::string_view config_path, const Environment& env, char sep = kPathSeparator);

// The data directory for a `ConfigPath` template; a blank template means the default.
std::string ResolveDataDir(std::string_view config_path, std::string_view data_dir_name, const Environment& env,
                           char sep = kPathSeparator);

// A port number 1..65535 from text (white space around it ignored, optional sign), or 0.
// Stricter than the host's reading of the core's own port file (host/os_integration/
// core_port.h says why the two differ): anything besides the number rejects the file.
int ParsePort(std::string_view text);

// The default port: `DefaultListenPort` if it is a valid port, else 57777.
int defaultListenPort(std::string_view default_listen_port_setting);

// A flag file counts when it is a regular file or a folder on disk; a link, pipe, device,
// anything else and whatever cannot be examined count as absent.
bool FlagPresent(const DataFile& file);

// The port of a port file: a regular file within the size cap holding a valid port;
// 0 otherwise.
int PortOfDataFile(const DataFile& file);

// Kinds that are not disk files at all; such a file is reported when it appears.
bool IsNonDiskKind(FileKind kind);
const char* FileKindName(FileKind kind);

// Reports each change of a data-directory file to a kind that is not a disk file once:
// note() gives the line to log when `path` turns into such a kind, and nothing while it
// stays that way or when it is a disk file (which re-arms the report). Thread-safe.
class DataFileWarnings {
 public:
  std::optional<std::string> Note(const std::string& path, FileKind kind);

 private:
  std::mutex mu_;
  std::map<std::string, FileKind> reported_;  // under mu_
};

// Opens a data-directory file and reports a non-disk kind through `warnings` and `log`.
DataFile OpenDataFile(const Environment& env, const std::string& path, size_t max_content, DataFileWarnings& warnings,
                      const std::function<void(const std::string&)>& log);

// The port of the "port" file in `data_dir`, or 0 when missing or invalid.
int listenPortFromFile(const Environment& env, const std::string& data_dir, char sep = kPathSeparator);

// True when `ForceTunMode`, trimmed, is "true" in any case.
bool forceTunModeEnabled(std::string_view force_tun_mode_setting);

// Tunnel mode from the setting and the two flags.
bool TunModeSelected(std::string_view force_tun_mode_setting, bool is_tun_mode_flag, bool disabled_tun_flag);

// Tunnel mode from the setting and the flag files of `data_dir`.
bool TunModeSelected(std::string_view force_tun_mode_setting, const Environment& env, const std::string& data_dir,
                     char sep = kPathSeparator);

// One reading of `data_dir`: each of the five files opened once. The port falls back to
// `DefaultListenPort` (then 57777); the owner is kept only when the port came from the file.
DataDirReading ReadDataDir(std::string_view force_tun_mode_setting, std::string_view default_listen_port_setting,
                           const Environment& env, const std::string& data_dir, DataFileWarnings& warnings,
                           const std::function<void(const std::string&)>& log, char sep = kPathSeparator);

// The first two dotted parts of an IPv4 address ("172.31.0.1" -> "172.31"); an address
// with fewer than two parts comes back unchanged.
std::string ipv4Prefix(std::string_view address);

}  // namespace vexa::helper::runtime_files
