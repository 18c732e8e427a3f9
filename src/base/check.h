// The program's own rules, checked where breaking one would go on to scramble a table: a rule
// that does not hold ends the process at once (an abort, status 134) with a line on standard
// error that says which rule broke.
#pragma once

namespace resort {

[[noreturn]] void BreakRule(const char* rule);

// Ends the process unless `holds`; `rule` says what must hold, in words.
inline void Check(bool holds, const char* rule) {
  if (!holds) [[unlikely]]
    BreakRule(rule);
}

}  // namespace resort
