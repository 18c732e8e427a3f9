#include "files/recovery.h"

#include <cerrno>

#include "files/content.h"
#include "files/file.h"
#include "files/replacement.h"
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

// What the five tables and their new tables hold now, after an interrupted replacement.
struct TFound {
  bool Waiting[PairCount] = {};  // the new table is still under its new name
  TFileContent Tables[PairCount];
  TFileContent News[PairCount];
};

// Which new tables wait under their new names; gives the error, and the path it concerns.
TError FindWaiting(TFileHandle directory, TFound* found, const char** failed) {
  for (int i = 0; i < PairCount; ++i) {
    TFileStatus status;
    const TError error = StatusOf(directory, Pairs[i].Target, &status);
    if (error && error != Errno<ENOENT>) {
      *failed = Pairs[i].Target;
      return error;
    }
    found->Waiting[i] = !error;
  }
  return NoError;
}

// Reads what every table holds, and every waiting new table; gives the error, and the path it
// concerns. A name that is no regular file holds no recorded bytes: the checks below name it.
TError ReadFound(TFileHandle directory, TFound* found, const char** failed) {
  for (int i = 0; i < PairCount; ++i) {
    for (bool table : {true, false}) {
      if (!table && !found->Waiting[i]) continue;
      *failed = table ? Pairs[i].Source : Pairs[i].Target;
      TFileContent* content = table ? &found->Tables[i] : &found->News[i];
      if (const TError error = ReadContent(directory, *failed, content);
          error && error != Errno<ENODEV>) {
        return error;
      }
    }
  }
  return NoError;
}

bool AllWaiting(const TFound& found) {
  for (bool waiting : found.Waiting) {
    if (!waiting) return false;
  }
  return true;
}

bool AllAsLoaded(const TFound& found, const TCommitRecord& record) {
  for (int i = 0; i < PairCount; ++i) {
    if (!(found.Tables[i] == record.Tables[i].Loaded)) return false;
  }
  return true;
}

// Whether table i is where the interrupted run left it: moved (it holds its new bytes, and its
// new name is gone), or waiting (its new table is the one written, and it holds the bytes that
// run loaded, or is missing still). Reports it when it is neither.
bool IsAsRecorded(const TFound& found, const TRecordedTable& recorded, int i) {
  const TTablePair& pair = Pairs[i];
  const TFileContent& table = found.Tables[i];
  if (!found.Waiting[i]) {
    if (table == recorded.New) return true;
    if (table == recorded.Loaded) {
      Report(pair.Target,
             "is gone while %s still holds the bytes that an interrupted replacement sorted",
             pair.Source);
    } else {
      Report(pair.Source, "changed after an interrupted replacement moved its sorted copy there");
    }
    return false;
  }
  if (!(found.News[i] == recorded.New)) {
    Report(pair.Target,
           "changed after an interrupted replacement wrote it as the sorted copy of %s",
           pair.Source);
    return false;
  }
  if (table == recorded.Loaded) return true;
  Report(pair.Source, "changed after an interrupted replacement; its sorted copy is in %s",
         pair.Target);
  return false;
}

// Completes an interrupted replacement: moves the waiting new tables into place.
TOutcome Complete(TReplacement& interrupted, const TFound& found) {
  const TOutcome outcome = interrupted.MoveIntoPlace(found.Waiting);
  return outcome == TOutcome::Ok ? interrupted.Finish() : outcome;
}

// Moves the waiting tables of a whole record into place, once every table is where the
// interrupted run left it; else refuses, moving nothing.
TOutcome CompleteRecorded(TReplacement& interrupted, const TCommitRecord& record,
                          const TFound& found) {
  bool fits = true;
  for (int i = 0; i < PairCount; ++i) fits = IsAsRecorded(found, record.Tables[i], i) && fits;
  if (!fits) return TOutcome::Refused;
  return Complete(interrupted, found);
}

}  // namespace

TOutcome RecoverReplacement(TStatDirectory& directory) {
  const TFileHandle folder = directory.Get();
  TFileStatus status;
  if (const TError error = StatusOf(folder, CommitRecord, &status)) {
    if (error == Errno<ENOENT>) return TOutcome::Ok;
    ReportAfterCommit(CommitRecord, error);
    return TOutcome::FailedMidway;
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
  const char* failed = CommitRecord;
  TError error = ReadRecord(folder, &record, &whole);
  if (!error) error = FindWaiting(folder, &found, &failed);
  // Moves begin only once the whole record is durable, and each takes a new name away.
  if (!error && AllWaiting(found)) return interrupted.Discard();
  // A record that holds nothing whole after some moves (an earlier version's, or one that a
  // disk lost the bytes of) is completed as it stands: the one way to line the tables up again.
  if (!error && !whole) return Complete(interrupted, found);
  if (!error) error = ReadFound(folder, &found, &failed);
  if (error) {
    ReportAfterCommit(failed, error);
    return TOutcome::FailedMidway;
  }
  // Every table as the interrupted run loaded it (a backup put back, say): nothing is replaced.
  if (AllAsLoaded(found, record)) return interrupted.Discard();
  return CompleteRecorded(interrupted, record, found);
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
