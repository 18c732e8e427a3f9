/*
 * Turns a commit record into text and back, and compares one recorded table with a file's status.
 * Writing and parsing both walk Pairs in order, so a table's line must stand in its place and
 * carry its name. A parse succeeds only when heading, table lines and ending are all there, so a
 * text cut short at any point is refused. No file is opened here: callers pass in the text and the
 * status.
 */
#include "files/commit_record.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace resort {
namespace {

// The first line names the format; one line a table, in the order of Pairs; the last line
// shows that the record is whole.
constexpr const char* Heading = "resort commit record 1\n";
constexpr const char* Ending = "end\n";

// The literal's size counts its NUL, hence the 1 taken off: 13 - 1 skips the 12 characters of the
// folder. Source must begin with that folder.
const char* NameOf(const TTablePair& pair) {
  return pair.Source + sizeof "quorel/stat/" - 1;
}

// Reads one line of `text` into `line` (without its LF); gives the text after it, or nullptr.
const char* NextLine(const char* text, const char* end, char* line, size_t room) {
  const void* lf = std::memchr(text, '\n', static_cast<size_t>(end - text));
  if (!lf) return nullptr;
  const size_t length = static_cast<size_t>(static_cast<const char*>(lf) - text);
  // A line of 255 characters still fits a room of 256 with its NUL; a longer one is refused, not
  // cut.
  if (length >= room) return nullptr;
  std::memcpy(line, text, length);
  line[length] = '\0';
  return static_cast<const char*>(lf) + 1;
}

bool ParseTable(const char* line, const char* name, TRecordedTable* table) {
  char read_name[32];
  char first[32];
  int used = 0;
  // %n is not counted in the result, so 2 means that both words were read and `used` is set.
  if (std::sscanf(line, "%31s %31s%n", read_name, first, &used) != 2) return false;
  if (std::strcmp(read_name, name) != 0) return false;
  const char* rest = line + used;
  int tail = 0;
  if (std::strcmp(first, "missing") == 0) {
    table->Missing = true;
    // For "missing 120" the rest is " 120" and tail becomes 4, where the NUL must be; Index, Size
    // and Modified keep what they held.
    return std::sscanf(rest, " %" SCNd64 "%n", &table->NewSize, &tail) == 1 && rest[tail] == '\0';
  }
  table->Missing = false;
  if (std::sscanf(first, "%" SCNu64, &table->Index) != 1) return false;
  return std::sscanf(rest, " %" SCNd64 " %" SCNd64 " %" SCNd64 "%n", &table->Size, &table->Modified,
                     &table->NewSize, &tail) == 3 &&
         rest[tail] == '\0';
}

}  // namespace

// Gives the length without the NUL, or 0 when the record does not fit whole.
size_t FormatCommitRecord(const TCommitRecord& record, char* out, size_t room) {
  size_t length = 0;
  auto add = [&](int written) {
    // snprintf returns the length it needed, so a result equal to the room left already means a
    // cut text.
    if (written < 0 || static_cast<size_t>(written) >= room - length) return false;
    length += static_cast<size_t>(written);
    return true;
  };
  if (!add(std::snprintf(out, room, "%s", Heading))) return 0;
  for (int i = 0; i < PairCount; ++i) {
    const TRecordedTable& table = record.Tables[i];
    const int written = table.Missing
                            ? std::snprintf(out + length, room - length, "%s missing %" PRId64 "\n",
                                            NameOf(Pairs[i]), table.NewSize)
                            : std::snprintf(out + length, room - length,
                                            "%s %" PRIu64 " %" PRId64 " %" PRId64 " %" PRId64 "\n",
                                            NameOf(Pairs[i]), table.Index, table.Size,
                                            table.Modified, table.NewSize);
    if (!add(written)) return 0;
  }
  if (!add(std::snprintf(out + length, room - length, "%s", Ending))) return 0;
  return length;
}

// On false, `record` may hold the tables parsed before the bad line.
bool ParseCommitRecord(const char* text, size_t length, TCommitRecord* record) {
  const char* end = text + length;
  char line[256];
  if (!(text = NextLine(text, end, line, sizeof line))) return false;
  if (std::strncmp(line, Heading, std::strlen(Heading) - 1) != 0 ||
      std::strlen(line) != std::strlen(Heading) - 1) {
    return false;
  }
  for (int i = 0; i < PairCount; ++i) {
    if (!(text = NextLine(text, end, line, sizeof line))) return false;
    if (!ParseTable(line, NameOf(Pairs[i]), &record->Tables[i])) return false;
  }
  if (!(text = NextLine(text, end, line, sizeof line))) return false;
  // Bytes after the ending are refused, and so is an ending without its LF.
  return std::strcmp(line, "end") == 0 && text == end;
}

// A failure other than ENOENT matches neither a missing table nor a present one.
bool IsRecordedTable(const TRecordedTable& recorded, int statusResult, const TFileStatus& now) {
  if (recorded.Missing) return statusResult == -ENOENT;
  return statusResult == 0 && now.Kind == TFileKind::Regular &&
         now.Identity.Index == recorded.Index && now.Size == recorded.Size &&
         now.Modified == recorded.Modified;
}

}  // namespace resort
