// A scratch working directory and the files in it, through the standard library only, so the
// same helpers serve on every system.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace resort::test {

// A fresh temporary directory holding quorel/stat/, made the working directory for the
// object's life.
class TScratchDir {
 public:
  TScratchDir();
  ~TScratchDir();
  TScratchDir(const TScratchDir&) = delete;
  TScratchDir& operator=(const TScratchDir&) = delete;
  const std::string& Path() const { return Root; }

 private:
  std::string Root;
  std::string Previous;
};

void WriteFile(const std::string& path, const std::string& bytes);
void AppendFile(const std::string& path, const std::string& bytes);
// The bytes of a regular file; "" for a directory; nullopt when nothing readable has the name.
std::optional<std::string> ReadFile(const std::string& path);
bool Exists(const std::string& path);  // the name itself, a dangling symlink included
void MakeDirectory(const std::string& path);
void RemoveTree(const std::string& path);
void MakeHardLink(const std::string& target, const std::string& path);
void ResizeFile(const std::string& path, uint64_t size);
std::vector<std::string> ListDirectory(const std::string& path);  // sorted names

// The contents of quorel/stat/, name by name.
using TDirState = std::map<std::string, std::string>;
TDirState ReadStatDir();

// Writes the five tables; a table given as nullopt is left missing.
struct TTables {
  std::optional<std::string> Winners, Scores, Modscore, Numgames, Winnum;
};
void WriteTables(const TTables& tables);
// An empty quorel/stat/ holding these tables.
void ResetStatDir(const TTables& tables);
// What quorel/stat/ holds now, with the marker that a run which changes nothing still writes.
TDirState UnchangedStateWithMarker();
// What quorel/stat/ holds after a run that re-sorted into these tables: they and the marker.
TDirState FinishedState(const TTables& sorted);
extern const std::string MarkerBytes;
// Three players, as the game leaves them and sorted by score.
extern const TTables ThreeUnsorted;
extern const TTables ThreeSorted;
// A table of CR LF lines.
std::string Lines(const std::vector<std::string>& texts);

}  // namespace resort::test
