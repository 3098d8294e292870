// A sync from the remote killed at moments chosen from its own progress, in a working copy that
// holds the user's uncommitted work beside it: an edit of a file the sync leaves alone, a new
// file at the top, and a new file in a folder the sync adds to. The sync either fast-forwards,
// or merges the server's branch into a local commit of the working copy's own. Every file the
// kill left is whole and the user's work is as they left it; status lists that work, and names
// a merge left unfinished with its ways out, or a fast-forward left unfinished with the sync
// that finishes it. Either way out (merging the branch again, or aborting the merge) and then a
// sync reach exactly the tree an unkilled sync gives, which the next commit stores. A few
// rounds run by default; DRAV_SYNC_KILL_ROUNDS asks for more.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <set>

#include "../support/kill_harness.h"
#include "../support/remote_copy.h"
#include "../support/remote_fixture.h"

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

namespace {

using namespace remote_fixture;
using kill_harness::content_of;
using kill_harness::path_of;
using remote_copy::Copy;
namespace fs = std::filesystem;

const std::string kIdentity = "u-alice";
using Tree = std::map<std::string, std::string>;

// Files 0..299 at first; the server's commit rewrites 0..149, deletes 150..179, adds 300..449
// beside them and 20 files in a new folder.
constexpr int kBase = 300, kRewritten = 150, kDeletedTo = 180, kAddedTo = 450, kFresh = 20;

std::string fresh_path(int i) { return "fresh/f" + std::to_string(i) + ".txt"; }

Tree base_tree() {
  Tree t;
  for (int i = 0; i < kBase; ++i) t[path_of(i)] = content_of(i, "base");
  return t;
}
Tree server_tree() {
  Tree t = base_tree();
  for (int i = 0; i < kRewritten; ++i) t[path_of(i)] = content_of(i, "server");
  for (int i = kRewritten; i < kDeletedTo; ++i) t.erase(path_of(i));
  for (int i = kBase; i < kAddedTo; ++i) t[path_of(i)] = content_of(i, "server");
  for (int i = 0; i < kFresh; ++i) t[fresh_path(i)] = content_of(i, "fresh");
  return t;
}
// The working copy's own commit, when the branch parted from the server's: an edit of a file
// the server leaves alone and a file in a folder of its own.
const Tree kLocalCommit = {{path_of(260), "committed here, not on the server\n"}, {"local/own.txt", "mine, committed\n"}};
// The user's uncommitted work.
const Tree kUsersWork = {{path_of(250), "edited, not staged\n"},
                         {"mine.txt", "a new file of the user's\n"},
                         {"fresh/mine.txt", "the user's file in the folder the sync adds\n"}};

Tree tree_of(const fs::path& root) {
  Tree t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".drav") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) t[fs::relative(it->path(), root).generic_string()] = kill_harness::slurp(it->path());
  }
  return t;
}
void write_tree(const fs::path& root, const Tree& t) {
  for (const auto& [path, content] : t) remote_copy::write(root / path, content);
}

// What a status with a scan tells: each changed path with its action, and whether it names a
// switch or merge left unfinished, with the warnings it sent.
struct StatusSeen {
  std::mutex mu;
  std::set<std::string> changes;  // "<action> <path>"
  bool switch_unfinished = false, merge_unfinished = false;
  std::vector<std::string> warnings, errors;
  static void callback(const DravEvent* event, std::uint64_t user_data) {
    auto* self = reinterpret_cast<StatusSeen*>(user_data);
    std::lock_guard lock(self->mu);
    const auto& d = event->data;
    if (event->kind == DRAV_EVENT_STATUS_FILE && d.status_file.node_kind == 1)
      self->changes.insert(std::to_string(d.status_file.action) + " " + text(d.status_file.path));
    if (event->kind == DRAV_EVENT_STATUS_SWITCH_INTERRUPTED) self->switch_unfinished = true;
    if (event->kind == DRAV_EVENT_STATUS_MERGE_INTERRUPTED) self->merge_unfinished = true;
    if (event->kind == DRAV_EVENT_LOG && d.log.level >= DRAV_LOG_LEVEL_WARN) self->warnings.push_back(text(d.log.message));
    if (event->kind == DRAV_EVENT_ERROR) self->errors.push_back(text(d.error.message));
  }
};

