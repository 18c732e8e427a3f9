#include "resort/resort.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "base/report.h"
#include "commit/marker.h"
#include "commit/recovery.h"
#include "commit/replacement.h"
#include "files/file.h"
#include "files/retry.h"
#include "platform/platform.h"
#include "resort/ranking.h"
#include "tables/file_list.h"
#include "tables/new_file_list.h"

namespace resort {

// The five tables of one attempt: loaded and checked, ranked, and ready to be saved in rank
// order through the copy buffers.
struct TSortedTables {
  TLoadedTables Readers;
  TNewTables Writers;
  TBuffer<int32_t> Chosen;  // the line numbers of the scores table in rank order
  std::unique_ptr<TCopyBuffers> Buffers;
};

namespace {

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
TOutcome CheckAligned(const TLoadedTables& readers) {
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
// calls, and small tables never leave the run's thread (why: bench/README.md, "File calls in
// pieces").
TStreamPlan PlanStreams() {
  constexpr int FromProcessors = 3;
  constexpr int64_t FromBytes = int64_t{1} << 20;  // of the five tables together
  const int processors = AvailableProcessors();
  if (processors < FromProcessors) return {};
  return {processors, FromBytes};
}

// Loads every table; a table that is not fit to be sorted does not keep the others from being
// looked at, so that each one is named in one run.
TOutcome LoadTables(TLoadedTables& readers, TNewTables& writers, TStatDirectory& directory,
                    const TStreamPlan& plan) {
  const char* names[PairCount];
  for (int i = 0; i < PairCount; ++i) names[i] = Pairs[i].Source;
  TFileList::LoadAll(names, PairCount, directory, plan, readers);
  TOutcome outcome = TOutcome::Ok;
  for (int i = 0; i < PairCount; ++i) {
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

// Puts the new tables in the old ones' place, step by step; whatever ends the replacement before
// its commit leaves the tables as they were, the replacement removing what it wrote. A table
// that changed since it was loaded (another process may have added a player, whose line must not
// be lost) is given in `change`.
TOutcome Replace(TSortedTables& tables, TStatDirectory& directory, const TStreamPlan& plan,
                 TFileError* change) {
  TReplacement replacement(directory, tables.Readers, tables.Writers, *tables.Buffers, plan);
  TOutcome outcome = replacement.WriteAside();
  if (outcome == TOutcome::Ok) outcome = replacement.MakeDurable();
  if (outcome == TOutcome::Ok) outcome = replacement.CheckReplaceable();
  if (outcome != TOutcome::Ok) return outcome;
  if ((*change = replacement.FindChange())) return TOutcome::FailedUnchanged;
  if ((outcome = replacement.Commit()) != TOutcome::Ok) return outcome;
  if ((outcome = replacement.MoveIntoPlace()) != TOutcome::Ok) return outcome;
  return replacement.Finish();
}

// One attempt at the whole re-sort, into `tables`. A table that changed under it is given in
// `change`; nothing else has changed then.
TOutcome SortInto(TSortedTables& tables, TStatDirectory& directory, const TStreamPlan& plan,
                  TFileError* change) {
  TOutcome outcome = ClearReadOnlyTables(directory);
  if (outcome != TOutcome::Ok) return outcome;
  if ((outcome = LoadTables(tables.Readers, tables.Writers, directory, plan)) != TOutcome::Ok) {
    return outcome;
  }
  Rank(tables);
  if ((outcome = CheckTablesReplaceable(directory)) != TOutcome::Ok) return outcome;
  return Replace(tables, directory, plan, change);
}

// One attempt, whose tables the run lets go of once it is over. When a table changed under it,
// it gives that change.
TFileError SortOnce(TStatDirectory& directory, const TStreamPlan& plan, TOldTables& old,
                    TOutcome* outcome) {
  auto tables = std::make_unique<TSortedTables>();
  TFileError change;
  *outcome = SortInto(*tables, directory, plan, &change);
  old.Keep(std::move(tables), plan);
  return change;
}

// Everything the run does while it holds the directory; the lines it reports wait until the
// directory is released.
int RunLocked() {
  TOldTables old;  // closed last, after the directory's release
  TStatDirectory directory(StatDirectory);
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

TOldTables::TOldTables() = default;

void TOldTables::Keep(std::unique_ptr<TSortedTables> tables, const TStreamPlan& plan) {
  Bytes = 0;
  for (int i = 0; i < PairCount; ++i) {
    TFileList* table = tables->Readers[i].get();
    if (!table) continue;
    Files[i] = table->TakeFile();
    if (Files[i].IsOpen()) Bytes += table->GetSize();  // Windows closes the tables as it reads them
  }
  Tables = std::move(tables);
  Plan = plan;
}

TOldTables::~TOldTables() {
  // The tables were only read: closing them tells nothing of their bytes.
  auto close = [&](int i) { static_cast<void>(Files[i].Close()); };
  RunFileStreams(PairCount, Plan.StreamsFor(Bytes), close);
}

TOutcome ResortStatistics(TStatDirectory& directory, TOldTables& old) {
  const TStreamPlan plan = PlanStreams();
  // A table that changed under an attempt is sorted again from the load, within the budget.
  TOutcome outcome = TOutcome::Ok;
  TFileError change;
  // How the attempts ended is in `change` and `outcome`.
  static_cast<void>(Retry(directory.Budget(), [&] {
    change = SortOnce(directory, plan, old, &outcome);
    return change.GetError();
  }));
  if (!change) return outcome;
  // The tables keep changing (or cannot be checked): every table is as the other process left
  // it.
  if (change.GetError() == Errno<EAGAIN>) {
    Report(change.GetPath(), "changed while it was being sorted");
  } else {
    ReportError(change.GetPath(), change.GetError());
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
