/*
 * Gives the tests a scratch directory, helpers to fill and read it, ways to run code in child
 * processes, and a file layer that can fail or crash on a chosen call. The file helpers take paths
 * relative to the working directory, so a TScratchDir has to be entered first. Child endings are
 * reduced to one number, whether by exit or by signal. In the fault layer each file operation
 * passes through Hit, which counts, logs and decides before the real call is made. The shared
 * state also follows open descriptors and unsynced files, so that an injected crash can cut files
 * back to their last synced size.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/platform.h"
#include "platform/retry.h"

namespace resort::test {

TScratchDir::TScratchDir() {
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) throw std::runtime_error("getcwd");
  // Kept for the destructor, which has to leave the scratch directory before removing it.
  Previous = cwd;
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would be made at the file system
  // root.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/resort-test-XXXXXX";
  // mkdtemp overwrites the six X in place, so it needs a writable, NUL-terminated copy, from which
  // the final name is then read.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp");
  Root = name.data();
  if (::chdir(Root.c_str()) != 0) throw std::runtime_error("chdir");
  MakeDirectory("quorel");
  MakeDirectory("quorel/stat");
}

TScratchDir::~TScratchDir() {
  // Later tests must not run inside a removed directory, and a destructor is no place to throw, so
  // failing to return ends the process.
  if (::chdir(Previous.c_str()) != 0) std::abort();
  RemoveTree(Root);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The mode applies only when the file is created, and then under the umask; an existing file is
  // emptied and keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    throw std::runtime_error("short write " + path);
  }
  ::close(fd);
}

std::optional<std::string> ReadFile(const std::string& path) {
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of waiting for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  // nullopt means the file could not be opened, which callers can tell from an empty file.
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char chunk[65536];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, got);
  ::close(fd);
  return bytes;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symlink counts as existing even when its target does not.
  return ::lstat(path.c_str(), &st) == 0;
}

void MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + path);
}

void MakeFifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path);
}

void MakeSymlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
}

// Removes a file or a whole directory and does nothing when the path is missing. Because of lstat
// a symlink is unlinked itself and its target stays.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  // A directory whose permissions a test took away could not be listed or emptied, so its mode is
  // reset first.
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0755);
    // ListDirectory has read all names before the first removal, and the directory must be empty
    // before rmdir can succeed.
    for (const std::string& name : ListDirectory(path)) RemoveTree(path + "/" + name);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // Leaving out these two entries also keeps RemoveTree from descending forever or climbing into
    // the parent.
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir gives no particular order; sorting makes results comparable between runs.
  std::sort(names.begin(), names.end());
  return names;
}

unsigned FileMode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type but keeps the set-id and sticky bits. The 0 returned above for a
  // missing file looks the same as mode 0000.
  return st.st_mode & 07777;
}

TDirState ReadStatDir() {
  TDirState state;
  for (const std::string& name : ListDirectory("quorel/stat")) {
    state[name] = ReadFile("quorel/stat/" + name).value_or("<unreadable>");
  }
  return state;
}

// LF comes before CR here, the reverse of the line ends in the tables.
const std::string MarkerBytes = "1\n\r";

// Must be called before the run, since it reads the directory as it is now and then adds or
// replaces the marker.
TDirState UnchangedStateWithMarker() {
  TDirState state = ReadStatDir();
  state["sortend.txt"] = MarkerBytes;
  return state;
}

TDirState FinishedState(const TTables& sorted) {
  TDirState state;
  const std::pair<const char*, const std::optional<std::string>*> files[] = {
      {"winners.txt", &sorted.Winners},   {"scores.txt", &sorted.Scores},
      {"modscore.txt", &sorted.Modscore}, {"numgames.txt", &sorted.Numgames},
      {"winnum.txt", &sorted.Winnum},
  };
  // A finished run leaves all five tables in place, so a missing input is expected as an empty
  // file.
  for (const auto& [name, bytes] : files) state[name] = bytes->value_or("");
  state["sortend.txt"] = MarkerBytes;
  return state;
}

void WriteTables(const TTables& tables) {
  const std::pair<const char*, const std::optional<std::string>*> files[] = {
      {"quorel/stat/winners.txt", &tables.Winners},
      {"quorel/stat/scores.txt", &tables.Scores},
      {"quorel/stat/modscore.txt", &tables.Modscore},
      {"quorel/stat/numgames.txt", &tables.Numgames},
      {"quorel/stat/winnum.txt", &tables.Winnum},
  };
  for (const auto& [path, bytes] : files) {
    // nullopt writes nothing and leaves any existing file as it is, whereas an empty string
    // creates an empty table.
    if (*bytes) WriteFile(path, **bytes);
  }
}

std::string Lines(const std::vector<std::string>& texts) {
  std::string bytes;
  // Each text gets its own CR LF, the last one included: {"a", ""} gives "a\r\n\r\n", and an empty
  // list gives no bytes.
  for (const std::string& text : texts) bytes += text + "\r\n";
  return bytes;
}

namespace {

int ExitStatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // Follows the convention of shells: signal 6 gives 134, apart from small exit codes.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

TProgramResult RunProgram(const std::string& program, const std::string& directory,
                          uint64_t addressSpaceLimit) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // The child leaves with _exit so that the exit handlers and buffered output copied from the
    // test process do not run twice. 127 stands for a failed chdir or exec.
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    // 0 means no limit. The limit is set after the fork, so it binds the child alone, and it stays
    // in force across exec.
    if (addressSpaceLimit) {
      struct rlimit limit = {addressSpaceLimit, addressSpaceLimit};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  TProgramResult result;
  char chunk[4096];
  // The output is drained before waiting, as a child blocked on a full pipe would never exit. The
  // loop can end only because the parent has closed its own write end.
  for (ssize_t got; (got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
    result.Error.append(chunk, got);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  result.Status = ExitStatusOf(status);
  return result;
}

// Returns at once with the child's pid; the caller collects the status through PollProgram or
// WaitProgram.
int StartProgram(const std::string& program, const std::string& directory) {
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

std::optional<int> PollProgram(int pid) {
  int status = 0;
  // waitpid gives 0 while the child runs. Once the status has been returned the child is reaped,
  // so a later poll gives nullopt again.
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return ExitStatusOf(status);
}

int WaitProgram(int pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ExitStatusOf(status);
}

int RunInChild(const std::function<int()>& body) {
  pid_t child = ::fork();
  // The body works on a copy of the process, so its changes to memory are lost to the parent, and
  // only the low eight bits of its result come back.
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return ExitStatusOf(status);
}

// The fault-injecting layer. One instance at a time; its state is global because the file
// layer is a table of plain functions.
namespace {

struct TFaultState {
  TInjection Injection;
  int64_t Calls = 0;
  // Counts only the calls that Target accepts, while Calls counts every one.
  int64_t TargetCalls = 0;
  // Milliseconds; only FakePause moves it.
  int64_t Clock = 0;
  std::vector<std::string> Log;
  std::map<int, std::string> Paths;         // open descriptors
  std::map<std::string, int64_t> Unsynced;  // written since the last sync: size when last synced
};

TFaultState* State = nullptr;

std::string PathOf(int fd) {
  auto found = State->Paths.find(fd);
  return found == State->Paths.end() ? "?" : found->second;
}

// What a crash does to data the file system was never asked to keep: it may be lost.
void DropUnsyncedData() {
  // A file synced at 100 bytes and then grown to 150 is cut back to 100; one created and never
  // synced becomes empty.
  for (const auto& [path, synced_size] : State->Unsynced) {
    if (::truncate(path.c_str(), synced_size) != 0) {
      // The name may have gone: a crash loses nothing of a removed file.
    }
  }
}

// Counts the call; gives true when it is to fail. A crash ends the process here.
bool Hit(const char* name, const std::string& path) {
  // Counting and logging come before any decision, so calls that are made to fail appear in the
  // log too.
  int64_t call = ++State->Calls;
  State->Log.push_back(std::string(name) + " " + path);
  const TInjection& injection = State->Injection;
  if (injection.Observe) injection.Observe(call, name, path);
  if (injection.Target) {
    if (!injection.Target(name, path)) return false;
    // With a target, Call refers to matching calls only: Call 2 on writes hits the second write,
    // even if it is the fifth call overall.
    call = ++State->TargetCalls;
  }
  switch (injection.Mode) {
    case TFaultMode::None:
      return false;
    case TFaultMode::FailOnce:
      return call == injection.Call;
    case TFaultMode::FailFrom:
      return call >= injection.Call;
    case TFaultMode::Crash:
      if (call == injection.Call) {
        DropUnsyncedData();
        ::_exit(CrashStatus);
      }
      return false;
  }
  return false;
}

int Failure() {
  // The layer reports errors as negative errno values, so Error itself is given as a positive one.
  return -State->Injection.Error;
}

int Opened(int fd, const std::string& path) {
  // Later calls carry only a descriptor, so its path is remembered here for the log and for
  // Target.
  if (fd >= 0) State->Paths[fd] = path;
  return fd;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

const TPlatform& Real() {
  // Names the real layer directly; asking for the installed one would lead back into these
  // functions.
  return PosixPlatform();
}

int FaultyOpenRead(const char* path) {
  if (Hit("OpenRead", path)) return Failure();
  return Opened(Real().OpenRead(path), path);
}

int FaultyCreateExclusive(const char* path) {
  if (Hit("CreateExclusive", path)) return Failure();
  int fd = Opened(Real().CreateExclusive(path), path);
  // Nothing of a new file has been synced yet, so its safe size is 0.
  if (fd >= 0) State->Unsynced.try_emplace(path, 0);
  return fd;
}

int FaultyOpenTruncate(const char* path) {
  if (Hit("OpenTruncate", path)) return Failure();
  int fd = Opened(Real().OpenTruncate(path), path);
  if (fd >= 0) State->Unsynced.try_emplace(path, 0);
  return fd;
}

int FaultyOpenDirectory(const char* path) {
  if (Hit("OpenDirectory", path)) return Failure();
  return Opened(Real().OpenDirectory(path), path);
}

int FaultyStatus(int fd, TFileStatus* status) {
  if (Hit("Status", PathOf(fd))) return Failure();
  return Real().Status(fd, status);
}

int FaultyPathStatus(const char* path, TFileStatus* status) {
  if (Hit("PathStatus", path)) return Failure();
  return Real().PathStatus(path, status);
}

int64_t FaultyRead(int fd, void* buffer, size_t count) {
  if (Hit("Read", PathOf(fd))) return Failure();
  size_t chunk = State->Injection.ReadChunk;
  // A chunk of 0 sets no limit; otherwise the caller gets short reads and has to loop.
  return Real().Read(fd, buffer, chunk ? std::min(chunk, count) : count);
}

int64_t FaultyWrite(int fd, const void* buffer, size_t count) {
  if (Hit("Write", PathOf(fd))) return Failure();
  size_t chunk = State->Injection.WriteChunk;
  // Recorded before the write, so it is the size before the first unsynced change; try_emplace
  // leaves the entry alone on the writes that follow.
  State->Unsynced.try_emplace(PathOf(fd), FileSize(PathOf(fd)));
  return Real().Write(fd, buffer, chunk ? std::min(chunk, count) : count);
}

int FaultySetOwnerOnly(int fd) {
  if (Hit("SetOwnerOnly", PathOf(fd))) return Failure();
  return Real().SetOwnerOnly(fd);
}

int FaultySync(int fd) {
  if (Hit("Sync", PathOf(fd))) return Failure();
  int result = Real().Sync(fd);
  // A failed sync promises nothing, so the file then stays marked as unsynced.
  if (result == 0) State->Unsynced.erase(PathOf(fd));
  return result;
}

int FaultyClose(int fd) {
  // The path must be fetched before the entry is erased, or the log would show "?" for the close.
  std::string path = PathOf(fd);
  State->Paths.erase(fd);
  bool fail = Hit("Close", path);
  int result = Real().Close(fd);  // a failed close still releases the descriptor
  return fail ? Failure() : result;
}

int FaultyRemove(const char* path) {
  if (Hit("Remove", path)) return Failure();
  int result = Real().Remove(path);
  if (result == 0) State->Unsynced.erase(path);
  return result;
}

int FaultyRename(const char* from, const char* to) {
  // A rename is logged and matched as one string, "from>to", so a target on either path alone does
  // not match it.
  if (Hit("Rename", std::string(from) + ">" + to)) return Failure();
  int result = Real().Rename(from, to);
  if (result == 0) {
    // The replaced file's record goes, and the moved file takes its own along: renaming does not
    // sync data, so a crash can still cut it under the new name.
    State->Unsynced.erase(to);
    if (auto found = State->Unsynced.find(from); found != State->Unsynced.end()) {
      State->Unsynced[to] = found->second;
      State->Unsynced.erase(found);
    }
  }
  return result;
}

int FaultyLockExclusive(int fd) {
  if (Hit("LockExclusive", PathOf(fd))) return Failure();
  return Real().LockExclusive(fd);
}

void FakePause(int milliseconds) {
  // Time passes without sleeping, so waits between retries cost a test nothing.
  State->Clock += milliseconds;
}
int64_t FakeNow() {
  return State->Clock;
}

// The entries are matched to the members of TPlatform by position. Several share one signature, so
// swapping two of those would still compile.
const TPlatform Faulty = {
    FaultyOpenRead,     FaultyCreateExclusive,
    FaultyOpenTruncate, FaultyOpenDirectory,
    FaultyStatus,       FaultyPathStatus,
    FaultyRead,         FaultyWrite,
    FaultySetOwnerOnly, FaultySync,
    FaultyClose,        FaultyRemove,
    FaultyRename,       FaultyLockExclusive,
    FakePause,          FakeNow,
};

}  // namespace

TInjection FailEvery(const char* name, const std::string& path, int error) {
  TInjection injection;
  injection.Mode = TFaultMode::FailFrom;
  injection.Call = 1;
  injection.Error = error;
  // The name and path are copied into the closure, which outlives this call. An empty path matches
  // every path.
  injection.Target = [name = std::string(name), path](const char* call, const std::string& on) {
    return call == name && (path.empty() || on == path);
  };
  return injection;
}

TFaultyPlatform::TFaultyPlatform(TInjection injection) {
  // The state must exist before the layer is installed, because the functions in it use it
  // unchecked. The retry budget starts last, when the fake clock is already in place.
  State = new TFaultState;
  State->Injection = std::move(injection);
  SetPlatform(&Faulty);
  StartRetryBudget();
}

TFaultyPlatform::~TFaultyPlatform() {
  // The layer is taken out before its state is freed, so no call can reach deleted memory.
  SetPlatform(nullptr);
  delete State;
  State = nullptr;
}

int64_t TFaultyPlatform::Calls() const {
  return State->Calls;
}
const std::vector<std::string>& TFaultyPlatform::Log() const {
  // The reference is valid only as long as this object lives.
  return State->Log;
}

}  // namespace resort::test
