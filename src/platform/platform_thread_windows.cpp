// The operating system's side of platform/thread.h for Windows: _beginthreadex, which readies
// the C runtime for the thread, with the stack size as the reservation (not the commitment, as
// CreateThread would take it otherwise).
#include <process.h>
#include <windows.h>

#include <cerrno>

#include "platform/thread.h"

namespace resort {
namespace {

unsigned __stdcall Enter(void* started) {
  TThread& thread = *static_cast<TThread*>(started);
  thread.Entry(thread.Argument);
  return 0;
}

}  // namespace

int StartThread(size_t stack_bytes, void (*entry)(void*), void* argument, TThread* thread) {
  constexpr size_t Granularity = 64 << 10;  // the system reserves address space in these
  const size_t bytes = (stack_bytes + Granularity - 1) / Granularity * Granularity;
  thread->Entry = entry;
  thread->Argument = argument;
  const uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(bytes), Enter, thread,
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return errno == EACCES ? -ENOMEM : -(errno ? errno : EAGAIN);
  thread->Handle = static_cast<intptr_t>(handle);
  return 0;
}

void JoinThread(TThread* thread) {
  const HANDLE handle = reinterpret_cast<HANDLE>(thread->Handle);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
  thread->Handle = 0;
}

}  // namespace resort
