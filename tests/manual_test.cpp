// The manual lists every line a run can print: each format that src/ hands to Report has an
// entry under DIAGNOSTICS in docs/resort.1, and each entry there is a line that src/ can print.
// Read from the sources themselves, so that a line added without its entry fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace resort {
namespace {

namespace fs = std::filesystem;

const fs::path SourceRoot = RESORT_SOURCE_DIR;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsIdentifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Where the string or character literal that starts at `at` ends (just past its quote).
size_t LiteralEnd(const std::string& text, size_t at) {
  const char quote = text[at];
  size_t i = at + 1;
  while (i < text.size() && text[i] != quote) i += text[i] == '\\' ? 2 : 1;
  return std::min(i + 1, text.size());
}

// The text with its comments blanked out (line breaks kept, for line numbers).
std::string WithoutComments(const std::string& text) {
  std::string out = text;
  for (size_t i = 0; i < out.size();) {
    if (out[i] == '"' || out[i] == '\'') {
      i = LiteralEnd(out, i);
    } else if (out.compare(i, 2, "//") == 0) {
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
    } else if (out.compare(i, 2, "/*") == 0) {
      const size_t end = std::min(out.find("*/", i + 2), out.size() - 2) + 2;
      for (; i < end; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
    } else {
      ++i;
    }
  }
  return out;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Where the bracket at `open` is closed (the index of its partner), literals skipped.
size_t ClosingBracket(const std::string& text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = LiteralEnd(text, i) - 1;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == ')' || c == ']' || c == '}') && --depth == 0) {
      return i;
    }
  }
  return std::string::npos;
}

