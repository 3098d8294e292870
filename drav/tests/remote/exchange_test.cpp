// Two working copies of one repository on the gRPC remote, through drav.h alone: the first
// pushes, the second is cloned from the remote, and commits travel both ways through push and
// sync; a push the remote has moved past is refused, and a sync then merges the server's head
// into the local commits (committed at once, or left with its conflict to resolve) so that the
// push goes through; a restore makes an old revision the branch's new head on the server; a
// subscriber of one copy hears the other copy's push. Faults of the remote in the middle of a clone, push or sync never leave damaged
// content behind, and a rerun completes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "../support/frozen_folder.h"
#include "../support/remote_copy.h"
#include "../support/remote_fixture.h"

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

namespace {

using namespace remote_fixture;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using remote_copy::read;
using remote_copy::write;

std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Every event of a call; it may outlive the call (a subscription keeps sending).
struct Events {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::uint32_t> kinds;
  std::vector<std::string> errors;
  std::string pushed_latest, synced_revision, notified_revision, clone_revision, restored_revision;
  std::uint64_t clone_files = 0;
  int synced_merge = -1, synced_conflict = -1;
  std::vector<std::uint64_t> restore_counts;  // kinds 166, 168, 173 and 174 in order
  std::vector<std::pair<std::string, std::uint32_t>> restore_files;  // the changes of files
  std::uint64_t restore_changes = 0;                                 // every change (kind 167)
  std::string merged_into;                                           // kind 39
  std::string committed;                                             // the last kind 159
  std::string switched_branch;                                       // kind 78: the branch's name
  int switched_remote_sync = -1;

  static void callback(const DravEvent* event, std::uint64_t user_data) {
    auto* self = reinterpret_cast<Events*>(user_data);
    std::lock_guard lock(self->mu);
    const auto& d = event->data;
    if (event->kind != DRAV_EVENT_LOG) self->kinds.push_back(event->kind);
    switch (event->kind) {
      case DRAV_EVENT_ERROR: self->errors.push_back(text(d.error.message)); break;
      case DRAV_EVENT_BRANCH_PUSHED: self->pushed_latest = hex(d.pushed.latest, 32); break;
      case DRAV_EVENT_REVISION_SYNCED:
        self->synced_revision = hex(d.synced.revision, 32);
        self->synced_merge = d.synced.merge;
        self->synced_conflict = d.synced.conflict;
        break;
      case DRAV_EVENT_RESTORE_CHANGES:
      case DRAV_EVENT_RESTORE_FILES_DONE:
      case DRAV_EVENT_RESTORE_STAGED:
      case DRAV_EVENT_RESTORE_APPLIED: self->restore_counts.push_back(d.restore_count.count); break;
      case DRAV_EVENT_RESTORE_FILE:
        ++self->restore_changes;
        if (d.restore_file.is_file) self->restore_files.emplace_back(text(d.restore_file.path), d.restore_file.action);
        break;
      case DRAV_EVENT_RESTORE: self->restored_revision = hex(d.restore.revision, 32); break;
      case DRAV_EVENT_BRANCH_MERGE_INTO: self->merged_into = hex(d.merge_into.revision, 32); break;
      case DRAV_EVENT_COMMIT: self->committed = hex(d.commit.revision, 32); break;
      case DRAV_EVENT_BRANCH_SWITCHED:
        self->switched_branch = text(d.branch_switch.branch_name);
        self->switched_remote_sync = d.branch_switch.remote_sync;
        break;
      case DRAV_EVENT_NOTIFICATION_BRANCH_PUSHED:
        self->notified_revision = hex(d.notification_pushed.revision, 32);
        break;
      case DRAV_EVENT_REPOSITORY_CLONE_DONE:
        self->clone_revision = hex(d.clone_done.revision, 32);
        self->clone_files = d.clone_done.count.files_completed;
        break;
      default: break;
    }
    self->changed.notify_all();
  }
  std::uint64_t data() { return reinterpret_cast<std::uint64_t>(this); }
  bool saw(std::uint32_t kind) {
    std::lock_guard lock(mu);
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  }
  // Waits (with a generous deadline) until the condition holds.
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return pred(*this); });
  }
  std::string error() {
    std::lock_guard lock(mu);
    return errors.empty() ? std::string() : errors.back();
  }
};

struct World {
  Remote remote;
  World() { remote.sign_in("u-alice", "alice"); }
};
World& world() {
  return drav_test::kept_for_program<World>();
}

