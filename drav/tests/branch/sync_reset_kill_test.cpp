// A sync and a branch reset of 2,000 files killed while they write the tree, once they have put
// a chosen number of files in place: every status then names the unfinished call (its branch and target)
// beside the revision the working copy still stands on, so that the files it wrote are not
// taken for the user's edits; a stage and a commit are refused with a text that names the call
// to make again, and that call made again brings the whole tree to the target, after which
// nothing is reported.
#include "switch_support.h"
#include "../support/kill_harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

namespace {

using namespace switch_test;
using namespace kill_harness;

constexpr int kFiles = 2000;

// What a status tells of an unfinished call, in a process of its own as a tool runs it.
struct Told {
  bool unfinished = false;
  std::string name;
  Hash32 target{};
  std::size_t changed = 0;
};

struct StatusSeen : drav_events::Collector<StatusSeen> {
  Told told;
  void take(const DravEvent *event) {
    if (event->kind == DRAV_EVENT_STATUS_FILE) ++told.changed;
    if (event->kind != DRAV_EVENT_STATUS_SWITCH_INTERRUPTED) return;
    told.unfinished = true;
    told.name = text(event->data.status_switch.branch_name);
    told.target = hash_of(event->data.status_switch.target);
  }
};

Told status_of(drav_globals_t &globals, bool scan) {
  StatusSeen seen;
  DravRepositoryStatusArgs args{};
  args.scan = scan ? 1 : 0;
  EXPECT_EQ(drav_repository_status(&globals, &args, seen.user_data(), &StatusSeen::callback), 0u) << seen.first_error();
  EXPECT_LE(seen.count(DRAV_EVENT_STATUS_SWITCH_INTERRUPTED), 1u);
  return seen.told;
}

struct Called : drav_events::Collector<Called> {
  void take(const DravEvent *) {}
};

std::uint32_t sync_to(drav_globals_t &globals, Called &called, const std::string &revision) {
  DravRevisionSyncArgs args{};
  args.revision = DravString{revision.data(), revision.size()};
  return drav_revision_sync(&globals, &args, called.user_data(), &Called::callback);
}

std::uint32_t reset_to(drav_globals_t &globals, Called &called, const std::string &revision) {
  DravBranchResetArgs args{};
  args.branch = DravString{"main", 4};
  args.revision = DravString{revision.data(), revision.size()};
  return drav_branch_reset(&globals, &args, called.user_data(), &Called::callback);
}

std::uint32_t commit(drav_globals_t &globals, Called &called) {
  DravRevisionCommitArgs args{};
  args.message = DravString{"my work", 7};
  return drav_revision_commit(&globals, &args, called.user_data(), &Called::callback);
}

// Two revisions of main whose every file differs; the working copy is left at the one the call
// moves from. `sync`: at main@1, to go to the latest; otherwise at the latest, to reset to main@1.
struct Moving {
  SwitchRepository repo;
  Hash32 origin{}, target{};
  std::string from_tag, to_tag;

