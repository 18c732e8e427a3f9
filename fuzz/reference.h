// An independent model of what a run must produce, for the fuzzers: plain, slow and obvious.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace resort::fuzz {

// The text of a line (its bytes with the LF that ends it): up to its first CR, or its LF.
inline std::string TextOf(const std::string& line) {
  const std::string bytes = line.substr(0, line.size() - 1);
  return bytes.substr(0, bytes.find('\r'));
}

// Lines are the pieces ended by LF, each LF included; bytes after the last LF are no line.
inline std::vector<std::string> SplitLines(const std::string& table) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf; (lf = table.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(table.substr(start, lf + 1 - start));
  }
  return lines;
}

// A UTF-8 byte-order mark at a table's start belongs to the file, not to its first line.
inline std::string MarkOf(const std::string& table) {
  return table.compare(0, 3, "\xEF\xBB\xBF") == 0 ? table.substr(0, 3) : std::string();
}
inline std::string WithoutMark(const std::string& table) {
  return table.substr(MarkOf(table).size());
}

// Empty, or ending with the LF of its last line; every line ended by CR LF; no CR or NUL in a
// line's text.
inline bool IsWellFormed(const std::string& marked) {
  const std::string table = WithoutMark(marked);
  if (!table.empty() && table.back() != '\n') return false;
  for (const std::string& line : SplitLines(table)) {
    if (line.size() < 2 || line[line.size() - 2] != '\r') return false;
    const std::string text = line.substr(0, line.size() - 2);
    if (text.find('\r') != std::string::npos || text.find('\0') != std::string::npos) {
      return false;
    }
  }
  return true;
}

// The C library's conversion, in the C locale, of a text that holds no hexadecimal, infinity or
// not-a-number form after its white space and sign. A hexadecimal form is its leading 0 with
// the sign; the words hold no digit and give 0.0.
inline double ReferenceValue(const std::string& text) {
  const std::string until_nul = text.substr(0, text.find('\0'));
  size_t p = 0;
  while (p < until_nul.size() && std::strchr(" \t\n\v\f\r", until_nul[p]) && until_nul[p]) ++p;
  bool negative = false;
  if (p < until_nul.size() && (until_nul[p] == '+' || until_nul[p] == '-')) {
    negative = until_nul[p++] == '-';
  }
  const std::string rest = until_nul.substr(p);
  const bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  const bool word = !rest.empty() && std::strchr("iInN", rest[0]);
  if (hex) return negative ? -0.0 : 0.0;
  if (word) return 0.0;
  return std::strtod(until_nul.c_str(), nullptr);
}

}  // namespace resort::fuzz

namespace resort::fuzz {

// The re-sorted tables: a stable sort of the players by descending score, -0.0 equal to 0.0.
inline std::vector<std::string> Resorted(const std::vector<std::string>& tables) {
  const std::vector<std::string> scores = SplitLines(WithoutMark(tables[1]));
  std::vector<size_t> order(scores.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<double> values;
  for (const std::string& line : scores) values.push_back(ReferenceValue(TextOf(line)));
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return values[a] > values[b]; });
  std::vector<std::string> sorted;
  for (const std::string& table : tables) {
    const std::vector<std::string> lines = SplitLines(WithoutMark(table));
    std::string out = MarkOf(table);
    if (!lines.empty()) {
      for (size_t i : order) out += lines[i];
    }
    sorted.push_back(out);
  }
  return sorted;
}

}  // namespace resort::fuzz
