#include "platform/decimal.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace resort {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

const char* SkipDigits(const char* p, const char* last) {
  while (p < last && IsDigit(*p)) ++p;
  return p;
}

// Where the matched number ends, given where its digits start; `first` when there is no digit.
const char* MatchNumber(const char* first, const char* last) {
  const char* p = SkipDigits(first, last);
  bool digits = p > first;
  if (p < last && *p == '.') {
    const char* fraction = p + 1;
    p = SkipDigits(fraction, last);
    digits = digits || p > fraction;
  }
  if (!digits) return first;
  if (p < last && (*p == 'e' || *p == 'E')) {
    const char* exponent = p + 1;
    if (exponent < last && (*exponent == '+' || *exponent == '-')) ++exponent;
    const char* end = SkipDigits(exponent, last);
    if (end > exponent) p = end;
  }
  return p;
}

// Whether a number too far from 1 for a double is huge (else it is tiny): the place of its
// first significant digit plus its exponent, with the exponent saturated.
bool IsHuge(const char* first, const char* end) {
  int64_t place = 0;
  bool seen_point = false;
  bool significant = false;
  const char* p = first;
  for (; p < end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      seen_point = true;
    } else if (!significant && *p == '0') {
      if (seen_point) --place;
    } else {
      significant = true;
      if (!seen_point && place < 1000000) ++place;
    }
  }
  int64_t exponent = 0;
  bool negative = false;
  if (p < end) {
    ++p;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    for (; p < end && exponent < 1000000; ++p) exponent = exponent * 10 + (*p - '0');
  }
  return place + (negative ? -exponent : exponent) > 0;
}

}  // namespace

double ParseDecimal(const char* first, const char* last) {
  const char* p = first;
  while (p < last && IsSpace(*p)) ++p;
  bool negative = false;
  if (p < last && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const char* end = MatchNumber(p, last);
  if (end == p) return 0.0;
  double value = 0.0;
  auto result = std::from_chars(p, end, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    value = IsHuge(p, end) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

}  // namespace resort