std::string big(char seed, std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// One working copy at a folder of its own.
struct Copy : remote_copy::Copy {
  explicit Copy(fs::path where) : remote_copy::Copy(std::move(where), "u-alice") {}

  // Stages every change of the working tree and commits it.
  std::uint32_t commit(Events& e, const std::string& message) {
    if (const auto status = stage(e); status != 0) return status;
    return commit_staged(e, message);
  }
  std::uint32_t commit_staged(Events& e, const std::string& message) { return remote_copy::Copy::commit(e, message); }
  // The revisions of the current branch's history, newest first, and the second parents of
  // its merges.
  std::vector<std::string> history() {
    struct Entries {
      std::mutex mu;
      std::vector<std::string> revisions;
      static void callback(const DravEvent* event, std::uint64_t user_data) {
        auto* self = reinterpret_cast<Entries*>(user_data);
        if (event->kind != DRAV_EVENT_REVISION_HISTORY_ENTRY) return;
        std::lock_guard lock(self->mu);
        const auto& entry = event->data.history_entry;
        self->revisions.push_back(hex(entry.revision, 32));
        const std::string other = hex(entry.parent_other, 32);
        if (other != std::string(64, '0')) self->revisions.push_back(other);
      }
    } entries;
    drav_globals_t g = globals();
    DravRevisionHistoryArgs args{};
    EXPECT_EQ(drav_revision_history(&g, &args, reinterpret_cast<std::uint64_t>(&entries), &Entries::callback), 0u);
    return entries.revisions;
  }
  std::uint32_t restore(Events& e, const std::string& message, bool dry_run = false) {
    drav_globals_t g = globals();
    g.realize_flag = dry_run ? 1 : 0;
    DravRevisionRestoreArgs args{};
    args.message = str(message);
    return drav_revision_restore(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t create_branch(Events& e, const std::string& name) {
    drav_globals_t g = globals();
    DravBranchCreateArgs args{};
    args.branch = str(name);
    return drav_branch_create(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t switch_to(Events& e, const std::string& branch) {
    drav_globals_t g = globals();
    DravBranchSwitchArgs args{};
    args.branch = str(branch);
    return drav_branch_switch(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t merge_into(Events& e, const std::string& branch, bool dry_run = false) {
    drav_globals_t g = globals();
    g.realize_flag = dry_run ? 1 : 0;
    static const std::string message = "merged into";
    DravBranchMergeIntoArgs args{};
    args.branch = str(branch);
    args.message = str(message);
    return drav_branch_merge_into(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t resolve(Events& e, const std::string& relative) {
    drav_globals_t g = globals();
    const std::string absolute = (root / relative).string();
    std::vector<DravString> paths = {str(absolute)};
    DravBranchMergeResolveArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    return drav_branch_merge_resolve(&g, &args, e.data(), &Events::callback);
  }
  // The status lines of the working copy (one per changed path).
  std::vector<std::string> status() {
    struct Lines {
      std::mutex mu;
      std::vector<std::string> paths;
      static void callback(const DravEvent* event, std::uint64_t user_data) {
        auto* self = reinterpret_cast<Lines*>(user_data);
        if (event->kind != DRAV_EVENT_STATUS_FILE) return;
        std::lock_guard lock(self->mu);
        self->paths.push_back(text(event->data.status_file.path));
      }
    } lines;
    drav_globals_t g = globals();
    DravRepositoryStatusArgs args{};
    args.scan = 1;
    EXPECT_EQ(drav_repository_status(&g, &args, reinterpret_cast<std::uint64_t>(&lines), &Lines::callback), 0u);
    std::sort(lines.paths.begin(), lines.paths.end());
    return lines.paths;
  }
};

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    world();
    static std::atomic<int> made{0};
    const int n = ++made;
    base = world().remote.dir.path() / ("exchange" + std::to_string(n));
    url = world().remote.url() + "/exchange" + std::to_string(n);
  }
  // A first copy with two files committed and pushed.
  void start_first(Copy& a) {
    Events e;
    ASSERT_EQ(a.create(e, url), 0u) << e.error();
    write(a.root / "a.txt", "alpha");
    write(a.root / "assets" / "mesh.bin", big('m', 300000));
    ASSERT_EQ(a.commit(e, "first"), 0u) << e.error();
    first_revision = e.committed;
    Events p;
    ASSERT_EQ(a.push(p), 0u) << p.error();
    EXPECT_TRUE(p.saw(DRAV_EVENT_BRANCH_PUSH_START));
    EXPECT_TRUE(p.saw(DRAV_EVENT_BRANCH_PUSHED));
  }
  fs::path base;
  std::string url;
  std::string first_revision;  // the first copy's first commit
};

TEST_F(Exchange, CommitsTravelBetweenTwoCopiesThroughPushCloneAndSync) {
  Copy a(base / "a"), b(base / "b");
  start_first(a);

  Events cloned;
  ASSERT_EQ(b.clone(cloned, url), 0u) << cloned.error();
  EXPECT_TRUE(cloned.saw(DRAV_EVENT_REPOSITORY_CLONE_START));
  EXPECT_TRUE(cloned.saw(DRAV_EVENT_REPOSITORY_CLONE_DONE));
  EXPECT_EQ(read(b.root / "a.txt"), "alpha");
  EXPECT_EQ(read(b.root / "assets" / "mesh.bin"), big('m', 300000));

  // The first copy moves on; the second follows by sync.
  Events e;
  write(a.root / "a.txt", "alpha two");
  ASSERT_EQ(a.commit(e, "second"), 0u) << e.error();
  Events pushed;
  ASSERT_EQ(a.push(pushed), 0u) << pushed.error();
  Events synced;
  ASSERT_EQ(b.sync(synced), 0u) << synced.error();
  EXPECT_TRUE(synced.saw(DRAV_EVENT_REVISION_SYNC_START));
  EXPECT_EQ(synced.synced_revision, pushed.pushed_latest);
  EXPECT_EQ(read(b.root / "a.txt"), "alpha two");

  // The second copy pushes; the first, which committed meanwhile, is refused.
  write(b.root / "assets" / "mesh.bin", big('n', 200000));
  ASSERT_EQ(b.commit(e, "from b"), 0u) << e.error();
  Events pushed_b;
  ASSERT_EQ(b.push(pushed_b), 0u) << pushed_b.error();
  write(a.root / "notes.txt", "local work");
  ASSERT_EQ(a.commit(e, "from a"), 0u) << e.error();
  Events refused;
  EXPECT_EQ(a.push(refused), 1u);
  EXPECT_EQ(refused.error(), "Branch has diverged, sync to merge remote changes");
}

// The second copy committed while the first pushed: its push is refused, its sync merges the
// server's head in, and the push then goes through; with both copies editing one file the
// merge stops at the conflict, which is resolved and committed before the push.
TEST_F(Exchange, ASyncOverLocalCommitsMergesTheServersHeadSoThatThePushGoesThrough) {
  struct Case {
    const char* name;
    std::string a_file, a_content;  // the first copy's pushed change
    std::string b_file, b_content;  // the second copy's local commit
    bool conflict;
    std::string merged;  // b_file after the merge when it conflicts
  };
  const Case cases[] = {
      {"separate files", "from_a.txt", "a's work", "from_b.txt", "b's work", false, ""},
      {"one file", "a.txt", "alpha from a\n", "a.txt", "alpha from b\n", true,
       "<<<<<<< ours\nalpha from b\n||||||| original\nalpha\n=======\nalpha from a\n>>>>>>> theirs\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    Copy a(base / ("a" + std::to_string(n))), b(base / ("b" + std::to_string(n)));
    url = world().remote.url() + "/" + base.filename().string() + "-" + std::to_string(n);
    start_first(a);
    Events cloned;
    ASSERT_EQ(b.clone(cloned, url), 0u) << cloned.error();

    Events e;
    write(a.root / c.a_file, c.a_content);
    ASSERT_EQ(a.commit(e, "from a"), 0u) << e.error();
    Events pushed_a;
    ASSERT_EQ(a.push(pushed_a), 0u) << pushed_a.error();
    write(b.root / c.b_file, c.b_content);
    ASSERT_EQ(b.commit(e, "from b"), 0u) << e.error();
    Events refused;
    EXPECT_EQ(b.push(refused), 1u);

    Events synced;
    ASSERT_EQ(b.sync(synced), 0u) << synced.error();
    // A merge committed at once reports its revision as an ordinary one; one left with a
    // conflict reports the merge in progress.
    EXPECT_EQ(synced.synced_merge, c.conflict ? 1 : 0);
    EXPECT_EQ(synced.synced_conflict, c.conflict ? 1 : 0);
    EXPECT_EQ(read(b.root / c.a_file), c.conflict ? c.merged : c.a_content);
    if (c.conflict) {
      // Nothing goes to the server while the conflict is open.
      Events early;
      EXPECT_EQ(b.push(early), 1u);
      write(b.root / c.b_file, "alpha from both\n");
      Events resolved;
      ASSERT_EQ(b.resolve(resolved, c.b_file), 0u) << resolved.error();
      Events committed;
      ASSERT_EQ(b.commit_staged(committed, "merged"), 0u) << committed.error();
    } else {
      EXPECT_EQ(read(b.root / c.b_file), c.b_content);
    }
    EXPECT_TRUE(b.status().empty());
    Events pushed_b;
    ASSERT_EQ(b.push(pushed_b), 0u) << pushed_b.error();

    // The first copy gets both sides by an ordinary sync.
    Events followed;
    ASSERT_EQ(a.sync(followed), 0u) << followed.error();
    EXPECT_EQ(followed.synced_merge, 0);
    EXPECT_EQ(followed.synced_revision, pushed_b.pushed_latest);
    EXPECT_EQ(read(a.root / c.b_file), c.conflict ? "alpha from both\n" : c.b_content);
    EXPECT_EQ(read(a.root / c.a_file), c.conflict ? "alpha from both\n" : c.a_content);
  }
}

// A copy synced back to its first revision restores it: the server's branch gets a new head
// with that tree, the other copy syncs to exactly that tree, and unstaged work in the restoring
// copy stays in its working tree, out of the restored revision; unstaged work on a path the
// restore carries refuses it.
TEST_F(Exchange, RestoreMakesAnOldRevisionTheNewHeadAndKeepsUnstagedWork) {
  Copy a(base / "a"), b(base / "b");
  start_first(a);
  Events e;
  write(a.root / "a.txt", "alpha two");
  write(a.root / "added.txt", "added later");
  write(a.root / "assets" / "mesh.bin", big('z', 5000));
  ASSERT_EQ(a.commit(e, "second"), 0u) << e.error();
  Events pushed;
  ASSERT_EQ(a.push(pushed), 0u) << pushed.error();
  Events cloned;
  ASSERT_EQ(b.clone(cloned, url), 0u) << cloned.error();

  Events back;
  ASSERT_EQ(a.sync(back, first_revision), 0u) << back.error();
  ASSERT_EQ(read(a.root / "a.txt"), "alpha");

  // A dry run reports the changes and leaves everything as it was.
  Events dry;
  ASSERT_EQ(a.restore(dry, "", true), 0u) << dry.error();
  EXPECT_EQ(dry.restore_files.size(), 3u);
  EXPECT_EQ(dry.restore_counts, (std::vector<std::uint64_t>{dry.restore_changes, dry.restore_changes}));
  EXPECT_TRUE(dry.restored_revision.empty());

  // Unstaged work on a path the restore carries would be taken into the restored revision
  // from the disk: refused, with the edit left where it is and nothing pushed.
  write(a.root / "a.txt", "alpha, edited");
  const std::size_t pushes = world().remote.count("BranchPush");
  Events refused;
  EXPECT_EQ(a.restore(refused, ""), 1u);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_TRUE(refused.restored_revision.empty());
  EXPECT_EQ(read(a.root / "a.txt"), "alpha, edited");
  EXPECT_EQ(world().remote.count("BranchPush"), pushes);
  write(a.root / "a.txt", "alpha");

  // Unstaged work elsewhere stays in the working tree, out of the restored revision.
  write(a.root / "notes.txt", "unstaged work");
  Events restored;
  ASSERT_EQ(a.restore(restored, "back to the first"), 0u) << restored.error();
  // The changes from the head to the restored revision, in path order.
  EXPECT_EQ(restored.restore_files, (std::vector<std::pair<std::string, std::uint32_t>>{
                                        {"a.txt", DRAV_FILE_ACTION_KEEP}, {"added.txt", DRAV_FILE_ACTION_DELETE},
                                        {"assets/mesh.bin", DRAV_FILE_ACTION_KEEP}}));
  const std::uint64_t n = restored.restore_changes;
  EXPECT_EQ(restored.restore_counts, (std::vector<std::uint64_t>{n, n, n, n}));
  ASSERT_FALSE(restored.restored_revision.empty());
  EXPECT_TRUE(restored.saw(DRAV_EVENT_RESTORE_PUSH_START));
  EXPECT_TRUE(restored.saw(DRAV_EVENT_RESTORE_PUSH_DONE));
  EXPECT_EQ(read(a.root / "notes.txt"), "unstaged work");

  Events followed;
  ASSERT_EQ(b.sync(followed), 0u) << followed.error();
  EXPECT_EQ(followed.synced_revision, restored.restored_revision);
  EXPECT_EQ(read(b.root / "a.txt"), "alpha");
  EXPECT_EQ(read(b.root / "assets" / "mesh.bin"), big('m', 300000));
  EXPECT_FALSE(fs::exists(b.root / "added.txt"));
  EXPECT_FALSE(fs::exists(b.root / "notes.txt"));

  // The restoring copy stands on the new head: its work commits and pushes without a sync.
  ASSERT_EQ(a.commit(e, "after the restore"), 0u) << e.error();
  Events pushed_again;
  ASSERT_EQ(a.push(pushed_again), 0u) << pushed_again.error();
}

// Revision numbers name revisions of the branch's history on the server, also in a copy that
// was cloned at the head and holds no older state of its own.
TEST_F(Exchange, RevisionNumbersResolveToTheServersHistory) {
  Copy a(base / "a"), b(base / "b");
  start_first(a);
  Events e;
  write(a.root / "a.txt", "alpha two");
  ASSERT_EQ(a.commit(e, "second"), 0u) << e.error();
  const std::string second_revision = e.committed;
  Events pushed;
  ASSERT_EQ(a.push(pushed), 0u) << pushed.error();
  Events cloned;
  ASSERT_EQ(b.clone(cloned, url), 0u) << cloned.error();

  struct Case {
    const char* text;
    const std::string& revision;
    const char* content;
  };
  const Case cases[] = {
      {"@1", first_revision, "alpha"},
      {"main@2", second_revision, "alpha two"},
      {"main@1", first_revision, "alpha"},
      {"@latest", second_revision, "alpha two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Events synced;
    ASSERT_EQ(b.sync(synced, c.text), 0u) << synced.error();
    EXPECT_EQ(synced.synced_revision, c.revision);
    EXPECT_EQ(read(b.root / "a.txt"), c.content);
  }
  Events beyond;
  EXPECT_EQ(b.sync(beyond, "@3"), 1u);
  EXPECT_FALSE(beyond.error().empty());
  EXPECT_EQ(read(b.root / "a.txt"), "alpha two");
}

// Restore refuses a branch whose local head differs from the server's, and a copy whose
// revision the branch's history does not hold.
TEST_F(Exchange, RestoreRefusesAHeadTheServerDoesNotHave) {
  Copy a(base / "a");
  start_first(a);
  Events e;
  write(a.root / "a.txt", "alpha two");
  ASSERT_EQ(a.commit(e, "not pushed"), 0u) << e.error();
  Events refused;
  EXPECT_EQ(a.restore(refused, ""), 1u);
  EXPECT_EQ(refused.error(), "Branch behind latest revision");
  EXPECT_TRUE(refused.restore_counts.empty());
}

// Merge into: the feature branch's work becomes a new revision of "main" on the server, built
// on main's server head with both heads as parents; the working copy stays on the feature
// branch untouched, and a dry run pushes nothing.
TEST_F(Exchange, MergeIntoCommitsOnTheTargetsServerHeadAndPushesIt) {
  Copy a(base / "a"), b(base / "b");
  start_first(a);
  Events e;
  const std::string feature = "feature";
  ASSERT_EQ(a.create_branch(e, feature), 0u) << e.error();
  write(a.root / "feature.txt", "feature work");
  write(a.root / "a.txt", "alpha on feature");
  ASSERT_EQ(a.commit(e, "on feature"), 0u) << e.error();
  Events pushed;
  ASSERT_EQ(a.push(pushed), 0u) << pushed.error();

  const std::size_t pushes = world().remote.count("BranchPush");
  Events dry;
  ASSERT_EQ(a.merge_into(dry, "main", true), 0u) << dry.error();
  EXPECT_TRUE(dry.saw(DRAV_EVENT_BRANCH_MERGE_INTO_CHANGE_COUNT));
  EXPECT_TRUE(dry.saw(DRAV_EVENT_BRANCH_MERGE_INTO_APPLIED));
  EXPECT_FALSE(dry.saw(DRAV_EVENT_BRANCH_MERGE_INTO_PUSH_START));
  EXPECT_TRUE(dry.merged_into.empty());
  EXPECT_EQ(world().remote.count("BranchPush"), pushes);

  Events merged;
  ASSERT_EQ(a.merge_into(merged, "main"), 0u) << merged.error();
  EXPECT_TRUE(merged.saw(DRAV_EVENT_BRANCH_MERGE_INTO_PUSH_START));
  EXPECT_TRUE(merged.saw(DRAV_EVENT_BRANCH_MERGE_INTO_PUSH_DONE));
  ASSERT_FALSE(merged.merged_into.empty());
  EXPECT_EQ(read(a.root / "a.txt"), "alpha on feature");
  EXPECT_TRUE(a.status().empty());

  Events cloned;
  ASSERT_EQ(b.clone(cloned, url), 0u) << cloned.error();
  EXPECT_EQ(cloned.clone_revision, merged.merged_into);
  EXPECT_EQ(read(b.root / "feature.txt"), "feature work");
  EXPECT_EQ(read(b.root / "a.txt"), "alpha on feature");
  EXPECT_EQ(read(b.root / "assets" / "mesh.bin"), big('m', 300000));
}

TEST_F(Exchange, PushingWhatTheServerHoldsChangesNothing) {
  Copy a(base / "a");
  start_first(a);
  const std::size_t pushes = world().remote.count("BranchPush");
  Events again;
  ASSERT_EQ(a.push(again), 0u) << again.error();
  EXPECT_TRUE(again.saw(DRAV_EVENT_BRANCH_PUSH_START));
  EXPECT_FALSE(again.saw(DRAV_EVENT_BRANCH_PUSHED));
  EXPECT_EQ(world().remote.count("BranchPush"), pushes);
}

TEST_F(Exchange, ASubscriberHearsTheOtherCopysPush) {
  Copy a(base / "a"), b(base / "b");
  start_first(a);
  Events cloned;
  ASSERT_EQ(b.clone(cloned, url), 0u) << cloned.error();

  auto* listening = new Events();  // outlives the subscribe call until its end of events
  {
    drav_globals_t g = a.globals();
    DravNotificationSubscribeArgs args{};
    ASSERT_EQ(drav_notification_subscribe(&g, &args, listening->data(), &Events::callback), 0u) << listening->error();
  }
  // The blocking call returns once its own events, its completion included, were handed over.
  EXPECT_TRUE(listening->saw(DRAV_EVENT_COMPLETION));
  ASSERT_TRUE(listening->wait_for([](Events& e) {
    return std::find(e.kinds.begin(), e.kinds.end(), DRAV_EVENT_NOTIFICATION_SUBSCRIPTION_STARTED) != e.kinds.end();
  }));

  Events e;
  write(b.root / "b.txt", "beta");
  ASSERT_EQ(b.commit(e, "from b"), 0u) << e.error();
  Events pushed;
  ASSERT_EQ(b.push(pushed), 0u) << pushed.error();
  ASSERT_FALSE(pushed.pushed_latest.empty());
  EXPECT_TRUE(listening->wait_for([&](Events& l) { return l.notified_revision == pushed.pushed_latest; }));

  Events ended;
  {
    drav_globals_t g = a.globals();
    DravNotificationUnsubscribeArgs args{};
    ASSERT_EQ(drav_notification_unsubscribe(&g, &args, ended.data(), &Events::callback), 0u) << ended.error();
  }
  EXPECT_TRUE(listening->wait_for([](Events& l) {
    return std::find(l.kinds.begin(), l.kinds.end(), DRAV_EVENT_END) != l.kinds.end();
  }));
  {
    std::lock_guard lock(listening->mu);
    auto at = [&](std::uint32_t kind) {
      return std::find(listening->kinds.begin(), listening->kinds.end(), kind) - listening->kinds.begin();
    };
    EXPECT_LT(at(DRAV_EVENT_NOTIFICATION_BRANCH_PUSHED), at(DRAV_EVENT_NOTIFICATION_SUBSCRIPTION_ENDED));
    EXPECT_LT(at(DRAV_EVENT_NOTIFICATION_SUBSCRIPTION_ENDED), at(DRAV_EVENT_END));
  }
  delete listening;

  // Without a subscription, unsubscribing is refused.
  Events again;
  drav_globals_t g = a.globals();
  DravNotificationUnsubscribeArgs args{};
  EXPECT_EQ(drav_notification_unsubscribe(&g, &args, again.data(), &Events::callback), 1u);
  EXPECT_EQ(again.error(), "notifications not available when offline");
}

// Branches made and pushed by one copy exist only on the server for the other: switching to
// one creates it locally from the server's records (its missing parent first) at the server's
// head, and the copy then works on it like on any branch it made itself.
TEST_F(Exchange, ASwitchToABranchOnlyTheServerHasCreatesItFromTheServersRecords) {
  Copy a(base / "a"), b(base / "b");
  start_first(a);
  Events e;
  ASSERT_EQ(a.create_branch(e, "feature"), 0u) << e.error();
  write(a.root / "feature.txt", "feature work");
  ASSERT_EQ(a.commit(e, "on feature"), 0u) << e.error();
  Events pushed;
  ASSERT_EQ(a.push(pushed), 0u) << pushed.error();
  ASSERT_EQ(a.create_branch(e, "feature/sub"), 0u) << e.error();
  write(a.root / "sub.txt", "sub work");
  ASSERT_EQ(a.commit(e, "on sub"), 0u) << e.error();
  Events pushed_sub;
  ASSERT_EQ(a.push(pushed_sub), 0u) << pushed_sub.error();

  Events cloned;
  ASSERT_EQ(b.clone(cloned, url), 0u) << cloned.error();
  struct Case {
    const char* branch;
    bool has_feature, has_sub;
  };
  // The sub-branch first, while its parent is unknown locally too; then the parent, which the
  // first switch created; then back to where the clone started.
  const Case cases[] = {{"feature/sub", true, true}, {"feature", true, false}, {"main", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    Events switched;
    ASSERT_EQ(b.switch_to(switched, c.branch), 0u) << switched.error();
    EXPECT_EQ(switched.switched_branch, c.branch);
    EXPECT_EQ(switched.switched_remote_sync, 1);
    EXPECT_EQ(read(b.root / "a.txt"), "alpha");
    EXPECT_EQ(fs::exists(b.root / "feature.txt"), c.has_feature);
    EXPECT_EQ(fs::exists(b.root / "sub.txt"), c.has_sub);
    EXPECT_TRUE(b.status().empty());
  }

  // The created branch follows the server: work on it pushes without a sync.
  Events back;
  ASSERT_EQ(b.switch_to(back, "feature/sub"), 0u) << back.error();
  write(b.root / "sub.txt", "sub work from b");
  ASSERT_EQ(b.commit(e, "from b on sub"), 0u) << e.error();
  Events pushed_b;
  ASSERT_EQ(b.push(pushed_b), 0u) << pushed_b.error();
  Events followed;
  ASSERT_EQ(a.sync(followed), 0u) << followed.error();
  EXPECT_EQ(read(a.root / "sub.txt"), "sub work from b");

  Events unknown;
  EXPECT_EQ(b.switch_to(unknown, "nowhere"), 1u);
  EXPECT_FALSE(unknown.error().empty());
}

// A copy left by an older client: its mutable store in the initial format and a configuration
// that lacks the identity its connection signs in with. The opening that upgrades the store
// (which needs the connection) writes the connection's values to the configuration, in a
// writing call only; an opening without an upgrade leaves the file alone.
TEST_F(Exchange, AStoreUpgradeBringsTheConfigurationInLineWithTheConnection) {
  Copy a(base / "a");
  start_first(a);
  // Background store writes of the calls so far are finished before the folder is copied.
  Events flushed;
  drav_globals_t flushing = a.globals();
  ASSERT_EQ(drav_repository_flush(&flushing, nullptr, flushed.data(), &Events::callback), 0u) << flushed.error();
  struct Case {
    const char* name;
    bool upgrade;
    bool writing_call;
    bool identity_saved;
  };
  const Case cases[] = {
      {"writing call, upgrade", true, true, true},
      {"reading call, upgrade", true, false, false},
      {"writing call, no upgrade", false, true, false},
  };
  const std::string configured = "remote_url = \"" + url + "\"\n";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of the working copy at a folder of its own, so no store of it is open yet.
    Copy old(base / ("old" + std::to_string(++n)));
    fs::copy(a.root, old.root, fs::copy_options::recursive);
    fs::remove(old.root / ".drav" / "lock");
    write(old.root / ".drav" / "config.toml", configured);
    if (c.upgrade) {
      const char initial_version[4] = {1, 0, 0, 0};
      write(old.root / ".drav" / "mutable" / "version", std::string(initial_version, 4));
    }
    Events e;
    drav_globals_t g = old.globals();
    const std::uint32_t status = c.writing_call
                                     ? drav_repository_instance_prune(&g, nullptr, e.data(), &Events::callback)
                                     : drav_repository_instance_list(&g, nullptr, e.data(), &Events::callback);
    ASSERT_EQ(status, 0u) << e.error();
    const std::string now = read(old.root / ".drav" / "config.toml");
    EXPECT_NE(now.find(url), std::string::npos) << now;
    EXPECT_EQ(now.find("u-alice") != std::string::npos, c.identity_saved) << now;
    // The upgraded copy keeps its records: it commits on its branch.
    write(old.root / "a.txt", "alpha from " + std::string(c.name));
    ASSERT_EQ(old.commit(e, c.name), 0u) << e.error();
  }
}

// A fault of the remote in the middle of a transfer: the call fails or gets through, what it
// stored is never damaged, and a rerun completes.
struct Fault {
  const char* name;
  const char* command;  // sent to the remote just before the call
};

TEST_F(Exchange, CloneThroughRemoteFaultsStoresNothingDamagedAndARerunCompletes) {
  Copy a(base / "a");
  start_first(a);
  const Fault faults[] = {
      {"damaged fragment", "damage 1"},
      {"stream dropped", "drop Get 14"},
      {"stream refused", "fail Get 14"},
  };
  int n = 0;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    Copy b(base / ("faulty" + std::to_string(++n)));
    world().remote.command(fault.command);
    Events first;
    const std::uint32_t status = b.clone(first, url);
    if (status == 0) {
      EXPECT_EQ(read(b.root / "assets" / "mesh.bin"), big('m', 300000));
    } else if (fs::exists(b.root / "assets" / "mesh.bin")) {
      // A failed clone leaves no file with other content than the revision's.
      EXPECT_EQ(read(b.root / "assets" / "mesh.bin"), big('m', 300000));
    }
    world().remote.command("calm");
    Copy again(base / ("rerun" + std::to_string(n)));
    Events second;
    ASSERT_EQ(again.clone(second, url), 0u) << second.error();
    EXPECT_EQ(read(again.root / "a.txt"), "alpha");
    EXPECT_EQ(read(again.root / "assets" / "mesh.bin"), big('m', 300000));
  }
}

TEST_F(Exchange, PushAndSyncThroughRemoteFaultsCompleteOnARerun) {
  Copy a(base / "a"), b(base / "b");
  start_first(a);
  Events cloned;
  ASSERT_EQ(b.clone(cloned, url), 0u) << cloned.error();
  const Fault faults[] = {
      {"branch push refused", "fail BranchPush 14"},
      {"query refused", "fail Query 14"},
      {"upload dropped", "drop Put 14"},
  };
  int n = 0;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    Events e;
    const std::string content = big(static_cast<char>('a' + n), 150000 + 1000 * n);
    ++n;
    write(a.root / "assets" / "mesh.bin", content);
    ASSERT_EQ(a.commit(e, std::string("change ") + fault.name), 0u) << e.error();
    world().remote.command(fault.command);
    Events first;
    const std::uint32_t status = a.push(first);
    world().remote.command("calm");
    if (status != 0) {
      Events rerun;
      ASSERT_EQ(a.push(rerun), 0u) << rerun.error();
    }
    world().remote.command("damage 1");
    Events synced;
    const std::uint32_t sync_status = b.sync(synced);
    world().remote.command("calm");
    if (sync_status != 0) {
      Events rerun;
      ASSERT_EQ(b.sync(rerun), 0u) << rerun.error();
    }
    EXPECT_EQ(read(b.root / "assets" / "mesh.bin"), content);
  }
}

TEST_F(Exchange, AQueryAnswerOfTheWrongLengthStopsThePushBeforeTheBranchMoves) {
  Copy a(base / "a");
  start_first(a);
  Events e;
  write(a.root / "assets" / "mesh.bin", big('q', 120000));
  ASSERT_EQ(a.commit(e, "short answer"), 0u) << e.error();
  const std::size_t pushes = world().remote.count("BranchPush");
  world().remote.command("short-query 1");
  Events refused;
  EXPECT_EQ(a.push(refused), 1u);
  world().remote.command("calm");
  EXPECT_NE(refused.error().find("Server returned query payload of wrong size"), std::string::npos) << refused.error();
  EXPECT_EQ(world().remote.count("BranchPush"), pushes);
  Events rerun;
  ASSERT_EQ(a.push(rerun), 0u) << rerun.error();
  EXPECT_TRUE(rerun.saw(DRAV_EVENT_BRANCH_PUSHED));
}

// Two copies commit on one head and push with fast_forward_merge. The remote moves its branch
// only to a revision that holds its head (compare and set), so of two racing pushes one lands
// and the other is refused, saying where the remote moved; the refused copy syncs and pushes,
// and the branch's history holds both revisions. Against a remote that takes any revision, the client that saw the other
// copy's revision on the server does not report the push that dropped it as done.
TEST_F(Exchange, OfTwoRacingPushesOneIsRefusedAndBothRevisionsStayInTheHistory) {
  struct Case {
    const char* name;
    bool racing;     // both pushes at once; else the first copy's push ends before the second's
    bool overwrite;  // the remote takes the second push without comparing its head
  };
  const Case cases[] = {{"racing", true, false}, {"after the other", false, false},
                        {"remote overwrites", false, true}};
  const std::string test_url = url;  // each case has a repository of its own under it
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(++n);
    url = test_url + "-" + suffix;
    Copy a(base / ("race-a" + suffix)), b(base / ("race-b" + suffix));
    start_first(a);
    Events e;
    ASSERT_EQ(b.clone(e, url), 0u) << e.error();
    write(a.root / "from_a.txt", "a's work");
    ASSERT_EQ(a.commit(e, "from a"), 0u) << e.error();
    const std::string revision_a = e.committed;
    write(b.root / "from_b.txt", "b's work");
    ASSERT_EQ(b.commit(e, "from b"), 0u) << e.error();
    const std::string revision_b = e.committed;

    Events pushed_a, pushed_b;
    std::uint32_t status_a = 0, status_b = 0;
    if (c.racing) {
      auto pushing_a = std::async(std::launch::async, [&] { return a.push(pushed_a, true); });
      status_b = b.push(pushed_b, true);
      status_a = pushing_a.get();
    } else {
      status_a = a.push(pushed_a, true);
      if (c.overwrite) world().remote.command("overwrite 1");
      status_b = b.push(pushed_b, true);
      world().remote.command("calm");
    }
    // One push lands, the other is refused (never both reported as done).
    ASSERT_EQ((status_a == 0) + (status_b == 0), 1) << pushed_a.error() << " / " << pushed_b.error();
    Copy& refused = status_a == 0 ? b : a;
    Events& refusal = status_a == 0 ? pushed_b : pushed_a;
    const std::string why = refusal.error();
    // The remote only moved on (the two copies touched different files): the refusal says
    // where it moved, and claims no conflict.
    const std::string moved = "Remote latest has moved to " + (status_a == 0 ? revision_a : revision_b) +
                              " and the server did not merge the pushed revision into it, sync and merge locally "
                              "to resolve";
    if (!c.racing && !c.overwrite) {
      EXPECT_EQ(why, moved);
    } else {
      EXPECT_TRUE(why == "Branch has diverged, sync to merge remote changes" || why == moved) << why;
    }
    // That remote has let go of the first copy's revision already; what the client can do is
    // not to call it a push.
    if (c.overwrite) {
      EXPECT_EQ(why, "Branch has diverged, sync to merge remote changes");
      continue;
    }

    Events synced, pushed;
    ASSERT_EQ(refused.sync(synced), 0u) << synced.error();
    ASSERT_EQ(refused.push(pushed), 0u) << pushed.error();
    Copy fresh(base / ("race-fresh" + suffix));
    ASSERT_EQ(fresh.clone(e, url), 0u) << e.error();
    const auto history = fresh.history();
    EXPECT_NE(std::find(history.begin(), history.end(), revision_a), history.end()) << "the first copy's revision";
    EXPECT_NE(std::find(history.begin(), history.end(), revision_b), history.end()) << "the second copy's revision";
    EXPECT_EQ(read(fresh.root / "from_a.txt"), "a's work");
    EXPECT_EQ(read(fresh.root / "from_b.txt"), "b's work");
  }
}

// A clone stopped by a folder that takes no writes leaves the files it wrote and no revision
// checked out; a status then keeps what its scan found there. Once the folder takes writes
// again, a clone made again in the same place, or a sync, completes it: the revision's files,
// and nothing for status to list or for a stage to take.
TEST_F(Exchange, ACloneStoppedPartWayIsCompletedInPlaceWithNothingLeftToStage) {
  Copy a(base / "a");
  start_first(a);
  struct WayOut {
    const char* name;
    std::uint32_t (*run)(Copy& copy, Events& e, const std::string& url);
  };
  const WayOut ways[] = {
      {"clone again", [](Copy& copy, Events& e, const std::string& url) { return copy.clone(e, url); }},
      {"sync", [](Copy& copy, Events& e, const std::string&) { return copy.sync(e); }},
  };
  for (const WayOut& way : ways) {
    SCOPED_TRACE(way.name);
    Copy b(base / (std::string("stopped ") + way.name));
    fs::create_directories(b.root / "assets");
    {
      drav_test_support::FrozenFolder frozen(b.root / "assets");
      ASSERT_TRUE(frozen.frozen());
      Events first;
      EXPECT_EQ(b.clone(first, url), 1u);
      EXPECT_NE(first.error().find("writing assets/mesh.bin: "), std::string::npos) << first.error();
      EXPECT_FALSE(b.status().empty());
    }
    Events again;
    ASSERT_EQ(way.run(b, again, url), 0u) << again.error();
    EXPECT_EQ(read(b.root / "a.txt"), "alpha");
    EXPECT_EQ(read(b.root / "assets" / "mesh.bin"), big('m', 300000));
    EXPECT_EQ(b.status(), std::vector<std::string>{});
    EXPECT_EQ(b.history(), std::vector<std::string>{first_revision});
  }
}

TEST_F(Exchange, CloneOfAMissingRepositoryFailsBeforeCreatingAnything) {
  Copy b(base / "missing");
  Events e;
  EXPECT_EQ(b.clone(e, world().remote.url() + "/no-such-repository"), 1u);
  EXPECT_EQ(e.error(), "Not found");
  EXPECT_FALSE(fs::exists(b.root / ".drav"));
}

}  // namespace
