/*
 * Checks ParseDecimal in three ways: against values written by hand, against strtod on random and
 * long digit strings, and on ranges that end inside a longer text. Most tests go through Parse,
 * which hands over a whole string as a begin and end pointer. strtod also reads hexadecimal,
 * infinities and NaN, which ParseDecimal takes for 0 or stops at, so such texts appear only in the
 * handwritten table.
 */
#include "tables/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace resort {
namespace {

double Parse(const std::string& text) {
  return ParseDecimal(text.data(), text.data() + text.size());
}

struct TCase {
  const char* Text;
  double Value;
};

// The longest valid prefix counts and the rest is ignored: "1.2.3" stops at the second point, and
// "2e+" is 2 because an exponent needs a digit. Text with no number at its start gives 0.
TEST(ParseDecimal, FollowsTheGrammar) {
  const TCase cases[] = {
      {"42", 42.0},        {"  12.5abc", 12.5},
      {"-3", -3.0},        {"+7", 7.0},
      {"abc", 0.0},        {"", 0.0},
      {"0x1A", 0.0},       {"0X1A", 0.0},
      {"inf", 0.0},        {"INF", 0.0},
      {"-INF", 0.0},       {"+NaN", 0.0},
      {"infinity", 0.0},   {"nan(1)", 0.0},
      {"1.5e+03", 1500.0}, {"1.5E3", 1500.0},
      {"2e", 2.0},         {"2e+", 2.0},
      {"2e-x", 2.0},       {".5", 0.5},
      {"5.", 5.0},         {".", 0.0},
      {"-.", 0.0},         {"+-1", 0.0},
      {"1.2.3", 1.2},      {"1,5", 1.0},
      {"\t\v\f 8", 8.0},   {"\r\n9", 9.0},
      {"007", 7.0},        {"-0", -0.0},
      {"12 34", 12.0},     {"1e-2", 0.01},
      {"0.1", 0.1},        {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const TCase& c : cases) {
    double value = Parse(c.Text);
    EXPECT_EQ(value, c.Value) << '"' << c.Text << '"';
    // 0.0 == -0.0 holds, so the sign needs its own check: "-0" keeps its minus, while "-." holds
    // no number and gives plain 0.
    EXPECT_EQ(std::signbit(value), std::signbit(c.Value)) << '"' << c.Text << '"';
  }
}

TEST(ParseDecimal, RoundsCorrectly) {
  EXPECT_EQ(Parse("2.2250738585072011e-308"), 2.2250738585072011e-308);
  // This is 2^53 + 1, halfway between the neighbouring doubles 2^53 and 2^53 + 2.
  EXPECT_EQ(Parse("9007199254740993"), 9007199254740992.0);  // ties to even
  EXPECT_EQ(Parse("4.9406564584124654e-324"), std::numeric_limits<double>::denorm_min());
}

TEST(ParseDecimal, OutOfRangeGivesInfinityOrSignedZero) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Parse("1e400"), inf);
  EXPECT_EQ(Parse("-1e400"), -inf);
  // The exponent's own 20 digits exceed a 64-bit integer, so it must not wrap round to a small or
  // negative value.
  EXPECT_EQ(Parse("99999999999999999999e99999999999999999999"), inf);
  // This is 1e-326, less than half the smallest subnormal, so it rounds to zero.
  EXPECT_EQ(Parse("0.000001e-320"), 0.0);
  EXPECT_FALSE(std::signbit(Parse("1e-400")));
  EXPECT_TRUE(std::signbit(Parse("-1e-400")));
  // A zero mantissa stays zero whatever the exponent.
  EXPECT_EQ(Parse("0e99999"), 0.0);
  EXPECT_EQ(Parse("1000e-99999999999999999999"), 0.0);
}

// Whatever path a number takes, it rounds as the C library's conversion does.
TEST(ParseDecimal, AgreesWithTheCLibrary) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 random(42);
  const char* const exponents[] = {"", "e0", "e+3", "E-7", "e22", "e-22", "e23", "e-300", "e308"};
  for (int i = 0; i < 200000; ++i) {
    std::string text = random() % 2 ? "-" : "";
    int digits = 1 + static_cast<int>(random() % 24);
    // Ranges from -1 to digits. Both ends match no d and leave the point out; with 3 digits, 0 to
    // 2 put it before that digit, so 0 gives a text like ".123".
    int point = static_cast<int>(random() % (digits + 2)) - 1;
    for (int d = 0; d < digits; ++d) {
      if (d == point) text += '.';
      // The first digit is forced to 0 two times in three, which makes leading zeros common.
      text += static_cast<char>('0' + (d == 0 && random() % 3 ? 0 : random() % 10));
    }
    text += exponents[random() % std::size(exponents)];
    EXPECT_EQ(Parse(text), std::strtod(text.c_str(), nullptr)) << text;
  }
}

// Long runs of digits, which are read eight at a time: leading zeros before and across a run of
// eight, a point inside or right after one, and the 19 significant digits that the mantissa
// holds, reached within a run or just past it.
TEST(ParseDecimal, ReadsLongRunsOfDigitsAsTheCLibraryDoes) {
  const char* const texts[] = {"00000000",
                               "000000001",
                               "0000000012345678",
                               "00000000000000001234567812345678",
                               "12345678",
                               "1234567.8",
                               "12345678.9e-3",
                               "00000000.00000001",
                               "0.00000000000000001234567812345678e17",
                               "1.906650000000000e+05",
                               "3.299867000000100e+06",
                               "1234567890123456789",
                               "12345678901234567890",
                               "0000000123456789012345678",
                               "00000001234567890123456789",
                               "123456789012.34567890",
                               "9007199254740993",
                               "99999999999999999999",
                               "1234567812345678123456781234567812345678"};
  for (const char* text : texts) {
    EXPECT_EQ(Parse(text), std::strtod(text, nullptr)) << text;
    const std::string negative = std::string("-") + text;
    EXPECT_EQ(Parse(negative), std::strtod(negative.c_str(), nullptr)) << negative;
  }
}

TEST(ParseDecimal, ReadsNothingPastTheText) {
  const std::string text = "12\r\n34";
  EXPECT_EQ(ParseDecimal(text.data(), text.data() + 1), 1.0);
  // The range holds only "\r\n"; skipping white space must stop at its end and not go on to the
  // 34.
  EXPECT_EQ(ParseDecimal(text.data() + 2, text.data() + 4), 0.0);
  const std::string exponent = "1e5";
  // Cut to "1e", the exponent has no digit within the range, so the 5 behind it must not count.
  EXPECT_EQ(ParseDecimal(exponent.data(), exponent.data() + 2), 1.0);
}

}  // namespace
}  // namespace resort
