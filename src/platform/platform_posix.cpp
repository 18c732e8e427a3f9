// The operating system's file calls, for Linux and other POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace resort {
namespace {

// Runs a call again while a signal interrupts it; gives its result or -errno.
template <typename TCall>
auto Retried(TCall call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result >= 0) return result;
    if (errno != EINTR) return -errno;
  }
}

int OpenFlags(int flags, const char* path) {
  return Retried([&] { return ::open(path, flags | O_CLOEXEC | O_NOCTTY, 0600); });
}

int PosixOpenRead(const char* path) {
  return OpenFlags(O_RDONLY | O_NONBLOCK, path);
}

int PosixCreateExclusive(const char* path) {
  return OpenFlags(O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, path);
}

int PosixOpenTruncate(const char* path) {
  return OpenFlags(O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, path);
}

int PosixOpenDirectory(const char* path) {
  return OpenFlags(O_RDONLY | O_DIRECTORY, path);
}

TFileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return TFileKind::Regular;
  if (S_ISDIR(mode)) return TFileKind::Directory;
  if (S_ISLNK(mode)) return TFileKind::Symlink;
  return TFileKind::Other;
}

int Described(int result, const struct stat& st, TFileStatus* status) {
  if (result < 0) return result;
  status->Size = st.st_size;
  status->Kind = KindOf(st.st_mode);
  return 0;
}

int PosixStatus(int fd, TFileStatus* status) {
  struct stat st;
  return Described(Retried([&] { return ::fstat(fd, &st); }), st, status);
}

int PosixPathStatus(const char* path, TFileStatus* status) {
  struct stat st;
  return Described(Retried([&] { return ::lstat(path, &st); }), st, status);
}

int64_t PosixRead(int fd, void* buffer, size_t count) {
  return Retried([&] { return int64_t{::read(fd, buffer, count)}; });
}

int64_t PosixWrite(int fd, const void* buffer, size_t count) {
  return Retried([&] { return int64_t{::write(fd, buffer, count)}; });
}

int PosixSetOwnerOnly(int fd) {
  return Retried([&] { return ::fchmod(fd, 0600); });
}
int PosixSync(int fd) {
  return Retried([&] { return ::fsync(fd); });
}

int PosixClose(int fd) {
  // A close interrupted by a signal has still released the descriptor on Linux: never repeat it.
  return ::close(fd) == 0 ? 0 : -errno;
}

int PosixRemove(const char* path) {
  return Retried([&] { return ::unlink(path); });
}

int PosixRename(const char* from, const char* to) {
  return Retried([&] { return ::rename(from, to); });
}

int PosixLockExclusive(int fd) {
  return Retried([&] { return ::flock(fd, LOCK_EX); });
}

void PosixPause(int milliseconds) {
  struct timespec wait = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

int64_t PosixNowMilliseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

const TPlatform Posix = {
    PosixOpenRead,     PosixCreateExclusive,
    PosixOpenTruncate, PosixOpenDirectory,
    PosixStatus,       PosixPathStatus,
    PosixRead,         PosixWrite,
    PosixSetOwnerOnly, PosixSync,
    PosixClose,        PosixRemove,
    PosixRename,       PosixLockExclusive,
    PosixPause,        PosixNowMilliseconds,
};

const TPlatform* Current = &Posix;

}  // namespace

const TPlatform& Platform() {
  return *Current;
}
const TPlatform& PosixPlatform() {
  return Posix;
}
void SetPlatform(const TPlatform* platform) {
  Current = platform ? platform : &Posix;
}

void WriteStandardError(const char* text, size_t length) {
  while (length > 0) {
    ssize_t written = ::write(STDERR_FILENO, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

const char* ErrorText(int error) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  const char* text = ::strerrordesc_np(error);
  return text ? text : "Unknown error";
#else
  return ::strerror(error);
#endif
}

}  // namespace resort
