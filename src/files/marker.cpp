#include "files/marker.h"

#include <cerrno>

#include "files/file.h"
#include "files/layout.h"
#include "files/retry.h"
#include "platform/platform.h"

namespace resort {
namespace {

constexpr char MarkerBytes[3] = {'1', '\n', '\r'};
// How often a name that must not be written through (a link, a file with other names) is
// removed before the run gives up: another process may put it back.
constexpr int Removals = 3;

// Opens the marker to be written from its start: the file under its name when that is a plain
// file of its own, else a new file. Gives 0, ELOOP or EMLINK when the name must be removed
// first (a link, a file with another name too), or the error number.
int OpenMarker(TFileHandle directory, TFile& marker, bool* created) {
  *created = false;
  const char* name = NameIn(directory, CompletionMarker);
  if (int error = ErrorOf(Platform().ClearReadOnly(directory, name)); error && error != ENOENT) {
    return error;
  }
  int error = ErrorOf(Platform().OpenExisting(directory, name, marker.Receive()));
  if (error == ENOENT) {
    error = ErrorOf(Platform().CreateExclusive(directory, name, marker.Receive()));
    *created = error == 0;
  }
  if (error) return error;
  TFileStatus status;
  if ((error = ErrorOf(Platform().Status(marker.Get(), &status)))) return error;
  if (status.Kind != TFileKind::Regular) return ENODEV;
  if (status.Links != 1) return EMLINK;
  return ErrorOf(Platform().Truncate(marker.Get()));
}

// Fills an open marker file; gives 0 or the error number. A marker that existed keeps its mode;
// a new one is its owner's alone.
int FillMarker(TFileHandle marker, const TFileOwner* owner, bool created) {
  if (owner) {
    if (int error = ErrorOf(Platform().TakeOwner(marker, *owner)); error && error != EPERM) {
      return error;
    }
  }
  if (created) {
    if (int error = ErrorOf(Platform().SetPermissions(marker, 0600))) return error;
  }
  return WriteAll(marker, MarkerBytes, sizeof MarkerBytes);
}

}  // namespace

int WriteMarker(TStatDirectory& directory) {
  const TFileHandle folder = directory.Get();
  int removals = 0;
  for (int attempt = 0;; ++attempt) {
    TFile marker;
    bool created = false;
    int error = OpenMarker(folder, marker, &created);
    if (error == 0) error = FillMarker(marker.Get(), &directory.GetOwner(), created);
    if (error == 0) return marker.Close();
    marker.Close();
    // A link or a file with another name under the marker's name is removed, never written.
    if (error == ELOOP || error == EMLINK) {
      if (removals++ < Removals &&
          Platform().Remove(folder, NameIn(folder, CompletionMarker)) == 0) {
        continue;
      }
      return error;
    }
    if (!directory.Budget().PauseAfter(error, attempt)) return error;
  }
}

}  // namespace resort
