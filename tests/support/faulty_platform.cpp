#include "support/faulty_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "commit/layout.h"
#include "files/retry.h"
#include "platform/platform.h"
#include "support/scratch.h"
#include "support/system.h"

namespace resort::test {

// One instance at a time; its state is global because the file layer is a table of plain
// functions.
namespace {

namespace fs = std::filesystem;

// The file a name held before a change, kept under another name (a hard link, so that the
// file keeps its identity and times, as on a disk that lost the change), with the bytes of it
// that were durable.
struct TKeptFile {
  std::string Link;
  int64_t DurableSize = 0;
};

// A change of the directory's names that no directory sync has made durable yet, with what
// undoing it needs.
struct TEntryChange {
  enum { Created, Removed, Moved } Kind;
  std::string Path;               // the name created or removed, or moved onto
  std::string From;               // Moved: the name moved away from
  std::optional<TKeptFile> Kept;  // Removed, Moved: the file the name held before
};

struct TFaultState {
  TInjection Injection;
  std::thread::id Owner = std::this_thread::get_id();
  int64_t Calls = 0;
  int64_t TargetCalls = 0;
  int64_t Clock = 0;
  std::vector<std::string> Log;
  std::map<intptr_t, std::string> Paths;    // open handles
  std::map<std::string, int64_t> Unsynced;  // written since the last sync: size when last synced
  std::vector<TEntryChange> Journal;        // since the directory's last sync
};

TFaultState* State = nullptr;

std::string PathOf(TFileHandle file) {
  auto found = State->Paths.find(file.Value);
  return found == State->Paths.end() ? "?" : found->second;
}

int64_t FileSize(const std::string& path) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<int64_t>(size);
}

// Keeps the regular file under a name as it stands, before a change takes the name away, with
// the size of it that a crash would keep: what was synced.
std::optional<TKeptFile> KeepFile(const std::string& path) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
  fs::create_directories(".crash-kept", error);
  TKeptFile file{"", FileSize(path)};
  if (auto found = State->Unsynced.find(path); found != State->Unsynced.end()) {
    file.DurableSize = std::min(file.DurableSize, found->second);
  }
  // Earlier runs in the same directory kept files too.
  for (int kept = 0; kept < 100000; ++kept) {
    file.Link = ".crash-kept/" + std::to_string(kept);
    fs::create_hard_link(path, file.Link, error);
    if (!error) return file;
    if (error != std::errc::file_exists) return std::nullopt;
  }
  return std::nullopt;
}

// Puts a kept file back under its name, with the bytes that were durable.
void RestoreFile(const TKeptFile& file, const std::string& path) {
  std::error_code error;
  fs::rename(file.Link, path, error);
  if (FileSize(path) != file.DurableSize) {
    fs::resize_file(path, static_cast<uintmax_t>(file.DurableSize), error);
  }
}

// The size of a disk's sector: the unit that a power cut can leave garbled.
constexpr int64_t SectorBytes = 512;

// Overwrites bytes [from, to) of the file with bytes that no run wrote.
void Garble(const std::string& path, int64_t from, int64_t to) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(from);
  for (int64_t at = from; at < to; ++at) file.put(static_cast<char>(0xA5 ^ (at & 0x3F)));
}

// What a crash does to data the file system was never asked to keep: it is lost, or kept in
// part, or kept with its last sector garbled.
void DropUnsyncedData() {
  for (const auto& [path, synced_size] : State->Unsynced) {
    std::error_code error;  // the name may have gone: a crash loses nothing of a removed file
    if (!fs::is_regular_file(path, error)) continue;
    const int64_t size = FileSize(path);
    switch (State->Injection.Tear) {
      case TTear::DropWhole:
        fs::resize_file(path, static_cast<uintmax_t>(synced_size), error);
        break;
      case TTear::KeepPart:
        fs::resize_file(path, static_cast<uintmax_t>(synced_size + (size - synced_size) / 2),
                        error);
        break;
      case TTear::GarbleLast:
        if (size > synced_size) Garble(path, std::max(synced_size, size - SectorBytes), size);
        break;
    }
  }
}

bool IsLost(size_t change) {
  switch (State->Injection.Loss) {
    case TEntryLoss::KeepAll:
      return false;
    case TEntryLoss::LoseAll:
      return true;
    case TEntryLoss::LoseOddOnes:
      return change % 2 == 0;
    case TEntryLoss::LoseEvenOnes:
      return change % 2 == 1;
  }
  return false;
}

