// The status and verify-state calls through the public header, on real working trees: what a
// scan reports (files, folders, empty folders, Unicode names in both normalisation forms,
// links, names that differ only in case, unreadable files), how paths narrow it, what it keeps
// as the staged state, the tree count, the reset, which file times it trusts, and the
// verification's events and errors.
#include "repository_test_support.h"
#include "../support/event_collector.h"
#include "../support/past_path_limit.h"

#include "drav_test/git_peer.h"
#include "drav_test/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace repository_test;

struct FileSeen {
  std::string path;
  std::uint64_t size = 0;
  std::uint16_t action = 0;
  std::uint32_t node_kind = 0;
  bool staged = false, dirty = false;
  std::string from;  // of a move
};

// The events of one status or verify call, decoded.
struct StatusRecorder : drav_events::Collector<StatusRecorder> {
  std::vector<FileSeen> files;
  std::vector<std::string> ignored;
  std::vector<std::string> excluded;  // paths the ignore rules left out, as written on disk
  std::optional<DravRepositoryStatusRevisionEventData> revision;
  std::string branch_name;  // of the revision record
  std::optional<DravRepositoryStatusCountEventData> count;
  std::optional<DravRepositoryStatusSummaryEventData> summary;
  std::optional<std::array<std::uint8_t, 32>> verified;

  void take(const DravEvent *event) {
    switch (event->kind) {
      case DRAV_EVENT_STATUS_REVISION:
        revision = event->data.status_revision;
        branch_name = text(event->data.status_revision.branch_name);
        revision->branch_name = DravString{};
        break;
      case DRAV_EVENT_STATUS_FILE: {
        const auto &f = event->data.status_file;
        // The path is handed out with a terminating zero byte.
        EXPECT_EQ(f.path.ptr[f.path.len], '\0');
        files.push_back(FileSeen{text(f.path), f.size, f.action, f.node_kind, f.is_staged != 0, f.is_dirty != 0,
                                 text(f.from_path)});
        break;
      }
      case DRAV_EVENT_STATUS_COUNT: count = event->data.status_count; break;
      case DRAV_EVENT_STATUS_SUMMARY: summary = event->data.status_summary; break;
      case DRAV_EVENT_PATH_IGNORED: ignored.push_back(text(event->data.path_ignored.path)); break;
      case DRAV_EVENT_PATH_EXCLUDED: excluded.push_back(text(event->data.path_excluded.path)); break;
      case DRAV_EVENT_VERIFY_END: {
        std::array<std::uint8_t, 32> staged;
        std::copy(event->data.verify_end.staged, event->data.verify_end.staged + 32, staged.begin());
        verified = staged;
        break;
      }
      default: break;
    }
  }
  // "A path" / "D path" / "K path" lines, sorted.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto &f : files) out.push_back(std::string(1, "KADMC"[f.action]) + " " + f.path);
    std::sort(out.begin(), out.end());
    return out;
  }
};

struct StatusFlags {
  bool staged = false, scan = false, check_dirty = false, reset = false, revision_only = false, count = false;
  bool sync_point = false;
  std::vector<std::string> paths{};
};

class Repository {
 public:
  Repository() : dir_("drav-status"), globals_(dir_.path().string()) {
    Recorder created;
    EXPECT_EQ(create(globals_, "status", created), 0u);
    const auto made = created.of_kind(DRAV_EVENT_REPOSITORY_CREATED);
    if (!made.empty()) id_ = made[0].id;
  }
  const fs::path &root() const { return dir_.path(); }
  const std::vector<std::uint8_t> &id() const { return id_; }
  Globals &globals() { return globals_; }

  std::uint32_t status(StatusRecorder &recorder, const StatusFlags &flags) {
    std::vector<DravString> paths;
    // User paths are taken against the process's directory: name them from the root.
    std::vector<std::string> absolute;
    for (const auto &p : flags.paths) absolute.push_back(p == "/" ? p : (root() / p).string());
    for (const auto &p : absolute) paths.push_back(text(p));
    DravRepositoryStatusArgs args{};
    args.staged = flags.staged;
    args.scan = flags.scan;
    args.check_dirty = flags.check_dirty;
    args.reset = flags.reset;
    args.revision_only = flags.revision_only;
    args.count = flags.count;
    args.sync_point = flags.sync_point;
    args.paths = DravStringArray{paths.data(), paths.size()};
    return drav_repository_status(&globals_.record, &args, recorder.user_data(), &StatusRecorder::callback);
  }
  std::uint32_t verify(StatusRecorder &recorder, const std::string &path, bool heal) {
    DravRepositoryVerifyStateArgs args{};
    const std::string absolute = path.empty() ? path : (root() / path).string();
    args.path = text(absolute);
    args.heal = heal;
    return drav_repository_verify_state(&globals_.record, &args, recorder.user_data(), &StatusRecorder::callback);
  }
  void write(const std::string &relative, const std::string &content) {
    const fs::path path = root() / fs::u8path(relative);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

 private:
  drav_test::TempDir dir_;
  Globals globals_;
  std::vector<std::uint8_t> id_;
};

TEST(StatusCall, ScanReportsWhatTheWorkingTreeHolds) {
  Repository repo;
  repo.write("a.txt", "alpha");
  repo.write("dir/b.bin", std::string(1000, 'b'));
  repo.write("dir/deep/c.txt", "c");
  fs::create_directories(repo.root() / "empty");
  repo.write("caf\xc3\xa9.txt", "composed");          // NFC
  repo.write("cafe\xcc\x81-2.txt", "decomposed");     // NFD
  fs::create_symlink("a.txt", repo.root() / "to-file");
  fs::create_symlink("dir", repo.root() / "to-dir");  // never followed, never reported
  fs::create_symlink("nowhere", repo.root() / "dangling");
  repo.write(".dravignore", "*.log\n");
  repo.write("skip.log", "ignored");

  StatusRecorder seen;
  ASSERT_EQ(repo.status(seen, StatusFlags{.scan = true}), 0u) << (seen.errors.empty() ? "" : seen.errors[0]);
  ASSERT_TRUE(seen.revision);
  EXPECT_EQ(seen.kinds.front(), DRAV_EVENT_STATUS_REVISION);
  EXPECT_EQ(seen.lines(), (std::vector<std::string>{"A .dravignore", "A a.txt", "A cafe\xcc\x81-2.txt",
                                                    "A caf\xc3\xa9.txt", "A dir", "A dir/b.bin", "A dir/deep",
                                                    "A dir/deep/c.txt", "A empty", "A to-file"}));
  for (const FileSeen &f : seen.files) {
    SCOPED_TRACE(f.path);
    EXPECT_TRUE(f.dirty);
    EXPECT_FALSE(f.staged);
    const bool folder = f.path == "dir" || f.path == "dir/deep" || f.path == "empty";
    EXPECT_EQ(f.node_kind, folder ? 0u : 1u);
    if (f.path == "dir/b.bin") {
      EXPECT_EQ(f.size, 1000u);
    }
    if (f.path == "to-file") {
      EXPECT_EQ(f.size, 5u);  // the size of the file the link names
    }
  }
  ASSERT_TRUE(seen.summary);
  EXPECT_EQ(seen.summary->added, seen.files.size());
  EXPECT_EQ(seen.summary->modified + seen.summary->deleted + seen.summary->moved, 0u);
  // The summary comes after every file event.
  EXPECT_EQ(std::find(seen.kinds.begin(), seen.kinds.end(), DRAV_EVENT_STATUS_SUMMARY) - seen.kinds.begin(),
            static_cast<long>(seen.kinds.size()) - 3);
}

TEST(StatusCall, ScanKeepsItsFindingsAsTheStagedStateAndResetDropsThem) {
  Repository repo;
  repo.write("a.txt", "alpha");
  repo.write("dir/b.txt", "beta");
  repo.write("dir/c.txt", "gamma");

  StatusRecorder before;
  ASSERT_EQ(repo.status(before, StatusFlags{.staged = true}), 0u);
  ASSERT_TRUE(before.revision);
  EXPECT_EQ(before.kinds, (std::vector<std::uint32_t>{DRAV_EVENT_STATUS_REVISION, DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
  const std::array<std::uint8_t, 32> zero{};
  EXPECT_TRUE(std::equal(zero.begin(), zero.end(), before.revision->revision_staged));
  // Offline: no remote, nothing ahead.
  EXPECT_EQ(before.revision->remote_available, 0);
  EXPECT_EQ(before.revision->is_local_ahead + before.revision->is_remote_ahead, 0);

  StatusRecorder scanned;
  ASSERT_EQ(repo.status(scanned, StatusFlags{.scan = true}), 0u);

  StatusRecorder after;
  ASSERT_EQ(repo.status(after, StatusFlags{.staged = true, .count = true}), 0u);
  ASSERT_TRUE(after.revision);
  EXPECT_FALSE(std::equal(zero.begin(), zero.end(), after.revision->revision_staged));
  ASSERT_TRUE(after.count);
  EXPECT_EQ(after.count->directories, 1u);
  EXPECT_EQ(after.count->files, 3u);
  // The count comes before any change.
  EXPECT_EQ(after.kinds[1], DRAV_EVENT_STATUS_COUNT);

  StatusRecorder narrowed;
  ASSERT_EQ(repo.status(narrowed, StatusFlags{.revision_only = true, .count = true, .paths = {"dir", "dir/b.txt", "missing"}}), 0u);
  ASSERT_TRUE(narrowed.count);
  EXPECT_EQ(narrowed.count->directories, 1u);  // dir itself; dir/b.txt lies inside it
  EXPECT_EQ(narrowed.count->files, 2u);

  StatusRecorder reset;
  ASSERT_EQ(repo.status(reset, StatusFlags{.reset = true}), 0u);
  ASSERT_TRUE(reset.revision);
  EXPECT_TRUE(std::equal(zero.begin(), zero.end(), reset.revision->revision_staged));
}

TEST(StatusCall, PathsNarrowTheScanAndUnknownPathsAreReported) {
  Repository repo;
  repo.write("a.txt", "alpha");
  repo.write("dir/b.txt", "beta");
  repo.write("other/c.txt", "gamma");
  StatusRecorder seen;
  ASSERT_EQ(repo.status(seen, StatusFlags{.scan = true, .paths = {"dir", "missing/x", "dir/b.txt"}}), 0u)
      << (seen.errors.empty() ? "" : seen.errors[0]);
  // A path scan reports what lies below the path.
  EXPECT_EQ(seen.lines(), (std::vector<std::string>{"A dir/b.txt"}));
  EXPECT_EQ(seen.ignored, std::vector<std::string>{"missing/x"});  // as a repository path

  StatusRecorder outside;
  EXPECT_EQ(repo.status(outside, StatusFlags{.scan = true, .paths = {"/"}}), 1u);
  ASSERT_EQ(outside.codes.size(), 1u);
  EXPECT_EQ(outside.codes[0], 1) << outside.errors[0];
}

// Ignore rules match names and paths in any letter case, at any depth, folders only where the
// rule says so; what they leave out is reported once, with its path as written, and nothing
// below a left-out folder is looked at.
TEST(StatusCall, IgnoreRulesLeaveOutWhatTheyMatchAtAnyDepth) {
  Repository repo;
  repo.write(".dravignore", "*.log\nBuild/\n!Keep.log\ntmp*\n/Top.txt\ndocs/**/*.bak\n");
  const std::pair<const char *, bool> files[] = {
      {"src/App.LOG", true},       {"src/deep/er/x.log", true}, {"src/Keep.log", false},
      {"Build/out.o", true},       {"src/build", false},        {"src/TmpX.c", true},
      {"Top.txt", true},           {"sub/Top.txt", false},      {"docs/a/b/old.BAK", true},
      {"docs/new.bak", true},      {"docs/new.bak.txt", false}, {"src/main.c", false},
  };
  for (const auto &[path, left_out] : files) repo.write(path, path);

  StatusRecorder seen;
  ASSERT_EQ(repo.status(seen, StatusFlags{.scan = true}), 0u) << (seen.errors.empty() ? "" : seen.errors[0]);
  std::sort(seen.excluded.begin(), seen.excluded.end());
  EXPECT_EQ(seen.excluded, (std::vector<std::string>{"Build", "Top.txt", "docs/a/b/old.BAK", "docs/new.bak",
                                                     "src/App.LOG", "src/TmpX.c", "src/deep/er/x.log"}));
  const auto lines = seen.lines();
  for (const auto &[path, left_out] : files) {
    const bool reported = std::find(lines.begin(), lines.end(), std::string("A ") + path) != lines.end();
    EXPECT_NE(reported, left_out) << path;
  }
  for (const std::string &line : lines) EXPECT_EQ(line.find("Build"), std::string::npos) << line;
}

TEST(StatusCall, NamesDifferingOnlyInCaseAreEachReported) {
  Repository repo;
  repo.write("Readme.md", "one");
  repo.write("README.md", "two");
  StatusRecorder seen;
  ASSERT_EQ(repo.status(seen, StatusFlags{.scan = true}), 0u);
  const auto lines = seen.lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"A README.md", "A Readme.md"}));
}

TEST(StatusCall, AnUnreadableFolderFailsTheScanWithItsPath) {
  if (::geteuid() == 0) GTEST_SKIP() << "the process may read every folder";
  Repository repo;
  repo.write("locked/a.txt", "alpha");
  fs::permissions(repo.root() / "locked", fs::perms::none);
  StatusRecorder seen;
  EXPECT_EQ(repo.status(seen, StatusFlags{.scan = true}), 1u);
  fs::permissions(repo.root() / "locked", fs::perms::owner_all);
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_NE(seen.errors[0].find("locked"), std::string::npos) << seen.errors[0];
}

// A tree whose paths pass the longest one a system call takes, counted from the root of the
// file system, while they stay well short of it counted from the working copy's root: the scan
// walks it and reports what it holds.
TEST(StatusCall, AScanWalksATreeDeeperThanTheLongestPath) {
  Repository repo;
  drav_test_support::FoldersPastThePathLimit deep(repo.root(), 4200);
  deep.write("f", "deep\n");
  StatusRecorder scanned;
  ASSERT_EQ(repo.status(scanned, StatusFlags{.scan = true}), 0u) << (scanned.errors.empty() ? "" : scanned.errors[0]);
  const std::vector<std::string> lines = scanned.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "A " + deep.relative() + "f"), lines.end());
  StatusRecorder again;
  ASSERT_EQ(repo.status(again, StatusFlags{.staged = true, .scan = true}), 0u) << (again.errors.empty() ? "" : again.errors[0]);
  EXPECT_EQ(again.lines(), lines);
}