void status_of(Copy& copy, StatusSeen& seen) {
  drav_globals_t g = copy.globals();
  DravRepositoryStatusArgs args{};
  args.scan = 1;
  ASSERT_EQ(drav_repository_status(&g, &args, reinterpret_cast<std::uint64_t>(&seen), &StatusSeen::callback), 0u)
      << (seen.errors.empty() ? "" : seen.errors.front());
}

// The changes a status lists for the user's work alone: the edit and the two new files.
std::set<std::string> users_changes() { return {"0 " + path_of(250), "1 mine.txt", "1 fresh/mine.txt"}; }

// The way out status names for a merge left unfinished: merging the branch again.
std::uint32_t merge_again(Copy& copy, Recorder& r, const std::string& branch) {
  drav_globals_t g = copy.globals();
  DravBranchMergeStartArgs args{};
  args.branch = str(branch);
  const std::string message = "merge";
  args.message = str(message);
  return drav_branch_merge_start(&g, &args, r.data(), &Recorder::callback);
}

// The other way out it names: aborting the merge, after which a sync merges anew.
std::uint32_t abort_merge(Copy& copy, Recorder& r) {
  drav_globals_t g = copy.globals();
  DravBranchMergeAbortArgs args{};
  return drav_branch_merge_abort(&g, &args, r.data(), &Recorder::callback);
}

struct Shape {
  const char* name;
  bool merge;  // the working copy has a commit of its own, so the sync merges
};