// The arguments between the parentheses at `open` and its partner, split at the top level.
std::vector<std::string> ArgumentsAt(const std::string& text, size_t open, size_t close) {
  std::vector<std::string> arguments;
  size_t start = open + 1;
  for (size_t i = open + 1; i < close; ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = LiteralEnd(text, i) - 1;
    } else if (c == '(' || c == '[' || c == '{') {
      i = ClosingBracket(text, i);
    } else if (c == ',') {
      arguments.push_back(Trimmed(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  arguments.push_back(Trimmed(text.substr(start, close - start)));
  return arguments;
}

// The value of an expression made of string literals alone ("a" "b"), or false.
bool LiteralValue(const std::string& expression, std::string* value) {
  value->clear();
  size_t i = 0;
  for (;;) {
    while (i < expression.size() && std::isspace(static_cast<unsigned char>(expression[i]))) ++i;
    if (i == expression.size()) return !value->empty() || expression.find('"') != std::string::npos;
    if (expression[i] != '"') return false;
    const size_t end = LiteralEnd(expression, i);
    for (size_t k = i + 1; k + 1 < end; ++k) {
      if (expression[k] != '\\') {
        value->push_back(expression[k]);
        continue;
      }
      const char escaped = expression[++k];
      value->push_back(escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped);
    }
    i = end;
  }
}

struct TSourceFile {
  std::string Name;  // relative to the source root
  std::string Text;  // without comments
};

std::vector<TSourceFile> SourceFiles() {
  std::vector<TSourceFile> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(SourceRoot / "src")) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
    files.push_back({fs::relative(entry.path(), SourceRoot).generic_string(),
                     WithoutComments(ReadText(entry.path()))});
  }
  std::sort(files.begin(), files.end(),
            [](const TSourceFile& a, const TSourceFile& b) { return a.Name < b.Name; });
  return files;
}

struct TCall {
  std::string Where;  // file:line
  std::vector<std::string> Arguments;
};

// Every call of the function `name` in the file: not its declaration or definition, which
// follow a type.
std::vector<TCall> CallsOf(const TSourceFile& file, const std::string& name) {
  std::vector<TCall> calls;
  for (size_t at = file.Text.find(name); at != std::string::npos;
       at = file.Text.find(name, at + 1)) {
    const size_t after = at + name.size();
    if ((at > 0 && IsIdentifierChar(file.Text[at - 1])) ||
        (after < file.Text.size() && IsIdentifierChar(file.Text[after]))) {
      continue;
    }
    const size_t open = file.Text.find_first_not_of(" \t\r\n", after);
    if (open == std::string::npos || file.Text[open] != '(') continue;
    const std::string before =
        Trimmed(file.Text.substr(at >= 16 ? at - 16 : 0, at >= 16 ? 16 : at));
    if (before.size() >= 4 && before.compare(before.size() - 4, 4, "void") == 0) continue;
    const size_t close = ClosingBracket(file.Text, open);
    if (close == std::string::npos) continue;
    const int line =
        1 + static_cast<int>(std::count(file.Text.begin(), file.Text.begin() + at, '\n'));
    calls.push_back({file.Name + ":" + std::to_string(line), ArgumentsAt(file.Text, open, close)});
  }
  return calls;
}

// The string literals that the definitions of the function `name` return.
std::vector<std::string> ReturnedLiterals(const std::vector<TSourceFile>& files,
                                          const std::string& name) {
  std::vector<std::string> literals;
  const std::regex definition("char\\s*\\*\\s*" + name + "\\s*\\(");
  const std::regex literal("\"(?:[^\"\\\\]|\\\\.)*\"");
  for (const TSourceFile& file : files) {
    for (std::sregex_iterator it(file.Text.begin(), file.Text.end(), definition), end; it != end;
         ++it) {
      const size_t close = ClosingBracket(file.Text, it->position() + it->length() - 1);
      const size_t body = file.Text.find_first_not_of(" \t\r\n", close + 1);
      if (body == std::string::npos || file.Text[body] != '{') continue;  // a declaration
      const std::string text = file.Text.substr(body, ClosingBracket(file.Text, body) - body);
      for (size_t at = text.find("return"); at != std::string::npos;
           at = text.find("return", at + 1)) {
        // Each literal of the returned expression (a literal, or a choice between literals).
        const std::string expression = text.substr(at, text.find(';', at) - at);
        std::string joined;
        for (std::sregex_iterator lit(expression.begin(), expression.end(), literal), none;
             lit != none; ++lit) {
          // Literals side by side are one string.
          const size_t next = lit->position() + lit->length();
          std::string value;
          LiteralValue(lit->str(), &value);
          joined += value;
          const size_t following = expression.find_first_not_of(" \t\r\n", next);
          if (following == std::string::npos || expression[following] != '"') {
            literals.push_back(joined);
            joined.clear();
          }
        }
      }
    }
  }
  return literals;
}

std::string EscapedForRegex(const std::string& text) {
  static const std::string special = "\\^$.|?*+()[]{}";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A printf format as a pattern of the lines it makes: each conversion stands for any text, none
// too (a %s may print nothing).
std::string PatternOf(const std::string& format) {
  static const std::regex conversion(
      "%[-+ #0]*(\\*|[0-9]+)?(\\.(\\*|[0-9]+))?"
      "(hh|h|ll|l|j|z|t|L)?([diouxXeEfFgGaAcsp%])");
  std::string pattern;
  size_t from = 0;
  for (std::sregex_iterator it(format.begin(), format.end(), conversion), end; it != end; ++it) {
    pattern += EscapedForRegex(format.substr(from, it->position() - from));
    from = it->position() + it->length();
    if ((*it)[5] == "%") {
      pattern += "%";
      continue;
    }
    pattern += "(.*)";
  }
  return pattern + EscapedForRegex(format.substr(from));
}

// What the manual must list for one Report call: a pattern that one of its entries matches.
struct TExpectedLine {
  std::string Where;
  std::string Shown;    // the format, or the text a "%s" format prints
  std::string Pattern;  // what a whole entry matches; empty when the call cannot be checked
};

// The lines of every Report call in src/. A format that is a single %s prints its argument:
// the system's error text (ErrorText, TError::GetText), which the manual lists as "error", or
// the literals that the function named there returns, each of which is a line of its own.
std::vector<TExpectedLine> ExpectedLines(const std::vector<TSourceFile>& files) {
  std::vector<TExpectedLine> lines;
  for (const TSourceFile& file : files) {
    for (const TCall& call : CallsOf(file, "Report")) {
      std::string format;
      if (call.Arguments.size() < 2 || !LiteralValue(call.Arguments[1], &format)) {
        lines.push_back({call.Where, call.Arguments.size() < 2 ? "" : call.Arguments[1], ""});
        continue;
      }
      if (format != "%s") {
        lines.push_back({call.Where, format, PatternOf(format)});
        continue;
      }
      const std::string argument = call.Arguments.size() > 2 ? call.Arguments[2] : "";
      if (argument.find("ErrorText") != std::string::npos ||
          argument.find("GetText") != std::string::npos) {
        lines.push_back({call.Where, "%s of " + argument, "error"});
        continue;
      }
      bool found = false;
      static const std::regex called("([A-Za-z_][A-Za-z_0-9]*)\\s*\\(");
      for (std::sregex_iterator it(argument.begin(), argument.end(), called), end; it != end;
           ++it) {
        for (const std::string& text : ReturnedLiterals(files, (*it)[1])) {
          lines.push_back({call.Where, text, EscapedForRegex(text)});
          found = true;
        }
      }
      if (!found) lines.push_back({call.Where, "%s of " + argument, ""});
    }
  }
  return lines;
}

// The words of a roff line as they read: font macros and escapes removed, quotes undone.
std::string RoffText(std::string line) {
  if (line.rfind(".ie ", 0) == 0 || line.rfind(".if ", 0) == 0) {
    // The condition, then the line it governs.
    const size_t condition = line.find_first_not_of(' ', 4);
    const size_t rest = line.find(' ', condition);
    return rest == std::string::npos ? "" : RoffText(Trimmed(line.substr(rest)));
  }
  if (line.rfind(".el ", 0) == 0) return RoffText(Trimmed(line.substr(4)));
  if (!line.empty() && line[0] == '.') {
    const size_t space = line.find(' ');
    const std::string macro = line.substr(1, space == std::string::npos ? space : space - 1);
    static const std::vector<std::string> fonts = {"B",  "I",  "BI", "IB", "BR",
                                                   "RB", "IR", "RI", "SM", "SB"};
    if (std::find(fonts.begin(), fonts.end(), macro) == fonts.end()) return "";
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (size_t i = space == std::string::npos ? line.size() : space + 1; i < line.size(); ++i) {
      if (line[i] == '"') {
        quoted = !quoted;
      } else if (line[i] == ' ' && !quoted) {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word.push_back(line[i]);
      }
    }
    if (!word.empty()) words.push_back(word);
    // B and I join their words with spaces; the others alternate fonts without one.
    const std::string glue = macro.size() == 1 || macro[0] == 'S' ? " " : "";
    line.clear();
    for (size_t i = 0; i < words.size(); ++i) line += (i ? glue : "") + words[i];
  }
  static const std::regex font("\\\\f(\\[[A-Z]*\\]|\\([A-Z]{2}|[A-Z])");
  line = std::regex_replace(line, font, "");
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out.push_back(line[i]);
      continue;
    }
    const char escaped = line[++i];
    if (escaped == '-') out.push_back('-');
    if (escaped == 'e') out.push_back('\\');
    if (escaped == ' ' || escaped == '~') out.push_back(' ');
    // \c joins lines and \& is nothing: neither shows.
  }
  return out;
}

