// The operating system's side of the seam for Windows: Win32 calls with UTF-16 paths, no file
// call of the C runtime.
//
// What durability rests on here: FlushFileBuffers makes a file's bytes and its own metadata
// durable; MoveFileExW with MOVEFILE_WRITE_THROUGH returns only once the move is on disk. Windows
// has no call that syncs a directory, so MakeNamesDurable does nothing: NTFS logs every change
// of a directory's names in order in its journal, and each flush or write-through move commits
// that journal up to itself.
#include <process.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "platform/platform.h"
#include "platform/thread.h"

namespace resort {
namespace {

HANDLE Native(TFileHandle file) {
  return reinterpret_cast<HANDLE>(file.Value);
}

TFileHandle Wrapped(HANDLE handle) {
  return {reinterpret_cast<intptr_t>(handle)};
}

// The longest path of a file here, in UTF-16 units: an open directory's path, a separator and a
// name. Far more than a current directory may have (Windows takes at most 258 units there).
constexpr DWORD PathRoom = 1280;
// The room that an open directory's path leaves for a separator, a name of up to 255 units (the
// longest a file system takes) and its end: a name in a directory that could be opened always
// fits, so no call after the commit fails for the length of its path. Directories of up to 1,023
// units are opened.
constexpr DWORD NameRoom = 257;

// The paths of the open directories, each resolved once, when the directory was opened: every
// name in one is reached through it. So no call that names a file resolves a path (which can
// fail, as wine's GetFinalPathNameByHandleW does past about 264 units) or allocates, and a
// directory is opened without sharing its deletion, so that its path stays its own while it is
// open. Fixed storage: a directory beyond the slots is refused (EMFILE).
class TDirectoryPaths {
 public:
  // Keeps the path of a directory just opened; false when every slot is taken.
  bool Add(HANDLE directory, const wchar_t* path, DWORD length) {
    ::AcquireSRWLockExclusive(&Lock);
    bool added = false;
    for (TSlot& slot : Slots) {
      if (slot.Directory != nullptr) continue;
      slot.Directory = directory;
      slot.Length = length;
      std::wmemcpy(slot.Path, path, length);
      added = true;
      break;
    }
    ::ReleaseSRWLockExclusive(&Lock);
    return added;
  }
  // Forgets the path of a directory about to be closed; nothing when the handle is none.
  void Remove(HANDLE directory) {
    ::AcquireSRWLockExclusive(&Lock);
    for (TSlot& slot : Slots) {
      if (slot.Directory == directory) slot.Directory = nullptr;
    }
    ::ReleaseSRWLockExclusive(&Lock);
  }
  // Copies the directory's path into `into` (room for `room` units) and gives its length: 0
  // when the handle is no directory that OpenDirectory opened, or the path does not fit.
  DWORD Copy(HANDLE directory, wchar_t* into, DWORD room) {
    ::AcquireSRWLockShared(&Lock);
    DWORD length = 0;
    for (const TSlot& slot : Slots) {
      if (slot.Directory != directory || slot.Length > room) continue;
      std::wmemcpy(into, slot.Path, slot.Length);
      length = slot.Length;
      break;
    }
    ::ReleaseSRWLockShared(&Lock);
    return length;
  }

 private:
  struct TSlot {
    HANDLE Directory = nullptr;
    DWORD Length = 0;
    wchar_t Path[PathRoom] = {};
  };
  SRWLOCK Lock = SRWLOCK_INIT;
  TSlot Slots[32];
};

constinit TDirectoryPaths DirectoryPaths;

// A path converted from UTF-8 into a fixed buffer, so that nothing here allocates: a name in an
// open directory is joined to the path that directory was resolved to when it was opened, a
// path from the working directory is taken as it is.
class TWidePath {
 public:
  explicit TWidePath(const char* path) : TWidePath(WorkingDirectory, path) {}
  TWidePath(TFileHandle directory, const char* name) {
    DWORD used = 0;
    if (directory.IsOpen()) {
      used = DirectoryPaths.Copy(reinterpret_cast<HANDLE>(directory.Value), Text, Room - 2);
      if (used == 0) {
        Error = EBADF;
        return;
      }
      Text[used++] = L'\\';
    }
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, Text + used,
                              static_cast<int>(Room - used)) > 0) {
      Error = 0;
    } else {
      Error = ::GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : EINVAL;
    }
  }
  const wchar_t* Get() const { return Text; }
  // 0, or the error number that kept the path from being made.
  int GetError() const { return Error; }