std::string hex_of(const std::uint8_t *bytes, std::size_t n) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The events of the commit, branch, file-history and revision-info calls these tests make.
struct CallEvents {
  std::mutex mu;
  std::vector<std::string> errors;
  std::string committed, committed_branch;
  std::uint64_t committed_number = 0;
  std::vector<std::string> delta;    // kind 161 of files: "<action> <path>"
  std::vector<std::string> history;  // kind 83: "<action> <path>"
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<CallEvents *>(user_data);
    std::lock_guard guard(self->mu);
    auto text = [](const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); };
    const auto &d = event->data;
    switch (event->kind) {
      case DRAV_EVENT_ERROR: self->errors.push_back(text(d.error.message)); break;
      case DRAV_EVENT_COMMIT:
        self->committed = hex_of(d.commit.revision, 32);
        self->committed_branch = hex_of(d.commit.branch_id, 16);
        self->committed_number = d.commit.revision_number;
        break;
      case DRAV_EVENT_REVISION_INFO_DELTA:
        if (d.revision_info_delta.is_file)
          self->delta.push_back(std::to_string(d.revision_info_delta.action) + " " + text(d.revision_info_delta.path));
        break;
      case DRAV_EVENT_FILE_HISTORY:
        self->history.push_back(std::to_string(d.file_history.action) + " " + text(d.file_history.path));
        break;
      default: break;
    }
  }
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }
  std::string error() { return errors.empty() ? std::string() : errors[0]; }
};

// Stages the whole working tree with a scan; `case_change` as DravFileStageArgs takes it.
std::uint32_t stage_all(Repository &repo, CallEvents &events, std::uint32_t case_change = 0) {
  const std::string root = repo.root().string();
  std::vector<DravString> paths{text(root)};
  DravFileStageArgs args{};
  args.paths = DravStringArray{paths.data(), paths.size()};
  args.scan = 1;
  args.case_change = case_change;
  return drav_file_stage(&repo.globals().record, &args, events.user_data(), &CallEvents::callback);
}
std::uint32_t commit_staged(Repository &repo, CallEvents &events, const std::string &message) {
  DravRevisionCommitArgs args{};
  args.message = text(message);
  return drav_revision_commit(&repo.globals().record, &args, events.user_data(), &CallEvents::callback);
}

// Stages and commits the working tree in both, as the first revision: the state each case of
// the comparisons with git starts from.
void commit_beside_git(Repository &repo, const drav_test::GitRepository &git) {
  CallEvents made;
  ASSERT_EQ(stage_all(repo, made), 0u) << made.error();
  ASSERT_EQ(commit_staged(repo, made, "first"), 0u) << made.error();
  ASSERT_TRUE(git.commit_all("first"));
}

// Moves a file or folder on disk in both trees, and stages the move in the repository.
void move_beside_git(Repository &repo, const drav_test::GitRepository &git, const std::string &from_path,
                     const std::string &to_path) {
  for (const fs::path &root : {repo.root(), git.root()}) {
    fs::create_directories((root / to_path).parent_path());
    fs::rename(root / from_path, root / to_path);
  }
  DravFileStageMoveArgs move{};
  const std::string from = (repo.root() / from_path).string(), to = (repo.root() / to_path).string();
  move.from_path = text(from);
  move.to_path = text(to);
  CallEvents moved;
  ASSERT_EQ(drav_file_stage_move(&repo.globals().record, &move, moved.user_data(), &CallEvents::callback), 0u)
      << moved.error();
}

// git's status of the working tree, every untracked file on its own, line by line.
// Commits `from` (beside `dir/keep.txt`), renames it on disk to `to`, writes `edit` there when
// given, and stages the move with the move call.
void commit_and_move(Repository &repo, const std::string &from, const std::string &to, const std::string &edit) {
  repo.write(from, "alpha");
  repo.write("dir/keep.txt", "keep");
  CallEvents first;
  ASSERT_EQ(stage_all(repo, first), 0u) << first.error();
  ASSERT_EQ(commit_staged(repo, first, "first"), 0u) << first.error();
  fs::rename(repo.root() / from, repo.root() / to);
  if (!edit.empty()) repo.write(to, edit);
  DravFileStageMoveArgs move{};
  const std::string from_path = (repo.root() / from).string(), to_path = (repo.root() / to).string();
  move.from_path = text(from_path);
  move.to_path = text(to_path);
  CallEvents moved;
  ASSERT_EQ(drav_file_stage_move(&repo.globals().record, &move, moved.user_data(), &CallEvents::callback), 0u)
      << moved.error();
}

std::vector<std::string> git_porcelain(const drav_test::GitRepository &git) {
  std::vector<std::string> out;
  std::istringstream porcelain(git.run({"status", "--porcelain", "--untracked-files=all"}).out);
  for (std::string line; std::getline(porcelain, line);) out.push_back(line);
  return out;
}

// What a status listed, sorted, as "<action letter> <path>", a folder with a trailing slash and
// a move with " from <earlier path>".
std::vector<std::string> lines_with_kinds(const StatusRecorder &seen) {
  std::vector<std::string> out;
  for (const FileSeen &f : seen.files)
    out.push_back(std::string(1, "KADMC"[f.action]) + " " + f.path + (f.node_kind == 1 ? "" : "/") +
                  (f.from.empty() ? "" : " from " + f.from));
  std::sort(out.begin(), out.end());
  return out;
}

// The changes the current revision records, as "<action> <path>".
std::vector<std::string> revision_delta(Repository &repo) {
  CallEvents info;
  DravRevisionInfoArgs info_args{};
  info_args.delta = 1;
  EXPECT_EQ(drav_revision_info(&repo.globals().record, &info_args, info.user_data(), &CallEvents::callback), 0u)
      << info.error();
  return info.delta;
}

// The revision record of a repository without a remote: the branch's name and id, the
// revision the branch head is on and its number as commits move it, and the name of the
// branch switched to. Every remote field stays empty.
TEST(StatusCall, TheRevisionRecordNamesTheBranchAndFollowsItsHead) {
  Repository repo;
  ASSERT_EQ(repo.id().size(), 16u);
  const std::string zero_hash(64, '0'), zero_id(32, '0');
  auto offline = [&](const StatusRecorder &seen) {
    const auto &r = *seen.revision;
    EXPECT_EQ(hex_of(r.revision_remote, 32), zero_hash);
    EXPECT_EQ(r.revision_remote_number, 0u);
    EXPECT_EQ(r.remote_available + r.remote_authorized + r.remote_branch_exist, 0);
    EXPECT_EQ(r.is_local_ahead + r.is_remote_ahead, 0);
  };

  StatusRecorder fresh;
  ASSERT_EQ(repo.status(fresh, StatusFlags{.staged = true}), 0u) << (fresh.errors.empty() ? "" : fresh.errors[0]);
  ASSERT_TRUE(fresh.revision);
  EXPECT_EQ(fresh.branch_name, "main");
  EXPECT_EQ(hex_of(fresh.revision->repository, 16), hex_of(repo.id().data(), 16));
  const std::string main_id = hex_of(fresh.revision->branch, 16);
  EXPECT_NE(main_id, zero_id);
  EXPECT_EQ(hex_of(fresh.revision->revision_local, 32), zero_hash);
  EXPECT_EQ(fresh.revision->revision_local_number, 0u);
  offline(fresh);

  std::string previous;
  for (std::uint64_t n = 1; n <= 2; ++n) {
    repo.write("a.txt", "version " + std::to_string(n));
    CallEvents made;
    ASSERT_EQ(stage_all(repo, made), 0u) << made.error();
    ASSERT_EQ(commit_staged(repo, made, "commit " + std::to_string(n)), 0u) << made.error();
    EXPECT_EQ(made.committed_branch, main_id);
    StatusRecorder seen;
    ASSERT_EQ(repo.status(seen, StatusFlags{.staged = true}), 0u);
    ASSERT_TRUE(seen.revision);
    EXPECT_EQ(seen.branch_name, "main");
    EXPECT_EQ(hex_of(seen.revision->revision_local, 32), made.committed) << n;
    EXPECT_NE(made.committed, previous);
    EXPECT_EQ(seen.revision->revision_local_number, n);
    EXPECT_EQ(hex_of(seen.revision->revision, 32), made.committed);
    offline(seen);
    previous = made.committed;
  }

  // A new branch switched to: its name and id; its head is where it was made from.
  const std::string name = "feature/lighting";
  DravBranchCreateArgs create_args{};
  create_args.branch = text(name);
  CallEvents branched;
  ASSERT_EQ(drav_branch_create(&repo.globals().record, &create_args, branched.user_data(), &CallEvents::callback), 0u)
      << branched.error();
  DravBranchSwitchArgs switch_args{};
  switch_args.branch = text(name);
  CallEvents switched;
  ASSERT_EQ(drav_branch_switch(&repo.globals().record, &switch_args, switched.user_data(), &CallEvents::callback), 0u)
      << switched.error();
  StatusRecorder moved;
  ASSERT_EQ(repo.status(moved, StatusFlags{.staged = true}), 0u);
  ASSERT_TRUE(moved.revision);
  EXPECT_EQ(moved.branch_name, name);
  EXPECT_NE(hex_of(moved.revision->branch, 16), main_id);
  EXPECT_EQ(hex_of(moved.revision->revision, 32), previous);
  offline(moved);

  // Asked for, the last revision taken from the parent branch: so far the branch point, also
  // after a commit on the new branch; not asked for, none.
  repo.write("a.txt", "on the branch");
  CallEvents own;
  ASSERT_EQ(stage_all(repo, own), 0u) << own.error();
  ASSERT_EQ(commit_staged(repo, own, "on the branch"), 0u) << own.error();
  StatusRecorder searched, plain;
  ASSERT_EQ(repo.status(searched, StatusFlags{.staged = true, .sync_point = true}), 0u);
  ASSERT_EQ(repo.status(plain, StatusFlags{.staged = true}), 0u);
  ASSERT_TRUE(searched.revision && plain.revision);
  EXPECT_EQ(hex_of(searched.revision->revision_merged_parent_branch, 32), previous);
  EXPECT_EQ(hex_of(plain.revision->revision_merged_parent_branch, 32), zero_hash);
  EXPECT_EQ(hex_of(searched.revision->revision_local, 32), own.committed);
  EXPECT_EQ(searched.revision->revision_local_number, 3u);

  // The parent branch moves on and is merged in: the merged revision of the parent is the
  // last one taken from it.
  auto switch_to = [&](const std::string &branch) {
    DravBranchSwitchArgs args{};
    args.branch = text(branch);
    CallEvents events;
    ASSERT_EQ(drav_branch_switch(&repo.globals().record, &args, events.user_data(), &CallEvents::callback), 0u)
        << events.error();
  };
  switch_to("main");
  repo.write("main.txt", "on main");
  CallEvents on_main;
  ASSERT_EQ(stage_all(repo, on_main), 0u) << on_main.error();
  ASSERT_EQ(commit_staged(repo, on_main, "on main"), 0u) << on_main.error();
  switch_to(name);
  const std::string from = "main", message = "main merged in";
  DravBranchMergeStartArgs merge_args{};
  merge_args.branch = text(from);
  merge_args.message = text(message);
  CallEvents merged;
  ASSERT_EQ(drav_branch_merge_start(&repo.globals().record, &merge_args, merged.user_data(), &CallEvents::callback), 0u)
      << merged.error();
  StatusRecorder after_merge;
  ASSERT_EQ(repo.status(after_merge, StatusFlags{.staged = true, .sync_point = true}), 0u);
  ASSERT_TRUE(after_merge.revision);
  EXPECT_EQ(after_merge.branch_name, name);
  EXPECT_EQ(hex_of(after_merge.revision->revision_merged_parent_branch, 32), on_main.committed);

  // The instance list names the branch the working copy is on.
  Recorder listed;
  DravRepositoryInstanceListArgs list_args{};
  ASSERT_EQ(drav_repository_instance_list(&repo.globals().record, &list_args, listed.user_data(), &Recorder::callback), 0u);
  const auto instances = listed.of_kind(DRAV_EVENT_REPOSITORY_INSTANCE);
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].name, name);
}

