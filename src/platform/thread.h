// Threads whose stacks have a size of their own: the one thing about starting a thread that
// std::thread cannot do. platform_posix.cpp and platform_windows.cpp provide it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace resort {

// A thread that StartThread started, until JoinThread. It stays where it is from the start to
// the join: the new thread reads its entry and argument from it.
struct TThread {
  void (*Entry)(void* argument) = nullptr;
  void* Argument = nullptr;
  intptr_t Handle = 0;  // the system's
};

// Starts entry(argument) on a new thread whose stack reserves at least `stackBytes` (rounded up
// to what the system needs). Gives 0, or the negated error number when no thread was started:
// no room for its stack (an address-space limit, say) or too many threads.
int StartThread(size_t stackBytes, void (*entry)(void* argument), void* argument, TThread* thread);
// Waits until the started thread has ended, and releases it.
void JoinThread(TThread* thread);

}  // namespace resort
