// How the tests show an error: its number and its words.
#pragma once

#include <ostream>

#include "base/error.h"

namespace resort {

inline void PrintTo(const TError& error, std::ostream* out) {
  *out << error.GetNumber() << " (" << (error ? error.GetText() : "no error") << ")";
}

}  // namespace resort
