// The file query and export calls through the public header on real working trees: unified
// diffs checked hunk for hunk against the system's `diff -u`, binary files, content hashes
// checked against `b3sum` and against the addresses the store gives, the history of a file
// across a move, file info against the disk, dumps of stored objects, writing a stored file out
// (and the destinations refused), and obliterating content for good.
#include "file_call_support.h"

#include <gtest/gtest.h>
#include "drav_test/command_output.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace {

using namespace file_test;

// Copies the bytes out of the event by length, so a test can use the text after the callback has
// ended. An empty string never has its pointer read.
std::string str(const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); }
// Writes two lowercase digits per byte, high half first, so 0x0a becomes "0a". A 32-byte hash
// gives 64 digits, the form `b3sum` prints.
std::string hex(const std::uint8_t *bytes, std::size_t n) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

struct Diffed {
  std::string path, text;
  // 0 for a file on both sides, 1 for an added file and 2 for a deleted one, as the diff tests
  // check.
  std::int32_t change;
};
struct History {
  std::string path, address;
  std::uint64_t number, size;
  std::uint32_t action;
};

// Every event of the file calls a test looks at, copied out of the callback.
struct Calls {
  std::mutex mu;
  std::vector<std::uint32_t> kinds;
  std::vector<Diffed> diffs;
  std::vector<std::pair<std::string, std::string>> hashes;  // path, hash
  // Filled together with `hashes`, so the same index names the same file in both.
  std::vector<std::uint64_t> hash_sizes;
  std::vector<History> history;
  std::map<std::size_t, std::string> metadata_texts;  // by place in `kinds`: the text values
  // Runs in step with `info_paths`: the path of infos[i] is info_paths[i], since the path inside
  // the struct is cleared.
  std::vector<DravFileInfoEventData> infos;
  std::vector<std::string> info_paths;
  std::vector<std::string> written, ignored, errors;
  std::vector<std::int32_t> codes;
  std::vector<DravFileObliterateEventData> obliterated;
  std::vector<DravFileDumpEventData> dumps;

  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<Calls *>(user_data);
    std::lock_guard guard(self->mu);
    // Logs are dropped before the push, so a place in `kinds` counts the other events alone. The
    // history tests depend on that when they look at the event right after an entry.
    if (event->kind == DRAV_EVENT_LOG) return;
    self->kinds.push_back(event->kind);
    const auto &d = event->data;
    switch (event->kind) {
      case DRAV_EVENT_FILE_DIFF: self->diffs.push_back({str(d.file_diff.path), str(d.file_diff.diff), d.file_diff.change}); break;
      case DRAV_EVENT_FILE_HASH:
        self->hashes.emplace_back(str(d.file_hash.path), hex(d.file_hash.hash, 32));
        self->hash_sizes.push_back(d.file_hash.size);
        break;
      case DRAV_EVENT_FILE_HISTORY:
        self->history.push_back({str(d.file_history.path), hex(d.file_history.address, 32),
                                 d.file_history.revision_number, d.file_history.size, d.file_history.action});
        break;
      case DRAV_EVENT_FILE_INFO: {
        // Copying the struct copies the path's pointer, not its text. The text is saved apart and
        // the pointer cleared, so that nothing reads event memory after the callback.
        DravFileInfoEventData copy = d.file_info;
        self->info_paths.push_back(str(copy.path));
        copy.path = DravString{};
        self->infos.push_back(copy);
        break;
      }
      case DRAV_EVENT_METADATA:
        // The value is a union, so the string member may be read for a string value only. This
        // event was pushed just above, which makes size() - 1 its own place: the third event gets
        // key 2.
        if (d.metadata.value_type == DRAV_METADATA_VALUE_STRING)
          self->metadata_texts[self->kinds.size() - 1] = str(d.metadata.value.string);
        break;
      case DRAV_EVENT_FILE_WRITE: self->written.push_back(str(d.file_write.path)); break;
      case DRAV_EVENT_FILE_OBLITERATE: self->obliterated.push_back(d.file_obliterate); break;
      case DRAV_EVENT_FILE_DUMP: self->dumps.push_back(d.file_dump); break;
      case DRAV_EVENT_PATH_IGNORED: self->ignored.push_back(str(d.path_ignored.path)); break;
      case DRAV_EVENT_ERROR:
        // Message and code are pushed as a pair, so error() and code() speak of the same first
        // error.
        self->errors.push_back(str(d.error.message));
        self->codes.push_back(d.error.code);
        break;
      default: break;
    }
  }
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }
  std::string error() const { return errors.empty() ? std::string() : errors.front(); }
  // Gives 0 when no error event came, so a refused call that reported nothing fails the comparison
  // with its expected code.
  std::int32_t code() const { return codes.empty() ? 0 : codes.front(); }
};

// The working tree staged and committed; the new revision's number.
std::uint64_t commit_all(Repository &repo, const std::string &message) {
  Events staged;
  // Staging the root takes in whatever changed below it, deletions included. A test therefore only
  // edits the disk before it calls this.
  EXPECT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);
  Calls events;
  std::uint64_t number = 0;
  // A small receiver of its own, because Calls does not keep the commit event. It writes the
  // revision number through a pointer to the local above, and that stays 0 if no such event comes.
  struct Commit {
    std::uint64_t *number;
    std::vector<std::string> errors;
    static void callback(const DravEvent *event, std::uint64_t user_data) {
      auto *self = reinterpret_cast<Commit *>(user_data);
      if (event->kind == DRAV_EVENT_COMMIT) *self->number = event->data.commit.revision_number;
      if (event->kind == DRAV_EVENT_ERROR) self->errors.push_back(str(event->data.error.message));
    }
  } commit{&number, {}};
  DravRevisionCommitArgs args{};
  args.message = text(message);
  // Both the receiver and the number live on this stack frame, so the callback may run only while
  // the call does. EXPECT is used because a failing ASSERT cannot return from a function with a
  // result.
  EXPECT_EQ(drav_revision_commit(&repo.globals(), &args, reinterpret_cast<std::uint64_t>(&commit), &Commit::callback), 0u)
      << (commit.errors.empty() ? "" : commit.errors[0]);
  return number;
}

// With no paths the diff covers the whole tree. With both revisions empty it compares the current
// revision with the files on disk, or, with `three_way`, takes the current revision as the source
// of the merge.
std::uint32_t file_diff(Repository &repo, Calls &calls, std::vector<std::string> paths, const std::string &source,
                        const std::string &target, std::uint32_t context, bool eol = false, bool inline_ws = false,
                        bool three_way = false) {
  // Holds the array that the arguments point into, so it must live until the call returns.
  std::vector<DravString> list = Repository::texts(paths);
  DravFileDiffArgs args{};
  args.paths = DravStringArray{list.data(), list.size()};
  args.source_revision = text(source);
  args.target_revision = text(target);
  args.context_lines = context;
  args.ignore_whitespace_eol = eol;
  args.ignore_whitespace_inline = inline_ws;
  args.diff3 = three_way;
  return drav_file_diff(&repo.globals(), &args, calls.user_data(), &Calls::callback);
}

std::string run(const std::string &command) { return drav_test::command_output(command); }

