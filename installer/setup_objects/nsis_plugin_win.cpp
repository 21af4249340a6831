// The setup objects as an NSIS plug-in ("vexasetup::<function>" in the script). NSIS
// calls a plug-in function with its stack of strings; arguments are popped from it and
// results pushed onto it, each string at most `string_size` characters. The layout of
// that stack is NSIS's documented plug-in interface, declared here.
#include <windows.h>

#include <string>

#include "installer/setup_objects/setup_objects_win.h"

namespace {

struct NsisStack {
  NsisStack* next;
  wchar_t text[1];  // string_size characters in fact
};

bool Pop(NsisStack** top, std::wstring& text) {
  if (top == nullptr || *top == nullptr) return false;
  NsisStack* entry = *top;
  text = entry->text;
  *top = entry->next;
  GlobalFree(entry);
  return true;
}

void Push(NsisStack** top, int string_size, const std::wstring& text) {
  if (top == nullptr || string_size <= 0) return;
  auto* entry = static_cast<NsisStack*>(GlobalAlloc(GPTR, sizeof(NsisStack) + string_size * sizeof(wchar_t)));
  if (entry == nullptr) return;
  lstrcpynW(entry->text, text.c_str(), string_size);
  entry->next = *top;
  *top = entry;
}

const wchar_t* OutcomeText(vexa::setup::SetupLock outcome) {
  switch (outcome) {
    case vexa::setup::SetupLock::kHeld:
      return L"held";
    case vexa::setup::SetupLock::kUnguarded:
      return L"unguarded";
    case vexa::setup::SetupLock::kBusy:
      break;
  }
  return L"busy";
}

}  // namespace

#define NSIS_FUNCTION(name) \
  extern "C" __declspec(dllexport) void name(HWND, int string_size, wchar_t*, NsisStack** stack, void*)

// Pushes what the objects said, then "held", "busy" or "unguarded" (popped first). The
// lock is kept until the setup process ends.
NSIS_FUNCTION(ClaimSetupLock) {
  vexa::setup::SetupLockClaim claim = vexa::setup::ClaimSetupLock();
  for (vexa::win::UniqueHandle& handle : claim.held) (void)handle.release();
  Push(stack, string_size, claim.detail);
  Push(stack, string_size, OutcomeText(claim.outcome));
}

// Pushes "0", or the registry's error code.
NSIS_FUNCTION(RequestHostsClose) { Push(stack, string_size, std::to_wstring(vexa::setup::RequestHostsClose())); }

// Pops the host program's path; pushes how many processes run it.
NSIS_FUNCTION(CountHosts) {
  std::wstring path;
  if (!Pop(stack, path)) path.clear();
  Push(stack, string_size, std::to_wstring(path.empty() ? 0 : vexa::setup::CountRunningHosts(path)));
}