// A scan between staging a move and committing it keeps the move: the commit records one Move
// and the file's history runs through both of its paths.
TEST(StatusCall, AScanKeepsAStagedMove) {
  struct Case {
    const char *name;
    std::string from, to;
    bool edit;  // the moved file also edited before the scan
  };
  const Case cases[] = {
      {"renamed", "a.txt", "b.txt", false},
      {"into another folder", "a.txt", "dir/b.txt", false},
      {"renamed and edited", "a.txt", "b.txt", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    ASSERT_NO_FATAL_FAILURE(commit_and_move(repo, c.from, c.to, c.edit ? "alpha, edited" : ""));
    const std::string to = (repo.root() / c.to).string();
    StatusRecorder scanned;
    ASSERT_EQ(repo.status(scanned, StatusFlags{.staged = true, .scan = true}), 0u)
        << (scanned.errors.empty() ? "" : scanned.errors[0]);
    EXPECT_EQ(scanned.lines(), std::vector<std::string>{"M " + c.to});

    CallEvents committed;
    ASSERT_EQ(commit_staged(repo, committed, "moved"), 0u) << committed.error();
    const std::vector<std::string> delta = revision_delta(repo);
    EXPECT_EQ(delta, std::vector<std::string>{std::to_string(DRAV_FILE_ACTION_MOVE) + " " + c.to});

    CallEvents history;
    DravFileHistoryArgs history_args{};
    history_args.path = text(to);
    ASSERT_EQ(drav_file_history(&repo.globals().record, &history_args, history.user_data(), &CallEvents::callback), 0u)
        << history.error();
    EXPECT_EQ(history.history, (std::vector<std::string>{std::to_string(DRAV_FILE_ACTION_MOVE) + " " + c.to,
                                                         std::to_string(DRAV_FILE_ACTION_ADD) + " " + c.from}));
    // The revision holds the file as it is on disk, edit included.
    StatusRecorder after;
    ASSERT_EQ(repo.status(after, StatusFlags{.staged = true, .scan = true}), 0u);
    EXPECT_TRUE(after.files.empty()) << after.lines().front();
  }
}

// A file written where a staged move left, while the moved file still stands where it went, is
// a new file beside the move on every status, scanning or not, also when the moved file was
// then renamed in case on disk (one node whatever the case: it is still there). The commit
// records the move and the addition.
TEST(StatusCall, ANewFileWhereAStagedMoveLeftIsAnAdditionBesideTheMove) {
  struct Case {
    const char *name;
    std::string from, to;
    std::string respelled;                 // the moved file renamed in case on disk, when given
    std::vector<std::string> scanned;      // every scanning status
    std::vector<std::string> staged_only;  // a status of the staged state after them
  };
  const Case cases[] = {
      {"renamed", "a.txt", "b.txt", "", {"A a.txt", "M b.txt"}, {"A a.txt", "M b.txt"}},
      {"into another folder", "a.txt", "dir/b.txt", "", {"A a.txt", "M dir/b.txt"}, {"A a.txt", "M dir/b.txt"}},
      // The scan lists the rename of case on disk beside the staged move; the staged state
      // holds the move.
      {"into another folder, renamed in case there", "a.txt", "dir/b.txt", "dir/B.txt",
       {"A a.txt", "M dir/B.txt", "M dir/b.txt"}, {"A a.txt", "M dir/b.txt"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    ASSERT_NO_FATAL_FAILURE(commit_and_move(repo, c.from, c.to, ""));
    repo.write(c.from, "a new file\n");
    if (!c.respelled.empty()) fs::rename(repo.root() / c.to, repo.root() / c.respelled);
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE("status " + std::to_string(again + 1));
      StatusRecorder scanned;
      ASSERT_EQ(repo.status(scanned, StatusFlags{.staged = true, .scan = true}), 0u);
      EXPECT_EQ(scanned.lines(), c.scanned);
    }
    StatusRecorder staged;
    ASSERT_EQ(repo.status(staged, StatusFlags{.staged = true}), 0u);
    EXPECT_EQ(staged.lines(), c.staged_only);

    if (!c.respelled.empty()) continue;
    CallEvents committed;
    ASSERT_EQ(stage_all(repo, committed), 0u) << committed.error();
    ASSERT_EQ(commit_staged(repo, committed, "moved"), 0u) << committed.error();
    std::vector<std::string> delta = revision_delta(repo);
    std::sort(delta.begin(), delta.end());
    EXPECT_EQ(delta, (std::vector<std::string>{std::to_string(DRAV_FILE_ACTION_ADD) + " " + c.from,
                                                std::to_string(DRAV_FILE_ACTION_MOVE) + " " + c.to}));
    StatusRecorder after;
    ASSERT_EQ(repo.status(after, StatusFlags{.staged = true, .scan = true}), 0u);
    EXPECT_EQ(after.lines(), std::vector<std::string>{});
  }
}

// A staged move whose new file the user then deletes leaves the committed file deleted: every
// status says so, from the first one after the deletion on, as git does for the same steps, and
// the commit that follows records that deletion. The same holds for a file the user deletes in
// a folder staged as moved, for a moved file whose new folder the user replaced by a file, for
// a moved file the user replaced by a folder, and for a folder staged as moved that the user
// deleted whole: each of its committed files is deleted at its committed path.
TEST(StatusCall, AStagedMoveWhoseFileIsDeletedIsTheDeletionOfTheCommittedFile) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::string from, to;         // the staged move
    std::vector<std::string> gone;  // then removed from the disk
    std::string file_instead;     // then written where a folder was (or in a folder where a file was), when given
    std::vector<std::string> files;  // what status lists of files after that (folders left out)
    // Whether the scans leave all of that in the staged state: a file in a folder's place is
    // still found from the disk alone, and the staged state keeps the folder until a stage.
    bool staged_holds = true;
  };
  const Case cases[] = {
      {"renamed", "a.txt", "b.txt", {"b.txt"}, "", {"D a.txt"}},
      {"into another folder", "a.txt", "dir/b.txt", {"dir/b.txt"}, "", {"D a.txt"}},
      {"into a new folder", "a.txt", "new/b.txt", {"new/b.txt"}, "", {"D a.txt"}},
      {"into a folder then replaced by a file", "a.txt", "dir/b.txt", {"dir"}, "dir", {"A dir", "D a.txt", "D dir/keep.txt", "D dir/sub/deep.txt", "D dir/sub/stays.txt"}, false},
      {"a folder moved, files deleted in it", "dir", "moved", {"moved/keep.txt", "moved/sub/deep.txt"}, "",
       {"D dir/keep.txt", "D dir/sub/deep.txt"}},
      {"renamed then replaced by a folder", "a.txt", "b.txt", {"b.txt"}, "b.txt/inner.txt",
       {"A b.txt/inner.txt", "D a.txt"}},
      {"a folder moved, then deleted whole", "dir", "moved", {"moved"}, "",
       {"D dir/keep.txt", "D dir/sub/deep.txt", "D dir/sub/stays.txt"}},
      {"a folder moved into a new folder, then deleted whole", "dir", "new/moved", {"new/moved"}, "",
       {"D dir/keep.txt", "D dir/sub/deep.txt", "D dir/sub/stays.txt"}},
      {"a folder renamed, deleted whole, then a file in its old name", "dir", "moved", {"moved"}, "dir",
       {"A dir", "D dir/keep.txt", "D dir/sub/deep.txt", "D dir/sub/stays.txt"}},
      // Another spelling of the name the move left is another file, on every status.
      {"renamed, then a new file where it left in another case", "a.txt", "b.txt", {"b.txt"}, "A.txt",
       {"A A.txt", "D a.txt"}},
      {"into another folder, then a new file where it left in another case", "a.txt", "dir/b.txt", {"dir/b.txt"},
       "A.txt", {"A A.txt", "D a.txt"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    drav_test::TempDir git_dir("drav-status-git");
    drav_test::GitRepository git(git_dir.path());
    for (const fs::path &root : {repo.root(), git.root()}) {
      fs::create_directories(root / "dir/sub");
      std::ofstream(root / "a.txt") << "alpha";
      std::ofstream(root / "dir/keep.txt") << "keep";
      std::ofstream(root / "dir/sub/deep.txt") << "deep";
      std::ofstream(root / "dir/sub/stays.txt") << "stays";
    }
    ASSERT_NO_FATAL_FAILURE(commit_beside_git(repo, git));

    ASSERT_NO_FATAL_FAILURE(move_beside_git(repo, git, c.from, c.to));
    // Folders are part of a revision, which git does not keep: the files are compared.
    auto status_files = [&repo](bool scan = true) {
      StatusRecorder seen;
      EXPECT_EQ(repo.status(seen, StatusFlags{.staged = true, .scan = scan}), 0u);
      std::vector<std::string> files;
      for (const FileSeen &f : seen.files)
        if (f.node_kind == 1) files.push_back(std::string(1, "KADMC"[f.action]) + " " + f.path);
      std::sort(files.begin(), files.end());
      return files;
    };
    ASSERT_TRUE(git.run({"add", "-A"}).status == 0);
    (void)status_files();

    for (const fs::path &root : {repo.root(), git.root()}) {
      for (const std::string &path : c.gone) fs::remove_all(root / path);
      if (!c.file_instead.empty()) {
        fs::create_directories((root / c.file_instead).parent_path());
        std::ofstream(root / c.file_instead) << "a file now";
      }
    }
    // Git's view of the same steps: each line listed here is one git lists too.
    ASSERT_TRUE(git.run({"add", "-A"}).status == 0);
    const std::string seen_by_git = git.run({"diff", "--cached", "--name-status", "--no-renames", "HEAD"}).out;
    for (const std::string &line : c.files) {
      const std::string as_git = line.substr(0, 1) + "\t" + line.substr(2) + "\n";
      EXPECT_NE(seen_by_git.find(as_git), std::string::npos) << line << " is not what git has:\n" << seen_by_git;
    }
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE("status " + std::to_string(again + 1) + " after the deletion");
      EXPECT_EQ(status_files(), c.files);
    }
    // What the scans found is the staged state's now: a status without a scan lists the same.
    if (c.staged_holds) {
      EXPECT_EQ(status_files(false), c.files) << "the staged status after the scans";
    }

    CallEvents committed;
    ASSERT_EQ(stage_all(repo, committed), 0u) << committed.error();
    ASSERT_EQ(commit_staged(repo, committed, "deleted"), 0u) << committed.error();
    const std::vector<std::string> delta = revision_delta(repo);
    for (const std::string &line : c.files) {
      if (line[0] != 'D') continue;
      const std::string deleted = std::to_string(DRAV_FILE_ACTION_DELETE) + " " + line.substr(2);
      EXPECT_NE(std::find(delta.begin(), delta.end(), deleted), delta.end()) << deleted;
    }
    StatusRecorder after;
    ASSERT_EQ(repo.status(after, StatusFlags{.staged = true, .scan = true}), 0u);
    EXPECT_TRUE(after.files.empty()) << after.lines().front();
  }
}

// What a commit records for each file is what git's diff of the two revisions lists: a file
// moved away with the move call, removed there and written anew at the place it left is that
// file changed, and goes on with its history; a file moved away and back onto its own place is
// no move (changed when it was edited, nothing when it was not).
TEST(StatusCall, TheCommitRecordsEachFileAsGitsDiffOfTheTwoRevisionsListsIt) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Step {
    std::string move_from, to;  // a staged move when `move_from` is set, else `to` written with `bytes`
    std::string bytes;          // empty with no move: `to` is removed
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    std::vector<std::string> changes;  // as git's --name-status letters: "M a.txt", "R dir/b.txt"
    std::vector<std::string> history;  // of a.txt, newest first, "<action> <path>"
  };
  const std::string modified = std::to_string(DRAV_FILE_ACTION_KEEP), added = std::to_string(DRAV_FILE_ACTION_ADD);
  const Case cases[] = {
      {"moved into a folder, removed there, a new file at the old place",
       {{"a.txt", "dir/b.txt", ""}, {"", "dir/b.txt", ""}, {"", "a.txt", "new bytes\n"}},
       {"M a.txt"}, {modified + " a.txt", added + " a.txt"}},
      {"renamed, removed, a new file at the old name",
       {{"a.txt", "b.txt", ""}, {"", "b.txt", ""}, {"", "a.txt", "new bytes\n"}},
       {"M a.txt"}, {modified + " a.txt", added + " a.txt"}},
      {"moved into a folder and back, edited",
       {{"a.txt", "dir/b.txt", ""}, {"dir/b.txt", "a.txt", ""}, {"", "a.txt", "alpha, edited\n"}},
       {"M a.txt"}, {modified + " a.txt", added + " a.txt"}},
      {"renamed and back, unchanged, beside a new file",
       {{"a.txt", "b.txt", ""}, {"b.txt", "a.txt", ""}, {"", "dir/x.txt", "x\n"}},
       {"A dir/x.txt"}, {added + " a.txt"}},
      {"moved into a folder", {{"a.txt", "dir/b.txt", ""}}, {"R dir/b.txt"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    drav_test::TempDir git_dir("drav-status-git");
    drav_test::GitRepository git(git_dir.path());
    for (const fs::path &root : {repo.root(), git.root()}) {
      fs::create_directories(root / "dir");
      std::ofstream(root / "a.txt") << "alpha\n";
      std::ofstream(root / "dir/keep.txt") << "keep\n";
    }
    ASSERT_NO_FATAL_FAILURE(commit_beside_git(repo, git));
    for (const Step &step : c.steps) {
      if (!step.move_from.empty()) {
        ASSERT_NO_FATAL_FAILURE(move_beside_git(repo, git, step.move_from, step.to));
        continue;
      }
      for (const fs::path &root : {repo.root(), git.root()}) {
        if (step.bytes.empty())
          fs::remove(root / step.to);
        else
          std::ofstream(root / step.to) << step.bytes;
      }
    }
    CallEvents committed;
    ASSERT_EQ(stage_all(repo, committed), 0u) << committed.error();
    ASSERT_EQ(commit_staged(repo, committed, "second"), 0u) << committed.error();
    ASSERT_TRUE(git.commit_all("second"));

    std::vector<std::string> by_git;
    std::istringstream listed(git.run({"diff", "-M", "--name-status", "HEAD~1", "HEAD"}).out);
    for (std::string line; std::getline(listed, line);)
      by_git.push_back(line.substr(0, 1) + " " + line.substr(line.rfind('\t') + 1));
    std::sort(by_git.begin(), by_git.end());
    EXPECT_EQ(by_git, c.changes) << "git lists another change than the case expects";
    std::vector<std::string> recorded;
    for (const std::string &entry : revision_delta(repo)) {
      const std::size_t space = entry.find(' ');
      recorded.push_back(std::string(1, "MADRC"[std::stoi(entry.substr(0, space))]) + entry.substr(space));
    }
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, c.changes);

    if (c.history.empty()) continue;
    CallEvents history;
    DravFileHistoryArgs history_args{};
    const std::string file = (repo.root() / "a.txt").string();
    history_args.path = text(file);
    ASSERT_EQ(drav_file_history(&repo.globals().record, &history_args, history.user_data(), &CallEvents::callback), 0u)
        << history.error();
    EXPECT_EQ(history.history, c.history);
  }
}

std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &line : lines) out += "\n  " + line;
  return out;
}

