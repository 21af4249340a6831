#pragma once
// Plays a UI script: each call goes to the host (on the UI thread, through `send`), one
// at a time; the next line waits until the reply arrived or the call's timeout expired.
// A pause with "until_file" looks for the file every kFilePollInterval and ends once it
// exists, so a test can hold a session exactly as long as its checks take.
// A close waits until the window handled WM_CLOSE: if the window went away, the engine
// stopped the player and the rest of the script does not run.
// Every reply, timeout and malformed line becomes one transcript line (transcript.h).
//
// Run() blocks and belongs on a thread of its own; Stop() may be called from any thread
// and makes Run() return promptly. A reply that arrives after its call timed out, or
// after Stop(), is dropped.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace flutter::script {

// Waits on `cv` (with `lock` held) until `done()` or `timeout` passed; returns done().
// The seam in front of the clock.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       std::chrono::milliseconds timeout, const std::function<bool()>& done) = 0;
};

// The real clock (std::chrono::steady_clock).
class SteadyWaiter : public Waiter {
 public:
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds timeout,
               const std::function<bool()>& done) override {
    return cv.wait_for(lock, timeout, done);
  }
};

struct SleepStep;

inline constexpr std::chrono::milliseconds kFilePollInterval{50};

class ScriptPlayer {
 public:
  // Gets the host's response bytes (empty = not implemented); callable once, any thread.
  using ResponseSink = std::function<void(std::vector<uint8_t> response)>;

  struct Hooks {
    // Delivers an encoded method call to the host's channel on the UI thread.
    std::function<void(const std::string& channel, std::vector<uint8_t> message, ResponseSink on_response)> send;
    // Sends WM_CLOSE to the host's top-level window on the UI thread and calls `done`
    // once the window has handled it (any thread). When the window goes away, the
    // engine goes with it and stops the player instead.
    std::function<void(std::function<void()> done)> close;
    // Writes one transcript line (without the newline).
    std::function<void(const std::string& line)> write;
    // Whether a file exists (UTF-8 path): ends a pause with "until_file" early.
    std::function<bool(const std::string& path)> file_exists;
  };

  ScriptPlayer(std::string script, Hooks hooks, std::shared_ptr<Waiter> waiter = std::make_shared<SteadyWaiter>());
  ScriptPlayer(const ScriptPlayer&) = delete;
  ScriptPlayer& operator=(const ScriptPlayer&) = delete;

  void Run();
  void Stop();

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t call_id = 0;  // the step (call or close) whose completion is awaited
    bool has_response = false;
    std::vector<uint8_t> response;
    bool stopped = false;
  };

  void PlayLine(size_t line_number, std::string_view line);
  void Pause(const SleepStep& sleep);
  // Starts a new awaited step and returns its id; completions for older ids are stale.
  uint64_t BeginStep();

  std::string script_;
  Hooks hooks_;
  std::shared_ptr<Waiter> waiter_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace flutter::script