// The text after the two header lines.
std::string hunks_of(const std::string &unified) {
  // For "--- a\n+++ b\n@@ ..." the position goes from 0 to 6 to 12, and the text from "@@" on is
  // returned. The system diff puts its own file names and times in those two lines, so only the
  // rest can be compared. A text with fewer than two line feeds gives an empty string.
  std::size_t at = 0;
  for (int i = 0; i < 2 && at != std::string::npos; ++i) {
    at = unified.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? std::string() : unified.substr(at);
}

// Without a line feed find() gives npos, and substr then returns the whole text.
std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

// Text of `lines` lines of distinct words, each ending in a line feed unless `last_lf` is false.
std::string join(const std::vector<std::string> &lines, bool last_lf = true) {
  std::string out;
  // The last line alone depends on `last_lf`: {"x", "y"} gives "x\ny\n" with it and "x\ny"
  // without. An empty list gives an empty text either way.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size() || last_lf) out += '\n';
  }
  return out;
}

TEST(FileDiffCall, HunksEqualThoseOfTheSystemDiffOnAGeneratedCorpus) {
  // Distinct lines make the shortest edit script unique, so both tools must print the same
  // hunks; the cases vary the kind and spacing of edits, the ends of the file and the context.
  Repository repo;
  // The seed is fixed and the raw output is reduced with %, because the standard defines the
  // sequence of mt19937 but not that of the distributions. The corpus is thus the same with any
  // standard library. A new seed could produce a case with no edit at all, which would send no
  // diff and fail the lookup below.
  std::mt19937 random(20261218);
  struct Case {
    std::string name;
    std::string before, after;
  };
  std::vector<Case> cases;
  for (int n = 0; n < 12; ++n) {
    std::vector<std::string> old_lines, new_lines;
    // Gives 5 to 64 lines.
    const int count = 5 + static_cast<int>(random() % 60);
    for (int i = 0; i < count; ++i) old_lines.push_back("line " + std::to_string(n) + "." + std::to_string(i));
    // Numbers the inserted lines within a case, so none equals another or an old line, as the
    // argument about the unique edit script needs.
    int fresh = 0;
    for (int i = 0; i < count; ++i) {
      // Of ten values, 0 drops the line, 1 replaces it, 2 keeps it and adds one after it, and 3 to
      // 9 keep it.
      const unsigned roll = random() % 10;
      if (roll == 0) continue;  // deleted
      if (roll == 1) new_lines.push_back("new " + std::to_string(n) + "." + std::to_string(fresh++));  // replaced
      else new_lines.push_back(old_lines[i]);
      if (roll == 2) new_lines.push_back("added " + std::to_string(n) + "." + std::to_string(fresh++));
    }
    // Cases 1, 5 and 9 get a new first line, so a hunk has to begin at the top of the file.
    if (n % 4 == 1) new_lines.insert(new_lines.begin(), "head " + std::to_string(n));
    // The old text lacks its final line feed in cases 2, 5, 8 and 11 and the new text in cases 3
    // and 8. That covers a missing line feed on the old side, on the new side and on both.
    cases.push_back({"case" + std::to_string(n) + ".txt", join(old_lines, n % 3 != 2), join(new_lines, n % 5 != 3)});
  }
  cases.push_back({"one-line.txt", "alpha\n", "beta\n"});
  cases.push_back({"insert-after-5.txt", join({"a", "b", "c", "d", "e", "f", "g"}), join({"a", "b", "c", "d", "e", "X", "f", "g"})});
  cases.push_back({"no-final-lf.txt", "x\ny\nz", "x\ny\nw"});
  // A removed line that reads like a header line is printed as it is.
  cases.push_back({"header-like.txt", join({"keep", "--- original", "+++ modified", "tail"}), join({"keep", "tail"})});
  for (const auto &c : cases) repo.write(c.name, c.before);
  const std::uint64_t number = commit_all(repo, "corpus");
  // A sibling of the repository folder. Inside the working tree these files would turn up in the
  // diff as added ones.
  const std::string scratch = repo.root().string() + "/../" + repo.root().filename().string() + "-expected";
  std::filesystem::create_directories(scratch);
  for (const auto &c : cases) {
    // Comes after the commit, so the revision holds `before` and the disk holds `after`. The same
    // two texts go to the scratch folder for the system's diff.
    repo.write(c.name, c.after);
    std::ofstream(scratch + "/" + c.name + ".old", std::ios::binary) << c.before;
    std::ofstream(scratch + "/" + c.name + ".new", std::ios::binary) << c.after;
  }
  // No context gives the tightest hunks, and with more context close edits fall into one hunk, so
  // the joining of hunks is tested too.
  for (std::uint32_t context : {0u, 1u, 3u}) {
    Calls calls;
    ASSERT_EQ(file_diff(repo, calls, {}, "", "", context), 0u) << calls.error();
    std::map<std::string, Diffed> by_path;
    // Keyed by path, so this check does not rest on the order of the events, which is tested at
    // the end of the loop.
    for (const auto &d : calls.diffs) by_path[d.path] = d;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name + " with " + std::to_string(context) + " context lines");
      ASSERT_TRUE(by_path.count(c.name));
      const auto &d = by_path[c.name];
      EXPECT_EQ(d.change, 0);
      // The revision side carries "@" and the number, while the side read from disk carries the
      // bare path.
      EXPECT_EQ(first_line(d.text), "--- " + c.name + "@" + std::to_string(number));
      EXPECT_EQ(first_line(d.text.substr(d.text.find('\n') + 1)), "+++ " + c.name);
      const std::string expected = run("diff -U" + std::to_string(context) + " '" + scratch + "/" + c.name + ".old' '" +
                                       scratch + "/" + c.name + ".new'");
      EXPECT_EQ(hunks_of(d.text), hunks_of(expected));
    }
    // The working files are listed in path order.
    std::vector<std::string> order;
    for (const auto &d : calls.diffs) order.push_back(d.path);
    // The order is that of the bytes, not of the numbers: case1.txt, case10.txt, case11.txt, then
    // case2.txt, as '.' sorts before '0' and '1' before '2'.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
  // The folder lies outside the one the repository owns, so it has to be removed here.
  std::filesystem::remove_all(scratch);
}