// A folder staged as moved is one move in status, and what the user then did inside it is
// listed at its new path beside that move: a file edited there is modified, a file written
// there is added, before the stage and after it, as git's status lists each file; a folder
// made in the moved one's old name, in another case, is a new folder, not the old one renamed;
// a file edited there and renamed in case is one move of that file, its edit with it. The commit
// records the same.
TEST(StatusCall, WorkInAFolderStagedAsMovedIsListedBesideTheMove) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::string from, to;                 // the folder's staged move
    std::vector<std::string> edits;       // then files written (edited or new), below `to` or elsewhere
    std::vector<std::string> lines;       // what every status lists, before the stage and after it
    std::vector<std::string> git_lines;   // git's status with the move added and the rest not
    std::vector<std::string> delta;       // files the commit records as changed
    std::vector<std::pair<std::string, std::string>> respelled = {};  // then renamed on disk, in case only
  };
  const Case cases[] = {
      {"a file in it edited", "dir", "moved", {"moved/f"}, {"K moved/f", "M moved/ from dir"},
       {"D  dir/f", "D  dir/sub/d", "AM moved/f", "A  moved/sub/d"}, {"3 moved/f", "3 moved/sub/d"}},
      {"a file in a folder below it edited and one added", "dir", "moved", {"moved/sub/d", "moved/n"},
       {"A moved/n", "K moved/sub/d", "M moved/ from dir"},
       {"D  dir/f", "D  dir/sub/d", "A  moved/f", "AM moved/sub/d", "?? moved/n"},
       {"1 moved/n", "3 moved/f", "3 moved/sub/d"}},
      {"a new folder made in its old name in another case", "dir", "k/dir2", {"Dir/e"},
       {"A Dir/", "A Dir/e", "A k/", "M k/dir2/ from dir"},
       {"D  dir/f", "D  dir/sub/d", "A  k/dir2/f", "A  k/dir2/sub/d", "?? Dir/e"},
       {"1 Dir/e", "3 k/dir2/f", "3 k/dir2/sub/d"}},
      {"a file in it edited and renamed in case", "dir", "moved", {"moved/f"},
       {"M moved/ from dir", "M moved/F from moved/f"},
       {"D  dir/f", "D  dir/sub/d", "AD moved/f", "A  moved/sub/d", "?? moved/F"}, {"3 moved/F", "3 moved/sub/d"},
       {{"moved/f", "moved/F"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    drav_test::TempDir git_dir("drav-status-git");
    drav_test::GitRepository git(git_dir.path());
    for (const fs::path &root : {repo.root(), git.root()}) {
      fs::create_directories(root / "dir/sub");
      std::ofstream(root / "dir/f") << "keep\n";
      std::ofstream(root / "dir/sub/d") << "deep\n";
      std::ofstream(root / "g") << "g\n";
    }
    ASSERT_NO_FATAL_FAILURE(commit_beside_git(repo, git));

    ASSERT_NO_FATAL_FAILURE(move_beside_git(repo, git, c.from, c.to));
    ASSERT_TRUE(git.run({"add", "-A"}).status == 0);
    for (const fs::path &root : {repo.root(), git.root()}) {
      for (const std::string &file : c.edits) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file, std::ios::app) << "written\n";
      }
      for (const auto &[before, after] : c.respelled) fs::rename(root / before, root / after);
    }
    EXPECT_EQ(git_porcelain(git), c.git_lines);
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE("status " + std::to_string(again + 1) + " before the stage");
      StatusRecorder seen;
      ASSERT_EQ(repo.status(seen, StatusFlags{.staged = true, .scan = true}), 0u);
      EXPECT_EQ(lines_with_kinds(seen), c.lines);
    }

    CallEvents staged;
    ASSERT_EQ(stage_all(repo, staged, 2), 0u) << staged.error();
    for (const StatusFlags &flags : {StatusFlags{.staged = true}, StatusFlags{.staged = true, .scan = true}}) {
      SCOPED_TRACE(flags.scan ? "status after the stage, with a scan" : "status after the stage");
      StatusRecorder seen;
      ASSERT_EQ(repo.status(seen, flags), 0u);
      EXPECT_EQ(lines_with_kinds(seen), c.lines);
      for (const FileSeen &f : seen.files) EXPECT_TRUE(f.staged) << f.path;
    }

    CallEvents committed;
    ASSERT_EQ(commit_staged(repo, committed, "moved"), 0u) << committed.error();
    const std::vector<std::string> delta = revision_delta(repo);
    for (const std::string &line : c.delta)
      EXPECT_NE(std::find(delta.begin(), delta.end(), line), delta.end()) << line << joined(delta);
    StatusRecorder after;
    ASSERT_EQ(repo.status(after, StatusFlags{.staged = true, .scan = true}), 0u);
    EXPECT_EQ(lines_with_kinds(after), std::vector<std::string>{});
  }
}

