/*
 * Decides whether a failed file operation is tried again: lasting errors are refused at once,
 * others pause against one deadline shared between calls.
 */
#include "platform/retry.h"

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"

namespace resort {
namespace {

int64_t Deadline = 0;

constexpr int FirstPauseMilliseconds = 1;
constexpr int LongestPauseMilliseconds = 200;

}  // namespace

void StartRetryBudget(int64_t milliseconds) {
  Deadline = Platform().NowMilliseconds() + milliseconds;
}

bool IsLasting(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ENAMETOOLONG:
    case EROFS:
    case ELOOP:
    case EEXIST:
    case EINVAL:
    case EBADF:
    case EFAULT:
    case EFBIG:
    case ENXIO:
    case ENODEV:
    case EXDEV:
      return true;
    case EACCES:
    case EPERM:
      // Whether a denial can pass depends on the platform, so it decides.
      return AccessDeniedIsLasting();
    default:
      return false;
  }
}

bool RetryAfter(int error, int attempt) {
  if (IsLasting(error)) return false;
  int64_t left = Deadline - Platform().NowMilliseconds();
  if (left <= 0) return false;
  // Doubles from 1 ms; stopping at 8 keeps the shift in range, and 256 already exceeds the longest
  // pause.
  int pause = FirstPauseMilliseconds << std::min(attempt, 8);
  // With 5 ms left, a 16 ms pause becomes 5.
  pause = static_cast<int>(std::min<int64_t>({pause, LongestPauseMilliseconds, left}));
  Platform().Pause(pause);
  return true;
}

}  // namespace resort
