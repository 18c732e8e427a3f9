// The worker pool: every task runs once, and a failure inside a worker reaches the caller.
#include "base/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/child.h"

namespace resort {
namespace {

TEST(Workers, RunEveryTaskOnce) {
  std::vector<std::atomic<int>> runs(1000);
  RunTasks(runs.size(), [&](size_t i) { ++runs[i]; });
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << i;

  std::vector<std::atomic<int>> aside(100);
  auto task = [&](size_t i) { ++aside[i]; };
  TTasksAside(aside.size(), task).Wait();
  for (size_t i = 0; i < aside.size(); ++i) EXPECT_EQ(aside[i], 1) << i;
}

// A batch left without a Wait (an early return on an error) is waited for when it goes: every
// task has ended before the memory it fills goes away, and the next batch may start.
TEST(Workers, ABatchThatGoesIsWaitedFor) {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::atomic<int>> runs(64);
    {
      auto task = [&](size_t i) {
        if (i == 5) throw std::bad_alloc();  // dropped: the caller has an error of its own
        ++runs[i];
      };
      TTasksAside batch(runs.size(), task);
    }
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], i == 5 ? 0 : 1) << i;
    RunTasks(runs.size(), [&](size_t i) { ++runs[i]; });
  }
}

// In a fresh process, breaks one of the pool's rules: gives 0 only if the pool went on.
int BreakARule(const std::vector<std::string>& arguments) {
  const std::string rule = arguments.at(0);
  if (arguments.at(1) == "alone") LimitWorkers(1);
  auto nothing = [](size_t) {};
  if (rule == "a batch while one is aside") {
    TTasksAside batch(8, nothing);
    RunTasks(8, nothing);
  } else if (rule == "a second batch aside") {
    TTasksAside batch(8, nothing);
    TTasksAside second(8, nothing);
  } else if (rule == "a batch from a task") {
    RunTasks(8, [&](size_t) { RunTasks(2, nothing); });
  } else if (rule == "a batch aside from a task") {
    RunTasks(8, [&](size_t) { TTasksAside(2, nothing).Wait(); });
  }
  return 0;
}

const test::TScenarioRegistration BrokenRule("broken-rule", BreakARule);

TEST(Workers, ABrokenRuleEndsTheProcess) {
  for (const char* rule : {"a batch while one is aside", "a second batch aside",
                           "a batch from a task", "a batch aside from a task"}) {
    for (const char* workers : {"all", "alone"}) {
      const int64_t status = test::RunScenario("broken-rule", {rule, workers});
      EXPECT_NE(status, 0) << rule << ", " << workers;
      EXPECT_NE(status, 127) << rule << ", " << workers;
    }
  }
}

// The pool is the thread's that made it: streams of file calls on threads of their own that
// run tasks (touching fresh pages of a table they read) run them themselves, at the same time,
// and never wait for the pool.
TEST(Workers, TasksOfAnotherThreadRunOnThatThread) {
  WorkerCount();  // the pool is this thread's
  std::vector<std::atomic<int>> runs(4 * 1000);
  std::vector<std::thread> streams;
  for (int s = 0; s < 4; ++s) {
    streams.emplace_back([&, s] {
      const std::thread::id me = std::this_thread::get_id();
      RunTasks(1000, [&](size_t i) {
        if (std::this_thread::get_id() == me) ++runs[static_cast<size_t>(s) * 1000 + i];
      });
    });
  }
  for (std::thread& stream : streams) stream.join();
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << i;
}

TEST(Workers, AFailureInATaskReachesTheCaller) {
  EXPECT_THROW(RunTasks(64,
                        [](size_t i) {
                          if (i == 37) throw std::bad_alloc();
                        }),
               std::bad_alloc);
  auto failing = [](size_t i) {
    if (i == 3) throw std::bad_alloc();
  };
  TTasksAside batch(8, failing);
  EXPECT_THROW(batch.Wait(), std::bad_alloc);
  // The pool still works afterwards.
  std::atomic<int> runs{0};
  RunTasks(10, [&](size_t) { ++runs; });
  EXPECT_EQ(runs, 10);
}

TEST(Workers, RangesCoverEveryItemOnce) {
  for (size_t total : {size_t{0}, size_t{1}, size_t{999}, size_t{1000}, size_t{1001}}) {
    std::vector<std::atomic<int>> seen(total);
    ForEachRange(total, 100, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) ++seen[i];
    });
    for (size_t i = 0; i < total; ++i) EXPECT_EQ(seen[i], 1) << total << " " << i;
  }
}

// In a fresh process (a scenario: the pool starts once a process), the pool's threads start
// through a starter that lets only the first `arguments[0]` start, and every task must still
// run once, on fewer workers. Gives 0, or the number of the check that failed.
std::atomic<int> StartsLeft{0};
std::atomic<int> StartsTried{0};

int StartSome(size_t stack_bytes, void (*entry)(void*), void* argument, TThread* thread) {
  ++StartsTried;
  if (StartsLeft.fetch_sub(1) <= 0) return -EAGAIN;
  return StartThread(stack_bytes, entry, argument, thread);
}

// Puts 64 KiB on the stack of whichever thread runs it: a worker's stack must hold that.
void UseStack(size_t i) {
  volatile char frame[64 << 10];
  std::memset(const_cast<char*>(frame), static_cast<int>(i), sizeof frame);
  if (frame[i % sizeof frame] != static_cast<char>(i)) std::abort();
}

int StartFewerWorkers(const std::vector<std::string>& arguments) {
  const int allowed = std::stoi(arguments.at(0));
  StartsLeft = allowed;
  SetThreadStarter(StartSome);
  const int others = std::min(AvailableProcessors(), MostWorkers) - 1;
  std::vector<std::atomic<int>> runs(1000);
  RunTasks(runs.size(), [&](size_t i) {
    UseStack(i);
    ++runs[i];
  });
  for (auto& run : runs) {
    if (run != 1) return 1;
  }
  if (WorkerCount() != std::min(allowed, others) + 1) return 2;
  // The first start that fails is the last one tried.
  if (StartsTried != std::min(allowed + 1, others)) return 3;
  std::vector<std::atomic<int>> aside(100);
  auto task = [&](size_t i) {
    UseStack(i);
    ++aside[i];
  };
  TTasksAside(aside.size(), task).Wait();
  for (auto& run : aside) {
    if (run != 1) return 4;
  }
  try {
    RunTasks(64, [](size_t i) {
      if (i == 37) throw std::bad_alloc();
    });
    return 5;
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

const test::TScenarioRegistration FewerWorkers("fewer-workers", StartFewerWorkers);

TEST(Workers, AWorkerThatCannotStartLeavesFewer) {
  for (int allowed : {0, 1, 3, MostWorkers}) {
    EXPECT_EQ(test::RunScenario("fewer-workers", {std::to_string(allowed)}), 0)
        << allowed << " threads may start";
  }
}

}  // namespace
}  // namespace resort
