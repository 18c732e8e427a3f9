#include "files/retry.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "platform/platform.h"

namespace resort {
namespace {

constexpr int FirstPauseMilliseconds = 1;
constexpr int LongestPauseMilliseconds = 200;

// What no wait cures anywhere.
constexpr int LastingEverywhere[] = {ENOENT, ENOTDIR, EISDIR, ENAMETOOLONG, EROFS, ELOOP,  EEXIST,
                                     EINVAL, EBADF,   EFAULT, EFBIG,        ENXIO, ENODEV, EXDEV};
// Permission denied: on POSIX a permission does not change by waiting; on Windows access is
// denied for a while by sharing, a pending delete or a virus scanner.
#if defined(_WIN32)
constexpr bool PermissionLasts = false;
#else
constexpr bool PermissionLasts = true;
#endif

}  // namespace

TRetryBudget::TRetryBudget(int64_t milliseconds)
    : Deadline(Platform().NowMilliseconds() + milliseconds) {}

bool IsLasting(TError error) {
  const int number = error.GetNumber();
  return std::find(std::begin(LastingEverywhere), std::end(LastingEverywhere), number) !=
             std::end(LastingEverywhere) ||
         (PermissionLasts && (number == EACCES || number == EPERM));
}

bool TRetryBudget::PauseAfter(TError error, int attempt) {
  if (IsLasting(error)) return false;
  const int64_t left = Deadline - Platform().NowMilliseconds();
  if (left <= 0) return false;
  int pause = FirstPauseMilliseconds << std::min(attempt, 8);
  pause = static_cast<int>(std::min<int64_t>({pause, LongestPauseMilliseconds, left}));
  Platform().Pause(pause);
  return true;
}

}  // namespace resort