// A folder only the staged state holds (made by a move into it, or staged with what it holds)
// and renamed in case on disk since is listed as that rename, as a committed folder's is, so
// that the user sees the spelling the next commit takes; what is staged in it keeps the
// spelling the staged state gives it. Git lists the files at the disk's spelling. Once the
// rename is staged too (case_change 2), the folder (or a file only staged) is the addition it
// is, under its new spelling alone: the revision never held it under the old one.
TEST(StatusCall, AFolderOnlyStagedAndRenamedInCaseOnDiskIsThatRename) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> moves;  // staged moves
    std::vector<std::string> added;                          // files written and staged
    std::string folder, respelled;                           // then renamed on disk
    bool restaged;                                           // then the whole tree staged, case_change 2
    std::vector<std::string> lines;                          // what every status lists
    std::vector<std::string> git_lines;                      // git's status with the work added
  };
  const Case cases[] = {
      {"made by a move into it", {{"dir", "k/dir2"}}, {}, "k", "K", false,
       {"A k/", "M K/ from k", "M k/dir2/ from dir"},
       {"D  dir/f", "AD k/dir2/f", "?? K/dir2/f"}},
      {"staged with a new file", {}, {"nf/b"}, "nf", "Nf", false, {"A nf/", "A nf/b", "M Nf/ from nf"},
       {"AD nf/b", "?? Nf/b"}},
      {"made by a move into it, the rename staged", {{"dir", "k/dir2"}}, {}, "k", "K", true,
       {"A K/", "M K/dir2/ from dir"}, {"A  K/dir2/f", "D  dir/f"}},
      {"staged with a new file, the rename staged", {}, {"nf/b"}, "nf", "Nf", true, {"A Nf/", "A Nf/b"},
       {"A  Nf/b"}},
      // A file only staged goes the same way.
      {"a new file, the rename staged", {}, {"nf.txt"}, "nf.txt", "Nf.txt", true, {"A Nf.txt"}, {"A  Nf.txt"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    drav_test::TempDir git_dir("drav-status-git");
    drav_test::GitRepository git(git_dir.path());
    for (const fs::path &root : {repo.root(), git.root()}) {
      fs::create_directories(root / "dir");
      std::ofstream(root / "dir/f") << "keep\n";
      std::ofstream(root / "g") << "g\n";
    }
    ASSERT_NO_FATAL_FAILURE(commit_beside_git(repo, git));
    for (const auto &[from, to] : c.moves) ASSERT_NO_FATAL_FAILURE(move_beside_git(repo, git, from, to));
    for (const fs::path &root : {repo.root(), git.root()}) {
      for (const std::string &file : c.added) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << "new\n";
      }
    }
    if (!c.added.empty()) {
      CallEvents staged;
      ASSERT_EQ(stage_all(repo, staged), 0u) << staged.error();
    }
    ASSERT_EQ(git.run({"add", "-A"}).status, 0);
    for (const fs::path &root : {repo.root(), git.root()}) fs::rename(root / c.folder, root / c.respelled);
    if (c.restaged) {
      CallEvents restaged;
      ASSERT_EQ(stage_all(repo, restaged, 2), 0u) << restaged.error();
      ASSERT_EQ(git.run({"add", "-A"}).status, 0);
    }
    EXPECT_EQ(git_porcelain(git), c.git_lines);
    const auto lowered = [](std::string text) {
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
      return text;
    };
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE("status " + std::to_string(again + 1));
      StatusRecorder seen;
      ASSERT_EQ(repo.status(seen, StatusFlags{.staged = true, .scan = true}), 0u);
      EXPECT_EQ(lines_with_kinds(seen), c.lines);
      // What is staged is listed staged; the rename made on disk alone is not, until a stage.
      for (const FileSeen &f : seen.files) {
        const bool respelled_on_disk = !c.restaged && !f.from.empty() && lowered(f.from) == lowered(f.path);
        EXPECT_EQ(f.staged, !respelled_on_disk) << f.path;
      }
    }
  }
}

// A folder renamed in case on disk and staged as such (case_change 2) is one move, and each
// change inside it is listed once, under the spelling each side gives it. Git, which keeps no
// folders, lists every file below it deleted and added; the library's move stands for the files
// that stayed.
TEST(StatusCall, AFolderRenamedInCaseListsEachChangeInItOnce) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<std::string> gone, written;  // below the renamed folder, after the rename
    std::vector<std::string> lines;          // what status lists once the rename is staged
    std::vector<std::string> git_lines;      // git's staged changes
  };
  const Case cases[] = {
      {"a file in it deleted, another added", {"src/Lib/Data.bin"}, {"src/Lib/e"},
       {"A src/Lib/e", "D src/lib/Data.bin", "M src/Lib/ from src/lib"},
       {"A\tsrc/Lib/deep/x", "A\tsrc/Lib/e", "D\tsrc/lib/Data.bin", "D\tsrc/lib/deep/x"}},
      {"a file in a folder below it deleted", {"src/Lib/deep/x"}, {},
       {"D src/lib/deep/x", "M src/Lib/ from src/lib"},
       {"A\tsrc/Lib/Data.bin", "D\tsrc/lib/Data.bin", "D\tsrc/lib/deep/x"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    drav_test::TempDir git_dir("drav-status-git");
    drav_test::GitRepository git(git_dir.path());
    for (const fs::path &root : {repo.root(), git.root()}) {
      fs::create_directories(root / "src/lib/deep");
      std::ofstream(root / "src/lib/Data.bin") << "data\n";
      std::ofstream(root / "src/lib/deep/x") << "x\n";
      std::ofstream(root / "g") << "g\n";
    }
    ASSERT_NO_FATAL_FAILURE(commit_beside_git(repo, git));
    for (const fs::path &root : {repo.root(), git.root()}) {
      fs::rename(root / "src/lib", root / "src/Lib");
      for (const std::string &path : c.gone) fs::remove(root / path);
      for (const std::string &path : c.written) std::ofstream(root / path) << "new\n";
    }
    ASSERT_EQ(git.run({"add", "-A"}).status, 0);
    std::vector<std::string> by_git;
    std::istringstream staged_by_git(git.run({"diff", "--cached", "--name-status", "--no-renames", "HEAD"}).out);
    for (std::string line; std::getline(staged_by_git, line);) by_git.push_back(line);
    EXPECT_EQ(by_git, c.git_lines);

    CallEvents staged;
    ASSERT_EQ(stage_all(repo, staged, 2), 0u) << staged.error();
    for (const StatusFlags &flags : {StatusFlags{.staged = true}, StatusFlags{.staged = true, .scan = true}}) {
      SCOPED_TRACE(flags.scan ? "with a scan" : "staged only");
      StatusRecorder seen;
      ASSERT_EQ(repo.status(seen, flags), 0u);
      EXPECT_EQ(lines_with_kinds(seen), c.lines);
    }
  }
}

// A tracked name the user respelled in another case on disk and then replaced (a file by a
// folder, a folder by a file) is deleted under the spelling the revision holds, as git lists
// it, also where only a folder above it was respelled; what took its place is added under the
// disk's spelling.
TEST(StatusCall, ATrackedNameRespelledAndReplacedIsDeletedInItsOwnSpelling) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::string tracked, respelled;
    bool becomes_folder;               // the respelled name then a folder holding inner.txt, else a file
    std::vector<std::string> lines;    // what every status lists
    std::vector<std::string> git_lines;
    std::string replaced = {};         // what is replaced, below the respelled name; empty: the name itself
  };
  const Case cases[] = {
      {"a file replaced by a folder", "d/leaf.md", "d/Leaf.md", true,
       {"A d/Leaf.md", "A d/Leaf.md/inner.txt", "D d/leaf.md"}, {" D d/leaf.md", "?? d/Leaf.md/inner.txt"}},
      {"a folder replaced by a file", "d/sub", "d/Sub", false, {"A d/Sub", "D d/sub", "D d/sub/x"},
       {" D d/sub/x", "?? d/Sub"}},
      // The folder's rename of case is one move, standing for the file that stayed in it.
      {"a file replaced by a folder in a folder respelled", "d", "D", true,
       {"A D/leaf.md", "A D/leaf.md/inner.txt", "D d/leaf.md", "M D"},
       {" D d/leaf.md", " D d/sub/x", "?? D/leaf.md/inner.txt", "?? D/sub/x"}, "leaf.md"},
      // The folder's rename is a move of the files it kept; what the replaced folder held was
      // never below the new spelling.
      {"a folder in a respelled folder replaced by a file", "d", "D", false, {"A D/sub", "D d/sub", "D d/sub/x", "M D"},
       {" D d/leaf.md", " D d/sub/x", "?? D/leaf.md", "?? D/sub"}, "sub"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    drav_test::TempDir git_dir("drav-status-git");
    drav_test::GitRepository git(git_dir.path());
    for (const fs::path &root : {repo.root(), git.root()}) {
      fs::create_directories(root / "d/sub");
      std::ofstream(root / "d/leaf.md") << "leaf\n";
      std::ofstream(root / "d/sub/x") << "x\n";
      std::ofstream(root / "g") << "g\n";
    }
    ASSERT_NO_FATAL_FAILURE(commit_beside_git(repo, git));
    for (const fs::path &root : {repo.root(), git.root()}) {
      fs::rename(root / c.tracked, root / c.respelled);
      const fs::path replaced = c.replaced.empty() ? root / c.respelled : root / c.respelled / c.replaced;
      fs::remove_all(replaced);
      if (c.becomes_folder) {
        fs::create_directories(replaced);
        std::ofstream(replaced / "inner.txt") << "inner\n";
      } else {
        std::ofstream(replaced) << "a file now\n";
      }
    }
    EXPECT_EQ(git_porcelain(git), c.git_lines);
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE("status " + std::to_string(again + 1));
      StatusRecorder seen;
      ASSERT_EQ(repo.status(seen, StatusFlags{.staged = true, .scan = true}), 0u);
      EXPECT_EQ(seen.lines(), c.lines);
    }
  }
}

// What the user made, a scan saw and the user then removed was never part of the revision:
// every later status lists nothing for it, as git lists nothing, while a committed folder that
// goes with it is still the deletion it is. After it the copy stages and commits as before.
TEST(StatusCall, UntrackedWorkRemovedAfterAScanIsNoDeletion) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<std::string> folders;  // made, and empty
    std::vector<std::string> files;    // written
    std::vector<std::string> gone;     // then removed
    std::vector<std::string> instead;  // then written, where what was removed stood
    std::vector<std::string> lines;    // what every status lists after that, folders too
    std::vector<std::string> git_lines;  // what git's status lists after that
  };
  const Case cases[] = {
      {"empty folders", {"e/f"}, {}, {"e"}, {}, {}, {}},
      {"the inner one of empty folders", {"e/f"}, {}, {"e/f"}, {}, {"A e"}, {}},
      {"an empty folder in a committed one", {"dir/new"}, {}, {"dir/new"}, {}, {}, {}},
      {"a folder with a file", {}, {"n/x.txt"}, {"n"}, {}, {}, {}},
      {"a committed folder holding new empty folders", {"dir/new/deeper"}, {}, {"dir"}, {},
       {"D dir", "D dir/keep.txt"}, {" D dir/keep.txt"}},
      {"a committed folder holding a new file", {}, {"dir/n.txt"}, {"dir"}, {}, {"D dir", "D dir/keep.txt"},
       {" D dir/keep.txt"}},
      {"a new file replaced by a folder", {}, {"dir/x"}, {"dir/x"}, {"dir/x/inner.txt"},
       {"A dir/x", "A dir/x/inner.txt"}, {"?? dir/x/inner.txt"}},
      {"a new folder replaced by a file", {"e"}, {}, {"e"}, {"e"}, {"A e"}, {"?? e"}},
      {"a committed folder holding new work replaced by a file", {}, {"dir/n.txt", "dir/new/x.txt"}, {"dir"},
       {"dir"}, {"A dir", "D dir", "D dir/keep.txt"}, {" D dir/keep.txt", "?? dir"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    drav_test::TempDir git_dir("drav-status-git");
    drav_test::GitRepository git(git_dir.path());
    for (const fs::path &root : {repo.root(), git.root()}) {
      fs::create_directories(root / "dir");
      std::ofstream(root / "a.txt") << "alpha";
      std::ofstream(root / "dir/keep.txt") << "keep";
    }
    ASSERT_NO_FATAL_FAILURE(commit_beside_git(repo, git));

    for (const fs::path &root : {repo.root(), git.root()}) {
      for (const std::string &folder : c.folders) fs::create_directories(root / folder);
      for (const std::string &file : c.files) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << "new";
      }
    }
    StatusRecorder seen;
    ASSERT_EQ(repo.status(seen, StatusFlags{.staged = true, .scan = true}), 0u);
    for (const fs::path &root : {repo.root(), git.root()})
      for (const std::string &path : c.gone) fs::remove_all(root / path);
    for (const std::string &file : c.instead) repo.write(file, "instead");
    for (const std::string &file : c.instead) {
      fs::create_directories((git.root() / file).parent_path());
      std::ofstream(git.root() / file) << "instead";
    }
    // Git's answer to the same steps, beside ours: it keeps no folders.
    EXPECT_EQ(git_porcelain(git), c.git_lines);
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE("status " + std::to_string(again + 1) + " after the removal");
      StatusRecorder after;
      ASSERT_EQ(repo.status(after, StatusFlags{.staged = true, .scan = true}), 0u);
      EXPECT_EQ(after.lines(), c.lines);
    }
    repo.write("later.txt", "later");
    CallEvents later;
    ASSERT_EQ(stage_all(repo, later), 0u) << later.error();
    ASSERT_EQ(commit_staged(repo, later, "later"), 0u) << later.error();
  }
}

