/*
 * Gives a test an empty directory of its own as the working directory, and the helpers that fill,
 * read and compare the files in it. The helpers for quorel/stat use a path relative to the working
 * directory, so a TScratchDir must exist before ReadStatDir, WriteTables or ResetStatDir is
 * called. Expected and actual contents are both held as a TDirState map, so one comparison covers
 * names and bytes together.
 */
#include "support/scratch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace resort::test {

namespace fs = std::filesystem;

TScratchDir::TScratchDir() {
  Previous = fs::current_path().string();
  static std::atomic<unsigned> made{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The clock stamp and the process-wide counter make a new name on each turn; create_directory
  // gives false for a name that exists, so another run's directory is never taken over. After 101
  // failed turns the constructor throws.
  for (unsigned attempt = 0;; ++attempt) {
    fs::path root = fs::temp_directory_path() /
                    ("resort-test-" + std::to_string(stamp) + "-" + std::to_string(made++));
    std::error_code error;
    if (fs::create_directory(root, error)) {
      Root = root.string();
      break;
    }
    if (attempt == 100) throw std::runtime_error("cannot make a scratch directory");
  }
  fs::current_path(Root);
  MakeDirectory("quorel");
  MakeDirectory("quorel/stat");
}

TScratchDir::~TScratchDir() {
  std::error_code error;
  // The directory is left before it is removed, since some systems refuse to remove a working
  // directory; the error_code form keeps a failure here from throwing out of the destructor.
  fs::current_path(Previous, error);
  RemoveTree(Root);
}

namespace {

void Write(const std::string& path, const std::string& bytes, std::ios::openmode mode) {
  std::ofstream out(path, std::ios::binary | mode);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close, so that a failure to flush the last buffered bytes is caught too.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

void WriteFile(const std::string& path, const std::string& bytes) {
  Write(path, bytes, std::ios::trunc);
}

void AppendFile(const std::string& path, const std::string& bytes) {
  Write(path, bytes, std::ios::app);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::is_directory(status)) return std::string();
  if (!fs::is_regular_file(status)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

void MakeDirectory(const std::string& path) {
  if (!fs::create_directory(path)) throw std::runtime_error("mkdir " + path);
}

void RemoveTree(const std::string& path) {
  std::error_code error;
  // Restores what a test took away (a directory made read-only, say) before removing.
  if (fs::is_directory(fs::symlink_status(path, error))) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    // ListDirectory returns a finished list, so removing entries does not disturb an open
    // iteration. A symlink to a directory is not entered, because its own status was asked: only
    // the link goes.
    for (const std::string& name : ListDirectory(path)) RemoveTree(path + "/" + name);
  }
  fs::remove(path, error);
}

void MakeHardLink(const std::string& target, const std::string& path) {
  fs::create_hard_link(target, path);
}

void ResizeFile(const std::string& path, uint64_t size) {
  fs::resize_file(path, size);
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TDirState ReadStatDir() {
  TDirState state;
  for (const std::string& name : ListDirectory("quorel/stat")) {
    state[name] = ReadFile("quorel/stat/" + name).value_or("<unreadable>");
  }
  return state;
}

const std::string MarkerBytes = "1\n\r";

const TTables ThreeUnsorted = {Lines({"ann", "bob", "cid"}), Lines({"5", "7", "6"}),
                               Lines({"a", "b", "c"}), Lines({"1", "2", "3"}),
                               Lines({"x", "y", "z"})};
// The order 2, 3, 1 applied to every table of ThreeUnsorted, which puts the scores at 7, 6, 5.
const TTables ThreeSorted = {Lines({"bob", "cid", "ann"}), Lines({"7", "6", "5"}),
                             Lines({"b", "c", "a"}), Lines({"2", "3", "1"}),
                             Lines({"y", "z", "x"})};

namespace {

// The five tables' names and where each stands in a TTables.
template <typename TTablesRef>
auto TableFiles(TTablesRef& tables) {
  using TField = decltype(&tables.Winners);
  return std::array<std::pair<const char*, TField>, 5>{{
      {"winners.txt", &tables.Winners},
      {"scores.txt", &tables.Scores},
      {"modscore.txt", &tables.Modscore},
      {"numgames.txt", &tables.Numgames},
      {"winnum.txt", &tables.Winnum},
  }};
}

}  // namespace

TDirState UnchangedStateWithMarker() {
  TDirState state = ReadStatDir();
  state["sortend.txt"] = MarkerBytes;
  return state;
}

TDirState FinishedState(const TTables& sorted) {
  TDirState state;
  // A table given as nullopt is expected as an empty file here, though WriteTables makes no file
  // for it.
  for (const auto& [name, bytes] : TableFiles(sorted)) state[name] = bytes->value_or("");
  state["sortend.txt"] = MarkerBytes;
  return state;
}

void WriteTables(const TTables& tables) {
  for (const auto& [name, bytes] : TableFiles(tables)) {
    if (*bytes) WriteFile(std::string("quorel/stat/") + name, **bytes);
  }
}

void ResetStatDir(const TTables& tables) {
  RemoveTree("quorel/stat");
  // Throws if the old directory is still there, which RemoveTree does not report.
  MakeDirectory("quorel/stat");
  WriteTables(tables);
}

std::string Lines(const std::vector<std::string>& texts) {
  std::string bytes;
  for (const std::string& text : texts) bytes += text + "\r\n";
  return bytes;
}

}  // namespace resort::test
