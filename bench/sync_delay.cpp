// Makes every sync wait, to count the waits that a run makes one after the other: preloaded
// into a dynamically linked resort (LD_PRELOAD), it delays each fsync, fdatasync, syncfs and
// waiting sync_file_range by RESORT_SYNC_DELAY_MS (default 50) milliseconds before it makes the
// call, and appends a line for it to the file RESORT_SYNC_LOG:
//   sync START END FILE        (microseconds of CLOCK_MONOTONIC; FILE the descriptor's path)
// and, when the completion marker is opened for writing,
//   marker TIME FILE
// bench/sync_waits.sh reads such a log. Linux only: on Linux no rename waits for the disk, so
// a write-through move (Windows) has no counterpart here.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long Microseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000L + now.tv_nsec / 1000;
}

template <typename T>
T Next(const char* name) {
  return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

using TOpen = int (*)(const char*, int, ...);
using TOpenAt = int (*)(int, const char*, int, ...);

void Log(const char* line) {
  const char* path = std::getenv("RESORT_SYNC_LOG");
  if (!path) return;
  static TOpen real_open = Next<TOpen>("open");
  const int log = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return;
  ssize_t ignored = write(log, line, std::strlen(line));
  (void)ignored;
  close(log);
}

template <typename TCall>
int Delayed(int fd, TCall call) {
  const int saved = errno;
  const long start = Microseconds();
  const char* delay = std::getenv("RESORT_SYNC_DELAY_MS");
  const long ms = delay ? std::atol(delay) : 50;
  timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0) {
  }
  errno = saved;
  const int result = call();
  const int error = errno;
  const long end = Microseconds();
  char link[64], target[512] = "?";
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length > 0) target[length] = 0;
  char line[700];
  std::snprintf(line, sizeof line, "sync %ld %ld %s\n", start, end, target);
  Log(line);
  errno = error;
  return result;
}

void NoteOpen(const char* path, int flags) {
  if ((flags & O_ACCMODE) == O_RDONLY) return;
  const size_t length = std::strlen(path);
  constexpr char Marker[] = "sortend.txt";
  if (length < sizeof Marker - 1 || std::strcmp(path + length - (sizeof Marker - 1), Marker))
    return;
  char line[700];
  std::snprintf(line, sizeof line, "marker %ld %s\n", Microseconds(), path);
  Log(line);
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static auto real = Next<int (*)(int)>("fsync");
  return Delayed(fd, [&] { return real(fd); });
}

int fdatasync(int fd) {
  static auto real = Next<int (*)(int)>("fdatasync");
  return Delayed(fd, [&] { return real(fd); });
}

int syncfs(int fd) {
  static auto real = Next<int (*)(int)>("syncfs");
  return Delayed(fd, [&] { return real(fd); });
}

int sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags) {
  static auto real = Next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  if (!(flags & SYNC_FILE_RANGE_WAIT_AFTER)) return real(fd, offset, bytes, flags);
  return Delayed(fd, [&] { return real(fd, offset, bytes, flags); });
}

int open(const char* path, int flags, ...) {
  static auto real = Next<TOpen>("open");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  NoteOpen(path, flags);
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static auto real = Next<TOpen>("open64");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  NoteOpen(path, flags);
  return real(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
  static auto real = Next<TOpenAt>("openat");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  NoteOpen(path, flags);
  return real(directory, path, flags, mode);
}

}  // extern "C"
