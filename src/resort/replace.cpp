#include "resort/replace.h"

#include <cerrno>

#include "platform/file.h"
#include "platform/platform.h"
#include "platform/retry.h"

namespace resort {
namespace {

// Renames within the run's retry budget; gives 0 or the error number.
int MoveRetrying(const char* from, const char* to) {
  for (int attempt = 0;; ++attempt) {
    int result = Platform().MoveOnto(from, to);
    if (result == 0 || !RetryAfter(-result, attempt)) return -result;
  }
}

int RemoveRetrying(const char* path) {
  for (int attempt = 0;; ++attempt) {
    int result = Platform().Remove(path);
    if (result == 0 || !RetryAfter(-result, attempt)) return -result;
  }
}

// Removes the new tables of the first `count` saves: a replacement that never committed.
void RemoveNewTables(int count) {
  for (int i = 0; i < count; ++i) Platform().Remove(Pairs[SaveOrder[i]].Target);
}

}  // namespace

TOutcome WriteAside(TSortedTables& tables, TStatDirectory& directory) {
  for (int saved = 0; saved < PairCount; ++saved) {
    const int pair = SaveOrder[saved];
    TNewFileList& writer = *tables.Writers[pair];
    if (int error = writer.SaveLinesOf(
            *tables.Readers[pair], {tables.Chosen.Get(), tables.Chosen.Size()}, *tables.Buffers)) {
      ReportError(writer.GetFileName(), error);
      RemoveNewTables(saved + 1);
      return TOutcome::FailedUnchanged;
    }
  }
  if (int error = directory.Sync()) {
    ReportError(StatDirectory, error);
    RemoveNewTables(PairCount);
    return TOutcome::FailedUnchanged;
  }
  return TOutcome::Ok;
}

void DiscardNewTables() {
  RemoveNewTables(PairCount);
}

namespace {

// Once the record exists, the replacement is decided: a failure from here on leaves the new
// tables for the next run to move into place.
TOutcome Commit(TStatDirectory& directory) {
  TFile record;
  for (int attempt = 0;; ++attempt) {
    int result = Platform().CreateExclusive(CommitRecord, record.Receive());
    if (result == 0) break;
    if (!RetryAfter(-result, attempt)) {
      ReportError(CommitRecord, -result);
      RemoveNewTables(PairCount);
      return TOutcome::FailedUnchanged;
    }
  }
  int error = Platform().Sync(record.Get());
  if (int closed = record.Close(); error == 0) error = closed;
  if (error < 0) {
    ReportMidway(CommitRecord, -error);
    return TOutcome::FailedMidway;
  }
  if (int synced = directory.Sync()) {
    ReportMidway(StatDirectory, synced);
    return TOutcome::FailedMidway;
  }
  return TOutcome::Ok;
}

// Renames every new table onto its old name, even after one rename failed, then retires the
// record. A new table that is gone was moved already when `recovering`.
TOutcome MoveIntoPlace(TStatDirectory& directory, bool recovering) {
  const char* failed_path = nullptr;
  int failed_error = 0;
  for (const TTablePair& pair : Pairs) {
    int error = MoveRetrying(pair.Target, pair.Source);
    if (error == 0 || (recovering && error == ENOENT) || failed_path) continue;
    failed_path = pair.Target;
    failed_error = error;
  }
  if (failed_path) {
    ReportMidway(failed_path, failed_error);
    return TOutcome::FailedMidway;
  }
  int error = directory.Sync();
  const char* path = StatDirectory;
  if (error == 0) {
    error = RemoveRetrying(CommitRecord);
    path = CommitRecord;
  }
  if (error == 0) {
    error = directory.Sync();
    path = StatDirectory;
  }
  if (error != 0) {
    ReportMidway(path, error);
    return TOutcome::FailedMidway;
  }
  return TOutcome::Ok;
}

}  // namespace

TOutcome RecoverReplacement(TStatDirectory& directory) {
  TFileStatus status;
  int result = Platform().PathStatus(CommitRecord, &status);
  if (result == -ENOENT) return TOutcome::Ok;
  if (result < 0) {
    ReportMidway(CommitRecord, -result);
    return TOutcome::FailedMidway;
  }
  return MoveIntoPlace(directory, true);
}

TOutcome CheckForCutShortReplacement() {
  for (const TTablePair& pair : Pairs) {
    TFileStatus status;
    int source = Platform().PathStatus(pair.Source, &status);
    if (source != -ENOENT) continue;
    int target = Platform().PathStatus(pair.Target, &status);
    if (target == -ENOENT || (target == 0 && status.Size == 0)) continue;
    if (target < 0) {
      ReportError(pair.Target, -target);
      return TOutcome::FailedUnchanged;
    }
    Report(pair.Target, "holds data while %s is missing; an earlier replacement was cut short",
           pair.Source);
    return TOutcome::Refused;
  }
  return TOutcome::Ok;
}

TOutcome CommitAndMove(TStatDirectory& directory) {
  if (TOutcome outcome = Commit(directory); outcome != TOutcome::Ok) return outcome;
  return MoveIntoPlace(directory, false);
}

}  // namespace resort
