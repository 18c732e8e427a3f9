#include "base/check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace resort {

void BreakRule(const char* rule) {
  // One write, so that threads that break rules at once do not mix their lines.
  char line[512];
  const int length = std::snprintf(line, sizeof line, "resort: a rule of the program broke: %s%s",
                                   rule, StandardErrorLineEnd());
  if (length > 0) WriteStandardError(line, std::min(static_cast<size_t>(length), sizeof line - 1));
  std::abort();
}

}  // namespace resort
