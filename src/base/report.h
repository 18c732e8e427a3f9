// How a run ends: its exit status, the completion marker, and its lines on standard error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "platform/platform.h"

namespace resort {

constexpr int ExitDone = 0;
constexpr int ExitOutOfMemory = 3;
constexpr int ExitRefused = 4;         // the input is not fit to be re-sorted; nothing changed
constexpr int ExitFailed = 5;          // a file operation failed
constexpr int ExitInternalError = 70;  // an exception the run did not expect
// The marker could not be written, so the game must not wait for it: -1, which a caller on
// Windows reads as 0xFFFFFFFF; POSIX keeps the low byte, 255.
#if defined(_WIN32)
constexpr int ExitMarkerFailed = -1;
#else
constexpr int ExitMarkerFailed = 255;
#endif

enum class TOutcome {
  Ok,               // nothing stands in the way; at the end of a run: the tables are re-sorted
  Refused,          // every table whole and unchanged: the input is not fit to be re-sorted
  FailedUnchanged,  // every table whole and unchanged: a file operation failed
  FailedMidway,     // a replacement is under way or could not be checked; the next run goes on
};

// A run that leaves every table whole still writes the marker: the game waits for it.
inline bool WritesMarker(TOutcome outcome) {
  return outcome != TOutcome::FailedMidway;
}
int ExitStatusOf(TOutcome outcome);

// Holds the line "resort: PATH: REASON", REASON formatted as by printf, for PrintReports; a run
// holds eight lines at most. Never allocates.
void Report(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The line "resort: PATH: " and the text of an error number.
void ReportError(const char* path, TError error);
// Writes the lines held so far to the standard error stream, once the disk is settled.
void PrintReports();
// Writes the out-of-memory message at once.
void PrintOutOfMemory();

// What stands under a table's name when it is no regular file: "is a symbolic link", ...
const char* NotATableText(TFileKind kind);
// "line" or "lines", as a count of them reads.
const char* LinesText(int64_t lines);

// Counts of lines of several tables: the count that more than half of those counted hold, or
// -1 when none does.
int64_t MajorityCount(const int64_t* counts, const bool* counted, int count);
// The counts as "winners.txt 3, scores.txt missing, ...", each name the part of its path after
// the last slash; cut short where `room` ends.
void FormatCounts(const char* const* paths, const int64_t* counts, const bool* missing, int count,
                  char* out, size_t room);

}  // namespace resort
