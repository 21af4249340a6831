#include "host/command_line.h"

#include <string_view>

namespace vexa::host {
namespace {

bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool WantsOwnConsole(const std::vector<std::wstring>& arguments) {
  for (const auto& argument : arguments) {
    if (EqualsIgnoringAsciiCase(argument, L"--verbose") || EqualsIgnoringAsciiCase(argument, L"-v")) {
      return true;
    }
  }
  return false;
}

}  // namespace vexa::host
