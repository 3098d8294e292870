// The three-way text merge against the real `git merge-file -p --diff3`: the same inputs must
// give the same bytes and the same conflict count, on hand-picked cases and on a generated
// corpus (DRAV_MERGE3_CORPUS_CASES and DRAV_MERGE3_CORPUS_SEED run a longer or other corpus).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drav_revision/merge/merge3.h"
#include "drav_test/git_peer.h"
#include "drav_test/temp_dir.h"

namespace {

using drav_revision::merge::Merge3Labels;
using drav_revision::merge::merge3_text;

// What git printed and how many conflicts it counted, in the shape that merge3_text's result is
// compared with.
struct GitMerge {
  std::string text;
  int conflicts = 0;
};

// Runs git on three files in a directory that lives as long as this object. Each run overwrites
// the files of the one before, so one object serves a whole corpus but not two runs at once.
class GitMergeFile {
 public:
  // Nothing when git cannot be started.
  std::optional<GitMerge> run(const std::string& base, const std::string& mine, const std::string& theirs) {
    write(dir_.path() / "base", base);
    write(dir_.path() / "mine", mine);
    write(dir_.path() / "theirs", theirs);
    // git takes the files as mine, base, theirs, and the labels in that same order, unlike run's
    // own parameters. With -p the result goes to standard output and the mine file stays as it
    // was; --diff3 adds the base section to each conflict.
    const drav_test::GitRun run = drav_test::run_git({"merge-file", "-p", "--diff3", "-L", "ours", "-L", "original",
                                                      "-L", "theirs", (dir_.path() / "mine").string(),
                                                      (dir_.path() / "base").string(), (dir_.path() / "theirs").string()});
    // merge-file exits with the number of conflicts, so a non-zero status is not a failure by
    // itself. Its negative error results arrive as 128 or more.
    if (run.status < 0 || run.status == 127 || run.status >= 128) return std::nullopt;
    return GitMerge{run.out, run.status};
  }

 private:
  // Binary output, because a translated line ending would change the very bytes under comparison.
  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  drav_test::TempDir dir_{"merge3-git"};
};

// Merges three equal files as a probe, which needs git to start and to know merge-file.
bool git_available() {
  GitMergeFile git;
  return git.run("a\n", "a\n", "a\n").has_value();
}

// Makes line endings visible in failure reports: a CRLF prints as \r\n followed by a real line
// break, so texts that differ only in their endings can be told apart.
std::string show(const std::string& bytes) {
  std::string shown;
  for (char c : bytes) {
    if (c == '\r') shown += "\\r";
    else if (c == '\n') shown += "\\n\n";
    else shown += c;
  }
  return shown;
}

// Compares one case with git; a mismatch reports the three inputs.
void expect_same_as_git(GitMergeFile& git, const std::string& base, const std::string& mine,
                        const std::string& theirs, const std::string& name) {
  const auto expected = git.run(base, mine, theirs);
  // A fatal assertion only returns from this helper. The calling loop goes on unless it checks for
  // failures itself.
  ASSERT_TRUE(expected.has_value()) << "git merge-file did not run";
  const auto merged = merge3_text(base, mine, theirs);
  EXPECT_EQ(merged.text, expected->text) << name << "\n--- base:\n" << show(base) << "--- mine:\n" << show(mine)
                                         << "--- theirs:\n" << show(theirs) << "--- git:\n" << show(expected->text)
                                         << "--- ours:\n" << show(merged.text);
  EXPECT_EQ(static_cast<int>(merged.conflicts), std::min(expected->conflicts, 127)) << name;
}

// For the tests that need git. A skip in SetUp keeps the test body from running, while the plain
// Merge3Text tests below run without git.
class Merge3TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!git_available()) GTEST_SKIP() << "git is not installed";
  }
};

struct HandCase {
  const char* name;
  const char* base;
  const char* mine;
  const char* theirs;
  int conflicts;
};

