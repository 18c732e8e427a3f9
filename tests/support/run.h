// Running the whole program in this process, and reading what a run wrote on standard error.
#pragma once

#include <string>

namespace resort::test {

struct TRunResult {
  int Status = -1;
  std::string Error;  // its lines as by AsTestLines
};

// RunEntry in this process, its standard error captured.
TRunResult RunInProcess();

// The "resort: ..." lines of a run's standard error with LF endings, so that one expectation
// serves every system; a line that does not end as the system's lines must end is marked
// "<bad line end>" and fails the comparison.
std::string AsTestLines(const std::string& error);

}  // namespace resort::test
