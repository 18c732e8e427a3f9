#include "base/workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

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

// The pool, started at its first use with more than one task. A worker waits for a new
// generation of work, takes tasks until none is left, and reports that it is done.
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

  void Run(size_t count, TTaskRef task) {
    CheckFree();
    if (count == 0) return;
    if (count > 1) Start();
    if (ThreadCount == 0 || count == 1 || !IsOwner()) {
      const TTaskScope scope;
      for (size_t i = 0; i < count; ++i) task(i);
      return;
    }
    Begin(count, task);
    Work();
    End();
  }

  // Without workers, this thread runs the tasks at once, and the first exception waits for
  // WaitAside as it would with workers.
  void StartAside(size_t count, TTaskRef task) {
    if (!IsOwner()) std::abort();  // another thread's batch would meet this one's
    CheckFree();
    if (count > 1) Start();
    Begin(count, task);
    Aside = true;
    if (ThreadCount == 0) Work();
  }

  // With few workers this thread takes the tasks that none has taken yet, then waits for the
  // others; with more, its time is better spent on its own work, and it only waits.
  void WaitAside() {
    if (!Aside) return;
    Aside = false;
    if (ThreadCount < HelpingBelow) Work();
    End();
  }

 private:
  // The pool serves the thread that made it (the run's, at its first call of a function of
  // this file). Another thread that runs tasks (a stream of file calls on a thread of its own)
  // runs them itself, one after the other.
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
    if (InTask || Aside) std::abort();
  }

  void Begin(size_t count, TTaskRef task) {
    {
      std::lock_guard<std::mutex> hold(Lock);
      Task = task;
      TaskCount = count;
      NextTask = 0;
      Busy = static_cast<size_t>(ThreadCount);
      Error = nullptr;
      ++Generation;
    }
    WorkArrived.notify_all();
  }

  void End() {
    std::unique_lock<std::mutex> hold(Lock);
    AllDone.wait(hold, [&] { return Busy == 0; });
    if (Error) std::rethrow_exception(Error);
  }

  void Work() {
    const TTaskScope scope;
    for (;;) {
      const size_t i = NextTask.fetch_add(1);
      if (i >= TaskCount) return;
      try {
        Task(i);
      } catch (...) {
        std::lock_guard<std::mutex> hold(Lock);
        if (!Error) Error = std::current_exception();
      }
    }
  }

  void Serve() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(Lock);
        WorkArrived.wait(hold, [&] { return Stopping || Generation != seen; });
        if (Stopping) return;
        seen = Generation;
      }
      Work();
      std::lock_guard<std::mutex> hold(Lock);
      if (--Busy == 0) AllDone.notify_one();
    }
  }

  static constexpr int HelpingBelow = 2;  // workers besides this thread
  const std::thread::id Owner = std::this_thread::get_id();
  int Limit = 0;
  TThreadStarter Starter = StartThread;
  bool Started = false;
  bool Aside = false;
  TThread Threads[MostWorkers - 1];
  int ThreadCount = 0;
  std::mutex Lock;
  std::condition_variable WorkArrived;
  std::condition_variable AllDone;
  bool Stopping = false;
  uint64_t Generation = 0;
  TTaskRef Task = NoTask;
  size_t TaskCount = 0;
  std::atomic<size_t> NextTask{0};
  size_t Busy = 0;
  std::exception_ptr Error;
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

void RunTasks(size_t count, TTaskRef task) {
  Pool().Run(count, task);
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
