#include "resort/ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/workers.h"
#include "resort/score_keys.h"
#include "support/child.h"
#include "support/faulty_platform.h"
#include "support/scratch.h"
#include "support/system.h"

namespace resort {
namespace {

// The ranking as once specified, pass by pass: each pass converts every score and picks the
// first line not yet chosen whose value is strictly above the running best, starting from the
// floor. Valid only while every score lies above the floor.
std::vector<int32_t> RankByPasses(const TFileList& scores) {
  const int32_t n = scores.GetLineCount();
  std::vector<int32_t> chosen(static_cast<size_t>(n), 0);
  auto not_chosen = [&](int32_t k, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      if (chosen[i] == k) return 0;
    }
    return 1;
  };
  int32_t c = 0;
  for (int32_t j = 1; j <= n; ++j) {
    double best = -100000.0;
    for (int32_t k = 1; k <= n; ++k) {
      double v = scores.GetLineValue(k);
      if (not_chosen(k, j - 1) == 1 && v > best) {
        best = v;
        c = k;
      }
    }
    chosen[j - 1] = c;
  }
  return chosen;
}

std::vector<int32_t> Ranked(const TFileList& scores) {
  TBuffer<int32_t> chosen = RankByScore(scores);
  return std::vector<int32_t>(chosen.Get(), chosen.Get() + chosen.Size());
}

std::vector<int32_t> Rank(const std::vector<std::string>& texts) {
  test::WriteFile("quorel/stat/scores.txt", test::Lines(texts));
  TFileList scores("quorel/stat/scores.txt");
  return Ranked(scores);
}

class RankingTest : public ::testing::Test {
 protected:
  test::TScratchDir Dir;
};

TEST_F(RankingTest, HighestFirstTiesInOldOrder) {
  EXPECT_EQ(Rank({"3", "9", "9", "1"}), (std::vector<int32_t>{2, 3, 1, 4}));
  EXPECT_EQ(Rank({"-5", "0", "2.5"}), (std::vector<int32_t>{3, 2, 1}));
  EXPECT_EQ(Rank({"0", "abc", "-0", "0.0", "1"}), (std::vector<int32_t>{5, 1, 2, 3, 4}));
  EXPECT_EQ(Rank({}), std::vector<int32_t>{});
}

TEST_F(RankingTest, ScoresAtOrBelowTheFloorComeLastInDescendingOrder) {
  EXPECT_EQ(Rank({"-100000", "-99999.9", "-1e300", "-100000", "5", "-1e400", "1e400"}),
            (std::vector<int32_t>{7, 5, 2, 1, 4, 3, 6}));
}

std::string RandomScore(std::mt19937& random) {
  static const char* const words[] = {"abc", "", "inf", "nan", "0x10", "-", "+.", "1e", " "};
  std::uniform_int_distribution<int> form(0, 9);
  std::uniform_int_distribution<int> small(-20, 20);
  std::uniform_int_distribution<int> digits(0, 99999);
  char text[64];
  switch (form(random)) {
    case 0:
      return words[random() % std::size(words)];
    case 1:
      std::snprintf(text, sizeof text, "%d.%u", small(random),
                    static_cast<unsigned>(random() % 10));
      break;
    case 2:
      std::snprintf(text, sizeof text, "%de%d", small(random), small(random) / 6);
      break;
    case 3:
      std::snprintf(text, sizeof text, "+%dabc", digits(random));
      break;
    case 4:
      std::snprintf(text, sizeof text, "  %d", small(random));
      break;
    case 5:
      return "-0";
    case 6:
      std::snprintf(text, sizeof text, ".%uE+2", static_cast<unsigned>(random() % 100));
      break;
    default:
      std::snprintf(text, sizeof text, "%d", small(random));
  }
  return text;
}

TEST_F(RankingTest, PicksWhatThePassesPick) {
  std::mt19937 random(20261222);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> texts(random() % 60);
    for (std::string& text : texts) text = RandomScore(random);
    test::WriteFile("quorel/stat/scores.txt", test::Lines(texts));
    TFileList scores("quorel/stat/scores.txt");
    ASSERT_EQ(Ranked(scores), RankByPasses(scores)) << testing::PrintToString(texts);
  }
}

