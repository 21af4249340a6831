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
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(CoreWorkerTest, PostsAfterShutdownAreDropped) {
  CoreWorker worker;
  int ran = 0;
  EXPECT_TRUE(worker.Post([&] { ++ran; }));
  worker.Shutdown();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(worker.Post([&] { ++ran; }));
  worker.Shutdown();
  EXPECT_EQ(ran, 1);
}

TEST(CoreWorkerTest, RunnerWrapsEveryTask) {
  int wrapped = 0;
  int ran = 0;
  {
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
  EXPECT_EQ(LoadFailureMessage(126, "C:\\app\\core.dll"), "无法加载 core.dll (LoadLibrary error 126, 路径：C:\\app\\core.dll)");
  EXPECT_EQ(MissingExportMessage("SetTagAndMode"), "core.dll 缺少导出符号 SetTagAndMode");
  EXPECT_EQ(LoadLine({"C:\\app\\core.dll", 1234, false, "C:\\app\\core.dll"}),
            "[CoreRequestChannel] loaded core.dll path=C:\\app\\core.dll size=1234");
  EXPECT_EQ(LoadLine({"C:\\bin\\core.dll", 0, true, "C:\\app\\core.dll"}),
            "[CoreRequestChannel] loaded core.dll path=C:\\bin\\core.dll size=0 (fallback via PATH/system search; "
            "first try at \"C:\\app\\core.dll\" failed)");
}

}  // namespace
}  // namespace vexa::core_bridge
