// The operating system's side of platform/thread.h for POSIX: pthreads, with a stack size.
#include <pthread.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <climits>
#include <cstring>

#include "platform/thread.h"

namespace resort {
namespace {

void* Enter(void* started) {
  TThread& thread = *static_cast<TThread*>(started);
  thread.Entry(thread.Argument);
  return nullptr;
}

// Every thread allocates from the process's one heap. glibc would give each thread that
// allocates an arena of its own, reserving 64 MiB of address space apiece; under an address-space
// limit (ulimit -v) such a reservation could take the room that a table needs later, and a run
// on many CPUs ran out of memory at limits under which one thread sorts. The workers allocate
// little and seldom (a task's cache, a range's counts), so they do not wait for each other.
void ShareOneHeap() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  static const bool shared = mallopt(M_ARENA_MAX, 1) == 1;
  static_cast<void>(shared);
#endif
}

}  // namespace

int StartThread(size_t stack_bytes, void (*entry)(void*), void* argument, TThread* thread) {
  constexpr size_t Page = 4096;
  size_t bytes = (stack_bytes + Page - 1) / Page * Page;
  if (bytes < static_cast<size_t>(PTHREAD_STACK_MIN)) bytes = PTHREAD_STACK_MIN;
  ShareOneHeap();
  thread->Entry = entry;
  thread->Argument = argument;
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes)) return -error;
  int error = pthread_attr_setstacksize(&attributes, bytes);
  pthread_t started;
  if (error == 0) error = pthread_create(&started, &attributes, Enter, thread);
  pthread_attr_destroy(&attributes);
  if (error) return -error;
  static_assert(sizeof started <= sizeof thread->Handle);
  std::memcpy(&thread->Handle, &started, sizeof started);
  return 0;
}

void JoinThread(TThread* thread) {
  pthread_t started;
  std::memcpy(&started, &thread->Handle, sizeof started);
  pthread_join(started, nullptr);
  thread->Handle = 0;
}

}  // namespace resort
