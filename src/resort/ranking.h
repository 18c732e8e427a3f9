// The players' order: descending score, equal scores in their old order.
#pragma once

#include <cstdint>
#include <vector>

#include "base/memory.h"
#include "tables/file_list.h"

namespace resort {

// The line numbers of the scores table in rank order: each score is converted once and the
// lines are sorted stably by descending value (-0.0 and +0.0 are equal scores).
TBuffer<int32_t> RankByScore(const TFileList& scores);

}  // namespace resort
