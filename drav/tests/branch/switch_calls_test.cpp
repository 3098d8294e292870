// The branch switch call through the public header: switching back and forth between branches
// whose trees differ in files, folders and modes gives each branch's tree exactly; a staged
// state stops the switch after its decision is reported; changes that were not staged stay in
// the working tree, unless they are in the way of the switch; unknown branches and revisions
// are refused; revisions are found by hash, prefix and number; a file the switch wrote is
// compared by its times afterwards, and by its content once a time moves, also an edit whose
// modification time was put back, beside git; a switch stopped part way is left by either way
// out with the named revision's tree exactly, beside a folder of a file's name or between two
// spellings of one folder; a switch keeping the user's work takes away the folders it empties,
// also below a folder it respells; a stored copy that fails its check is named with the file it
// was for.
#include "switch_support.h"
#include "../support/frozen_folder.h"
#include "../support/past_path_limit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace switch_test;
using drav_test_support::FrozenFolder;

constexpr const char *kFeatureId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Two branches: "main" with its first revision, and "feature" grown from it with two revisions
// that change contents and modes, remove a folder and add others.
class BranchSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "alpha on main\n");
    repo.write("same.txt", "the same on both branches\n");
    repo.write("tools/run.sh", "#!/bin/sh\necho main\n");
    repo.make_executable("tools/run.sh", true);
    repo.write("gone/deep/old.bin", std::string(300, 'b'));
    repo.write("gone/top.txt", "only on main\n");
    main_head = repo.commit_all("main");
    main_tree = repo.tree();
    main_id = standing(repo.globals()).branch;

    repo.make_branch("Feature/Ünïcode", kFeatureId);
    repo.write("a.txt", "alpha on feature, longer than before\n");
    // A change of mode alone is not seen by staging, which goes by size and time.
    repo.write("tools/run.sh", "#!/bin/sh\necho feature\n");
    repo.make_executable("tools/run.sh", false);
    fs::remove_all(repo.root() / "gone");
    repo.write("new/inner/file.txt", "added on feature\n");
    repo.write("new/other.txt", "");
    feature_first = repo.commit_all("feature 1");
    repo.write("b.txt", "second feature revision\n");
    repo.make_executable("b.txt", true);
    feature_head = repo.commit_all("feature 2");
    feature_tree = repo.tree();
  }

  SwitchRepository repo;
  Hash32 main_head{}, feature_first{}, feature_head{};
  Tree main_tree, feature_tree;
  Id main_id{};
};

TEST_F(BranchSwitch, BackAndForthRestoresEachTreeExactly) {
  ASSERT_NE(main_tree, feature_tree);
  struct Step {
    std::string branch;  // as the caller names it
    std::string name;    // as the events name it
    const Tree *tree;
    const Hash32 *head;
  };
  const std::vector<Step> steps = {
      {"main", "main", &main_tree, &main_head},
      {"feature/ünïcode", "Feature/Ünïcode", &feature_tree, &feature_head},  // names match in any case
      {"MAIN", "main", &main_tree, &main_head},
      {kFeatureId, "Feature/Ünïcode", &feature_tree, &feature_head},  // the id works as well as the name
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.branch);
    SwitchEvents events;
    ASSERT_EQ(repo.switch_to(events, step.branch), 0u) << events.first_error();
    EXPECT_EQ(repo.tree(), *step.tree);
    ASSERT_EQ(events.decided.size(), 1u);
    ASSERT_EQ(events.switched.size(), 1u);
    EXPECT_EQ(events.names, (std::vector<std::string>{step.name, step.name}));
    const DravBranchSwitchData &done = events.switched.front();
    EXPECT_EQ(hash_of(done.latest), *step.head);
    EXPECT_EQ(hash_of(done.target), *step.head);
    EXPECT_EQ(hash_of(done.remote_latest), Hash32{});
    EXPECT_EQ(done.remote_sync, 0);
    EXPECT_EQ(std::memcmp(&events.decided.front(), &done, sizeof done), 0);
    const Standing now = standing(repo.globals());
    EXPECT_EQ(now.revision, *step.head);
    EXPECT_EQ(now.branch, id_of(done.branch));
    EXPECT_EQ(id_of(done.branch), step.name == "main" ? main_id : id_of(kFeatureId));
  }
}

TEST_F(BranchSwitch, AStagedStateStopsTheSwitchAfterItsDecision) {
  repo.write("a.txt", "staged on feature\n");
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.at("a.txt")}), 0u) << first_error(staged);
  const Tree before = repo.tree();
  const std::vector<std::string> status_before = repo.status_lines();

  SwitchEvents refused;
  EXPECT_EQ(repo.switch_to(refused, "main"), 1u);
  EXPECT_EQ(refused.decided.size(), 1u);
  EXPECT_TRUE(refused.switched.empty());
  ASSERT_EQ(refused.codes, std::vector<std::int32_t>{1});
  EXPECT_NE(refused.first_error().find("Unable to switch branch when there is a staged state"), std::string::npos)
      << refused.first_error();
  EXPECT_EQ(repo.tree(), before);
  EXPECT_EQ(standing(repo.globals()).branch, id_of(kFeatureId));
  EXPECT_EQ(repo.status_lines(), status_before);

  // With reset the staged state does not stop it: the staged edit gives way to main's file.
  SwitchEvents reset;
  ASSERT_EQ(repo.switch_to(reset, "main", "", true), 0u) << reset.first_error();
  EXPECT_EQ(repo.tree(), main_tree);
  EXPECT_EQ(standing(repo.globals()).branch, main_id);
}

TEST_F(BranchSwitch, ChangesThatWereNotStagedStayUnlessTheyAreInTheWay) {
  // A file both branches hold alike, edited, and a file no branch holds: both travel along.
  repo.write("same.txt", "edited, not staged\n");
  repo.write("untracked/notes.txt", "mine\n");
  SwitchEvents there;
  ASSERT_EQ(repo.switch_to(there, "main"), 0u) << there.first_error();
  Tree expected = main_tree;
  expected["same.txt"] = "f:edited, not staged\n";
  expected["untracked"] = "d";
  expected["untracked/notes.txt"] = "f:mine\n";
  EXPECT_EQ(repo.tree(), expected);

  // An edited file the switch would have to replace stops it before anything moves.
  repo.write("a.txt", "edited on main, not staged\n");
  const Tree before = repo.tree();
  SwitchEvents blocked;
  EXPECT_EQ(repo.switch_to(blocked, "Feature/Ünïcode"), 1u);
  EXPECT_FALSE(blocked.errors.empty());
  EXPECT_TRUE(blocked.switched.empty());
  EXPECT_EQ(repo.tree(), before);
  const Standing still = standing(repo.globals());
  EXPECT_EQ(still.branch, main_id);
  EXPECT_EQ(still.revision, main_head);

  // Once it is out of the way the switch goes ahead and the other changes still travel.
  fs::remove(repo.root() / "a.txt");
  repo.write("a.txt", "alpha on main\n");
  SwitchEvents back;
  ASSERT_EQ(repo.switch_to(back, "Feature/Ünïcode"), 0u) << back.first_error();
  expected = feature_tree;
  expected["same.txt"] = "f:edited, not staged\n";
  expected["untracked"] = "d";
  expected["untracked/notes.txt"] = "f:mine\n";
  EXPECT_EQ(repo.tree(), expected);
}

