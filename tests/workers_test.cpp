// The worker pool: every task runs once, and a failure inside a worker reaches the caller.
#include "base/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/child.h"
#include "support/system.h"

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

// A broken rule ends the process, and its line says which rule broke.
TEST(Workers, ABrokenRuleEndsTheProcess) {
  struct TCase {
    const char* Rule;
    const char* Line;
    const char* OnAWorker;  // what the same breaks on a worker's thread
  };
  const char* const aside = "no batch starts while a batch is aside";
  const char* const in_task = "no task starts tasks of its own";
  const TCase cases[] = {
      {"a batch while one is aside", aside, aside},
      {"a second batch aside", aside, aside},
      {"a batch from a task", in_task, in_task},
      {"a batch aside from a task", in_task, "only the pool's own thread starts a batch aside"},
  };
  for (const TCase& c : cases) {
    for (const char* workers : {"all", "alone"}) {
      std::string error;
      const int64_t status = test::RunScenario("broken-rule", {c.Rule, workers}, &error);
      EXPECT_NE(status, 0) << c.Rule << ", " << workers;
      EXPECT_NE(status, 127) << c.Rule << ", " << workers;
      const std::string broke = "resort: a rule of the program broke: ";
      EXPECT_TRUE(error.find(broke + c.Line) != std::string::npos ||
                  error.find(broke + c.OnAWorker) != std::string::npos)
          << c.Rule << ", " << workers << ": " << error;
    }
  }
}

// The pool is the thread's that made it: other threads that run tasks (a test's, or any but
// the run's) run them themselves, at the same time, and never wait for the pool.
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

// In a fresh process (a scenario), the pool's threads (eight or more) share one CPU: each waits
// to run most of the time it is ready to, and once the pool's first large batches show that,
// its threads no longer spin while they wait; every task still runs once. Gives 0, or the
// number of the check that failed; 77 where the process has fewer than eight CPUs or cannot be
// held to one.
int StarveThePool(const std::vector<std::string>&) {
  if (WorkerCount() < 8 || !test::RunOnOneCpu()) return 77;
  if (!WorkersSpin()) return 2;
  // Pieces of about 50 us of work each, 1,024 a batch: each thread holds one when the system
  // puts it aside for the others, and waits about seven times as long as it runs, or more.
  constexpr size_t Pieces = 1024;
  std::vector<std::atomic<int>> runs(2 * Pieces);
  std::atomic<uint64_t> sum{0};
  for (size_t batch = 0; batch < 2; ++batch) {
    RunTasks(Pieces, [&](size_t i) {
      uint64_t x = i;
      for (int step = 0; step < 40000; ++step) x = x * 6364136223846793005u + 1442695040888963407u;
      sum += x;
      ++runs[batch * Pieces + i];
    });
  }
  for (const std::atomic<int>& run : runs) {
    if (run != 1) return 3;
  }
  return WorkersSpin() ? 4 : 0;
}

const test::TScenarioRegistration Starved("starved-pool", StarveThePool);

TEST(Workers, ThreadsThatWaitToRunStopSpinning) {
  const int64_t status = test::RunScenario("starved-pool", {});
  if (status == 77) GTEST_SKIP() << "fewer than eight CPUs, or no way to hold the process to one";
  EXPECT_EQ(status, 0);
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

// Ends the scenario's process as a failure after `seconds`: a pool that waits for a worker that
// never comes, or for a batch that never ends, fails its test instead of hanging it.
void FailAfter(int seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::_Exit(9);
  }).detach();
}

