#include "resort/resort.h"

#include <algorithm>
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
      return TOutcome::Sorted;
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
      return TOutcome::Sorted;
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
  return TOutcome::Sorted;
}

TOutcome LoadTables(TReaders& readers, TWriters& writers) {
  for (int i = 0; i < PairCount; ++i) {
    readers[i] = std::make_unique<TFileList>(Pairs[i].Source);
    if (TOutcome outcome = CheckLoaded(*readers[i]); outcome != TOutcome::Sorted) return outcome;
    writers[i] = std::make_unique<TNewFileList>(Pairs[i].Target,
                                                static_cast<uint32_t>(readers[i]->GetSize()));
  }
  return CheckAligned(readers);
}

// Copies line c of every table, for each pick c in rank order, through one line buffer that
// fits the longest line of the five tables.
void CopyInRankOrder(const TReaders& readers, TWriters& writers) {
  int32_t longest = 0;
  for (const auto& table : readers) longest = std::max(longest, table->GetLongestLineLength());
  std::vector<char> line(static_cast<size_t>(longest) + 1, '\0');
  uint32_t length = 0;
  const std::vector<int32_t> chosen = RankByScore(*readers[KeyPair]);
  for (int32_t c : chosen) {
    for (int i : CopyOrder) {
      if (c <= readers[i]->GetLineCount()) {
        length = static_cast<uint32_t>(readers[i]->GetLineLength(c));
        readers[i]->GetLine(c, line.data());
      }
      writers[i]->AddLine(line.data(), length);
    }
  }
}

}  // namespace

TOutcome ResortStatistics(TStatDirectory& directory) {
  if (TOutcome outcome = CheckForCutShortReplacement(); outcome != TOutcome::Sorted) {
    return outcome;
  }
  TReaders readers;
  TWriters writers;
  if (TOutcome outcome = LoadTables(readers, writers); outcome != TOutcome::Sorted) {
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
    if (outcome == TOutcome::Sorted) outcome = ResortStatistics(directory);
  } catch (const std::bad_alloc&) {
    ReportOutOfMemory();
    return ExitOutOfMemory;
  }
  if (!WritesMarker(outcome)) return ExitStatusOf(outcome);
  int error = WriteMarker();
  if (outcome != TOutcome::Sorted) return ExitStatusOf(outcome);
  if (error == 0) return ExitDone;
  if (error == ENODEV) {
    Report(CompletionMarker, "is not a regular file");
  } else {
    ReportError(CompletionMarker, error);
  }
  return ExitMarkerFailed;
}

}  // namespace resort
