#pragma once
// The decisions behind the build-configuration accessors, as plain functions over the
// setting values and an Environment, so that every rule can be checked with a table.
// None of them reports an error: whatever cannot be read falls back to a default.
#include <string>
#include <string_view>

#include "helper/buildconfig/environment.h"

namespace buildconfig {

inline constexpr int kFallbackListenPort = 57777;
inline constexpr const char* kFallbackProgramData = "C:\\ProgramData";
inline constexpr const char* kListenHost = "127.0.0.1";

// Leading and trailing ASCII white space removed.
std::string trimSpace(std::string_view text);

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
int parsePort(std::string_view text);

// The default port: `DefaultListenPort` if it is a valid port, else 57777.
int defaultListenPort(std::string_view defaultListenPortSetting);

// The port of the "port" file in `dataDir`, or 0 when missing or invalid.
int listenPortFromFile(const Environment& env, const std::string& dataDir, char sep = kPathSeparator);

// True when `ForceTunMode`, trimmed, is "true" in any case.
bool forceTunModeEnabled(std::string_view forceTunModeSetting);

// Tunnel mode from the setting and the flag files of `dataDir`.
bool tunModeSelected(std::string_view forceTunModeSetting, const Environment& env, const std::string& dataDir,
                     char sep = kPathSeparator);

// The first two dotted parts of an IPv4 address ("172.31.0.1" -> "172.31"); an address
// with fewer than two parts comes back unchanged.
std::string ipv4Prefix(std::string_view address);

}  // namespace buildconfig
