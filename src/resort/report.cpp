/*
 * Builds each report as one newline-ended line in a stack buffer and hands it to standard error in
 * a single call; the error-number variants go through the same formatter.
 */
#include "resort/report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

namespace resort {

void Report(const char* path, const char* format, ...) {
  char line[1024];
  int length = std::snprintf(line, sizeof line, "resort: %s: ", path);
  // A path that leaves no room for the newline drops the whole report.
  if (length < 0 || length >= static_cast<int>(sizeof line) - 1) return;
  va_list arguments;
  va_start(arguments, format);
  int reason = std::vsnprintf(line + length, sizeof line - length - 1, format, arguments);
  va_end(arguments);
  // vsnprintf returns the untruncated length, so it is capped: after an 11-byte prefix at most
  // 1011 bytes of reason stay, and the newline replaces the terminating NUL.
  if (reason > 0) length += std::min(reason, static_cast<int>(sizeof line) - length - 2);
  line[length++] = '\n';
  WriteStandardError(line, static_cast<size_t>(length));
}

int ExitStatusOf(TOutcome outcome) {
  switch (outcome) {
    case TOutcome::Ok:
      return ExitDone;
    case TOutcome::Refused:
      return ExitRefused;
    case TOutcome::FailedUnchanged:
    case TOutcome::FailedMidway:
      return ExitFailed;
  }
  return ExitFailed;
}

void ReportMidway(const char* path, int error) {
  Report(path, "%s; the next run completes the replacement", ErrorText(error));
}

void ReportError(const char* path, int error) {
  Report(path, "%s", ErrorText(error));
}

void ReportOutOfMemory() {
  static const char Text[] = "\r\nAbnormal program termination\r\n";
  WriteStandardError(Text, sizeof Text - 1);
}

}  // namespace resort
