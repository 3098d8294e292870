// The status and verify-state calls through the public header, on real working trees: what a
// scan reports (files, folders, empty folders, Unicode names in both normalisation forms,
// links, names that differ only in case, unreadable files), how paths narrow it, what it keeps
// as the staged state, the tree count, the reset, and the verification's events and errors.
#include "repository_test_support.h"

#include "drav_test/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace repository_test;

struct FileSeen {
  std::string path;
  std::uint64_t size = 0;
  std::uint16_t action = 0;
  std::uint32_t node_kind = 0;
  bool staged = false, dirty = false;
};

// The events of one status or verify call, decoded.
struct StatusRecorder {
  std::mutex mu;
  std::vector<std::uint32_t> kinds;
  std::vector<FileSeen> files;
  std::vector<std::string> ignored;
  std::vector<std::string> errors;
  std::vector<std::int32_t> codes;
  std::optional<DravRepositoryStatusRevisionEventData> revision;
  std::optional<DravRepositoryStatusCountEventData> count;
  std::optional<DravRepositoryStatusSummaryEventData> summary;
  std::optional<std::array<std::uint8_t, 32>> verified;

  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<StatusRecorder *>(user_data);
    std::lock_guard guard(self->mu);
    if (event->kind == DRAV_EVENT_LOG) return;
    self->kinds.push_back(event->kind);
    auto text = [](const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); };
    switch (event->kind) {
      case DRAV_EVENT_STATUS_REVISION:
        self->revision = event->data.status_revision;
        self->revision->branch_name = DravString{};
        break;
      case DRAV_EVENT_STATUS_FILE: {
        const auto &f = event->data.status_file;
        // The path is handed out with a terminating zero byte.
        EXPECT_EQ(f.path.ptr[f.path.len], '\0');
        self->files.push_back(FileSeen{text(f.path), f.size, f.action, f.node_kind, f.is_staged != 0, f.is_dirty != 0});
        break;
      }
      case DRAV_EVENT_STATUS_COUNT: self->count = event->data.status_count; break;
      case DRAV_EVENT_STATUS_SUMMARY: self->summary = event->data.status_summary; break;
      case DRAV_EVENT_PATH_IGNORED: self->ignored.push_back(text(event->data.path_ignored.path)); break;
      case DRAV_EVENT_VERIFY_END: {
        std::array<std::uint8_t, 32> staged;
        std::copy(event->data.verify_end.staged, event->data.verify_end.staged + 32, staged.begin());
        self->verified = staged;
        break;
      }
      case DRAV_EVENT_ERROR:
        self->errors.push_back(text(event->data.error.message));
        self->codes.push_back(event->data.error.code);
        break;
      default: break;
    }
  }
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }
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
  std::vector<std::string> paths{};
};

class Repository {
 public:
  Repository() : dir_("drav-status"), globals_(dir_.path().string()) {
    Recorder created;
    EXPECT_EQ(create(globals_, "status", created), 0u);
  }
  const fs::path &root() const { return dir_.path(); }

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
