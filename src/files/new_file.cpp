#include "files/new_file.h"

#include <cerrno>

#include "files/file.h"

namespace resort {
namespace {

// A stale file or a link under the name is removed first, never followed; a read-only one has
// the attribute cleared before (Windows).
int RemoveStale(TFileHandle directory, const char* name) {
  if (int error = ErrorOf(Platform().ClearReadOnly(directory, name)); error && error != ENOENT) {
    return error;
  }
  if (int error = ErrorOf(Platform().Remove(directory, name)); error && error != ENOENT) {
    return error;
  }
  return 0;
}

int CreateOnce(TFileHandle directory, const char* name, const TNewFileOwner& owner, TFile& file) {
  if (int error = RemoveStale(directory, name)) return error;
  if (int error = ErrorOf(Platform().CreateExclusive(directory, name, file.Receive()))) {
    return error;
  }
  if (owner.KeepsOwner) {
    // Where the process may not give the file away, it stays the process's own.
    const int error = ErrorOf(Platform().TakeOwner(file.Get(), owner.Owner));
    if (error && error != EPERM) return error;
  }
  return ErrorOf(Platform().SetPermissions(file.Get(), owner.Permissions));
}

int WriteOnce(TFileHandle directory, const char* name, const TNewFileOwner& owner, TFillFile fill,
              const void* context, int64_t* written, TFile* unsynced) {
  TFile own;
  TFile& file = unsynced ? *unsynced : own;
  if (int error = CreateOnce(directory, name, owner, file)) return error;
  TFileOutput output(file.Get());
  if (int error = fill(output, context)) return error;
  *written = output.GetWritten();
  if (unsynced) return 0;
  // A failed sync is never repeated on the same file: the system may have dropped the bytes it
  // could not write, and a second sync can report success. The attempt starts again.
  if (int error = ErrorOf(Platform().Sync(file.Get()))) return error;
  return file.Close();
}

}  // namespace

int TFileOutput::Write(const char* bytes, size_t size) {
  Written += static_cast<int64_t>(size);
  return WriteAll(File, bytes, size);
}

int CreateNewFile(TFileHandle directory, const char* path, const TNewFileOwner& owner,
                  TFile* file) {
  return CreateOnce(directory, NameIn(directory, path), owner, *file);
}

int WriteNewFile(TFileHandle directory, const char* path, const TNewFileOwner& owner,
                 TRetryBudget& budget, TFillFile fill, const void* context, int64_t* written,
                 TFile* unsynced) {
  const char* name = NameIn(directory, path);
  return Retry(budget,
               [&] { return WriteOnce(directory, name, owner, fill, context, written, unsynced); });
}

}  // namespace resort
