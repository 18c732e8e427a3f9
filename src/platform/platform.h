// The system's one door to the operating system.
//
// Every file operation of a run goes through the table that Platform() returns: a plain set of
// function pointers, so that tests can install a table of their own that counts the calls, fails
// a chosen one or stops the process there. platform_posix.cpp and platform_windows.cpp fill it
// in; no other file of the system includes an operating system's headers.
//
// One convention holds for every operation: a result of 0 (or a byte count) is success, a
// negative result is a failure and is the negated error number of <cerrno> (-ENOENT, -EIO, ...).
// An interruption by a signal is handled inside: an operation gives -EINTR only when it was
// interrupted many times in a row, and that is worth retrying. The error numbers that the run
// tells apart, on both systems:
//   -ENOENT        nothing has the name, or a directory on its path is missing   lasting
//   -ENOTDIR       a file stands where the path needs a directory                lasting
//   -EISDIR        a directory stands where a file is wanted                     lasting
//   -EEXIST        the name exists already (CreateExclusive)                     lasting
//   -ELOOP         the name is a symbolic link or another reparse point          lasting
//   -EROFS         the file system is read-only                                  lasting
//   -EBUSY         another process holds the file in a way that bars the call    worth retrying
//   -ENOSPC        the disk is full                                              worth retrying
//   -EACCES, -EPERM permission denied: lasting on POSIX; on Windows worth retrying, since
//                  sharing, a pending delete or a virus scanner deny access for a while
//   -EIO           a device error                                                worth retrying
// An error of the system's own that has no such number is SystemErrorBase + its code, and
// ErrorText names it by that code (Windows error 1450).
// (files/retry.h decides what is worth retrying; the list above is what it relies on.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace resort {

// An open file or directory of the operating system: a descriptor on POSIX, a HANDLE on
// Windows. Plain data; files/file.h has the owner that closes it.
struct TFileHandle {
  intptr_t Value = -1;
  bool IsOpen() const { return Value != -1; }
};

// A held lock of a directory: on POSIX the directory's own descriptor, which Unlock leaves open;
// on Windows a mutex of its own, which Unlock closes. Plain data; files/file.h has its owner.
struct TLockHandle {
  intptr_t Value = -1;
  bool IsHeld() const { return Value != -1; }
};

enum class TFileKind { Regular, Directory, Symlink, Other };

// Which file a name or handle leads to: two names with one identity are one file.
struct TFileIdentity {
  uint64_t Device = 0;  // the device (POSIX) or the volume's serial number (Windows)
  uint64_t Index = 0;   // the inode or the file index
  bool operator==(const TFileIdentity&) const = default;
};

// The owner of a file; -1 where the system has no such number (Windows).
struct TFileOwner {
  int64_t User = -1;
  int64_t Group = -1;
};

struct TFileStatus {
  TFileKind Kind = TFileKind::Other;
  int64_t Size = 0;
  uint64_t Links = 1;  // the names the file has
  TFileIdentity Identity;
  int64_t Modified = 0;  // the time of the last change of its bytes, in the system's own units
  int64_t Changed = 0;   // the time of the last change of its bytes or its status (ctime), which
                         // no program can set back; same units
  uint32_t Permissions = 0;  // POSIX: the mode's permission bits (07777); Windows: 0
  TFileOwner Owner;
};

// Why a file cannot be replaced by renaming another file onto its name, although the call that
// does it may still be tried.
enum class TReplaceBar {
  None,
  Flagged,           // POSIX: the file is immutable or append-only (chattr +i, +a)
  DirectoryFlagged,  // POSIX: the directory is immutable or append-only
  OtherOwnerSticky,  // POSIX: another user's file in a directory with the sticky bit
  MountPoint,        // POSIX: something is mounted on the name
  HeldOpen,          // Windows: a handle is open on it (another process's, or an inherited one)
};

// An error of the system's own that has no number of <cerrno>: SystemErrorBase + its code.
constexpr int SystemErrorBase = 0x100000;

// Names. Every call that names a file takes the open directory the name is in and the name
// within it, one path component ("scores.txt"): the call reaches the file in that directory,
// even when it was renamed or another directory took its path after it was opened (openat and
// its kin on POSIX). On Windows a directory cannot be renamed or moved while it is open here:
// the call reaches the file through the path the directory had when it was opened, resolved
// once then, and never resolves a path itself. A directory that is not open (WorkingDirectory)
// takes a whole path from the working directory instead ("quorel/stat/scores.txt"), as tests and
// tools that hold no directory name their files.
constexpr TFileHandle WorkingDirectory = {};

