#include "resort/resort.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "base/report.h"
#include "files/file.h"
#include "files/marker.h"
#include "files/recovery.h"
#include "files/replacement.h"
#include "files/retry.h"
#include "files/tables_at_once.h"
#include "platform/platform.h"
#include "resort/ranking.h"
#include "tables/file_list.h"
#include "tables/new_file_list.h"

namespace resort {
namespace {

using TReaders = std::unique_ptr<TFileList>[PairCount];
using TWriters = std::unique_ptr<TNewFileList>[PairCount];

// The five tables of one attempt: loaded and checked, ranked, and ready to be saved in rank
// order through the copy buffers.
struct TSortedTables {
  TReaders Readers;
  TWriters Writers;
  TBuffer<int32_t> Chosen;  // the line numbers of the scores table in rank order
  std::unique_ptr<TCopyBuffers> Buffers;
};

// A table that is missing is empty; one that cannot be loaded or is not a line table stops
// the run.
TOutcome CheckLoaded(const TFileList& table) {
  const char* path = table.GetFileName();
  if (table.IsFailed()) {
    const TError error = table.GetError();
    if (error == Errno<ENOENT>) return TOutcome::Ok;
    if (error == Errno<EISDIR>) {
      Report(path, "is a directory, not a table");
    } else if (error == Errno<ELOOP>) {
      // Replacing it by a rename would cut the link and leave its target stale.
      Report(path, "is a symbolic link");
    } else if (error == Errno<ENODEV>) {
      Report(path, "is not a regular file");
    } else if (error == Errno<EFBIG>) {
      Report(path, "is larger than 2147483647 bytes");
    } else if (error == Errno<EAGAIN>) {
      Report(path, "changed while it was read");
      return TOutcome::FailedUnchanged;
    } else {
      ReportError(path, error);
      return TOutcome::FailedUnchanged;
    }
    return TOutcome::Refused;
  }
  TTableFault fault = table.FindFault();
  switch (fault.Kind) {
    case TTableFaultKind::None:
      return TOutcome::Ok;
    case TTableFaultKind::BareLineFeed:
      Report(path, "line %u ends with LF alone", fault.Line);
      break;
    case TTableFaultKind::CarriageReturn:
      Report(path, "line %u holds a CR inside its text", fault.Line);
      break;
    case TTableFaultKind::NulByte:
      Report(path, "line %u holds a NUL byte", fault.Line);
      break;
    case TTableFaultKind::Unterminated:
      Report(path, "line %u has no CR LF at its end", fault.Line);
      break;
  }
  return TOutcome::Refused;
}

// Line k of every table must belong to the same player: a table that holds lines holds as many
// as most tables that hold lines, and the scores table holds them whenever another table does.
// Each table whose count stands alone is named; where no count is held by most tables, every
// table's count is.
TOutcome CheckAligned(const TReaders& readers) {
  int64_t lines[PairCount];
  bool counted[PairCount];
  bool missing[PairCount];
  const char* paths[PairCount];
  bool any = false;
  for (int i = 0; i < PairCount; ++i) {
    lines[i] = readers[i]->GetLineCount();
    counted[i] = lines[i] > 0;
    missing[i] = readers[i]->IsFailed();
    paths[i] = readers[i]->GetFileName();
    any = any || counted[i];
  }
  if (!any) return TOutcome::Ok;
  const int64_t common = MajorityCount(lines, counted, PairCount);
  if (common < 0) {
    char counts[256];
    FormatCounts(paths, lines, missing, PairCount, counts, sizeof counts);
    Report(StatDirectory, "the tables hold different numbers of lines (%s)", counts);
    return TOutcome::Refused;
  }
  TOutcome outcome = TOutcome::Ok;
  for (int i = 0; i < PairCount; ++i) {
    // A companion without lines yields an empty table; the scores table must hold the players.
    if (lines[i] == common || (lines[i] == 0 && i != KeyPair)) continue;
    if (lines[i] == 0 && missing[i]) {
      Report(paths[i], "is missing while the other tables hold %lld %s",
             static_cast<long long>(common), LinesText(common));
    } else {
      Report(paths[i], "holds %lld %s, the other tables hold %lld",
             static_cast<long long>(lines[i]), LinesText(lines[i]), static_cast<long long>(common));
    }
    outcome = TOutcome::Refused;
  }
  return outcome;
}

// Large tables are read, written, checked and closed in pieces of file calls that the pool's
// workers take as they come free, where the process may run on three CPUs or more: the kernel's
// copying of one file no longer waits for the others'. With one CPU or two one thread makes the
// calls, which measured faster there; small tables would spend more on threads than they save.
constexpr int StreamsFromProcessors = 3;
constexpr int64_t StreamsFromBytes = int64_t{1} << 20;  // of the five tables together

bool HasProcessorsForStreams() {
  return AvailableProcessors() >= StreamsFromProcessors;
}

// Reads the five tables at once, in ranges on the workers where they are large; a table that
// gave an error is read again on its own, within the budget. Their lines are indexed together
// afterwards.
void ReadAtOnce(TReaders& readers, TStatDirectory& directory) {
  TReadFile read[PairCount];
  TError errors[PairCount];
  const char* names[PairCount];
  for (int i = 0; i < PairCount; ++i) names[i] = Pairs[i].Source;
  TFileList::ReadAtOnce(names, PairCount, directory, AvailableProcessors(), StreamsFromBytes, read,
                        errors);
  for (int i = 0; i < PairCount; ++i) {
    // What waiting cannot cure (a missing table, a link, permission denied) is not tried again.
    if (errors[i] && !IsLasting(errors[i])) {
      errors[i] = TFileList::Read(Pairs[i].Source, directory, &read[i]);
    }
  }
  TFileList::TakeAll(names, PairCount, directory, read, errors, readers);
}

// Loads every table; a table that is not fit to be sorted does not keep the others from being
// looked at, so that each one is named in one run.
TOutcome LoadTables(TReaders& readers, TWriters& writers, TStatDirectory& directory) {
  TOutcome outcome = TOutcome::Ok;
  const bool read = HasProcessorsForStreams();
  if (read) ReadAtOnce(readers, directory);
  for (int i = 0; i < PairCount; ++i) {
    if (!read) readers[i] = std::make_unique<TFileList>(Pairs[i].Source, &directory);
    const TOutcome loaded = CheckLoaded(*readers[i]);
    if (loaded == TOutcome::Refused) {
      outcome = loaded;
      continue;
    }
    if (loaded != TOutcome::Ok) return loaded;
    writers[i] = std::make_unique<TNewFileList>(
        Pairs[i].Target, static_cast<uint32_t>(readers[i]->GetSize()), &directory);
    // A table that did not exist is created as the directory's owner's, as the marker is: a
    // run as root must leave the game's own user a table it can open.
    const TFileStatus* status = readers[i]->GetLoadedStatus();
    writers[i]->KeepOwner(status ? status->Owner : directory.GetOwner(),
                          status ? status->Permissions : 0600);
  }
  if (outcome != TOutcome::Ok) return outcome;
  bool missing[PairCount];
  for (int i = 0; i < PairCount; ++i) {
    missing[i] = readers[i]->IsFailed() && readers[i]->GetError() == Errno<ENOENT>;
  }
  if ((outcome = CheckForCutShortReplacement(directory, missing)) != TOutcome::Ok) return outcome;
  return CheckAligned(readers);
}

// Ranks the players and adds every table's lines in that order to its writer, then takes the
// buffers that the saves stream them through: all memory is taken before the first file
// changes.
void Rank(TSortedTables& tables) {
  tables.Chosen = RankByScore(*tables.Readers[KeyPair]);
  uint32_t largest = 0;
  for (int i = 0; i < PairCount; ++i) {
    const TFileList& table = *tables.Readers[i];
    tables.Writers[i]->AddLinesOf(table, {tables.Chosen.Get(), tables.Chosen.Size()});
    largest = std::max(largest, static_cast<uint32_t>(table.GetSize()));
  }
  tables.Buffers = std::make_unique<TCopyBuffers>(largest);
}

// Tables of a chunk or two have one copy buffer, and are written one after the other.
bool WritesTogether(const TSortedTables& tables) {
  return HasProcessorsForStreams() && tables.Buffers->GetCount() >= 2;
}

// Writes every new table under its new name, leaving each open unsynced for the replacement:
// large tables at once, a chunk a piece on the workers (copying lines in rank order waits on
// memory, which more threads share); a table that this did not write, and small tables, one after
// another.
TError WriteUnsynced(void* context, TFile* files, const char** failed) {
  TSortedTables& tables = *static_cast<TSortedTables*>(context);
  bool saved[PairCount] = {};
  if (WritesTogether(tables)) {
    TNewFileList* lists[PairCount];
    for (int s = 0; s < PairCount; ++s) lists[s] = tables.Writers[SaveOrder[s]].get();
    TNewFileList::SaveUnsyncedTogether(lists, *tables.Buffers, AvailableProcessors(), saved);
  }
  for (int s = 0; s < PairCount; ++s) {
    TNewFileList& writer = *tables.Writers[SaveOrder[s]];
    const TError error = saved[s] ? NoError : writer.SaveUnsynced(*tables.Buffers);
    files[SaveOrder[s]] = writer.TakeUnsynced();
    if (error) {
      *failed = writer.GetFileName();
      return error;
    }
  }
  return NoError;
}

// Writes one new table again, from its creation, synced and closed.
TError WriteAgain(void* context, int pair) {
  TSortedTables& tables = *static_cast<TSortedTables*>(context);
  return tables.Writers[pair]->Save(*tables.Buffers);
}

// What the commit record says: the bytes of each table as it was loaded, and of its new table.
TCommitRecord RecordOf(const TSortedTables& tables) {
  TCommitRecord record;
  for (int i = 0; i < PairCount; ++i) {
    TRecordedTable& table = record.Tables[i];
    const TFileList& reader = *tables.Readers[i];
    if (!reader.IsFailed()) table.Loaded = {false, reader.GetSize(), reader.GetDigest()};
    const TNewFileList& writer = *tables.Writers[i];
    table.New = {false, writer.GetSavedSize(), writer.GetSavedDigest()};
  }
  return record;
}

// A table written just before the run is compared by its bytes, which reads it whole again.
bool ChecksAtOnce(const TSortedTables& tables) {
  if (!HasProcessorsForStreams() || tables.Buffers->GetCount() < 2) return false;
  int64_t total = 0;
  for (const auto& table : tables.Readers) total += table->GetSize();
  return total >= StreamsFromBytes;
}

// The first table that is no longer the file that was loaded: its index, with the error that
// CheckUnchanged gave; -1 when all five are as they were.
int FindChangedTable(const TSortedTables& tables, TStatDirectory& directory, TError* error) {
  TError errors[PairCount];
  const bool at_once = ChecksAtOnce(tables);
  if (at_once) {
    // Through the copy buffers, a stream a buffer.
    const TCopyBuffers& buffers = *tables.Buffers;
    TLoadedTable loaded[PairCount];
    for (int i = 0; i < PairCount; ++i) loaded[i] = tables.Readers[i]->GetLoadedTable();
    char* rooms[2 * MostWorkers];
    for (size_t s = 0; s < buffers.GetCount(); ++s) rooms[s] = buffers.Get(s);
    CheckUnchangedAtOnce(directory.Get(), loaded, PairCount, {rooms, buffers.GetCount()},
                         buffers.GetRoom(), AvailableProcessors(), errors);
  }
  for (int i = 0; i < PairCount; ++i) {
    if (!at_once) errors[i] = tables.Readers[i]->CheckUnchanged();
    if ((*error = errors[i])) return i;
  }
  return -1;
}

// A table that changed under the run: which one, and how it showed.
struct TChange {
  int Table = -1;
  TError Error;
};

// Puts the new tables in the old ones' place, step by step; whatever ends the replacement before
// its commit leaves the tables as they were, the replacement removing what it wrote. A table
// that changed since it was loaded (another process may have added a player, whose line must not
// be lost) is given in `change`.
TOutcome Replace(TSortedTables& tables, TStatDirectory& directory, TChange* change) {
  TReplacement replacement(directory);
  const TNewTableWriter writer = {WriteUnsynced, WriteAgain, &tables};
  TOutcome outcome = replacement.WriteAside(writer);
  if (outcome == TOutcome::Ok) outcome = replacement.MakeDurable(writer);
  if (outcome == TOutcome::Ok) outcome = replacement.CheckReplaceable();
  if (outcome != TOutcome::Ok) return outcome;
  if ((change->Table = FindChangedTable(tables, directory, &change->Error)) >= 0) {
    return TOutcome::FailedUnchanged;
  }
  if ((outcome = replacement.Commit(RecordOf(tables))) != TOutcome::Ok) return outcome;
  if ((outcome = replacement.MoveIntoPlace()) != TOutcome::Ok) return outcome;
  return replacement.Finish();
}

// One attempt at the whole re-sort. When a table changed under it, it gives that change; nothing
// else has changed then.
TChange SortOnce(TStatDirectory& directory, TOldTables& old, TOutcome* outcome) {
  TSortedTables tables;
  if ((*outcome = ClearReadOnlyTables(directory)) != TOutcome::Ok) return {};
  if ((*outcome = LoadTables(tables.Readers, tables.Writers, directory)) != TOutcome::Ok) {
    return {};
  }
  Rank(tables);
  if ((*outcome = CheckTablesReplaceable(directory)) != TOutcome::Ok) return {};
  TChange change;
  *outcome = Replace(tables, directory, &change);
  for (int i = 0; i < PairCount; ++i) {
    old.Keep(i, tables.Readers[i]->TakeFile(), tables.Readers[i]->GetSize());
  }
  return change;
}

// Everything the run does while it holds the directory; the lines it reports wait until the
// directory is released.
int RunLocked() {
  TOldTables old;  // closed last, after the directory's release
  TStatDirectory directory;
  if (directory.IsFailed()) {
    ReportError(StatDirectory, directory.GetError());
    return ExitFailed;
  }
  TOutcome outcome = TOutcome::Ok;
  try {
    // Judging an interrupted replacement holds the lines added since in memory.
    outcome = RecoverReplacement(directory);
    if (outcome == TOutcome::Ok) outcome = ResortStatistics(directory, old);
  } catch (const std::bad_alloc&) {
    return ExitOutOfMemory;
  }
  if (!WritesMarker(outcome)) return ExitStatusOf(outcome);
  const TError error = WriteMarker(directory);
  if (error == Errno<ENODEV>) {
    Report(CompletionMarker, "is not a regular file");
  } else if (error) {
    ReportError(CompletionMarker, error);
  }
  if (outcome != TOutcome::Ok) return ExitStatusOf(outcome);
  return error ? ExitMarkerFailed : ExitDone;
}

}  // namespace

void TOldTables::Keep(int i, TFile file, int64_t size) {
  if (file.IsOpen()) Bytes += size;  // Windows closes the tables as it reads them
  Files[i] = std::move(file);
}

TOldTables::~TOldTables() {
  if (!HasProcessorsForStreams() || Bytes < StreamsFromBytes) return;  // closed one by one
  // The tables were only read: closing them tells nothing of their bytes.
  auto close = [&](int i) { static_cast<void>(Files[i].Close()); };
  RunFileStreams(PairCount, PairCount, close);
}

TOutcome ResortStatistics(TStatDirectory& directory, TOldTables& old) {
  // A table that changed under an attempt is sorted again from the load, within the budget.
  TOutcome outcome = TOutcome::Ok;
  TChange change;
  // How the attempts ended is in `change` and `outcome`.
  static_cast<void>(Retry(directory.Budget(), [&] {
    change = SortOnce(directory, old, &outcome);
    return change.Table < 0 ? NoError : change.Error;
  }));
  if (change.Table < 0) return outcome;
  // The tables keep changing (or cannot be checked): every table is as the other process left
  // it.
  const char* path = Pairs[change.Table].Source;
  if (change.Error == Errno<EAGAIN>) {
    Report(path, "changed while it was being sorted");
  } else {
    ReportError(path, change.Error);
  }
  return outcome;
}

int RunEntry() {
  int status = ExitInternalError;
  try {
    status = RunLocked();
  } catch (...) {
    // A fault of the program itself, never an expected status. Every step before it left each
    // table whole, and the lock was released on the way out.
    Report(StatDirectory, "the run stopped on an internal error");
  }
  if (status == ExitOutOfMemory) PrintOutOfMemory();
  PrintReports();
  return status;
}

}  // namespace resort
