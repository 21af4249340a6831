/*
 * Names the calling thread through SetThreadDescription, looked up once in kernel32.dll and kept
 * in a static; where that function is absent, the call does nothing.
 */
#include "common/thread_name.h"

#include <windows.h>

#include <string>

#include "common/utf.h"

namespace vexa {

void NameCurrentThread(const char* name) {
  // Bound by name: SetThreadDescription exists from Windows 10 1607 on.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set == nullptr) return;
  // A name that is not valid UTF-8 is set as an empty description.
  const std::wstring wide = Utf8ToWide(name).value_or(L"");
  set(GetCurrentThread(), wide.c_str());
}

}  // namespace vexa
