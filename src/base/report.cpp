/*
 * Gathers a run's messages in fixed arrays and writes them out later in one pass, so that
 * reporting needs no allocation. Report formats a line into the next free slot, ReportError goes
 * through it, and PrintReports empties the slots in the order they were filled. The slots and
 * their count are shared without a lock, so calls must not overlap. The other functions keep no
 * state: they turn outcomes, file kinds and line counts into statuses and words.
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
  const int room = static_cast<int>(LineRoom - std::strlen(end));
  int length = std::snprintf(line, LineRoom, "resort: %s: ", path);
  // A path that leaves no room for a reason drops the whole line; its slot stays free, as
  // LineCount has not moved.
  if (length < 0 || length >= room) return;
  va_list arguments;
  va_start(arguments, format);
  int reason = std::vsnprintf(line + length, static_cast<size_t>(room - length), format, arguments);
  va_end(arguments);
  // vsnprintf returns the length it wanted, not what it wrote, so a cut reason is clamped. With a
  // one-byte line end and a 23-byte prefix, room is 1023 and at most 999 bytes of reason count.
  if (reason > 0) length += std::min(reason, room - length - 1);
  std::memcpy(line + length, end, std::strlen(end));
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
  Report(path, "%s", error.GetText());
}

const char* NotATableText(TFileKind kind) {
  switch (kind) {
    case TFileKind::Symlink:
      // Replacing it by a rename would cut the link and leave its target stale.
      return "is a symbolic link";
    case TFileKind::Directory:
      return "is a directory, not a table";
    case TFileKind::Regular:
    case TFileKind::Other:
      break;
  }
  return "is not a regular file";
}

const char* LinesText(int64_t lines) {
  return lines == 1 ? "line" : "lines";
}

int64_t MajorityCount(const int64_t* counts, const bool* counted, int count) {
  int total = 0;
  for (int i = 0; i < count; ++i) total += counted[i];
  for (int i = 0; i < count; ++i) {
    if (!counted[i]) continue;
    int holding = 0;
    for (int k = 0; k < count; ++k) holding += counted[k] && counts[k] == counts[i];
    // Strictly more than half, so at most one value can win: 3, 3, 5 gives 3 (4 > 3), while 3, 5
    // gives -1 (2 > 2 fails).
    if (2 * holding > total) return counts[i];
  }
  return -1;
}

void FormatCounts(const char* const* paths, const int64_t* counts, const bool* missing, int count,
                  char* out, size_t room) {
  size_t length = 0;
  if (room > 0) out[0] = '\0';
  for (int i = 0; i < count && length < room; ++i) {
    const char* slash = std::strrchr(paths[i], '/');
    const char* name = slash ? slash + 1 : paths[i];
    const int written =
        missing[i] ? std::snprintf(out + length, room - length, "%s%s missing", i ? ", " : "", name)
                   : std::snprintf(out + length, room - length, "%s%s %lld", i ? ", " : "", name,
                                   static_cast<long long>(counts[i]));
    if (written < 0) return;
    // A cut write still adds its full length, which takes length to room or beyond and ends the
    // loop before room - length could wrap.
    length += static_cast<size_t>(written);
  }
}

void PrintOutOfMemory() {
  static const char Text[] = "\r\nAbnormal program termination\r\n";
  WriteStandardError(Text, sizeof Text - 1);
}

}  // namespace resort
