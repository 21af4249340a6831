#include "helper/runtime_files/resolve.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "common/text.h"

namespace vexa::helper::runtime_files {
namespace {

using vexa::text::ToLowerAscii;
using vexa::text::TrimSpace;

bool isSep(char c, char sep) { return c == sep; }

// Length of the volume part of a path: "C:" or a share "\\host\share".
size_t volumeLength(std::string_view path, char sep) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) return 2;
  if (sep == '\\' && path.size() > 2 && isSep(path[0], sep) && isSep(path[1], sep) && !isSep(path[2], sep)) {
    size_t host_end = path.find(sep, 2);
    if (host_end == std::string_view::npos || host_end + 1 >= path.size() || isSep(path[host_end + 1], sep)) {
      return 0;  // not a complete share name: treat as a rooted path
    }
    size_t share_end = path.find(sep, host_end + 1);
    return share_end == std::string_view::npos ? path.size() : share_end;
  }
  return 0;
}

}  // namespace

std::string replaceFold(std::string_view text, std::string_view pattern, std::string_view replacement) {
  if (pattern.empty()) return std::string(text);
  std::string lowered_pattern(pattern);
  for (char& c : lowered_pattern) c = ToLowerAscii(c);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool match = text.size() - i >= pattern.size();
    for (size_t k = 0; match && k < pattern.size(); ++k) match = ToLowerAscii(text[i + k]) == lowered_pattern[k];
    if (match) {
      out.append(replacement);
      i += pattern.size();
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::string cleanPath(std::string_view path, char sep) {
  size_t vol_len = volumeLength(path, sep);
  std::string volume(path.substr(0, vol_len));
  std::string_view rest = path.substr(vol_len);
  bool rooted = !rest.empty() && isSep(rest[0], sep);

  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i], sep)) ++i;
    size_t start = i;
    while (i < rest.size() && !isSep(rest[i], sep)) ++i;
    std::string_view part = rest.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }

  std::string out = volume;
  if (rooted) out.push_back(sep);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(sep);
    out.append(parts[k]);
  }
  if (out.size() == volume.size()) out.push_back('.');
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name, char sep) {
  if (dir.empty()) return cleanPath(name, sep);
  std::string joined(dir);
  joined.push_back(sep);
  joined.append(name);
  return cleanPath(joined, sep);
}

std::string programDataDir(const Environment& env) {
  std::string dir = env.Get("ProgramData");
  return dir.empty() ? std::string(kFallbackProgramData) : dir;
}

std::string userHomeDir(const Environment& env) {
  std::string home = env.UserProfileDir();
  return home.empty() ? env.Get("HOME") : home;
}

std::string appDataDir(const Environment& env, char sep) {
  std::string dir = env.Get("APPDATA");
  if (!dir.empty()) return dir;
  std::string home = userHomeDir(env);
  if (home.empty()) return {};
  return joinPath(joinPath(home, "AppData", sep), "Roaming", sep);
}

std::string defaultDataDir(const Environment& env, std::string_view dataDirName, char sep) {
  return joinPath(programDataDir(env), dataDirName, sep);
}

std::string expandConfigPath(std::string_view configPath, const Environment& env, char sep) {
  std::string path(configPath);
  for (char& c : path) {
    if (c == '/') c = sep;
  }
  path = replaceFold(path, "%programdata%", programDataDir(env));
  path = replaceFold(path, "%appdata%", appDataDir(env, sep));
  return cleanPath(path, sep);
}

std::string resolveDataDir(std::string_view configPath, std::string_view dataDirName, const Environment& env,
                           char sep) {
  const std::string_view trimmed = TrimSpace(configPath);
  if (trimmed.empty()) return defaultDataDir(env, dataDirName, sep);
  return expandConfigPath(trimmed, env, sep);
}

int parsePort(std::string_view text) {
  std::string_view digits = TrimSpace(text);
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Exactly one optional sign: from_chars would take a second "-" as the number's own.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return 0;
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  if (negative) value = -value;
  return (value >= 1 && value <= 65535) ? static_cast<int>(value) : 0;
}

int defaultListenPort(std::string_view defaultListenPortSetting) {
  int port = parsePort(defaultListenPortSetting);
  return port != 0 ? port : kFallbackListenPort;
}

bool flagPresent(const DataFile& file) { return file.kind == FileKind::Regular || file.kind == FileKind::Directory; }

