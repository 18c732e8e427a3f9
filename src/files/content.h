// What a file under a name holds now, by its bytes alone: missing, or its size and digest, as a
// commit record tells them.
#pragma once

#include "base/error.h"
#include "files/commit_record.h"
#include "platform/platform.h"

namespace resort {

// Reads the file under `path` (in `directory`, see NameIn) whole, without following a link:
// Missing when nothing has the name. Gives the error that kept it from being read; a name that is
// not a regular file gives ENODEV, with a content that no record holds.
TError ReadContent(TFileHandle directory, const char* path, TFileContent* content);

}  // namespace resort