TEST_F(BranchSwitch, AFileItWroteIsKnownByItsTimesUntilATimeMoves) {
  SwitchEvents there;
  ASSERT_EQ(repo.switch_to(there, "main"), 0u) << there.first_error();
  EXPECT_EQ(repo.scanned_status_lines(), std::vector<std::string>{});

  // Other bytes of the same size under the modification time the switch left: the write moved
  // the file's change time, which no tool puts back, so the comparison goes to the content.
  const fs::path a = repo.root() / "a.txt";
  const fs::file_time_type written = fs::last_write_time(a);
  repo.write("a.txt", "ALPHA ON MAIN\n");
  fs::last_write_time(a, written);
  std::vector<std::string> lines = repo.scanned_status_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("K a.txt", 0), 0u) << lines[0];

  // Any other modification time sends the comparison to the content as well.
  fs::last_write_time(a, written + std::chrono::seconds(2));
  lines = repo.scanned_status_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("K a.txt", 0), 0u) << lines[0];
}

TEST_F(BranchSwitch, BareMovesTheRecordsAndLeavesTheFiles) {
  SwitchEvents events;
  ASSERT_EQ(repo.switch_to(events, "main", "", false, true), 0u) << events.first_error();
  EXPECT_EQ(repo.tree(), feature_tree);
  const Standing now = standing(repo.globals());
  EXPECT_EQ(now.branch, main_id);
  EXPECT_EQ(now.revision, main_head);
}

// A bare switch leaves the files as they are: status then names every file that differs from
// the new revision, one of the same size with other bytes too (as git's status does after its
// branch moves with the files left alone), although the file's time vouched for the old bytes.
TEST_F(BranchSwitch, AfterABareSwitchStatusNamesEveryFileThatDiffers) {
  repo.write("same.txt", "THE SAME ON BOTH BRANCHES\n");
  repo.commit_all("feature 3");
  ASSERT_EQ(repo.scanned_status_lines(), std::vector<std::string>{});
  SwitchEvents events;
  ASSERT_EQ(repo.switch_to(events, "main", "", false, true), 0u) << events.first_error();
  std::set<std::string> named;
  for (const std::string &line : repo.scanned_status_lines()) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) named.insert(line.substr(space + 1, line.find(' ', space + 1) - space - 1));
  }
  EXPECT_TRUE(named.count("same.txt")) << "status names " << named.size() << " paths";
  EXPECT_TRUE(named.count("a.txt"));
}

TEST_F(BranchSwitch, UnknownBranchesAreRefusedWithNothingChanged) {
  const std::vector<std::string> unknown = {"no-such-branch", "ffffffffffffffffffffffffffffffff"};
  for (const std::string &branch : unknown) {
    SCOPED_TRACE(branch);
    SwitchEvents events;
    EXPECT_EQ(repo.switch_to(events, branch), 1u);
    ASSERT_EQ(events.codes, std::vector<std::int32_t>{101}) << events.first_error();
    EXPECT_TRUE(events.decided.empty());
    EXPECT_EQ(repo.tree(), feature_tree);
    EXPECT_EQ(standing(repo.globals()).revision, feature_head);
  }
}

TEST_F(BranchSwitch, RevisionsOfTheBranchByHashPrefixAndNumber) {
  SwitchEvents to_main;
  ASSERT_EQ(repo.switch_to(to_main, "main"), 0u) << to_main.first_error();
  repo.write("later.txt", "main moved on\n");
  const Hash32 main_later = repo.commit_all("main later");
  const Tree main_later_tree = repo.tree();
  std::string upper_prefix = hex(feature_first).substr(0, 12);
  for (char &c : upper_prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string revision;
    std::uint32_t search_limit;
    std::optional<Hash32> target;  // none: refused with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {hex(feature_first), 0, feature_first, ""},
      {upper_prefix, 0, feature_first, ""},
      {"2", 0, feature_first, ""},
      {"3", 0, feature_head, ""},
      {upper_prefix, 2, feature_first, ""},
      {upper_prefix, 1, std::nullopt, "search limit reached"},
      {"99", 0, std::nullopt, "no revision found"},
      {std::string(65, 'a'), 0, std::nullopt, "signature too long"},
      // Main's revision the branch grew from is accepted; a later one of main is not.
      {hex(main_head), 0, main_head, ""},
      {"1", 0, main_head, ""},
      {hex(main_later), 0, std::nullopt, "Given revision is not on the target branch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.revision + " limit " + std::to_string(c.search_limit));
    SwitchEvents away;
    ASSERT_EQ(repo.switch_to(away, "main"), 0u) << away.first_error();
    repo.globals().search_limit = c.search_limit;
    SwitchEvents events;
    const std::uint32_t rc = repo.switch_to(events, "Feature/Ünïcode", c.revision);
    repo.globals().search_limit = 0;
    if (!c.target) {
      EXPECT_EQ(rc, 1u);
      EXPECT_NE(events.first_error().find(c.error), std::string::npos) << events.first_error();
      EXPECT_TRUE(events.decided.empty());
      EXPECT_EQ(repo.tree(), main_later_tree);
      continue;
    }
    ASSERT_EQ(rc, 0u) << events.first_error();
    ASSERT_EQ(events.switched.size(), 1u);
    EXPECT_EQ(hash_of(events.switched.front().target), *c.target);
    // The head the switch follows is still the branch's head.
    EXPECT_EQ(hash_of(events.switched.front().latest), feature_head);
    EXPECT_EQ(standing(repo.globals()).revision, *c.target);
    if (*c.target == feature_head) {
      EXPECT_EQ(repo.tree(), feature_tree);
    }
  }
}

// Bytes of a large binary, the same for every run.
std::string large_content(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char &c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

std::string with_bytes_at(std::string content, std::size_t at, const std::string &bytes) {
  content.replace(at, bytes.size(), bytes);
  return content;
}

// A large binary that two branches hold with a small edit apart. Each switch leaves each
// branch's bytes exactly, whatever it copied from the file it replaced; a local edit of the
// same length under the time the switch left is seen, as it is in a small file, by the change
// time the edit moved; and a local edit of the same length under another time, which a switch
// with reset overwrites without looking, never finds its way into the file the switch writes.
TEST(BranchSwitchLargeFiles, EachSwitchWritesTheBranchsBytesExactly) {
  SwitchRepository repo;
  const std::string on_main = large_content(3 * 1024 * 1024 + 77, 5);
  const std::string on_edit = with_bytes_at(on_main, 1536 * 1024, large_content(4096, 6));
  repo.write("art/texture.bin", on_main);
  repo.commit_all("main");
  repo.make_branch("edit", "7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a");
  repo.write("art/texture.bin", on_edit);
  repo.commit_all("edit");
  const fs::path texture = repo.root() / "art/texture.bin";

  for (const char *branch : {"main", "edit", "main", "edit"}) {
    SCOPED_TRACE(branch);
    SwitchEvents events;
    ASSERT_EQ(repo.switch_to(events, branch), 0u) << events.first_error();
    const auto bytes = file_bytes(texture);
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == (std::string(branch) == "main" ? on_main : on_edit));
  }

  // Other bytes under the modification time the switch left: the record of the file's times
  // no longer vouches for it.
  EXPECT_EQ(repo.scanned_status_lines(), std::vector<std::string>{});
  const fs::file_time_type written = fs::last_write_time(texture);
  repo.write("art/texture.bin", with_bytes_at(on_edit, 0, "local"));
  fs::last_write_time(texture, written);
  EXPECT_EQ(repo.scanned_status_lines(), std::vector<std::string>{"K art/texture.bin dirty"});

  // Edited where both branches agree, at another time; the switch with reset overwrites it.
  const std::string edited = with_bytes_at(with_bytes_at(on_edit, 100, "local edit"), 2800 * 1024, "another");
  repo.write("art/texture.bin", edited);
  fs::last_write_time(texture, written + std::chrono::seconds(5));
  SwitchEvents reset;
  ASSERT_EQ(repo.switch_to(reset, "main", "", true), 0u) << reset.first_error();
  const auto bytes = file_bytes(texture);
  EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == on_main);
}

