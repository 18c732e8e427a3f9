#include "resort/resort.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "platform/retry.h"
#include "resort/ranking.h"
#include "resort/report.h"
#include "tables/file_list.h"
#include "tables/new_file_list.h"

namespace resort {
namespace {

using TReaders = std::unique_ptr<TFileList>[PairCount];
using TWriters = std::unique_ptr<TNewFileList>[PairCount];

// A table that is missing is empty; one that cannot be loaded or is not a line table stops
// the run. Gives 0 or the exit status.
int CheckLoaded(const TFileList& table) {
  const char* path = table.GetFileName();
  switch (table.IsFailed() ? table.GetError() : 0) {
    case 0:
      break;
    case ENOENT:
      return 0;
    case EISDIR:
      Report(path, "is a directory, not a table");
      return ExitRefused;
    case ENODEV:
      Report(path, "is not a regular file");
      return ExitRefused;
    case EFBIG:
      Report(path, "is larger than 2147483647 bytes");
      return ExitRefused;
    case EAGAIN:
      Report(path, "changed while it was read");
      return ExitFailed;
    default:
      ReportError(path, table.GetError());
      return ExitFailed;
  }
  TTableFault fault = table.FindFault();
  switch (fault.Kind) {
    case TTableFaultKind::None:
      return 0;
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
  return ExitRefused;
}

// Line k of every table must belong to the same player: a table that holds lines holds N.
int CheckAligned(const TReaders& readers) {
  const int32_t players = readers[KeyPair]->GetLineCount();
  for (const auto& table : readers) {
    int32_t lines = table->GetLineCount();
    if (lines == 0 || lines == players) continue;
    Report(table->GetFileName(), "holds %d lines, %s holds %d", lines, Pairs[KeyPair].Source,
           players);
    return ExitRefused;
  }
  return 0;
}

int LoadTables(TReaders& readers, TWriters& writers) {
  for (int i = 0; i < PairCount; ++i) {
    readers[i] = std::make_unique<TFileList>(Pairs[i].Source);
    if (int status = CheckLoaded(*readers[i])) return status;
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

int SaveTables(TWriters& writers) {
  for (int i : SaveOrder) {
    if (int error = writers[i]->Save()) {
      ReportError(writers[i]->GetFileName(), error);
      return ExitFailed;
    }
  }
  return ExitDone;
}

}  // namespace

int ResortStatistics() {
  StartRetryBudget();
  TReaders readers;
  TWriters writers;
  if (int status = LoadTables(readers, writers)) return status;
  CopyInRankOrder(readers, writers);
  return SaveTables(writers);
}

int RunEntry() {
  try {
    return ResortStatistics();
  } catch (const std::bad_alloc&) {
    ReportOutOfMemory();
    return ExitOutOfMemory;
  }
}

}  // namespace resort