const HandCase kHandCases[] = {
    {"different lines edited", "a\nb\nc\nd\ne\n", "A\nb\nc\nd\ne\n", "a\nb\nc\nd\nE\n", 0},
    {"same line edited differently", "a\nb\nc\n", "a\nB\nc\n", "a\nX\nc\n", 1},
    {"same edit on both sides", "a\nb\nc\n", "a\nB\nc\n", "a\nB\nc\n", 0},
    {"adjacent lines edited", "a\nb\nc\nd\n", "a\nB\nc\nd\n", "a\nb\nC\nd\n", 1},
    {"one side deletes what the other edits", "a\nb\nc\n", "a\nc\n", "a\nB\nc\n", 1},
    {"both append different lines", "a\n", "a\nm\n", "a\nt\n", 1},
    {"missing final newline on mine", "a\nb\n", "a\nB", "a\nb\nc\n", 1},
    {"missing final newline everywhere", "a\nb", "A\nb", "a\nB", 1},
    {"newline only added at the end", "a\nb", "a\nb\n", "x\na\nb", 0},
    {"empty base, both add", "", "m\n", "t\n", 1},
    {"empty base, same add", "", "x\ny\n", "x\ny\n", 0},
    {"everything deleted on one side", "a\nb\n", "", "a\nb\nc\n", 1},
    {"all three empty", "", "", "", 0},
    {"only theirs changed", "a\nb\n", "a\nb\n", "a\nB\nc\n", 0},
    {"CRLF conflict", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n", "a\r\nX\r\nc\r\n", 1},
    {"CRLF clean merge", "a\r\nb\r\nc\r\nd\r\n", "A\r\nb\r\nc\r\nd\r\n", "a\r\nb\r\nc\r\nD\r\n", 0},
    {"CRLF mine, LF theirs", "a\r\nb\r\n", "a\r\nB\r\n", "a\nX\n", 1},
    {"CRLF without final ending", "a\r\nb", "a\r\nB", "a\r\nX", 1},
    {"repeated lines slide", "x\nx\nx\ny\n", "x\nx\ny\n", "x\nx\nx\nx\ny\n", 1},
    {"blank line groups", "a\n\nb\n\nc\n", "a\n\nb\n\nB\n\nc\n", "a\n\nC\n\nc\n", 0},
};

TEST_F(Merge3TextTest, HandPickedCasesMatchGit) {
  GitMergeFile git;
  for (const HandCase& c : kHandCases) {
    expect_same_as_git(git, c.base, c.mine, c.theirs, c.name);
    EXPECT_EQ(static_cast<int>(merge3_text(c.base, c.mine, c.theirs).conflicts), c.conflicts) << c.name;
  }
}

// Random line edits on both sides of a base drawn from a small vocabulary (so that lines repeat
// and edits overlap, touch and coincide), with missing final newlines, empty files and CRLF.
class CorpusGenerator {
 public:
  // The seed fixes the whole sequence of cases within one standard library. How
  // uniform_int_distribution maps the generator's output is left to the implementation, so another
  // library can give other cases for the same seed.
  explicit CorpusGenerator(unsigned seed) : rng_(seed) {}

  struct Case {
    std::string base, mine, theirs;
  };

  Case next() {
    // Twenty equally likely shapes: 0 is an empty base, 1 to 16 have up to 14 lines, and 17 to 19
    // have 40 to 400. Every later pick depends on those before it, so adding or reordering a pick
    // changes all the cases that follow for a given seed.
    const int shape = pick(0, 19);
    std::vector<std::string> base;
    const int size = shape == 0 ? 0 : (shape < 17 ? pick(1, 14) : pick(40, 400));
    const int vocabulary = shape >= 17 ? pick(2, 40) : pick(2, 9);
    for (int i = 0; i < size; ++i) base.push_back(word(vocabulary));
    if (shape == 19 && pick(0, 3) == 0) {
      // Sides unrelated to the base: edit costs far beyond the search's cut-offs.
      Case c{join(base, false), join(random_lines(pick(300, 1500), vocabulary), false),
             join(random_lines(pick(300, 1500), vocabulary), false)};
      return c;
    }
    std::vector<std::string> mine = edit(base, vocabulary, shape >= 17);
    // Shapes 1, 6, 11 and 16 give both sides the same text, the case of identical edits. Otherwise
    // each side is edited independently, and since edit may make no edits, a side can also equal
    // the base.
    std::vector<std::string> theirs = shape % 5 == 1 ? mine : edit(base, vocabulary, shape >= 17);
    const bool crlf = pick(0, 5) == 0;
    // Only mine gets CRLF here, so that almost every one of its lines differs from the base in the
    // ending alone.
    const bool mixed_crlf = !crlf && pick(0, 11) == 0;
    Case c{join(base, crlf), join(mine, crlf || mixed_crlf), join(theirs, crlf)};
    // Missing final newlines, on any side.
    for (std::string* text : {&c.base, &c.mine, &c.theirs})
      if (!text->empty() && pick(0, 6) == 0) {
        text->pop_back();
        // After the line feed is gone, a CRLF text ends in a lone carriage return. Half of the
        // time that is dropped too, so both forms of an unfinished last line occur.
        if (crlf && !text->empty() && text->back() == '\r' && pick(0, 1) == 0) text->pop_back();
      }
    return c;
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  // A vocabulary of n gives n + 1 different lines, one of them blank. Small values make lines
  // repeat, which leaves several equally short ways to align two texts.
  std::string word(int vocabulary) {
    const int w = pick(0, vocabulary);
    if (w == 0) return "";
    return "line " + std::to_string(w);
  }

  std::vector<std::string> random_lines(int count, int vocabulary) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(word(vocabulary));
    return lines;
  }

  std::vector<std::string> edit(const std::vector<std::string>& base, int vocabulary, bool large) {
    std::vector<std::string> out = base;
    const int edits = large ? pick(0, 60) : pick(0, 4);
    for (int e = 0; e < edits; ++e) {
      const int op = pick(0, 2);
      // May equal the size, which means the end of the text: valid for an insertion, but moved
      // back by one for a deletion or replacement.
      const int at = pick(0, static_cast<int>(out.size()));
      const int length = pick(1, large ? 8 : 3);
      if (op == 0 || out.empty()) {  // insert
        // The position stays the same for the whole run, so later words land in front of earlier
        // ones. The larger vocabulary also brings in lines that the base cannot contain.
        for (int k = 0; k < length; ++k)
          out.insert(out.begin() + std::min<int>(at, static_cast<int>(out.size())), word(vocabulary + 3));
      } else if (op == 1) {  // delete
        const int from = std::min<int>(at, static_cast<int>(out.size()) - 1);
        // The end is cut off at the size. With 5 lines, at 5 and length 3, from becomes 4 and only
        // the last line goes.
        out.erase(out.begin() + from, out.begin() + std::min<int>(from + length, static_cast<int>(out.size())));
      } else {  // replace
        const int from = std::min<int>(at, static_cast<int>(out.size()) - 1);
        // The trailing quote makes a replaced line differ from every line that word alone can
        // give, so it is a real change even when the same word is drawn.
        for (int k = from; k < std::min<int>(from + length, static_cast<int>(out.size())); ++k)
          out[static_cast<std::size_t>(k)] = word(vocabulary + 3) + "'";
      }
    }
    return out;
  }

  // Ends every line, the last one too; next removes final endings afterwards. No lines give an
  // empty text.
  std::string join(const std::vector<std::string>& lines, bool crlf) {
    std::string text;
    for (const auto& line : lines) {
      text += line;
      text += crlf ? "\r\n" : "\n";
    }
    return text;
  }

  std::mt19937 rng_;
};

unsigned env_number(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return value && *value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

TEST_F(Merge3TextTest, GeneratedCorpusMatchesGit) {
  const unsigned seed = env_number("DRAV_MERGE3_CORPUS_SEED", 20261218);
  const unsigned cases = env_number("DRAV_MERGE3_CORPUS_CASES", 600);
  CorpusGenerator generator(seed);
  GitMergeFile git;
  // Stops at the first case that differs, since each report prints whole texts. The seed and case
  // number in its name are enough to generate that case again.
  for (unsigned i = 0; i < cases && !HasFailure(); ++i) {
    const auto c = generator.next();
    expect_same_as_git(git, c.base, c.mine, c.theirs, "seed " + std::to_string(seed) + " case " + std::to_string(i));
  }
}

// The labels are given as base, mine, theirs, but the markers show mine first and the base in the
// middle. A label left empty falls back to its default by itself, as the row with only HEAD shows.
TEST(Merge3Text, LabelsNameTheMarkerLines) {
  struct Row {
    Merge3Labels labels;
    const char* expected;
  };
  const Row rows[] = {
      {{}, "<<<<<<< ours\nB\n||||||| original\nb\n=======\nX\n>>>>>>> theirs\n"},
      {{"base.txt", "mine.txt", "theirs.txt"},
       "<<<<<<< mine.txt\nB\n||||||| base.txt\nb\n=======\nX\n>>>>>>> theirs.txt\n"},
      {{std::nullopt, "HEAD", std::nullopt}, "<<<<<<< HEAD\nB\n||||||| original\nb\n=======\nX\n>>>>>>> theirs\n"},
  };
  for (const Row& row : rows) {
    const auto merged = merge3_text("b\n", "B\n", "X\n", row.labels);
    EXPECT_EQ(merged.text, row.expected);
    EXPECT_TRUE(merged.conflicted());
  }
}

// The first line is content that equals a default marker. With the label m it would turn into
// "<<<<<<< m" if labels were put in by replacing text in the finished result. The unchanged line k
// keeps the two edits apart, so the merge is clean.
TEST(Merge3Text, ContentLookingLikeMarkersIsNotRelabelled) {
  const std::string base = "<<<<<<< ours\nb\nk\nz\n";
  const auto merged = merge3_text(base, "<<<<<<< ours\nB\nk\nz\n", "<<<<<<< ours\nb\nk\nZ\n", {"o", "m", "t"});
  EXPECT_EQ(merged.text, "<<<<<<< ours\nB\nk\nZ\n");
  EXPECT_FALSE(merged.conflicted());
}

TEST(Merge3Text, BytesThatAreNotUtf8PassThroughUnchanged) {
  const std::string base = "caf\xe9\nb\n\xff\xfe\n";
  const std::string mine = "caf\xe9\nB\n\xff\xfe\n";
  // The space after \x80 also ends the escape. A hex escape takes every hex digit that follows, so
  // an e directly behind it would become part of the number.
  const std::string theirs = "caf\xe9\nb\n\xff\xfe\n\x80 end\n";
  const auto merged = merge3_text(base, mine, theirs);
  EXPECT_FALSE(merged.conflicted());
  EXPECT_EQ(merged.text, "caf\xe9\nB\n\xff\xfe\n\x80 end\n");
}

}  // namespace
