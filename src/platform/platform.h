// The system's only door to the operating system's file calls.
//
// Every file operation of a run goes through the table returned by Platform(). The table is a
// plain set of function pointers, so tests can install a table of their own that counts calls,
// fails a chosen one or stops the process there. Operations return a non-negative result on
// success and the negated system error number on failure (-ENOENT, -EIO, ...).
#pragma once

#include <cstddef>
#include <cstdint>

namespace resort {

enum class TFileKind { Regular, Directory, Symlink, Other };

struct TFileStatus {
  int64_t Size = 0;
  TFileKind Kind = TFileKind::Other;
};

struct TPlatform {
  // Opens an existing file for reading, without blocking and without becoming its terminal.
  int (*OpenRead)(const char* path);
  // Creates a new file for writing; fails when the name exists, a symlink included.
  int (*CreateExclusive)(const char* path);
  // Opens for writing, creating or truncating; never follows a symlink, never blocks.
  int (*OpenTruncate)(const char* path);
  // Opens a directory, for syncing its entries and for the run's lock.
  int (*OpenDirectory)(const char* path);
  int (*Status)(int fd, TFileStatus* status);
  // Status of the name itself (a symlink is not followed); -ENOENT when nothing has the name.
  int (*PathStatus)(const char* path, TFileStatus* status);
  int64_t (*Read)(int fd, void* buffer, size_t count);
  int64_t (*Write)(int fd, const void* buffer, size_t count);
  int (*SetOwnerOnly)(int fd);  // mode 0600 exactly, whatever the umask
  int (*Sync)(int fd);
  int (*Close)(int fd);
  int (*Remove)(const char* path);
  int (*Rename)(const char* from, const char* to);  // replaces the target atomically
  int (*LockExclusive)(int fd);                     // blocks until the lock is ours
  void (*Pause)(int milliseconds);
  int64_t (*NowMilliseconds)();
};

const TPlatform& Platform();
const TPlatform& PosixPlatform();
// Installs another table (tests); nullptr restores the operating system's.
void SetPlatform(const TPlatform* platform);

// Writes to the standard error stream; never fails the run and allocates nothing.
void WriteStandardError(const char* text, size_t length);

// The system's text for an error number, from a table that never allocates.
const char* ErrorText(int error);

}  // namespace resort
