// The operating system's side of the seam for Linux and other POSIX systems.
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/thread.h"

namespace resort {
namespace {

// Runs a call again while a signal interrupts it; gives its result or -errno. A call that is
// interrupted time after time gives -EINTR, so that the caller's budget decides how long to go
// on: a call that keeps failing so must never hold the lock for ever.
constexpr int MostInterruptions = 64;

template <typename TCall>
auto Retried(TCall call) -> decltype(call()) {
  for (int interrupted = 0;; ++interrupted) {
    auto result = call();
    if (result >= 0) return result;
    if (errno != EINTR || interrupted == MostInterruptions) return -errno;
  }
}

int Fd(TFileHandle file) {
  return static_cast<int>(file.Value);
}

// The directory that names are resolved in: the open one, or the working directory.
int At(TFileHandle directory) {
  return directory.IsOpen() ? Fd(directory) : AT_FDCWD;
}

int OpenFlags(TFileHandle directory, const char* name, int flags, TFileHandle* file) {
  int fd =
      Retried([&] { return ::openat(At(directory), name, flags | O_CLOEXEC | O_NOCTTY, 0600); });
  if (fd < 0) return fd;
  file->Value = fd;
  return 0;
}

int PosixOpenRead(TFileHandle directory, const char* name, TFileHandle* file) {
  return OpenFlags(directory, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, file);
}

int PosixCreateExclusive(TFileHandle directory, const char* name, TFileHandle* file) {
  return OpenFlags(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, file);
}

int PosixOpenExisting(TFileHandle directory, const char* name, TFileHandle* file) {
  return OpenFlags(directory, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK, file);
}

int PosixOpenDirectory(const char* path, TFileHandle* directory) {
  return OpenFlags(WorkingDirectory, path, O_RDONLY | O_DIRECTORY, directory);
}

TFileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return TFileKind::Regular;
  if (S_ISDIR(mode)) return TFileKind::Directory;
  if (S_ISLNK(mode)) return TFileKind::Symlink;
  return TFileKind::Other;
}

int Described(int result, const struct stat& st, TFileStatus* status) {
  if (result < 0) return result;
  status->Kind = KindOf(st.st_mode);
  status->Size = st.st_size;
  status->Links = st.st_nlink;
  status->Identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  status->Modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  status->Changed = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  status->Permissions = static_cast<uint32_t>(st.st_mode & 07777);
  status->Owner = {int64_t{st.st_uid}, int64_t{st.st_gid}};
  return 0;
}

int PosixStatus(TFileHandle file, TFileStatus* status) {
  struct stat st;
  return Described(Retried([&] { return ::fstat(Fd(file), &st); }), st, status);
}

int PosixPathStatus(TFileHandle directory, const char* name, TFileStatus* status) {
  struct stat st;
  return Described(
      Retried([&] { return ::fstatat(At(directory), name, &st, AT_SYMLINK_NOFOLLOW); }), st,
      status);
}

int64_t PosixRead(TFileHandle file, void* buffer, size_t count) {
  return Retried([&] { return int64_t{::read(Fd(file), buffer, count)}; });
}

int64_t PosixWrite(TFileHandle file, const void* buffer, size_t count) {
  return Retried([&] { return int64_t{::write(Fd(file), buffer, count)}; });
}

int64_t PosixReadAt(TFileHandle file, int64_t offset, void* buffer, size_t count) {
  return Retried([&] { return int64_t{::pread(Fd(file), buffer, count, offset)}; });
}

int64_t PosixWriteAt(TFileHandle file, int64_t offset, const void* buffer, size_t count) {
  return Retried([&] { return int64_t{::pwrite(Fd(file), buffer, count, offset)}; });
}

int PosixTruncate(TFileHandle file) {
  return Retried([&] { return ::ftruncate(Fd(file), 0); });
}

int PosixSetPermissions(TFileHandle file, uint32_t permissions) {
  return Retried([&] { return ::fchmod(Fd(file), static_cast<mode_t>(permissions)); });
}

int PosixClearReadOnly(TFileHandle, const char*) {
  return 0;
}

// What statx tells of a name in a directory, without following a link: the attributes that bar
// its replacement, and its owner and device.
int NameStatus(int directory, const char* name, struct statx* out) {
  return Retried([&] {
    return ::statx(directory, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, out);
  });
}

bool IsFlagged(const struct statx& st) {
  constexpr uint64_t Flags = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  return (st.stx_attributes & st.stx_attributes_mask & Flags) != 0;
}

// A rename onto a name fails when the file is immutable or append-only, when the directory is,
// when another user's file lies in a sticky directory that this user does not own, and when
// something is mounted on the name.
int PosixCheckReplaceable(TFileHandle directory, const char* name, TReplaceBar* bar) {
  *bar = TReplaceBar::None;
  struct statx folder, file;
  int result = Retried(
      [&] { return ::statx(Fd(directory), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &folder); });
  if (result < 0) return result;
  result = NameStatus(Fd(directory), name, &file);
  if (result == -ENOENT) return 0;
  if (result < 0) return result;
  static const uid_t user = ::geteuid();  // the process never changes it
  if (IsFlagged(folder)) {
    *bar = TReplaceBar::DirectoryFlagged;
  } else if (IsFlagged(file)) {
    *bar = TReplaceBar::Flagged;
  } else if ((file.stx_attributes & file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) ||
             file.stx_dev_major != folder.stx_dev_major ||
             file.stx_dev_minor != folder.stx_dev_minor) {
    *bar = TReplaceBar::MountPoint;
  } else if ((folder.stx_mode & S_ISVTX) && user != 0 && file.stx_uid != user &&
             folder.stx_uid != user) {
    *bar = TReplaceBar::OtherOwnerSticky;
  }
  return 0;
}

int PosixTakeOwner(TFileHandle file, const TFileOwner& owner) {
  return Retried([&] {
    return ::fchown(Fd(file), static_cast<uid_t>(owner.User), static_cast<gid_t>(owner.Group));
  });
}

int PosixSync(TFileHandle file) {
  return Retried([&] { return ::fsync(Fd(file)); });
}

int PosixClose(TFileHandle file) {
  // A close interrupted by a signal has still released the descriptor on Linux: never repeat it.
  return ::close(Fd(file)) == 0 ? 0 : -errno;
}

int PosixRemove(TFileHandle directory, const char* name) {
  return Retried([&] { return ::unlinkat(At(directory), name, 0); });
}

int PosixMoveOnto(TFileHandle directory, const char* from, const char* to) {
  return Retried([&] { return ::renameat(At(directory), from, At(directory), to); });
}

// flock on the directory itself: no lock file, and the kernel drops it with the process.
int PosixLockDirectory(TFileHandle directory, TLockHandle* lock) {
  // The wait for another run has no limit, however often a signal interrupts it.
  int result;
  while ((result = Retried([&] { return ::flock(Fd(directory), LOCK_EX); })) == -EINTR) {
  }
  if (result == 0) lock->Value = directory.Value;
  return result;
}

void PosixUnlock(TLockHandle lock) {
  ::flock(static_cast<int>(lock.Value), LOCK_UN);
}

void PosixPause(int milliseconds) {
  struct timespec wait = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

int64_t PosixFileTimeNow() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int64_t PosixNowMilliseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

int PosixSyncTogether(const TFileHandle* files, int count, TFileHandle directory, int* results);

const TPlatform Posix = {
    .OpenRead = PosixOpenRead,
    .CreateExclusive = PosixCreateExclusive,
    .OpenExisting = PosixOpenExisting,
    .OpenDirectory = PosixOpenDirectory,
    .Status = PosixStatus,
    .PathStatus = PosixPathStatus,
    .Read = PosixRead,
    .Write = PosixWrite,
    .ReadAt = PosixReadAt,
    .WriteAt = PosixWriteAt,
    .Truncate = PosixTruncate,
    .SetPermissions = PosixSetPermissions,
    .ClearReadOnly = PosixClearReadOnly,
    .CheckReplaceable = PosixCheckReplaceable,
    .TakeOwner = PosixTakeOwner,
    .Sync = PosixSync,
    .MakeNamesDurable = PosixSync,  // fsync of a directory makes its entries durable
    .SyncTogether = PosixSyncTogether,
    .RunStreams = SpreadStreams,
    .Close = PosixClose,
    .Remove = PosixRemove,
    .MoveOnto = PosixMoveOnto,
    .LockDirectory = PosixLockDirectory,
    .Unlock = PosixUnlock,
    .Pause = PosixPause,
    .NowMilliseconds = PosixNowMilliseconds,
    .FileTimeNow = PosixFileTimeNow,
};

// A file system that keeps its files in memory alone (tmpfs, ramfs) has nothing to wait for in
// a sync: there the syncs run one after the other, since starting threads for them would cost
// more than the syncs themselves (a third of a small run's time).
bool SyncsWait(TFileHandle file) {
#if defined(__linux__)
  struct statfs system;
  if (Retried([&] { return ::fstatfs(Fd(file), &system); }) == 0 &&
      (system.f_type == TMPFS_MAGIC || system.f_type == RAMFS_MAGIC)) {
    return false;
  }
#endif
  static_cast<void>(file);
  return true;
}

int PosixSyncTogether(const TFileHandle* files, int count, TFileHandle directory, int* results) {
  const TFileHandle any = directory.IsOpen() || count == 0 ? directory : files[0];
  return SyncTogetherOn(Posix, files, count, directory, results, any.IsOpen() && SyncsWait(any));
}

}  // namespace

const TPlatform& SystemPlatform() {
  return Posix;
}

bool OpenFilesCanBeReplaced() {
  return true;
}

int64_t FileTimeUnitsPerSecond() {
  return 1000000000;
}

void PrepareProcess() {
  // EPIPE and EFBIG then reach the write that meets them, and the run ends as after any
  // failed write.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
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

const char* StandardErrorLineEnd() {
  return "\n";
}

namespace {

int CountProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
#endif
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace

// Counted once: a run's steps all see the same CPUs.
int AvailableProcessors() {
  static const int count = CountProcessors();
  return count;
}

bool GetThreadSchedule(int64_t* running, int64_t* waiting) {
#if defined(__linux__)
  // "RUN WAIT SLICES\n": nanoseconds run, nanoseconds waited on a run queue, times run.
  const int file = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  char text[96];
  const ssize_t length = ::read(file, text, sizeof text - 1);
  ::close(file);
  if (length <= 0) return false;
  text[length] = '\0';
  unsigned long long run = 0, wait = 0;
  if (std::sscanf(text, "%llu %llu", &run, &wait) != 2) return false;
  *running = static_cast<int64_t>(run / 1000);
  *waiting = static_cast<int64_t>(wait / 1000);
  return true;
#else
  (void)running;
  (void)waiting;
  return false;
#endif
}

void AdviseHugePages(void* start, size_t size) {
#if defined(MADV_HUGEPAGE)
  ::madvise(start, size, MADV_HUGEPAGE);  // where huge pages are off, nothing changes
#else
  (void)start;
  (void)size;
#endif
}

}  // namespace resort

// Threads with stacks of a size of their own (platform/thread.h): pthreads.
namespace resort {
namespace {

void* EnterThread(void* started) {
  TThread& thread = *static_cast<TThread*>(started);
  thread.Entry(thread.Argument);
  return nullptr;
}

// Every thread allocates from the process's one heap. glibc would give each thread that
// allocates an arena of its own, reserving 64 MiB of address space apiece; under an address-space
// limit (ulimit -v) such a reservation could take the room that a table needs later, and a run
// on many CPUs ran out of memory at limits under which one thread sorts. The workers allocate
// little and seldom (a task's cache, a range's counts), so they do not wait for each other.
void ShareOneHeap() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  static const bool shared = mallopt(M_ARENA_MAX, 1) == 1;
  static_cast<void>(shared);
#endif
}

}  // namespace

int StartThread(size_t stackBytes, void (*entry)(void*), void* argument, TThread* thread) {
  constexpr size_t Page = 4096;
  size_t bytes = (stackBytes + Page - 1) / Page * Page;
  if (bytes < static_cast<size_t>(PTHREAD_STACK_MIN)) bytes = PTHREAD_STACK_MIN;
  ShareOneHeap();
  thread->Entry = entry;
  thread->Argument = argument;
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes)) return -error;
  int error = pthread_attr_setstacksize(&attributes, bytes);
  pthread_t started;
  if (error == 0) error = pthread_create(&started, &attributes, EnterThread, thread);
  pthread_attr_destroy(&attributes);
  if (error) return -error;
  static_assert(sizeof started <= sizeof thread->Handle);
  std::memcpy(&thread->Handle, &started, sizeof started);
  return 0;
}

void JoinThread(TThread* thread) {
  pthread_t started;
  std::memcpy(&started, &thread->Handle, sizeof started);
  pthread_join(started, nullptr);
  thread->Handle = 0;
}

}  // namespace resort
