// Test helpers: a scratch working directory, files, child processes and a file layer that
// counts, fails or stops at any chosen call.
#pragma once

#include <cstdint>
#include <functional>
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
std::optional<std::string> ReadFile(const std::string& path);
bool Exists(const std::string& path);  // the name itself, a dangling symlink included
void MakeDirectory(const std::string& path);
void MakeFifo(const std::string& path);
void MakeSymlink(const std::string& target, const std::string& path);
void RemoveTree(const std::string& path);
std::vector<std::string> ListDirectory(const std::string& path);  // sorted names
unsigned FileMode(const std::string& path);                       // permission bits

// The contents of quorel/stat/, name by name.
using TDirState = std::map<std::string, std::string>;
TDirState ReadStatDir();

// Writes the five tables; a table given as nullopt is left missing.
struct TTables {
  std::optional<std::string> Winners, Scores, Modscore, Numgames, Winnum;
};
void WriteTables(const TTables& tables);
// What quorel/stat/ holds now, with the marker that a run which changes nothing still writes.
TDirState UnchangedStateWithMarker();
// What quorel/stat/ holds after a run that re-sorted into these tables: they and the marker.
TDirState FinishedState(const TTables& sorted);
extern const std::string MarkerBytes;
// A table of CR LF lines.
std::string Lines(const std::vector<std::string>& texts);

struct TProgramResult {
  int Status = -1;  // exit status, or 128 + signal
  std::string Error;
};
// Runs a program with no arguments in a directory, standard error captured.
TProgramResult RunProgram(const std::string& program, const std::string& directory,
                          uint64_t addressSpaceLimit = 0);
// Starts a program with no arguments in a directory, its standard error discarded.
int StartProgram(const std::string& program, const std::string& directory);
// The exit status of a started program once it has ended.
std::optional<int> PollProgram(int pid);
int WaitProgram(int pid);
// Runs a function in a child process; gives its exit status (or 128 + signal).
int RunInChild(const std::function<int()>& body);

// A file layer over the real one. Pauses take no time: a fake clock moves on instead.
enum class TFaultMode { None, FailOnce, FailFrom, Crash };

struct TInjection {
  TFaultMode Mode = TFaultMode::None;
  int64_t Call = 0;       // the 1-based call that is hit
  int Error = 5;          // EIO
  size_t ReadChunk = 0;   // when not 0, no read delivers more
  size_t WriteChunk = 0;  // when not 0, no write takes more
  // When set, only the calls it accepts can be hit, and `Call` counts only those.
  std::function<bool(const char* name, const std::string& path)> Target;
  // Runs before every call with its number, name and path ("" when it has none).
  std::function<void(int64_t, const char*, const std::string&)> Observe;
};

// Every call named `name` fails with `error`, on `path` only when it is not empty.
TInjection FailEvery(const char* name, const std::string& path, int error);

// Installs the layer for the object's life.
class TFaultyPlatform {
 public:
  explicit TFaultyPlatform(TInjection injection = {});
  ~TFaultyPlatform();
  TFaultyPlatform(const TFaultyPlatform&) = delete;
  TFaultyPlatform& operator=(const TFaultyPlatform&) = delete;
  int64_t Calls() const;
  // "Name path" for every call made, in order.
  const std::vector<std::string>& Log() const;
};

constexpr int CrashStatus = 86;

}  // namespace resort::test
