#include "resort/ranking.h"

#include <algorithm>

namespace resort {

std::vector<int32_t> RankByScore(const TFileList& scores) {
  struct TEntry {
    double Value;
    int32_t Line;
  };
  const int32_t count = scores.GetLineCount();
  std::vector<TEntry> entries(static_cast<size_t>(count));
  for (int32_t k = 1; k <= count; ++k) entries[k - 1] = {scores.GetLineValue(k), k};
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TEntry& a, const TEntry& b) { return a.Value > b.Value; });
  std::vector<int32_t> chosen(static_cast<size_t>(count));
  for (int32_t j = 0; j < count; ++j) chosen[j] = entries[j].Line;
  return chosen;
}

}  // namespace resort