// The stored copy of a file's content damaged on disk (one byte turned in the pack file that
// holds it, or one piece of a large file's), in a working copy without a remote: the switch
// that would write the file stops, and its error names the file and says that the stored copy
// failed its check, not only that an address was not found. The way back writes nothing
// damaged and succeeds.
TEST(BranchSwitchPaths, AStoredCopyThatFailsItsCheckIsNamedWithTheFileItWasFor) {
  struct Case {
    const char *name;
    std::string content;  // main's content of the file
  };
  const Case cases[] = {
      {"a small file", "main's own text of the file, stored once\n"},
      {"a large file", large_content(3 * 1024 * 1024 + 77, 9)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SwitchRepository repo;
    repo.write("art/piece.bin", c.content);
    repo.write("top.txt", "top on main\n");
    repo.commit_all("main");
    repo.make_branch("other", "6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e");
    repo.write("art/piece.bin", "the other branch's file\n");
    repo.commit_all("other");
    const Tree other_tree = repo.tree();

    // The pack file holding bytes of main's content (from its middle: the one piece of a small
    // file, an inner piece of a large one), with one of them turned.
    const std::string probe = c.content.substr(c.content.size() / 2, 24);
    bool damaged = false;
    for (const auto &entry : fs::recursive_directory_iterator(repo.root() / ".drav" / "immutable")) {
      if (damaged || !entry.is_regular_file() || entry.path().parent_path().filename() != "pack") continue;
      const auto bytes = file_bytes(entry.path());
      std::string held(bytes.begin(), bytes.end());
      const std::size_t at = held.find(probe);
      if (at == std::string::npos) continue;
      held[at] = static_cast<char>(held[at] ^ 0x20);
      std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << held;
      damaged = true;
    }
    ASSERT_TRUE(damaged) << "no pack file holds the content as written";

    SwitchEvents stopped;
    EXPECT_NE(repo.switch_to(stopped, "main"), 0u);
    const std::string said = stopped.first_error();
    for (const char *part : {"art/piece.bin", "failed its check", "fragment hash mismatch"})
      EXPECT_NE(said.find(part), std::string::npos) << part << " in: " << said;

    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "other"), 0u) << back.first_error();
    EXPECT_EQ(repo.tree(), other_tree);
  }
}

// A folder of the target replaced in the working tree by a link to a folder elsewhere: the
// switch touches nothing through the link, not even the temporaries an interrupted switch
// leaves beside the files it writes.
TEST(BranchSwitchPaths, NothingIsTouchedThroughALinkedFolder) {
  const drav_test::TempDir outside("drav-switch-escape");
  SwitchRepository repo;
  repo.write("a.txt", "alpha\n");
  repo.commit_all("main");
  repo.make_branch("other", "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e");
  repo.write("sub/file.txt", "on the other branch\n");
  repo.commit_all("other");
  SwitchEvents away;
  ASSERT_EQ(repo.switch_to(away, "main"), 0u) << away.first_error();
  ASSERT_FALSE(fs::exists(repo.root() / "sub"));

  fs::create_directory_symlink(outside.path(), repo.root() / "sub");
  const fs::path planted = outside.path() / "file.txt.~dravtemp";
  std::ofstream(planted) << "not the switch's";
  SwitchEvents back;
  EXPECT_EQ(repo.switch_to(back, "other"), 1u);
  EXPECT_FALSE(back.errors.empty());
  ASSERT_TRUE(fs::exists(planted));
  EXPECT_FALSE(fs::exists(outside.path() / "file.txt"));
  std::ifstream kept(planted);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), "not the switch's");
  EXPECT_TRUE(fs::is_symlink(repo.root() / "sub"));
}

