// A small pool of worker threads for the work of a run that splits: touching fresh memory,
// indexing lines, converting scores, sorting and filling output buffers, and the pieces of file
// calls of a large step (reading, writing, comparing and closing tables: TStreams, which the
// seam hands here), each piece making its calls in a fixed order on bytes of its own. The
// workers take pieces as they come free; the tests' fault layer runs the pieces of file calls
// one after the other on the run's thread instead.
#pragma once

#include <cstddef>
#include <type_traits>

#include "platform/platform.h"
#include "platform/thread.h"

namespace resort {

// One batch of tasks at a time: no task may start tasks of its own, and no RunTasks may come
// while a TTasksAside is in flight. The pool ends the process when either rule is broken.

// At most this many threads work at once, the caller's own included. Providing fresh pages,
// converting scores and copying lines in rank order all wait on memory, and more threads keep
// more of it in flight (measured in bench/README.md, "How many workers").
constexpr int MostWorkers = 16;

// The most threads the run may use, its own included; 0 (the default) for as many as the CPUs
// it may run on, up to MostWorkers. Set before the first Run (tests set 1).
void LimitWorkers(int most);
// The pool belongs to the thread that first calls one of these functions: tasks that another
// thread runs run on that thread alone, one after the other (TTasksAside is the owner's only).
// How many threads Run spreads its tasks over, the caller's own included. The workers start at
// the first call of this or of a run of more than one task: a run over small tables starts none.
int WorkerCount();

// Whether a thread that waits for the next batch, or for its batch's end, spins a moment before
// it sleeps: so until the pool's first large batches show that its threads wait to run most of
// the time they are ready to (their process holds a small share of the CPUs), then no more.
bool WorkersSpin();

// How the pool starts a worker: StartThread, unless a test sets another before the pool's first
// use, to see what a worker that cannot start leaves. A worker that cannot start (no room for its
// stack, no more threads) leaves fewer workers, and the pool tries no more.
using TThreadStarter = int (*)(size_t stackBytes, void (*entry)(void* argument), void* argument,
                               TThread* thread);
void SetThreadStarter(TThreadStarter starter);

// A task to run, by reference: handing it to the workers allocates nothing, so that tasks may
// run after the first file has changed. A task takes the number of its piece, task(i), or that
// and the thread's place among the threads that work on its batch, task(i, slot): 0 for the
// thread that started the batch, and below the batch's `slots` for each thread (a buffer of
// that thread's own, say).
class TTaskRef {
 public:
  template <typename TTask>
  requires(!std::is_same_v<std::decay_t<TTask>, TTaskRef>)
      TTaskRef(TTask&& task)  // NOLINT: converts as a reference to a function does
      : Object(const_cast<void*>(static_cast<const void*>(&task))),
        Call([](void* object, size_t i, int slot) {
          auto& self = *static_cast<std::remove_reference_t<TTask>*>(object);
          if constexpr (std::is_invocable_v<decltype(self), size_t, int>) {
            self(i, slot);
          } else {
            static_cast<void>(slot);
            self(i);
          }
        }) {}
  void operator()(size_t i, int slot = 0) const { Call(Object, i, slot); }

 private:
  void* Object;
  void (*Call)(void*, size_t, int);
};

// Runs task(0) ... task(count - 1), spread over the workers and the calling thread, and returns
// when every task is done. The workers take the tasks one at a time as they come free, the
// calling thread too, so that a worker the system has not run yet delays none but the task it
// took: the batch ends when its tasks are done, and a worker that wakes late finds it over and
// waits for the next. At most `slots` threads work on it. The first exception a task throws
// (std::bad_alloc, say) is thrown here, after the others have finished. A worker that cannot be
// started leaves fewer workers.
void RunTasks(size_t count, TTaskRef task, int slots = MostWorkers);

// The pieces of file calls of one step as tasks of a batch (RunTasks), each in the slot of the
// thread that takes it: the Spread of TStreams for the system's tables.
void RunStreamsOnWorkers(const TStreams& streams);

// A batch of tasks started aside: task(0) ... task(count - 1) run on the workers while this
// thread does other work (writing what the previous batch filled), and Wait takes those that no
// worker has taken by then; without workers, they run here before the constructor returns. The
// batch is a value: its destructor waits for it, so no early return can leave tasks running over
// what the caller is about to free. The task must outlive the batch.
class TTasksAside {
 public:
  TTasksAside(size_t count, TTaskRef task);
  // Waits, unless Wait has; a task's exception is then dropped (an error is on its way out).
  ~TTasksAside();
  TTasksAside(const TTasksAside&) = delete;
  TTasksAside& operator=(const TTasksAside&) = delete;

  // Waits for the batch, taking the tasks that no worker has taken yet; throws the first
  // exception one of its tasks threw.
  void Wait();

 private:
  bool InFlight = true;
};

// Splits [0, total) into ranges of about `grain` items and runs each as a task:
// body(begin, end). One range, on the calling thread, when total is at most `grain`.
template <typename TBody>
void ForEachRange(size_t total, size_t grain, TBody body) {
  if (grain == 0) grain = 1;
  const size_t ranges = (total + grain - 1) / grain;
  if (ranges <= 1) {
    if (total > 0) body(size_t{0}, total);
    return;
  }
  RunTasks(ranges, [&](size_t r) {
    const size_t begin = r * grain;
    body(begin, begin + grain < total ? begin + grain : total);
  });
}

}  // namespace resort
