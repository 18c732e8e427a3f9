// The completion marker, quorel/stat/sortend.txt: the three bytes "1", LF, CR.
#pragma once

namespace resort {

// Writes the marker, replacing a file of its name (never writing through a symlink). Gives 0,
// or the error number of the write or the close that failed.
int WriteMarker();

}  // namespace resort
