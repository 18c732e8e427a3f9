// Any bytes as the five tables: a whole run either refuses (status 4, every table unchanged,
// the marker written) or re-sorts exactly as an independent model says.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/report.h"
#include "commit/layout.h"
#include "reference.h"
#include "resort/resort.h"

namespace {

// The order ties three things together: a name's index is also its table's place in the input and
// its bit in the missing mask. Scores must stay at index 1, where the player count is taken and
// where Resorted finds the values it ranks by.
const char* const Names[resort::PairCount] = {"winners.txt", "scores.txt", "modscore.txt",
                                              "numgames.txt", "winnum.txt"};

// Aborts instead of returning, because libFuzzer keeps an input as a failure only when the process
// crashes.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

std::string Root() {
  // Built on the first call and kept for the process; the process id in the path keeps fuzzers
  // running side by side out of each other's tables.
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/resort-fuzz-run-" +
                       std::to_string(::getpid());
    ::mkdir(path.c_str(), 0700);
    ::mkdir((path + "/quorel").c_str(), 0700);
    ::mkdir((path + "/quorel/stat").c_str(), 0700);
    return path;
  }();
  return root;
}

// Takes in whatever names it finds, not just the five tables, so that a leftover temporary file
// makes the comparisons fail.
std::map<std::string, std::string> ReadStatDirectory() {
  std::map<std::string, std::string> files;
  const std::string stat = Root() + "/quorel/stat/";
  DIR* dir = ::opendir(stat.c_str());
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string bytes;
    if (FILE* file = std::fopen((stat + name).c_str(), "rb")) {
      char chunk[4096];
      for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        bytes.append(chunk, got);
      std::fclose(file);
    }
    files[name] = bytes;
  }
  ::closedir(dir);
  return files;
}

void Clear() {
  for (const auto& [name, bytes] : ReadStatDirectory()) {
    ::unlink((Root() + "/quorel/stat/" + name).c_str());
  }
}

// Runs resort in the scratch directory with its one line of stderr discarded.
int RunResort() {
  // Held as a descriptor, so that fchdir can return here without knowing the path.
  int saved_cwd = ::open(".", O_RDONLY | O_DIRECTORY);
  int saved_stderr = ::dup(STDERR_FILENO);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
  if (::chdir(Root().c_str()) != 0) std::abort();
  int status = resort::RunEntry();
  if (::fchdir(saved_cwd) != 0) std::abort();
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(saved_cwd);
  return status;
}

}  // namespace

// The first byte says which tables are missing; the rest, split at 0xFF bytes, are the tables.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // For example, the bytes 04 41 0D 0A FF 35 0D 0A give one player "A" with score "5", no
  // modscore.txt (bit 2), and two empty files for the last two tables.
  const unsigned missing = data[0];
  std::vector<std::string> tables(resort::PairCount);
  size_t table = 0;
  for (size_t i = 1; i < size && table < tables.size(); ++i) {
    if (data[i] == 0xFF) {
      ++table;
    } else {
      tables[table] += static_cast<char>(data[i]);
    }
  }
  // The directory outlives each input: an earlier run's marker would otherwise satisfy the check
  // below.
  Clear();
  std::map<std::string, std::string> before;
  for (int i = 0; i < resort::PairCount; ++i) {
    if (missing & (1u << i)) {
      tables[i].clear();
      continue;
    }
    FILE* file = std::fopen((Root() + "/quorel/stat/" + Names[i]).c_str(), "wb");
    std::fwrite(tables[i].data(), 1, tables[i].size(), file);
    std::fclose(file);
    before[Names[i]] = tables[i];
  }

  bool fit = true;
  const size_t players = resort::fuzz::SplitLines(tables[1]).size();
  for (const std::string& bytes : tables) {
    const size_t lines = resort::fuzz::SplitLines(bytes).size();
    // An empty or missing table fits any number of players; with no scores, though, a line in any
    // other table makes the set unfit.
    fit = fit && resort::fuzz::IsWellFormed(bytes) && (lines == 0 || lines == players);
  }

  const int status = RunResort();
  std::map<std::string, std::string> after = ReadStatDirectory();
  // The count comes first, since indexing the map would insert an absent marker.
  Check(after.count("sortend.txt") && after["sortend.txt"] == "1\n\r", "the marker");
  after.erase("sortend.txt");
  if (!fit) {
    Check(status == resort::ExitRefused, "refused with status 4");
    Check(after == before, "a refusal changes nothing");
    return 0;
  }
  Check(status == resort::ExitDone, "re-sorted with status 0");
  const std::vector<std::string> sorted = resort::fuzz::Resorted(tables);
  std::map<std::string, std::string> expected;
  // A missing table is expected back as an empty file here, whereas after a refusal it must still
  // be absent.
  for (int i = 0; i < resort::PairCount; ++i) expected[Names[i]] = sorted[i];
  Check(after == expected, "the tables are re-sorted, and nothing else is left");
  return 0;
}