// What was staged (added, or moved with the move call) and then removed from the disk with the
// folder holding it is listed as the next commit of a full stage stores it: a new folder gone
// with what it held is nothing, and a committed file or folder moved away and removed at its new
// place is deleted at the path the revision holds, with the files in it, as git lists them. A
// new file the user then writes where the moved file was stands for the committed one, changed.
TEST(StatusCall, StagedWorkRemovedWithItsFolderIsListedAsTheCommitStoresIt) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::vector<std::string> files;  // written and staged
    std::vector<std::pair<std::string, std::string>> moves;  // then staged moves, in order
    std::string gone;                // then removed from the disk
    std::vector<std::string> instead;  // then written anew
    std::vector<std::string> lines;  // what every status lists after that, folders too
    std::vector<std::string> git;    // git's staged changes after a full stage, by name and status
  };
  const Case cases[] = {
      {"a new folder with a file", {"Docs/n.txt"}, {}, "Docs", {}, {}, {}},
      {"a file moved into a new folder", {}, {{"notes/util.h", "Docs/t.txt"}}, "Docs", {}, {"D notes/util.h"},
       {"D\tnotes/util.h"}},
      {"a folder moved into a committed one", {}, {{"k", "notes/k2"}}, "notes/k2", {}, {"D k", "D k/image.bin"},
       {"D\tk/image.bin"}},
      {"a folder moved into a new one", {}, {{"k", "s/k2"}}, "s/k2", {}, {"A s", "D k", "D k/image.bin"},
       {"D\tk/image.bin"}},
      // The walk enters neither the moved folder nor the file's earlier place.
      {"a file moved out of a folder that moved, into a new folder", {}, {{"k", "s/k2"}, {"s/k2/image.bin", "t/x.bin"}},
       "t", {}, {"A s", "D k/image.bin", "M s/k2"}, {"D\tk/image.bin"}},
      // The place the file left is scanned before or after the one it went to, in another task.
      {"a file moved into a new folder, a new file where it was", {}, {{"notes/util.h", "Docs/t.txt"}}, "Docs",
       {"notes/util.h"}, {"K notes/util.h"}, {"M\tnotes/util.h"}},
      {"a file moved into a committed folder, a new file where it was", {}, {{"notes/util.h", "k/t.h"}}, "k/t.h",
       {"notes/util.h"}, {"K notes/util.h"}, {"M\tnotes/util.h"}},
      {"a folder moved into a committed one, a file where it was", {}, {{"k", "notes/k2"}}, "notes/k2", {"k"},
       {"A k", "D k", "D k/image.bin"}, {"A\tk", "D\tk/image.bin"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    drav_test::TempDir git_dir("drav-status-git");
    drav_test::GitRepository git(git_dir.path());
    for (const fs::path &root : {repo.root(), git.root()}) {
      fs::create_directories(root / "notes");
      fs::create_directories(root / "k");
      std::ofstream(root / "notes/util.h") << "util\n";
      std::ofstream(root / "notes/n.txt") << "n\n";
      std::ofstream(root / "k/image.bin") << std::string("\0\1\2", 3);
      std::ofstream(root / "readme.txt") << "readme\n";
    }
    ASSERT_NO_FATAL_FAILURE(commit_beside_git(repo, git));

    for (const fs::path &root : {repo.root(), git.root()}) {
      for (const std::string &file : c.files) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << "new\n";
      }
    }
    CallEvents staged;
    ASSERT_EQ(stage_all(repo, staged), 0u) << staged.error();
    for (const auto &[from, to] : c.moves) ASSERT_NO_FATAL_FAILURE(move_beside_git(repo, git, from, to));
    ASSERT_TRUE(git.run({"add", "-A"}).status == 0);
    for (const fs::path &root : {repo.root(), git.root()}) {
      fs::remove_all(root / c.gone);
      for (const std::string &file : c.instead) std::ofstream(root / file) << "instead\n";
    }

    ASSERT_TRUE(git.run({"add", "-A"}).status == 0);
    std::vector<std::string> by_git;
    std::istringstream listed(git.run({"diff", "--cached", "--name-status", "--no-renames", "HEAD"}).out);
    for (std::string line; std::getline(listed, line);) by_git.push_back(line);
    EXPECT_EQ(by_git, c.git);
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE("status " + std::to_string(again + 1) + " after the removal");
      StatusRecorder seen;
      ASSERT_EQ(repo.status(seen, StatusFlags{.staged = true, .scan = true}), 0u);
      EXPECT_EQ(seen.lines(), c.lines);
    }

    CallEvents full;
    ASSERT_EQ(stage_all(repo, full), 0u) << full.error();
    StatusRecorder restaged;
    ASSERT_EQ(repo.status(restaged, StatusFlags{.staged = true}), 0u);
    EXPECT_EQ(restaged.lines(), c.lines);
    if (c.lines.empty()) continue;
    CallEvents committed;
    ASSERT_EQ(commit_staged(repo, committed, "removed"), 0u) << committed.error();
    const std::vector<std::string> delta = revision_delta(repo);
    for (const std::string &line : c.git) {
      const std::uint32_t action = line[0] == 'D'   ? DRAV_FILE_ACTION_DELETE
                                   : line[0] == 'A' ? DRAV_FILE_ACTION_ADD
                                                    : DRAV_FILE_ACTION_KEEP;
      const std::string change = std::to_string(action) + " " + line.substr(2);
      EXPECT_NE(std::find(delta.begin(), delta.end(), change), delta.end()) << change << joined(delta);
    }
    StatusRecorder after;
    ASSERT_EQ(repo.status(after, StatusFlags{.staged = true, .scan = true}), 0u);
    EXPECT_EQ(after.lines(), std::vector<std::string>{});
  }
}

// Committed work the user deleted, with the deletion staged or kept by a scan, and then wrote
// again with other bytes is the committed work changed: each status lists the changed files
// against the revision, as the one before it did and as the next commit stores them, where git
// lists them modified.
TEST(StatusCall, CommittedWorkDeletedAndWrittenAgainIsListedAsChanged) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  enum class Kept { Staged, Scanned };
  struct Case {
    const char *name;
    std::string gone;                  // removed from the disk
    Kept kept;                         // how the library recorded the removal
    std::vector<std::string> instead;  // then written again, with other bytes
    std::vector<std::string> lines;    // what every status lists after that
    std::vector<std::string> git;      // git's staged changes after a full stage
  };
  const Case cases[] = {
      {"a folder, staged", "dir", Kept::Staged, {"dir/keep.txt"}, {"K dir/keep.txt"}, {"M\tdir/keep.txt"}},
      {"a folder, staged, made again with one of two files", "deep", Kept::Staged, {"deep/b/one.txt"},
       {"D deep/b/two.txt", "K deep/b/one.txt"}, {"M\tdeep/b/one.txt", "D\tdeep/b/two.txt"}},
      {"a folder, scanned", "dir", Kept::Scanned, {"dir/keep.txt"}, {"K dir/keep.txt"}, {"M\tdir/keep.txt"}},
      {"a file, staged", "a.txt", Kept::Staged, {"a.txt"}, {"K a.txt"}, {"M\ta.txt"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    drav_test::TempDir git_dir("drav-status-git");
    drav_test::GitRepository git(git_dir.path());
    for (const fs::path &root : {repo.root(), git.root()}) {
      fs::create_directories(root / "dir");
      fs::create_directories(root / "deep/b");
      std::ofstream(root / "a.txt") << "alpha\n";
      std::ofstream(root / "dir/keep.txt") << "keep\n";
      std::ofstream(root / "deep/b/one.txt") << "one\n";
      std::ofstream(root / "deep/b/two.txt") << "two\n";
    }
    ASSERT_NO_FATAL_FAILURE(commit_beside_git(repo, git));

    for (const fs::path &root : {repo.root(), git.root()}) fs::remove_all(root / c.gone);
    if (c.kept == Kept::Staged) {
      CallEvents staged;
      ASSERT_EQ(stage_all(repo, staged), 0u) << staged.error();
    } else {
      StatusRecorder scanned;
      ASSERT_EQ(repo.status(scanned, StatusFlags{.staged = true, .scan = true}), 0u);
    }
    for (const fs::path &root : {repo.root(), git.root()}) {
      for (const std::string &file : c.instead) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << "written again\n";
      }
    }
    ASSERT_TRUE(git.run({"add", "-A"}).status == 0);
    std::vector<std::string> by_git;
    std::istringstream listed(git.run({"diff", "--cached", "--name-status", "--no-renames", "HEAD"}).out);
    for (std::string line; std::getline(listed, line);) by_git.push_back(line);
    EXPECT_EQ(by_git, c.git);
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE("status " + std::to_string(again + 1) + " after writing again");
      StatusRecorder seen;
      ASSERT_EQ(repo.status(seen, StatusFlags{.staged = true, .scan = true}), 0u);
      EXPECT_EQ(seen.lines(), c.lines);
    }

    CallEvents full;
    ASSERT_EQ(stage_all(repo, full), 0u) << full.error();
    CallEvents committed;
    ASSERT_EQ(commit_staged(repo, committed, "written again"), 0u) << committed.error();
    const std::vector<std::string> delta = revision_delta(repo);
    for (const std::string &line : c.git) {
      const std::uint32_t action = line[0] == 'D' ? DRAV_FILE_ACTION_DELETE : DRAV_FILE_ACTION_KEEP;
      const std::string change = std::to_string(action) + " " + line.substr(2);
      EXPECT_NE(std::find(delta.begin(), delta.end(), change), delta.end()) << change << joined(delta);
    }
    StatusRecorder after;
    ASSERT_EQ(repo.status(after, StatusFlags{.staged = true, .scan = true}), 0u);
    EXPECT_EQ(after.lines(), std::vector<std::string>{});
  }
}