TEST(FileDiffCall, AddedDeletedBinaryWhitespaceAndRevisionSides) {
  Repository repo;
  repo.write("gone.txt", "one\ntwo\n");
  repo.write("same.txt", "unchanged\n");
  repo.write("blank.txt", "a  b\nc\n");
  // The length 16 is given because the literal holds NUL bytes. Without it the string would end at
  // the first of them, after 8 bytes.
  repo.write("image.bin", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, '\xff'));
  const std::uint64_t first = commit_all(repo, "first");
  std::filesystem::remove(repo.root() / "gone.txt");
  repo.write("new.txt", "fresh\n");
  // Changes the run between the letters, adds blanks at the end and turns the line feed into
  // "\r\n". The white space cases below need both kinds of difference in one line.
  repo.write("blank.txt", "a \t b  \r\nc\n");
  repo.write("image.bin", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, '\xfe'));
  {
    Calls calls;
    ASSERT_EQ(file_diff(repo, calls, {}, "", "", 3), 0u) << calls.error();
    std::map<std::string, Diffed> by_path;
    for (const auto &d : calls.diffs) by_path[d.path] = d;
    // An unchanged file sends no event, not an event with an empty diff.
    EXPECT_FALSE(by_path.count("same.txt"));
    ASSERT_TRUE(by_path.count("gone.txt"));
    EXPECT_EQ(by_path["gone.txt"].change, 2);
    // Both lines go, so the old range is 1,2 and the new one 0,0. In the added file below, a range
    // of one line is printed as +1 without a count.
    EXPECT_EQ(by_path["gone.txt"].text, "--- gone.txt@" + std::to_string(first) + "\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-one\n-two\n");
    ASSERT_TRUE(by_path.count("new.txt"));
    EXPECT_EQ(by_path["new.txt"].change, 1);
    EXPECT_EQ(by_path["new.txt"].text, "--- /dev/null\n+++ new.txt\n@@ -0,0 +1 @@\n+fresh\n");
    ASSERT_TRUE(by_path.count("image.bin"));
    // The note is the whole text: a binary file gets no header lines, so hunks_of() would return
    // nothing for it.
    EXPECT_EQ(by_path["image.bin"].text, "Binary files differ\n");
    EXPECT_EQ(by_path["image.bin"].change, 0);
    ASSERT_TRUE(by_path.count("blank.txt"));
  }
  // White space: the line differs only in inner runs and at its end.
  struct WsCase {
    bool eol, inline_ws, differs;
  };
  // The sides are "a  b" and "a \t b  \r". Ignoring the end leaves the inner runs different, and
  // ignoring inner runs leaves the end different, so the line counts as unchanged only with both
  // flags set.
  for (const auto &c : {WsCase{false, false, true}, WsCase{true, false, true}, WsCase{false, true, true},
                        WsCase{true, true, false}}) {
    SCOPED_TRACE(std::to_string(c.eol) + std::to_string(c.inline_ws));
    Calls calls;
    ASSERT_EQ(file_diff(repo, calls, {repo.at("blank.txt")}, "", "", 3, c.eol, c.inline_ws), 0u) << calls.error();
    ASSERT_EQ(calls.diffs.size(), c.differs ? 1u : 0u);
    // The printed lines are each side's own, not the normalised ones.
    if (c.differs) {
      EXPECT_NE(calls.diffs[0].text.find("+a \t b  \r\n"), std::string::npos) << calls.diffs[0].text;
    }
  }
  // Two revisions: the second commit's changes, labelled with both revision numbers.
  const std::uint64_t second = commit_all(repo, "second");
  {
    Calls calls;
    ASSERT_EQ(file_diff(repo, calls, {repo.at("blank.txt")}, "@" + std::to_string(first), "@" + std::to_string(second), 3), 0u) << calls.error();
    ASSERT_EQ(calls.diffs.size(), 1u);
    // Both sides are revisions here, so the new side has a number too, unlike the working tree
    // side above.
    EXPECT_EQ(first_line(calls.diffs[0].text), "--- blank.txt@" + std::to_string(first));
    EXPECT_EQ(first_line(calls.diffs[0].text.substr(calls.diffs[0].text.find('\n') + 1)),
              "+++ blank.txt@" + std::to_string(second));
  }
  // A path in neither version is reported and skipped; an unknown revision fails with 101.
  {
    Calls calls;
    // The path is given absolute and reported relative to the root. It does not fail the call,
    // which still returns 0.
    ASSERT_EQ(file_diff(repo, calls, {repo.at("nowhere.txt")}, "", "", 3), 0u) << calls.error();
    EXPECT_EQ(calls.ignored, std::vector<std::string>{"nowhere.txt"});
    Calls unknown;
    EXPECT_EQ(file_diff(repo, unknown, {}, "no-such-revision", "", 3), 1u);
    EXPECT_EQ(unknown.code(), 101);
    EXPECT_EQ(unknown.error(), "revision not found: no-such-revision");
  }
}

// A binary file whose executable bit alone changed holds the same bytes on both sides: the
// diff has nothing to say of it, against the working tree or between two revisions, while a
// binary file whose bytes changed keeps its note.
TEST(FileDiffCall, ModeOnlyChangeOfABinaryFileSendsNoBinaryNote) {
  Repository repo;
  const std::string image = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, '\xff');
  repo.write("image.bin", image);
  // The two versions of this file differ in the last byte alone and have the same length, so a
  // comparison of sizes would not find the change.
  repo.write("other.bin", image + "x");
  const std::uint64_t first = commit_all(repo, "first");
  // perm_options::add keeps the other bits. The default would replace them all and leave the file
  // without read permission.
  std::filesystem::permissions(repo.root() / "image.bin", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  repo.write("other.bin", image + "y");
  // Comparing the whole map also proves absence: an event for image.bin, even one with empty text,
  // would add a key and break the equality.
  const auto paths_of = [](const Calls &calls) {
    std::map<std::string, std::string> by_path;
    for (const auto &d : calls.diffs) by_path[d.path] = d.text;
    return by_path;
  };
  const std::map<std::string, std::string> expected = {{"other.bin", "Binary files differ\n"}};
  {
    Calls calls;
    ASSERT_EQ(file_diff(repo, calls, {}, "", "", 3), 0u) << calls.error();
    EXPECT_EQ(paths_of(calls), expected);
  }
  // Records the mode bit and the changed byte together, so the comparison of revisions meets the
  // same two files as the one with the disk.
  const std::uint64_t second = commit_all(repo, "second");
  Calls calls;
  ASSERT_EQ(file_diff(repo, calls, {}, "@" + std::to_string(first), "@" + std::to_string(second), 3), 0u)
      << calls.error();
  EXPECT_EQ(paths_of(calls), expected);
}

// A branch made from the current revision and switched to, or a switch back to one.
void branch_create(Repository &repo, const std::string &name) {
  Events made;
  DravBranchCreateArgs args{};
  args.branch = text(name);
  ASSERT_EQ(drav_branch_create(&repo.globals(), &args, made.user_data(), &Events::callback), 0u) << first_error(made);
}
// Has to run before the files of the other branch are written, since a commit goes to the branch
// that is current.
void branch_switch(Repository &repo, const std::string &name) {
  Events switched;
  DravBranchSwitchArgs args{};
  args.branch = text(name);
  ASSERT_EQ(drav_branch_switch(&repo.globals(), &args, switched.user_data(), &Events::callback), 0u)
      << first_error(switched);
}

