/*
 * Runs the program's entry point with standard error captured, then gives each leading "resort: "
 * line an LF ending, marking a wrong ending and copying everything from the first other line on
 * unchanged.
 */
#include "support/run.h"

#include <cstring>

#include "platform/platform.h"
#include "resort/resort.h"
#include "support/system.h"

namespace resort::test {

TRunResult RunInProcess() {
  TErrorCapture capture;
  int status = RunEntry();
  return {status, AsTestLines(capture.Finish())};
}

std::string AsTestLines(const std::string& error) {
  const std::string end = StandardErrorLineEnd();
  std::string lines;
  size_t start = 0;
  while (start < error.size()) {
    if (error.compare(start, 8, "resort: ") != 0) {
      lines += error.substr(start);
      break;
    }
    size_t found = error.find(end, start);
    size_t lf = error.find('\n', start);
    // A CR LF found on a later line must not excuse this one, so the first LF has to belong to it.
    if (found == std::string::npos || lf != found + end.size() - 1) {
      lines += error.substr(start, lf == std::string::npos ? std::string::npos : lf - start) +
               "<bad line end>\n";
      if (lf == std::string::npos) break;
      start = lf + 1;
      continue;
    }
    lines += error.substr(start, found - start) + "\n";
    start = found + end.size();
  }
  return lines;
}

}  // namespace resort::test
