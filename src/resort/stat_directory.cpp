#include "resort/stat_directory.h"

#include "platform/platform.h"
#include "platform/retry.h"

namespace resort {
namespace {

// The directory's descriptor, or the negated error number of the last attempt.
int OpenStatDirectory() {
  for (int attempt = 0;; ++attempt) {
    int fd = Platform().OpenDirectory(StatDirectory);
    if (fd >= 0 || !RetryAfter(-fd, attempt)) return fd;
  }
}

}  // namespace

TStatDirectory::TStatDirectory() : Directory(OpenStatDirectory()) {
  if (!Directory.IsOpen()) {
    Error = -Directory.Get();
    return;
  }
  // An advisory lock on the directory itself: a second run waits here until the first ends.
  if (int result = Platform().LockExclusive(Directory.Get()); result < 0) {
    Error = -result;
    return;
  }
  Failed = 0;
}

int TStatDirectory::Sync() {
  int result = Platform().Sync(Directory.Get());
  return result < 0 ? -result : 0;
}

}  // namespace resort
