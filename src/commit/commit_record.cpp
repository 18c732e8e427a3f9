#include "commit/commit_record.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/digest.h"

namespace resort {
namespace {

// The first line names the format; then one line a table, in the order of Pairs:
//   winners.txt SIZE DIGEST NEWSIZE NEWDIGEST      (or: winners.txt missing NEWSIZE NEWDIGEST)
// and last "end DIGEST", the digest of every byte before that line.
constexpr const char* Heading = "resort commit record 2\n";
constexpr const char* Ending = "end ";

const char* NameOf(const TTablePair& pair) {
  return pair.Source + sizeof "quorel/stat/" - 1;
}

// Appends what printf formats; false when it does not fit.
class TText {
 public:
  TText(char* out, size_t room) : Out(out), Room(room) {}
  template <typename... TArguments>
  bool Add(const char* format, TArguments... arguments) {
    const int written = std::snprintf(Out + Length, Room - Length, format, arguments...);
    if (written < 0 || static_cast<size_t>(written) >= Room - Length) return false;
    Length += static_cast<size_t>(written);
    return true;
  }
  size_t GetLength() const { return Length; }

 private:
  char* Out;
  size_t Room;
  size_t Length = 0;
};

bool AddTable(TText& text, const TTablePair& pair, const TRecordedTable& table) {
  const TFileContent& loaded = table.Loaded;
  const bool named = loaded.Missing ? text.Add("%s missing", NameOf(pair))
                                    : text.Add("%s %" PRId64 " %016" PRIx64, NameOf(pair),
                                               loaded.Size, loaded.Digest);
  return named && text.Add(" %" PRId64 " %016" PRIx64 "\n", table.New.Size, table.New.Digest);
}

// Reads one line of `text` into `line` (without its LF); gives the text after it, or nullptr.
const char* NextLine(const char* text, const char* end, char* line, size_t room) {
  const void* lf = std::memchr(text, '\n', static_cast<size_t>(end - text));
  if (!lf) return nullptr;
  const size_t length = static_cast<size_t>(static_cast<const char*>(lf) - text);
  if (length >= room) return nullptr;
  std::memcpy(line, text, length);
  line[length] = '\0';
  return static_cast<const char*>(lf) + 1;
}

// A size and a digest, as written: decimal digits, then 16 hexadecimal ones.
bool ParseContent(const char* text, TFileContent* content, int* used) {
  char digits[24];
  char hex[24];
  if (std::sscanf(text, " %20[0-9] %20[0-9a-f]%n", digits, hex, used) != 2) return false;
  if (std::strlen(hex) != 16) return false;
  content->Missing = false;
  return std::sscanf(digits, "%" SCNd64, &content->Size) == 1 &&
         std::sscanf(hex, "%" SCNx64, &content->Digest) == 1;
}

bool ParseTable(const char* line, const char* name, TRecordedTable* table) {
  const size_t name_length = std::strlen(name);
  if (std::strncmp(line, name, name_length) != 0 || line[name_length] != ' ') return false;
  const char* rest = line + name_length;
  int used = 0;
  if (std::strncmp(rest, " missing", 8) == 0) {
    table->Loaded = {};
    rest += 8;
  } else {
    if (!ParseContent(rest, &table->Loaded, &used)) return false;
    rest += used;
  }
  if (!ParseContent(rest, &table->New, &used)) return false;
  return rest[used] == '\0';
}

}  // namespace

size_t FormatCommitRecord(const TCommitRecord& record, char* out, size_t room) {
  TText text(out, room);
  if (!text.Add("%s", Heading)) return 0;
  for (int i = 0; i < PairCount; ++i) {
    if (!AddTable(text, Pairs[i], record.Tables[i])) return 0;
  }
  const uint64_t digest = DigestOf(out, text.GetLength());
  if (!text.Add("%s%016" PRIx64 "\n", Ending, digest)) return 0;
  return text.GetLength();
}

bool ParseCommitRecord(const char* text, size_t length, TCommitRecord* record) {
  const char* const start = text;
  const char* const end = text + length;
  char line[256];
  if (!(text = NextLine(text, end, line, sizeof line))) return false;
  if (std::strlen(line) + 1 != std::strlen(Heading) ||
      std::strncmp(line, Heading, std::strlen(line)) != 0) {
    return false;
  }
  for (int i = 0; i < PairCount; ++i) {
    if (!(text = NextLine(text, end, line, sizeof line))) return false;
    if (!ParseTable(line, NameOf(Pairs[i]), &record->Tables[i])) return false;
  }
  const uint64_t digest = DigestOf(start, static_cast<size_t>(text - start));
  char expected[64];
  std::snprintf(expected, sizeof expected, "%s%016" PRIx64, Ending, digest);
  if (!(text = NextLine(text, end, line, sizeof line))) return false;
  return std::strcmp(line, expected) == 0 && text == end;
}

}  // namespace resort