// Large tables take other paths: the ranges of the workers, and either the counting pass over
// few distinct scores or the radix sort over many. The distinct scores are counted up to an
// eighth of the lines (37,500 of 300,000), and never more than 65,536 (of 600,000 lines and
// more), before the ranking finds there are too many. Both must give a plain stable sort's
// order.
TEST_F(RankingTest, LargeTablesRankAsAStableSort) {
  std::mt19937_64 random(7);
  uint64_t line = 0;
  struct TCase {
    const char* What;
    size_t Lines;
    std::function<std::string()> Score;
  };
  // Every range of the workers meets most of the values of a scattered cycle: the counting pass
  // must see them once. Each value comes once in every run of `values` lines.
  auto cycle = [&](int values) {
    return [&line, values] {
      return std::to_string(static_cast<int>(line++ * 7919 % static_cast<uint64_t>(values)) - 9000);
    };
  };
  const TCase cases[] = {
      {"few distinct", 300000,
       [&] {
         return std::to_string(static_cast<int>(random() % 900) - 300) +
                (random() % 3 == 0 ? ".5" : "");
       }},
      {"as many distinct as are counted", 300000, cycle(37500)},
      {"one more distinct than are counted", 300000, cycle(37501)},
      {"as many distinct as are ever counted", 600000, cycle(65536)},
      {"all distinct", 300000,
       [&] {
         char text[40];
         std::snprintf(text, sizeof text, "%.17g",
                       std::ldexp(static_cast<double>(random()), -40) - 1e6);
         return std::string(text);
       }},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> texts(c.Lines);
    for (std::string& text : texts) text = c.Score();
    std::vector<int32_t> expected(texts.size());
    std::vector<double> values(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      expected[i] = static_cast<int32_t>(i + 1);
      values[i] = std::strtod(texts[i].c_str(), nullptr);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [&](int32_t a, int32_t b) { return values[a - 1] > values[b - 1]; });
    EXPECT_EQ(Rank(texts), expected) << c.What;
  }
}

// Texts that differ only in their last byte are different scores, whatever their length: the
// cache compares a short text by all its bytes, and a text too long for it is never taken for
// one that it holds. Each text comes often enough to be found in the cache.
TEST_F(RankingTest, TextsThatDifferInTheirLastByteAreDifferentScores) {
  const struct {
    const char* Low;
    const char* High;
  } cases[] = {
      {"1000.001", "1000.009"},                    // 8 bytes: one word, all of it
      {"100000.00000001", "100000.00000009"},      // 15: the second word but its last byte
      {"1000000.00000001", "1000000.00000009"},    // 16: both words, all of them
      {"10000000.00000001", "10000000.00000009"},  // 17: longer than the cache takes
  };
  for (const auto& c : cases) {
    ASSERT_EQ(std::strlen(c.Low), std::strlen(c.High));
    ASSERT_LT(std::strtod(c.Low, nullptr), std::strtod(c.High, nullptr)) << c.Low;
    std::vector<std::string> texts;
    std::vector<int32_t> expected;
    for (int32_t i = 0; i < 40; ++i) texts.push_back(i % 2 == 0 ? c.Low : c.High);
    for (int32_t line = 2; line <= 40; line += 2) expected.push_back(line);
    for (int32_t line = 1; line <= 40; line += 2) expected.push_back(line);
    EXPECT_EQ(Rank(texts), expected) << std::strlen(c.Low) << " bytes: " << c.Low;
  }
}

