// Retries of failed file calls: short growing pauses within one time budget for the whole run.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace resort {

// How long a run may wait for its file calls to succeed. The run makes one when it holds its
// directory's lock (a wait for another run spends none of it) and hands it to every step.
class TRetryBudget {
 public:
  static constexpr int64_t RunMilliseconds = 3000;
  explicit TRetryBudget(int64_t milliseconds = RunMilliseconds);

  // After attempt number `attempt` (0 for the first) failed with `error`: pauses and gives true
  // when another attempt is worth making, else gives false at once.
  bool PauseAfter(TError error, int attempt);

 private:
  int64_t Deadline;
};

// Errors that no wait can cure on this system: a missing name, a directory in the way, a
// read-only file system; on POSIX also permission denied.
bool IsLasting(TError error);

// Makes `call` (which gives a TError) until it succeeds, fails lastingly or the budget is spent;
// gives its last result.
template <typename TCall>
TError Retry(TRetryBudget& budget, TCall call) {
  for (int attempt = 0;; ++attempt) {
    const TError error = call();
    if (!error || !budget.PauseAfter(error, attempt)) return error;
  }
}

}  // namespace resort
