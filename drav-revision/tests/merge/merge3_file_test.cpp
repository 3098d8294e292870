// The file forms of the three-way text merge: the verdict, what is written into the working
// copy, versions that are not UTF-8 (never rewritten), unreadable versions and target paths
// that would leave the working copy.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "drav_base/runtime/runtime.h"
#include "drav_revision/merge/merge3_file.h"
#include "drav_test/temp_dir.h"

namespace {

namespace merge = drav_revision::merge;
namespace rt = drav_base::runtime;
using drav_revision::util::path::RelativePath;

// Binary mode keeps the bytes as given, with no line ending translation, and trunc drops whatever
// an earlier row left in the file. The parent directory must exist already, since a stream does
// not create it.
void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Reads byte for byte, the counterpart of write. A file that cannot be opened reads as an empty
// string, so tests that care about absence ask the file system instead.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Three version files lie next to the working copy, not inside it, so a merge reads its inputs
// from outside the tree it writes into. Each test gets its own fixture object and so its own
// directory, but the rows within one test share it and must reset what they touch.
class Merge3FileTest : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are initialised from dir.path(), and members are
  // initialised in declaration order.
  drav_test::TempDir dir{"merge3-file"};
  std::filesystem::path base = dir.path() / "base";
  std::filesystem::path mine = dir.path() / "mine";
  std::filesystem::path theirs = dir.path() / "theirs";
  std::filesystem::path work = dir.path() / "work";

  // Tests write work/docs/file.txt directly, which would fail without this directory.
  void SetUp() override { std::filesystem::create_directories(work / "docs"); }

  // Argument order is base, mine, theirs, the same as in the merge calls.
  void versions(const std::string& b, const std::string& m, const std::string& t) {
    write(base, b);
    write(mine, m);
    write(theirs, t);
  }

  // Keeps the root and the relative path apart, so the merge itself has to decide whether the path
  // stays within the working copy.
  merge::Merge3Target target(const char* path) { return {work, RelativePath::parse(path)}; }
};

// A conflict is a successful result whose value is true, not an error, and the text with its
// markers is still written. The form without a target must reach the same verdict.
TEST_F(Merge3FileTest, WritesTheMergedTextAndReportsConflicts) {
  struct Row {
    const char* name;
    const char* base;
    const char* mine;
    const char* theirs;
    bool conflicted;
    const char* written;
  };
  const Row rows[] = {
      {"clean", "a\nb\nc\nd\n", "A\nb\nc\nd\n", "a\nb\nc\nD\n", false, "A\nb\nc\nD\n"},
      {"conflict", "a\nb\n", "a\nB\n", "a\nX\n", true,
       "a\n<<<<<<< ours\nB\n||||||| original\nb\n=======\nX\n>>>>>>> theirs\n"},
  };
  for (const Row& row : rows) {
    versions(row.base, row.mine, row.theirs);
    // The working file starts out as mine, so finding the merged text there afterwards shows that
    // it was replaced.
    write(work / "docs/file.txt", row.mine);
    auto verdict = rt::block_on(merge::merge3_text_by_path(base, mine, theirs, target("docs/file.txt")));
    ASSERT_TRUE(verdict.ok()) << row.name;
    EXPECT_EQ(verdict.value(), row.conflicted) << row.name;
    EXPECT_EQ(read(work / "docs/file.txt"), row.written) << row.name;

    auto unwritten = rt::block_on(merge::merge3_text_by_pathbuf(base, mine, theirs));
    ASSERT_TRUE(unwritten.ok()) << row.name;
    EXPECT_EQ(unwritten.value(), row.conflicted) << row.name;
  }
}

