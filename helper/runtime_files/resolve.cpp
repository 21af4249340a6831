/*
 * Resolves the service's data directory from a path template and the environment, and turns the
 * data-directory files into a DataDirReading. Paths are handled as text with a given separator:
 * replaceFold expands placeholders, VolumeLength splits off a drive or share, and CleanPath, used
 * by JoinPath, normalizes the rest. ReadDataDir opens the port file and the four flag files
 * through OpenDataFile, which passes each kind to a DataFileWarnings so that a non-disk entry is
 * logged once per change. It then derives the port and tunnel mode, with unreadable or invalid
 * input falling back to defaults.
 */
#include "helper/runtime_files/resolve.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "common/text.h"

namespace vexa::helper::runtime_files {
namespace {

using vexa::text::ToLowerAscii;
using vexa::text::TrimSpace;

bool IsSep(char c, char sep) { return c == sep; }

// Length of the volume part of a path: "C:" or a share "\\host\share".
size_t VolumeLength(std::string_view path, char sep) {
  // A drive letter: "C:\x" gives 2, leaving "\x" as the rooted rest.
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) return 2;
  // Example: "\\host\share\dir" gives 12, the length of "\\host\share"; shares are only recognised
  // with a backslash separator.
  if (sep == '\\' && path.size() > 2 && IsSep(path[0], sep) && IsSep(path[1], sep) && !IsSep(path[2], sep)) {
    size_t host_end = path.find(sep, 2);
    // An incomplete share such as "\\host", "\\host\" or "\\host\\x" gives no volume, and the
    // whole path is the rest.
    if (host_end == std::string_view::npos || host_end + 1 >= path.size() || IsSep(path[host_end + 1], sep)) {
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
    // A match needs pattern.size() characters left; testing this first also keeps text[i + k] in
    // range.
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

std::string CleanPath(std::string_view path, char sep) {
  size_t vol_len = VolumeLength(path, sep);
  std::string volume(path.substr(0, vol_len));
  std::string_view rest = path.substr(vol_len);
  // Rootedness is judged after the volume, so "C:\x" is rooted and "C:x" is not.
  bool rooted = !rest.empty() && IsSep(rest[0], sep);

  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i], sep)) ++i;
    size_t start = i;
    while (i < rest.size() && !IsSep(rest[i], sep)) ++i;
    std::string_view part = rest.substr(start, i - start);
    // Empty parts, which come from repeated or trailing separators, are dropped along with "."
    // parts.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the last real element. At the top of a rooted path it is dropped, while a
      // relative path keeps it: "a/../../b" becomes "../b" and "/../b" becomes "/b".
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
  // Nothing after the volume gives ".", so "" becomes "." and "C:" becomes "C:."; a rooted path
  // already added its separator, so "\" stays "\".
  if (out.size() == volume.size()) out.push_back('.');
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name, char sep) {
  // An empty folder yields just the cleaned name, rather than a leading separator that would root
  // it.
  if (dir.empty()) return CleanPath(name, sep);
  std::string joined(dir);
  joined.push_back(sep);
  joined.append(name);
  return CleanPath(joined, sep);
}

std::string ProgramDataDir(const Environment& env) {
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
  // Without a home folder the result is empty, so %appdata% expands to empty text.
  if (home.empty()) return {};
  return JoinPath(JoinPath(home, "AppData", sep), "Roaming", sep);
}

std::string defaultDataDir(const Environment& env, std::string_view data_dir_name, char sep) {
  return JoinPath(ProgramDataDir(env), data_dir_name, sep);
}

std::string expandConfigPath(std::string_view config_path, const Environment& env, char sep) {
  std::string path(config_path);
  for (char& c : path) {
    // Converting '/' first lets one template serve both platforms; the values inserted afterwards
    // keep their own separators.
    if (c == '/') c = sep;
  }
  // Both folder values are computed on every call, even when the template has no placeholder.
  path = replaceFold(path, "%programdata%", ProgramDataDir(env));
  path = replaceFold(path, "%appdata%", appDataDir(env, sep));
  return CleanPath(path, sep);
}

std::string ResolveDataDir(std::string_view config_path, std::string_view data_dir_name, const Environment& env,
                           char sep) {
  const std::string_view trimmed = TrimSpace(config_path);
  // A template of only white space counts as blank, and the trimmed text is what gets expanded.
  if (trimmed.empty()) return defaultDataDir(env, data_dir_name, sep);
  return expandConfigPath(trimmed, env, sep);
}

int ParsePort(std::string_view text) {
  std::string_view digits = TrimSpace(text);
  bool negative = false;
  // Example: " +80 " trims to "+80" and parses as 80; "-80" parses and is then rejected by the
  // range check, giving 0.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Exactly one optional sign: from_chars would take a second "-" as the number's own.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return 0;
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Trailing text such as "80x" or "80 80" stops the parse short and rejects the whole value; a
  // number too large for long long sets an error code.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  if (negative) value = -value;
  // 0 doubles as "no port", so an input of 0 and one of 65536 both return 0.
  return (value >= 1 && value <= 65535) ? static_cast<int>(value) : 0;
}

int defaultListenPort(std::string_view default_listen_port_setting) {
  int port = ParsePort(default_listen_port_setting);
  // An invalid setting, including an empty one, falls back to 57777.
  return port != 0 ? port : kFallbackListenPort;
}

bool FlagPresent(const DataFile& file) { return file.kind == FileKind::kRegular || file.kind == FileKind::kDirectory; }

int PortOfDataFile(const DataFile& file) {
  // Each guarded case leaves content unset, so a missing, non-regular or oversize file yields 0
  // and the caller uses the default.
  if (file.kind != FileKind::kRegular || file.too_large || !file.content) return 0;
  return ParsePort(*file.content);
}

bool IsNonDiskKind(FileKind kind) {
  return kind == FileKind::kLink || kind == FileKind::kPipe || kind == FileKind::kDevice || kind == FileKind::kOther;
}

const char* FileKindName(FileKind kind) {
  switch (kind) {
    case FileKind::kMissing:
      return "missing";
    case FileKind::kRegular:
      return "regular file";
    case FileKind::kDirectory:
      return "folder";
    case FileKind::kLink:
      return "link or reparse point";
    case FileKind::kPipe:
      return "pipe";
    case FileKind::kDevice:
      return "device";
    case FileKind::kOther:
      return "object that is not a disk file";
    case FileKind::kUnreadable:
      return "unreadable entry";
  }
  return "?";
}

std::optional<std::string> DataFileWarnings::Note(const std::string& path, FileKind kind) {
  std::lock_guard lock(mu_);
  // A disk kind or a missing or unreadable entry clears the path's record, so a later non-disk
  // kind is reported again.
  if (!IsNonDiskKind(kind)) {
    reported_.erase(path);
    return std::nullopt;
  }
  // try_emplace inserts on first sight; a repeat of the same kind stays silent, while a different
  // non-disk kind, such as a link turning into a pipe, is reported and stored.
  auto [it, inserted] = reported_.try_emplace(path, kind);
  if (!inserted && it->second == kind) return std::nullopt;
  it->second = kind;
  return "data directory: " + path + " is a " + FileKindName(kind) + ", not a disk file; it counts as absent";
}

DataFile OpenDataFile(const Environment& env, const std::string& path, size_t max_content, DataFileWarnings& warnings,
                      const std::function<void(const std::string&)>& log) {
  DataFile file = env.OpenDataFile(path, max_content);
  // The warning state is updated even when there is no log, so a null log only loses the line, not
  // the once-per-change record.
  if (auto line = warnings.Note(path, file.kind); line && log) log(*line);
  return file;
}

int listenPortFromFile(const Environment& env, const std::string& data_dir, char sep) {
  // Opens the file on env directly, so unlike ReadDataDir it neither updates warnings nor logs.
  return PortOfDataFile(env.OpenDataFile(JoinPath(data_dir, kPortFile, sep), kMaxPortFileSize));
}

bool forceTunModeEnabled(std::string_view force_tun_mode_setting) {
  // " true " and "TRUE" enable it; "1" or "yes" do not.
  return vexa::text::EqualsIgnoringAsciiCase(TrimSpace(force_tun_mode_setting), "true");
}

bool TunModeSelected(std::string_view force_tun_mode_setting, bool is_tun_mode_flag, bool disabled_tun_flag) {
  // When forced, the tunnel is on unless "disabledTun" exists and "isTunMode" is ignored;
  // otherwise only "isTunMode" decides. Example: forced with both flags present gives false.
  return forceTunModeEnabled(force_tun_mode_setting) ? !disabled_tun_flag : is_tun_mode_flag;
}

bool TunModeSelected(std::string_view force_tun_mode_setting, const Environment& env, const std::string& data_dir,
                     char sep) {
  // Only the flag that the setting consults is opened.
  if (forceTunModeEnabled(force_tun_mode_setting))
    return !FlagPresent(env.OpenDataFile(JoinPath(data_dir, kTunDisabledFlag, sep), 0));
  return FlagPresent(env.OpenDataFile(JoinPath(data_dir, kTunModeFlag, sep), 0));
}

DataDirReading ReadDataDir(std::string_view force_tun_mode_setting, std::string_view default_listen_port_setting,
                           const Environment& env, const std::string& data_dir, DataFileWarnings& warnings,
                           const std::function<void(const std::string&)>& log, char sep) {
  // Every file goes through OpenDataFile, so each of the five is checked against the warnings and
  // logged once per change.
  auto open = [&](const char* name, size_t max_content) {
    return OpenDataFile(env, JoinPath(data_dir, name, sep), max_content, warnings, log);
  };
  DataDirReading reading;
  // Only the port file is read for content; flags pass 0, so only their kind is examined.
  const DataFile port_file = open(kPortFile, kMaxPortFileSize);
  reading.port = PortOfDataFile(port_file);
  // A port of 0 means the file gave nothing usable; the owner is then dropped, since the port
  // comes from the setting.
  if (reading.port != 0) {
    reading.port_file_owner = port_file.owner;
  } else {
    reading.port = defaultListenPort(default_listen_port_setting);
  }
  // Every flag is opened even when the setting makes it irrelevant, so each non-disk entry is
  // still logged; TunModeSelected receives the results as booleans.
  const bool is_tun_mode_flag = FlagPresent(open(kTunModeFlag, 0));
  reading.system_proxy_disabled = FlagPresent(open(kSystemProxyDisabledFlag, 0));
  reading.tun_disabled = FlagPresent(open(kTunDisabledFlag, 0));
  reading.tun_dns_disabled = FlagPresent(open(kTunDnsDisabledFlag, 0));
  reading.is_tun_mode = TunModeSelected(force_tun_mode_setting, is_tun_mode_flag, reading.tun_disabled);
  return reading;
}

std::string ipv4Prefix(std::string_view address) {
  const std::string_view trimmed = TrimSpace(address);
  size_t first = trimmed.find('.');
  if (first == std::string_view::npos) return std::string(trimmed);
  size_t second = trimmed.find('.', first + 1);
  // Without a second dot, substr to npos keeps the rest: "10.1" stays "10.1", while "10.1.2"
  // becomes "10.1".
  return std::string(trimmed.substr(0, second));
}

}  // namespace vexa::helper::runtime_files
