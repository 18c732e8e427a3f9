// What the OS seam shares between its sides: the installed table and the error texts.
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/thread.h"

namespace resort {
namespace {

const TPlatform* Current = nullptr;

// One sync of SyncTogether, as a thread runs it.
struct TSyncCall {
  const TPlatform* On = nullptr;
  TFileHandle Handle;
  bool Names = false;  // the directory's names, not a file's bytes
  int Result = 0;
  TThread Thread;
  bool Started = false;
};

void RunSync(void* argument) {
  TSyncCall& call = *static_cast<TSyncCall*>(argument);
  call.Result = call.Names ? call.On->MakeNamesDurable(call.Handle) : call.On->Sync(call.Handle);
}

// A sync waits in the kernel, with little stack.
constexpr size_t SyncStackBytes = size_t{64} << 10;
constexpr int MostSyncs = 8;

}  // namespace

int SyncTogetherOn(const TPlatform& platform, const TFileHandle* files, int count,
                   TFileHandle directory, int* results, bool overlap) {
  TSyncCall calls[MostSyncs];
  const int total = count + (directory.IsOpen() ? 1 : 0);
  results[count] = 0;
  for (int i = 0; i < total; ++i) {
    TSyncCall one;
    TSyncCall& call = i < MostSyncs ? calls[i] : one;
    call.On = &platform;
    call.Handle = i < count ? files[i] : directory;
    call.Names = i == count;
    if (i >= MostSyncs) {  // more than the threads here: the rest one after the other
      RunSync(&call);
      results[i] = call.Result;
    }
  }
  // Every call but the last on a thread of its own, the last one here meanwhile; one whose
  // thread does not start runs here too.
  const int threaded = std::min(total, MostSyncs);
  for (int i = 0; overlap && i + 1 < threaded; ++i) {
    calls[i].Started = StartThread(SyncStackBytes, RunSync, &calls[i], &calls[i].Thread) == 0;
  }
  for (int i = 0; i < threaded; ++i) {
    if (!calls[i].Started) RunSync(&calls[i]);
  }
  for (int i = 0; i < threaded; ++i) {
    if (calls[i].Started) JoinThread(&calls[i].Thread);
    results[i] = calls[i].Result;
  }
  for (int i = 0; i < total; ++i) {
    if (results[i] != 0) return results[i];
  }
  return 0;
}

void SpreadStreams(const TStreams& streams) {
  streams.Spread(streams);
}

const TPlatform& Platform() {
  return Current ? *Current : SystemPlatform();
}

void SetPlatform(const TPlatform* platform) {
  Current = platform;
}

// The texts of the errors a run can meet, worded as the GNU C library words them, so that a
// message reads the same on every system.
const char* ErrorText(int error) {
  switch (error) {
    case EPERM:
      return "Operation not permitted";
    case ENOENT:
      return "No such file or directory";
    case EINTR:
      return "Interrupted system call";
    case EIO:
      return "Input/output error";
    case ENXIO:
      return "No such device or address";
    case EBADF:
      return "Bad file descriptor";
    case EAGAIN:
      return "Resource temporarily unavailable";
    case ENOMEM:
      return "Cannot allocate memory";
    case EACCES:
      return "Permission denied";
    case EFAULT:
      return "Bad address";
    case EBUSY:
      return "Device or resource busy";
    case EEXIST:
      return "File exists";
    case EXDEV:
      return "Invalid cross-device link";
    case ENODEV:
      return "No such device";
    case ENOTDIR:
      return "Not a directory";
    case EISDIR:
      return "Is a directory";
    case EINVAL:
      return "Invalid argument";
    case ENFILE:
      return "Too many open files in system";
    case EMFILE:
      return "Too many open files";
    case EFBIG:
      return "File too large";
    case ENOSPC:
      return "No space left on device";
    case EROFS:
      return "Read-only file system";
    case EMLINK:
      return "Too many links";
    case EPIPE:
      return "Broken pipe";
    case ENAMETOOLONG:
      return "File name too long";
    case ENOLCK:
      return "No locks available";
    case ENOSYS:
      return "Function not implemented";
    case ENOTEMPTY:
      return "Directory not empty";
    case ELOOP:
      return "Too many levels of symbolic links";
    case EOVERFLOW:
      return "Value too large for defined data type";
    case EOPNOTSUPP:
      return "Operation not supported";
#if defined(EDQUOT)
    case EDQUOT:
      return "Disk quota exceeded";
#endif
#if defined(ESTALE)
    case ESTALE:
      return "Stale file handle";
#endif
    default:
      break;
  }
  static char unknown[32];
  if (error >= SystemErrorBase) {
    std::snprintf(unknown, sizeof unknown, "Windows error %d", error - SystemErrorBase);
  } else {
    std::snprintf(unknown, sizeof unknown, "Unknown error %d", error);
  }
  return unknown;
}

}  // namespace resort