// Three ways: what merging the side branch's head (the target) into the current revision (the
// source) does to each file, from their common base. Text merges are checked against
// `git merge-file --diff3` on the same three versions, and the diffs of a clean merge against
// the system's `diff -u` of the source and that merged text.
TEST(FileDiffCall, ThreeWaysShowsWhatMergingTheTargetDoesToEachFile) {
  Repository repo;
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // One file in its three versions, with the outcome expected of it. `expect` picks the check made
  // further down, and `change` is the number the event must carry.
  struct Case {
    std::string path;
    std::optional<std::string> base, source, target;  // none: no such file on that side
    enum Expect { CleanMerge, Conflict, TargetChange, Nothing, Binary } expect;
    std::int32_t change;
  };
  const std::vector<Case> cases = {
      // Both sides edit different lines: the source's diff to the merged text.
      {"lines.txt", join({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}),
       join({"a", "B main", "c", "d", "e", "f", "g", "h", "i", "j"}),
       join({"a", "b", "c", "d", "e", "f", "g", "h", "I side", "j"}), Case::CleanMerge, 0},
      // Both sides rewrite the same line: the merged text with its conflict block.
      {"clash.txt", join({"one", "two", "three"}), join({"one", "two main", "three"}),
       join({"one", "two side", "three"}), Case::Conflict, 0},
      // Only the target changes the file: the plain diff from the base to the target.
      {"theirs.txt", join({"x", "y"}), join({"x", "y"}), join({"x", "y", "z"}), Case::TargetChange, 0},
      {"added.txt", std::nullopt, std::nullopt, join({"fresh"}), Case::TargetChange, 1},
      {"removed.txt", join({"old", "lines"}), join({"old", "lines"}), std::nullopt, Case::TargetChange, 2},
      // Only the source changes the file: merging the target changes nothing there.
      {"mine.txt", join({"p", "q"}), join({"p", "q", "r"}), join({"p", "q"}), Case::Nothing, 0},
      // Binary content is never merged as text, whether one side or both changed it.
      {"both.bin", png + std::string(32, '\x01'), png + std::string(32, '\x02'), png + std::string(32, '\x03'),
       Case::Binary, 0},
      {"side.bin", png + std::string(32, '\x01'), png + std::string(32, '\x01'), png + std::string(32, '\x04'),
       Case::Binary, 0},
  };
  // Takes a pointer to a member, so one loop can write the base, source or target column of the
  // table. Where a side has no such file the path is removed, and removing a path that is not
  // there is no error.
  auto write_side = [&](auto side) {
    for (const auto &c : cases) {
      const std::optional<std::string> &content = c.*side;
      if (content) repo.write(c.path, *content);
      else std::filesystem::remove(repo.root() / c.path);
    }
  };
  // The order builds the fork: the base is committed, the side branch starts from it and takes the
  // target versions, and after the switch back main takes the source versions. Without the switch
  // the source would be committed on top of the target, and there would be nothing to merge.
  write_side(&Case::base);
  const std::uint64_t base = commit_all(repo, "base");
  ASSERT_NO_FATAL_FAILURE(branch_create(repo, "side"));
  write_side(&Case::target);
  const std::uint64_t target = commit_all(repo, "side edits");
  ASSERT_NO_FATAL_FAILURE(branch_switch(repo, "main"));
  write_side(&Case::source);
  const std::uint64_t source = commit_all(repo, "main edits");

  // These labels are given to git and also looked for in the call's output, so the conflict blocks
  // can be compared as whole texts.
  const std::string source_marker = "source@" + std::to_string(source);
  const std::string base_marker = "base@" + std::to_string(base);
  const std::string target_marker = "target@" + std::to_string(target);
  const std::string scratch = repo.root().string() + "/../" + repo.root().filename().string() + "-merged";
  std::filesystem::create_directories(scratch);
  // Writes one version to the scratch folder and returns its path in quotes, ready for a shell
  // command. A version that does not exist is written as an empty file.
  auto saved = [&](const std::string &name, const std::optional<std::string> &content) {
    const std::string at = scratch + "/" + name;
    std::ofstream(at, std::ios::binary) << content.value_or("");
    return "'" + at + "'";
  };

  Calls calls;
  // The empty source stands for the current revision, here the last commit on main. The base is
  // not passed in, so the call has to find it from the two histories.
  ASSERT_EQ(file_diff(repo, calls, {}, "", "side@latest", 3, false, false, true), 0u) << calls.error();
  std::map<std::string, Diffed> by_path;
  for (const auto &d : calls.diffs) {
    // The map would hide a second event for the same path, so repeats are caught before the entry
    // is stored.
    EXPECT_FALSE(by_path.count(d.path)) << d.path << " reported twice";
    by_path[d.path] = d;
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    if (c.expect == Case::Nothing) {
      EXPECT_FALSE(by_path.count(c.path)) << by_path[c.path].text;
      continue;
    }
    ASSERT_TRUE(by_path.count(c.path));
    const Diffed &d = by_path[c.path];
    EXPECT_EQ(d.change, c.change);
    if (c.expect == Case::Binary) {
      EXPECT_EQ(d.text, "Binary files differ\n");
      continue;
    }
    if (c.expect == Case::TargetChange) {
      // When only the target changed the file, the old side is the base revision and not the
      // source. A file missing on a side is named /dev/null, as in the plain diff.
      const std::string from = c.base ? c.path + "@" + std::to_string(base) : "/dev/null";
      const std::string to = c.target ? c.path + "@" + std::to_string(target) : "/dev/null";
      EXPECT_EQ(first_line(d.text), "--- " + from);
      EXPECT_EQ(first_line(d.text.substr(d.text.find('\n') + 1)), "+++ " + to);
      const std::string old_file = c.base ? saved(c.path + ".base", c.base) : std::string("/dev/null");
      const std::string new_file = c.target ? saved(c.path + ".target", c.target) : std::string("/dev/null");
      EXPECT_EQ(hunks_of(d.text), hunks_of(run("diff -U3 " + old_file + " " + new_file)));
      continue;
    }
    // With -p git prints the merged text and leaves the files alone. It takes the files as ours,
    // base, theirs, and the three labels in the same order. saved() writes the files while the
    // command is put together, so they exist before it runs.
    const std::string merged =
        run("git merge-file -p --diff3 -L " + source_marker + " -L " + base_marker + " -L " + target_marker + " " +
            saved(c.path + ".mine", c.source) + " " + saved(c.path + ".base", c.base) + " " +
            saved(c.path + ".theirs", c.target));
    if (c.expect == Case::Conflict) {
      // First makes sure that git found a conflict too, as otherwise the case would not test one.
      // The call sends the merged text itself here, with no diff headers.
      ASSERT_NE(merged.find("<<<<<<< " + source_marker), std::string::npos) << merged;
      EXPECT_EQ(d.text, merged);
      continue;
    }
    ASSERT_EQ(merged.find("<<<<<<<"), std::string::npos) << merged;
    EXPECT_EQ(first_line(d.text), "--- " + source_marker);
    // The new side is the result of the merge and not a stored revision, which the added
    // "(merged)" tells apart from a plain diff.
    EXPECT_EQ(first_line(d.text.substr(d.text.find('\n') + 1)), "+++ " + target_marker + " (merged)");
    EXPECT_EQ(hunks_of(d.text),
              hunks_of(run("diff -U3 " + saved(c.path + ".source", c.source) + " " + saved(c.path + ".merged", merged))));
  }

  // Paths pick files by their exact path.
  Calls picked;
  ASSERT_EQ(file_diff(repo, picked, {repo.at("clash.txt"), repo.at("mine.txt")}, "", "side@latest", 3, false, false, true),
            0u)
      << picked.error();
  // Two paths are asked for but one diff comes, because merging changes nothing in mine.txt.
  ASSERT_EQ(picked.diffs.size(), 1u);
  EXPECT_EQ(picked.diffs[0].path, "clash.txt");
  EXPECT_EQ(picked.diffs[0].text, by_path["clash.txt"].text);
  std::filesystem::remove_all(scratch);
}

// Reads the files on disk, so it also works before anything is committed. Its events name the
// paths just as they were given.
std::uint32_t file_hash(Repository &repo, Calls &calls, const std::vector<std::string> &paths) {
  std::vector<DravString> list = Repository::texts(paths);
  DravFileHashArgs args{};
  args.paths = DravStringArray{list.data(), list.size()};
  return drav_file_hash(&repo.globals(), &args, calls.user_data(), &Calls::callback);
}