// The pieces of file calls of one step: piece(context, i, slot) for i from 0 to count - 1, each
// a sequence of calls in a fixed order on bytes of its own of the files, so that the pieces may
// run at once in any order. `slot` is the place of the thread that runs the piece among those
// that run the step, below `Slots` (a buffer of that thread's own, say). A piece must not throw.
struct TStreams {
  int Count = 0;
  int Slots = 1;
  void (*Piece)(void* context, int index, int slot) = nullptr;
  void* Context = nullptr;
  // How the system runs them: spread over the threads that come free, at most Slots at once.
  void (*Spread)(const TStreams& streams) = nullptr;
};

struct TPlatform {
  // Opens an existing file for reading. Never creates it, never blocks (a FIFO opens at once),
  // never becomes the process's terminal, never follows a name that is a symbolic link or
  // another reparse point (-ELOOP, a dangling link too); other processes may go on reading,
  // writing, renaming and deleting it. A directory under the name either opens (Status then
  // says so) or gives -EISDIR.
  int (*OpenRead)(TFileHandle directory, const char* name, TFileHandle* file);
  // Creates a new, empty file for writing, readable and writable by other processes while it
  // is open. Gives -EEXIST when anything has the name already: a file, a directory, a symbolic
  // link (even a dangling one); nothing is ever created through a link.
  int (*CreateExclusive)(TFileHandle directory, const char* name, TFileHandle* file);
  // Opens an existing file for writing without truncating it and without following a link:
  // -ELOOP when the name is a link, -EISDIR when it is a directory, -ENOENT when it is missing.
  // Never blocks.
  int (*OpenExisting)(TFileHandle directory, const char* name, TFileHandle* file);
  // Opens a directory under a path from the working directory, for its status, for making its
  // names durable, for its lock and for naming the files in it. On Windows its path is resolved
  // here, once, and nobody may rename or move it while it is open.
  int (*OpenDirectory)(const char* path, TFileHandle* directory);

  // The status of an open file.
  int (*Status)(TFileHandle file, TFileStatus* status);
  // The status of the name itself: a link is not followed (Kind Symlink); -ENOENT when
  // nothing has the name.
  int (*PathStatus)(TFileHandle directory, const char* name, TFileStatus* status);

  // One read or write request. Either may move fewer bytes than asked (a read gives 0 only at
  // the end of the file); the caller loops.
  int64_t (*Read)(TFileHandle file, void* buffer, size_t count);
  int64_t (*Write)(TFileHandle file, const void* buffer, size_t count);
  // One read or write request at `offset` from the file's start, which leaves where Read and
  // Write go next undefined; several threads may make them on one file at once, each on bytes
  // of its own. A read at or past the end gives 0.
  int64_t (*ReadAt)(TFileHandle file, int64_t offset, void* buffer, size_t count);
  int64_t (*WriteAt)(TFileHandle file, int64_t offset, const void* buffer, size_t count);
  // Cuts an open file to 0 bytes; the next write goes to its start.
  int (*Truncate)(TFileHandle file);

  // Gives the file these permission bits exactly, whatever the umask (POSIX). On Windows the
  // file keeps the permissions its directory gives it; it is never read-only.
  int (*SetPermissions)(TFileHandle file, uint32_t permissions);
  // Clears the read-only attribute of the file under the name, and only that attribute, so
  // that the file can be removed, replaced or rewritten; 0 when it had none or nothing has the
  // name. Does nothing on POSIX, where no such attribute bars these calls.
  int (*ClearReadOnly)(TFileHandle directory, const char* name);
  // Whether the file under the name, in the open `directory` (never WorkingDirectory), can be
  // replaced by moving another file onto it: 0 with *bar None when it can (or nothing has the
  // name), 0 with the reason when it cannot, or the negated error number that kept it from being
  // checked. Looks only; changes nothing. On Windows a move onto a file fails while any handle
  // is open on it, whatever that handle shares: HeldOpen then, for a handle of another process
  // or one this process inherited, and for one of this process's own (the caller holds none
  // there). A handle that asks for the file's attributes alone passes unseen.
  int (*CheckReplaceable)(TFileHandle directory, const char* name, TReplaceBar* bar);
  // Gives the file this owner and group: -EPERM where the process may not. Does nothing where
  // the system has no owner numbers.
  int (*TakeOwner)(TFileHandle file, const TFileOwner& owner);