// One remote serves every shape: the process trusts the authority of the first it starts.
TEST(SyncKill, KilledSyncLeavesTheUsersWorkAndItsWayOutCompletesIt) {
  Remote remote;
  remote.sign_in(kIdentity, "alice");
  const Shape shapes[] = {{"fast-forward", false}, {"merge", true}};
  for (const Shape& shape : shapes) {
    Tree expected = server_tree();
    if (shape.merge) {
      for (const auto& [path, content] : kLocalCommit) expected[path] = content;
    }
    for (const auto& [path, content] : kUsersWork) expected[path] = content;
    // Every content a path may hold after a kill: its content before the sync, or after it.
    std::map<std::string, std::set<std::string>> whole;
    for (const Tree& t : {base_tree(), server_tree(), expected}) {
      for (const auto& [path, content] : t) whole[path].insert(content);
    }

    const Tree base = base_tree(), server_side = server_tree();
    const int rounds = kill_harness::rounds("DRAV_SYNC_KILL_ROUNDS", 2);
    std::mt19937 random(std::random_device{}());
    // The first round is not killed: it shows what an unkilled sync gives. The next is killed
    // half way through the writes, the others at random.
    const int writes = kDeletedTo + (kAddedTo - kBase) + kFresh;  // rewritten, deleted and added
    for (int round = 0; round <= rounds; ++round) {
      const int stop_after = round == 0   ? INT_MAX
                             : round == 1 ? writes / 2
                                          : std::uniform_int_distribution<int>(0, writes)(random);
      SCOPED_TRACE(std::string(shape.name) + " round " + std::to_string(round) + ", killed after " +
                   std::to_string(stop_after));
      const std::string name = std::string(shape.merge ? "merge" : "ff") + std::to_string(round);
      const std::string url = remote.url() + "/sync-" + name;
      const fs::path dir = remote.dir.path() / name;
      Recorder r;
      Copy server(dir / "a", kIdentity);
      ASSERT_EQ(server.create(r, url), 0u) << r.error();
      write_tree(server.root, base);
      ASSERT_EQ(server.stage(r), 0u) << r.error();
      ASSERT_EQ(server.commit(r, "base"), 0u) << r.error();
      ASSERT_EQ(server.push(r), 0u) << r.error();

      Copy user(dir / "b", kIdentity);
      fs::create_directories(user.root);
      ASSERT_EQ(user.clone(r, url), 0u) << r.error();

      for (int i = kRewritten; i < kDeletedTo; ++i) fs::remove(server.root / path_of(i));
      write_tree(server.root, server_side);
      ASSERT_EQ(server.stage(r), 0u) << r.error();
      ASSERT_EQ(server.commit(r, "server"), 0u) << r.error();
      ASSERT_EQ(server.push(r), 0u) << r.error();

      if (shape.merge) {
        write_tree(user.root, kLocalCommit);
        ASSERT_EQ(user.stage(r), 0u) << r.error();
        ASSERT_EQ(user.commit(r, "local", true), 0u) << r.error();
      }
      write_tree(user.root, kUsersWork);

      ASSERT_NO_FATAL_FAILURE(kill_harness::run_and_kill({SYNC_KILL_CHILD_PATH, user.path, kIdentity}, stop_after));
      const Tree left = tree_of(user.root);
      bool wrote_any = false;
      for (const auto& [path, content] : left) {
        if (path.find(".~dravtemp") != std::string::npos) continue;
        ASSERT_TRUE(whole.count(path)) << "a path of neither revision: " << path;
        ASSERT_TRUE(whole[path].count(content)) << "half-written: " << path;
        // Something of the server's that the tree did not hold before.
        const auto theirs = server_side.find(path);
        const auto before = base.find(path);
        if (theirs != server_side.end() && theirs->second == content && (before == base.end() || before->second != content))
          wrote_any = true;
      }
      for (const auto& [path, content] : kUsersWork) {
        ASSERT_TRUE(left.count(path)) << "the user's file is gone: " << path;
        EXPECT_EQ(left.at(path), content) << path;
      }

      // Status lists the user's work among its changes; a merge under way is named, with its way
      // out, once it wrote anything of the server's.
      StatusSeen killed;
      ASSERT_NO_FATAL_FAILURE(status_of(user, killed));
      kill_harness::expect_no_temporary_files(user.root);
      if (!killed.merge_unfinished) {
        for (const std::string& c : users_changes()) EXPECT_TRUE(killed.changes.count(c)) << c;
      }
      // A fast-forward cut while it wrote the tree is named unfinished as a switch is, with the
      // call that finishes it, so that the server's files it wrote are not taken for the user's
      // edits; a merging sync's writes are the merge's, named as such.
      if (shape.merge) {
        EXPECT_FALSE(killed.switch_unfinished);
      } else if (wrote_any && left != expected) {
        EXPECT_TRUE(killed.switch_unfinished);
      }
      if (killed.switch_unfinished) {
        EXPECT_TRUE(std::any_of(killed.warnings.begin(), killed.warnings.end(), [](const std::string& w) {
          return w.find("sync again to finish it") != std::string::npos;
        }));
      }
      if (shape.merge && wrote_any && left != expected) {
        EXPECT_TRUE(killed.merge_unfinished);
      }
      Recorder again;
      if (killed.merge_unfinished) {
        const std::string told = "merge main again to finish it, or abort the merge to undo it";
        EXPECT_TRUE(std::any_of(killed.warnings.begin(), killed.warnings.end(),
                                [&](const std::string& w) { return w.find(told) != std::string::npos; }));
        // Rounds take the two ways out in turn.
        if (round % 2 == 1) {
          ASSERT_EQ(merge_again(user, again, "main"), 0u) << again.error();
        } else {
          ASSERT_EQ(abort_merge(user, again), 0u) << again.error();
        }
      }
      ASSERT_EQ(user.sync(again), 0u) << again.error();
      EXPECT_EQ(tree_of(user.root), expected);
      kill_harness::expect_no_temporary_files(user.root);
      StatusSeen settled;
      ASSERT_NO_FATAL_FAILURE(status_of(user, settled));
      EXPECT_EQ(settled.changes, users_changes());
      EXPECT_FALSE(settled.switch_unfinished);
      EXPECT_FALSE(settled.merge_unfinished);

      // The next commit stores the tree as the user sees it.
      ASSERT_EQ(user.stage(r), 0u) << r.error();
      ASSERT_EQ(user.commit(r, "after the sync"), 0u) << r.error();
      ASSERT_EQ(user.push(r), 0u) << r.error();
      Copy fresh(dir / "c", kIdentity);
      fs::create_directories(fresh.root);
      ASSERT_EQ(fresh.clone(r, url), 0u) << r.error();
      EXPECT_EQ(tree_of(fresh.root), expected);
    }
  }
}

}  // namespace
