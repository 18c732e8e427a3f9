// The completion marker, quorel/stat/sortend.txt: the three bytes "1", LF, CR.
#pragma once

#include "files/stat_directory.h"

namespace resort {

// Writes the marker into the directory, with the directory's owner. An existing plain file of the
// name is truncated and rewritten; a link or a file that has another name too is replaced by a new
// file, never written through. Gives ENODEV when the name holds another file that is not regular
// (a directory gives EISDIR), or the error of the step that failed.
// Failures are tried again within the budget.
TError WriteMarker(TStatDirectory& directory);

}  // namespace resort
