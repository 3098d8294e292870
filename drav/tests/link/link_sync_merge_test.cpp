// A sync whose branch parted from the server's, in a working copy that links a library: the
// library file inside the link was edited and committed here, and the server's branch moved
// the link to a library revision that edits it otherwise. The sync merges the library too and
// leaves that file in conflict in the link's directory. The working copy stood on its own pin
// of the library, so "mine" is the library as committed here and "theirs" the server's, as the
// conflict blocks and side files label them: settling the file with either side keeps to those
// labels, and the merge then finishes with the side chosen, or an abort gives back the library
// as committed here. Without a conflict, the sync killed at any of its steps is finished by
// either way out with both sides merged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/link_world.h"
#include "../support/remote_fixture.h"

namespace {

using namespace remote_fixture;
using link_world::hex;
using link_world::read;
using link_world::world;
using link_world::write;
namespace fs = std::filesystem;

const std::string kBase = "one\ntwo\nthree\n", kServers = "one\nSERVER\nthree\n", kMine = "one\nMINE\nthree\n";

struct Events {
  std::mutex mu;
  std::vector<std::string> errors, conflicts, link_revisions;
  std::string committed;
  bool interrupted = false;  // status told of a merge cut short
  std::vector<std::string> changed;  // status: "<action> <path>" of each changed path

  static void callback(const DravEvent* event, std::uint64_t user_data) {
    auto* self = reinterpret_cast<Events*>(user_data);
    std::lock_guard lock(self->mu);
    const auto& d = event->data;
    switch (event->kind) {
      case DRAV_EVENT_LOG:
        if (std::getenv("LINK_TEST_LOG"))
          std::fprintf(stderr, "LOG %u %s: %s\n", d.log.level, text(d.log.target).c_str(), text(d.log.message).c_str());
        break;
      case DRAV_EVENT_ERROR: self->errors.push_back(text(d.error.message)); break;
      case DRAV_EVENT_BRANCH_MERGE_CONFLICT: self->conflicts.push_back(text(d.merge_path.path)); break;
      case DRAV_EVENT_LINK_ENTRY: self->link_revisions.push_back(hex(d.link_entry.revision, 32)); break;
      case DRAV_EVENT_COMMIT: self->committed = hex(d.commit.revision, 32); break;
      case DRAV_EVENT_STATUS_MERGE_INTERRUPTED: self->interrupted = true; break;
      case DRAV_EVENT_STATUS_FILE:
        self->changed.push_back(std::to_string(d.status_file.action) + " " + text(d.status_file.path));
        break;
      default: break;
    }
  }
  std::uint64_t data() { return reinterpret_cast<std::uint64_t>(this); }
  std::string error() {
    std::lock_guard lock(mu);
    return errors.empty() ? std::string() : errors.back();
  }
};

// One working copy; every call of the set-up must succeed.
struct Copy : link_world::WorkingCopy {
  using WorkingCopy::WorkingCopy;