// Undoes the lost changes, latest first. A change that a kept later one built on (a name
// since created again, a file since moved on) stays: the disk cannot have lost it alone.
void DropUndurableEntries() {
  std::error_code error;
  for (size_t i = State->Journal.size(); i-- > 0;) {
    if (!IsLost(i)) continue;
    const TEntryChange& change = State->Journal[i];
    switch (change.Kind) {
      case TEntryChange::Created:
        fs::remove(change.Path, error);
        break;
      case TEntryChange::Removed:
        if (!Exists(change.Path) && change.Kept) RestoreFile(*change.Kept, change.Path);
        break;
      case TEntryChange::Moved:
        if (!Exists(change.Path) || Exists(change.From)) break;
        fs::rename(change.Path, change.From, error);
        if (change.Kept) RestoreFile(*change.Kept, change.Path);
        break;
    }
  }
}

void Crash() {
  DropUnsyncedData();
  DropUndurableEntries();
  EndProcessNow(CrashStatus);
}

// Counts the call; gives true when it is to fail. A crash ends the process here.
bool Hit(const char* name, const std::string& path) {
  if (std::this_thread::get_id() != State->Owner) {
    std::fprintf(stderr, "file call %s %s from a thread other than the run's\n", name,
                 path.c_str());
    std::abort();
  }
  int64_t call = ++State->Calls;
  State->Log.push_back(std::string(name) + " " + path);
  const TInjection& injection = State->Injection;
  if (injection.Observe) injection.Observe(call, name, path);
  if (injection.AlsoFails == call) return true;
  if (injection.Target) {
    if (!injection.Target(name, path)) return false;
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
      if (call == injection.Call) Crash();
      return false;
  }
  return false;
}

int Failure() {
  return -State->Injection.Error;
}

int Opened(int result, TFileHandle* file, const std::string& path) {
  if (result == 0) State->Paths[file->Value] = path;
  return result;
}

const TPlatform& Real() {
  return SystemPlatform();
}

// The path of a name in a directory, as the run's messages and the layer's records name it.
std::string Joined(TFileHandle directory, const char* name) {
  return directory.IsOpen() ? PathOf(directory) + "/" + name : std::string(name);
}

int FaultyOpenRead(TFileHandle directory, const char* name, TFileHandle* file) {
  const std::string path = Joined(directory, name);
  if (Hit("OpenRead", path)) return Failure();
  return Opened(Real().OpenRead(directory, name, file), file, path);
}

int FaultyCreateExclusive(TFileHandle directory, const char* name, TFileHandle* file) {
  const std::string path = Joined(directory, name);
  if (Hit("CreateExclusive", path)) return Failure();
  int result = Opened(Real().CreateExclusive(directory, name, file), file, path);
  if (result == 0) {
    State->Unsynced.try_emplace(path, 0);
    State->Journal.push_back({TEntryChange::Created, path, "", std::nullopt});
  }
  return result;
}

int FaultyOpenExisting(TFileHandle directory, const char* name, TFileHandle* file) {
  const std::string path = Joined(directory, name);
  if (Hit("OpenExisting", path)) return Failure();
  return Opened(Real().OpenExisting(directory, name, file), file, path);
}

int FaultyOpenDirectory(const char* path, TFileHandle* directory) {
  if (Hit("OpenDirectory", path)) return Failure();
  return Opened(Real().OpenDirectory(path, directory), directory, path);
}

int WithCoarseTimes(int result, TFileStatus* status) {
  if (result == 0 && State->Injection.CoarseTimes) {
    const int64_t tick = FileTimeUnitsPerSecond() * State->Injection.CoarseSeconds;
    status->Modified -= status->Modified % tick;
    status->Changed -= status->Changed % tick;
  }
  if (result == 0 && State->Injection.NoChangeTimes) status->Changed = 0;
  return result;
}

int FaultyStatus(TFileHandle file, TFileStatus* status) {
  if (Hit("Status", PathOf(file))) return Failure();
  return WithCoarseTimes(Real().Status(file, status), status);
}

int FaultyPathStatus(TFileHandle directory, const char* name, TFileStatus* status) {
  const std::string path = Joined(directory, name);
  if (Hit("PathStatus", path)) return Failure();
  return WithCoarseTimes(Real().PathStatus(directory, name, status), status);
}

int64_t FaultyRead(TFileHandle file, void* buffer, size_t count) {
  if (Hit("Read", PathOf(file))) return Failure();
  size_t chunk = State->Injection.ReadChunk;
  return Real().Read(file, buffer, chunk ? std::min(chunk, count) : count);
}

int64_t FaultyWrite(TFileHandle file, const void* buffer, size_t count) {
  if (Hit("Write", PathOf(file))) return Failure();
  size_t chunk = State->Injection.WriteChunk;
  State->Unsynced.try_emplace(PathOf(file), FileSize(PathOf(file)));
  return Real().Write(file, buffer, chunk ? std::min(chunk, count) : count);
}