// The merged text replaces the file as a file of its own: it keeps the replaced file's
// permissions, and a link planted under the temporary name beside it is removed, never
// written through, whether it points at a file outside or at nothing yet.
TEST_F(Merge3FileTest, KeepsThePermissionsAndNeverWritesThroughAPlantedLink) {
  namespace fs = std::filesystem;
  // Beside the working copy but still under the temporary directory, so a write that went through
  // the link would be seen here and cleaned up with the rest.
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  struct Row {
    const char* name;
    const char* mine;
    const char* theirs;
    bool conflicted;
    bool link_target_exists;
  };
  const Row rows[] = {
      {"clean, link to an existing file", "A\nb\nc\nd\n", "a\nb\nc\nD\n", false, true},
      {"conflict, link to nothing", "a\nB\nc\nd\n", "a\nX\nc\nd\n", true, false},
  };
  for (const Row& row : rows) {
    versions("a\nb\nc\nd\n", row.mine, row.theirs);
    const fs::path file = work / "docs/file.txt";
    // The temporary name is the target's own name with a suffix, in the same directory.
    const fs::path planted = work / "docs/file.txt.~dravtemp";
    const fs::path victim = outside / "victim";
    // The rows share these paths. The first row leaves a victim file behind, which would spoil the
    // second row's dangling link. Removing a path that does not exist is not an error, and
    // removing a symlink removes the link, not what it points at.
    fs::remove(file);
    fs::remove(planted);
    fs::remove(victim);
    write(file, row.mine);
    // Mode 750 has execute bits that a newly created plain file would not get, so the check below
    // can tell kept permissions from default ones.
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    if (row.link_target_exists) write(victim, "kept\n");
    // The first argument is what the link points at, the second the link itself. Without a victim
    // file this makes a dangling link, and writing through it would create the victim.
    fs::create_symlink(victim, planted);

    auto verdict = rt::block_on(merge::merge3_text_by_path(base, mine, theirs, target("docs/file.txt")));
    ASSERT_TRUE(verdict.ok()) << row.name << ": " << verdict.error().message();
    EXPECT_EQ(verdict.value(), row.conflicted) << row.name;
    EXPECT_FALSE(fs::is_symlink(file)) << row.name;
    // symlink_status looks at the link itself. Plain exists(planted) follows it and would report
    // false for a dangling link that was still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted))) << row.name;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
        << row.name;
    if (row.link_target_exists) {
      EXPECT_EQ(read(victim), "kept\n") << row.name;
    } else {
      EXPECT_FALSE(fs::exists(victim)) << row.name;
    }
    const std::string merged = read(file);
    EXPECT_EQ(merged.find("<<<<<<< ours") != std::string::npos, row.conflicted) << row.name << ": " << merged;
  }
}

// Undecodable input is reported as conflicted although the edits do not overlap, and the working
// file keeps mine's bytes without any markers.
TEST_F(Merge3FileTest, VersionsThatAreNotUtf8AreNeverRewritten) {
  // Mine and theirs change different lines, which would merge cleanly as text.
  const std::string latin1 = "caf\xe9\n";
  struct Row {
    const char* side;
    std::string base, mine, theirs;
  };
  // In the first row the bad byte is in all three versions, because both sides keep the base's
  // first line. In the other two it is only on the named side, so one bad version is enough.
  const Row rows[] = {
      {"base", latin1 + "b\nc\nd\n", latin1 + "B\nc\nd\n", latin1 + "b\nc\nD\n"},
      {"mine", "x\nb\nc\nd\n", latin1 + "b\nc\nd\n", "x\nb\nc\nD\n"},
      {"theirs", "x\nb\nc\nd\n", "x\nb\nC\nd\n", latin1 + "b\nc\nd\n"},
  };
  for (const Row& row : rows) {
    versions(row.base, row.mine, row.theirs);
    write(work / "docs/file.txt", row.mine);
    auto verdict = rt::block_on(merge::merge3_text_by_path(base, mine, theirs, target("docs/file.txt")));
    ASSERT_TRUE(verdict.ok()) << row.side;
    EXPECT_TRUE(verdict.value()) << row.side;
    EXPECT_EQ(read(work / "docs/file.txt"), row.mine) << row.side;
    auto unwritten = rt::block_on(merge::merge3_text_by_pathbuf(base, mine, theirs));
    ASSERT_TRUE(unwritten.ok()) << row.side;
    EXPECT_TRUE(unwritten.value()) << row.side;
  }
}

TEST_F(Merge3FileTest, AnUnreadableVersionIsAnError) {
  versions("a\n", "b\n", "c\n");
  // One version is missing per pass. It is written back at the end of the pass, so the next
  // failure can only come from the next file.
  for (const auto& missing : {base, mine, theirs}) {
    const std::string kept = read(missing);
    std::filesystem::remove(missing);
    auto verdict = rt::block_on(merge::merge3_text_by_path(base, mine, theirs, target("docs/file.txt")));
    EXPECT_FALSE(verdict.ok()) << missing;
    // This test never creates the target, so its existence would mean that the merge wrote
    // something before it failed.
    EXPECT_FALSE(std::filesystem::exists(work / "docs/file.txt")) << missing;
    write(missing, kept);
  }
}

TEST_F(Merge3FileTest, ATargetOutsideTheWorkingCopyIsRefused) {
  // Theirs equals the base, so the text would merge cleanly to mine and the refusal can only come
  // from the path.
  versions("a\n", "b\n", "a\n");
  // The first path climbs out of the working copy and would land in dir. The second stays inside
  // it but points into .drav, which is refused as well.
  for (const char* path : {"../escaped.txt", ".drav/file.txt"}) {
    auto verdict = rt::block_on(merge::merge3_text_by_path(base, mine, theirs, target(path)));
    EXPECT_FALSE(verdict.ok()) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escaped.txt"));
  EXPECT_FALSE(std::filesystem::exists(work / ".drav/file.txt"));
}

}  // namespace
