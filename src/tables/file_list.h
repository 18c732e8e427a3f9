// A line table loaded whole into memory, its lines indexed by number (counted from 1).
//
// A table is a file of lines, each ended by CR LF; the number of lines is the number of LF
// bytes. A UTF-8 byte-order mark at its start belongs to the file: line 1 starts after it. The text
// of a line runs from its start to its first CR, or to its own LF when no CR comes before it; bytes
// after the last LF are no line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "base/memory.h"
#include "files/stat_directory.h"
#include "files/table_file.h"
#include "platform/platform.h"

namespace resort {

// What makes a loaded table other than a well-formed line table.
enum class TTableFaultKind {
  None,
  BareLineFeed,    // the line's LF has no CR before it
  CarriageReturn,  // a CR inside the line's text
  NulByte,         // a NUL inside the line's text
  Unterminated,    // bytes after the last LF
};

struct TTableFault {
  TTableFaultKind Kind = TTableFaultKind::None;
  uint32_t Line = 0;
};

class TFileList {
 public:
  // Loads the table, from the run's directory and within the run's budget (or, without one,
  // from the working directory and with a budget of its own); on failure `Failed` stays 1 and
  // `Error` tells why. The directory outlives the table.
  explicit TFileList(const char* fileName, TStatDirectory* directory = nullptr);
  // Loads the tables under `fileNames` together into lists[i], each as the constructor above
  // loads it, their files read as `plan` says (ReadTableFiles: in ranges in pieces of file
  // calls where their bytes are many) and each that gave an error read again on its own within
  // the budget; their lines are indexed together, one batch of each pass for the workers.
  static void LoadAll(const char* const* fileNames, int count, TStatDirectory& directory,
                      const TStreamPlan& plan, std::unique_ptr<TFileList>* lists);
  TFileList(const TFileList&) = delete;
  TFileList& operator=(const TFileList&) = delete;

  int32_t GetSize() const { return Failed ? 0 : Size; }
  int32_t GetLineCount() const { return Failed ? 0 : static_cast<int32_t>(LineCount); }
  // Copies line k's text and a NUL into out; does nothing when k is out of range.
  void GetLine(int32_t k, char* out) const;
  int32_t GetLineLength(int32_t k) const {
    if (!InRange(k)) return 0;
    // In a well-formed table every line is its text and CR LF.
    if (Fault.Kind == TTableFaultKind::None) {
      return static_cast<int32_t>(LineStart[k] - LineStart[k - 1] - 2);
    }
    return ScanLineLength(k);
  }
  double GetLineValue(int32_t k) const;
  // Where line k's text starts; nullptr when k is out of range.
  const char* GetLineText(int32_t k) const {
    return InRange(k) ? Data.Get() + LineStart[k - 1] : nullptr;
  }
  // Line k's bytes with its line end: in a well-formed table its text and CR LF. The bytes may
  // be read up to LineSlack past their end.
  struct TLineBytes {
    const char* Bytes;
    uint32_t Length;
  };
  TLineBytes GetLineBytes(int32_t k) const {
    if (!InRange(k)) return {nullptr, 0};
    return {Data.Get() + LineStart[k - 1], LineStart[k] - LineStart[k - 1]};
  }
  // GetLineBytes for loops over many lines, with the table's members taken once.
  class TLineView {
   public:
    TLineBytes Get(int32_t k) const {
      const uint32_t i = static_cast<uint32_t>(k) - 1;
      if (i >= Lines) return {nullptr, 0};
      return {Data + Starts[i], Starts[i + 1] - Starts[i]};
    }
    void PrefetchIndex(int32_t k) const {
      __builtin_prefetch(Starts + std::min(static_cast<uint32_t>(k) - 1, Lines));
    }
    void PrefetchText(int32_t k) const {
      __builtin_prefetch(Data + Starts[std::min(static_cast<uint32_t>(k) - 1, Lines)]);
    }

