#include "commit/recovery.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/digest.h"
#include "commit/replacement.h"
#include "files/content.h"
#include "files/file.h"
#include "files/new_file.h"
#include "files/retry.h"
#include "platform/platform.h"

namespace resort {
namespace {

// The status of the name `path` in the directory.
TError StatusOf(TFileHandle directory, const char* path, TFileStatus* status) {
  return ErrorOf(Platform().PathStatus(directory, NameIn(directory, path), status));
}

// Reads the record; gives whether it holds a whole record, or the error.
TError ReadRecord(TFileHandle directory, TCommitRecord* record, bool* whole) {
  *whole = false;
  TFile file;
  if (const TError error = ErrorOf(
          Platform().OpenRead(directory, NameIn(directory, CommitRecord), file.Receive()))) {
    return error;
  }
  char text[CommitRecordRoom];
  size_t length = 0;
  for (;;) {
    int64_t got = Platform().Read(file.Get(), text + length, sizeof text - length);
    if (got < 0) return ErrorOf(got);
    if (got == 0) break;
    length += static_cast<size_t>(got);
    if (length == sizeof text) return NoError;  // not a record of this program's
  }
  *whole = ParseCommitRecord(text, length, record);
  return NoError;
}

// What a table and its new table hold now, after an interrupted replacement.
struct TFoundPair {
  bool Waiting = false;  // the new table is still under its new name
  int64_t WaitingSize = 0;
  TFileBytes Table;
  TFileBytes New;  // when it waits
};

struct TFound {
  TFoundPair Of[PairCount];
};

// Which new tables wait under their new names.
TFileError FindWaiting(TStatDirectory& directory, TFound* found) {
  for (int i = 0; i < PairCount; ++i) {
    TFileStatus status;
    const TError error = Retry(directory.Budget(),
                               [&] { return StatusOf(directory.Get(), Pairs[i].Target, &status); });
    if (error && error != Errno<ENOENT>) return {Pairs[i].Target, error};
    found->Of[i].Waiting = !error;
    found->Of[i].WaitingSize = status.Size;
  }
  return {};
}

// A record that holds nothing whole tells no bytes; but a waiting table holds as many bytes as
// its sorted copy until the game adds lines to it, which a move would lose. Reports each such
// table.
TFileError FindGrown(TStatDirectory& directory, const TFound& found, bool* grown) {
  *grown = false;
  for (int i = 0; i < PairCount; ++i) {
    if (!found.Of[i].Waiting) continue;
    TFileStatus status;
    const TError error = Retry(directory.Budget(),
                               [&] { return StatusOf(directory.Get(), Pairs[i].Source, &status); });
    if (error == Errno<ENOENT>) continue;
    if (error) return {Pairs[i].Source, error};
    if (status.Size <= found.Of[i].WaitingSize) continue;
    Report(Pairs[i].Source,
           "changed after an interrupted replacement; its sorted copy is in %s; undo that change, "
           "or put back all five tables from one backup and remove %s",
           Pairs[i].Target, CommitRecord);
    *grown = true;
  }
  return {};
}

// Reads what every table holds, and every waiting new table, each against the size of the new
// table that the record holds (a table's bytes as loaded are as many).
TFileError ReadFound(TStatDirectory& directory, const TCommitRecord& record, TFound* found) {
  for (int i = 0; i < PairCount; ++i) {
    TFoundPair& pair = found->Of[i];
    const int64_t head = record.Tables[i].New.Size;
    for (bool table : {true, false}) {
      if (!table && !pair.Waiting) continue;
      const char* path = table ? Pairs[i].Source : Pairs[i].Target;
      TFileBytes* bytes = table ? &pair.Table : &pair.New;
      const TError error = Retry(directory.Budget(),
                                 [&] { return ReadFileBytes(directory.Get(), path, head, bytes); });
      if (error) return {path, error};
    }
  }
  return {};
}

bool AllWaiting(const TFound& found) {
  for (const TFoundPair& pair : found.Of) {
    if (!pair.Waiting) return false;
  }
  return true;
}

// Whether the file begins with the recorded bytes: a file recorded missing begins every file
// and the lack of one.
bool BeginsWith(const TFileBytes& file, const TFileContent& recorded) {
  if (recorded.Missing)
    return file.Missing || (file.Kind == TFileKind::Regular && file.HeadSize == 0);
  return !file.Missing && file.Kind == TFileKind::Regular && file.HeadSize == recorded.Size &&
         file.Size >= recorded.Size && file.HeadDigest == recorded.Digest;
}

// Every table begins with the bytes the interrupted run loaded (a backup put back, say, and
// perhaps the game's lines after them): nothing of the replacement is in place.
bool AllBeginAsLoaded(const TFound& found, const TCommitRecord& record) {
  for (int i = 0; i < PairCount; ++i) {
    if (!BeginsWith(found.Of[i].Table, record.Tables[i].Loaded)) return false;
  }
  return true;
}

// Whether the bytes of `head` begin `bytes`.
bool StartsWith(const std::vector<char>& bytes, const std::vector<char>& head) {
  return head.size() <= bytes.size() && std::equal(head.begin(), head.end(), bytes.begin());
}

bool ReportNotAFile(const char* path, const TFileBytes& bytes) {
  if (bytes.Missing || bytes.Kind == TFileKind::Regular) return false;
  Report(path, "%s", NotATableText(bytes.Kind));
  return true;
}

// Whether table i is where the interrupted run left it, perhaps with lines the game added
// since: moved (it begins with its new bytes, and its new name is gone), or waiting (its new
// table holds the bytes written, perhaps with some of the table's added lines carried over
// already, and the table begins with the bytes that run loaded). Reports it when it is
// neither, with what a person can do that keeps the tables in step.
bool IsAsRecorded(const TFoundPair& found, const TRecordedTable& recorded, int i) {
  const TTablePair& pair = Pairs[i];
  const TFileBytes& table = found.Table;
  if (!found.Waiting) {
    if (BeginsWith(table, recorded.New)) return true;
    if (ReportNotAFile(pair.Source, table)) return false;
    if (BeginsWith(table, recorded.Loaded)) {
      Report(pair.Source,
             "holds the bytes that an interrupted replacement loaded, but its sorted copy %s is "
             "gone, as after a restore of some tables; put back all five tables from one backup "
             "and remove %s",
             pair.Target, CommitRecord);
    } else {
      Report(pair.Source,
             "changed after an interrupted replacement moved its sorted copy there; undo that "
             "change, or put back all five tables from one backup and remove %s",
             CommitRecord);
    }
    return false;
  }
  if (ReportNotAFile(pair.Target, found.New)) return false;
  if (!BeginsWith(found.New, recorded.New) ||
      (BeginsWith(table, recorded.Loaded) && !StartsWith(table.Tail, found.New.Tail))) {
    Report(pair.Target,
           "changed after an interrupted replacement wrote it as the sorted copy of %s; undo that "
           "change, or put back all five tables from one backup and remove %s",
           pair.Source, CommitRecord);
    return false;
  }
  if (BeginsWith(table, recorded.Loaded)) return true;
  if (ReportNotAFile(pair.Source, table)) return false;
  Report(pair.Source,
         "changed after an interrupted replacement; its sorted copy is in %s; undo that change, "
         "or put back all five tables from one backup and remove %s",
         pair.Target, CommitRecord);
  return false;
}

// The lines added to each table since the interrupted run must be whole, and as many in every
// table that holds lines then: a player's line in one table belongs beside the same line in
// the others. A table that holds no line at all (a table the game never writes) is left out.
bool AddedLinesLineUp(const TFound& found) {
  int64_t added[PairCount];
  bool counted[PairCount];
  bool whole = true;
  for (int i = 0; i < PairCount; ++i) {
    const TFileBytes& table = found.Of[i].Table;
    added[i] = CountLines(table.Tail.data(), table.Tail.size());
    counted[i] = table.HeadLines > 0 || !table.Tail.empty();
    if (!table.Tail.empty() && table.Tail.back() != '\n') {
      Report(Pairs[i].Source, "line %u has no CR LF at its end",
             static_cast<unsigned>(table.HeadLines + added[i] + 1));
      whole = false;
    }
  }
  if (!whole) return false;
  const int64_t most = MajorityCount(added, counted, PairCount);
  bool line_up = true;
  for (int i = 0; i < PairCount; ++i) line_up = line_up && (!counted[i] || added[i] == most);
  if (line_up) return true;
  if (most < 0) {
    const char* paths[PairCount];
    bool missing[PairCount] = {};
    for (int i = 0; i < PairCount; ++i) paths[i] = Pairs[i].Source;
    char counts[256];
    FormatCounts(paths, added, missing, PairCount, counts, sizeof counts);
    Report(StatDirectory,
           "the tables gained different numbers of lines after an interrupted replacement (%s); "
           "undo those changes, or put back all five tables from one backup and remove %s",
           counts, CommitRecord);
    return false;
  }
  for (int i = 0; i < PairCount; ++i) {
    if (!counted[i] || added[i] == most) continue;
    Report(Pairs[i].Source,
           "gained %lld %s after an interrupted replacement, the other tables %lld; undo that "
           "change, or put back all five tables from one backup and remove %s",
           static_cast<long long>(added[i]), LinesText(added[i]), static_cast<long long>(most),
           CommitRecord);
  }
  return false;
}

// Carries the lines added to a waiting table since the interrupted run over to the end of its
// new table: the new table's recorded bytes, read again and checked, and then those lines are
// written whole under the carry's name and moved onto the new table's name. A crash at any
// call leaves the new table either as it was or with the lines carried, both of which the
// next run judges as here.
struct TCarry {
  TFileHandle Directory;
  const char* NewTable = nullptr;
  TFileContent Recorded;  // the new table's bytes as the record holds them
  const std::vector<char>* Added = nullptr;
};

TError FillCarry(TFileOutput& output, const TCarry& carry) {
  TFile file;
  if (const TError error = ErrorOf(Platform().OpenRead(
          carry.Directory, NameIn(carry.Directory, carry.NewTable), file.Receive()))) {
    return error;
  }
  // Only the run's thread carries, before it loads the tables: one buffer serves.
  static char piece[64 << 10];
  TDigestStream digest;
  while (digest.GetOffset() < carry.Recorded.Size) {
    const int64_t left = carry.Recorded.Size - digest.GetOffset();
    const int64_t got = Platform().Read(file.Get(), piece,
                                        static_cast<size_t>(std::min<int64_t>(left, sizeof piece)));
    if (got < 0) return ErrorOf(got);
    if (got == 0) return Errno<EAGAIN>;  // it shrank since it was judged
    digest.Write(piece, static_cast<size_t>(got));
    if (const TError error = output.Write(piece, static_cast<size_t>(got))) return error;
  }
  if (digest.Finish() != carry.Recorded.Digest) return Errno<EAGAIN>;
  return output.Write(carry.Added->data(), carry.Added->size());
}

TFileError Carry(TStatDirectory& directory, const TFoundPair& found, const TRecordedTable& recorded,
                 int i) {
  const TCarry carry = {directory.Get(), Pairs[i].Target, recorded.New, &found.Table.Tail};
  TNewFileOwner owner;
  owner.KeepsOwner = true;
  owner.Owner = found.New.Status.Owner;
  owner.Permissions = (found.New.Status.Permissions & 0777) | 0600;
  TWritten written;
  if (const TError error = WriteNewFile(
          directory.Get(), CarryFile, owner, directory.Budget(),
          [&](TFileOutput& output) { return FillCarry(output, carry); }, &written)) {
    // The new table changed under the carry, or the carry's file could not be written.
    return {error == Errno<EAGAIN> ? Pairs[i].Target : CarryFile, error};
  }
  const TFileHandle folder = directory.Get();
  const TError error = Retry(directory.Budget(), [&] {
    return ErrorOf(
        Platform().MoveOnto(folder, NameIn(folder, CarryFile), NameIn(folder, Pairs[i].Target)));
  });
  return {Pairs[i].Target, error};
}

// Carries every waiting table's added lines that its new table lacks, and makes the moves of
// the carries durable before any new table is moved onto its table.
TOutcome CarryAll(TStatDirectory& directory, const TFound& found, const TCommitRecord& record) {
  bool carried = false;
  for (int i = 0; i < PairCount; ++i) {
    const TFoundPair& pair = found.Of[i];
    if (!pair.Waiting || pair.Table.Tail.size() == pair.New.Tail.size()) continue;
    if (const TFileError error = Carry(directory, pair, record.Tables[i], i)) {
      if (error.GetError() == Errno<EAGAIN>) {
        Report(error.GetPath(),
               "changed while the lines added to its table were carried over to it; the next run "
               "judges it again");
      } else {
        ReportAfterCommit(InDirectory(error));
      }
      return TOutcome::FailedMidway;
    }
    carried = true;
  }
  if (!carried) return TOutcome::Ok;
  if (const TError error = directory.Sync()) {
    ReportAfterCommit({StatDirectory, error});
    return TOutcome::FailedMidway;
  }
  return TOutcome::Ok;
}

// A carry that a crash cut short may have left its file: gone with the replacement.
void RemoveCarry(TStatDirectory& directory) {
  const TFileHandle folder = directory.Get();
  static_cast<void>(Platform().Remove(folder, NameIn(folder, CarryFile)));
}

// Completes an interrupted replacement: moves the waiting new tables into place.
TOutcome Complete(TReplacement& interrupted, const TFound& found) {
  bool waiting[PairCount];
  for (int i = 0; i < PairCount; ++i) waiting[i] = found.Of[i].Waiting;
  const TOutcome outcome = interrupted.MoveIntoPlace(waiting);
  return outcome == TOutcome::Ok ? interrupted.Finish() : outcome;
}

// Moves the waiting tables of a whole record into place, once every table is where the
// interrupted run left it and the lines added since line up, each waiting table's carried over
// to its new table first; else refuses, moving nothing.
TOutcome CompleteRecorded(TStatDirectory& directory, TReplacement& interrupted,
                          const TCommitRecord& record, const TFound& found) {
  bool fits = true;
  for (int i = 0; i < PairCount; ++i) {
    fits = IsAsRecorded(found.Of[i], record.Tables[i], i) && fits;
  }
  if (!fits || !AddedLinesLineUp(found)) return TOutcome::Refused;
  TOutcome outcome = CarryAll(directory, found, record);
  if (outcome == TOutcome::Ok) outcome = Complete(interrupted, found);
  if (outcome == TOutcome::Ok) RemoveCarry(directory);
  return outcome;
}

TOutcome Discard(TStatDirectory& directory, TReplacement& interrupted) {
  const TOutcome outcome = interrupted.Discard();
  if (outcome == TOutcome::Ok) RemoveCarry(directory);
  return outcome;
}

}  // namespace

TOutcome RecoverReplacement(TStatDirectory& directory) {
  const TFileHandle folder = directory.Get();
  TFileStatus status;
  if (const TError error =
          Retry(directory.Budget(), [&] { return StatusOf(folder, CommitRecord, &status); })) {
    if (error == Errno<ENOENT>) return TOutcome::Ok;
    // Nothing has begun: whether a record waits cannot be told until the cause is mended.
    ReportInDirectory({CommitRecord, error});
    return TOutcome::FailedUnchanged;
  }
  if (status.Kind != TFileKind::Regular) {
    // Only a regular file is a record: anything else there was put by someone else.
    Report(CommitRecord, "is not a regular file");
    return TOutcome::Refused;
  }
  TReplacement interrupted(directory, TReplacement::TInterrupted{});
  TCommitRecord record;
  bool whole = false;
  TFound found;
  TFileError error = {
      CommitRecord, Retry(directory.Budget(), [&] { return ReadRecord(folder, &record, &whole); })};
  if (!error) error = FindWaiting(directory, &found);
  // Moves begin only once the whole record is durable, and each takes a new name away.
  if (!error && AllWaiting(found)) return Discard(directory, interrupted);
  // A record that holds nothing whole after some moves (an earlier version's, or one that a
  // disk lost the bytes of) is completed as it stands: the one way to line the tables up again.
  if (!error && !whole) {
    bool grown = false;
    if (!(error = FindGrown(directory, found, &grown))) {
      return grown ? TOutcome::Refused : Complete(interrupted, found);
    }
  }
  if (!error) error = ReadFound(directory, record, &found);
  if (error) {
    ReportAfterCommit(error);
    return TOutcome::FailedMidway;
  }
  // Every table as the interrupted run loaded it (a backup put back, say): nothing is replaced.
  if (AllBeginAsLoaded(found, record)) return Discard(directory, interrupted);
  return CompleteRecorded(directory, interrupted, record, found);
}

TOutcome CheckForCutShortReplacement(TStatDirectory& directory, const bool* missing) {
  for (int i = 0; i < PairCount; ++i) {
    if (!missing[i]) continue;
    const TTablePair& pair = Pairs[i];
    TFileStatus status;
    const TError target = StatusOf(directory.Get(), pair.Target, &status);
    // An empty new table beside a missing table is what a run over no tables leaves.
    if (target == Errno<ENOENT> || (!target && status.Size == 0)) continue;
    if (target) {
      ReportError(pair.Target, target);
      return TOutcome::FailedUnchanged;
    }
    Report(pair.Target, "holds data while %s is missing; an earlier replacement was cut short",
           pair.Source);
    return TOutcome::Refused;
  }
  return TOutcome::Ok;
}

}  // namespace resort