int StartFewerWorkers(const std::vector<std::string>& arguments) {
  FailAfter(60);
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

// Workers that the system runs late: a starter holds every worker back until the gate opens,
// or, with "staggered", holds worker k back k milliseconds and lets each batch's tasks take
// unequal times, so that workers wake into batches that have ended, or into later ones.
std::atomic<bool> GateOpen{false};
std::atomic<int> WorkersEntered{0};
bool Staggered = false;

struct THeldEntry {
  void (*Entry)(void*) = nullptr;
  void* Argument = nullptr;
  int Order = 0;
};
THeldEntry HeldEntries[MostWorkers];
std::atomic<int> HeldCount{0};

void EnterWhenLet(void* argument) {
  const THeldEntry& held = *static_cast<const THeldEntry*>(argument);
  if (Staggered) {
    std::this_thread::sleep_for(std::chrono::milliseconds(held.Order));
  } else {
    // Opened by the scenario; after 30 s a pool that waits for its workers gets them, so that
    // the scenario fails instead of hanging.
    for (int waited = 0; !GateOpen && waited < 30000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ++WorkersEntered;
  held.Entry(held.Argument);
}

int StartHeld(size_t stack_bytes, void (*entry)(void*), void* argument, TThread* thread) {
  THeldEntry& held = HeldEntries[HeldCount++];
  held = {entry, argument, 2 * HeldCount};
  return StartThread(stack_bytes, EnterWhenLet, &held, thread);
}

// Batches one after the other, each with a task of its own that counts its runs in `runs`
// (batch b's task i in runs[b][i]) and lives only while its batch does. Gives false if a task
// ran other than once.
bool RunBatches(std::vector<std::vector<std::atomic<int>>>& runs, bool unequal) {
  for (size_t b = 0; b < runs.size(); ++b) {
    std::vector<std::atomic<int>>& mine = runs[b];
    auto task = [&mine, b, unequal](size_t i) {
      if (unequal && (i + b) % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      ++mine[i];
    };
    if (b % 5 == 4) {
      TTasksAside(mine.size(), task).Wait();
    } else {
      RunTasks(mine.size(), task);
    }
  }
  for (const auto& batch : runs) {
    for (const auto& run : batch) {
      if (run != 1) return false;
    }
  }
  return true;
}

std::vector<std::vector<std::atomic<int>>> Batches(size_t count) {
  std::vector<std::vector<std::atomic<int>>> runs(count);
  for (size_t b = 0; b < count; ++b) runs[b] = std::vector<std::atomic<int>>(1 + b % 40);
  return runs;
}

int RunWithLateWorkers(const std::vector<std::string>& arguments) {
  Staggered = arguments.at(0) == "staggered";
  // A batch that never ends (a claim of a batch that had ended, counted in the next) fails the
  // scenario instead of hanging it.
  FailAfter(60);
  SetThreadStarter(StartHeld);
  const int workers = WorkerCount();  // starts them, held back
  if (workers < 2) return 0;          // nothing to hold back on one CPU
  // Held back: every batch ends on this thread alone, while no worker has entered.
  std::vector<std::vector<std::atomic<int>>> held = Batches(300);
  if (!RunBatches(held, false)) return 1;
  if (!Staggered && WorkersEntered != 0) return 2;  // a batch waited for a worker
  GateOpen = true;
  // Let go: the workers wake into batches long over, or join later ones midway.
  for (int round = 0; round < 8; ++round) {
    std::vector<std::vector<std::atomic<int>>> runs = Batches(200);
    if (!RunBatches(runs, round % 2 == 1)) return 3;
    // A task that throws, in a batch of tasks of unequal lengths: the exception reaches the
    // caller once the others have ended, and the next batch starts clean.
    std::vector<std::atomic<int>> ran(64);
    try {
      RunTasks(ran.size(), [&](size_t i) {
        if (i % 9 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++ran[i];
        if (i == 33) throw std::bad_alloc();
      });
      return 4;
    } catch (const std::bad_alloc&) {
    }
    for (const auto& run : ran) {
      if (run != 1) return 5;
    }
  }
  // Many tiny batches in a row: workers that wake as one ends and the next begins.
  std::vector<std::vector<std::atomic<int>>> tiny(5000);
  for (size_t b = 0; b < tiny.size(); ++b) tiny[b] = std::vector<std::atomic<int>>(2 + b % 3);
  if (!RunBatches(tiny, false)) return 6;
  return 0;
}

const test::TScenarioRegistration LateWorkers("late-workers", RunWithLateWorkers);

// A batch ends when its tasks are done, not when every worker has woken: with every worker
// held back, batch after batch ends on the calling thread; workers let go late, or one by one,
// never run a task of a batch that has ended, and every task runs once.
TEST(Workers, ABatchEndsWhenItsTasksAreDoneNotWhenTheWorkersWake) {
  for (const char* how : {"held", "staggered"}) {
    EXPECT_EQ(test::RunScenario("late-workers", {how}), 0) << how;
  }
}

// A task's slot is below the batch's limit, and no two threads use one slot at once: a buffer
// of a slot's own is never shared.
TEST(Workers, ASlotIsOneThreadsAtATime) {
  for (int slots : {1, 2, 3, MostWorkers}) {
    std::atomic<int> in_use[MostWorkers] = {};
    std::atomic<int> clashes{0}, outside{0};
    std::vector<std::atomic<int>> runs(500);
    RunTasks(
        runs.size(),
        [&](size_t i, int slot) {
          if (slot < 0 || slot >= slots) {
            ++outside;
            return;
          }
          if (in_use[slot]++ != 0) ++clashes;
          std::this_thread::yield();
          --in_use[slot];
          ++runs[i];
        },
        slots);
    EXPECT_EQ(outside, 0) << slots;
    EXPECT_EQ(clashes, 0) << slots;
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << slots << " " << i;
  }
}

}  // namespace
}  // namespace resort