// The cache judges what it found each time the lookups reach their count, whatever the last of
// them finds: fewer than half found, and it looks up no more; half or more, and it goes on.
// Either way every key is the text's, and every converted key is among the distinct ones.
TEST(KeyCache, JudgesAtTheCountOfLookupsWhateverTheLastFinds) {
  const struct {
    const char* What;
    std::function<int(size_t i, size_t judged)> Text;  // which text the i-th lookup is of
    bool LookingUp;                                    // after the judged lookups
  } cases[] = {
      // All new but the last, which finds the one before it.
      {"all missed, the last found",
       [](size_t i, size_t judged) { return static_cast<int>(i + 1 == judged ? i - 1 : i); },
       false},
      {"all missed", [](size_t i, size_t) { return static_cast<int>(i); }, false},
      // Each new text twice in a row: half found, the last lookup too.
      {"half found", [](size_t i, size_t) { return static_cast<int>(i / 2); }, true},
      {"one text", [](size_t, size_t) { return 7; }, true},
  };
  for (const auto& c : cases) {
    TDistinctKeys distinct(4096);
    TKeyCache cache(1);
    TKeyConverter converter(cache, 1);
    const size_t judged = cache.GetJudgedLookups();
    for (size_t i = 0; i < judged; ++i) {
      // Room for the 16 bytes past its end that a lookup may read.
      char text[64] = {};
      const int length = std::snprintf(text, 32, "%d.5", c.Text(i, judged));
      const uint64_t key = converter.KeyOf(text, static_cast<uint32_t>(length), cache, distinct);
      ASSERT_EQ(key, DescendingKey(std::strtod(text, nullptr))) << c.What << ", lookup " << i;
      ASSERT_EQ(distinct.GetKey(distinct.SlotOf(key)), key) << c.What << ", lookup " << i;
      if (i + 1 < judged) {
        ASSERT_TRUE(converter.IsLookingUp()) << c.What << ", lookup " << i;
      }
    }
    EXPECT_EQ(converter.IsLookingUp(), c.LookingUp) << c.What;
  }
}

// The keys order as the scores do, highest first, on both sides of 0 and at the ends of the
// double range; and the low bits that the scores' mantissas leave clear come out alike on both
// sides of 0, so that scores of both signs differ in no more bits than their mantissas need.
TEST(DescendingKey, OrdersAsTheScoresAndKeepsTheirClearLowBitsAlike) {
  const double inf = std::numeric_limits<double>::infinity();
  const double descending[] = {inf,
                               std::numeric_limits<double>::max(),
                               1e300,
                               134217727.0,
                               2.5,
                               1.0,
                               std::numeric_limits<double>::denorm_min(),
                               0.0,
                               -std::numeric_limits<double>::denorm_min(),
                               -1.0,
                               -2.5,
                               -134217728.0,
                               -1e300,
                               -std::numeric_limits<double>::max(),
                               -inf};
  for (size_t i = 1; i < std::size(descending); ++i) {
    EXPECT_LT(DescendingKey(descending[i - 1]), DescendingKey(descending[i])) << descending[i];
  }
  EXPECT_EQ(DescendingKey(-0.0), DescendingKey(0.0));
  for (double value : descending) EXPECT_NE(DescendingKey(value), NoKey) << value;
  // Integers of at most 2^27 in magnitude leave the mantissa's low 26 bits clear.
  const uint64_t first = DescendingKey(1.0);
  for (double value : {-134217728.0, -12345.0, -1.0, 3.0, 99999.0, 134217727.0}) {
    EXPECT_EQ((DescendingKey(value) ^ first) & ((uint64_t{1} << 26) - 1), 0u) << value;
  }
}

