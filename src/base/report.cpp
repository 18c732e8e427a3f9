/*
 * Formats error lines into fixed static slots, which PrintReports later writes in the order they
 * came and frees for reuse. Lines past the last slot are dropped. The out-of-memory message
 * bypasses the slots, and outcomes map to exit statuses here too.
 */
#include "base/report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace resort {
namespace {

// The lines of this run, held until the disk is settled: a standard error that blocks must
// never hold the tables, the marker or the lock.
constexpr int MostLines = 8;
constexpr size_t LineRoom = 1024;
char Lines[MostLines][LineRoom];
size_t LineLengths[MostLines];
int LineCount = 0;

}  // namespace

void Report(const char* path, const char* format, ...) {
  if (LineCount == MostLines) return;
  char* line = Lines[LineCount];
  const char* end = StandardErrorLineEnd();
  // Keeps space for the line end, so a cut reason still ends its line.
  const int room = static_cast<int>(LineRoom - std::strlen(end));
  int length = std::snprintf(line, LineRoom, "resort: %s: ", path);
  if (length < 0 || length >= room) return;
  va_list arguments;
  va_start(arguments, format);
  int reason = std::vsnprintf(line + length, static_cast<size_t>(room - length), format, arguments);
  va_end(arguments);
  // vsnprintf returns the length it wanted, not what it wrote: with room 1022 and length 20, a
  // reason of 2000 adds 1001.
  if (reason > 0) length += std::min(reason, room - length - 1);
  std::memcpy(line + length, end, std::strlen(end));
  // The line end is copied without a terminating null, so the stored length alone bounds the line.
  LineLengths[LineCount++] = static_cast<size_t>(length) + std::strlen(end);
}

void PrintReports() {
  for (int i = 0; i < LineCount; ++i) WriteStandardError(Lines[i], LineLengths[i]);
  LineCount = 0;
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

void ReportError(const char* path, TError error) {
  // Passed through "%s" so that a percent sign in the text is not read as a format.
  Report(path, "%s", error.GetText());
}

void PrintOutOfMemory() {
  static const char Text[] = "\r\nAbnormal program termination\r\n";
  WriteStandardError(Text, sizeof Text - 1);
}

}  // namespace resort
