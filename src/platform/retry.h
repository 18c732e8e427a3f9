// Retries of failed file operations: short growing pauses within one time budget for the run.
#pragma once

#include <cstdint>

namespace resort {

// The budget every run starts with, in milliseconds.
constexpr int64_t RunRetryBudgetMilliseconds = 3000;

// Starts the run's budget; retries may pause until it is spent.
void StartRetryBudget(int64_t milliseconds = RunRetryBudgetMilliseconds);

// Errors that no wait can cure: a missing name, a directory in the way, a read-only file system,
// and on POSIX a permission denied.
bool IsLasting(int error);

// After attempt number `attempt` (0 for the first) failed with `error`: pauses and gives true
// when another attempt is worth making, else gives false at once.
bool RetryAfter(int error, int attempt);

}  // namespace resort