// A committed file the user deleted, the deletion staged, and wrote back as it was (bytes and
// mode) is no change: no status lists it, the deletion is taken back, and there is nothing to
// commit, as git, after a full stage, has nothing to commit; so is a folder deleted and made
// again with its file as it was. Written back with another mode the file is that file changed.
TEST(StatusCall, ACommittedFileWrittenBackAsItWasIsNoChange) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char *name;
    std::string gone;                // removed, the removal staged, then written back
    bool executable;                 // written back with the executable bit set
    std::vector<std::string> lines;  // what every status lists
  };
  const Case cases[] = {
      {"the same bytes and mode", "b.txt", false, {}},
      {"the same bytes, made executable", "b.txt", true, {"K b.txt"}},
      {"a folder, its file with the same bytes", "dir", false, {}},
      {"a folder, its file made executable", "dir", true, {"K dir/b.txt"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    drav_test::TempDir git_dir("drav-status-git");
    drav_test::GitRepository git(git_dir.path());
    const std::string file = c.gone == "dir" ? "dir/b.txt" : "b.txt";
    for (const fs::path &root : {repo.root(), git.root()}) {
      fs::create_directories(root / "dir");
      std::ofstream(root / "b.txt") << "bee\n";
      std::ofstream(root / "dir/b.txt") << "bee\n";
      std::ofstream(root / "g") << "g\n";
    }
    ASSERT_NO_FATAL_FAILURE(commit_beside_git(repo, git));
    for (const fs::path &root : {repo.root(), git.root()}) fs::remove_all(root / c.gone);
    CallEvents staged;
    ASSERT_EQ(stage_all(repo, staged), 0u) << staged.error();
    ASSERT_TRUE(git.run({"add", "-A"}).status == 0);
    for (const fs::path &root : {repo.root(), git.root()}) {
      fs::create_directories((root / file).parent_path());
      std::ofstream(root / file) << "bee\n";
      if (c.executable) fs::permissions(root / file, fs::perms::owner_exec, fs::perm_options::add);
    }
    ASSERT_TRUE(git.run({"add", "-A"}).status == 0);
    std::vector<std::string> by_git;
    std::istringstream listed(git.run({"diff", "--cached", "--name-status", "HEAD"}).out);
    for (std::string line; std::getline(listed, line);) by_git.push_back("K " + line.substr(2));
    EXPECT_EQ(by_git, c.lines) << "git lists another change than the case expects";
    // Two scanning statuses, then one of the staged state they leave.
    for (const bool scan : {true, true, false}) {
      SCOPED_TRACE(scan ? "scanning" : "staged only");
      StatusRecorder seen;
      ASSERT_EQ(repo.status(seen, StatusFlags{.staged = true, .scan = scan}), 0u);
      EXPECT_EQ(seen.lines(), c.lines);
    }
    if (!c.lines.empty()) continue;
    // The deletion no longer stands: a commit of what is staged has nothing to store.
    CallEvents committed;
    EXPECT_NE(commit_staged(repo, committed, "nothing"), 0u);
    EXPECT_TRUE(fs::exists(repo.root() / file));
  }
}

// A committed file the user replaced by a folder is a file deleted, listed as a file (node kind
// 1) beside the folder's addition, as git lists the file deleted and the folder's files added:
// staged whole, and with a folder staged as moved into the new folder. A committed folder
// replaced by a file and staged goes the same way: the folder and each of its files deleted,
// the file added.
TEST(StatusCall, AFileReplacedByAFolderIsListedAsADeletedFile) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  enum class Then { Stage, MoveInto };
  struct Case {
    const char *name;
    Then then;                           // after the swap: a stage, or "n d" staged as moved into src
    bool folder_for_file;                // "n d" replaced by a file, where src is otherwise
    std::vector<std::string> lines;      // "<letter> <path> <kind>" of every status, folders kind 0
    std::vector<std::string> git_lines;  // git's staged changes after a full stage
  };
  const Case cases[] = {
      {"staged", Then::Stage, false, {"A src 0", "A src/inner.txt 1", "D src 1"}, {"D\tsrc", "A\tsrc/inner.txt"}},
      {"a folder staged as moved into it", Then::MoveInto, false,
       {"A src 0", "A src/inner.txt 1", "D src 1", "M src/n d moved 0"},
       {"D\tn d/image.bin", "D\tsrc", "A\tsrc/inner.txt", "A\tsrc/n d moved/image.bin"}},
      {"a folder replaced by a file, staged", Then::Stage, true, {"A n d 1", "D n d 0", "D n d/image.bin 1"},
       {"A\tn d", "D\tn d/image.bin"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    drav_test::TempDir git_dir("drav-status-git");
    drav_test::GitRepository git(git_dir.path());
    for (const fs::path &root : {repo.root(), git.root()}) {
      fs::create_directories(root / "n d");
      std::ofstream(root / "n d/image.bin") << "i\n";
      std::ofstream(root / "src") << "s\n";
    }
    ASSERT_NO_FATAL_FAILURE(commit_beside_git(repo, git));
    for (const fs::path &root : {repo.root(), git.root()}) {
      if (c.folder_for_file) {
        fs::remove_all(root / "n d");
        std::ofstream(root / "n d") << "now a file\n";
        continue;
      }
      fs::remove(root / "src");
      fs::create_directories(root / "src");
      std::ofstream(root / "src/inner.txt") << "in\n";
    }
    if (c.then == Then::MoveInto) {
      ASSERT_NO_FATAL_FAILURE(move_beside_git(repo, git, "n d", "src/n d moved"));
    } else {
      CallEvents staged;
      ASSERT_EQ(stage_all(repo, staged), 0u) << staged.error();
    }
    ASSERT_TRUE(git.run({"add", "-A"}).status == 0);
    std::vector<std::string> by_git;
    std::istringstream listed(git.run({"diff", "--cached", "--name-status", "--no-renames", "HEAD"}).out);
    for (std::string line; std::getline(listed, line);) by_git.push_back(line);
    EXPECT_EQ(by_git, c.git_lines);
    // Two scanning statuses, then one of the staged state, which holds what they found.
    for (const bool scan : {true, true, false}) {
      SCOPED_TRACE(scan ? "scanning" : "staged only");
      StatusRecorder seen;
      ASSERT_EQ(repo.status(seen, StatusFlags{.staged = true, .scan = scan}), 0u);
      std::vector<std::string> lines;
      for (const FileSeen &f : seen.files)
        lines.push_back(std::string(1, "KADMC"[f.action]) + " " + f.path + " " + std::to_string(f.node_kind));
      std::sort(lines.begin(), lines.end());
      EXPECT_EQ(lines, c.lines);
    }
  }
}

TEST(VerifyStateCall, ReportsStartAndEndAndRefusesUnknownPaths) {
  Repository repo;
  repo.write("a.txt", "alpha");
  StatusRecorder fresh;
  ASSERT_EQ(repo.verify(fresh, "", false), 0u) << (fresh.errors.empty() ? "" : fresh.errors[0]);
  EXPECT_EQ(fresh.kinds, (std::vector<std::uint32_t>{DRAV_EVENT_VERIFY_START, DRAV_EVENT_VERIFY_END,
                                                     DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
  ASSERT_TRUE(fresh.verified);
  EXPECT_EQ(*fresh.verified, (std::array<std::uint8_t, 32>{}));

  // A staged state (from a scan) carries staging marks, which verification accepts.
  StatusRecorder scanned;
  ASSERT_EQ(repo.status(scanned, StatusFlags{.scan = true}), 0u);
  StatusRecorder staged;
  ASSERT_EQ(repo.verify(staged, "", true), 0u) << (staged.errors.empty() ? "" : staged.errors[0]);
  EXPECT_EQ(*staged.verified, (std::array<std::uint8_t, 32>{}));  // nothing to heal

  StatusRecorder missing;
  EXPECT_EQ(repo.verify(missing, "no/such/path", false), 1u);
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_EQ(std::count(missing.kinds.begin(), missing.kinds.end(), DRAV_EVENT_VERIFY_END), 0);
}

}  // namespace

namespace {

// Each entry under the folder: its size, the file it is and when it last changed, so that a
// file removed and made again under its old name shows as changed.
struct EntryState {
  std::uint64_t size = 0, device = 0, inode = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const EntryState &) const = default;
};

std::map<std::string, EntryState> entries_under(const fs::path &folder) {
  std::map<std::string, EntryState> out;
  for (const auto &entry : fs::recursive_directory_iterator(folder)) {
    struct stat st;
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    out[entry.path().string()] = EntryState{static_cast<std::uint64_t>(st.st_size), st.st_dev, st.st_ino,
                                            st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
  }
  return out;
}

}  // namespace

// A call that only reads, on a working tree that matches what is staged, leaves the repository's
// folder as it found it once the library has stopped: no file written, removed or made again,
// the stores' marks of their last clean close included.
TEST(StatusCall, ReadingCallsLeaveTheRepositoryFolderAsTheyFoundIt) {
  struct Case {
    const char *name;
    std::function<std::uint32_t(Repository &)> call;
  };
  const Case cases[] = {
      {"status of the staged state and a scan",
       [](Repository &repo) {
         StatusRecorder seen;
         return repo.status(seen, StatusFlags{.staged = true, .scan = true});
       }},
      {"status of the revision only",
       [](Repository &repo) {
         StatusRecorder seen;
         return repo.status(seen, StatusFlags{.revision_only = true});
       }},
      {"history, first page",
       [](Repository &repo) {
         CallEvents events;
         DravRevisionHistoryArgs args{};
         args.length = 100;
         return drav_revision_history(&repo.globals().record, &args, events.user_data(), &CallEvents::callback);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    for (int i = 0; i < 10; ++i) std::ofstream(repo.root() / ("f" + std::to_string(i) + ".txt")) << "text " << i;
    CallEvents made;
    ASSERT_EQ(stage_all(repo, made), 0u) << made.error();
    ASSERT_EQ(commit_staged(repo, made, "first"), 0u) << made.error();
    StatusRecorder settled;
    ASSERT_EQ(repo.status(settled, StatusFlags{.staged = true, .scan = true}), 0u);
    ASSERT_EQ(drav_shutdown(), 0u);
    const fs::path marker = repo.root() / ".drav" / "immutable" / "durable";
    ASSERT_TRUE(fs::exists(marker));
    // A second name keeps the marker's file alive, so that one made again is another file.
    fs::create_hard_link(marker, repo.root().parent_path() / (repo.root().filename().string() + "-held"));
    const auto before = entries_under(repo.root() / ".drav");
    EXPECT_EQ(c.call(repo), 0u);
    ASSERT_EQ(drav_shutdown(), 0u);
    EXPECT_EQ(entries_under(repo.root() / ".drav"), before);
    fs::remove(repo.root().parent_path() / (repo.root().filename().string() + "-held"));
  }
}

namespace {

void set_mtime(const fs::path &path, const struct timespec &mtime) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace

// Files written a moment before a commit (a moment past any tick of the file system's clock) are
// passed by their times at the status after it: that status reads none of them again, so it has
// no time of its own to keep either, and leaves the repository's folder as it found it.
TEST(StatusCall, TheStatusAfterACommitPassesTheCommittedFilesByTheirTimes) {
  Repository repo;
  for (int i = 0; i < 10; ++i) repo.write("src/f" + std::to_string(i) + ".txt", "text " + std::to_string(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  CallEvents made;
  ASSERT_EQ(stage_all(repo, made), 0u) << made.error();
  ASSERT_EQ(commit_staged(repo, made, "first"), 0u) << made.error();
  ASSERT_EQ(drav_shutdown(), 0u);
  const fs::path marker = repo.root() / ".drav" / "immutable" / "durable";
  ASSERT_TRUE(fs::exists(marker));
  fs::create_hard_link(marker, repo.root().parent_path() / (repo.root().filename().string() + "-held"));
  const auto before = entries_under(repo.root() / ".drav");
  StatusRecorder seen;
  ASSERT_EQ(repo.status(seen, StatusFlags{.staged = true, .scan = true}), 0u);
  EXPECT_TRUE(seen.lines().empty());
  ASSERT_EQ(drav_shutdown(), 0u);
  EXPECT_EQ(entries_under(repo.root() / ".drav"), before);
  fs::remove(repo.root().parent_path() / (repo.root().filename().string() + "-held"));
}

// Records the working tree as the current revision from another process, as another program
// on the same repository would commit it.
void commit_in_another_process(const fs::path &root) {
  const std::string command = std::string(TREE_COMMIT_PATH) + " '" + root.string() + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Statuses made one after another in one process read the repository's records as they are:
// what another process wrote between two of them shows in the next, however long the
// records had been left alone before.
TEST(StatusCall, AStatusReadsWhatAnotherProcessCommittedSinceTheLastOne) {
  Repository repo;
  repo.write("a.txt", "one");
  repo.write("src/b.txt", "bee");
  CallEvents made;
  ASSERT_EQ(stage_all(repo, made), 0u) << made.error();
  ASSERT_EQ(commit_staged(repo, made, "first"), 0u) << made.error();
  const StatusFlags flags{.staged = true, .scan = true};
  // Two statuses well apart: the records settle, and the second closes on settled folders.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    StatusRecorder clean;
    ASSERT_EQ(repo.status(clean, flags), 0u);
    EXPECT_TRUE(clean.lines().empty());
  }
  // The same size, other bytes: modified against the first revision.
  repo.write("a.txt", "two");
  StatusRecorder edited;
  ASSERT_EQ(repo.status(edited, flags), 0u);
  EXPECT_EQ(edited.lines(), std::vector<std::string>{"K a.txt"});
  commit_in_another_process(repo.root());
  StatusRecorder after;
  ASSERT_EQ(repo.status(after, flags), 0u);
  EXPECT_TRUE(after.lines().empty()) << ::testing::PrintToString(after.lines());
}

// A status made in a process whose earlier statuses read the store's index files, after those
// files were cut short where they lie (as damage on disk or a program writing them in place
// leaves them, with their folders unchanged), fails as a status of a fresh process does instead
// of answering from what the earlier ones read.
TEST(StatusCall, AStatusAfterTheIndexFilesWereCutShortInPlaceFailsAsInAFreshProcess) {
  Repository repo;
  for (int i = 0; i < 24; ++i) repo.write("f" + std::to_string(i % 6) + "/n" + std::to_string(i) + ".txt", "start");
  CallEvents made;
  ASSERT_EQ(stage_all(repo, made), 0u) << made.error();
  ASSERT_EQ(commit_staged(repo, made, "first"), 0u) << made.error();
  const StatusFlags flags{.staged = true, .scan = true};
  // Two statuses well apart: the records settle, and the second closes on settled folders.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    StatusRecorder clean;
    ASSERT_EQ(repo.status(clean, flags), 0u) << clean.first_error();
    EXPECT_TRUE(clean.lines().empty());
  }
  int cut = 0;
  for (const auto &entry : fs::recursive_directory_iterator(repo.root() / ".drav" / "immutable" / "index")) {
    if (!entry.is_regular_file() || entry.path().filename().string().rfind("index_", 0) != 0) continue;
    ASSERT_EQ(::truncate(entry.path().c_str(), 3), 0) << entry.path();
    ++cut;
  }
  ASSERT_GT(cut, 0);
  StatusRecorder damaged;
  EXPECT_NE(repo.status(damaged, flags), 0u) << ::testing::PrintToString(damaged.lines());
  EXPECT_FALSE(damaged.first_error().empty());
}

// A time that the file system's clock has not yet reached when a status reads the file (a write
// in the very tick of the read leaves such a time, and so does a clock running ahead) vouches
// for nothing: the next status reads the file again and sees a rewrite of the same size that
// kept the time. git's status, given the same steps, sees it as well.
TEST(StatusCall, ATimeTheClockHasNotReachedVouchesForNothing) {
  Repository repo;
  drav_test::TempDir peer("drav-status-git");
  const drav_test::GitRepository git(peer.path() / "tree");
  const struct timespec ahead = {::time(nullptr) + 30, 0};
  const std::pair<std::string, std::string> files[] = {{"a.txt", "alpha"}, {"b.txt", "bravo"}};
  for (const fs::path &root : {repo.root(), git.root()})
    for (const auto &[name, content] : files) std::ofstream(root / name, std::ios::binary) << content;
  ASSERT_NO_FATAL_FAILURE(commit_beside_git(repo, git));

  // The same bytes under the time ahead: each side reads the file and finds nothing changed.
  for (const fs::path &root : {repo.root(), git.root()}) set_mtime(root / "a.txt", ahead);
  StatusRecorder same;
  ASSERT_EQ(repo.status(same, StatusFlags{.staged = true, .scan = true}), 0u);
  EXPECT_TRUE(same.lines().empty());
  EXPECT_EQ(git.run({"status", "--porcelain"}).out, "");

  // New bytes of the same size, and the time put back.
  for (const fs::path &root : {repo.root(), git.root()}) {
    std::ofstream(root / "a.txt", std::ios::binary | std::ios::trunc) << "ALPHA";
    set_mtime(root / "a.txt", ahead);
  }
  StatusRecorder changed;
  ASSERT_EQ(repo.status(changed, StatusFlags{.staged = true, .scan = true}), 0u);
  EXPECT_EQ(changed.lines(), std::vector<std::string>{"K a.txt"});
  EXPECT_EQ(git.run({"status", "--porcelain"}).out, " M a.txt\n");
}

namespace {

// A working tree's changes as git's status tells them (files only, every untracked file on its
// own), in the letters of StatusRecorder::lines.
std::vector<std::string> git_changes(const drav_test::GitRepository &git) {
  std::vector<std::string> out;
  std::istringstream lines(git.run({"status", "--porcelain", "-uall"}).out);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 4) continue;
    const std::string code = line.substr(0, 2), path = line.substr(3);
    out.push_back((code == "??" ? "A " : code == " D" ? "D " : "K ") + path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The library's working-tree changes, files only.
std::vector<std::string> scanned_files(Repository &repo) {
  StatusRecorder seen;
  EXPECT_EQ(repo.status(seen, StatusFlags{.staged = true, .scan = true}), 0u);
  std::vector<std::string> out;
  for (const FileSeen &f : seen.files)
    if (f.node_kind == 1) out.push_back(std::string(1, "KADMC"[f.action]) + " " + f.path);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

namespace {

std::string asset(int i) { return "assets/asset-" + std::to_string(i) + ".txt"; }

// The same folder of more than a thousand files, whose entries a walk examines on several
// threads at once, on both sides, and one file among them whose time the clock has not reached.
void write_folder_of_thousands(const fs::path &root, const struct timespec &ahead) {
  fs::create_directories(root / "assets");
  for (int i = 0; i < 1500; ++i) std::ofstream(root / asset(i), std::ios::binary) << "asset " << i << "\n";
  std::ofstream(root / "assets/ahead.txt", std::ios::binary) << "ahead\n";
  set_mtime(root / "assets/ahead.txt", ahead);
}

// Names that read as not there (dangling links and links to a folder), spread among the
// thousands of files on one side alone: the files around them keep their places in the
// listing, and nothing stands in for them.
void add_names_that_are_not_there(const fs::path &root) {
  for (int i = 0; i < 1500; i += 97) {
    fs::create_symlink("nowhere", root / ("assets/gone-" + std::to_string(i)));
    fs::create_symlink(".", root / ("assets/loop-" + std::to_string(i)));
  }
}

// Edits to another size and to the same size, times changed alone, files deleted and added
// beside them and in a new folder, and a rewrite that keeps the time ahead.
void edit_folder_of_thousands(const fs::path &root, const struct timespec &ahead) {
  const struct timespec now = {0, UTIME_NOW};
  for (int i : {10, 11}) std::ofstream(root / asset(i), std::ios::binary) << "asset " << i << " grew\n";
  std::ofstream(root / asset(20), std::ios::binary) << "ASSET 20\n";
  for (int i : {30, 31}) set_mtime(root / asset(i), now);
  for (int i : {40, 41}) fs::remove(root / asset(i));
  for (const char *added : {"assets/new-1.txt", "assets/new-2.txt", "assets/more/deep.txt"}) {
    fs::create_directories((root / added).parent_path());
    std::ofstream(root / added, std::ios::binary) << added;
  }
  std::ofstream(root / "assets/ahead.txt", std::ios::binary | std::ios::trunc) << "AHEAD\n";
  set_mtime(root / "assets/ahead.txt", ahead);
}

// What the edits change, in the letters of git_changes.
const std::vector<std::string> kFolderEdits = {
    "A assets/more/deep.txt", "A assets/new-1.txt",   "A assets/new-2.txt",   "D assets/asset-40.txt",
    "D assets/asset-41.txt",  "K assets/ahead.txt",   "K assets/asset-10.txt", "K assets/asset-11.txt",
    "K assets/asset-20.txt"};

}  // namespace

// A folder of more than a thousand files reads as git reads it, after the edits above; the
// status after it answers the same.
TEST(StatusCall, AFolderOfThousandsOfFilesReadsAsGitReadsIt) {
  Repository repo;
  drav_test::TempDir peer("drav-status-git");
  const drav_test::GitRepository git(peer.path() / "tree");
  const fs::path roots[] = {repo.root(), git.root()};
  const struct timespec ahead = {::time(nullptr) + 30, 0};
  for (const fs::path &root : roots) write_folder_of_thousands(root, ahead);
  add_names_that_are_not_there(repo.root());
  ASSERT_NO_FATAL_FAILURE(commit_beside_git(repo, git));
  EXPECT_EQ(scanned_files(repo), std::vector<std::string>{});
  EXPECT_EQ(git_changes(git), std::vector<std::string>{});

  for (const fs::path &root : roots) edit_folder_of_thousands(root, ahead);
  EXPECT_EQ(git_changes(git), kFolderEdits);
  EXPECT_EQ(scanned_files(repo), kFolderEdits);
  EXPECT_EQ(scanned_files(repo), kFolderEdits);
}

// A scanning stage of that folder after the same edits stages what git's add stages, and one
// after it, with nothing changed since, stages nothing more.
TEST(StatusCall, AScanningStageOfAFolderOfThousandsStagesWhatGitAddsFromIt) {
  Repository repo;
  drav_test::TempDir peer("drav-status-git");
  const drav_test::GitRepository git(peer.path() / "tree");
  const fs::path roots[] = {repo.root(), git.root()};
  const struct timespec ahead = {::time(nullptr) + 30, 0};
  for (const fs::path &root : roots) write_folder_of_thousands(root, ahead);
  add_names_that_are_not_there(repo.root());
  ASSERT_NO_FATAL_FAILURE(commit_beside_git(repo, git));
  // A status records the times of what it read, so that the stage passes the files by them.
  EXPECT_EQ(scanned_files(repo), std::vector<std::string>{});

  for (const fs::path &root : roots) edit_folder_of_thousands(root, ahead);
  ASSERT_EQ(git.run({"add", "-A"}).status, 0);
  std::vector<std::string> git_staged;
  std::istringstream lines(git.run({"diff", "--cached", "--name-status", "--no-renames"}).out);
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 2) git_staged.push_back((line[0] == 'M' ? "K" : line.substr(0, 1)) + " " + line.substr(2));
  std::sort(git_staged.begin(), git_staged.end());
  EXPECT_EQ(git_staged, kFolderEdits);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "stage" : "the stage after it");
    CallEvents staging;
    ASSERT_EQ(stage_all(repo, staging), 0u) << staging.error();
    StatusRecorder staged;
    ASSERT_EQ(repo.status(staged, StatusFlags{.staged = true}), 0u);
    std::vector<std::string> ours;
    for (const FileSeen &f : staged.files)
      if (f.node_kind == 1) ours.push_back(std::string(1, "KADMC"[f.action]) + " " + f.path);
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, kFolderEdits);
  }
}

// A name on disk beside a tracked one that differs from it only in letter case is one node with
// it, which the scan pairs with the tracked spelling alone: the other is no change, and the
// scan's warning, naming both spellings, is what tells the user of it before the stage refuses
// the tree over it.
TEST(StatusCall, ANameBesideATrackedOneInAnotherCaseIsWarnedOfByBothSpellings) {
  DravLogConfigureArgs logging{};
  ASSERT_EQ(drav_log_configure(&logging), 0u);
  struct Case {
    const char *name;
    std::string written;  // beside the committed docs/x
    std::string warning;
  };
  const Case cases[] = {
      {"a folder beside the tracked folder", "Docs/u.txt",
       "Multiple files with case-only differences found: docs, Docs - remove duplicates before staging"},
      {"a file beside the tracked file", "docs/X",
       "Multiple files with case-only differences found: x, X - remove duplicates before staging"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    repo.write("docs/x", "x");
    CallEvents committed;
    ASSERT_EQ(stage_all(repo, committed), 0u) << committed.error();
    ASSERT_EQ(commit_staged(repo, committed, "docs"), 0u) << committed.error();
    repo.write(c.written, "u");
    // The shared collectors leave log lines out: this one keeps the scan's warnings.
    struct Seen {
      std::mutex mu;
      std::vector<std::string> files, warnings;
      static void callback(const DravEvent *event, std::uint64_t user_data) {
        auto *self = reinterpret_cast<Seen *>(user_data);
        std::lock_guard guard(self->mu);
        const auto text = [](const DravString &s) { return std::string(s.ptr, s.len); };
        if (event->kind == DRAV_EVENT_STATUS_FILE) self->files.push_back(text(event->data.status_file.path));
        if (event->kind == DRAV_EVENT_LOG && event->data.log.level == DRAV_LOG_LEVEL_WARN &&
            text(event->data.log.target) == "drav_revision::state")
          self->warnings.push_back(text(event->data.log.message));
      }
    } seen;
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    args.scan = 1;
    ASSERT_EQ(drav_repository_status(&repo.globals().record, &args, reinterpret_cast<std::uint64_t>(&seen),
                                     &Seen::callback),
              0u);
    EXPECT_EQ(seen.files, std::vector<std::string>{});
    EXPECT_EQ(seen.warnings, std::vector<std::string>{c.warning});
    CallEvents staged;
    EXPECT_NE(stage_all(repo, staged), 0u);
    EXPECT_EQ(staged.error(), "A name case mismatch was detected");
  }
}
