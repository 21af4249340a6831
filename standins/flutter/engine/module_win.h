#pragma once
// The module (flutter_windows.dll) this code is linked into: the owner of its window
// classes.
#include <windows.h>

namespace flutter::standin {

inline HINSTANCE ThisModule() {
  static const HMODULE module = [] {
    HMODULE found = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &found);
    return found;
  }();
  return module;
}

}  // namespace flutter::standin