// `local` and `filtered` ask for the two sizes of a directory, its bytes on disk and those of its
// file nodes.
std::uint32_t file_info(Repository &repo, Calls &calls, const std::vector<std::string> &paths, bool local = false,
                        bool filtered = false) {
  std::vector<DravString> list = Repository::texts(paths);
  DravFileInfoArgs args{};
  args.paths = DravStringArray{list.data(), list.size()};
  args.local = local;
  args.filtered = filtered;
  return drav_file_info(&repo.globals(), &args, calls.user_data(), &Calls::callback);
}

TEST(FileHashCall, OneFragmentIsBlake3AndLargerFilesTheStoredListAddress) {
  Repository repo;
  std::mt19937 random(7);
  auto bytes = [&](std::size_t n) {
    std::string out(n, '\0');
    // Random bytes keep the content from repeating. The fixed seed gives the same files in each
    // run.
    for (auto &c : out) c = static_cast<char>(random());
    return out;
  };
  struct Case {
    std::string name;
    std::size_t size;
    bool one_fragment;
  };
  // The sizes sit on both sides of the limit: 262144 bytes still make one fragment, and one byte
  // more makes a list.
  const std::vector<Case> cases = {{"empty", 0, true}, {"small", 1000, true}, {"fragment", 262144, true},
                                   {"over", 262145, false}, {"large", 3 * 1024 * 1024 + 17, false}};
  std::vector<std::string> paths;
  for (const auto &c : cases) {
    repo.write(c.name, bytes(c.size));
    paths.push_back(repo.at(c.name));
  }
  Calls hashed;
  // Runs before the commit, so the hashes come from the disk. They are then compared with those
  // the store reports once the same files are committed.
  ASSERT_EQ(file_hash(repo, hashed, paths), 0u) << hashed.error();
  ASSERT_EQ(hashed.hashes.size(), cases.size());
  commit_all(repo, "hashed");
  Calls stored;
  ASSERT_EQ(file_info(repo, stored, paths), 0u) << stored.error();
  std::map<std::string, std::string> stored_hash;
  // Info events name paths relative to the root and hash events the paths as given. The stored
  // hashes are therefore looked up by name and the computed ones by index.
  for (std::size_t i = 0; i < stored.infos.size(); ++i) stored_hash[stored.info_paths[i]] = hex(stored.infos[i].hash, 32);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(hashed.hashes[i].first, paths[i]);
    EXPECT_EQ(hashed.hash_sizes[i], cases[i].size);
    // The hash the store addresses the committed content under.
    if (cases[i].size != 0) {
      EXPECT_EQ(hashed.hashes[i].second, stored_hash[cases[i].name]);
    }
    if (cases[i].size == 0) {
      // An empty file is reported as 64 zero digits, not as the BLAKE3 digest of no bytes, so it
      // is kept out of the comparison with `b3sum`.
      EXPECT_EQ(hashed.hashes[i].second, std::string(64, '0'));
    } else {
      // The first 64 characters are the digest, and the cut drops the line feed after it.
      const std::string b3 = run("b3sum --no-names '" + paths[i] + "'").substr(0, 64);
      if (cases[i].one_fragment) {
        EXPECT_EQ(hashed.hashes[i].second, b3);
      } else {
        // Above one fragment the hash is not that of the file's bytes, so `b3sum` cannot confirm
        // it. The equality with the stored hash above is the check that counts for these sizes.
        EXPECT_NE(hashed.hashes[i].second, b3);
      }
    }
  }
  // The first path that cannot be hashed ends the call; code -1 for every hash error.
  struct Refusal {
    std::vector<std::string> paths;
    // The number of files hashed before the call stops. With the missing path in second place one
    // event comes, and the valid third path gets none.
    std::size_t events;
    std::string message;
  };
  for (const auto &r : {Refusal{{paths[1], repo.at("missing"), paths[2]}, 1, "invalid arguments: path does not exist or is not accessible"},
                        Refusal{{repo.root().string()}, 0, "invalid arguments: path is not a file"}}) {
    Calls calls;
    EXPECT_EQ(file_hash(repo, calls, r.paths), 1u);
    EXPECT_EQ(calls.hashes.size(), r.events);
    EXPECT_EQ(calls.error(), r.message);
    EXPECT_EQ(calls.code(), -1);
  }
}

// A length of 0 lists the whole history. Any other length counts the entries after the first, so 1
// gives two.
std::uint32_t file_history(Repository &repo, Calls &calls, const std::string &path, std::uint32_t length = 0) {
  DravFileHistoryArgs args{};
  args.path = text(path);
  args.length = length;
  return drav_file_history(&repo.globals(), &args, calls.user_data(), &Calls::callback);
}

TEST(FileHistoryCall, FollowsTheFileAcrossAMoveNewestFirst) {
  Repository repo;
  repo.write("docs/a.txt", "v1\n");
  repo.write("other.txt", "o\n");
  const std::uint64_t added = commit_all(repo, "add");
  repo.write("docs/a.txt", "v2\n");
  const std::uint64_t changed = commit_all(repo, "change");
  repo.write("other.txt", "o2\n");
  commit_all(repo, "unrelated");
  Events moved;
  std::filesystem::create_directories(repo.root() / "moved");
  // The file is moved on disk first and the move is then staged by naming both paths. commit_all()
  // stages the root once more, and the move must come through that as a move.
  std::filesystem::rename(repo.root() / "docs" / "a.txt", repo.root() / "moved" / "b.txt");
  ASSERT_EQ(repo.stage_move(moved, repo.at("docs/a.txt"), repo.at("moved/b.txt")), 0u) << first_error(moved);
  const std::uint64_t move = commit_all(repo, "move");
  repo.write("moved/b.txt", "v3\n");
  const std::uint64_t last = commit_all(repo, "last");

  Calls calls;
  ASSERT_EQ(file_history(repo, calls, repo.at("moved/b.txt")), 0u) << calls.error();
  std::vector<std::uint64_t> numbers;
  for (const auto &h : calls.history) numbers.push_back(h.number);
  // Five revisions were committed but four are listed: the one that changed other.txt alone is
  // left out.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{last, move, changed, added}));
  ASSERT_EQ(calls.history.size(), 4u);
  EXPECT_EQ(calls.history.front().path, "moved/b.txt");
  EXPECT_EQ(calls.history[1].path, "moved/b.txt");
  EXPECT_EQ(calls.history[1].action, 3u);  // moved
  // The oldest entries carry the name the file had then, although the call was given the new one.
  EXPECT_EQ(calls.history.back().path, "docs/a.txt");
  EXPECT_EQ(calls.history.back().action, 1u);  // added
  EXPECT_EQ(calls.history.back().size, 3u);
  // Each entry is followed by its revision's metadata.
  EXPECT_GE(std::count(calls.kinds.begin(), calls.kinds.end(), DRAV_EVENT_METADATA), 4);

  // One step after the start; a path that was never there; both start forms at once.
  Calls one;
  ASSERT_EQ(file_history(repo, one, repo.at("moved/b.txt"), 1), 0u) << one.error();
  // The length of 1 counts the step from the newest entry to the next, so two entries come.
  EXPECT_EQ(one.history.size(), 2u);
  Calls missing;
  EXPECT_EQ(file_history(repo, missing, repo.at("never.txt")), 1u);
  EXPECT_EQ(missing.code(), 3);
  EXPECT_EQ(missing.error(), "file not found: " + repo.at("never.txt"));
  Calls both;
  DravFileHistoryArgs args{};
  const std::string path = repo.at("moved/b.txt");
  args.path = text(path);
  const std::string revision = "@1", branch = "main";
  args.revision = text(revision);
  args.branch = text(branch);
  // A revision and a branch each name a start for the walk. Given together they are refused, even
  // though the path is valid.
  EXPECT_EQ(drav_file_history(&repo.globals(), &args, both.user_data(), &Calls::callback), 1u);
  EXPECT_EQ(both.error(), "Invalid options");
}