// A folder of the target that the user holds as a symbolic link, wherever it points: the
// refusal names the path it stopped at (the folder below the link, or the file in it, which
// ever the switch came to first), the link among its folders and why it stops the switch.
TEST(BranchSwitchPaths, ARefusalOverALinkedFolderNamesTheLink) {
  const drav_test::TempDir outside("drav-switch-link-named");
  struct Case {
    const char *name;
    std::string folder;  // made as a real folder first, when not empty
    std::string link;
    fs::path points_at;
  };
  const std::vector<Case> cases = {
      {"a link to a folder outside", "", "sub", outside.path()},
      {"a link to nothing", "", "sub", outside.path() / "missing"},
      {"a link one folder down", "sub", "sub/inner", outside.path()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SwitchRepository repo;
    repo.write("a.txt", "alpha\n");
    repo.commit_all("main");
    repo.make_branch("other", "6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e");
    repo.write("sub/inner/file.txt", "on the other branch\n");
    repo.commit_all("other");
    SwitchEvents away;
    ASSERT_EQ(repo.switch_to(away, "main"), 0u) << away.first_error();
    if (!c.folder.empty()) fs::create_directories(repo.root() / c.folder);
    fs::create_directory_symlink(c.points_at, repo.root() / c.link);

    SwitchEvents refused;
    EXPECT_EQ(repo.switch_to(refused, "other"), 1u);
    const std::string error = refused.first_error();
    const std::string why = ": " + c.link + " is a symbolic link, and nothing is written through one";
    EXPECT_TRUE(error == "invalid path: sub/inner" + why || error == "invalid path: sub/inner/file.txt" + why) << error;
    EXPECT_TRUE(refused.switched.empty());
    EXPECT_TRUE(fs::is_symlink(repo.root() / c.link));
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
}

// A commit whose stored tree holds a name no working tree can hold: the switch to it writes
// nothing for that name and says so, never a success over a tree it did not make.
class HostileCommit : public SwitchRepository {
 public:
  // Records the working tree, plus one file node under `name`, as the current revision.
  void commit_with_name(const std::string &name) {
    const std::string command = std::string(TREE_COMMIT_PATH) + " '" + root().string() + "' '" + name + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

TEST(BranchSwitchPaths, AStoredNameThatIsRefusedFailsTheSwitch) {
  const drav_test::TempDir outside("drav-switch-names");
  const std::vector<std::string> names = {
      "..", "../../planted.txt", outside.path().string() + "/planted.txt", "sub/../../planted.txt", "a//b", ".drav/planted", "back\\slash",
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string &name = names[i];
    SCOPED_TRACE(name);
    HostileCommit repo;
    repo.write("a.txt", "alpha\n");
    repo.commit_all("main");
    repo.commit_with_name(name);
    char id[33];
    std::snprintf(id, sizeof id, "%032zx", i + 1);
    repo.make_branch("other", id);
    // Stand on main again without touching the files, then ask for the tree of the branch.
    SwitchEvents away;
    ASSERT_EQ(repo.switch_to(away, "main", "", false, true), 0u) << away.first_error();
    const Tree before = repo.tree();
    const Standing was = standing(repo.globals());

    SwitchEvents events;
    EXPECT_EQ(repo.switch_to(events, "other"), 1u);
    EXPECT_EQ(events.codes.size(), 1u);
    EXPECT_NE(events.first_error().find(name), std::string::npos) << events.first_error();
    EXPECT_TRUE(events.switched.empty());
    EXPECT_EQ(repo.tree(), before);
    const Standing now = standing(repo.globals());
    EXPECT_EQ(now.branch, was.branch);
    EXPECT_EQ(now.revision, was.revision);
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_FALSE(fs::exists(repo.root().parent_path() / "planted.txt"));
  }
}


// Nested folders of names up to 254 bytes below `root`, as a relative path, such that a file of
// `name` bytes in them has an absolute path of `total` bytes.
std::string deep_folders(const fs::path &root, std::size_t total, std::size_t name) {
  std::size_t left = total - root.native().size() - 1 - name;  // the folders with their slashes
  std::string folders;
  char letter = 'a';
  while (left > 0) {
    std::size_t length = std::min<std::size_t>(254, left - 1);
    if (left - 1 - length == 1) --length;  // what is left must make a folder of one byte at least
    folders += std::string(length, letter++) + "/";
    left -= length + 1;
  }
  return folders;
}

// A tree deep enough that its files' paths come within a few bytes of the longest path one
// system call takes: the temporary name each write goes through beside its file passes that
// length, whatever the file's name, and the switch back writes every file all the same.
TEST(BranchSwitchPaths, FilesNearTheLongestPathAreWrittenBack) {
  SwitchRepository repo;
  repo.write("a.txt", "alpha\n");
  repo.commit_all("main");
  repo.make_branch("deep", "6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d");
  const std::string folders = deep_folders(repo.root(), 4094, 1);
  repo.write(folders + "f", "a short name\n");
  repo.write(folders + "gg", "two bytes more than the room left\n");
  repo.write(folders + "large.bin", large_content(3 * 1024 * 1024 + 5, 7));
  repo.write(deep_folders(repo.root(), 4095, 120) + std::string(120, 'n'), "a long name at the limit\n");
  repo.commit_all("deep");
  const Tree deep_tree = repo.tree();

  SwitchEvents away;
  ASSERT_EQ(repo.switch_to(away, "main"), 0u) << away.first_error();
  ASSERT_FALSE(fs::exists(repo.root() / folders));
  SwitchEvents back;
  ASSERT_EQ(repo.switch_to(back, "deep"), 0u) << back.first_error();
  EXPECT_EQ(repo.tree(), deep_tree);
  EXPECT_TRUE(repo.scanned_status_lines().empty());
}


// A tree whose paths pass the longest one a system call takes, counted from the root of the
// file system, while they stay well short of it counted from the working copy's root: its
// files are staged, committed, removed by a switch and written back by the switch back.
TEST(BranchSwitchPaths, FilesDeeperThanTheLongestPathAreCommittedAndWrittenBack) {
  SwitchRepository repo;
  repo.write("a.txt", "alpha\n");
  repo.commit_all("main");
  repo.make_branch("deeper", "6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e");
  drav_test_support::FoldersPastThePathLimit deep(repo.root(), 4300);
  deep.write("f", "deeper than the longest path\n");
  deep.write("large.bin", large_content(3 * 1024 * 1024 + 9, 8));
  repo.commit_all("deeper");

  SwitchEvents away;
  ASSERT_EQ(repo.switch_to(away, "main"), 0u) << away.first_error();
  EXPECT_EQ(deep.read("f"), "(absent)");
  SwitchEvents back;
  ASSERT_EQ(repo.switch_to(back, "deeper"), 0u) << back.first_error();
  EXPECT_EQ(deep.read("f"), "deeper than the longest path\n");
  EXPECT_TRUE(deep.read("large.bin") == large_content(3 * 1024 * 1024 + 9, 8));
  EXPECT_TRUE(repo.scanned_status_lines().empty());
}

// A switch that stops at a folder the user froze, where it was to change one file and add
// another, leaves the tree between the two revisions. While the folder stays frozen the way
// back still works: the file there holds the old revision's bytes already and is not written
// again, and the file that never came needs no removing. With the folder thawed the switch
// goes through.
TEST(BranchSwitchPaths, AFolderThatTakesNoWritesStopsTheSwitchButNotTheWayBack) {
  SwitchRepository repo;
  repo.write("art/keep.txt", "on main\n");
  repo.write("top.txt", "top on main\n");
  repo.commit_all("main");
  const Tree main_tree = repo.tree();
  repo.make_branch("other", "7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f");
  repo.write("art/keep.txt", "on the other branch, longer\n");
  repo.write("art/new.txt", "added on the other branch\n");
  repo.write("top.txt", "top on the other branch\n");
  repo.commit_all("other");
  const Tree other_tree = repo.tree();
  SwitchEvents away;
  ASSERT_EQ(repo.switch_to(away, "main"), 0u) << away.first_error();
  ASSERT_EQ(repo.tree(), main_tree);
  const Standing on_main = standing(repo.globals());
  repo.write("art/mine.txt", "the user's, never committed\n");
  Tree with_mine = main_tree;
  with_mine["art/mine.txt"] = "f:the user's, never committed\n";

  FrozenFolder art(repo.root() / "art");
  if (!art.frozen()) GTEST_SKIP() << "the file system cannot freeze a folder";
  SwitchEvents stopped;
  EXPECT_EQ(repo.switch_to(stopped, "other"), 1u);
  EXPECT_FALSE(stopped.errors.empty());
  EXPECT_TRUE(stopped.switched.empty());
  EXPECT_EQ(repo.tree().at("art/keep.txt"), "f:on main\n");
  EXPECT_EQ(repo.tree().at("art/mine.txt"), "f:the user's, never committed\n");

  SwitchEvents back;
  EXPECT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
  EXPECT_EQ(repo.tree(), with_mine);
  const Standing after = standing(repo.globals());
  EXPECT_EQ(after.branch, on_main.branch);
  EXPECT_EQ(after.revision, on_main.revision);

  art.thaw();
  SwitchEvents through;
  ASSERT_EQ(repo.switch_to(through, "other"), 0u) << through.first_error();
  Tree other_with_mine = other_tree;
  other_with_mine["art/mine.txt"] = "f:the user's, never committed\n";
  EXPECT_EQ(repo.tree(), other_with_mine);
}

// A switch that is to move a file or a folder out of a folder the user froze cannot take it
// from there: it stops with an error that names the old place, instead of writing the node at
// its new place beside the one that stays, listed then as an addition the user never made.
// While the folder stays frozen the way back works; thawed, the switch goes through.
TEST(BranchSwitchPaths, AMoveOutOfAFolderThatTakesNoRemovalsStopsTheSwitch) {
  const struct {
    const char *name;
    const char *from;  // below art/, which is frozen
    const char *to;
  } cases[] = {
      {"a file to the top", "art/f.txt", "f.txt"},
      {"a file into folders the switch makes", "art/f.txt", "new/deep/f.txt"},
      {"a file renamed into another folder", "art/f.txt", "other/g.txt"},
      {"a folder to the top", "art/sub", "sub"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SwitchRepository repo;
    const bool folder = std::string(c.from) == "art/sub";
    if (folder) {
      repo.write("art/sub/one.txt", "one\n");
      repo.write("art/sub/two.txt", "two\n");
    } else {
      repo.write(c.from, "moves out of art\n");
    }
    repo.write("art/keep.txt", "stays\n");
    repo.write("other/o.txt", "other\n");
    const Hash32 main_head = repo.commit_all("main");
    const Tree main_tree = repo.tree();
    repo.make_branch("moved", "7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e");
    fs::create_directories((repo.root() / c.to).parent_path());
    fs::rename(repo.root() / c.from, repo.root() / c.to);
    Events moving;
    ASSERT_EQ(repo.stage_move(moving, repo.at(c.from), repo.at(c.to)), 0u) << first_error(moving);
    repo.commit_all("moved out of art");
    const Tree moved_tree = repo.tree();
    SwitchEvents away;
    ASSERT_EQ(repo.switch_to(away, "main"), 0u) << away.first_error();
    ASSERT_EQ(repo.tree(), main_tree);

    FrozenFolder art(repo.root() / "art");
    if (!art.frozen()) GTEST_SKIP() << "the file system cannot freeze a folder";
    SwitchEvents stopped;
    EXPECT_EQ(repo.switch_to(stopped, "moved"), 1u);
    EXPECT_NE(stopped.first_error().find(c.from), std::string::npos) << stopped.first_error();
    EXPECT_TRUE(stopped.switched.empty());
    EXPECT_TRUE(fs::exists(repo.root() / c.from));
    EXPECT_FALSE(fs::exists(repo.root() / c.to));

    SwitchEvents back;
    EXPECT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    EXPECT_EQ(repo.tree(), main_tree);
    EXPECT_EQ(standing(repo.globals()).revision, main_head);

    art.thaw();
    SwitchEvents through;
    ASSERT_EQ(repo.switch_to(through, "moved"), 0u) << through.first_error();
    EXPECT_EQ(repo.tree(), moved_tree);
    EXPECT_TRUE(repo.scanned_status_lines().empty());
  }
}

// A switch keeping the user's work (the globals' force), stopped by a folder the user froze,
// where the user's own file stands at the place the target moves a file to: either way out,
// made keeping the user's work too, leaves the user's file as it stands. Made again, the moved
// file still leaves its earlier place; taken back, it stays there, and the user's file beside
// it. (Made again, the file stayed at its earlier place as well, an addition the user never
// made; taken back, the user's bytes were renamed onto the file's earlier place.)
TEST(BranchSwitchPaths, EitherWayOutOfAStoppedSwitchKeepsTheUsersFileAtAMovesNewPlace) {
  const struct {
    const char *name;
    const char *to;  // the way out's branch
    bool at_earlier_place;  // the moved file ends at src/i.bin
    std::vector<std::string> status;
  } cases[] = {
      {"made again", "moves", false, {"K n d/w.txt dirty"}},
      {"taken back", "main", true, {"A n d dirty", "A n d/w.txt dirty"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SwitchRepository repo;
    repo.write("src/i.bin", "moved\n");
    repo.write("src/s.txt", "stays\n");
    repo.commit_all("main");
    repo.make_branch("moves", "7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d7d");
    fs::create_directories(repo.root() / "n d");
    fs::rename(repo.root() / "src/i.bin", repo.root() / "n d/w.txt");
    Events moving;
    ASSERT_EQ(repo.stage_move(moving, repo.at("src/i.bin"), repo.at("n d/w.txt")), 0u) << first_error(moving);
    repo.commit_all("moved into a new folder");
    SwitchEvents away;
    ASSERT_EQ(repo.switch_to(away, "main"), 0u) << away.first_error();
    repo.write("n d/w.txt", "the user's\n");
    drav_globals_t keeping = repo.globals();
    keeping.force = 1;
    const auto switch_keeping = [&](SwitchEvents &events, const std::string &branch) {
      DravBranchSwitchArgs args{};
      args.branch = text(branch);
      return drav_branch_switch(&keeping, &args, events.user_data(), &SwitchEvents::callback);
    };
    {
      FrozenFolder src(repo.root() / "src");
      if (!src.frozen()) GTEST_SKIP() << "the file system cannot freeze a folder";
      SwitchEvents stopped;
      ASSERT_EQ(switch_keeping(stopped, "moves"), 1u);
    }
    SwitchEvents out;
    ASSERT_EQ(switch_keeping(out, c.to), 0u) << out.first_error();
    Tree expected = {{"n d", "d"}, {"n d/w.txt", "f:the user's\n"}, {"src", "d"}, {"src/s.txt", "f:stays\n"}};
    if (c.at_earlier_place) expected["src/i.bin"] = "f:moved\n";
    EXPECT_EQ(repo.tree(), expected);
    EXPECT_EQ(repo.scanned_status_lines(), c.status);
  }
}

// A switch keeping the user's work (the globals' force) to a branch without the folders that
// held the current branch's file: once the file goes, the folders left empty go as well, also
// where the target spells a folder above them in another letter case, and a switch to a branch
// with a file in that folder's name goes ahead after it. (Respelled, the emptied folders stayed
// under the new spelling, listed by status as the user's, and refused the next switch.)
TEST(BranchSwitchPaths, ASwitchKeepingTheUsersWorkTakesAwayTheFoldersItEmpties) {
  const struct {
    const char *name;
    const char *here;   // the current branch's file
    const char *there;  // the target's folder of one file, run.sh
  } cases[] = {
      {"one spelling", "n d/parts/t/f.txt", "n d"},
      {"a folder above respelled", "N d/parts/t/f.txt", "n d"},
      {"folders respelled at two depths", "N d/Parts/t/f.txt", "n d/parts"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SwitchRepository repo;
    const std::string there = c.there;
    repo.write(there + "/run.sh", "on main\n");
    repo.commit_all("main");
    repo.make_branch("parts", "6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c6c");
    fs::remove_all(repo.root() / "n d");
    repo.write(c.here, "on parts\n");
    Events staged;
    ASSERT_EQ(repo.stage(staged, {repo.root().string()}, true, 2), 0u) << first_error(staged);
    repo.commit_all("parts");
    drav_globals_t keeping = repo.globals();
    keeping.force = 1;
    const std::string main_branch = "main";
    DravBranchSwitchArgs args{};
    args.branch = text(main_branch);
    SwitchEvents kept;
    ASSERT_EQ(drav_branch_switch(&keeping, &args, kept.user_data(), &SwitchEvents::callback), 0u) << kept.first_error();
    Tree expected = {{"n d", "d"}, {there + "/run.sh", "f:on main\n"}};
    if (there != "n d") expected[there] = "d";
    EXPECT_EQ(repo.tree(), expected);
    EXPECT_EQ(repo.scanned_status_lines(), std::vector<std::string>{});
    // On a branch with a file where the folder was, the plain switch writes it.
    repo.make_branch("flat", "5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b");
    fs::remove_all(repo.root() / "n d");
    repo.write("n d", "a file\n");
    repo.commit_all("flat");
    SwitchEvents back, kept_again, again;
    ASSERT_EQ(repo.switch_to(back, "parts"), 0u) << back.first_error();
    ASSERT_EQ(drav_branch_switch(&keeping, &args, kept_again.user_data(), &SwitchEvents::callback), 0u)
        << kept_again.first_error();
    ASSERT_EQ(repo.switch_to(again, "flat"), 0u) << again.first_error();
    EXPECT_EQ(repo.tree(), (Tree{{"n d", "f:a file\n"}}));
  }
}

// A file on main, and on "nested" the folder holding it moved with the move call below a
// folder of the file's name (or of another spelling of it): `src/Data.bin` becomes
// `src/Data.bin/Data.bin`. A switch between the two stopped by a folder the user froze, the
// folder thawed, then the switch back or the switch made again: either way the tree is the one
// of the revision it names, exactly, with nothing for status to list. (The way back from main's
// side found main's file in its place and took it away as the folder it replaces.)
struct OwnNameFolderCase {
  const char *name;
  const char *file;    // main's file, beside a run.sh in its folder
  const char *folder;  // where nested has the file's folder
  bool from_nested;    // the stopped switch goes from nested to main
  bool again;          // the way out is the switch made again, not the switch back
};

class SwitchStoppedBesideAFolderOfAFilesName : public ::testing::TestWithParam<OwnNameFolderCase> {};

TEST_P(SwitchStoppedBesideAFolderOfAFilesName, EitherWayOutGivesTheRevisionsTree) {
  const OwnNameFolderCase &c = GetParam();
  SwitchRepository repo;
  const std::string file = c.file;
  const std::string dir = fs::path(file).parent_path().generic_string();
  repo.write(file, std::string(300, 'D'));
  repo.write(dir + "/run.sh", "#!/bin/sh\n");
  repo.write("a.txt", "alpha\n");
  const Hash32 main_head = repo.commit_all("main");
  const Tree main_tree = repo.tree();
  repo.make_branch("nested", "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e");
  Events moved;
  fs::rename(repo.root() / dir, repo.root() / "moved");
  ASSERT_EQ(repo.stage_move(moved, repo.at(dir), repo.at("moved")), 0u) << first_error(moved);
  fs::create_directories((repo.root() / c.folder).parent_path());
  fs::rename(repo.root() / "moved", repo.root() / c.folder);
  ASSERT_EQ(repo.stage_move(moved, repo.at("moved"), repo.at(c.folder)), 0u) << first_error(moved);
  const Hash32 nested_head = repo.commit_all("below a folder of its name");
  const Tree nested_tree = repo.tree();
  const std::string from = c.from_nested ? "nested" : "main", to = c.from_nested ? "main" : "nested";
  if (!c.from_nested) {
    SwitchEvents away;
    ASSERT_EQ(repo.switch_to(away, "main"), 0u) << away.first_error();
  }

  {
    FrozenFolder frozen(repo.root() / dir);
    if (!frozen.frozen()) GTEST_SKIP() << "the file system cannot freeze a folder";
    SwitchEvents stopped;
    EXPECT_EQ(repo.switch_to(stopped, to), 1u);
    EXPECT_FALSE(stopped.errors.empty());
  }
  const std::string named = c.again ? to : from;
  SwitchEvents out;
  ASSERT_EQ(repo.switch_to(out, named), 0u) << out.first_error();
  EXPECT_EQ(repo.tree(), named == "main" ? main_tree : nested_tree);
  EXPECT_TRUE(repo.scanned_status_lines().empty());
  EXPECT_EQ(standing(repo.globals()).revision, named == "main" ? main_head : nested_head);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SwitchStoppedBesideAFolderOfAFilesName,
    ::testing::Values(OwnNameFolderCase{"IntoTheFileSwitchedBack", "src/Data.bin", "src/Data.bin", false, false},
                      OwnNameFolderCase{"IntoTheFileSwitchedAgain", "src/Data.bin", "src/Data.bin", false, true},
                      OwnNameFolderCase{"AtDepthSwitchedBack", "a/b/c/Data.bin", "a/b/c/Data.bin", false, false},
                      OwnNameFolderCase{"InAnotherCaseSwitchedBack", "src/Data.bin", "src/data.bin", false, false},
                      OwnNameFolderCase{"OutOfTheFolderSwitchedBack", "src/Data.bin", "src/Data.bin", true, false},
                      OwnNameFolderCase{"OutOfTheFolderSwitchedAgain", "src/Data.bin", "src/Data.bin", true, true}),
    [](const ::testing::TestParamInfo<OwnNameFolderCase> &info) { return std::string(info.param.name); });

// A folder that reached main through a merge, then respelled in letter case on the branch it
// came from while main edited its file: the two revisions hold it as two folders of one name
// (`deep/` on main, `Deep/` on docs), and a switch moves the file from one into the other. A
// switch between the two stopped where a cut leaves the temporary of the file it was writing
// under its target's spelling and the file's move not yet on the disk (the switch stopped
// before its first write by the frozen root, the temporary and its folders put where the cut
// leaves them), then the switch back or the switch made again: either way the
// tree is the named revision's exactly, no folder of the other spelling left, the user's own
// file of a temporary's suffix kept, and a stage that takes no change of case goes through.
// (Going back, the temporary under the other spelling stayed, and kept its folders with it.)
struct CaseSpelledTemporaryCase {
  const char *name;
  bool from_docs;  // the stopped switch goes from docs to main
  bool again;      // the way out is the switch made again, not the switch back
};

class SwitchStoppedBetweenTwoSpellingsOfAFolder : public ::testing::TestWithParam<CaseSpelledTemporaryCase> {};

TEST_P(SwitchStoppedBetweenTwoSpellingsOfAFolder, EitherWayOutLeavesOneSpelling) {
  const CaseSpelledTemporaryCase &c = GetParam();
  SwitchRepository repo;
  repo.write("readme.txt", "readme\n");
  repo.commit_all("one");
  repo.make_branch("docs", "d0c5d0c5d0c5d0c5d0c5d0c5d0c5d0c5");
  repo.write("deep/a/b/r.txt", std::string(1800, 'r'));
  repo.commit_all("a deep folder");
  SwitchEvents to_main;
  ASSERT_EQ(repo.switch_to(to_main, "main"), 0u) << to_main.first_error();
  Events merged;
  const std::string docs = "docs", message = "merged";
  DravBranchMergeStartArgs merge{};
  merge.branch = text(docs);
  merge.message = text(message);
  ASSERT_EQ(drav_branch_merge_start(&repo.globals(), &merge, merged.user_data(), &Events::callback), 0u)
      << first_error(merged);
  repo.write("deep/a/b/r.txt", std::string(1900, 'e'));
  const Hash32 main_head = repo.commit_all("edited here");
  const Tree main_tree = repo.tree();
  SwitchEvents to_docs;
  ASSERT_EQ(repo.switch_to(to_docs, "docs"), 0u) << to_docs.first_error();
  fs::rename(repo.root() / "deep", repo.root() / "Deep");
  Events respelled;
  ASSERT_EQ(repo.stage(respelled, {repo.root().string()}, true, 2), 0u) << first_error(respelled);
  const Hash32 docs_head = repo.commit_all("the folder respelled");
  const Tree docs_tree = repo.tree();
  ASSERT_TRUE(docs_tree.count("Deep/a/b/r.txt") && main_tree.count("deep/a/b/r.txt"));
  if (!c.from_docs) {
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
  }
  const std::string to = c.from_docs ? "main" : "docs";
  const std::string named = c.again ? to : (c.from_docs ? "docs" : "main");
  const std::string kept = named == "main" ? "deep" : "Deep";
  // The user's, in the folder that stays: only its suffix is that of a temporary.
  repo.write(kept + "/a/b/notes.~dravtemp", "the user's\n");

  {
    FrozenFolder frozen(repo.root());
    if (!frozen.frozen()) GTEST_SKIP() << "the file system cannot freeze a folder";
    SwitchEvents stopped;
    EXPECT_EQ(repo.switch_to(stopped, to), 1u);
    EXPECT_FALSE(stopped.errors.empty());
  }
  repo.write((to == "main" ? "deep" : "Deep") + std::string("/a/b/r.txt.~dravtemp"), std::string(700, 'c'));
  SwitchEvents out;
  ASSERT_EQ(repo.switch_to(out, named), 0u) << out.first_error();
  Tree seen = repo.tree();
  EXPECT_EQ(seen.erase(kept + "/a/b/notes.~dravtemp"), 1u);
  EXPECT_EQ(seen, named == "main" ? main_tree : docs_tree);
  EXPECT_EQ(standing(repo.globals()).revision, named == "main" ? main_head : docs_head);
  fs::remove(repo.root() / kept / "a/b/notes.~dravtemp");
  Events staged;
  EXPECT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);
  EXPECT_TRUE(repo.scanned_status_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SwitchStoppedBetweenTwoSpellingsOfAFolder,
    ::testing::Values(CaseSpelledTemporaryCase{"IntoTheRespelledFolderSwitchedBack", false, false},
                      CaseSpelledTemporaryCase{"IntoTheRespelledFolderSwitchedAgain", false, true},
                      CaseSpelledTemporaryCase{"OutOfTheRespelledFolderSwitchedBack", true, false},
                      CaseSpelledTemporaryCase{"OutOfTheRespelledFolderSwitchedAgain", true, true}),
    [](const ::testing::TestParamInfo<CaseSpelledTemporaryCase> &info) { return std::string(info.param.name); });

// Ways the user's tools change a file and then give it back its modification time, or leave
// its bytes alone and only touch its inode.
enum class KeptTime { TouchReference, CopyPreserving, ModeTurnedAndBack };

struct KeptTimeCase {
  const char *name;
  KeptTime how;
  const char *path;  // a file the switch to main would replace or remove
};

// Applies `how` to `file`; the bytes written keep the file's size.
void change_keeping_time(const fs::path &file, KeptTime how, const fs::path &scratch) {
  struct stat was {};
  ASSERT_EQ(::stat(file.c_str(), &was), 0) << file;
  const std::string bytes(static_cast<std::size_t>(was.st_size), 'Y');
  const struct timespec kept[2] = {{0, UTIME_OMIT}, was.st_mtim};
  switch (how) {
    case KeptTime::TouchReference: {
      std::FILE *f = std::fopen(file.c_str(), "r+");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
      ASSERT_EQ(std::fclose(f), 0);
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), kept, 0), 0);
      break;
    }
    case KeptTime::CopyPreserving: {
      const fs::path copy = scratch / "copy";
      { std::ofstream(copy, std::ios::binary) << bytes; }
      ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), kept, 0), 0);
      const std::string command = "cp -p '" + copy.string() + "' '" + file.string() + "'";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      break;
    }
    case KeptTime::ModeTurnedAndBack:
      ASSERT_EQ(::chmod(file.c_str(), was.st_mode ^ S_IXUSR), 0);
      ASSERT_EQ(::chmod(file.c_str(), was.st_mode & 07777), 0);
      break;
  }
}

// git's answer on the same steps: whether its status names the path, and whether its checkout
// of main goes ahead.
std::pair<bool, bool> git_on_kept_time(const fs::path &root, const KeptTimeCase &c, const fs::path &scratch) {
  const std::string g = "git -C '" + root.string() + "' ";
  auto run = [](const std::string &command) { return std::system((command + " > /dev/null 2>&1").c_str()); };
  auto write = [&](const std::string &path, const std::string &bytes) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary) << bytes;
  };
  EXPECT_EQ(run("git init -q -b main '" + root.string() + "' && " + g + "config user.email a@b && " + g +
                "config user.name a"), 0);
  write("a.txt", "alpha on main\n");
  write("same.txt", "the same on both branches\n");
  EXPECT_EQ(run(g + "add -A && " + g + "commit -qm main && " + g + "checkout -q -b feature"), 0);
  write("a.txt", "alpha on feature, longer than before\n");
  write("n.txt", std::string(10641, 'n'));
  EXPECT_EQ(run(g + "add -A && " + g + "commit -qm feature && " + g + "status -s"), 0);
  // git tells a change time by its second: the edit comes in a later one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  change_keeping_time(root / c.path, c.how, scratch);
  std::string listed;
  if (FILE *pipe = ::popen((g + "status --porcelain").c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) listed += buffer;
    ::pclose(pipe);
  }
  return {listed.find(c.path) != std::string::npos, run(g + "checkout -q main") == 0};
}

