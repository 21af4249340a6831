#include "host/os_integration/proxy_store_worker.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

#include "host/core_bridge/core_worker.h"
#include "host/ui_task.h"

namespace vexa::osint {
namespace {

thread_local bool t_on_store_worker = false;

// The same first-in-first-out worker the core bridge uses for the core.
core_bridge::CoreWorker& StoreWorker() {
  static auto* worker = new core_bridge::CoreWorker(nullptr, "proxy-store-worker");
  return *worker;
}

// Completion of one task that a caller waits for; shared with the queued task, which
// may outlive a caller that gave up waiting.
struct Completion {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
};

}  // namespace

bool PostStoreTask(std::function<void()> task) {
  try {
    return StoreWorker().Post([task = std::move(task)] {
      t_on_store_worker = true;
      task();
    });
  } catch (const std::system_error&) {
    return false;  // the worker thread could not be started
  }
}

bool RunStoreTask(std::function<void()> task, std::chrono::milliseconds limit) {
  if (t_on_store_worker) {
    task();
    return true;
  }
  auto completion = std::make_shared<Completion>();
  auto run = std::make_shared<std::function<void()>>(std::move(task));
  const bool queued = PostStoreTask([completion, run] {
    (*run)();
    std::lock_guard lock(completion->mu);
    completion->done = true;
    completion->done_cv.notify_all();
  });
  if (!queued) {
    (*run)();
    return true;
  }
  std::unique_lock lock(completion->mu);
  return completion->done_cv.wait_for(lock, limit, [&] { return completion->done; });
}

void AnswerFromStoreWorker(HostResult result, std::function<StoreAnswer()> work, const StoreAnswer& on_no_worker) {
  std::shared_ptr<flutter::MethodResult<flutter::EncodableValue>> shared(std::move(result));
  const bool queued = PostStoreTask([shared, work = std::move(work)] {
    StoreAnswer answer = work();
    PostToUiThread([shared, answer = std::move(answer)] { answer(*shared); });
  });
  if (!queued) on_no_worker(*shared);
}

}  // namespace vexa::osint
