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

// What a worker's stack reserves, instead of the system's default (8 MiB on Linux), which an
// address-space limit would pay for every worker. A task uses little stack: no recursion, no
// large local buffer (the deepest measured is in bench/README.md, "A worker's stack").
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
  bool Spins() const { return Spin.load(std::memory_order_relaxed) > 0; }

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
    if (batch.Judged) Judge();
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
    bool Judged = false;  // its threads tell the time they ran and waited to run on it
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

  // The threads of the batches judged so far have told how long they ran and how long they
  // waited to run while they worked on their pieces. On a machine whose CPUs other scheduling
  // groups hold (other sessions' busy processes, each a group of its own), the process's threads
  // share about one CPU however many they are, and each waits most of the time it is ready to
  // run: a thread that spins while it waits for a batch or its end takes the share that the
  // others need to finish their pieces. Where the threads, over JudgedMicroseconds of their time
  // on pieces (all of theirs together), ran less than a quarter of it, the rest of the run waits
  // without spinning; where each thread gets its part (the busy processes of the run's own
  // group: half of the time or more), it spins as on a quiet machine. Judged once, on the first
  // batches of the run (why a quarter: bench/README.md).
  void Judge() {
    const int64_t ran = Ran.load(std::memory_order_relaxed);
    const int64_t waited = Waited.load(std::memory_order_relaxed);
    if (ran + waited < JudgedMicroseconds) return;
    ShareJudged = true;
    if (4 * ran < ran + waited) Spin.store(0, std::memory_order_relaxed);
  }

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
      // A batch of at least two pieces a thread shows what share of a CPU its threads get.
      Judged = own && !ShareJudged && count >= 2 * static_cast<size_t>(Slots);
      batch = {Generation, count, task, Judged};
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
      batch = {Generation, TaskCount, Task, Judged};
      if (Joined < Slots) slot = Joined++;
    }
    if (slot >= 0) Work(batch, slot);
  }

  void End(const TBatch& batch) {
    auto done = [&] { return Done.load(std::memory_order_acquire) == batch.Count; };
    SpinUntil(done, Spin.load(std::memory_order_relaxed));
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
    int64_t running = 0, waiting = 0;
    const bool told = batch.Judged && GetThreadSchedule(&running, &waiting);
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
    int64_t ran = 0, waited = 0;
    if (told && GetThreadSchedule(&ran, &waited)) {
      Ran.fetch_add(ran - running, std::memory_order_relaxed);
      Waited.fetch_add(waited - waiting, std::memory_order_relaxed);
    }
  }

  void Serve() {
    uint32_t seen = 0;
    for (;;) {
      int slot = -1;
      TBatch batch;
      // The next batch often follows at once (the rounds of a copy, the passes of a sort):
      // a worker that waits for it a moment spares the wake that would start it late.
      SpinUntil(
          [&] {
            return static_cast<uint32_t>(Claims.load(std::memory_order_relaxed) >> 32) != seen;
          },
          Spin.load(std::memory_order_relaxed));
      {
        std::unique_lock<std::mutex> hold(Lock);
        WorkArrived.wait(hold, [&] { return Stopping || Generation != seen; });
        if (Stopping) return;
        seen = Generation;
        batch = {Generation, TaskCount, Task, Judged};
        if (Joined < Slots) slot = Joined++;
      }
      if (slot >= 0) Work(batch, slot);
    }
  }

  // Waits up to `microseconds` for `ready` without sleeping; gives whether it became so.
  template <typename TReady>
  static bool SpinUntil(TReady ready, int microseconds) {
    if (microseconds <= 0) return ready();
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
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
  // The time on pieces, of all threads together, that the share they got is judged on.
  static constexpr int64_t JudgedMicroseconds = 8000;
  static constexpr size_t MostTasks = UINT32_MAX;  // a claim holds the next task in 32 bits
  const std::thread::id Owner = std::this_thread::get_id();
  int Limit = 0;
  TThreadStarter Starter = StartThread;
  bool Started = false;
  bool Aside = false;
  TBatch AsideBatch;
  TThread Threads[MostWorkers - 1];
  int ThreadCount = 0;
  bool ShareJudged = false;  // the owner's: Judge has judged the share of the CPUs
  // Until the judgement, of the threads of judged batches: the time they ran on pieces,
  // and the time they waited to run.
  std::atomic<int64_t> Ran{0};
  std::atomic<int64_t> Waited{0};
  // How long a waiting thread spins: SpinMicroseconds, 0 once the threads were judged starved.
  std::atomic<int> Spin{SpinMicroseconds};
  std::mutex Lock;
  std::condition_variable WorkArrived;
  std::condition_variable AllDone;
  // Under the lock: the batch of the newest generation.
  bool Stopping = false;
  uint32_t Generation = 0;
  TTaskRef Task = NoTask;
  size_t TaskCount = 0;
  int Slots = 0;
  int Joined = 0;       // threads that took a slot of it
  bool Judged = false;  // its threads tell their time on it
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

bool WorkersSpin() {
  return Pool().Spins();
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
