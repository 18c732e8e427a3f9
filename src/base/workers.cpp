#include "base/workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "base/check.h"
#include "platform/platform.h"
#include "platform/thread.h"

namespace resort {
namespace {

auto DoNothing = [](size_t) {};
const TTaskRef NoTask(DoNothing);

// Whether this thread is running a task: a task that starts tasks would wait for itself.
thread_local bool InTask = false;

class TTaskScope {
 public:
  TTaskScope() { InTask = true; }
  ~TTaskScope() { InTask = false; }
  TTaskScope(const TTaskScope&) = delete;
  TTaskScope& operator=(const TTaskScope&) = delete;
};

// What a worker's stack reserves, instead of the system's default (8 MiB on Linux): seven
// workers of 8 MiB took 56 MiB of an address-space limit that one thread's run did not need.
// The tasks use little stack: at a million players, with a name of 500 MB and with a task that
// throws, a worker's deepest stack measured 8 KB, and 9.4 KB under AddressSanitizer; the
// reservation leaves more than 25 times that.
constexpr size_t WorkerStackBytes = size_t{256} << 10;

// The pool, started at its first use with more than one task. Each batch has a generation of
// its own. A worker waits for a new generation, joins it under the lock (taking its task, its
// count and a slot), then claims tasks one at a time: a claim names the generation it is for,
// so that a worker that joined a batch that has ended since claims nothing of the next one and
// never touches a task that may have gone. The batch ends when its tasks are done, however many
// workers have joined it: the thread that started it waits for no worker that has yet to wake.
class TPool {
 public:
  ~TPool() {
    {
      std::lock_guard<std::mutex> hold(Lock);
      Stopping = true;
    }
    WorkArrived.notify_all();
    for (int i = 0; i < ThreadCount; ++i) JoinThread(&Threads[i]);
  }

  void SetLimit(int most) { Limit = most; }
  void SetStarter(TThreadStarter starter) { Starter = starter; }

  int Count() {
    Start();
    return ThreadCount + 1;
  }

  void Run(size_t count, TTaskRef task, int slots) {
    CheckFree();
    if (count == 0) return;
    // A batch of one task, or of one thread's, needs no workers.
    if (count > 1 && slots > 1) Start();
    if (ThreadCount == 0 || count == 1 || slots <= 1 || !IsOwner()) {
      const TTaskScope scope;
      for (size_t i = 0; i < count; ++i) task(i, 0);
      return;
    }
    const TBatch batch = Begin(count, task, slots, true);
    Work(batch, 0);
    End(batch);
  }

  // Without workers, this thread runs the tasks at once, and the first exception waits for
  // WaitAside as it would with workers.
  void StartAside(size_t count, TTaskRef task) {
    // Another thread's batch would meet this one's.
    Check(IsOwner(), "only the pool's own thread starts a batch aside");
    CheckFree();
    if (count > 1) Start();
    AsideBatch = Begin(count, task, MostWorkers, false);
    Aside = true;
    if (ThreadCount == 0) Help();
  }

  // This thread takes the tasks that no worker has taken yet, so that a worker the system has
  // not run yet holds up no task, then waits for those under way.
  void WaitAside() {
    if (!Aside) return;
    Aside = false;
    Help();
    End(AsideBatch);
  }

 private:
  // What a thread that joined a batch knows of it.
  struct TBatch {
    uint32_t Generation = 0;
    size_t Count = 0;
    TTaskRef Task = NoTask;
  };

  // The pool serves the thread that made it (the run's, at its first call of a function of
  // this file). Another thread that runs tasks runs them itself, one after the other.
  bool IsOwner() const { return Owner == std::this_thread::get_id(); }

  void Start() {
    if (!IsOwner()) return;
    if (Started) return;
    Started = true;
    int wanted = std::min(AvailableProcessors(), MostWorkers);
    if (Limit > 0) wanted = std::min(wanted, Limit);
    while (ThreadCount + 1 < wanted) {
      // No room for another stack, or no more threads: fewer workers, never a failed run.
      if (Starter(WorkerStackBytes, Enter, this, &Threads[ThreadCount]) < 0) break;
      ++ThreadCount;
    }
  }

  static void Enter(void* pool) { static_cast<TPool*>(pool)->Serve(); }

  // A batch that starts from a task, or while a batch is aside, would wait for itself or
  // overwrite the batch in flight: a bug, never a state to go on from.
  void CheckFree() const {
    Check(!InTask, "no task starts tasks of its own");
    Check(!Aside, "no batch starts while a batch is aside");
  }

  // A new generation of work; `own` when this thread works on it from the start, in slot 0.
  TBatch Begin(size_t count, TTaskRef task, int slots, bool own) {
    Check(count <= MostTasks, "a batch holds at most MostTasks tasks");
    TBatch batch;
    {
      std::lock_guard<std::mutex> hold(Lock);
      Error = nullptr;
      Task = task;
      TaskCount = count;
      Slots = slots;
      Joined = own ? 1 : 0;
      Done.store(0, std::memory_order_relaxed);
      ++Generation;
      Claims.store(uint64_t{Generation} << 32, std::memory_order_release);
      batch = {Generation, count, task};
    }
    WorkArrived.notify_all();
    return batch;
  }

