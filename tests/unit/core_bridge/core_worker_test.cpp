/*
 * Tests CoreWorker and the load-message texts. CoreWorker runs posted tasks in order on one
 * background thread. Post returns false once the worker has been shut down or is stopping.
 * Shutdown runs what was posted and then refuses more. StopWithin marks the worker stopping, drops
 * queued tasks without running or destroying them, and waits up to its bound for the task in
 * flight. An optional runner wraps each call of a task.
 */
#include "host/core_bridge/core_worker.h"
#include "host/core_bridge/core_library_messages.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace vexa::core_bridge {
namespace {

TEST(CoreWorkerTest, RunsTasksOneAtATimeInQueueOrderOnOneThread) {
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  {
    CoreWorker worker;
    // The first task blocks on the gate, so all 100 later posts sit in the queue before any of
    // them runs.
    worker.Post([opened] { opened.wait(); });  // hold the worker while the queue fills
    for (int i = 0; i < 100; ++i) {
      worker.Post([&, i] {
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      });
    }
    gate.set_value();
  }  // destruction drains the queue and joins
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  // The single thread that ran the tasks is not the test's own thread.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(CoreWorkerTest, PostsAfterShutdownAreDropped) {
  CoreWorker worker;
  int ran = 0;
  EXPECT_TRUE(worker.Post([&] { ++ran; }));
  worker.Shutdown();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(worker.Post([&] { ++ran; }));
  // A second Shutdown runs nothing more.
  worker.Shutdown();
  EXPECT_EQ(ran, 1);
}

// The end of the process: queued tasks never run and are not destroyed (what they hold
// may answer a UI that is gone), the task in flight gets the grace period.
TEST(CoreWorkerTest, StopWithinDropsQueuedTasksAndBoundsTheWaitForTheOneInFlight) {
  struct Probe {
    int* destroyed;
    ~Probe() { ++*destroyed; }
  };
  int queued_ran = 0;
  int queued_destroyed = 0;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    CoreWorker worker;
    worker.Post([&entered, released] {
      entered.set_value();
      released.wait();
    });
    // Waiting for entered makes sure the blocking task is in flight, not queued, before the probe
    // task is posted.
    entered.get_future().wait();
    auto probe = std::make_shared<Probe>(&queued_destroyed);
    worker.Post([&queued_ran, probe] { ++queued_ran; });
    // Dropping the test's reference leaves the queued task's copy as the probe's only owner, so
    // queued_destroyed shows when that task is destroyed.
    probe.reset();

    EXPECT_FALSE(worker.Stopping());
    // This returns false after 50 ms because the first task still waits on released, yet it
    // already makes Stopping true.
    EXPECT_FALSE(worker.StopWithin(std::chrono::milliseconds(50)));  // still in flight
    EXPECT_TRUE(worker.Stopping());
    EXPECT_FALSE(worker.Post([&queued_ran] { ++queued_ran; }));
    EXPECT_EQ(queued_destroyed, 0);

    release.set_value();
    EXPECT_TRUE(worker.StopWithin(std::chrono::seconds(30)));  // ends as soon as the task returns
    EXPECT_EQ(queued_ran, 0);
    // StopWithin neither ran nor destroyed the dropped task.
    EXPECT_EQ(queued_destroyed, 0);
  }  // the worker's own end releases what it kept
  EXPECT_EQ(queued_ran, 0);
  EXPECT_EQ(queued_destroyed, 1);
}

TEST(CoreWorkerTest, StopWithinAnIdleOrUnstartedWorkerReturnsAtOnce) {
  CoreWorker never_used;
  // With nothing in flight, StopWithin returns at once despite its one-hour bound, and later posts
  // are refused.
  EXPECT_TRUE(never_used.StopWithin(std::chrono::hours(1)));
  EXPECT_FALSE(never_used.Post([] {}));

  CoreWorker idle;
  std::promise<void> done;
  idle.Post([&done] { done.set_value(); });
  done.get_future().wait();
  EXPECT_TRUE(idle.StopWithin(std::chrono::hours(1)));
}

TEST(CoreWorkerTest, RunnerWrapsEveryTask) {
  int wrapped = 0;
  int ran = 0;
  {
    // The runner receives each task by reference and must call it itself; this one counts the task
    // and then runs it.
    CoreWorker worker([&](CoreWorker::Task& t) {
      ++wrapped;
      t();
    });
    worker.Post([&] { ++ran; });
    worker.Post([&] { ++ran; });
  }
  EXPECT_EQ(wrapped, 2);
  EXPECT_EQ(ran, 2);
}

TEST(CoreLibraryMessagesTest, Texts) {
  EXPECT_EQ(LoadFailureMessage(126, "C:\\app\\core.dll"),
            "无法加载 core.dll (LoadLibrary error 126, 路径：C:\\app\\core.dll)");
  EXPECT_EQ(MissingExportMessage("SetTagAndMode"), "core.dll 缺少导出符号 SetTagAndMode");
  // Without the fallback flag the line ends at the size. With the flag set, it adds a suffix
  // naming the first path tried.
  EXPECT_EQ(LoadLine({"C:\\app\\core.dll", 1234, false, "C:\\app\\core.dll"}),
            "[CoreRequestChannel] loaded core.dll path=C:\\app\\core.dll size=1234");
  EXPECT_EQ(LoadLine({"C:\\bin\\core.dll", 0, true, "C:\\app\\core.dll"}),
            "[CoreRequestChannel] loaded core.dll path=C:\\bin\\core.dll size=0 (fallback via PATH/system search; "
            "first try at \"C:\\app\\core.dll\" failed)");
}

}  // namespace
}  // namespace vexa::core_bridge