  // Makes the file's bytes durable: they survive a power cut once this returns.
  int (*Sync)(TFileHandle file);
  // Makes the names created, removed and renamed in the directory durable.
  int (*MakeNamesDurable)(TFileHandle directory);
  // Makes durable at once the bytes of `count` files and, when `directory` is open, the names
  // in it: what Sync and MakeNamesDurable do one after the other, with their waits for the disk
  // overlapping (each on a thread of its own; one after the other where no thread starts). Any
  // of them may be durable before the others. results[i] is file i's result, results[count]
  // the directory's (0 when it is not open). Gives 0 when all succeeded, else the first failure
  // among them, the files' before the directory's.
  int (*SyncTogether)(const TFileHandle* files, int count, TFileHandle directory, int* results);
  // Runs the pieces of file calls of one step (see TStreams) and returns when all have ended.
  // The system's table hands them to streams.Spread, which the caller gives: the run's workers,
  // which take the pieces one at a time as they come free. A test's table may run them one
  // after the other in order on this thread, each in slot 0, so that every call keeps its place.
  void (*RunStreams)(const TStreams& streams);
  // Releases the handle, also when it reports a failure (which is then a failure to write).
  int (*Close)(TFileHandle file);

  // Removes a name (a link itself, never its target). -EISDIR for a directory.
  int (*Remove)(TFileHandle directory, const char* name);
  // Moves a file onto another name in the same directory in one atomic step, replacing the file
  // that had that name; -EISDIR when a directory has it, -EBUSY when another process holds it
  // open.
  int (*MoveOnto)(TFileHandle directory, const char* from, const char* to);

  // Waits until this process holds the statistics directory's lock, which a second run and
  // any reader waiting for a consistent set of tables ask for too. The lock ends with Unlock,
  // or when the process ends however it ends, and leaves no file behind. Gives -ENOLCK,
  // -EOPNOTSUPP, -ENOSYS or -EINVAL where the file system offers no such lock.
  int (*LockDirectory)(TFileHandle directory, TLockHandle* lock);
  void (*Unlock)(TLockHandle lock);

  void (*Pause)(int milliseconds);
  int64_t (*NowMilliseconds)();  // a clock that never goes back
  // The wall clock in the units of TFileStatus::Modified.
  int64_t (*FileTimeNow)();
};

// SyncTogether over the calls of `platform`: its Sync and MakeNamesDurable on threads of their
// own, or one after the other on this thread when `overlap` is false (where syncs do not wait,
// starting threads would cost more than they save). The system's tables use it; a table of a
// test's may too.
int SyncTogetherOn(const TPlatform& platform, const TFileHandle* files, int count,
                   TFileHandle directory, int* results, bool overlap = true);

// Whether a file that this process holds open can be replaced by a move onto its name: on
// POSIX it can (the old file lives on, nameless, until its last close); on Windows it cannot.
bool OpenFilesCanBeReplaced();

// RunStreams as the system's tables do it: streams.Spread(streams).
void SpreadStreams(const TStreams& streams);

// How many units of TFileStatus::Modified make a second.
int64_t FileTimeUnitsPerSecond();

const TPlatform& Platform();
// The operating system's own table.
const TPlatform& SystemPlatform();
// Installs another table (tests); nullptr restores the operating system's.
void SetPlatform(const TPlatform* platform);

// Readies the process for a run: a broken standard error pipe or an exceeded file-size limit
// then fails the write that meets it instead of ending the process.
void PrepareProcess();

// Writes to the standard error stream, byte for byte; never fails the run and allocates nothing.
void WriteStandardError(const char* text, size_t length);
// What ends a line on the standard error stream: LF on POSIX, CR LF on Windows.
const char* StandardErrorLineEnd();

// How many CPUs this process may run on (its affinity mask, not the machine's count); at least 1.
int AvailableProcessors();
// For the calling thread: how long it has run, and how long it has waited to run while it was
// ready to (on a run queue, not asleep), in microseconds since it started; false where the
// system does not tell (Linux tells in /proc/thread-self/schedstat; Windows does not).
bool GetThreadSchedule(int64_t* running, int64_t* waiting);
// Hints that a large buffer (its start aligned to HugePageSize) is to be filled at once, so the
// system may back it with huge pages. Does nothing where it cannot.
constexpr size_t HugePageSize = size_t{2} << 20;
void AdviseHugePages(void* start, size_t size);

// The text of an error number, the same on every system; never allocates.
const char* ErrorText(int error);

}  // namespace resort
