// The ranking as it once was, for comparison: N passes over the scores, each converting every
// score and picking the best line not yet chosen, then the five tables copied in that order.
// Run in a directory that holds quorel/stat/; writes the new tables under their new names.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ReadLines(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf; (lf = bytes.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(bytes.substr(start, lf - 1 - start));
  }
  return lines;
}

}  // namespace

int main() {
  const char* sources[] = {"quorel/stat/winners.txt", "quorel/stat/scores.txt",
                           "quorel/stat/modscore.txt", "quorel/stat/numgames.txt",
                           "quorel/stat/winnum.txt"};
  const char* targets[] = {"quorel/stat/nwin.txt", "quorel/stat/nscores.txt",
                           "quorel/stat/nmod.txt", "quorel/stat/nnumg.txt",
                           "quorel/stat/nnwin.txt"};
  std::vector<std::string> tables[5];
  for (int i = 0; i < 5; ++i) tables[i] = ReadLines(sources[i]);
  const std::vector<std::string>& scores = tables[1];
  const size_t n = scores.size();
  std::vector<size_t> chosen(n, 0);
  // 1 when line k differs from each of the first `count` picks.
  auto not_chosen = [&](size_t k, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (chosen[i] == k) return 0;
    }
    return 1;
  };
  for (size_t j = 0; j < n; ++j) {
    double best = -100000.0;
    size_t pick = 0;
    for (size_t k = 1; k <= n; ++k) {
      double value = std::strtod(scores[k - 1].c_str(), nullptr);  // every score, every pass
      if (not_chosen(k, j) == 1 && value > best) {
        best = value;
        pick = k;
      }
    }
    chosen[j] = pick;
  }
  for (int i = 0; i < 5; ++i) {
    std::ofstream out(targets[i], std::ios::binary);
    for (size_t c : chosen) out << tables[i][c - 1] << "\r\n";
  }
  return 0;
}
