// Decimal text to number, by the scores' grammar: white space, an optional sign, digits with at
// most one ".", and an exponent only when digits follow its "e". No hexadecimal, inf or nan.
#pragma once

namespace resort {

// The value of the longest prefix of [first, last) that fits the grammar, correctly rounded;
// 0.0 when no digit is found. Beyond the double range: plus or minus infinity; below the
// smallest subnormal: a zero of the number's sign. Reads nothing outside [first, last).
double ParseDecimal(const char* first, const char* last);

}  // namespace resort
