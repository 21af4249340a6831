#pragma once
// The account-data fetch: the core's forced fetch, then its cache polled until it holds
// account data or 30 seconds have passed. Runs on the CoreWorker; the waits block it.
#include <chrono>
#include <string>
#include <string_view>

namespace vexa::core_bridge {

// True when `text` holds one of the account keys in quotes ("user", "servers", ...).
bool HasAccountData(std::string_view text);
// True when `text` says the sign-in is missing or expired (401, unauthorized, ...).
bool IsAuthFailure(std::string_view text);

// Where the texts come from: the core's exports, already copied (empty on a fault, a
// null result or a missing export).
class AppDataSource {
 public:
  virtual ~AppDataSource() = default;
  virtual std::string ForceFetch() = 0;
  virtual std::string CachedFetch() = 0;
};

class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void SleepFor(std::chrono::milliseconds duration) = 0;
  // True once the host is ending (its window is gone): the wait stops early.
  virtual bool Abandoned() { return false; }
};

inline constexpr std::chrono::seconds kAppDataWait{30};
inline constexpr std::chrono::milliseconds kAppDataPollInterval{200};

// Returns the first text that qualifies, or after the wait (or once the clock says the
// wait is abandoned) the forced fetch's text (which may be empty).
std::string FetchAppDataWithWait(AppDataSource& source, WaitClock& clock);

}  // namespace vexa::core_bridge