int64_t FaultyReadAt(TFileHandle file, int64_t offset, void* buffer, size_t count) {
  if (Hit("ReadAt", PathOf(file))) return Failure();
  size_t chunk = State->Injection.ReadChunk;
  return Real().ReadAt(file, offset, buffer, chunk ? std::min(chunk, count) : count);
}

int64_t FaultyWriteAt(TFileHandle file, int64_t offset, const void* buffer, size_t count) {
  if (Hit("WriteAt", PathOf(file))) return Failure();
  size_t chunk = State->Injection.WriteChunk;
  State->Unsynced.try_emplace(PathOf(file), FileSize(PathOf(file)));
  return Real().WriteAt(file, offset, buffer, chunk ? std::min(chunk, count) : count);
}

int FaultyTruncate(TFileHandle file) {
  if (Hit("Truncate", PathOf(file))) return Failure();
  State->Unsynced.try_emplace(PathOf(file), 0);
  return Real().Truncate(file);
}

int FaultySetPermissions(TFileHandle file, uint32_t permissions) {
  if (Hit("SetPermissions", PathOf(file))) return Failure();
  return Real().SetPermissions(file, permissions);
}

int FaultyClearReadOnly(TFileHandle directory, const char* name) {
  const std::string path = Joined(directory, name);
  if (Hit("ClearReadOnly", path)) return Failure();
  return Real().ClearReadOnly(directory, name);
}

int FaultyCheckReplaceable(TFileHandle directory, const char* name, TReplaceBar* bar) {
  const std::string path = Joined(directory, name);
  if (Hit("CheckReplaceable", path)) return Failure();
  if (State->Injection.ReplaceBar) {
    if (TReplaceBar forced = State->Injection.ReplaceBar(path); forced != TReplaceBar::None) {
      *bar = forced;
      return 0;
    }
  }
  return Real().CheckReplaceable(directory, name, bar);
}

int FaultyTakeOwner(TFileHandle file, const TFileOwner& owner) {
  if (Hit("TakeOwner", PathOf(file))) return Failure();
  return Real().TakeOwner(file, owner);
}

int FaultySync(TFileHandle file) {
  if (Hit("Sync", PathOf(file))) return Failure();
  int result = Real().Sync(file);
  if (result == 0) State->Unsynced.erase(PathOf(file));
  return result;
}

int FaultyMakeNamesDurable(TFileHandle directory) {
  if (Hit("MakeNamesDurable", PathOf(directory))) return Failure();
  int result = Real().MakeNamesDurable(directory);
  if (result == 0 && PathOf(directory) == StatDirectory) State->Journal.clear();
  return result;
}

// The syncs of SyncTogether one after the other, on this thread, in a fixed order: the
// directory's names first, then each file's bytes. A crash between them leaves the names
// durable before the bytes, the one order that a run whose waits overlap can meet and one
// that syncs in turn never does.
int FaultySyncTogether(const TFileHandle* files, int count, TFileHandle directory, int* results) {
  results[count] = directory.IsOpen() ? FaultyMakeNamesDurable(directory) : 0;
  for (int i = 0; i < count; ++i) results[i] = FaultySync(files[i]);
  for (int i = 0; i <= count; ++i) {
    if (results[i] != 0) return results[i];
  }
  return 0;
}

// The pieces one after the other, in order, on this thread: every call keeps its place, and
// a crash inside one leaves the others as a crash of the real run could leave them.
void FaultyRunStreams(const TStreams& streams) {
  for (int i = 0; i < streams.Count; ++i) streams.Piece(streams.Context, i, 0);
}

int FaultyClose(TFileHandle file) {
  std::string path = PathOf(file);
  State->Paths.erase(file.Value);
  bool fail = Hit("Close", path);
  int result = Real().Close(file);  // a failed close still releases the handle
  return fail ? Failure() : result;
}

int FaultyRemove(TFileHandle directory, const char* name) {
  const std::string path = Joined(directory, name);
  if (Hit("Remove", path)) return Failure();
  std::optional<TKeptFile> kept = KeepFile(path);
  int result = Real().Remove(directory, name);
  if (result == 0) {
    State->Unsynced.erase(path);
    State->Journal.push_back({TEntryChange::Removed, path, "", kept});
  }
  return result;
}

bool IsReadOnly(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  return !error && fs::is_regular_file(status) &&
         (status.permissions() & fs::perms::owner_write) == fs::perms::none;
}

