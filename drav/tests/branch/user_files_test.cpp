// The user's own files, links and names beside what the calls write, remove and refuse,
// through drav.h, beside git where git answers the same question.
#include "merge_support.h"

#include <cstdio>

namespace {

using namespace merge_test;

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

// A reset refused because a path's change is staged names that path before the error.
TEST(UserFiles, ResetRefusedForAStagedPathNamesIt) {
  UserRepository repo;
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  repo.commit_all("ab");
  repo.write("a.txt", "a2\n");
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.at("a.txt")}), 0u) << first_error(staged);
  ResetSeen seen;
  EXPECT_EQ(repo.reset(seen, {"b.txt", "a.txt"}), 1u);
  EXPECT_EQ(seen.first_error(), "invalid arguments: Failed to reset staged node");
  ASSERT_FALSE(seen.details.empty());
  EXPECT_NE(seen.details.back().find("\"a.txt\""), std::string::npos) << seen.details.back();
}

}  // namespace
