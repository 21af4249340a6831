#pragma once
// Safe loading of the libraries that the service binds by name.
//
// The service runs as LocalSystem from a folder that ordinary users may be able to
// write to, or with a current directory or PATH they control. A library found through
// the default search order could therefore be planted. The program imports at link time
// only libraries that Windows maps from its known-DLL list; every other system library is
// loaded by name from the system folder only, and the service's own library (wintun.dll)
// by its full path in the folder of the running executable. RestrictDllSearch() also
// limits the default search of the whole process to the system folder (for libraries
// that other code loads implicitly).
//
// Errors: a missing library and a missing function are both reported as one
// vexa::Error ("load iphlpapi.dll: <cause>" or "bind iphlpapi.dll!GetExtendedTcpTable:
// <cause>") so callers handle them alike. Thread-safe.
#include <windows.h>

#include <mutex>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/win/unique_handle.h"

namespace vexa::helper::platform {

// Restricts the process's default library search to the system folder
// (SetDefaultDllDirectories) and removes the current directory from the search
// (SetDllDirectoryW(L"")). Call first thing in main.
vexa::Status RestrictDllSearch();

// A loaded library; move-only, frees the module when it goes.
class Module {
 public:
  Module() = default;
  explicit Module(HMODULE module, std::wstring name) : module_(module), name_(std::move(name)) {}

  HMODULE Get() const { return module_.get(); }
  explicit operator bool() const { return static_cast<bool>(module_); }
  const std::wstring& name() const { return name_; }

  // The raw address of an export, or an error naming library and function.
  vexa::Result<FARPROC> Address(const char* function) const;

  // The export typed as Fn (a function type, e.g. decltype(GetExtendedTcpTable)).
  template <typename Fn>
  vexa::Result<Fn*> Bind(const char* function) const {
    auto address = Address(function);
    if (!address) return address.error();
    return reinterpret_cast<Fn*>(reinterpret_cast<void*>(*address));
  }

 private:
  vexa::win::UniqueModule module_;
  std::wstring name_;
};

// Loads `name` (e.g. L"iphlpapi.dll") from the system folder only
// (LOAD_LIBRARY_SEARCH_SYSTEM32).
vexa::Result<Module> LoadSystemLibrary(const wchar_t* name);

// Loads `name` (e.g. L"wintun.dll") by its full path in the folder of the running
// executable; the libraries it imports come from the system folder only.
vexa::Result<Module> LoadAppLibrary(const wchar_t* name);

// The full path from which a loaded module was mapped (GetModuleFileNameW).
vexa::Result<std::wstring> ModulePath(HMODULE module);

// The folder of the running executable, without a trailing separator.
vexa::Result<std::wstring> ExecutableFolder();

// A function of a system library bound at first use and kept for the life of the
// process. The first call loads the library and looks the function up; a failure is
// remembered and returned to every caller (the library does not appear later).
//   static SystemFunction<decltype(InternetSetOptionW)> set_option(L"wininet.dll",
//                                                                  "InternetSetOptionW");
//   auto fn = set_option.Get();  if (!fn) return fn.error();  (*fn)(...);
template <typename Fn>
class SystemFunction {
 public:
  SystemFunction(const wchar_t* library, const char* function) : library_(library), function_(function) {}

  vexa::Result<Fn*> Get() {
    std::call_once(once_, [this] {
      auto module = LoadSystemLibrary(library_);
      if (!module) {
        error_ = module.error();
        return;
      }
      auto fn = module->template Bind<Fn>(function_);
      if (!fn) {
        error_ = fn.error();
        return;
      }
      module_ = std::move(*module);
      fn_ = *fn;
    });
    if (fn_ == nullptr) return error_;
    return fn_;
  }

 private:
  const wchar_t* library_;
  const char* function_;
  std::once_flag once_;
  Module module_;
  Fn* fn_ = nullptr;
  vexa::Error error_;
};

}  // namespace vexa::helper::platform
