#include "files/stat_directory.h"

#include <cerrno>

#include "base/check.h"
#include "platform/platform.h"

namespace resort {
namespace {

// A file system without such locks: the lock only guards against a rare second run, and
// refusing every run there would be worse than going on unlocked.
bool OffersNoLock(TError error) {
  return error == Errno<ENOLCK> || error == Errno<EOPNOTSUPP> || error == Errno<ENOSYS> ||
         error == Errno<EINVAL>;
}

}  // namespace

TStatDirectory::TStatDirectory(const char* path) {
  Error = Retry(RunBudget,
                [&] { return ErrorOf(Platform().OpenDirectory(path, Directory.Receive())); });
  if (Error) return;
  if ((Error = ErrorOf(Platform().Status(Directory.Get(), &Status)))) return;
  if (const TError error = Lock.Take(Directory.Get()); error && !OffersNoLock(error)) {
    Error = error;
    return;
  }
  RunBudget = TRetryBudget();
  Failed = 0;
}

TError TStatDirectory::Sync() {
  return ErrorOf(Platform().MakeNamesDurable(Directory.Get()));
}

TError TStatDirectory::SyncTogether(const TFileHandle* files, int count, TError* results) {
  constexpr int Most = 8;
  int seam[Most + 1];
  Check(count <= Most, "at most eight files are synced together");
  const TError first = ErrorOf(Platform().SyncTogether(files, count, Directory.Get(), seam));
  for (int i = 0; i <= count; ++i) results[i] = ErrorOf(seam[i]);
  return first;
}

void TStatDirectory::Release() {
  Lock.Release();
  static_cast<void>(Directory.Close());  // a directory that was only read
}

}  // namespace resort
