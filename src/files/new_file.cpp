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

}  // namespace

TError TFileOutput::Write(const char* bytes, size_t size) {
  Digest.Write(bytes, size);
  return WriteAll(File, bytes, size);
}

TError CreateNewFile(TFileHandle directory, const char* path, const TNewFileOwner& owner,
                     TFile* file) {
  return CreateOnce(directory, NameIn(directory, path), owner, *file);
}

TError SyncAndClose(TFile& file) {
  if (const TError error = ErrorOf(Platform().Sync(file.Get()))) return error;
  return file.Close();
}

}  // namespace resort
