// The user's own files, links and names beside what the calls write, remove and refuse,
// through drav.h, beside git where git answers the same question.
#include "merge_support.h"

#include <cstdio>
#include <functional>

namespace {

using namespace merge_test;

constexpr const char *kSideId = "6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b";

// What the reset call tells: its errors, and the log lines that come before them.
struct ResetSeen : drav_events::Collector<ResetSeen> {
  std::vector<std::string> details;
  void take(const DravEvent *) {}
  static void with_details(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<ResetSeen *>(user_data);
    if (event->kind == DRAV_EVENT_LOG) {
      std::lock_guard guard(self->mu);
      self->details.push_back(text(event->data.log.message));
      return;
    }
    callback(event, user_data);
  }
};

class UserRepository : public MergeRepository {
 public:
  std::uint32_t reset(ResetSeen &seen, const std::vector<std::string> &paths, const std::string &revision = "") {
    std::vector<std::string> absolute;
    for (const std::string &path : paths) absolute.push_back(at(path));
    std::vector<DravString> list = texts(absolute);
    DravFileResetArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    args.revision = text(revision);
    return drav_file_reset(&globals(), &args, seen.user_data(), &ResetSeen::with_details);
  }
  // Every path below the root but the repository's folder: "d" for a folder, "l" for a link,
  // the bytes for a file.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto &[path, what] : tree()) out[path] = what == "d" ? "d" : what.substr(2);
    for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".drav") it.disable_recursion_pending();
      if (fs::is_symlink(it->symlink_status())) out[it->path().lexically_relative(root()).string()] = "l";
    }
    return out;
  }
};

std::string hex_of(const Hash32 &hash) { return hex(hash); }