// The radix sort takes a pass for each digit of 13 bits in which the keys differ, and its last
// pass must land in the order given back, with an even count of passes as with an odd one.
// Each case has more distinct scores than are counted (so that the radix path takes it), and
// ties; `Passes` is checked against the keys themselves, so that each count of passes that
// the path can take (one digit cannot hold more distinct scores than are counted) is taken.
TEST_F(RankingTest, TheRadixSortGivesAStableOrderWithEveryCountOfPasses) {
  constexpr int DigitBits = 13;
  const struct {
    int Passes;
    double Low;
    double High;
    bool Integers;
  } cases[] = {
      {2, 67108864.0, 134217728.0, true},    // 2^26 to 2^27: bits 26 to 51 differ
      {3, 134217728.0, 268435456.0, true},   // 2^27 to 2^28: bits 25 to 51
      {4, 1e8, 1e9, true},                   // bits 22 to 51 and the exponent's
      {3, -134217728.0, 134217728.0, true},  // both signs: bits 26 and above
      {5, -1e6, 1e6, false},                 // every bit
  };
  std::mt19937_64 random(29);
  for (const auto& c : cases) {
    // 100,000 distinct values, each of the first 50,000 twice.
    std::vector<double> distinct_values;
    std::uniform_real_distribution<double> draw(c.Low, c.High);
    while (distinct_values.size() < 100000) {
      const double value = c.Integers ? std::floor(draw(random)) : draw(random);
      distinct_values.push_back(value);
    }
    std::sort(distinct_values.begin(), distinct_values.end());
    distinct_values.erase(std::unique(distinct_values.begin(), distinct_values.end()),
                          distinct_values.end());
    ASSERT_GT(distinct_values.size(), 65536u) << c.Passes;
    std::vector<double> values = distinct_values;
    values.insert(values.end(), distinct_values.begin(), distinct_values.begin() + 50000);
    std::shuffle(values.begin(), values.end(), random);
    std::vector<std::string> texts;
    uint64_t differing = 0;
    const uint64_t first = DescendingKey(values[0]);
    for (double value : values) {
      char text[40];
      std::snprintf(text, sizeof text, c.Integers ? "%.0f" : "%.17g", value);
      texts.push_back(text);
      ASSERT_EQ(std::strtod(text, nullptr), value);
      differing |= DescendingKey(value) ^ first;
    }
    int passes = 0;
    for (int bit = 0; bit < 64; bit += DigitBits) {
      passes += ((differing >> bit) & ((uint64_t{1} << DigitBits) - 1)) != 0;
    }
    ASSERT_EQ(passes, c.Passes);
    std::vector<int32_t> expected(values.size());
    for (size_t i = 0; i < values.size(); ++i) expected[i] = static_cast<int32_t>(i + 1);
    std::stable_sort(expected.begin(), expected.end(),
                     [&](int32_t a, int32_t b) { return values[a - 1] > values[b - 1]; });
    const std::vector<int32_t> ranked = Rank(texts);
    ASSERT_EQ(ranked.size(), expected.size());
    size_t wrong = 0;
    for (size_t i = 0; i < ranked.size(); ++i) wrong += ranked[i] != expected[i];
    EXPECT_EQ(wrong, 0u) << c.Passes << " passes";
  }
}

// In a fresh process of one thread (a scenario: the pool's limit holds from its first use), the
// one cache meets more distinct texts than it holds and stops looking them up midway, and the
// scores that come after still count among the distinct ones; the order stays a plain stable
// sort's. Gives 0 when it does.
int RankOnOneThread(const std::vector<std::string>&) {
  // A key missing from the distinct scores would keep its lookup going: fail, never hang.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(9);
  }).detach();
  LimitWorkers(1);
  test::TScratchDir dir;
  std::vector<std::string> texts(300000);
  std::vector<double> values(texts.size());
  std::vector<int32_t> expected(texts.size());
  // 35,000 distinct scores in the first half, 2,500 new ones only after the lookups stopped:
  // 37,500 in all, as many as are counted for 300,000 lines.
  for (size_t i = 0; i < texts.size(); ++i) {
    const size_t value = i < texts.size() / 2 ? i * 7919 % 35000 : 35000 + i % 2500;
    texts[i] = std::to_string(static_cast<int>(value) - 9000);
    values[i] = std::strtod(texts[i].c_str(), nullptr);
    expected[i] = static_cast<int32_t>(i + 1);
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [&](int32_t a, int32_t b) { return values[a - 1] > values[b - 1]; });
  return Rank(texts) == expected ? 0 : 1;
}

const test::TScenarioRegistration OneThread("ranking-on-one-thread", RankOnOneThread);

TEST(RankingOnOneThread, ManyDistinctTextsRankAsAStableSort) {
  EXPECT_EQ(test::RunScenario("ranking-on-one-thread", {}), 0);
}

}  // namespace
}  // namespace resort
