// The worker pool: every task runs once, and a failure inside a worker reaches the caller.
#include "base/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <vector>

namespace resort {
namespace {

TEST(Workers, RunEveryTaskOnce) {
  std::vector<std::atomic<int>> runs(1000);
  RunTasks(runs.size(), [&](size_t i) { ++runs[i]; });
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << i;

  std::vector<std::atomic<int>> aside(100);
  auto task = [&](size_t i) { ++aside[i]; };
  StartTasksAside(aside.size(), task);
  WaitForTasksAside();
  for (size_t i = 0; i < aside.size(); ++i) EXPECT_EQ(aside[i], 1) << i;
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
  StartTasksAside(8, failing);
  EXPECT_THROW(WaitForTasksAside(), std::bad_alloc);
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

}  // namespace
}  // namespace resort