// A committed folder that an older revision lacks, holding the user's own files beside the
// tracked ones: resetting the folder to that revision takes the tracked files away and keeps
// the others, with the folders that still hold them. Git's restore of the same tree leaves
// the same files.
TEST(UserFiles, ResetOfAFolderTheRevisionLacksKeepsTheUsersFiles) {
  struct Case {
    const char *name;
    std::map<std::string, std::string> users;  // the user's files written after the commit
    bool scanned;                              // a status scan has marked them before the reset
  };
  const Case cases[] = {
      {"untracked file", {{"build/notes.txt", "mine\n"}}, false},
      {"untracked file a scan has seen", {{"build/notes.txt", "mine\n"}}, true},
      {"ignored file", {{"build/x.o", "object\n"}}, true},
      {"ignored file in a tracked subfolder", {{"build/sub/y.o", "object\n"}}, false},
      {"untracked folder", {{"build/mine/a.txt", "a\n"}}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UserRepository repo;
    repo.write(".dravignore", "*.o\n");
    repo.write("top.txt", "top\n");
    const Hash32 first = repo.commit_all("top");
    repo.write("build/keep.txt", "keep\n");
    repo.write("build/sub/deep.txt", "deep\n");
    repo.commit_all("build");
    for (const auto &[path, bytes] : c.users) repo.write(path, bytes);
    if (c.scanned) repo.scanned_status_lines();

    ResetSeen seen;
    ASSERT_EQ(repo.reset(seen, {"build"}, hex_of(first)), 0u) << seen.first_error();

    std::map<std::string, std::string> expected = {{".dravignore", "*.o\n"}, {"top.txt", "top\n"}};
    for (const auto &[path, bytes] : c.users) {
      expected[path] = bytes;
      for (fs::path parent = fs::path(path).parent_path(); !parent.empty(); parent = parent.parent_path())
        expected[parent.string()] = "d";
    }
    EXPECT_EQ(repo.files(), expected);
  }
}

// The file reset takes a revision as every other file call does: a hash, BRANCH@N, @N,
// @latest and ~N forms all name the revision they name for the diff and the history.
TEST(UserFiles, ResetTakesEveryFormOfRevisionSpecifier) {
  UserRepository repo;
  repo.write("f.txt", "one\n");
  const Hash32 first = repo.commit_all("one");
  repo.write("f.txt", "two\n");
  repo.commit_all("two");
  repo.write("f.txt", "three\n");
  repo.commit_all("three");
  const std::pair<std::string, std::string> cases[] = {
      {hex_of(first), "one\n"},  {hex_of(first).substr(0, 12), "one\n"}, {"main@1", "one\n"},
      {"@2", "two\n"},           {"main@latest~1", "two\n"},            {"@latest~2", "one\n"},
      {"main@head", "three\n"},
  };
  for (const auto &[revision, bytes] : cases) {
    SCOPED_TRACE(revision);
    repo.write("f.txt", "edited\n");
    ResetSeen seen;
    ASSERT_EQ(repo.reset(seen, {"f.txt"}, revision), 0u) << seen.first_error();
    EXPECT_EQ(repo.read("f.txt"), bytes);
  }
  ResetSeen unknown;
  EXPECT_EQ(repo.reset(unknown, {"f.txt"}, "main@9"), 1u);
  ASSERT_EQ(unknown.codes.size(), 1u);
  EXPECT_EQ(unknown.codes[0], 101);
}

// git merge-file's answer for the three versions, in the merge's own marker labels, and
// whether it found a conflict.
std::pair<std::string, bool> git_merge_file(const fs::path &scratch, const std::string &base, const std::string &mine,
                                            const std::string &theirs) {
  fs::create_directories(scratch);
  auto put = [&](const char *name, const std::string &bytes) { std::ofstream(scratch / name, std::ios::binary) << bytes; };
  put("base", base);
  put("mine", mine);
  put("theirs", theirs);
  const std::string command = "git merge-file -p --diff3 -L ours -L original -L theirs '" + (scratch / "mine").string() +
                              "' '" + (scratch / "base").string() + "' '" + (scratch / "theirs").string() + "'";
  FILE *pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pipe ? ::pclose(pipe) : -1;
  return {out, status != 0};
}

// A tracked text file the user has replaced by a symbolic link to a file with the same bytes,
// inside the working copy or outside it: the merge reads the link's file as the working file,
// merges it as git merges the three versions (cleanly, or with its conflict blocks and side
// files), puts a regular file in the link's place and leaves the linked file as it was.
TEST(UserFiles, MergeReadsALinkedWorkingFileAsTheFileItNames) {
  if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::string base, mine, theirs;
    bool outside;
  };
  const Case cases[] = {
      {"clean, link inside", "l1\nl2\nl3\nl4\nl5\n", "l1\nl2\nl3\nl4\nM5\n", "B1\nl2\nl3\nl4\nl5\n", false},
      {"clean, link outside", "l1\nl2\nl3\nl4\nl5\n", "l1\nl2\nl3\nl4\nM5\n", "B1\nl2\nl3\nl4\nl5\n", true},
      {"conflict, link outside", "l1\nl2\nl3\n", "M1\nl2\nl3\n", "B1\nl2\nl3\n", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UserRepository repo;
    drav_test::TempDir elsewhere("drav-user-files");
    repo.write("g.txt", c.base);
    repo.commit_all("base");
    repo.make_branch("side", kSideId);
    repo.write("g.txt", c.theirs);
    repo.commit_all("theirs");
    SwitchEvents back;
    ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    repo.write("g.txt", c.mine);
    repo.commit_all("mine");

    const fs::path linked = c.outside ? elsewhere.path() / "g.txt" : repo.root() / "kept/g.txt";
    fs::create_directories(linked.parent_path());
    std::ofstream(linked, std::ios::binary) << c.mine;
    fs::remove(repo.root() / "g.txt");
    fs::create_symlink(linked, repo.root() / "g.txt");

    MergeEvents merged;
    ASSERT_EQ(repo.merge_start(merged, "side"), 0u) << merged.first_error();
    const auto [git_text, git_conflict] = git_merge_file(elsewhere.path() / "git", c.base, c.mine, c.theirs);
    EXPECT_EQ(!merged.conflicts.empty(), git_conflict);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(repo.root() / "g.txt")));
    EXPECT_EQ(repo.read("g.txt"), git_text);
    EXPECT_EQ(read_text(linked), c.mine);
    if (git_conflict) {
      EXPECT_EQ(repo.read("g.txt~mine"), c.mine);
      EXPECT_EQ(repo.read("g.txt~theirs"), c.theirs);
    }
  }
}

// What the status and stage calls tell of one working tree.
struct ScanSeen : drav_events::Collector<ScanSeen> {
  std::vector<std::string> changed, excluded;
  void take(const DravEvent *event) {
    if (event->kind == DRAV_EVENT_STATUS_FILE) changed.push_back(text(event->data.status_file.path));
    if (event->kind == DRAV_EVENT_PATH_EXCLUDED) excluded.push_back(text(event->data.path_excluded.path));
  }
};

