// What the OS seam shares between its sides: the installed table and the error texts.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>


namespace resort {
namespace {

const TPlatform* Current = nullptr;

}  // namespace

const TPlatform& Platform() {
  return Current ? *Current : SystemPlatform();
}

void SetPlatform(const TPlatform* platform) {
  Current = platform;
}

// The texts of the errors a run can meet, worded as the GNU C library words them, so that a
// message reads the same on every system.
const char* ErrorText(int error) {
  switch (error) {
    case EPERM:
      return "Operation not permitted";
    case ENOENT:
      return "No such file or directory";
    case EIO:
      return "Input/output error";
    case ENXIO:
      return "No such device or address";
    case EBADF:
      return "Bad file descriptor";
    case EAGAIN:
      return "Resource temporarily unavailable";
    case ENOMEM:
      return "Cannot allocate memory";
    case EACCES:
      return "Permission denied";
    case EFAULT:
      return "Bad address";
    case EBUSY:
      return "Device or resource busy";
    case EEXIST:
      return "File exists";
    case EXDEV:
      return "Invalid cross-device link";
    case ENODEV:
      return "No such device";
    case ENOTDIR:
      return "Not a directory";
    case EISDIR:
      return "Is a directory";
    case EINVAL:
      return "Invalid argument";
    case ENFILE:
      return "Too many open files in system";
    case EMFILE:
      return "Too many open files";
    case EFBIG:
      return "File too large";
    case ENOSPC:
      return "No space left on device";
    case EROFS:
      return "Read-only file system";
    case EMLINK:
      return "Too many links";
    case EPIPE:
      return "Broken pipe";
    case ENAMETOOLONG:
      return "File name too long";
    case ENOLCK:
      return "No locks available";
    case ENOSYS:
      return "Function not implemented";
    case ENOTEMPTY:
      return "Directory not empty";
    case ELOOP:
      return "Too many levels of symbolic links";
    case EOVERFLOW:
      return "Value too large for defined data type";
    case EOPNOTSUPP:
      return "Operation not supported";
#if defined(EDQUOT)
    case EDQUOT:
      return "Disk quota exceeded";
#endif
#if defined(ESTALE)
    case ESTALE:
      return "Stale file handle";
#endif
    default:
      break;
  }
  static char unknown[32];
  if (error >= SystemErrorBase) {
    std::snprintf(unknown, sizeof unknown, "Windows error %d", error - SystemErrorBase);
  } else {
    std::snprintf(unknown, sizeof unknown, "Unknown error %d", error);
  }
  return unknown;
}

}  // namespace resort
