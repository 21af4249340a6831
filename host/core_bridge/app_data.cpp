/*
 * Classifies account-data texts by substring search and runs the wait loop. The loop asks the
 * source for a forced fetch first and then for cached texts, taking time and sleeps from the
 * injected clock.
 */
#include "host/core_bridge/app_data.h"

#include <algorithm>
#include <array>

#include "common/text.h"

namespace vexa::core_bridge {

namespace {
bool Contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }
}  // namespace

bool HasAccountData(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kKeys{"\"user\"",    "\"User\"",      "\"servers\"",
                                                         "\"Servers\"", "\"vexa_user\"", "\"vexaUser\""};
  return std::any_of(kKeys.begin(), kKeys.end(), [&](std::string_view k) { return Contains(text, k); });
}

bool IsAuthFailure(std::string_view text) {
  if (text.empty()) return false;
  const std::string lower = text::LowerAscii(text);
  if (Contains(lower, "status 401") || Contains(lower, "unauthorized") || Contains(lower, "\"status_code\":401") ||
      Contains(lower, "\"statuscode\":401"))
    return true;
  // These two phrases are matched against the original text, not the lowered copy.
  return Contains(text, "请先登录") || Contains(text, "登录已过期");
}

std::string FetchAppDataWithWait(AppDataSource& source, WaitClock& clock) {
  const auto start = clock.Now();
  std::string first = source.ForceFetch();
  // An auth failure ends the wait at once, but only when it comes from the forced fetch. Cached
  // texts are tested for account data only.
  if (!first.empty() && (HasAccountData(first) || IsAuthFailure(first))) return first;
  for (;;) {
    // The time is checked before each poll, so a forced fetch that itself took 30 seconds returns
    // with no poll at all. With 200 ms sleeps, a full wait makes about 150 polls.
    if (clock.Now() - start >= kAppDataWait || clock.Abandoned()) return first;
    std::string cached = source.CachedFetch();
    if (!cached.empty() && HasAccountData(cached)) return cached;
    clock.SleepFor(kAppDataPollInterval);
  }
}

}  // namespace vexa::core_bridge
