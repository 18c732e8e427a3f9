#include "files/stat_directory.h"

#include <cerrno>

#include "platform/platform.h"

namespace resort {
namespace {

// A file system without such locks: the lock only guards against a rare second run, and
// refusing every run there would be worse than going on unlocked.
bool OffersNoLock(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

}  // namespace

TStatDirectory::TStatDirectory() {
  Error = Retry(RunBudget, [&] {
    return ErrorOf(Platform().OpenDirectory(StatDirectory, Directory.Receive()));
  });
  if (Error != 0) return;
  if ((Error = ErrorOf(Platform().Status(Directory.Get(), &Status))) != 0) return;
  if (int error = Lock.Take(Directory.Get()); error != 0 && !OffersNoLock(error)) {
    Error = error;
    return;
  }
  RunBudget = TRetryBudget();
  Failed = 0;
}

int TStatDirectory::Sync() {
  return ErrorOf(Platform().MakeNamesDurable(Directory.Get()));
}

int TStatDirectory::SyncTogether(const TFileHandle* files, int count, int* results) {
  const int first = ErrorOf(Platform().SyncTogether(files, count, Directory.Get(), results));
  for (int i = 0; i <= count; ++i) results[i] = ErrorOf(results[i]);
  return first;
}

void TStatDirectory::Release() {
  Lock.Release();
  Directory.Close();
}

}  // namespace resort
