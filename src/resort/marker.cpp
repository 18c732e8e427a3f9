#include "resort/marker.h"

#include <cerrno>

#include "platform/file.h"
#include "platform/platform.h"
#include "platform/retry.h"
#include "resort/layout.h"

namespace resort {
namespace {

constexpr char MarkerBytes[3] = {'1', '\n', '\r'};
// How often a name that must not be written through (a link, a file with other names) is
// removed before the run gives up: another process may put it back.
constexpr int Removals = 3;

// Opens the marker to be written from its start: the file under its name when that is a plain
// file of its own, else a new file. Gives 0, ELOOP or EMLINK when the name must be removed
// first (a link, a file with another name too), or the error number.
int OpenMarker(TFile& marker, bool* created) {
  *created = false;
  if (int result = Platform().ClearReadOnly(CompletionMarker); result < 0 && result != -ENOENT) {
    return -result;
  }
  int result = Platform().OpenExisting(CompletionMarker, marker.Receive());
  if (result == -ENOENT) {
    result = Platform().CreateExclusive(CompletionMarker, marker.Receive());
    *created = result == 0;
  }
  if (result < 0) return -result;
  TFileStatus status;
  if (int got = Platform().Status(marker.Get(), &status); got < 0) return -got;
  if (status.Kind != TFileKind::Regular) return ENODEV;
  if (status.Links != 1) return EMLINK;
  result = Platform().Truncate(marker.Get());
  return result < 0 ? -result : 0;
}

// Fills an open marker file; gives 0 or the error number. A marker that existed keeps its mode;
// a new one is its owner's alone.
int FillMarker(TFileHandle marker, const TFileOwner* owner, bool created) {
  if (owner) {
    if (int result = Platform().TakeOwner(marker, *owner); result < 0 && result != -EPERM) {
      return -result;
    }
  }
  if (created) {
    if (int result = Platform().SetPermissions(marker, 0600); result < 0) return -result;
  }
  return WriteAll(marker, MarkerBytes, sizeof MarkerBytes);
}

}  // namespace

int WriteMarker(const TFileOwner* owner) {
  int removals = 0;
  for (int attempt = 0;; ++attempt) {
    TFile marker;
    bool created = false;
    int error = OpenMarker(marker, &created);
    if (error == 0) error = FillMarker(marker.Get(), owner, created);
    if (error == 0) {
      int closed = marker.Close();
      return closed < 0 ? -closed : 0;
    }
    marker.Close();
    // A link or a file with another name under the marker's name is removed, never written.
    if (error == ELOOP || error == EMLINK) {
      if (removals++ < Removals && Platform().Remove(CompletionMarker) == 0) continue;
      return error;
    }
    if (!RetryAfter(error, attempt)) return error;
  }
}

}  // namespace resort