  explicit Moving(bool sync) {
    for (int i = 0; i < kFiles; ++i) repo.write(path_of(i), content_of(i, "one"));
    const Hash32 one = repo.commit_all("one");
    for (int i = 0; i < kFiles; ++i) repo.write(path_of(i), content_of(i, "two"));
    const Hash32 two = repo.commit_all("two");
    if (sync) {
      Called called;
      EXPECT_EQ(sync_to(repo.globals(), called, "main@1"), 0u) << called.first_error();
    }
    origin = sync ? one : two;
    target = sync ? two : one;
    from_tag = sync ? "one" : "two";
    to_tag = sync ? "two" : "one";
  }
  // The call in a process of its own, killed once `files` files are in place.
  void call_killed(bool sync, int files) const {
    const std::string root = repo.root().string(), count = std::to_string(files);
    std::vector<std::string> argv{SYNC_RESET_KILL_CHILD_PATH, root, count, "sync"};
    if (!sync) argv = {SYNC_RESET_KILL_CHILD_PATH, root, count, "reset", "main", "main@1"};
    std::vector<char *> args;
    for (std::string &arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the call ended by itself: " << status;
  }
  std::uint32_t call_again(bool sync, Called &called) {
    if (sync) return sync_to(repo.globals(), called, "");
    return reset_to(repo.globals(), called, "main@1");
  }
  int holding_target() const {
    int n = 0;
    for (int i = 0; i < kFiles; ++i) n += slurp(repo.root() / path_of(i)) == content_of(i, to_tag) ? 1 : 0;
    return n;
  }
};

struct Cut {
  const char *name;
  bool sync;
  int files;  // in place when the call is killed
};

TEST(SyncResetKill, ACallKilledWhileItWritesTheTreeIsToldRefusesAStageAndACommitAndIsFinishedByTheSameCall) {
  const Cut cuts[] = {
      {"sync after its first file", true, 1},
      {"sync half way", true, kFiles / 2},
      {"sync after its last file", true, kFiles},
      {"reset after its first file", false, 1},
      {"reset half way", false, kFiles / 2},
      {"reset after its last file", false, kFiles},
  };
  for (const Cut &cut : cuts) {
    SCOPED_TRACE(cut.name);
    Moving moving(cut.sync);
    ASSERT_NO_FATAL_FAILURE(moving.call_killed(cut.sync, cut.files));
    const std::string again = cut.sync ? "sync again to finish it" : "run the same reset again to finish it";
    EXPECT_EQ(standing(moving.repo.globals()).revision, moving.origin);
    // The call's other writers may put a few more in place before the kill lands.
    const int written = moving.holding_target();
    ASSERT_GE(written, cut.files);
    for (const bool scan : {false, true}) {
      SCOPED_TRACE(scan ? "with a scan" : "without a scan");
      const Told told = status_of(moving.repo.globals(), scan);
      EXPECT_TRUE(told.unfinished);
      EXPECT_EQ(told.name, "main");
      EXPECT_EQ(told.target, moving.target);
      if (scan) {
        EXPECT_EQ(told.changed, static_cast<std::size_t>(written));
      }
    }
    Events staged;
    EXPECT_NE(moving.repo.stage(staged, {moving.repo.root().string()}), 0u);
    EXPECT_NE(first_error(staged).find(again), std::string::npos) << first_error(staged);
    Called committed;
    EXPECT_NE(commit(moving.repo.globals(), committed), 0u);
    EXPECT_NE(committed.first_error().find(again), std::string::npos) << committed.first_error();
    // What the refusals kept: the working copy on its origin, the tree as the kill left it.
    EXPECT_EQ(standing(moving.repo.globals()).revision, moving.origin);
    EXPECT_EQ(moving.holding_target(), written);

    Called made_again;
    if (moving.call_again(cut.sync, made_again) != 0u) {
      ADD_FAILURE() << "made again: " << made_again.first_error();
      continue;
    }
    EXPECT_EQ(standing(moving.repo.globals()).revision, moving.target);
    EXPECT_EQ(moving.holding_target(), kFiles);
    expect_no_temporary_files(moving.repo.root());
    const Told settled = status_of(moving.repo.globals(), true);
    EXPECT_FALSE(settled.unfinished);
    EXPECT_EQ(settled.changed, 0u);
  }
}

// A call killed half way, then the user's own bytes written at a path it has yet to write: the
// refusals name that path, and a switch to the branch settles the tree around it, keeping the
// user's bytes, which status then lists alone.
TEST(SyncResetKill, TheUsersBytesWrittenSinceTheKillAreNamedAndASwitchSettlesTheTreeAroundThem) {
  for (const bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "sync" : "reset");
    Moving moving(sync);
    ASSERT_NO_FATAL_FAILURE(moving.call_killed(sync, kFiles / 2));
    int users = -1;
    for (int i = 0; i < kFiles && users < 0; ++i) {
      if (slurp(moving.repo.root() / path_of(i)) == content_of(i, moving.from_tag)) users = i;
    }
    ASSERT_GE(users, 0) << "the killed call wrote every file";
    const std::string mine = "the user's own bytes, written after the kill\n";
    moving.repo.write(path_of(users), mine);

    Events staged;
    EXPECT_NE(moving.repo.stage(staged, {moving.repo.root().string()}), 0u);
    const std::string said = first_error(staged);
    EXPECT_NE(said.find("but " + path_of(users) + " holds bytes of neither revision: switch to branch main"),
              std::string::npos) << said;
    SwitchEvents switched;
    ASSERT_EQ(moving.repo.switch_to(switched, "main"), 0u) << switched.first_error();
    EXPECT_EQ(slurp(moving.repo.root() / path_of(users)), mine);
    const Standing settled = standing(moving.repo.globals());
    const std::string settled_tag = settled.revision == moving.target ? moving.to_tag : moving.from_tag;
    for (int i = 0; i < kFiles; ++i) {
      if (i == users) continue;
      ASSERT_EQ(slurp(moving.repo.root() / path_of(i)), content_of(i, settled_tag)) << path_of(i);
    }
    EXPECT_FALSE(status_of(moving.repo.globals(), false).unfinished);
    EXPECT_EQ(moving.repo.scanned_status_lines(), std::vector<std::string>{"K " + path_of(users) + " dirty"});
  }
}

// A call refused for the user's edit before it writes anything leaves nothing unfinished: the
// user's next stage and commit go ahead.
TEST(SyncResetKill, ACallRefusedForTheUsersEditLeavesNothingUnfinished) {
  for (const bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "sync" : "reset");
    Moving moving(sync);
    moving.repo.write(path_of(7), "the user's own bytes\n");
    Called refused;
    EXPECT_NE(moving.call_again(sync, refused), 0u);
    EXPECT_FALSE(status_of(moving.repo.globals(), false).unfinished);
    Events staged;
    EXPECT_EQ(moving.repo.stage(staged, {moving.repo.root().string()}), 0u) << first_error(staged);
  }
}

}  // namespace
