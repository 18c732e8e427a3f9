// A line table loaded whole into memory, its lines indexed by number (counted from 1).
//
// A table is a file of lines, each ended by CR LF; the number of lines is the number of LF
// bytes. The text of a line runs from its start to its first CR, or to its own LF when no CR
// comes before it; bytes after the last LF are no line.
#pragma once

#include <cstdint>
#include <memory>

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
  // Loads the table; on failure `Failed` stays 1 and `Error` tells why.
  explicit TFileList(const char* fileName);
  TFileList(const TFileList&) = delete;
  TFileList& operator=(const TFileList&) = delete;

  int32_t GetSize() const { return Failed ? 0 : Size; }
  int32_t GetLineCount() const { return Failed ? 0 : static_cast<int32_t>(LineCount); }
  // Copies line k's text and a NUL into out; does nothing when k is out of range.
  void GetLine(int32_t k, char* out) const;
  int32_t GetLineLength(int32_t k) const;
  double GetLineValue(int32_t k) const;
  // Where line k's text starts; nullptr when k is out of range.
  const char* GetLineText(int32_t k) const;

  // The first fault in the table's format, in line order.
  TTableFault FindFault() const;
  // The length of the longest line text.
  int32_t GetLongestLineLength() const;

  const char* GetFileName() const { return FileName.get(); }
  int GetError() const { return Error; }
  bool IsFailed() const { return Failed != 0; }

 private:
  bool InRange(int32_t k) const;
  const char* LineEnd(int32_t k) const;  // the LF that ends line k
  int LoadOnce();
  int ReadWhole(int fd);
  void IndexLines();

  std::unique_ptr<char[]> Data;
  std::unique_ptr<char[]> FileName;
  int32_t Size = 0;
  int32_t Failed = 1;
  uint32_t LineCount = 0;
  std::unique_ptr<uint32_t[]> LineStart;
  int Error = 0;
};

}  // namespace resort
