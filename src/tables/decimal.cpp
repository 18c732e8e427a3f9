#include "tables/decimal.h"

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

// What the grammar matched of a number, from its first digit or point on.
struct TMatch {
  const char* End = nullptr;  // where the number ends
  uint64_t Mantissa = 0;      // its significant digits, while there are at most 19
  int Significant = 0;        // how many significant digits
  int64_t Exponent = 0;       // the power of ten of the mantissa's last digit
};

// Matches digits with at most one point, then an exponent when digits follow its "e"; End is
// `first` when there is no digit.
TMatch MatchNumber(const char* first, const char* last) {
  TMatch match;
  bool digits = false;
  bool point = false;
  const char* p = first;
  for (; p < last; ++p) {
    if (*p == '.' && !point) {
      point = true;
      continue;
    }
    if (!IsDigit(*p)) break;
    digits = true;
    if (point) --match.Exponent;
    if (match.Mantissa == 0 && *p == '0') continue;
    if (++match.Significant <= 19) {
      match.Mantissa = match.Mantissa * 10 + static_cast<uint64_t>(*p - '0');
    }
  }
  if (!digits) {
    match.End = first;
    return match;
  }
  if (p < last && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    bool negative = false;
    if (q < last && (*q == '+' || *q == '-')) negative = *q++ == '-';
    if (q < last && IsDigit(*q)) {
      int64_t written = 0;
      for (; q < last && IsDigit(*q); ++q) {
        if (written < 1000000) written = written * 10 + (*q - '0');
      }
      match.Exponent += negative ? -written : written;
      p = q;
    }
  }
  match.End = p;
  return match;
}

// Clinger's fast path: a mantissa of at most 2^53 and a power of ten of at most 22 are both
// exact doubles, so one multiplication or division rounds correctly. Most scores take it.
bool ConvertExactly(const TMatch& match, double* value) {
  static constexpr double Powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (match.Mantissa == 0) {
    *value = 0.0;
    return true;
  }
  if (match.Significant > 19 || match.Mantissa > (uint64_t{1} << 53) || match.Exponent < -22 ||
      match.Exponent > 22) {
    return false;
  }
  const double m = static_cast<double>(match.Mantissa);
  *value = match.Exponent >= 0 ? m * Powers[match.Exponent] : m / Powers[-match.Exponent];
  return true;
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

// The correctly rounded value of the matched digits when the fast path cannot take them.
double ConvertSlowly(const char* first, const char* end) {
  double value = 0.0;
  auto result = std::from_chars(first, end, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    value = IsHuge(first, end) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return value;
}

}  // namespace

double ParseDecimal(const char* first, const char* last) {
  const char* p = first;
  while (p < last && IsSpace(*p)) ++p;
  bool negative = false;
  if (p < last && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const TMatch match = MatchNumber(p, last);
  if (match.End == p) return 0.0;
  double value;
  if (!ConvertExactly(match, &value)) value = ConvertSlowly(p, match.End);
  return negative ? -value : value;
}

}  // namespace resort