int portOfDataFile(const DataFile& file) {
  if (file.kind != FileKind::Regular || file.tooLarge || !file.content) return 0;
  return parsePort(*file.content);
}

bool isNonDiskKind(FileKind kind) {
  return kind == FileKind::Link || kind == FileKind::Pipe || kind == FileKind::Device || kind == FileKind::Other;
}

const char* fileKindName(FileKind kind) {
  switch (kind) {
    case FileKind::Missing:
      return "missing";
    case FileKind::Regular:
      return "regular file";
    case FileKind::Directory:
      return "folder";
    case FileKind::Link:
      return "link or reparse point";
    case FileKind::Pipe:
      return "pipe";
    case FileKind::Device:
      return "device";
    case FileKind::Other:
      return "object that is not a disk file";
    case FileKind::Unreadable:
      return "unreadable entry";
  }
  return "?";
}

std::optional<std::string> DataFileWarnings::note(const std::string& path, FileKind kind) {
  std::lock_guard lock(mu_);
  if (!isNonDiskKind(kind)) {
    reported_.erase(path);
    return std::nullopt;
  }
  auto [it, inserted] = reported_.try_emplace(path, kind);
  if (!inserted && it->second == kind) return std::nullopt;
  it->second = kind;
  return "data directory: " + path + " is a " + fileKindName(kind) + ", not a disk file; it counts as absent";
}

DataFile openDataFile(const Environment& env, const std::string& path, size_t maxContent, DataFileWarnings& warnings,
                      const std::function<void(const std::string&)>& log) {
  DataFile file = env.OpenDataFile(path, maxContent);
  if (auto line = warnings.note(path, file.kind); line && log) log(*line);
  return file;
}

int listenPortFromFile(const Environment& env, const std::string& dataDir, char sep) {
  return portOfDataFile(env.OpenDataFile(joinPath(dataDir, kPortFile, sep), kMaxPortFileSize));
}

bool forceTunModeEnabled(std::string_view forceTunModeSetting) {
  return vexa::text::EqualsIgnoringAsciiCase(TrimSpace(forceTunModeSetting), "true");
}

bool tunModeSelected(std::string_view forceTunModeSetting, bool isTunModeFlag, bool disabledTunFlag) {
  return forceTunModeEnabled(forceTunModeSetting) ? !disabledTunFlag : isTunModeFlag;
}

bool tunModeSelected(std::string_view forceTunModeSetting, const Environment& env, const std::string& dataDir,
                     char sep) {
  // Only the flag that the setting consults is opened.
  if (forceTunModeEnabled(forceTunModeSetting))
    return !flagPresent(env.OpenDataFile(joinPath(dataDir, kTunDisabledFlag, sep), 0));
  return flagPresent(env.OpenDataFile(joinPath(dataDir, kTunModeFlag, sep), 0));
}

DataDirReading readDataDir(std::string_view forceTunModeSetting, std::string_view defaultListenPortSetting,
                           const Environment& env, const std::string& dataDir, DataFileWarnings& warnings,
                           const std::function<void(const std::string&)>& log, char sep) {
  auto open = [&](const char* name, size_t maxContent) {
    return openDataFile(env, joinPath(dataDir, name, sep), maxContent, warnings, log);
  };
  DataDirReading reading;
  const DataFile portFile = open(kPortFile, kMaxPortFileSize);
  reading.port = portOfDataFile(portFile);
  if (reading.port != 0) {
    reading.portFileOwner = portFile.owner;
  } else {
    reading.port = defaultListenPort(defaultListenPortSetting);
  }
  const bool isTunModeFlag = flagPresent(open(kTunModeFlag, 0));
  reading.systemProxyDisabled = flagPresent(open(kSystemProxyDisabledFlag, 0));
  reading.tunDisabled = flagPresent(open(kTunDisabledFlag, 0));
  reading.tunDnsDisabled = flagPresent(open(kTunDnsDisabledFlag, 0));
  reading.isTunMode = tunModeSelected(forceTunModeSetting, isTunModeFlag, reading.tunDisabled);
  return reading;
}

std::string ipv4Prefix(std::string_view address) {
  const std::string_view trimmed = TrimSpace(address);
  size_t first = trimmed.find('.');
  if (first == std::string_view::npos) return std::string(trimmed);
  size_t second = trimmed.find('.', first + 1);
  return std::string(trimmed.substr(0, second));
}

}  // namespace vexa::helper::runtime_files
