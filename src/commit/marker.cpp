#include "commit/marker.h"

#include <cerrno>

#include "commit/layout.h"
#include "files/file.h"
#include "files/retry.h"
#include "platform/platform.h"

namespace resort {
namespace {

constexpr char MarkerBytes[3] = {'1', '\n', '\r'};
// How often a name that must not be written through (a link, a file with other names) is
// removed before the run gives up: another process may put it back.
constexpr int Removals = 3;

// Opens the marker to be written from its start: the file under its name when that is a plain
// file of its own, else a new file. Gives none, ELOOP or EMLINK when the name must be removed
// first (a link, a file with another name too), ENODEV when it holds another file that is not
// regular, or the error.
TError OpenMarker(TFileHandle directory, TFile& marker, bool* created) {
  *created = false;
  const char* name = NameIn(directory, CompletionMarker);
  if (const TError error = ErrorOf(Platform().ClearReadOnly(directory, name));
      error && error != Errno<ENOENT>) {
    return error;
  }
  // A game that waits for the marker removes it before the run: a new file is tried first.
  TError error = ErrorOf(Platform().CreateExclusive(directory, name, marker.Receive()));
  *created = !error;
  if (error == Errno<EEXIST>) {
    error = ErrorOf(Platform().OpenExisting(directory, name, marker.Receive()));
  }
  // A FIFO without a reader, a socket or a device without its driver is refused at the open:
  // none of them is a file that a marker could be written to.
  if (error == Errno<ENXIO>) return Errno<ENODEV>;
  if (error) return error;
  if (*created) return NoError;  // a fresh, empty file of its own
  TFileStatus status;
  if ((error = ErrorOf(Platform().Status(marker.Get(), &status)))) return error;
  if (status.Kind != TFileKind::Regular) return Errno<ENODEV>;
  if (status.Links != 1) return Errno<EMLINK>;
  return ErrorOf(Platform().Truncate(marker.Get()));
}

// Fills an open marker file; gives the error. A marker that existed keeps its mode;
// a new one is its owner's alone.
TError FillMarker(TFileHandle marker, const TFileOwner* owner, bool created) {
  if (owner) {
    if (const TError error = ErrorOf(Platform().TakeOwner(marker, *owner));
        error && error != Errno<EPERM>) {
      return error;
    }
  }
  if (created) {
    if (const TError error = ErrorOf(Platform().SetPermissions(marker, 0600))) return error;
  }
  return WriteAll(marker, MarkerBytes, sizeof MarkerBytes);
}

}  // namespace

TError WriteMarker(TStatDirectory& directory) {
  const TFileHandle folder = directory.Get();
  int removals = 0;
  for (int attempt = 0;; ++attempt) {
    TFile marker;
    bool created = false;
    TError error = OpenMarker(folder, marker, &created);
    if (!error) error = FillMarker(marker.Get(), &directory.GetOwner(), created);
    if (!error) return marker.Close();
    static_cast<void>(marker.Close());  // the marker is written again from its open
    // A link or a file with another name under the marker's name is removed, never written.
    if (error == Errno<ELOOP> || error == Errno<EMLINK>) {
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
