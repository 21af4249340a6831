/*
 * Plays a script line by line on its own thread. Run splits the text at '\n', checks the stop flag
 * before each line, and PlayLine handles the parsed step. Calls and closes share one handshake
 * through the Shared block: BeginStep bumps call_id and clears the response, the completion
 * callback holds only a weak_ptr and that id, and the player waits on the condition variable until
 * the current id completes, the timeout passes or Stop sets the flag. Bumping call_id after the
 * wait marks late completions stale, and pauses wait on the same variable so Stop cuts them short.
 */
#include "standins/flutter/engine/script_player.h"

#include <algorithm>
#include <string_view>

#include "standins/flutter/codec/wire_codec.h"
#include "standins/flutter/engine/script_line.h"
#include "standins/flutter/engine/transcript.h"

namespace flutter::script {

ScriptPlayer::ScriptPlayer(std::string script, Hooks hooks, std::shared_ptr<Waiter> waiter)
    : script_(std::move(script)), hooks_(std::move(hooks)), waiter_(std::move(waiter)) {}

void ScriptPlayer::Run() {
  std::string_view rest = script_;
  size_t line_number = 0;
  while (!rest.empty()) {
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      if (shared_->stopped) return;
    }
    // A last line without '\n' is still played, and a trailing '\n' adds no extra empty line
    // because rest becomes empty.
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Line numbers start at 1 and count blank lines, so reports match the script file.
    PlayLine(++line_number, line);
  }
}

void ScriptPlayer::Stop() {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stopped = true;
  }
  shared_->cv.notify_all();
}

uint64_t ScriptPlayer::BeginStep() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->has_response = false;
  shared_->response.clear();
  return ++shared_->call_id;
}

void ScriptPlayer::Pause(const SleepStep& sleep) {
  std::unique_lock<std::mutex> lock(shared_->mu);
  auto stopped = [this] { return shared_->stopped; };
  // With no path, or no file_exists hook, the pause always lasts its whole duration.
  if (sleep.until_file.empty() || !hooks_.file_exists) {
    waiter_->WaitFor(lock, shared_->cv, sleep.duration, stopped);
    return;
  }
  for (auto left = sleep.duration; !shared_->stopped;) {
    lock.unlock();
    // The lock is released around the hook so Stop and completions are not held up by the file
    // check.
    bool there = hooks_.file_exists(sleep.until_file);
    lock.lock();
    // The file is checked once more when no time is left: sleep_ms 120 checks at 0, 50, 100 and
    // 120 ms, waiting 50, 50 and then 20.
    if (there || left.count() == 0) return;
    auto step = std::min(left, kFilePollInterval);
    // The wait predicate is only the stop flag, so true here means Stop was called.
    if (waiter_->WaitFor(lock, shared_->cv, step, stopped)) return;
    left -= step;
  }
}

void ScriptPlayer::PlayLine(size_t line_number, std::string_view line) {
  ScriptStep step = ParseScriptLine(line);
  if (auto* malformed = std::get_if<MalformedLine>(&step)) {
    hooks_.write(MalformedLineReport(line_number, malformed->reason));
    return;
  }
  if (auto* sleep = std::get_if<SleepStep>(&step)) {
    Pause(*sleep);
    return;
  }
  if (std::holds_alternative<CloseStep>(step)) {
    uint64_t id = BeginStep();
    std::weak_ptr<Shared> weak = shared_;
    hooks_.close([weak, id] {
      auto shared = weak.lock();
      if (!shared) return;
      {
        std::lock_guard<std::mutex> lock(shared->mu);
        // A completion for an earlier step id is ignored.
        if (shared->call_id != id) return;
        shared->has_response = true;
      }
      shared->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(shared_->mu);
    // A close waits at most kDefaultCallTimeout (60 s) and writes no transcript line, whether or
    // not it completed.
    waiter_->WaitFor(lock, shared_->cv, kDefaultCallTimeout,
                     [this] { return shared_->has_response || shared_->stopped; });
    // After the wait, any completion that arrives late carries an old id and is ignored.
    ++shared_->call_id;
    return;
  }
  auto* call = std::get_if<CallStep>(&step);
  if (!call) return;  // blank line

  uint64_t id = BeginStep();
  std::weak_ptr<Shared> weak = shared_;
  ResponseSink sink = [weak, id](std::vector<uint8_t> response) {
    auto shared = weak.lock();
    if (!shared) return;
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      if (shared->call_id != id || shared->has_response || shared->stopped) return;  // late: dropped
      shared->has_response = true;
      shared->response = std::move(response);
    }
    shared->cv.notify_all();
  };
  // Without "args" a null pointer is passed, so the encoded call carries no arguments.
  hooks_.send(call->channel, wire::EncodeCall(call->method, call->has_arguments ? &call->arguments : nullptr),
              std::move(sink));

  std::unique_lock<std::mutex> lock(shared_->mu);
  bool done =
      waiter_->WaitFor(lock, shared_->cv, call->timeout, [this] { return shared_->has_response || shared_->stopped; });
  // Once stopped, nothing is written, even if a reply arrived.
  if (shared_->stopped) return;
  std::string out =
      done ? ReplyLine(call->channel, call->method, shared_->response) : TimeoutLine(call->channel, call->method);
  // Any later reply to this call is now stale.
  ++shared_->call_id;
  // The write hook runs outside the mutex, so it cannot block completions or Stop.
  lock.unlock();
  hooks_.write(out);
}

}  // namespace flutter::script