  void create() {
    Events e;
    ASSERT_EQ(WorkingCopy::create(e), 0u) << e.error();
  }
  void clone() {
    Events e;
    std::filesystem::create_directories(root);
    drav_globals_t g = globals();
    DravRepositoryCloneArgs args{};
    args.repository_url = str(url);
    ASSERT_EQ(drav_repository_clone(&g, &args, e.data(), &Events::callback), 0u) << e.error();
  }
  // Stages the whole working tree and commits it, pushed too with `push`; the new revision.
  std::string commit(const std::string& message, bool push) {
    Events e;
    drav_globals_t g = globals();
    std::vector<DravString> paths = {str(path)};
    DravFileStageArgs stage{};
    stage.paths = DravStringArray{paths.data(), paths.size()};
    stage.scan = 1;
    EXPECT_EQ(drav_file_stage(&g, &stage, e.data(), &Events::callback), 0u) << e.error();
    DravRevisionCommitArgs args{};
    args.message = str(message);
    EXPECT_EQ(drav_revision_commit(&g, &args, e.data(), &Events::callback), 0u) << e.error();
    if (push) {
      DravBranchPushArgs pushing{};
      EXPECT_EQ(drav_branch_push(&g, &pushing, e.data(), &Events::callback), 0u) << e.error();
    }
    return e.committed;
  }
  void link_add(const std::string& link, const std::string& link_path, const std::string& pin) {
    Events e;
    drav_globals_t g = globals();
    DravLinkAddArgs args{};
    const std::string at = (root / link_path).string();
    args.link = str(link);
    args.link_path = str(at);
    args.pin = str(pin);
    ASSERT_EQ(drav_link_add(&g, &args, e.data(), &Events::callback), 0u) << e.error();
  }
  // Moves a following link to the latest revision of the working copy's branch.
  void link_follow(const std::string& link_path) {
    Events e;
    drav_globals_t g = globals();
    DravLinkUpdateArgs args{};
    const std::string at = (root / link_path).string();
    args.link_path = str(at);
    ASSERT_EQ(drav_link_update(&g, &args, e.data(), &Events::callback), 0u) << e.error();
  }
  std::string pin() {
    Events e;
    drav_globals_t g = globals();
    EXPECT_EQ(drav_link_list(&g, nullptr, e.data(), &Events::callback), 0u) << e.error();
    return e.link_revisions.size() == 1 ? e.link_revisions[0] : std::string();
  }
  std::uint32_t sync(Events& e) {
    drav_globals_t g = globals();
    DravRevisionSyncArgs args{};
    return drav_revision_sync(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t settle(Events& e, bool mine, const std::string& relative) {
    drav_globals_t g = globals();
    const std::string at = (root / relative).string();
    std::vector<DravString> paths = {str(at)};
    const DravStringArray list{paths.data(), paths.size()};
    if (mine) {
      DravBranchMergeResolveMineArgs args{};
      args.paths = list;
      return drav_branch_merge_resolve_mine(&g, &args, e.data(), &Events::callback);
    }
    DravBranchMergeResolveTheirsArgs args{};
    args.paths = list;
    return drav_branch_merge_resolve_theirs(&g, &args, e.data(), &Events::callback);
  }
  // The working tree scanned against the staged state (or the current revision).
  std::uint32_t status(Events& e) {
    drav_globals_t g = globals();
    DravRepositoryStatusArgs args{};
    args.scan = 1;
    return drav_repository_status(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t commit_staged(Events& e, const std::string& message) {
    drav_globals_t g = globals();
    DravRevisionCommitArgs args{};
    args.message = str(message);
    return drav_revision_commit(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t merge_abort(Events& e) {
    drav_globals_t g = globals();
    DravBranchMergeAbortArgs args{};
    return drav_branch_merge_abort(&g, &args, e.data(), &Events::callback);
  }
  // Merges the branch into itself again, as the way on from a merge whose links were settled.
  std::uint32_t merge_again(Events& e) {
    drav_globals_t g = globals();
    DravBranchMergeStartArgs args{};
    const std::string branch = "main", message = "merged with the server";
    args.branch = str(branch);
    args.message = str(message);
    return drav_branch_merge_start(&g, &args, e.data(), &Events::callback);
  }
};

// The library starts with a.txt and b.txt; the server's game links it at "ext/lib" and the
// user's game is a clone of it. Then the server's branch follows the library to a revision that
// changes b.txt (or, with `conflict`, a.txt) and adds a file of its own, and the user's copy
// edits a.txt inside the link and commits it here, not pushed.
class LinkSyncMerge : public ::testing::Test {
 protected:
  void grow(bool conflict) {
    static int made = 0;
    const int n = ++made;
    base = world().remote.dir.path() / ("link-sync" + std::to_string(n));
    const std::string url = world().remote.url() + "/link-sync-";
    lib = Copy(base / "lib", url + "lib" + std::to_string(n));
    server = Copy(base / "server", url + "game" + std::to_string(n));
    user = Copy(base / "user", server.url);

    ASSERT_NO_FATAL_FAILURE(lib.create());
    write(lib.root / "a.txt", kBase);
    write(lib.root / "b.txt", kBase);
    const std::string lib_root = lib.commit("library root", true);
    ASSERT_NO_FATAL_FAILURE(server.create());
    write(server.root / "readme.txt", "game\n");
    server.commit("start", false);
    ASSERT_NO_FATAL_FAILURE(server.link_add(lib.url, "ext/lib", lib_root));
    server.commit("link the library", true);
    ASSERT_NO_FATAL_FAILURE(user.clone());
    ASSERT_EQ(read(user.root / "ext/lib/a.txt"), kBase);

    write(lib.root / (conflict ? "a.txt" : "b.txt"), kServers);
    lib.commit("library on the server", true);
    ASSERT_NO_FATAL_FAILURE(server.link_follow("ext/lib"));
    write(server.root / "server.txt", "the server's own\n");
    server.commit("follow the library", true);

    write(user.root / "ext/lib/a.txt", kMine);
    ASSERT_FALSE(user.commit("edit the library here", false).empty());
  }

  // Runs the user's sync in a child process that kills itself at the `count`th event of `kind`
  // (of a file event: among those of paths that begin with `prefix`).
  void sync_killed_at(std::uint32_t kind, int count, const std::string& prefix) {
    // Made before the fork: the child of a process with other threads running must not allocate
    // before it execs, as another thread may hold the allocator's lock at the fork.
    const std::string kind_text = std::to_string(kind), count_text = std::to_string(count);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execl(LINK_SYNC_KILL_CHILD_PATH, LINK_SYNC_KILL_CHILD_PATH, user.path.c_str(), user.identity.c_str(),
              kind_text.c_str(), count_text.c_str(), prefix.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the sync was not cut off: " << status;
  }
  // The user's branch pushed, then cloned afresh: what the merge committed.
  void expect_pushed(const std::string& library_a, const std::string& library_b, const std::string& own) {
    Events pushed;
    drav_globals_t g = user.globals();
    DravBranchPushArgs pushing{};
    ASSERT_EQ(drav_branch_push(&g, &pushing, pushed.data(), &Events::callback), 0u) << pushed.error();
    Copy fresh(base / "fresh", server.url);
    ASSERT_NO_FATAL_FAILURE(fresh.clone());
    EXPECT_EQ(read(fresh.root / "ext/lib/a.txt"), library_a);
    EXPECT_EQ(read(fresh.root / "ext/lib/b.txt"), library_b);
    EXPECT_EQ(read(fresh.root / "server.txt"), own);
  }

  fs::path base;
  Copy lib{fs::path(), std::string()}, server{fs::path(), std::string()}, user{fs::path(), std::string()};
};

TEST_F(LinkSyncMerge, MineIsTheLibraryAsCommittedHereAndTheirsTheServers) {
  struct Case {
    const char* name;
    bool mine;
    const std::string* settled;
    bool abort;  // the merge is aborted after it
  };
  const Case cases[] = {
      {"resolved with mine", true, &kMine, false},
      {"resolved with theirs", false, &kServers, false},
      {"resolved with theirs, then aborted", false, &kServers, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(grow(true));
    const std::string own_pin = user.pin();

    Events synced;
    ASSERT_EQ(user.sync(synced), 0u) << synced.error();
    ASSERT_EQ(synced.conflicts, std::vector<std::string>{"ext/lib/a.txt"});
    const std::string laid_out = read(user.root / "ext/lib/a.txt");
    ASSERT_NE(laid_out.find("<<<<<<< ours\nMINE\n"), std::string::npos) << laid_out;
    ASSERT_EQ(read(user.root / "ext/lib/a.txt~mine"), kMine);
    ASSERT_EQ(read(user.root / "ext/lib/a.txt~theirs"), kServers);
    const std::string conflicted_pin = user.pin();

    Events settled;
    ASSERT_EQ(user.settle(settled, c.mine, "ext/lib/a.txt"), 0u) << settled.error();
    EXPECT_EQ(read(user.root / "ext/lib/a.txt"), *c.settled);
    for (const char* side : {"~mine", "~theirs", "~base"})
      EXPECT_FALSE(fs::exists(user.root / ("ext/lib/a.txt" + std::string(side)))) << side;
    EXPECT_NE(user.pin(), conflicted_pin);

    if (c.abort) {
      // The working copy's own revision back: the link at its pin, its file as committed here.
      Events aborted;
      ASSERT_EQ(user.merge_abort(aborted), 0u) << aborted.error();
      EXPECT_EQ(user.pin(), own_pin);
      EXPECT_EQ(read(user.root / "ext/lib/a.txt"), kMine);
      EXPECT_FALSE(fs::exists(user.root / "server.txt"));
      for (const char* side : {"~mine", "~theirs", "~base"})
        EXPECT_FALSE(fs::exists(user.root / ("ext/lib/a.txt" + std::string(side)))) << side;
      continue;
    }
    // The working copy's own merge goes on and commits the side chosen into the library.
    Events finished;
    ASSERT_EQ(user.merge_again(finished), 0u) << finished.error();
    EXPECT_FALSE(finished.committed.empty());
    EXPECT_EQ(read(user.root / "ext/lib/a.txt"), *c.settled);
    EXPECT_EQ(read(user.root / "server.txt"), "the server's own\n");
  }
}

// The same sync without a conflict, killed at each of its steps: the library's merge, its
// record, the working copy's merge, its files and the link's directory. Either way out of what
// the kill left (merging the branch again, or aborting the merge and syncing again) ends in the
// merge of both sides, committed: the library holds the edit made here and the server's, and
// the working copy the server's file; nothing is left beside them.
TEST_F(LinkSyncMerge, ASyncKilledAsItMergesTheLinkEndsInBothSidesEitherWayOut) {
  struct Case {
    const char* name;
    std::uint32_t kind;
    int count;
    std::string prefix = std::string();  // of the paths whose file events count
  };
  const std::vector<Case> cases = {
      {"the library merged, not yet recorded", DRAV_EVENT_BRANCH_MERGE_APPLIED, 1},
      {"the library recorded, the working copy starting", DRAV_EVENT_BRANCH_MERGE_START, 2},
      {"the working copy's file being written", DRAV_EVENT_SYNC_FILE, 1, "server.txt"},
      {"the working copy merged, the link not yet pinned", DRAV_EVENT_BRANCH_MERGE_APPLIED, 2},
      {"the link's directory being written", DRAV_EVENT_SYNC_FILE, 1, "ext/lib/"},
  };
  for (const Case& c : cases) {
    for (const bool abort_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (abort_first ? ", aborted and synced" : ", merged again"));
      ASSERT_NO_FATAL_FAILURE(grow(false));
      const std::string before = user.pin();
      ASSERT_NO_FATAL_FAILURE(sync_killed_at(c.kind, c.count, c.prefix));
      Events out;
      if (abort_first) {
        const std::uint32_t rc = user.merge_abort(out);
        // A run cut off before it recorded its merge has nothing to abort.
        if (rc != 0) {
          EXPECT_NE(out.error().find("No merge is in progress"), std::string::npos) << out.error();
        }
        EXPECT_EQ(user.pin(), before);
        EXPECT_EQ(read(user.root / "ext/lib/a.txt"), kMine);
        EXPECT_EQ(read(user.root / "ext/lib/b.txt"), kBase);
        EXPECT_FALSE(fs::exists(user.root / "server.txt"));
        Events synced;
        ASSERT_EQ(user.sync(synced), 0u) << synced.error();
        EXPECT_TRUE(synced.conflicts.empty());
      } else {
        ASSERT_EQ(user.merge_again(out), 0u) << out.error();
        EXPECT_TRUE(out.conflicts.empty());
      }
      EXPECT_NE(user.pin(), before);
      EXPECT_EQ(read(user.root / "ext/lib/a.txt"), kMine);
      EXPECT_EQ(read(user.root / "ext/lib/b.txt"), kServers);
      EXPECT_EQ(read(user.root / "server.txt"), "the server's own\n");
      for (auto it = fs::recursive_directory_iterator(user.root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".drav") {
          it.disable_recursion_pending();
          continue;
        }
        const std::string name = it->path().filename().string();
        EXPECT_TRUE(name.find("~dravtemp") == std::string::npos && name.find("~mine") == std::string::npos &&
                    name.find("~theirs") == std::string::npos && name.find("~base") == std::string::npos)
            << it->path();
      }
      // What the merge committed is what a fresh clone of the pushed branch gets.
      ASSERT_NO_FATAL_FAILURE(expect_pushed(kMine, kServers, "the server's own\n"));
    }
  }
}

// The same sync killed once it has written the working copy's files, before it lays out the
// link's directory and commits, then the user's own bytes written at the server's file it
// brought: status tells of the merge cut short and a commit is refused, as it would take the
// user's bytes for the merge's. Either way out keeps them the user's: merging the branch again
// commits the merge with the server's file, the user's left a local change; an abort gives the
// link back and leaves the user's file as the user has it.
TEST_F(LinkSyncMerge, ASyncKilledBeforeTheLinkIsLaidOutKeepsTheUsersLaterEditOutOfTheMerge) {
  const std::string users = "the user's own bytes, written after the kill\n";
  for (const bool abort_first : {false, true}) {
    SCOPED_TRACE(abort_first ? "aborted" : "merged again");
    ASSERT_NO_FATAL_FAILURE(grow(false));
    const std::string before = user.pin();
    // The second merge applied is the working copy's own, after the library's.
    ASSERT_NO_FATAL_FAILURE(sync_killed_at(DRAV_EVENT_BRANCH_MERGE_APPLIED, 2, ""));
    ASSERT_EQ(read(user.root / "server.txt"), "the server's own\n");
    write(user.root / "server.txt", users);

    Events told;
    ASSERT_EQ(user.status(told), 0u) << told.error();
    EXPECT_TRUE(told.interrupted);
    Events refused;
    EXPECT_NE(user.commit_staged(refused, "the user's commit"), 0u);
    EXPECT_NE(refused.error().find("was interrupted"), std::string::npos) << refused.error();
    EXPECT_TRUE(refused.committed.empty());

    if (abort_first) {
      Events aborted;
      ASSERT_EQ(user.merge_abort(aborted), 0u) << aborted.error();
      EXPECT_EQ(user.pin(), before);
      EXPECT_EQ(read(user.root / "ext/lib/a.txt"), kMine);
      EXPECT_EQ(read(user.root / "ext/lib/b.txt"), kBase);
      EXPECT_EQ(read(user.root / "server.txt"), users);
      Events after;
      ASSERT_EQ(user.status(after), 0u) << after.error();
      EXPECT_FALSE(after.interrupted);
      continue;
    }
    Events again;
    ASSERT_EQ(user.merge_again(again), 0u) << again.error();
    EXPECT_TRUE(again.conflicts.empty());
    EXPECT_FALSE(again.committed.empty());
    EXPECT_NE(user.pin(), before);
    EXPECT_EQ(read(user.root / "ext/lib/a.txt"), kMine);
    EXPECT_EQ(read(user.root / "ext/lib/b.txt"), kServers);
    EXPECT_EQ(read(user.root / "server.txt"), users);
    Events left;
    ASSERT_EQ(user.status(left), 0u) << left.error();
    EXPECT_FALSE(left.interrupted);
    EXPECT_EQ(left.changed, std::vector<std::string>{"0 server.txt"});
    ASSERT_NO_FATAL_FAILURE(expect_pushed(kMine, kServers, "the server's own\n"));
  }
}

}  // namespace
