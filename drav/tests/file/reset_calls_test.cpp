// The reset calls through the public header on real working trees: a committed tree written
// back into an emptied working directory exactly (names, bytes, executable bits, empty
// folders; a link to a file comes back as that file), local edits and deletions undone while
// untouched files stay as they are, purging, the path checks that keep every write inside the
// working tree, and the errors of both calls.
#include "file_call_support.h"
#include "../branch/switch_support.h"
#include "../support/past_path_limit.h"
#include "../support/event_collector.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>

namespace {

using namespace file_test;

// Turns the events of one reset into values that are easy to compare. The two optionals stay empty
// when their event never arrives, which keeps "not sent" apart from "sent with a count of 0"; if
// an event came twice, the later one would win.
struct ResetEvents : drav_events::Collector<ResetEvents> {
  std::vector<std::string> files;  // "0 path", "2 path", "3 new<-old"
  std::optional<DravFileResetCountData> final_counts;
  std::optional<std::uint64_t> start_paths;
  std::vector<std::string> ignored;

  void take(const DravEvent *event) {
    switch (event->kind) {
      case DRAV_EVENT_FILE_RESET: {
        const auto &f = event->data.file_reset;
        std::string line = std::to_string(f.action) + " " + text(f.path);
        // Only action 3 uses the previous path: path "b" with previous path "a" becomes "3 b<-a",
        // while action 0 on "b" is just "0 b".
        if (f.action == 3) line += "<-" + text(f.previous_path);
        files.push_back(line);
        break;
      }
      case DRAV_EVENT_FILE_RESET_START: start_paths = event->data.file_reset_start.paths; break;
      case DRAV_EVENT_FILE_RESET_COMPLETE: final_counts = event->data.file_reset_count; break;
      case DRAV_EVENT_PATH_IGNORED: ignored.push_back(text(event->data.path_ignored.path)); break;
      default: break;
    }
  }
};

// What a tree holds, as comparable lines: "d path", "f path mode-x size bytes-hash".
std::set<std::string> snapshot(const fs::path &root) {
  std::set<std::string> lines;
  // The iterator does not follow links to directories by default, so a linked folder shows up as
  // one link line and its contents stay out.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).string();
    if (relative == ".drav") {
      // Needed before continue: skipping the entry alone would still let the next increment
      // descend into .drav, whose contents may differ between two equal working trees.
      it.disable_recursion_pending();
      continue;
    }
    struct stat own {};
    // lstat describes a link itself; stat would report its target and hide the difference between
    // a link and a file.
    if (::lstat(it->path().c_str(), &own) != 0) {
      // An entry that cannot be examined still leaves a line, so it makes a comparison differ and
      // does not just vanish.
      lines.insert("? " + relative);
      continue;
    }
    if (S_ISDIR(own.st_mode)) {
      lines.insert("d " + relative);
    } else if (S_ISLNK(own.st_mode)) {
      lines.insert("l " + relative + " -> " + fs::read_symlink(it->path()).string());
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Only the owner's executable bit counts; other permission bits do not affect equality. A
      // five-byte plain a.txt gives "f a.txt - 5 " and the hash. std::hash is only stable within
      // one run of the program, so these lines must not be stored as fixed expectations.
      lines.insert("f " + relative + ((own.st_mode & S_IXUSR) ? " x " : " - ") + std::to_string(bytes.size()) +
                   " " + std::to_string(std::hash<std::string>{}(bytes)));
    }
  }
  return lines;
}

// Keeps .drav at the top level, because the resets that follow rebuild the files from the stored
// state. remove_all deletes a link itself and not what it points to.
void empty_working_tree(const fs::path &root) {
  for (const auto &entry : fs::directory_iterator(root))
    if (entry.path().filename() != ".drav") fs::remove_all(entry.path());
}

