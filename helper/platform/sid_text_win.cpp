/*
 * Converts a SID to UTF-8 text, freeing the converter's buffer with LocalFree; a null SID or a
 * failed conversion gives "".
 */
#include "helper/platform/sid_text.h"

#include <sddl.h>

#include "common/utf.h"

namespace vexa::helper::platform {

std::string SidString(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return "";
  std::string utf8 = vexa::WideToUtf8(text).value_or("");
  LocalFree(text);
  return utf8;
}

}  // namespace vexa::helper::platform
