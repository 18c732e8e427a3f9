// Writes five aligned statistics tables of N players into DIR/quorel/stat/, shaped like a real
// game's: names up to about 40 bytes, scores in mixed decimal forms with many ties, counts.
// With "distinct", every score differs and is written in a long exponent form instead: the
// ranking's worst case. With "fivepercent", the scores take about N / 20 distinct values, in
// the same mixed forms as the ties: too many for the counting of few distinct scores at a
// million players. With "many", the scores take many distinct values over a wide range (about
// 150,000 at a million players, more than the counting of few distinct scores takes), each
// written in one of several forms chosen player by player, so that a value has one to four texts
// (about 260,000 distinct texts at a million players): more texts than a cache of converted
// texts holds. With LONG, the name of the player in the middle is LONG bytes long instead;
// everything else stays as without it.
//   generate N DIR [SEED] [ties|distinct|fivepercent|many] [LONG]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

std::string Name(std::mt19937_64& random) {
  static const char* const syllables[] = {"ka",  "lor", "en",  "thi", "mar", "os",  "vel", "dra",
                                          "wyn", "ul",  "bre", "ic",  "sa",  "nor", "ith", "qu"};
  std::string name;
  int parts = 3 + static_cast<int>(random() % 6);
  for (int i = 0; i < parts; ++i) name += syllables[random() % 16];
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  if (random() % 2 == 0) name += " the " + std::string(syllables[random() % 16]) + "ish";
  if (random() % 3 == 0) name += " of " + std::string(syllables[random() % 16]) + "holm";
  return name.substr(0, 40);
}

// Scores cluster, so that many players tie; the forms vary as a game's do.
std::string Score(std::mt19937_64& random) {
  long value = static_cast<long>(random() % 4000) - 200;
  char text[32];
  switch (random() % 8) {
    case 0:
      std::snprintf(text, sizeof text, "%ld.5", value);
      break;
    case 1:
      std::snprintf(text, sizeof text, "%.1fe+03", value / 1000.0);
      break;
    case 2:
      std::snprintf(text, sizeof text, "%ld.25", value / 10);
      break;
    default:
      std::snprintf(text, sizeof text, "%ld", value);
  }
  return text;
}

// One of `values` scores (about N / 20 of them): values apart by 1, in one of the forms of Score
// chosen by the value, so that each value has one text.
std::string FivePercentScore(std::mt19937_64& random, long values) {
  const long value = static_cast<long>(random() % static_cast<unsigned long>(values)) - 200;
  char text[40];
  switch ((value + 200) % 4) {
    case 0:
      std::snprintf(text, sizeof text, "%ld.5", value / 4);
      break;
    case 1:
      std::snprintf(text, sizeof text, "%.4fe+03", value / 4000.0);
      break;
    case 2:
      std::snprintf(text, sizeof text, "%ld.25", value / 4);
      break;
    default:
      std::snprintf(text, sizeof text, "%ld", value / 4);
  }
  return text;
}

// One of about 3 N / 20 values over a wide range (multiples of 67 from -200,000, every fifth
// with a half), in a form chosen for this player: mostly the plain one (`1234`, `1234.5`), else
// with a trailing zero (`1234.0`, `1234.50`), a plus sign (`+1234`; `-1234.00` below zero) or
// an exponent that keeps every digit (`1.2345000e+03`).
std::string ManyScore(std::mt19937_64& random, long values) {
  const long index = static_cast<long>(random() % static_cast<unsigned long>(values));
  const long whole = index * 67 - 200000;
  const bool half = index % 5 == 0;
  const double value = static_cast<double>(whole) + (half ? 0.5 : 0.0);
  char text[40];
  const unsigned form = static_cast<unsigned>(random() % 200);
  if (form < 176) {
    std::snprintf(text, sizeof text, half ? "%.1f" : "%.0f", value);
  } else if (form < 190) {
    std::snprintf(text, sizeof text, half ? "%.2f" : "%.1f", value);
  } else if (form < 197 && value >= 0) {
    std::snprintf(text, sizeof text, half ? "+%.1f" : "+%.0f", value);
  } else if (form < 197) {
    std::snprintf(text, sizeof text, half ? "%.3f" : "%.2f", value);
  } else {
    std::snprintf(text, sizeof text, "%.8e", value);
  }
  return text;
}

// A score unlike every other, in the longest form: 16 significant digits and an exponent.
std::string DistinctScore(std::mt19937_64& random, long k) {
  char text[40];
  const double value = (static_cast<double>(random() % 4000000) - 200000.0) + k * 1e-7;
  std::snprintf(text, sizeof text, "%.15e", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: generate N DIR [SEED] [ties|distinct|fivepercent|many] [LONG]\n");
    return 2;
  }
  long players = std::atol(argv[1]);
  std::string stat = std::string(argv[2]) + "/quorel/stat/";
  std::mt19937_64 random(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1);
  const std::string kind = argc > 4 ? argv[4] : "ties";
  const bool distinct = kind == "distinct";
  const long values = kind == "fivepercent" ? std::max(players / 20, 1L) : 0;
  const long many = kind == "many" ? std::max(players * 3 / 20, 1L) : 0;
  const size_t long_name = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 0;
  const char* names[] = {"winners.txt", "scores.txt", "modscore.txt", "numgames.txt", "winnum.txt"};
  FILE* files[5];
  for (int i = 0; i < 5; ++i) {
    files[i] = std::fopen((stat + names[i]).c_str(), "wb");
    if (!files[i]) {
      std::perror((stat + names[i]).c_str());
      return 1;
    }
  }
  for (long k = 0; k < players; ++k) {
    long games = 1 + static_cast<long>(random() % 500);
    std::string name = Name(random);
    if (long_name > 0 && k == players / 2) {
      // From a generator of its own, so that the other players stay as they are without it.
      std::mt19937_64 other(7);
      std::string piece;
      while (piece.size() < 4096) piece += Name(other) + " of ";
      name.clear();
      name.reserve(long_name);
      while (name.size() < long_name) name += piece;
      name.resize(long_name);
    }
    std::fprintf(files[0], "%s\r\n", name.c_str());
    const std::string score = distinct ? DistinctScore(random, k)
                              : values ? FivePercentScore(random, values)
                              : many   ? ManyScore(random, many)
                                       : Score(random);
    std::fprintf(files[1], "%s\r\n", score.c_str());
    std::fprintf(files[2], "%s\r\n", Score(random).c_str());
    std::fprintf(files[3], "%ld\r\n", games);
    std::fprintf(files[4], "%ld\r\n", static_cast<long>(random() % (games + 1)));
  }
  for (FILE* file : files) {
    if (std::fclose(file) != 0) return 1;
  }
  return 0;
}