class ResetRepository : public Repository {
 public:
  // Records the working tree as the current revision; its hash.
  std::string commit(const std::string &extra = "") {
    // The root is quoted for the shell but extra is appended as it stands, so a caller supplies
    // the leading space and the quotes, as in " '..'".
    const std::string command = std::string(TREE_COMMIT_PATH) + " '" + root().string() + "'" + extra;
    FILE *pipe = ::popen(command.c_str(), "r");
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. Execution goes on after a failure, hence the checks of pipe below.
    EXPECT_NE(pipe, nullptr);
    char line[128] = {};
    const bool read = pipe && std::fgets(line, sizeof line, pipe) != nullptr;
    // pclose also waits for the program to end, so the commit is complete before this method
    // returns; 0 means that it exited normally with status 0.
    const int rc = pipe ? ::pclose(pipe) : -1;
    EXPECT_EQ(rc, 0) << command;
    EXPECT_TRUE(read);
    std::string hash(line);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    // When nothing was read, the zeroed buffer yields an empty string; the failed expectations
    // above have then already marked the test.
    return hash;
  }
  std::uint32_t reset(ResetEvents &events, const std::vector<std::string> &paths, const std::string &revision = "",
                      bool purge = false) {
    // These entries point into the strings of paths, so both must stay alive until the call
    // returns.
    std::vector<DravString> list = texts(paths);
    DravFileResetArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    // With an empty revision the tests expect the content of the latest commit; otherwise this is
    // a hash that commit() returned.
    args.revision = text(revision);
    args.purge = purge ? 1 : 0;
    return drav_file_reset(&globals(), &args, events.user_data(), &ResetEvents::callback);
  }
  std::string read(const std::string &relative) const {
    std::ifstream in(root() / relative, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// The standard fixes the output of mt19937 for a given seed, so the same size and seed give the
// same bytes on each run. Each character keeps the low eight bits of one draw.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char &c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST(ResetCall, EmptiedWorkingTreeComesBackEqualToTheCommittedTree) {
  ResetRepository repo;
  repo.write("readme.txt", "hello\n");
  repo.write("empty.bin", "");
  repo.write("src/main.c", "int main(void) { return 0; }\n");
  repo.write("src/deep/er/data.bin", random_bytes(300000, 7));
  repo.write("tools/run.sh", "#!/bin/sh\necho run\n");
  // Set before the snapshot and the commit, so that both the expected view and the stored revision
  // carry the executable bit.
  fs::permissions(repo.root() / "tools/run.sh", fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::create_directories(repo.root() / "assets/empty/inner");
  fs::create_directories(repo.root() / "blank");
  fs::create_symlink("readme.txt", repo.root() / "alias.txt");
  const std::set<std::string> committed_view = snapshot(repo.root());
  repo.commit();

  // A link to a file is recorded as the file it names; it comes back as that file.
  std::set<std::string> expected;
  for (const std::string &line : committed_view) {
    // The link's own line is dropped and replaced through the readme line: "f readme.txt - 6 H"
    // also yields "f alias.txt - 6 H", with the same mode, size and hash. Matching with the
    // trailing space ensures that the name ends there.
    if (line.rfind("l alias.txt", 0) == 0) continue;
    expected.insert(line);
    if (line.rfind("f readme.txt ", 0) == 0) expected.insert("f alias.txt" + line.substr(std::string("f readme.txt").size()));
  }

  empty_working_tree(repo.root());
  ResetEvents events;
  ASSERT_EQ(repo.reset(events, {repo.root().string()}), 0u) << events.first_error();
  EXPECT_EQ(snapshot(repo.root()), expected);

  ASSERT_TRUE(events.start_paths);
  // Counts the paths handed to the call, here just the root, and not the files found beneath it.
  EXPECT_EQ(*events.start_paths, 1u);
  ASSERT_TRUE(events.final_counts);
  // The six are readme.txt, empty.bin, main.c, data.bin, run.sh and alias.txt. Restored folders
  // are not counted, although the snapshot above requires them to be back.
  EXPECT_EQ(events.final_counts->files_reset, 6u);
  EXPECT_EQ(events.final_counts->files_deleted, 0u);
  EXPECT_EQ(events.kinds.front(), DRAV_EVENT_FILE_RESET_START);
  // Going through a set leaves the order of the events open, and a repeated line would bring the
  // size below six.
  std::set<std::string> restored(events.files.begin(), events.files.end());
  EXPECT_EQ(restored.size(), 6u);
  EXPECT_TRUE(restored.count("0 src/deep/er/data.bin"));

  // Reset again: everything is unchanged, nothing is written.
  const auto before = fs::last_write_time(repo.root() / "src/deep/er/data.bin");
  ResetEvents again;
  ASSERT_EQ(repo.reset(again, {repo.root().string()}), 0u) << again.first_error();
  EXPECT_TRUE(again.files.empty());
  // An unchanged write time shows that the file was not rewritten with equal bytes, which a
  // comparison of contents could not tell.
  EXPECT_EQ(fs::last_write_time(repo.root() / "src/deep/er/data.bin"), before);
}

TEST(ResetCall, LocalEditsAreUndoneAndUntouchedFilesStay) {
  ResetRepository repo;
  repo.write("a.txt", "alpha");
  repo.write("dir/b.txt", "beta");
  repo.write("dir/c.txt", "gamma");
  repo.commit();
  repo.write("a.txt", "changed alpha, longer");
  fs::remove(repo.root() / "dir/b.txt");
  repo.write("dir/new.txt", "untracked");
  // dir/c.txt is never edited, so its write time must survive all three resets below, including
  // the purge of its own folder.
  const auto untouched = fs::last_write_time(repo.root() / "dir/c.txt");

  // The rows run in order on one repository and build on each other. The third expects no file
  // events because the second has already restored dir/b.txt, and because purging the untracked
  // file is not reported as a reset file.
  struct Case {
    std::vector<std::string> paths;
    bool purge;
    std::set<std::string> events;
    bool untracked_stays;
  };
  // First only one file, then the directory, then the directory with purge.
  const std::vector<Case> cases = {
      {{"a.txt"}, false, {"0 a.txt"}, true},
      {{"dir"}, false, {"0 dir/b.txt"}, true},
      {{"dir"}, true, {}, false},
  };
  for (const Case &c : cases) {
    std::vector<std::string> absolute;
    // The table holds names relative to the root, while the call is given absolute paths.
    for (const auto &p : c.paths) absolute.push_back((repo.root() / p).string());
    ResetEvents events;
    ASSERT_EQ(repo.reset(events, absolute, "", c.purge), 0u) << events.first_error();
    EXPECT_EQ(std::set<std::string>(events.files.begin(), events.files.end()), c.events);
    EXPECT_EQ(fs::exists(repo.root() / "dir/new.txt"), c.untracked_stays);
  }
  EXPECT_EQ(repo.read("a.txt"), "alpha");
  EXPECT_EQ(repo.read("dir/b.txt"), "beta");
  EXPECT_EQ(fs::last_write_time(repo.root() / "dir/c.txt"), untouched);
}

// A file whose executable bit alone differs from the stored one is a local change like an
// edit: resetting it (by its path or by the working-copy root) sets or clears the bit back,
// reports the file as restored, leaves its bytes in place and the working copy clean.
TEST(ResetCall, ModeOnlyChangesAreUndone) {
  struct Case {
    const char *name;
    bool by_root;
  };
  for (const Case &c : {Case{"by path", false}, Case{"by root", true}}) {
    SCOPED_TRACE(c.name);
    ResetRepository repo;
    repo.write("f.c", "int f;\n");
    repo.write("g.c", "int g;\n");
    // g.c is committed executable and f.c is not, so the later changes cover both directions: a
    // bit to clear on f.c and a bit to set on g.c.
    fs::permissions(repo.root() / "g.c", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    const std::set<std::string> committed = snapshot(repo.root());
    repo.commit();
    fs::permissions(repo.root() / "f.c", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    fs::permissions(repo.root() / "g.c", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    // Proves that the snapshot notices the mode change; without this, the equality after the reset
    // would prove nothing.
    EXPECT_NE(snapshot(repo.root()), committed);
    // Asks for a status with scanning on and returns the sorted file lines. It is called before
    // and after the reset, each time with a new collector.
    const auto scanned = [&repo] {
      Events seen;
      DravRepositoryStatusArgs args{};
      args.scan = 1;
      EXPECT_EQ(drav_repository_status(&repo.globals(), &args, seen.user_data(), &Events::callback), 0u)
          << first_error(seen);
      return seen.sorted(seen.status_files);
    };
    EXPECT_EQ(scanned(), (std::vector<std::string>{"K f.c dirty", "K g.c dirty"}));
    ResetEvents events;
    const std::vector<std::string> paths =
        c.by_root ? std::vector<std::string>{repo.root().string()} : std::vector<std::string>{repo.at("f.c"), repo.at("g.c")};
    ASSERT_EQ(repo.reset(events, paths), 0u) << events.first_error();
    EXPECT_EQ(snapshot(repo.root()), committed);
    // Matching bits on disk are not enough: a new scan must also find no file that differs from
    // the stored state.
    EXPECT_TRUE(scanned().empty());
    EXPECT_EQ(std::set<std::string>(events.files.begin(), events.files.end()), (std::set<std::string>{"0 f.c", "0 g.c"}));
    ASSERT_TRUE(events.final_counts);
    EXPECT_EQ(events.final_counts->files_reset, 2u);
    ResetEvents again;
    ASSERT_EQ(repo.reset(again, paths), 0u) << again.first_error();
    EXPECT_TRUE(again.files.empty());
  }
}

TEST(ResetCall, NamedRevisionAndBadArguments) {
  ResetRepository repo;
  repo.write("v.txt", "one");
  // The hash is kept because the next commit replaces this revision as the current one; the reset
  // below has to reach back to it by name.
  const std::string first = repo.commit();
  repo.write("v.txt", "two, and longer");
  repo.write("later.txt", "later");
  repo.commit();

  ResetEvents back;
  ASSERT_EQ(repo.reset(back, {(repo.root() / "v.txt").string()}, first), 0u) << back.first_error();
  EXPECT_EQ(repo.read("v.txt"), "one");

  struct Case {
    std::string revision;
    std::vector<std::string> paths;
    std::uint32_t status;
    std::int32_t code;
    std::string message;
  };
  const drav_test::TempDir outside("drav-reset-outside");
  // The first two rows name revisions that do not exist and must fail with that exact text. The
  // third gives a path outside the tree, which is skipped and reported while the call still
  // succeeds.
  const std::vector<Case> cases = {
      {"not-a-revision", {"v.txt"}, 1, 101, "revision not found: not-a-revision"},
      {std::string(64, 'a'), {"v.txt"}, 1, 101, "revision not found: " + std::string(64, 'a')},
      {"", {outside.path().string()}, 0, 0, ""},
  };
  for (const Case &c : cases) {
    ResetEvents events;
    std::vector<std::string> paths;
    // Relative names are joined to the root; the absolute outside path must pass unchanged to
    // reach the call as an outside path.
    for (const auto &p : c.paths) paths.push_back(fs::path(p).is_absolute() ? p : (repo.root() / p).string());
    EXPECT_EQ(repo.reset(events, paths, c.revision), c.status) << c.revision;
    if (c.status == 0) {
      EXPECT_EQ(events.ignored, std::vector<std::string>{outside.path().string()});
      continue;
    }
    ASSERT_EQ(events.errors.size(), 1u);
    EXPECT_EQ(events.codes[0], c.code);
    EXPECT_EQ(events.errors[0], c.message);
    EXPECT_FALSE(events.start_paths) << "nothing starts before the target is settled";
  }
}

TEST(ResetCall, NothingIsWrittenOutsideTheWorkingTree) {
  const drav_test::TempDir outside("drav-reset-escape");
  struct Case {
    std::string name;
    std::string hostile;  // a node name the stored state carries
  };
  const std::vector<Case> cases = {
      {"parent name", ".."},
      {"absolute name", outside.path().string() + "/planted.txt"},
      {"escaping name", "../../planted.txt"},
  };
  for (const Case &c : cases) {
    ResetRepository repo;
    repo.write("ok.txt", "fine");
    // The hostile name goes to the commit program as an extra quoted argument, so the stored tree
    // carries a name that ordinary files in the working tree could not give it.
    repo.commit(" '" + c.hostile + "'");
    // With the files gone, the reset has to write the tree back and so has to deal with the
    // hostile name.
    empty_working_tree(repo.root());
    ResetEvents events;
    EXPECT_EQ(repo.reset(events, {repo.root().string()}), 1u) << c.name;
    EXPECT_FALSE(events.errors.empty()) << c.name;
    EXPECT_TRUE(fs::is_empty(outside.path())) << c.name;
    EXPECT_FALSE(fs::exists(repo.root().parent_path() / "planted.txt")) << c.name;
  }

  // A folder of the working tree replaced by a link to a folder elsewhere: the reset does
  // not write through it.
  ResetRepository repo;
  repo.write("sub/file.txt", "inside");
  repo.commit();
  fs::remove_all(repo.root() / "sub");
  fs::create_directory_symlink(outside.path(), repo.root() / "sub");
  ResetEvents events;
  // The stored path sub/file.txt now leads through the link into the other folder, so the reset
  // has to fail as a whole.
  EXPECT_EQ(repo.reset(events, {repo.root().string()}), 1u);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // The refused reset leaves the link where it was and does not swap it for a folder.
  EXPECT_TRUE(fs::is_symlink(repo.root() / "sub"));

  // A link at the file's own place is replaced by the file, never written through.
  const fs::path victim = outside.path() / "victim.txt";
  // Created only now, because the checks above require the outside folder to be empty.
  std::ofstream(victim) << "keep me";
  // Removes the link itself, not the folder it names, so that a real folder can take its place.
  fs::remove(repo.root() / "sub");
  fs::create_directories(repo.root() / "sub");
  fs::create_symlink(victim, repo.root() / "sub/file.txt");
  ResetEvents replaced;
  // Unlike the linked folder, a link in the last position does not make the call fail: status 0 is
  // required, with the link gone and the committed bytes in its place.
  ASSERT_EQ(repo.reset(replaced, {repo.root().string()}, "", false), 0u) << replaced.first_error();
  EXPECT_FALSE(fs::is_symlink(repo.root() / "sub/file.txt"));
  EXPECT_EQ(repo.read("sub/file.txt"), "inside");
  std::ifstream in(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "keep me");
}

TEST(ResetToLastMergedCall, RefusesWithoutABranchToSearch) {
  ResetRepository repo;
  repo.write("a.txt", "alpha");
  repo.commit();
  struct Case {
    std::string branch;
    std::string message;
  };
  for (const Case &c : std::vector<Case>{{"", "branch not found: "}, {std::string(32, '0'), "branch not found: " + std::string(32, '0')}}) {
    // A named vector and not a temporary, since the DravString list below points into its strings
    // during the call.
    const std::vector<std::string> paths = {repo.root().string()};
    std::vector<DravString> list = Repository::texts(paths);
    DravFileResetToLastMergedArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    args.branch = text(c.branch);
    ResetEvents events;
    EXPECT_EQ(drav_file_reset_to_last_merged(&repo.globals(), &args, events.user_data(), &ResetEvents::callback), 1u);
    ASSERT_EQ(events.errors.size(), 1u);
    // The message repeats the branch exactly as given, so an empty name leaves the text ending
    // right after the colon and space.
    EXPECT_EQ(events.errors[0], c.message);
    EXPECT_EQ(events.codes[0], 101);
  }
}

// A file reset where the user left an empty folder in place of the file, deeper than the
// longest path one system call takes: the folder is seen empty through the folders above it
// and makes way for the file, as higher in the tree; one holding a file is still refused.
TEST(ResetCall, AnEmptyFolderInPlaceOfAFileDeeperThanTheLongestPathMakesWayForIt) {
  struct Case {
    const char *name;
    bool holds_a_file;
  };
  for (const Case &c : {Case{"empty", false}, Case{"holding a file", true}}) {
    SCOPED_TRACE(c.name);
    switch_test::SwitchRepository repo;
    drav_test_support::FoldersPastThePathLimit deep(repo.root(), 4200);
    // Files this deep are handled through the helper, because a system call given the full path at
    // once would reject it as too long.
    deep.write("f.txt", "committed\n");
    repo.commit_all("deep");
    deep.remove("f.txt");
    // The folder takes the very name of the committed file, so the reset must clear it away before
    // the file can return.
    deep.make_folder("f.txt");
    if (c.holds_a_file) deep.write("f.txt/mine.txt", "the user's\n");
    // The full path is passed to the public call as one string; coping with its length is the
    // call's own task.
    const std::string path = (repo.root() / deep.relative() / "f.txt").string();
    std::vector<DravString> list = {DravString{path.data(), path.size()}};
    DravFileResetArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    ResetEvents events;
    const std::uint32_t status = drav_file_reset(&repo.globals(), &args, events.user_data(), &ResetEvents::callback);
    if (c.holds_a_file) {
      EXPECT_NE(status, 0u);
      EXPECT_NE(events.first_error().find("holds files no revision has"), std::string::npos) << events.first_error();
      // Refusing is only half of the rule: the user's file must also still be there with its
      // content intact.
      EXPECT_EQ(deep.read("f.txt/mine.txt"), "the user's\n");
      continue;
    }
    ASSERT_EQ(status, 0u) << events.first_error();
    EXPECT_EQ(deep.read("f.txt"), "committed\n");
  }
}

}  // namespace
