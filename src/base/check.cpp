#include "base/check.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace resort {

void BreakRule(const char* rule) {
  static const char Prefix[] = "resort: a rule of the program broke: ";
  WriteStandardError(Prefix, sizeof Prefix - 1);
  WriteStandardError(rule, std::strlen(rule));
  const char* end = StandardErrorLineEnd();
  WriteStandardError(end, std::strlen(end));
  std::abort();
}

}  // namespace resort
