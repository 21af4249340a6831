/*
 * Loads DLLs with an explicit search scope and binds their exports, turning each Win32 failure
 * into a vexa error that names the library or export. RestrictDllSearch narrows the process-wide
 * default search to System32 and drops the current directory. LoadSystemLibrary loads by bare name
 * from System32. LoadAppLibrary builds a full path from ExecutableFolder, which in turn trims the
 * file name off ModulePath of the running executable. Each loaded handle is wrapped in a Module
 * that keeps the name for the messages of Address.
 */
#include "helper/platform/system_library.h"

#include <string>

#include "common/utf.h"
#include "helper/platform/win_error.h"

namespace vexa::helper::platform {
namespace {

// A name that cannot be converted to UTF-8 shows as "?" in messages instead of making the error
// path fail.
std::string Narrow(const std::wstring& text) { return vexa::WideToUtf8(text).value_or("?"); }

vexa::Error LastError(const std::string& what) { return LastWinError(what); }

vexa::Result<Module> Load(const wchar_t* name, DWORD flags) {
  HMODULE module = LoadLibraryExW(name, nullptr, flags);
  if (module == nullptr) return LastError("load " + Narrow(name));
  return Module(module, name);
}

}  // namespace

vexa::Status RestrictDllSearch() {
  // The default set here applies only to loads made after this call.
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return LastError("restrict library search");
  if (!SetDllDirectoryW(L"")) return LastError("remove current directory from library search");
  return vexa::Status::Ok();
}

vexa::Result<FARPROC> Module::Address(const char* function) const {
  const std::string what = "bind " + Narrow(name_) + "!" + function;
  if (!module_) return vexa::Error{what + ": library not loaded", ERROR_MOD_NOT_FOUND};
  FARPROC address = GetProcAddress(module_.get(), function);
  if (address == nullptr) return LastError(what);
  return address;
}

vexa::Result<Module> LoadSystemLibrary(const wchar_t* name) { return Load(name, LOAD_LIBRARY_SEARCH_SYSTEM32); }

vexa::Result<Module> LoadAppLibrary(const wchar_t* name) {
  auto folder = ExecutableFolder();
  if (!folder) return folder.error().Wrap("load " + Narrow(name));
  const std::wstring path = *folder + L"\\" + name;
  // The full path pins the file to the executable's folder; the System32 flag governs where that
  // DLL's own dependencies are looked up.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return LastError("load " + Narrow(path));
  return Module(module, name);
}

vexa::Result<std::wstring> ModulePath(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return LastError("module path");
    // A result equal to the buffer size means truncation: with MAX_PATH 260, a 300-character path
    // returns 260, so the loop doubles to 520 and tries again.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    // Doubling from 260 passes 32768 after seven rounds, so the buffer never exceeds 33280
    // characters before this error.
    if (path.size() >= 32768) return vexa::Error{"module path: too long", ERROR_INSUFFICIENT_BUFFER};
    path.resize(path.size() * 2);
  }
}

vexa::Result<std::wstring> ExecutableFolder() {
  auto path = ModulePath(nullptr);
  if (!path) return path.error();
  // Either separator counts; a path with neither gives an error rather than an empty folder.
  size_t slash = path->find_last_of(L"\\/");
  if (slash == std::wstring::npos) return vexa::Error{"executable folder: no folder in path"};
  return path->substr(0, slash);
}

}  // namespace vexa::helper::platform
