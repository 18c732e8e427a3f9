// The run's exit statuses and its one line on the standard error stream.
#pragma once

namespace resort {

constexpr int ExitDone = 0;
constexpr int ExitOutOfMemory = 3;
constexpr int ExitRefused = 4;  // the input is not fit to be re-sorted; nothing changed
constexpr int ExitFailed = 5;   // a file operation failed
constexpr int ExitMarkerFailed = 255;

// Prints "resort: PATH: REASON", REASON formatted as by printf. Never allocates.
void Report(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints "resort: PATH: " and the text of a system error number.
void ReportError(const char* path, int error);
void ReportOutOfMemory();

}  // namespace resort