int FaultyMoveOnto(TFileHandle directory, const char* from_name, const char* to_name) {
  const std::string from = Joined(directory, from_name), to = Joined(directory, to_name);
  if (Hit("MoveOnto", from + ">" + to)) return Failure();
  if (State->Injection.MovesOntoReadOnlyFail && IsReadOnly(to)) return -EBUSY;
  std::optional<TKeptFile> replaced = KeepFile(to);
  int result = Real().MoveOnto(directory, from_name, to_name);
  if (result == 0) {
    State->Unsynced.erase(to);
    if (auto found = State->Unsynced.find(from); found != State->Unsynced.end()) {
      State->Unsynced[to] = found->second;
      State->Unsynced.erase(found);
    }
    State->Journal.push_back({TEntryChange::Moved, to, from, replaced});
  }
  return result;
}

int FaultyLockDirectory(TFileHandle directory, TLockHandle* lock) {
  if (Hit("LockDirectory", PathOf(directory))) return Failure();
  State->Clock += State->Injection.LockWaitMilliseconds;
  return Real().LockDirectory(directory, lock);
}

void FaultyUnlock(TLockHandle lock) {
  Hit("Unlock", "");
  Real().Unlock(lock);
}

void FakePause(int milliseconds) {
  State->Clock += milliseconds;
}

int64_t FakeNow() {
  return State->Clock;
}

const TPlatform Faulty = {
    .OpenRead = FaultyOpenRead,
    .CreateExclusive = FaultyCreateExclusive,
    .OpenExisting = FaultyOpenExisting,
    .OpenDirectory = FaultyOpenDirectory,
    .Status = FaultyStatus,
    .PathStatus = FaultyPathStatus,
    .Read = FaultyRead,
    .Write = FaultyWrite,
    .ReadAt = FaultyReadAt,
    .WriteAt = FaultyWriteAt,
    .Truncate = FaultyTruncate,
    .SetPermissions = FaultySetPermissions,
    .ClearReadOnly = FaultyClearReadOnly,
    .CheckReplaceable = FaultyCheckReplaceable,
    .TakeOwner = FaultyTakeOwner,
    .Sync = FaultySync,
    .MakeNamesDurable = FaultyMakeNamesDurable,
    .SyncTogether = FaultySyncTogether,
    .RunStreams = FaultyRunStreams,
    .Close = FaultyClose,
    .Remove = FaultyRemove,
    .MoveOnto = FaultyMoveOnto,
    .LockDirectory = FaultyLockDirectory,
    .Unlock = FaultyUnlock,
    .Pause = FakePause,
    .NowMilliseconds = FakeNow,
    .FileTimeNow =
        [] {
          return State->Injection.FileTimeNow ? State->Injection.FileTimeNow()
                                              : Real().FileTimeNow();
        },
};

}  // namespace

TInjection FailEvery(const char* name, const std::string& path, int error) {
  TInjection injection;
  injection.Mode = TFaultMode::FailFrom;
  injection.Call = 1;
  injection.Error = error;
  injection.Target = [name = std::string(name), path](const char* call, const std::string& on) {
    return call == name && (path.empty() || on == path);
  };
  return injection;
}

TFaultyPlatform::TFaultyPlatform(TInjection injection) {
  State = new TFaultState;
  State->Injection = std::move(injection);
  SetPlatform(&Faulty);
}

TFaultyPlatform::~TFaultyPlatform() {
  SetPlatform(nullptr);
  delete State;
  State = nullptr;
}

int64_t TFaultyPlatform::Calls() const {
  return State->Calls;
}

const std::vector<std::string>& TFaultyPlatform::Log() const {
  return State->Log;
}

const char* NameOf(TFaultMode mode) {
  switch (mode) {
    case TFaultMode::None:
      return "None";
    case TFaultMode::FailOnce:
      return "FailOnce";
    case TFaultMode::FailFrom:
      return "FailFromThereOn";
    case TFaultMode::Crash:
      return "Crash";
  }
  return "?";
}

const char* NameOf(TTear tear) {
  switch (tear) {
    case TTear::DropWhole:
      return "";
    case TTear::KeepPart:
      return "KeepingPartOfUnsyncedBytes";
    case TTear::GarbleLast:
      return "GarblingTheLastSector";
  }
  return "?";
}

const char* NameOf(TEntryLoss loss) {
  switch (loss) {
    case TEntryLoss::KeepAll:
      return "KeepingEveryName";
    case TEntryLoss::LoseAll:
      return "LosingEveryUnsyncedName";
    case TEntryLoss::LoseOddOnes:
      return "LosingOddUnsyncedNames";
    case TEntryLoss::LoseEvenOnes:
      return "LosingEvenUnsyncedNames";
  }
  return "?";
}

TRunResult RunWithFaults(const TInjection& injection) {
  TFaultyPlatform files(injection);
  return RunInProcess();
}

}  // namespace resort::test
