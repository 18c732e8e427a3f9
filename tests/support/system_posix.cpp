// The POSIX forms of the tests' system helpers.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/scratch.h"
#include "support/system.h"

namespace resort::test {

namespace {

// An exit with 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137, the same value as a plain
// exit with 137.
int64_t StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// A pipe whose write end is full: one more byte would block.
void FillPipe(int write_end) {
  // The flags are put back because the child shares this end's open file description: with
  // O_NONBLOCK left on, its writes would fail with EAGAIN instead of blocking.
  int flags = ::fcntl(write_end, F_GETFL);
  ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
  static const char chunk[4096] = {};
  // The write that finds no room returns -1 at once and ends the loop. The zeros stay in the pipe,
  // so a FullPipe child's Error() begins with them.
  while (::write(write_end, chunk, sizeof chunk) > 0) {
  }
  ::fcntl(write_end, F_SETFL, flags);
}

// Called in the child between fork and exec, so the test process keeps its own limits. Soft and
// hard limit are set alike; 0 leaves the inherited ones.
void Limit(int resource, uint64_t bytes) {
  if (bytes == 0) return;
  struct rlimit limit = {bytes, bytes};
  ::setrlimit(resource, &limit);
}

}  // namespace

struct TChild::TState {
  pid_t Pid = -1;
  int ErrorPipe = -1;  // our end, for Captured and FullPipe
  // Once set, the process has been reaped and its id may be reused, so Pid must not be waited for
  // or killed again.
  std::optional<int64_t> Status;
};

TChild::TChild(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& directory, const TProgramOptions& options)
    : State(std::make_unique<TState>()) {
  // Both stay -1 for Discarded, which the `>= 0` tests below rely on.
  int pipe_fds[2] = {-1, -1};
  const TStandardError mode = options.StandardError;
  if (mode != TStandardError::Discarded && ::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  // The only read end goes before the fork, so neither process holds a reader and the child's
  // first write raises SIGPIPE, or fails with EPIPE where that is ignored.
  if (mode == TStandardError::BrokenPipe) ::close(pipe_fds[0]);
  if (mode == TStandardError::FullPipe) FillPipe(pipe_fds[1]);
  // Built before the fork: in a child forked from a process with several threads, an allocation
  // could wait forever for a lock that another thread held. The pointers borrow from `program` and
  // `arguments`.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    int error_fd = mode == TStandardError::Discarded ? ::open("/dev/null", O_WRONLY) : pipe_fds[1];
    ::dup2(error_fd, STDERR_FILENO);
    // BrokenPipe is left out because its read end was closed before the fork.
    if (mode != TStandardError::BrokenPipe && pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    // _exit keeps the forked copy from running exit handlers or flushing the parent's buffered
    // output a second time. A relative program path is looked up from `directory`, as the change
    // comes first.
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    Limit(RLIMIT_AS, options.AddressSpaceLimit);
    Limit(RLIMIT_FSIZE, options.FileSizeLimit);
    // The group goes first: once setuid has given up root, setgid to another group would be
    // refused.
    if (options.User >= 0 && (::setgid(static_cast<gid_t>(options.User)) != 0 ||
                              ::setuid(static_cast<uid_t>(options.User)) != 0)) {
      ::_exit(126);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  State->Pid = child;
  // Without this our own copy of the write end would stay open, and the read in Wait would never
  // reach the end of the file.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (mode == TStandardError::Captured || mode == TStandardError::FullPipe) {
    State->ErrorPipe = pipe_fds[0];
  }
}

// A child still running is killed, then Wait reaps it so that no zombie stays behind.
TChild::~TChild() {
  if (!State->Status) {
    ::kill(State->Pid, SIGKILL);
    Wait();
  }
}

// Takes nothing from the pipe: a child blocked on a full one stays unfinished here, however often
// it is asked, until Wait reads.
std::optional<int64_t> TChild::Poll() {
  if (State->Status) return State->Status;
  int status = 0;
  if (::waitpid(State->Pid, &status, WNOHANG) == State->Pid) State->Status = StatusOf(status);
  return State->Status;
}

int64_t TChild::Wait() {
  // The pipe is read to its end before waiting for the process. The other way round, a child that
  // writes more than the pipe holds would block, and both would wait forever.
  if (State->ErrorPipe >= 0) {
    char chunk[4096];
    for (ssize_t got; (got = ::read(State->ErrorPipe, chunk, sizeof chunk)) > 0;) {
      ErrorText.append(chunk, static_cast<size_t>(got));
    }
    ::close(State->ErrorPipe);
    State->ErrorPipe = -1;
  }
  // Skipped when Poll has already reaped the child; a second Wait returns the stored status.
  if (!State->Status) {
    int status = 0;
    while (::waitpid(State->Pid, &status, 0) < 0 && errno == EINTR) {
    }
    State->Status = StatusOf(status);
  }
  return *State->Status;
}

TErrorCapture::TErrorCapture() {
  char path[] = "/tmp/resort-stderr-XXXXXX";
  // The name is removed at once, but the file lives on until its last descriptor is closed, so
  // nothing is left in /tmp even after a crash.
  int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::unlink(path);
  File = fd;
  Saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
}

TErrorCapture::~TErrorCapture() {
  Finish();
}

// Standard error is restored before the file is read. Both descriptors share one offset, which the
// writes left at the end, hence the seek. A later call, such as the destructor's, finds File at -1
// and gives an empty string.
std::string TErrorCapture::Finish() {
  std::string bytes;
  if (File < 0) return bytes;
  ::dup2(static_cast<int>(Saved), STDERR_FILENO);
  ::close(static_cast<int>(Saved));
  ::lseek(static_cast<int>(File), 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t got; (got = ::read(static_cast<int>(File), chunk, sizeof chunk)) > 0;) {
    bytes.append(chunk, static_cast<size_t>(got));
  }
  ::close(static_cast<int>(File));
  File = Saved = -1;
  return bytes;
}

std::string OwnPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

void EndProcessNow(int status) {
  ::_exit(status);
}

// Waits until the lock is granted. flock belongs to this opening of the directory, so it also
// conflicts with another opening in the same process; closing the descriptor releases it.
THeldStatLock::THeldStatLock(bool shared) {
  int fd = ::open("quorel/stat", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, shared ? LOCK_SH : LOCK_EX) != 0) throw std::runtime_error("flock");
  Handle = fd;
}

THeldStatLock::~THeldStatLock() {
  ::close(static_cast<int>(Handle));
}

bool IsStatLockFree() {
  int fd = ::open("quorel/stat", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // An exclusive try fails against shared holders too, so either kind of THeldStatLock makes this
  // false.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

void MakeFifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path);
}

void MakeSocket(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // `>=` keeps a byte for the ending NUL, which the zeroed address supplies: with a 108-byte
  // sun_path, 107 bytes is the longest name.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket name " + path);
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket " + path);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  // Thrown only after the close, so a failed bind leaks no descriptor. Closing does not remove the
  // bound name.
  if (bound != 0) throw std::runtime_error("bind " + path);
}

// The target is stored as given and need not exist; a relative one is resolved from the link's own
// directory.
void MakeSymlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
}

// O_NONBLOCK lets the open return without a writer; a plain open for reading would wait for one.
THeldFifo::THeldFifo(const std::string& path)
    : Descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
  if (Descriptor < 0) throw std::runtime_error("open " + path);
}

