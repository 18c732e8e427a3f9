// Any bytes as a table: the reader indexes them, every accessor stays within its line, and
// every value is the independent conversion of the line's text.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reference.h"
#include "tables/file_list.h"

namespace {

// One file for the process, overwritten by each input.
std::string TablePath() {
  static const std::string path = [] {
    const char* base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/resort-fuzz-table-" +
           std::to_string(::getpid());
  }();
  return path;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// `k` counts from 1, and `line` still has its LF, which TextOf takes off.
void CheckLine(const resort::TFileList& table, int32_t k, const std::string& line) {
  const std::string text = resort::fuzz::TextOf(line);
  Check(table.GetLineLength(k) == static_cast<int32_t>(text.size()), "text length");
  // One spare byte is for the closing NUL and one is a sentinel: for the text "12", "####" must
  // become "12", NUL, "#". Comparing by length also covers a text that holds NULs itself.
  std::string out(text.size() + 2, '#');
  table.GetLine(k, out.data());
  Check(out.compare(0, text.size(), text) == 0 && out[text.size()] == '\0', "text");
  Check(out[text.size() + 1] == '#', "written past the text");
  const double value = table.GetLineValue(k);
  const double expected = resort::fuzz::ReferenceValue(text);
  // 0.0 == -0.0 is true, so the signs are compared as well: "-0" must give -0.0.
  Check(value == expected && std::signbit(value) == std::signbit(expected), "value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  FILE* file = std::fopen(TablePath().c_str(), "wb");
  if (!file) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);

  resort::TFileList table(TablePath().c_str());
  Check(!table.IsFailed(), "loads");
  // The size covers the whole file, including a byte-order mark and bytes after the last LF,
  // neither of which adds to the line count.
  Check(table.GetSize() == static_cast<int32_t>(size), "size");
  const std::vector<std::string> lines =
      resort::fuzz::SplitLines(resort::fuzz::WithoutMark(bytes));
  Check(table.GetLineCount() == static_cast<int32_t>(lines.size()), "line count is the LF count");
  for (int32_t k = 1; k <= table.GetLineCount(); ++k) CheckLine(table, k, lines[k - 1]);
  for (int32_t k : {-1, 0, table.GetLineCount() + 1}) {
    char out[] = "keep";
    table.GetLine(k, out);
    Check(std::strcmp(out, "keep") == 0, "out of range leaves the buffer");
    Check(table.GetLineLength(k) == 0 && table.GetLineValue(k) == 0.0, "out of range gives 0");
  }
  // Checked in both directions: a fault in a well-formed table fails just as a missed fault does.
  const bool well_formed = resort::fuzz::IsWellFormed(bytes);
  Check(well_formed == (table.FindFault().Kind == resort::TTableFaultKind::None), "format check");
  return 0;
}
