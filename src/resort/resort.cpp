#include "resort/resort.h"

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "platform/retry.h"
#include "resort/marker.h"
#include "resort/ranking.h"
#include "resort/replace.h"
#include "resort/report.h"

namespace resort {
namespace {

// A table that is missing is empty; one that cannot be loaded or is not a line table stops
// the run.
TOutcome CheckLoaded(const TFileList& table) {
  const char* path = table.GetFileName();
  switch (table.IsFailed() ? table.GetError() : 0) {
    case 0:
      break;
    case ENOENT:
      return TOutcome::Ok;
    case EISDIR:
      Report(path, "is a directory, not a table");
      return TOutcome::Refused;
    case ENODEV:
      Report(path, "is not a regular file");
      return TOutcome::Refused;
    case EFBIG:
      Report(path, "is larger than 2147483647 bytes");
      return TOutcome::Refused;
    case EAGAIN:
      Report(path, "changed while it was read");
      return TOutcome::FailedUnchanged;
    default:
      ReportError(path, table.GetError());
      return TOutcome::FailedUnchanged;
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

// Line k of every table must belong to the same player: a table that holds lines holds N.
TOutcome CheckAligned(const TReaders& readers) {
  const int32_t players = readers[KeyPair]->GetLineCount();
  for (const auto& table : readers) {
    int32_t lines = table->GetLineCount();
    if (lines == 0 || lines == players) continue;
    Report(table->GetFileName(), "holds %d lines, %s holds %d", lines, Pairs[KeyPair].Source,
           players);
    return TOutcome::Refused;
  }
  return TOutcome::Ok;
}

TOutcome LoadTables(TReaders& readers, TWriters& writers) {
  for (int i = 0; i < PairCount; ++i) {
    readers[i] = std::make_unique<TFileList>(Pairs[i].Source);
    if (TOutcome outcome = CheckLoaded(*readers[i]); outcome != TOutcome::Ok) return outcome;
    writers[i] = std::make_unique<TNewFileList>(Pairs[i].Target,
                                                static_cast<uint32_t>(readers[i]->GetSize()));
  }
  return CheckAligned(readers);
}

// Copies every table's lines in rank order, straight from the reader's bytes into the writer,
// one table at a time, so that the lines being fetched out of order stay in the caches.
void CopyInRankOrder(const TReaders& readers, TWriters& writers) {
  const std::vector<int32_t> chosen = RankByScore(*readers[KeyPair]);
  for (int i : CopyOrder) writers[i]->AddLinesOf(*readers[i], chosen);
}

}  // namespace

TOutcome ResortStatistics(TStatDirectory& directory) {
  if (TOutcome outcome = CheckForCutShortReplacement(); outcome != TOutcome::Ok) {
    return outcome;
  }
  TReaders readers;
  TWriters writers;
  if (TOutcome outcome = LoadTables(readers, writers); outcome != TOutcome::Ok) {
    return outcome;
  }
  CopyInRankOrder(readers, writers);
  return ReplaceTables(writers, directory);
}

int RunEntry() {
  StartRetryBudget();
  TStatDirectory directory;
  if (directory.IsFailed()) {
    ReportError(StatDirectory, directory.GetError());
    return ExitFailed;
  }
  TOutcome outcome = RecoverReplacement(directory);
  try {
    if (outcome == TOutcome::Ok) outcome = ResortStatistics(directory);
  } catch (const std::bad_alloc&) {
    ReportOutOfMemory();
    return ExitOutOfMemory;
  }
  if (!WritesMarker(outcome)) return ExitStatusOf(outcome);
  int error = WriteMarker();
  if (outcome != TOutcome::Ok) return ExitStatusOf(outcome);
  if (error == 0) return ExitDone;
  if (error == ENODEV) {
    Report(CompletionMarker, "is not a regular file");
  } else {
    ReportError(CompletionMarker, error);
  }
  return ExitMarkerFailed;
}

}  // namespace resort