// A history longer than the walk reads ahead, changing in runs of consecutive revisions with
// unrelated revisions between the runs: every revision that changed the file comes out once, in
// order, with the content it had there, and a budget that ends the walk in the middle of a run
// stops it there.
TEST(FileHistoryCall, ListsEveryChangeAcrossRunsAndGaps) {
  Repository repo;
  repo.write("tracked.txt", "v0\n");
  repo.write("other.txt", "o\n");
  std::vector<std::uint64_t> changed{commit_all(repo, "add")};
  // The size in bytes of the content per change, in step with `changed`. The first is "v0\n", 3
  // bytes.
  std::vector<std::uint64_t> sizes{3};
  std::map<std::uint64_t, std::string> messages{{changed.back(), "add"}};
  // Runs of 45, 1 and 12 changes, with 3 and 1 unrelated revisions between them.
  for (const auto &[run, gap] : std::vector<std::pair<int, int>>{{45, 3}, {1, 1}, {12, 0}}) {
    for (int i = 0; i < run; ++i) {
      // changed.size() is read before the push, so the first text is "version 1\n" with 10 bytes,
      // and from "version 10\n" on it is 11. No two texts are equal, which the count of distinct
      // addresses below depends on.
      const std::string content = "version " + std::to_string(changed.size()) + "\n";
      repo.write("tracked.txt", content);
      const std::string message = "change " + std::to_string(changed.size());
      changed.push_back(commit_all(repo, message));
      messages[changed.back()] = message;
      sizes.push_back(content.size());
    }
    for (int i = 0; i < gap; ++i) {
      // The text differs from the one before it, so each of these commits has a real change to
      // record, though not to the tracked file.
      repo.write("other.txt", "o" + std::to_string(i) + std::to_string(run) + "\n");
      commit_all(repo, "unrelated");
    }
  }
  const std::vector<std::uint64_t> newest_first(changed.rbegin(), changed.rend());
  const std::vector<std::uint64_t> sizes_newest_first(sizes.rbegin(), sizes.rend());

  struct Case {
    std::uint32_t length;
    std::size_t entries;
  };
  // Newest first, the runs fill entries 1 to 12, 13, and 14 to 58, and the add is entry 59.
  // Lengths 30 and 50 end inside the run of 45 and length 2 inside the run of 12. A length of 1000
  // is more than there is and lists all 59.
  for (const Case c : {Case{1000, changed.size()}, Case{30, 31}, Case{50, 51}, Case{2, 3}}) {
    Calls calls;
    ASSERT_EQ(file_history(repo, calls, repo.at("tracked.txt"), c.length), 0u) << calls.error();
    std::vector<std::uint64_t> numbers, seen_sizes;
    std::set<std::string> addresses;
    for (const auto &h : calls.history) {
      numbers.push_back(h.number);
      seen_sizes.push_back(h.size);
      addresses.insert(h.address);
      EXPECT_EQ(h.path, "tracked.txt");
    }
    EXPECT_EQ(numbers, std::vector<std::uint64_t>(newest_first.begin(), newest_first.begin() + c.entries)) << c.length;
    EXPECT_EQ(seen_sizes, std::vector<std::uint64_t>(sizes_newest_first.begin(), sizes_newest_first.begin() + c.entries));
    // Collected in a set, so an entry that repeated the address of another revision would make the
    // count too small.
    EXPECT_EQ(addresses.size(), c.entries) << "each revision reports its own content";
    EXPECT_EQ(calls.history.back().action == 1u, c.entries == changed.size()) << "only the first revision added it";
    // Each entry is followed by its own revision's metadata, its message among it.
    std::size_t entry = 0;
    for (std::size_t i = 0; i < calls.kinds.size(); ++i) {
      if (calls.kinds[i] != DRAV_EVENT_FILE_HISTORY) continue;
      ASSERT_LT(i + 1, calls.kinds.size());
      EXPECT_EQ(calls.kinds[i + 1], DRAV_EVENT_METADATA) << "after entry " << i;
      std::set<std::string> texts;
      // Stops at the first event of another kind, so the message must be found in the block of its
      // own entry. One sent with a later entry would not count.
      for (std::size_t j = i + 1; j < calls.kinds.size() && calls.kinds[j] == DRAV_EVENT_METADATA; ++j)
        if (calls.metadata_texts.count(j)) texts.insert(calls.metadata_texts.at(j));
      const std::uint64_t number = calls.history[entry++].number;
      EXPECT_TRUE(texts.count(messages[number])) << "revision " << number << " lacks its message";
    }
  }
}

// A file added late in a long line: the walk reads ahead past the revision that added it, into
// revisions without the file, yet the history ends at that revision, with nothing before it,
// and a second history call on the same repository gives the same entries.
TEST(FileHistoryCall, EndsAtTheAddWhileReadingAheadPastIt) {
  Repository repo;
  // These 40 revisions lie before the file exists and give the walk something to read past the
  // add.
  for (int i = 0; i < 40; ++i) {
    repo.write("other.txt", "other " + std::to_string(i) + "\n");
    commit_all(repo, "other " + std::to_string(i));
  }
  std::vector<std::uint64_t> changed;
  for (int i = 0; i < 20; ++i) {
    repo.write("late.txt", "late " + std::to_string(i) + "\n");
    changed.push_back(commit_all(repo, "late " + std::to_string(i)));
  }
  const std::vector<std::uint64_t> newest_first(changed.rbegin(), changed.rend());
  for (int round = 0; round < 2; ++round) {
    Calls calls;
    // The length of 1000 is far above the 20 changes, so the history has to end at the add and not
    // because the budget ran out.
    ASSERT_EQ(file_history(repo, calls, repo.at("late.txt"), 1000), 0u) << calls.error();
    std::vector<std::uint64_t> numbers;
    for (const auto &h : calls.history) numbers.push_back(h.number);
    EXPECT_EQ(numbers, newest_first) << "round " << round;
    ASSERT_FALSE(calls.history.empty());
    EXPECT_EQ(calls.history.back().action, 1u);  // added
    // Looks at all entries but the last, which alone may be the add. Writing i + 1 < size() avoids
    // an unsigned subtraction that would wrap on an empty list.
    for (std::size_t i = 0; i + 1 < calls.history.size(); ++i) EXPECT_NE(calls.history[i].action, 1u) << i;
  }
}