  // Joins the batch aside as a worker would, if a slot is left.
  void Help() {
    int slot = -1;
    TBatch batch;
    {
      std::lock_guard<std::mutex> hold(Lock);
      batch = {Generation, TaskCount, Task};
      if (Joined < Slots) slot = Joined++;
    }
    if (slot >= 0) Work(batch, slot);
  }

  void End(const TBatch& batch) {
    auto done = [&] { return Done.load(std::memory_order_acquire) == batch.Count; };
    SpinUntil(done);
    std::unique_lock<std::mutex> hold(Lock);
    AllDone.wait(hold, done);
    if (Error) std::rethrow_exception(Error);
  }

  // The next task of the batch, or false when the batch has none left or is over.
  bool Claim(const TBatch& batch, size_t* i) {
    uint64_t claims = Claims.load(std::memory_order_acquire);
    for (;;) {
      if (static_cast<uint32_t>(claims >> 32) != batch.Generation) return false;
      const size_t next = static_cast<uint32_t>(claims);
      if (next >= batch.Count) return false;
      if (Claims.compare_exchange_weak(claims, claims + 1, std::memory_order_acq_rel)) {
        *i = next;
        return true;
      }
    }
  }

  // Takes tasks of the batch until none is left. Once the last is done the batch may end and
  // its task go: nothing of it is touched after that.
  void Work(const TBatch& batch, int slot) {
    const TTaskScope scope;
    size_t i = 0;
    while (Claim(batch, &i)) {
      try {
        batch.Task(i, slot);
      } catch (...) {
        std::lock_guard<std::mutex> hold(Lock);
        if (!Error) Error = std::current_exception();
      }
      if (Done.fetch_add(1, std::memory_order_acq_rel) + 1 == batch.Count) {
        std::lock_guard<std::mutex> hold(Lock);
        AllDone.notify_all();
      }
    }
  }

  void Serve() {
    uint32_t seen = 0;
    for (;;) {
      int slot = -1;
      TBatch batch;
      // The next batch often follows at once (the rounds of a copy, the passes of a sort):
      // a worker that waits for it a moment spares the wake that would start it late.
      SpinUntil([&] {
        return static_cast<uint32_t>(Claims.load(std::memory_order_relaxed) >> 32) != seen;
      });
      {
        std::unique_lock<std::mutex> hold(Lock);
        WorkArrived.wait(hold, [&] { return Stopping || Generation != seen; });
        if (Stopping) return;
        seen = Generation;
        batch = {Generation, TaskCount, Task};
        if (Joined < Slots) slot = Joined++;
      }
      if (slot >= 0) Work(batch, slot);
    }
  }

  // Waits up to SpinMicroseconds for `ready` without sleeping; gives whether it became so.
  template <typename TReady>
  static bool SpinUntil(TReady ready) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(SpinMicroseconds);
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (ready()) return true;
        Relax();
      }
      if (std::chrono::steady_clock::now() >= until) return ready();
    }
  }
  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  }

  static constexpr int SpinMicroseconds = 100;
  static constexpr size_t MostTasks = UINT32_MAX;  // a claim holds the next task in 32 bits
  const std::thread::id Owner = std::this_thread::get_id();
  int Limit = 0;
  TThreadStarter Starter = StartThread;
  bool Started = false;
  bool Aside = false;
  TBatch AsideBatch;
  TThread Threads[MostWorkers - 1];
  int ThreadCount = 0;
  std::mutex Lock;
  std::condition_variable WorkArrived;
  std::condition_variable AllDone;
  // Under the lock: the batch of the newest generation.
  bool Stopping = false;
  uint32_t Generation = 0;
  TTaskRef Task = NoTask;
  size_t TaskCount = 0;
  int Slots = 0;
  int Joined = 0;  // threads that took a slot of it
  std::exception_ptr Error;
  // The generation in the high 32 bits, the next task to claim in the low ones.
  std::atomic<uint64_t> Claims{0};
  std::atomic<size_t> Done{0};  // tasks of the newest generation that have ended
};

TPool& Pool() {
  static TPool pool;
  return pool;
}

}  // namespace

void LimitWorkers(int most) {
  Pool().SetLimit(most);
}

void SetThreadStarter(TThreadStarter starter) {
  Pool().SetStarter(starter);
}

int WorkerCount() {
  return Pool().Count();
}

void RunTasks(size_t count, TTaskRef task, int slots) {
  Pool().Run(count, task, slots);
}

void RunStreamsOnWorkers(const TStreams& streams) {
  if (streams.Count <= 0) return;
  RunTasks(
      static_cast<size_t>(streams.Count),
      [&](size_t i, int slot) { streams.Piece(streams.Context, static_cast<int>(i), slot); },
      streams.Slots);
}

TTasksAside::TTasksAside(size_t count, TTaskRef task) {
  Pool().StartAside(count, task);
}

TTasksAside::~TTasksAside() {
  if (!InFlight) return;
  try {
    Pool().WaitAside();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the caller returns an error of its own
  }
}

void TTasksAside::Wait() {
  InFlight = false;
  Pool().WaitAside();
}

}  // namespace resort