THeldFifo::~THeldFifo() {
  ::close(Descriptor);
}

// A symlink gives its own mode, not its target's. 0 means either no permissions or a failed lstat.
unsigned FileMode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void SetFileMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    throw std::runtime_error("chmod " + path);
  }
}

std::string StageProgram(const std::string& program, const std::string& directory) {
  const std::string staged = directory + "/resort-staged";
  std::filesystem::copy_file(program, staged, std::filesystem::copy_options::overwrite_existing);
  // chmod ignores the creation mask, so the modes are exact. The directory needs its execute bit
  // for another user to reach the copy; directories above it are untouched.
  SetFileMode(staged, 0755);
  SetFileMode(directory, 0755);
  return staged;
}

TOwnerIds FileOwner(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid};
}

// An id of -1 leaves that owner or group as it is. A symlink itself is changed, not its target.
void SetFileOwner(const std::string& path, TOwnerIds owner) {
  if (::lchown(path.c_str(), static_cast<uid_t>(owner.User), static_cast<gid_t>(owner.Group)) !=
      0) {
    throw std::runtime_error("chown " + path);
  }
}

bool RunsUnderWine() {
  return false;
}

bool IsRoot() {
  return ::geteuid() == 0;
}

bool RunOnOneCpu() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  // The first allowed CPU need not be 0: a process confined to CPUs 2 and 3 gets 2.
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
  if (first == CPU_SETSIZE) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // Each thread has a mask of its own: every thread of the process, by its id.
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return false;
  bool pinned = true;
  while (dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    // A failure is remembered while the other threads are still pinned. Threads started later
    // inherit the mask of the thread that creates them.
    pinned &= ::sched_setaffinity(std::atoi(task->d_name), sizeof one, &one) == 0;
  }
  ::closedir(tasks);
  return pinned;
}

bool SetFileFlags(const std::string& path, bool immutable, bool appendOnly) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // FS_IOC_SETFLAGS replaces the whole set, so the file's other flags are read first and carried
    // over.
    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    if (immutable) flags |= FS_IMMUTABLE_FL;
    if (appendOnly) flags |= FS_APPEND_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

bool BindMount(const std::string& source, const std::string& path) {
  return ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool MountReadOnly(const std::string& path) {
  // The bind makes the directory a mount of its own, so the remount turns only that mount
  // read-only. Linux ignores MS_RDONLY in the first bind, hence two steps; if the second fails,
  // the first is undone.
  if (!BindMount(path, path)) return false;
  if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
    return true;
  }
  Unmount(path);
  return false;
}

// MNT_DETACH takes the mount out of the tree even while files in it are open.
void Unmount(const std::string& path) {
  ::umount2(path.c_str(), MNT_DETACH);
}

unsigned SetCreationMask(unsigned mask) {
  return ::umask(static_cast<mode_t>(mask));
}

}  // namespace resort::test