// A file whose folders were made after hundreds of other files, so that its record and its
// folders' records lie in other node blocks than the root's, then moved into a folder of the
// first block: every entry names the whole path the file had in its revision.
TEST(FileHistoryCall, NamesTheWholePathAcrossNodeBlocks) {
  Repository repo;
  repo.write("early/keep.txt", "k\n");
  commit_all(repo, "early");
  // The 700 files are committed between the two folders, so that the records of `deep` are made
  // long after those of `early`.
  for (int i = 0; i < 700; ++i) repo.write("bulk/f" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
  commit_all(repo, "bulk");
  std::vector<std::uint64_t> changed;
  for (int i = 0; i < 3; ++i) {
    repo.write("deep/one/two/file.txt", "deep " + std::to_string(i) + "\n");
    changed.push_back(commit_all(repo, "deep " + std::to_string(i)));
  }
  Events moved;
  // The folder `early` is there since the first commit, so the rename needs no new folder.
  std::filesystem::rename(repo.root() / "deep" / "one" / "two" / "file.txt", repo.root() / "early" / "file.txt");
  ASSERT_EQ(repo.stage_move(moved, repo.at("deep/one/two/file.txt"), repo.at("early/file.txt")), 0u) << first_error(moved);
  changed.push_back(commit_all(repo, "move"));
  repo.write("early/file.txt", "moved on\n");
  changed.push_back(commit_all(repo, "after"));

  Calls calls;
  ASSERT_EQ(file_history(repo, calls, repo.at("early/file.txt")), 0u) << calls.error();
  std::vector<std::uint64_t> numbers;
  std::vector<std::string> paths;
  for (const auto &h : calls.history) {
    numbers.push_back(h.number);
    paths.push_back(h.path);
  }
  EXPECT_EQ(numbers, std::vector<std::uint64_t>(changed.rbegin(), changed.rend()));
  // The commits after and at the move give the new path, and the three before it give the old path
  // with all its folders.
  EXPECT_EQ(paths, (std::vector<std::string>{"early/file.txt", "early/file.txt", "deep/one/two/file.txt",
                                             "deep/one/two/file.txt", "deep/one/two/file.txt"}));
  ASSERT_EQ(calls.history.size(), 5u);
  // "moved on\n" has 9 bytes, and the oldest content, "deep 0\n", has 7.
  EXPECT_EQ(calls.history.front().size, 9u);
  EXPECT_EQ(calls.history.back().size, 7u);
  EXPECT_EQ(calls.history.back().action, 1u);  // added
}

TEST(FileInfoCall, ComparesTheRevisionWithTheDisk) {
  Repository repo;
  repo.write("kept.txt", "same");
  repo.write("edited.txt", "1234");
  repo.write("resized.txt", "abc");
  repo.write("deleted.txt", "x");
  repo.write("dir/one.txt", "12345");
  repo.write("dir/two.txt", "1234567");
  commit_all(repo, "info");
  // Keeps the size at 4 bytes, so the change cannot be found by comparing sizes. resized.txt
  // covers the case where the size differs.
  repo.write("edited.txt", "5678");
  repo.write("resized.txt", "abcdef");
  std::filesystem::remove(repo.root() / "deleted.txt");
  repo.write("untracked.txt", "new!");
  struct Expect {
    std::string path;
    int is_file, modified, missing, untracked;
    std::uint64_t local_size;
  };
  // A file gone from disk is missing but not modified, and its size on disk is 0. A file unknown
  // to the revision is untracked and still has its size read.
  const std::vector<Expect> expected = {{"kept.txt", 1, 0, 0, 0, 4},    {"edited.txt", 1, 1, 0, 0, 4},
                                        {"resized.txt", 1, 1, 0, 0, 6}, {"deleted.txt", 1, 0, 1, 0, 0},
                                        {"untracked.txt", 1, 0, 0, 1, 4}};
  std::vector<std::string> paths;
  for (const auto &e : expected) paths.push_back(repo.at(e.path));
  // Known neither to the revision nor to the disk: the call still returns 0 and sends no event for
  // it, hence the exact count below.
  paths.push_back(repo.at("absent.txt"));
  Calls calls;
  ASSERT_EQ(file_info(repo, calls, paths), 0u) << calls.error();
  ASSERT_EQ(calls.infos.size(), expected.size());  // nothing for a path in neither place
  for (const auto &e : expected) {
    SCOPED_TRACE(e.path);
    // Found by path, so the test does not depend on the order in which the events come.
    auto at = std::find(calls.info_paths.begin(), calls.info_paths.end(), e.path);
    ASSERT_NE(at, calls.info_paths.end());
    const auto &info = calls.infos[at - calls.info_paths.begin()];
    EXPECT_EQ(info.is_file, e.is_file);
    EXPECT_EQ(info.modified, e.modified);
    EXPECT_EQ(info.missing, e.missing);
    EXPECT_EQ(info.untracked, e.untracked);
    EXPECT_EQ(info.local_size, e.local_size);
  }
  // A directory with both sizes asked for: the bytes on disk and those of its file nodes.
  Calls dir;
  ASSERT_EQ(file_info(repo, dir, {repo.at("dir")}, true, true), 0u) << dir.error();
  ASSERT_EQ(dir.infos.size(), 1u);
  EXPECT_EQ(dir.infos[0].is_directory, 1);
  // The two files have 5 and 7 bytes. Nothing in the folder was edited after the commit, so both
  // sizes are 12.
  EXPECT_EQ(dir.infos[0].local_size, 12u);
  EXPECT_EQ(dir.infos[0].filtered_size, 12u);
}

std::uint32_t file_write(Repository &repo, Calls &calls, const std::string &address, const std::string &path,
                         const std::string &output, bool force = false) {
  DravFileWriteArgs args{};
  args.address = text(address);
  args.path = text(path);
  args.output = text(output);
  // Works on a copy of the globals, so `force` holds for this one call and later calls on the
  // repository do not inherit it. The source is named by address or by path, with the other left
  // empty.
  drav_globals_t globals = repo.globals();
  globals.force = force;
  return drav_file_write(&globals, &args, calls.user_data(), &Calls::callback);
}

std::uint32_t file_dump(Repository &repo, Calls &calls, const std::string &address, const std::string &path) {
  DravFileDumpArgs args{};
  args.address = text(address);
  args.path = text(path);
  return drav_file_dump(&repo.globals(), &args, calls.user_data(), &Calls::callback);
}

std::string read_file(const std::filesystem::path &path) {
  // A file that cannot be opened reads as an empty string, so comparing it with content that is
  // not empty fails as it should.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stored address of a committed file, as file dump reports it.
std::string address_of(Repository &repo, const std::string &relative) {
  Calls calls;
  EXPECT_EQ(file_dump(repo, calls, "", repo.at(relative)), 0u) << calls.error();
  if (calls.dumps.empty()) return {};
  const auto &a = calls.dumps[0].address;
  // An address is 48 bytes: a 32-byte hash and 16 bytes more. It is written as 64 digits, a dash
  // and 32 digits, which is the form the calls parse. The result is empty if no dump event came,
  // so callers check for that first.
  return hex(a, 32) + "-" + hex(a + 32, 16);
}

TEST(FileWriteCall, WritesStoredContentAndRefusesUnsafeDestinations) {
  Repository repo;
  // More than the 262144 bytes of one fragment, so writing it out has to join several pieces.
  const std::string large(700'000, 'L');
  repo.write("small.txt", "small content");
  repo.write("large.bin", large);
  commit_all(repo, "write");
  drav_test::TempDir out("drav-write-out");
  // By path (staged, else current revision) and by address, to a destination outside.
  {
    Calls calls;
    ASSERT_EQ(file_write(repo, calls, "", repo.at("small.txt"), (out.path() / "a.txt").string()), 0u) << calls.error();
    EXPECT_EQ(read_file(out.path() / "a.txt"), "small content");
    EXPECT_EQ(calls.written, std::vector<std::string>{(out.path() / "a.txt").string()});
  }
  const std::string address = address_of(repo, "large.bin");
  ASSERT_FALSE(address.empty());
  {
    Calls calls;
    ASSERT_EQ(file_write(repo, calls, address, "", (out.path() / "b.bin").string()), 0u) << calls.error();
    EXPECT_EQ(read_file(out.path() / "b.bin"), large);
  }
  // The link stands outside the repository and leads into its store, so the text of the
  // destination path does not show where it ends up.
  std::filesystem::create_symlink(repo.root() / ".drav", out.path() / "into-store");
  struct Refused {
    std::string what, address, path, output;
    bool force;
    std::int32_t code;
    std::string message_start;
  };
  // The valid source of most rows shows that the destination alone causes the refusal. Force
  // replaces a file but not a directory, and the root is a valid path that names no file.
  const std::vector<Refused> refused = {
      {"existing file without force", "", repo.at("small.txt"), (out.path() / "a.txt").string(), false, 1, "invalid path: "},
      {"directory even with force", "", repo.at("small.txt"), out.path().string(), true, 1, "invalid path: "},
      {"bad address", "zz", "", (out.path() / "c").string(), false, 1, "invalid address: zz"},
      {"directory node", "", repo.root().string(), (out.path() / "d").string(), false, 3, "file not found: "},
      {"the store folder", "", repo.at("small.txt"), repo.at(".drav/planted"), false, 1, "invalid path: "},
      {"the store folder through a link", "", repo.at("small.txt"), (out.path() / "into-store" / "planted").string(),
       false, 1, "invalid path: "},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.what);
    Calls calls;
    EXPECT_EQ(file_write(repo, calls, r.address, r.path, r.output, r.force), 1u);
    EXPECT_EQ(calls.code(), r.code);
    // rfind() from position 0 tests the beginning only, because the rest of the message can hold a
    // path that changes from run to run.
    EXPECT_EQ(calls.error().rfind(r.message_start, 0), 0u) << calls.error();
    EXPECT_TRUE(calls.written.empty());
  }
  // Both attempts on the store aimed at this same file, one directly and one through the link, so
  // this line covers the two.
  EXPECT_FALSE(std::filesystem::exists(repo.root() / ".drav" / "planted"));
  EXPECT_EQ(read_file(out.path() / "a.txt"), "small content");
  // With force an existing file is replaced; a destination inside the working copy is written.
  {
    Calls forced;
    // The same destination was refused above without force. It now gets other content, so the
    // comparison proves that the file was replaced.
    ASSERT_EQ(file_write(repo, forced, address, "", (out.path() / "a.txt").string(), true), 0u) << forced.error();
    EXPECT_EQ(read_file(out.path() / "a.txt"), large);
    Calls inside;
    ASSERT_EQ(file_write(repo, inside, "", repo.at("small.txt"), repo.at("copy.txt")), 0u) << inside.error();
    EXPECT_EQ(read_file(repo.root() / "copy.txt"), "small content");
  }
}

TEST(FileDumpAndObliterateCalls, ContentGoesForGoodAndLaterReadsFail) {
  Repository repo;
  // Larger than one fragment, so a list and its fragments are stored and all of them have to go.
  repo.write("secret.bin", std::string(400'000, 'S'));
  repo.write("keep.txt", "keep");
  commit_all(repo, "secret");
  // Taken while the file is still stored, because the test needs the address later to ask for the
  // content that is gone.
  const std::string address = address_of(repo, "secret.bin");
  ASSERT_FALSE(address.empty());
  {
    Calls calls;
    ASSERT_EQ(file_dump(repo, calls, address, ""), 0u) << calls.error();
    ASSERT_EQ(calls.dumps.size(), 1u);
    EXPECT_EQ(calls.dumps[0].match, 3);
    EXPECT_EQ(calls.dumps[0].size_content, 400'000u);
    // An address never stored is no failure; the root names no node.
    Calls never;
    // Has the right shape of 64 digits, a dash and 32 digits, so it parses and merely is not
    // found. The call returns 0 and still sends one event, with a match of 0.
    ASSERT_EQ(file_dump(repo, never, std::string(64, '1') + "-" + std::string(32, '0'), ""), 0u) << never.error();
    ASSERT_EQ(never.dumps.size(), 1u);
    EXPECT_EQ(never.dumps[0].match, 0);
    Calls root;
    EXPECT_EQ(file_dump(repo, root, "", repo.root().string()), 1u);
    EXPECT_EQ(root.error().rfind("invalid node", 0), 0u) << root.error();
    EXPECT_EQ(root.code(), -1);
  }
  DravFileObliterateArgs args{};
  std::string path = repo.at("secret.bin");
  args.path = text(path);
  Calls obliterated;
  ASSERT_EQ(drav_file_obliterate(&repo.globals(), &args, obliterated.user_data(), &Calls::callback), 0u) << obliterated.error();
  ASSERT_EQ(obliterated.obliterated.size(), 1u);
  EXPECT_GE(obliterated.obliterated[0].obliterated, 2u);  // the list and its fragments
  // The working file goes as well, and the deletion is already staged when the call returns.
  EXPECT_FALSE(std::filesystem::exists(repo.root() / "secret.bin"));
  const auto status = repo.status_lines();
  // Compares the beginning of the line, as further flags such as "dirty" may follow "staged".
  EXPECT_TRUE(std::any_of(status.begin(), status.end(),
                          [](const std::string &line) { return line.rfind("D secret.bin staged", 0) == 0; }))
      << testing::PrintToString(status);
  // The content cannot be read back any more; other content still can.
  drav_test::TempDir out("drav-obliterated-out");
  Calls gone;
  // Asks by address, which does not depend on the path still being in a revision. The failure
  // therefore shows that the content itself is gone.
  EXPECT_EQ(file_write(repo, gone, address, "", (out.path() / "x").string()), 1u);
  EXPECT_FALSE(gone.errors.empty());
  Calls kept;
  EXPECT_EQ(file_write(repo, kept, "", repo.at("keep.txt"), (out.path() / "k").string()), 0u) << kept.error();
  // Refusals: an address that does not parse, a directory.
  struct Refused {
    std::string address, path;
    std::int32_t code;
    std::string message;
  };
  std::filesystem::create_directories(repo.root() / "dir");
  repo.write("dir/f.txt", "f");
  commit_all(repo, "dir");
  // The messages name the path relative to the root, although it is given absolute. File history,
  // by contrast, repeats the path as given.
  for (const auto &r : {Refused{"not-an-address", "", 1, "invalid address: not-an-address"},
                        Refused{"", repo.at("dir"), 1, "invalid path: dir"},
                        Refused{"", repo.at("nothing.txt"), 3, "file not found: nothing.txt"}}) {
    Calls calls;
    DravFileObliterateArgs refused{};
    refused.address = text(r.address);
    refused.path = text(r.path);
    EXPECT_EQ(drav_file_obliterate(&repo.globals(), &refused, calls.user_data(), &Calls::callback), 1u);
    EXPECT_EQ(calls.code(), r.code);
    EXPECT_EQ(calls.error(), r.message);
    // A refused call must not report anything as obliterated, whatever error it gives.
    EXPECT_TRUE(calls.obliterated.empty());
  }
}

}  // namespace