// A file whose name holds a backslash, or bytes that are not UTF-8, cannot be kept in a
// revision (no working tree on another system could hold it, or the name would come back
// other than it is). Status and stage leave it out and say so (kind 102), as they do the
// library's own names, while the rest of the tree is staged and committed, and the calls that
// follow (status, commit, switch and back) work; the file stays on disk as it is.
TEST(UserFiles, NamesTheLibraryCannotKeepAreLeftOutAndTheCopyGoesOn) {
  // The name on disk, and the name the exclusion reports (text that is not UTF-8 is shown
  // with the replacement character).
  const std::pair<std::string, std::string> cases[] = {
      {"a\\b.txt", "a\\b.txt"}, {"caf\xe9.txt", "caf\xef\xbf\xbd.txt"}, {"odd\\folder", "odd\\folder"}};
  for (const auto &[odd, reported] : cases) {
    SCOPED_TRACE(reported);
    UserRepository repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("a");
    const bool folder = odd.find("folder") != std::string::npos;
    const std::string odd_file = folder ? odd + "/inner.txt" : odd;
    repo.write(odd_file, "the user's\n");
    repo.write("b.txt", "b\n");

    for (int round = 0; round < 2; ++round) {  // the second scan reads what the first one kept
      ScanSeen scanned;
      DravRepositoryStatusArgs status{};
      status.scan = 1;
      ASSERT_EQ(drav_repository_status(&repo.globals(), &status, scanned.user_data(), &ScanSeen::callback), 0u)
          << scanned.first_error();
      EXPECT_EQ(scanned.changed, std::vector<std::string>{"b.txt"});
      EXPECT_EQ(scanned.excluded, std::vector<std::string>{reported});
    }
    const Hash32 committed = repo.commit_all("b");
    EXPECT_NE(committed, Hash32{});
    repo.make_branch("side", kSideId);
    SwitchEvents back;
    EXPECT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
    EXPECT_EQ(repo.read(odd_file), "the user's\n");
    EXPECT_EQ(repo.read("b.txt"), "b\n");
  }
}

// A scan before the first commit marks the files it finds in the staged state; with nothing
// staged the first commit is refused as every later one is, and no empty revision is made.
TEST(UserFiles, FirstCommitWithNothingStagedIsRefused) {
  UserRepository repo;
  repo.write("a.txt", "a\n");
  repo.scanned_status_lines();
  MergeEvents committed;
  EXPECT_EQ(repo.commit(committed, "nothing"), 1u);
  EXPECT_EQ(committed.first_error(), "Nothing staged for commit");
  EXPECT_FALSE(committed.committed.has_value());
  // The file is still there to stage, and then commits.
  repo.commit_all("a");
  EXPECT_EQ(repo.scanned_status_lines(), std::vector<std::string>{});
}

