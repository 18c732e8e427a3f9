/*
 * Shortens a path to the name the platform calls take, and repeats short writes until all bytes
 * are written.
 */
#include "files/file.h"

#include <cerrno>
#include <cstring>

namespace resort {

const char* NameIn(TFileHandle directory, const char* path) {
  if (!directory.IsOpen()) return path;
  const char* slash = std::strrchr(path, '/');
  // Points into `path`, so it is valid only as long as that is.
  return slash ? slash + 1 : path;
}

TError WriteAll(TFileHandle file, const char* bytes, size_t size) {
  for (size_t done = 0; done < size;) {
    const int64_t written = Platform().Write(file, bytes + done, size - done);
    if (written < 0) return ErrorOf(written);
    // Without this, `done` would stand still and the loop could spin forever.
    if (written == 0) return Errno<ENOSPC>;
    done += static_cast<size_t>(written);
  }
  return NoError;
}

TError WriteAllAt(TFileHandle file, int64_t offset, const char* bytes, size_t size) {
  for (size_t done = 0; done < size;) {
    // With offset 4096, after 100 bytes are written the next write starts at 4196.
    const int64_t at = offset + static_cast<int64_t>(done);
    const int64_t written = Platform().WriteAt(file, at, bytes + done, size - done);
    if (written < 0) return ErrorOf(written);
    if (written == 0) return Errno<ENOSPC>;
    done += static_cast<size_t>(written);
  }
  return NoError;
}

}  // namespace resort