struct TManualEntry {
  int Line;
  std::string Text;
};

// The tags of the manual's DIAGNOSTICS: the line after each .TP or .TQ, as it reads.
std::vector<TManualEntry> ManualEntries() {
  std::vector<TManualEntry> entries;
  std::ifstream in(SourceRoot / "docs" / "resort.1");
  std::string line;
  bool inside = false;
  bool tag = false;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.rfind(".SH", 0) == 0) {
      inside = Trimmed(line.substr(3)) == "DIAGNOSTICS";
      continue;
    }
    if (!inside) continue;
    if (tag) entries.push_back({number, RoffText(line)});
    tag = line == ".TP" || line == ".TQ";
  }
  return entries;
}

TEST(Manual, ListsEveryLineThatTheSourcesReport) {
  const std::vector<TExpectedLine> lines = ExpectedLines(SourceFiles());
  const std::vector<TManualEntry> entries = ManualEntries();
  for (const TExpectedLine& expected : lines) {
    if (expected.Pattern.empty()) {
      ADD_FAILURE() << expected.Where << ": the line of \"" << expected.Shown
                    << "\" cannot be checked against the manual: give Report a literal format";
      continue;
    }
    const std::regex pattern(expected.Pattern);
    const bool listed = std::any_of(entries.begin(), entries.end(), [&](const TManualEntry& e) {
      return std::regex_match(e.Text, pattern);
    });
    EXPECT_TRUE(listed) << expected.Where << ": the line \"" << expected.Shown
                        << "\" has no entry under DIAGNOSTICS in docs/resort.1";
  }
}

TEST(Manual, ListsNoLineThatTheSourcesDoNotReport) {
  const std::vector<TExpectedLine> lines = ExpectedLines(SourceFiles());
  for (const TManualEntry& entry : ManualEntries()) {
    const bool reported = std::any_of(lines.begin(), lines.end(), [&](const TExpectedLine& e) {
      return !e.Pattern.empty() && std::regex_match(entry.Text, std::regex(e.Pattern));
    });
    EXPECT_TRUE(reported) << "docs/resort.1:" << entry.Line << ": the entry \"" << entry.Text
                          << "\" is a line that no Report call in src/ prints";
  }
}

// The reading above finds what it must: a check that finds nothing would pass on anything.
TEST(Manual, TheReadingOfSourcesAndManualFindsKnownLines) {
  const std::vector<TExpectedLine> lines = ExpectedLines(SourceFiles());
  auto has_line = [&](const std::string& shown) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const TExpectedLine& e) { return e.Shown == shown; });
  };
  EXPECT_TRUE(has_line("line %u ends with LF alone"));
  EXPECT_TRUE(has_line("is a symbolic link"));
  EXPECT_TRUE(has_line("is a mount point"));  // through the function that a "%s" names
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const TExpectedLine& e) { return e.Pattern == "error"; }));
  const std::vector<TManualEntry> entries = ManualEntries();
  auto has_entry = [&](const std::string& text) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const TManualEntry& e) { return e.Text == text; });
  };
  EXPECT_TRUE(has_entry("line N ends with LF alone"));
  EXPECT_TRUE(has_entry("error; the next run completes the replacement"));
  EXPECT_TRUE(has_entry("is immutable or append-only (chattr -i -a removes that)"));
}

}  // namespace
}  // namespace resort