// A reset refused because a path's change is staged names that path and its staged change in the
// error, and the path before the error; the working tree is left as it was. A staged move is
// named from either end, with the other.
TEST(UserFiles, ResetRefusedForAStagedPathNamesIt) {
  struct Case {
    const char *name;
    std::function<void(UserRepository &)> stage;
    std::vector<std::string> paths;  // reset in this order
    std::string refused;             // the path refused
    std::string change;              // its staged change, as the error says it
  };
  const std::vector<Case> cases = {
      {"an edit",
       [](UserRepository &r) {
         r.write("a.txt", "a2\n");
         Events staged;
         ASSERT_EQ(r.stage(staged, {r.at("a.txt")}), 0u) << first_error(staged);
       },
       {"b.txt", "a.txt"}, "a.txt", "its change is staged"},
      {"a move into another folder, at its new place",
       [](UserRepository &r) {
         fs::create_directories(r.root() / "k");
         fs::rename(r.root() / "d/m.txt", r.root() / "k/moved.txt");
         Events moved;
         ASSERT_EQ(r.stage_move(moved, r.at("d/m.txt"), r.at("k/moved.txt")), 0u) << first_error(moved);
       },
       {"k/moved.txt"}, "k/moved.txt", "its move from \"d/m.txt\" is staged"},
      {"a move into another folder, at the place it left",
       [](UserRepository &r) {
         fs::create_directories(r.root() / "k");
         fs::rename(r.root() / "d/m.txt", r.root() / "k/moved.txt");
         Events moved;
         ASSERT_EQ(r.stage_move(moved, r.at("d/m.txt"), r.at("k/moved.txt")), 0u) << first_error(moved);
       },
       {"d/m.txt"}, "d/m.txt", "its move to \"k/moved.txt\" is staged"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UserRepository repo;
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
    repo.write("d/m.txt", "m\n");
    repo.commit_all("ab");
    ASSERT_NO_FATAL_FAILURE(c.stage(repo));
    const auto before = repo.files();
    ResetSeen seen;
    EXPECT_EQ(repo.reset(seen, c.paths), 1u);
    EXPECT_EQ(seen.first_error(), "invalid arguments: Failed to reset staged node \"" + c.refused + "\": " + c.change +
                                      "; unstage it first");
    ASSERT_FALSE(seen.details.empty());
    EXPECT_NE(seen.details.back().find("\"" + c.refused + "\""), std::string::npos) << seen.details.back();
    EXPECT_EQ(repo.files(), before);
  }
}

// A symbolic link of the user's, to a folder or to nothing, at a name where a switch or a merge
// writes the other branch's file, or deletes or moves away the file the link took the place of
// (a move's rename would carry the link to the new name instead of the file). Such a link
// reads as nothing there, yet it is the user's: the call refuses and names it, the link and
// what it points at stay as they are, and once the user moves the link away the same call goes
// through. Git refuses each of these too.
TEST(UserFiles, ALinkWhereASwitchOrMergeWritesIsTheUsers) {
  enum class Call { switch_to, merge };
  struct Case {
    const char *name;
    const char *here;     // main's committed docs, or null for none
    const char *theirs;   // the other branch's docs, or null for its deletion or move
    bool to_folder;       // the link points at a folder outside, else at nothing
    const char *moved = nullptr;  // where the other branch moves docs to
  };
  const Case cases[] = {
      {"a link to a folder where the other branch adds a file", nullptr, "theirs\n", true},
      {"a link to nothing where the other branch adds a file", nullptr, "theirs\n", false},
      {"a link to nothing in place of a file the other branch changes", "base\n", "theirs\n", false},
      {"a link to a folder in place of a file the other branch changes", "base\n", "theirs\n", true},
      {"a link to a folder in place of a file the other branch deletes", "base\n", nullptr, true},
      {"a link to a folder in place of a file the other branch moves", "base\n", nullptr, true, "moved.txt"},
      {"a link to nothing in place of a file the other branch moves", "base\n", nullptr, false, "moved.txt"},
  };
  for (const Call call : {Call::switch_to, Call::merge}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(call == Call::merge ? "merge: " : "switch: ") + c.name);
      UserRepository repo;
      drav_test::TempDir outside("drav-user-link");
      std::ofstream(outside.path() / "docs.txt") << "outside\n";
      repo.write("top.txt", "top\n");
      if (c.here) repo.write("docs", c.here);
      repo.commit_all("base");
      repo.make_branch("side", kSideId);
      if (c.moved) {
        fs::rename(repo.root() / "docs", repo.root() / c.moved);
        Events moved;
        ASSERT_EQ(repo.stage_move(moved, repo.at("docs"), repo.at(c.moved)), 0u) << first_error(moved);
      } else if (c.theirs) {
        repo.write("docs", c.theirs);
      } else {
        fs::remove(repo.root() / "docs");
      }
      repo.write("side.txt", "side\n");
      repo.commit_all("theirs");
      SwitchEvents back;
      ASSERT_EQ(repo.switch_to(back, "main"), 0u) << back.first_error();
      if (call == Call::merge) {
        repo.write("mine.txt", "mine\n");
        repo.commit_all("mine");
      }
      fs::remove(repo.root() / "docs");
      const fs::path target = c.to_folder ? outside.path() : outside.path() / "missing";
      fs::create_symlink(target, repo.root() / "docs");
      const auto before = repo.files();

      const std::string branch = "side", message = "merge side";
      const auto run = [&](ResetSeen &seen) {
        if (call == Call::merge) {
          DravBranchMergeStartArgs args{};
          args.branch = text(branch);
          args.message = text(message);
          return drav_branch_merge_start(&repo.globals(), &args, seen.user_data(), &ResetSeen::with_details);
        }
        DravBranchSwitchArgs args{};
        args.branch = text(branch);
        return drav_branch_switch(&repo.globals(), &args, seen.user_data(), &ResetSeen::with_details);
      };
      ResetSeen refused;
      EXPECT_EQ(run(refused), 1u);
      EXPECT_EQ(refused.first_error(), "Local modifications prevent synchronization");
      EXPECT_NE(std::find(refused.details.begin(), refused.details.end(), "Local modifications at docs"),
                refused.details.end());
      const bool kept = fs::is_symlink(fs::symlink_status(repo.root() / "docs"));
      EXPECT_TRUE(kept);
      if (kept) {
        EXPECT_EQ(fs::read_symlink(repo.root() / "docs"), target);
      }
      EXPECT_EQ(repo.files(), before);
      EXPECT_EQ(read_text(outside.path() / "docs.txt"), "outside\n");

      fs::remove(repo.root() / "docs");
      ResetSeen again;
      ASSERT_EQ(run(again), 0u) << again.first_error();
      if (c.theirs)
        EXPECT_EQ(repo.read("docs"), c.theirs);
      else
        EXPECT_FALSE(fs::exists(fs::symlink_status(repo.root() / "docs")));
      if (c.moved) {
        EXPECT_EQ(repo.read(c.moved), c.here);
      }
      EXPECT_EQ(repo.read("side.txt"), "side\n");
    }
  }
}

}  // namespace