   private:
    friend class TFileList;
    const char* Data = nullptr;
    const uint32_t* Starts = nullptr;
    uint32_t Lines = 0;
  };
  TLineView GetLineView() const {
    TLineView view;
    if (!Failed) {
      view.Data = Data.Get();
      view.Starts = LineStart.Get();
      view.Lines = LineCount;
    }
    return view;
  }
  static constexpr size_t LineSlack = 16;
  // The most bytes of any line with its line end; 0 when there is none.
  uint32_t GetLongestLine() const { return Failed ? 0 : Longest; }

  // Hints, for a loaded table with lines, that line k is to be read soon: first its index
  // entry, later (when that has arrived) its text. A line out of range stands for line 1.
  void PrefetchIndex(int32_t k) const { __builtin_prefetch(LineStart.Get() + IndexOf(k)); }
  void PrefetchText(int32_t k) const { __builtin_prefetch(Data.Get() + LineStart[IndexOf(k)]); }

  // The bytes before line 1 that belong to the file: a UTF-8 byte-order mark, or none.
  TLineBytes GetPrefix() const { return {Data.Get(), Failed ? 0 : Prefix}; }

  // The first fault in the table's format, in line order; found while the table was indexed.
  TTableFault FindFault() const { return Fault; }
  // The digest of the bytes loaded (base/digest.h), taken while the table was indexed; 0 when
  // no file was loaded.
  uint64_t GetDigest() const { return Failed ? 0 : Digest; }

  // The table as it was loaded, for the check that it is still the file that was loaded
  // (CheckTablesUnchanged).
  TLoadedTable GetLoadedTable() const {
    return {FileName.get(), Failed ? nullptr : &Loaded, LoadedAt,
            Data.Get(),     static_cast<size_t>(Size),  File.Get()};
  }
  // The loaded file's status (its owner, mode, identity); nullptr when no file was loaded.
  const TFileStatus* GetLoadedStatus() const { return Failed ? nullptr : &Loaded; }

  // The loaded file, where it is still open (see TReadFile), for the run to close once the
  // replacement is over; afterwards the table holds it no more.
  TFile TakeFile() { return std::move(File); }

  const char* GetFileName() const { return FileName.get(); }
  TError GetError() const { return Error; }
  bool IsFailed() const { return Failed != 0; }

 private:
  uint32_t IndexOf(int32_t k) const {
    const uint32_t index = static_cast<uint32_t>(k) - 1;
    return index < LineCount ? index : 0;
  }
  bool InRange(int32_t k) const {
    return !Failed && k >= 1 && static_cast<uint32_t>(k) <= LineCount;
  }
  const char* LineEnd(int32_t k) const;  // the LF that ends line k
  int32_t ScanLineLength(int32_t k) const;
  struct TUntaken {};
  TFileList(const char* fileName, TFileHandle directory, TUntaken);
  void Take(TReadFile& read, TError error);
  bool TakeBytes(TReadFile& read, TError error);
  struct TIndexing;
  void IndexLines();
  static void IndexTogether(std::span<TFileList* const> lists);
  void Finish(const TIndexing& part);
  TTableFault ScanForFault() const;

  TBuffer<char> Data;
  std::unique_ptr<char[]> FileName;
  int32_t Size = 0;
  int32_t Failed = 1;
  uint32_t LineCount = 0;
  // LineCount + 1 entries: entry k-1 is where line k starts, entry LineCount where the bytes
  // after the last LF start, so that line k ends just before entry k.
  TBuffer<uint32_t> LineStart;
  TError Error;
  TTableFault Fault;
  TFileHandle Directory;  // where its name is, WorkingDirectory for a path
  TFile File;             // the loaded file, where it is kept open
  TFileStatus Loaded;     // the file as it was opened
  int64_t LoadedAt = 0;   // the wall clock then, in the units of its times
  uint32_t Longest = 0;
  uint32_t Prefix = 0;  // bytes before line 1
  uint64_t Digest = 0;
};

}  // namespace resort