// A switch's events with its log lines, which name the paths that refuse it.
struct LoggedSwitch : SwitchEvents {
  std::vector<std::string> logs;
  static void with_logs(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<LoggedSwitch *>(user_data);
    if (event->kind == DRAV_EVENT_LOG) {
      std::lock_guard guard(self->mu);
      self->logs.push_back(text(event->data.log.message));
      return;
    }
    SwitchEvents::callback(event, user_data);
  }
  bool names(const std::string &path) const {
    std::lock_guard guard(mu);
    return std::any_of(logs.begin(), logs.end(), [&](const std::string &line) {
      return line.find("Local modifications at") != std::string::npos && line.find(path) != std::string::npos;
    });
  }
};

// An edit that keeps the file's size and is given back its modification time is the user's
// change as much as any edit: status names it and a switch that would replace or remove the
// file refuses, naming it, with the bytes left as they are, as git does; a file whose mode was
// turned and turned back holds what it held and does not stop the switch.
TEST(BranchSwitchKeptTimes, AnEditUnderItsOldModificationTimeIsSeenAsGitSeesIt) {
  if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  const std::vector<KeptTimeCase> cases = {
      {"written over and touched back, a file main lacks", KeptTime::TouchReference, "n.txt"},
      {"written over and touched back, a file main holds otherwise", KeptTime::TouchReference, "a.txt"},
      {"copied over with its time kept, a file main lacks", KeptTime::CopyPreserving, "n.txt"},
      {"copied over with its time kept, a file main holds otherwise", KeptTime::CopyPreserving, "a.txt"},
      {"mode turned and turned back", KeptTime::ModeTurnedAndBack, "n.txt"},
  };
  for (const KeptTimeCase &c : cases) {
    SCOPED_TRACE(c.name);
    const drav_test::TempDir scratch("drav-kept-time");
    fs::create_directories(scratch.path() / "git");
    const auto [git_lists, git_switches] = git_on_kept_time(scratch.path() / "git", c, scratch.path());

    SwitchRepository repo;
    repo.write("a.txt", "alpha on main\n");
    repo.write("same.txt", "the same on both branches\n");
    repo.commit_all("main");
    repo.make_branch("feature", kFeatureId);
    repo.write("a.txt", "alpha on feature, longer than before\n");
    repo.write("n.txt", std::string(10641, 'n'));
    // Past the tick of the writes, so that the commit and the status record the files' times.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    repo.commit_all("feature");
    ASSERT_EQ(repo.scanned_status_lines(), std::vector<std::string>{});
    change_keeping_time(repo.root() / c.path, c.how, scratch.path());
    const Tree before = repo.tree();

    bool lists = false;
    for (const std::string &line : repo.scanned_status_lines()) lists = lists || line.find(c.path) != std::string::npos;
    EXPECT_EQ(lists, git_lists);
    LoggedSwitch events;
    const std::string main_name = "main";
    DravBranchSwitchArgs args{};
    args.branch = text(main_name);
    const std::uint32_t rc = drav_branch_switch(&repo.globals(), &args, events.user_data(), &LoggedSwitch::with_logs);
    EXPECT_EQ(rc == 0, git_switches) << events.first_error();
    if (git_switches) continue;
    EXPECT_TRUE(events.switched.empty());
    EXPECT_EQ(events.first_error(), "Local modifications prevent synchronization");
    EXPECT_TRUE(events.names(c.path));
    EXPECT_EQ(repo.tree(), before);
    EXPECT_EQ(standing(repo.globals()).branch, id_of(kFeatureId));
  }
}

}  // namespace
