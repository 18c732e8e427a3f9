#include "resort/stat_directory.h"

#include <cerrno>

#include "platform/platform.h"
#include "platform/retry.h"

namespace resort {
namespace {

// Opens the directory within the retry budget; gives 0 or the error number of the last attempt.
int OpenStatDirectory(TFile& directory) {
  for (int attempt = 0;; ++attempt) {
    int result = Platform().OpenDirectory(StatDirectory, directory.Receive());
    if (result == 0 || !RetryAfter(-result, attempt)) return -result;
  }
}

// A file system without such locks: the lock only guards against a rare second run, and
// refusing every run there would be worse than going on unlocked.
bool OffersNoLock(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

}  // namespace

TStatDirectory::TStatDirectory() {
  if ((Error = OpenStatDirectory(Directory)) != 0) return;
  if (int result = Platform().Status(Directory.Get(), &Status); result < 0) {
    Error = -result;
    return;
  }
  if (int result = Platform().LockDirectory(Directory.Get(), &Lock);
      result < 0 && !OffersNoLock(-result)) {
    Error = -result;
    return;
  }
  StartRetryBudget();
  Failed = 0;
}

int TStatDirectory::Sync() {
  int result = Platform().MakeNamesDurable(Directory.Get());
  return result < 0 ? -result : 0;
}

void TStatDirectory::Release() {
  if (Lock.IsOpen()) Platform().Unlock(Lock);
  Lock = {};
  Directory.Close();
}

}  // namespace resort
