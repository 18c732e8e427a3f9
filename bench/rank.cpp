// Times the ranking alone, in one process: the scores table of quorel/stat/ in the working
// directory is loaded once, then ranked ROUNDS times (after one untimed round) on at most
// THREADS threads (0: as many as the CPUs the process may run on). Prints the median and the
// fastest wall time and the median CPU time of the process (every thread's, user and system) of
// a ranking, in microseconds, and the threads used:
//   rank ROUNDS [THREADS]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/workers.h"
#include "resort/ranking.h"
#include "tables/file_list.h"

namespace {

double Now(clockid_t clock) {
  timespec now;
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rank ROUNDS [THREADS]\n");
    return 2;
  }
  const int rounds = std::max(1, std::atoi(argv[1]));
  if (argc > 2 && std::atoi(argv[2]) > 0) resort::LimitWorkers(std::atoi(argv[2]));
  const resort::TFileList scores("quorel/stat/scores.txt");
  if (scores.IsFailed()) {
    std::fprintf(stderr, "rank: quorel/stat/scores.txt cannot be loaded\n");
    return 1;
  }
  std::vector<double> walls;
  std::vector<double> cpus;
  for (int round = -1; round < rounds; ++round) {
    const double wall = Now(CLOCK_MONOTONIC);
    const double cpu = Now(CLOCK_PROCESS_CPUTIME_ID);
    const resort::TBuffer<int32_t> chosen = resort::RankByScore(scores);
    if (round < 0) continue;
    walls.push_back(Now(CLOCK_MONOTONIC) - wall);
    cpus.push_back(Now(CLOCK_PROCESS_CPUTIME_ID) - cpu);
  }
  std::printf("%.1f %.1f %.1f %d\n", Median(walls), *std::min_element(walls.begin(), walls.end()),
              Median(cpus), resort::WorkerCount());
  return 0;
}
