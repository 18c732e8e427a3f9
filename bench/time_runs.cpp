// Times whole processes more finely than a shell can: each run starts from a fresh copy of the
// unsorted tables (not timed), then the time from posix_spawn to the end of wait4 is taken.
// The contestants run interleaved, round after round, after one untimed round.
//   time_runs ROUNDS INPUT WORK -- COMMAND [ARG...] [-- COMMAND [ARG...]]...
// INPUT and WORK are directories that hold (or get) quorel/stat/; every command runs in WORK
// and must end with status 0. Prints one line a contestant, in the order given:
//   median-microseconds fastest-microseconds peak-resident-KB median-CPU-microseconds
// where the CPU time is the process's, user and system, of all its threads.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "time_runs: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void CopyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY);
  if (in < 0) Fail(from);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) Fail(to);
  static char buffer[1 << 20];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) Fail(from);
    if (n == 0) break;
    for (ssize_t put = 0; put < n;) {
      const ssize_t w = ::write(out, buffer + put, static_cast<size_t>(n - put));
      if (w <= 0) Fail(to);
      put += w;
    }
  }
  ::close(in);
  if (::close(out) != 0) Fail(to);
}

// WORK/quorel/stat/ holds exactly the files of INPUT/quorel/stat/ again.
void Restore(const std::string& input, const std::string& work) {
  const std::string stat = work + "/quorel/stat";
  ::mkdir((work + "/quorel").c_str(), 0755);
  ::mkdir(stat.c_str(), 0755);
  if (DIR* dir = ::opendir(stat.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      if (::unlink((stat + "/" + entry->d_name).c_str()) != 0) Fail(entry->d_name);
    }
    ::closedir(dir);
  }
  const std::string source = input + "/quorel/stat";
  DIR* dir = ::opendir(source.c_str());
  if (!dir) Fail(source);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    CopyFile(source + "/" + entry->d_name, stat + "/" + entry->d_name);
  }
  ::closedir(dir);
}

double Microseconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Now() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
    std::fprintf(stderr, "usage: time_runs ROUNDS INPUT WORK -- COMMAND [ARG...] [-- ...]\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  char* input = ::realpath(argv[2], nullptr);
  if (!input) Fail(argv[2]);
  ::mkdir(argv[3], 0755);
  if (::chdir(argv[3]) != 0) Fail(argv[3]);
  std::vector<std::vector<char*>> commands;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      commands.emplace_back();
    } else {
      commands.back().push_back(argv[i]);
    }
  }
  for (auto& command : commands) command.push_back(nullptr);
  std::vector<std::vector<double>> times(commands.size());
  std::vector<std::vector<double>> cpus(commands.size());
  std::vector<long> peaks(commands.size(), 0);
  for (int round = -1; round < rounds; ++round) {
    for (size_t c = 0; c < commands.size(); ++c) {
      Restore(input, ".");
      pid_t child;
      const double start = Now();
      errno = posix_spawnp(&child, commands[c][0], nullptr, nullptr, commands[c].data(), environ);
      if (errno != 0) Fail(commands[c][0]);
      int status;
      rusage usage;
      if (::wait4(child, &status, 0, &usage) != child) Fail("wait4");
      const double end = Now();
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "time_runs: %s ended with status %d\n", commands[c][0], status);
        return 1;
      }
      if (round < 0) continue;
      times[c].push_back(end - start);
      cpus[c].push_back(Microseconds(usage.ru_utime) + Microseconds(usage.ru_stime));
      peaks[c] = std::max(peaks[c], usage.ru_maxrss);
    }
  }
  for (size_t c = 0; c < commands.size(); ++c) {
    std::printf("%.1f %.1f %ld %.1f\n", Median(times[c]),
                *std::min_element(times[c].begin(), times[c].end()), peaks[c], Median(cpus[c]));
  }
  return 0;
}
