#include "files/new_file.h"

#include <cerrno>

#include "files/file.h"

namespace resort {
namespace {

// A stale file or a link under the name is removed first, never followed; a read-only one has
// the attribute cleared before (Windows).
TError RemoveStale(TFileHandle directory, const char* name) {
  if (const TError error = ErrorOf(Platform().ClearReadOnly(directory, name));
      error && error != Errno<ENOENT>) {
    return error;
  }
  if (const TError error = ErrorOf(Platform().Remove(directory, name));
      error && error != Errno<ENOENT>) {
    return error;
  }
  return NoError;
}

TError CreateOnce(TFileHandle directory, const char* name, const TNewFileOwner& owner,
                  TFile& file) {
  TError error = ErrorOf(Platform().CreateExclusive(directory, name, file.Receive()));
  if (error == Errno<EEXIST>) {
    if ((error = RemoveStale(directory, name))) return error;
    error = ErrorOf(Platform().CreateExclusive(directory, name, file.Receive()));
  }
  if (error) return error;
  if (owner.KeepsOwner) {
    // Where the process may not give the file away, it stays the process's own.
    const TError error = ErrorOf(Platform().TakeOwner(file.Get(), owner.Owner));
    if (error && error != Errno<EPERM>) return error;
  }
  return ErrorOf(Platform().SetPermissions(file.Get(), owner.Permissions));
}

TError WriteOnce(TFileHandle directory, const char* name, const TNewFileOwner& owner,
                 TFillFile fill, const void* context, TWritten* written, TFile* unsynced) {
  TFile own;
  TFile& file = unsynced ? *unsynced : own;
  if (const TError error = CreateOnce(directory, name, owner, file)) return error;
  TFileOutput output(file.Get());
  if (const TError error = fill(output, context)) return error;
  *written = output.GetWritten();
  if (unsynced) return NoError;
  // A failed sync is never repeated on the same file: the system may have dropped the bytes it
  // could not write, and a second sync can report success. The attempt starts again.
  if (const TError error = ErrorOf(Platform().Sync(file.Get()))) return error;
  return file.Close();
}

}  // namespace

TError TFileOutput::Write(const char* bytes, size_t size) {
  Digest.Write(bytes, size);
  return WriteAll(File, bytes, size);
}

TError CreateNewFile(TFileHandle directory, const char* path, const TNewFileOwner& owner,
                     TFile* file) {
  return CreateOnce(directory, NameIn(directory, path), owner, *file);
}

TError WriteNewFile(TFileHandle directory, const char* path, const TNewFileOwner& owner,
                    TRetryBudget& budget, TFillFile fill, const void* context, TWritten* written,
                    TFile* unsynced) {
  const char* name = NameIn(directory, path);
  return Retry(budget,
               [&] { return WriteOnce(directory, name, owner, fill, context, written, unsynced); });
}

}  // namespace resort