 private:
  static constexpr DWORD Room = PathRoom;
  wchar_t Text[Room];
  int Error = EINVAL;
};

// The error numbers of <cerrno> for the system's error codes.
int ErrorNumberOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return EBUSY;  // another process holds the file: worth waiting for
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
      return EIO;
    default:
      // The system's own code, so that a message names it rather than a device error.
      return error < static_cast<DWORD>(INT_MAX - SystemErrorBase)
                 ? SystemErrorBase + static_cast<int>(error)
                 : EIO;
  }
}

int LastError() {
  return -ErrorNumberOf(::GetLastError());
}

bool IsDirectory(const wchar_t* path) {
  const DWORD attributes = ::GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Windows denies access to a name that is a directory as it denies it to a file it may not
// touch; only the first is lasting.
int DeniedError(const wchar_t* path, int otherwise) {
  return IsDirectory(path) ? -EISDIR : otherwise;
}

// Other processes may read, write, rename and delete a file while it is open here.
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int Open(TFileHandle directory, const char* name, DWORD access, DWORD disposition, DWORD flags,
         TFileHandle* file) {
  TWidePath wide(directory, name);
  if (int error = wide.GetError()) return -error;
  HANDLE handle = ::CreateFileW(wide.Get(), access, ShareAll, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_ACCESS_DENIED ? DeniedError(wide.Get(), -EACCES) : -ErrorNumberOf(error);
  }
  *file = Wrapped(handle);
  return 0;
}

int WindowsCreateExclusive(TFileHandle directory, const char* name, TFileHandle* file) {
  // CREATE_NEW fails on every existing name, a link included; the file is never read-only.
  return Open(directory, name, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, file);
}

int WindowsStatus(TFileHandle file, TFileStatus* status);

// Opens a name that may be a reparse point (a symbolic link, a junction) as the point itself,
// never its target, and refuses it when it is one.
int OpenNoFollow(TFileHandle directory, const char* name, DWORD access, DWORD flags,
                 TFileHandle* file) {
  TFileHandle opened;
  if (int result = Open(directory, name, access, OPEN_EXISTING,
                        flags | FILE_FLAG_OPEN_REPARSE_POINT, &opened);
      result < 0) {
    return result;
  }
  TFileStatus status;
  int result = WindowsStatus(opened, &status);
  if (result == 0 && status.Kind == TFileKind::Symlink) result = -ELOOP;
  if (result < 0) {
    ::CloseHandle(Native(opened));
    return result;
  }
  *file = opened;
  return 0;
}

int WindowsOpenRead(TFileHandle directory, const char* name, TFileHandle* file) {
  return OpenNoFollow(directory, name, GENERIC_READ, FILE_ATTRIBUTE_NORMAL, file);
}

int WindowsOpenExisting(TFileHandle directory, const char* name, TFileHandle* file) {
  return OpenNoFollow(directory, name, GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL, file);
}

bool StartsWith(const wchar_t* text, const wchar_t* start) {
  return std::wcsncmp(text, start, std::wcslen(start)) == 0;
}

// The full path of `path`, from the working directory, in the \\?\ form that no call limits to
// MAX_PATH units or normalises again ("C:\x" as "\\?\C:\x", "\\server\share\x" as
// "\\?\UNC\server\share\x"): gives its length, or the negated error number.
int64_t LongFullPath(const char* path, wchar_t* full) {
  TWidePath wide(path);
  if (int error = wide.GetError()) return -error;
  wchar_t plain[PathRoom];
  const DWORD length = ::GetFullPathNameW(wide.Get(), PathRoom, plain, nullptr);
  if (length == 0) return LastError();
  if (length >= PathRoom) return -ENAMETOOLONG;
  const wchar_t* prefix = L"\\\\?\\";
  const wchar_t* rest = plain;
  if (StartsWith(plain, L"\\\\?\\") || StartsWith(plain, L"\\\\.\\")) {
    prefix = L"";
  } else if (StartsWith(plain, L"\\\\")) {
    prefix = L"\\\\?\\UNC\\";
    rest = plain + 2;
  }
  const int written = std::swprintf(full, PathRoom, L"%ls%ls", prefix, rest);
  return written > 0 ? written : -ENAMETOOLONG;
}

// Opens the directory by its full path, and resolves the path that every name in it is reached
// by, once: the path its handle resolves to, or where the handle cannot be resolved (wine past
// about 264 units, a volume without a drive letter) the full path it was opened by.
int WindowsOpenDirectory(const char* path, TFileHandle* directory) {
  wchar_t full[PathRoom];
  const int64_t length = LongFullPath(path, full);
  if (length < 0) return static_cast<int>(length);
  // Not shared for deletion: nobody can rename or move the directory while it is open here, so
  // the path resolved now stays its own. Files in it are created, renamed and removed as ever.
  HANDLE handle = ::CreateFileW(full, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  TFileStatus status;
  int result = WindowsStatus(Wrapped(handle), &status);
  if (result == 0 && status.Kind != TFileKind::Directory) result = -ENOTDIR;
  if (result == 0) {
    wchar_t resolved[PathRoom];
    const DWORD got = ::GetFinalPathNameByHandleW(handle, resolved, PathRoom,
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    const bool is_resolved = got > 0 && got < PathRoom;
    const wchar_t* kept = is_resolved ? resolved : full;
    const DWORD kept_length = is_resolved ? got : static_cast<DWORD>(length);
    if (kept_length > PathRoom - NameRoom) {
      result = -ENAMETOOLONG;  // no room left for every name in it
    } else if (!DirectoryPaths.Add(handle, kept, kept_length)) {
      result = -EMFILE;
    }
  }
  if (result < 0) {
    ::CloseHandle(handle);
    return result;
  }
  *directory = Wrapped(handle);
  return 0;
}

int64_t Joined(DWORD high, DWORD low) {
  return static_cast<int64_t>((uint64_t{high} << 32) | low);
}

int WindowsStatus(TFileHandle file, TFileStatus* status) {
  if (::GetFileType(Native(file)) != FILE_TYPE_DISK) {
    *status = TFileStatus{};
    status->Kind = TFileKind::Other;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(Native(file), &info)) return LastError();
  const DWORD attributes = info.dwFileAttributes;
  status->Kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? TFileKind::Symlink
                 : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? TFileKind::Directory
                                                             : TFileKind::Regular;
  status->Size = Joined(info.nFileSizeHigh, info.nFileSizeLow);
  status->Links = info.nNumberOfLinks;
  status->Identity = {info.dwVolumeSerialNumber,
                      static_cast<uint64_t>(Joined(info.nFileIndexHigh, info.nFileIndexLow))};
  status->Modified =
      Joined(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  // The change time, which SetFileTime cannot set, is only in the basic information.
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandleEx(Native(file), FileBasicInfo, &basic, sizeof basic)) {
    return LastError();
  }
  status->Changed = basic.ChangeTime.QuadPart;
  status->Permissions = 0;
  status->Owner = {};
  return 0;
}

int WindowsPathStatus(TFileHandle directory, const char* name, TFileStatus* status) {
  TFileHandle file;
  // No access is asked for: reading the status needs none, and no sharing mode can bar it.
  if (int result = Open(directory, name, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, &file);
      result < 0) {
    return result;
  }
  int result = WindowsStatus(file, status);
  ::CloseHandle(Native(file));
  return result;
}

// One request moves at most this many bytes; the callers loop.
constexpr size_t LargestRequest = size_t{1} << 30;

int64_t WindowsRead(TFileHandle file, void* buffer, size_t count) {
  DWORD got = 0;
  if (!::ReadFile(Native(file), buffer,
                  static_cast<DWORD>(count < LargestRequest ? count : LargestRequest), &got,
                  nullptr)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
    return -ErrorNumberOf(error);
  }
  return got;
}

int64_t WindowsWrite(TFileHandle file, const void* buffer, size_t count) {
  DWORD written = 0;
  if (!::WriteFile(Native(file), buffer,
                   static_cast<DWORD>(count < LargestRequest ? count : LargestRequest), &written,
                   nullptr)) {
    return LastError();
  }
  return written;
}

// On a handle opened for synchronous I/O, an OVERLAPPED structure names the offset and the call
// still returns when the request is done.
OVERLAPPED AtOffset(int64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return at;
}

int64_t WindowsReadAt(TFileHandle file, int64_t offset, void* buffer, size_t count) {
  OVERLAPPED at = AtOffset(offset);
  DWORD got = 0;
  if (!::ReadFile(Native(file), buffer,
                  static_cast<DWORD>(count < LargestRequest ? count : LargestRequest), &got, &at)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    return -ErrorNumberOf(error);
  }
  return got;
}

int64_t WindowsWriteAt(TFileHandle file, int64_t offset, const void* buffer, size_t count) {
  OVERLAPPED at = AtOffset(offset);
  DWORD written = 0;
  if (!::WriteFile(Native(file), buffer,
                   static_cast<DWORD>(count < LargestRequest ? count : LargestRequest), &written,
                   &at)) {
    return LastError();
  }
  return written;
}

int WindowsTruncate(TFileHandle file) {
  LARGE_INTEGER start = {};
  if (!::SetFilePointerEx(Native(file), start, nullptr, FILE_BEGIN)) return LastError();
  if (!::SetEndOfFile(Native(file))) return LastError();
  return 0;
}

// A created file has the permissions its directory passes on and is never read-only; Windows
// has no owner numbers to hand on.
int WindowsSetPermissions(TFileHandle, uint32_t) {
  return 0;
}

// Clears the attribute through a handle of the name itself, never a link's target: attribute
// access is never barred by another process's sharing mode. Wine refuses that access to a
// read-only file for an ordinary user (Windows grants it), yet sets its attributes by name.
int WindowsClearReadOnly(TFileHandle directory, const char* name) {
  TWidePath wide(directory, name);
  if (int error = wide.GetError()) return -error;
  const DWORD attributes = ::GetFileAttributesW(wide.Get());  // the name's own, not followed
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const int error = LastError();
    return error == -ENOENT ? 0 : error;
  }
  if (!(attributes & FILE_ATTRIBUTE_READONLY) || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  // No attribute left would leave them all as they are: NORMAL says none.
  const DWORD rest = attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  FILE_BASIC_INFO changed = {};  // times of 0 stay as they are
  changed.FileAttributes = rest ? rest : FILE_ATTRIBUTE_NORMAL;
  HANDLE file = ::CreateFileW(wide.Get(), FILE_WRITE_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    int result = 0;
    if (!::SetFileInformationByHandle(file, FileBasicInfo, &changed, sizeof changed)) {
      result = LastError();
    }
    ::CloseHandle(file);
    return result;
  }
  const DWORD error = ::GetLastError();
  if (error != ERROR_ACCESS_DENIED || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return -ErrorNumberOf(error);
  }
  // Denied by name too (a file wine may not open at all, of POSIX mode 000): -EACCES, which is
  // worth retrying here, never a lasting error.
  return ::SetFileAttributesW(wide.Get(), changed.FileAttributes) ? 0 : LastError();
}

// A move onto a name fails while any handle is open on the file there, whatever that handle
// shares (wine; Windows too, unless the move takes POSIX semantics): another process's, or one
// that this process inherited from the program that started it. So the probe opens the file
// sharing nothing, which the system refuses (ERROR_SHARING_VIOLATION) beside every handle that
// has access to the file's bytes or its deletion. A handle with access to its attributes alone
// takes no part in sharing and passes unseen, though it bars the move too. This process must
// hold no handle of its own on the file then.
int WindowsCheckReplaceable(TFileHandle directory, const char* name, TReplaceBar* bar) {
  *bar = TReplaceBar::None;
  TWidePath wide(directory, name);
  if (int error = wide.GetError()) return -error;
  HANDLE handle = ::CreateFileW(wide.Get(), DELETE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    ::CloseHandle(handle);
    return 0;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_SHARING_VIOLATION) {
    *bar = TReplaceBar::HeldOpen;
    return 0;
  }
  const int number = ErrorNumberOf(error);
  if (number == ENOENT) return 0;
  return error == ERROR_ACCESS_DENIED ? DeniedError(wide.Get(), -EACCES) : -number;
}

int64_t WindowsFileTimeNow() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return static_cast<int64_t>((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
}

int WindowsTakeOwner(TFileHandle, const TFileOwner&) {
  return 0;
}

int WindowsSync(TFileHandle file) {
  return ::FlushFileBuffers(Native(file)) ? 0 : LastError();
}

int WindowsMakeNamesDurable(TFileHandle) {
  return 0;
}

int WindowsClose(TFileHandle file) {
  DirectoryPaths.Remove(Native(file));  // before the handle's value can be reused
  return ::CloseHandle(Native(file)) ? 0 : LastError();
}

int WindowsRemove(TFileHandle directory, const char* name) {
  TWidePath wide(directory, name);
  if (int error = wide.GetError()) return -error;
  if (::DeleteFileW(wide.Get())) return 0;
  const DWORD error = ::GetLastError();
  return error == ERROR_ACCESS_DENIED ? DeniedError(wide.Get(), -EACCES) : -ErrorNumberOf(error);
}

int WindowsMoveOnto(TFileHandle directory, const char* from, const char* to) {
  TWidePath wide_from(directory, from);
  TWidePath wide_to(directory, to);
  if (int error = wide_from.GetError() ? wide_from.GetError() : wide_to.GetError()) return -error;
  if (::MoveFileExW(wide_from.Get(), wide_to.Get(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  const DWORD error = ::GetLastError();
  // Denied while the target is no directory: another process (the game) holds it open.
  return error == ERROR_ACCESS_DENIED ? DeniedError(wide_to.Get(), -EBUSY) : -ErrorNumberOf(error);
}

// The lock is a named mutex that the directory's identity names, so every spelling of its path
// meets the same lock, and no file is left in the directory. The system releases it when its
// holder ends, however it ends; the next waiter then gets it as abandoned, which is as good.
int WindowsLockDirectory(TFileHandle directory, TLockHandle* lock) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(Native(directory), &info)) return LastError();
  wchar_t name[64];
  std::swprintf(name, 64, L"Local\\resort-%08lx-%08lx%08lx", info.dwVolumeSerialNumber,
                info.nFileIndexHigh, info.nFileIndexLow);
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
  if (!mutex) return LastError();
  const DWORD waited = ::WaitForSingleObject(mutex, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    int error = LastError();
    ::CloseHandle(mutex);
    return error;
  }
  lock->Value = reinterpret_cast<intptr_t>(mutex);
  return 0;
}

void WindowsUnlock(TLockHandle lock) {
  ::ReleaseMutex(reinterpret_cast<HANDLE>(lock.Value));
  ::CloseHandle(reinterpret_cast<HANDLE>(lock.Value));
}

void WindowsPause(int milliseconds) {
  ::Sleep(static_cast<DWORD>(milliseconds));
}

int64_t WindowsNowMilliseconds() {
  return static_cast<int64_t>(::GetTickCount64());
}

int WindowsSyncTogether(const TFileHandle* files, int count, TFileHandle directory, int* results);

const TPlatform Windows = {
    .OpenRead = WindowsOpenRead,
    .CreateExclusive = WindowsCreateExclusive,
    .OpenExisting = WindowsOpenExisting,
    .OpenDirectory = WindowsOpenDirectory,
    .Status = WindowsStatus,
    .PathStatus = WindowsPathStatus,
    .Read = WindowsRead,
    .Write = WindowsWrite,
    .ReadAt = WindowsReadAt,
    .WriteAt = WindowsWriteAt,
    .Truncate = WindowsTruncate,
    .SetPermissions = WindowsSetPermissions,
    .ClearReadOnly = WindowsClearReadOnly,
    .CheckReplaceable = WindowsCheckReplaceable,
    .TakeOwner = WindowsTakeOwner,
    .Sync = WindowsSync,
    .MakeNamesDurable = WindowsMakeNamesDurable,
    .SyncTogether = WindowsSyncTogether,
    .RunStreams = SpreadStreams,
    .Close = WindowsClose,
    .Remove = WindowsRemove,
    .MoveOnto = WindowsMoveOnto,
    .LockDirectory = WindowsLockDirectory,
    .Unlock = WindowsUnlock,
    .Pause = WindowsPause,
    .NowMilliseconds = WindowsNowMilliseconds,
    .FileTimeNow = WindowsFileTimeNow,
};

int WindowsSyncTogether(const TFileHandle* files, int count, TFileHandle directory, int* results) {
  return SyncTogetherOn(Windows, files, count, directory, results);
}

// The status a POSIX shell shows for a process that aborted: never one the run gives itself
// (the C runtime's own abort exits 3, which is the status of memory exhaustion).
constexpr int AbortStatus = 134;

void EndAborted(int) {
  std::_Exit(AbortStatus);
}

// A console interruption (Ctrl+C, Ctrl+Break, the console closed) ends the process at once, as
// the system's own handler would, with the status that tells the caller so: nothing is
// cleaned up, and every table is whole at every step. Wine's own handling ends it with 0,
// which reads as success.
BOOL WINAPI EndInterrupted(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      ::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

const TPlatform& SystemPlatform() {
  return Windows;
}

bool OpenFilesCanBeReplaced() {
  return false;
}

int64_t FileTimeUnitsPerSecond() {
  return 10000000;  // FILETIME counts 100 ns
}

void PrepareProcess() {
  // No dialog box for a missing drive or a crash: the game waits for the process to end.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  std::signal(SIGABRT, EndAborted);
  ::SetConsoleCtrlHandler(EndInterrupted, TRUE);
}

void WriteStandardError(const char* text, size_t length) {
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  while (length > 0) {
    DWORD written = 0;
    if (!::WriteFile(error, text, static_cast<DWORD>(length), &written, nullptr) || written == 0) {
      return;
    }
    text += written;
    length -= written;
  }
}

const char* StandardErrorLineEnd() {
  return "\r\n";
}

int AvailableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) {
    return 1;
  }
  int count = 0;
  for (; process; process &= process - 1) ++count;
  return count;
}

// Windows tells no thread's time waiting to run.
bool GetThreadSchedule(int64_t*, int64_t*) {
  return false;
}

// Large pages on Windows need a privilege that a game's user does not have.
void AdviseHugePages(void*, size_t) {}

}  // namespace resort

// Threads with stacks of a size of their own (platform/thread.h): _beginthreadex, which readies
// the C runtime for the thread, with the stack size as the reservation (not the commitment, as
// CreateThread would take it otherwise).
namespace resort {
namespace {

unsigned __stdcall EnterThread(void* started) {
  TThread& thread = *static_cast<TThread*>(started);
  thread.Entry(thread.Argument);
  return 0;
}

}  // namespace

int StartThread(size_t stackBytes, void (*entry)(void*), void* argument, TThread* thread) {
  constexpr size_t Granularity = 64 << 10;  // the system reserves address space in these
  const size_t bytes = (stackBytes + Granularity - 1) / Granularity * Granularity;
  thread->Entry = entry;
  thread->Argument = argument;
  const uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(bytes), EnterThread,
                                          thread, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return errno == EACCES ? -ENOMEM : -(errno ? errno : EAGAIN);
  thread->Handle = static_cast<intptr_t>(handle);
  return 0;
}

void JoinThread(TThread* thread) {
  const HANDLE handle = reinterpret_cast<HANDLE>(thread->Handle);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
  thread->Handle = 0;
}

}  // namespace resort
