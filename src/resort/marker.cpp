#include "resort/marker.h"

#include <cerrno>

#include "platform/descriptor.h"
#include "platform/platform.h"
#include "platform/retry.h"
#include "resort/layout.h"

namespace resort {
namespace {

constexpr char MarkerBytes[3] = {'1', '\n', '\r'};
constexpr int SymlinkRemovals = 3;

int WriteAll(int fd, const char* bytes, size_t size) {
  for (size_t done = 0; done < size;) {
    int64_t written = Platform().Write(fd, bytes + done, size - done);
    if (written < 0) return static_cast<int>(-written);
    if (written == 0) return ENOSPC;
    done += static_cast<size_t>(written);
  }
  return 0;
}

// Fills an open marker file; gives 0 or the error number.
int FillMarker(int fd) {
  TFileStatus status;
  if (int result = Platform().Status(fd, &status); result < 0) return -result;
  if (status.Kind != TFileKind::Regular) return ENODEV;
  if (int result = Platform().SetOwnerOnly(fd); result < 0) return -result;
  return WriteAll(fd, MarkerBytes, sizeof MarkerBytes);
}

}  // namespace

int WriteMarker() {
  for (int attempt = 0;; ++attempt) {
    TDescriptor marker(Platform().OpenTruncate(CompletionMarker));
    int error = marker.IsOpen() ? FillMarker(marker.Get()) : -marker.Get();
    if (error == 0) {
      int closed = marker.Close();
      return closed < 0 ? -closed : 0;
    }
    // A symlink under the marker's name is removed, never followed.
    if (error == ELOOP && attempt < SymlinkRemovals && Platform().Remove(CompletionMarker) == 0) {
      continue;
    }
    if (!RetryAfter(error, attempt)) return error;
  }
}

}  // namespace resort
