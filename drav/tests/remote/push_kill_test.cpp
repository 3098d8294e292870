// A push of local commits, and a commit whose content goes up to the remote, killed at moments
// spread over the call, beside the user's uncommitted work. Whatever the kill left, a clone
// made right after it gets a whole tree of a revision that was acknowledged; the working copy
// keeps every revision it acknowledged and the user's work, and lists no change but that work;
// once the call is made again a fresh clone gets the latest tree, and work pushed from that
// clone reaches the killed copy by a sync. A few rounds run by default; DRAV_PUSH_KILL_ROUNDS
// asks for more.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
using remote_copy::changes_of;
using remote_copy::Copy;
using remote_copy::history_of;
using remote_copy::tree_of;
namespace fs = std::filesystem;
using remote_copy::Tree;

const std::string kIdentity = "u-alice";

std::string path_of(int i) { return "d" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".bin"; }
// Bytes that do not compress, so that the upload takes a while and the kill meets it.
std::string content_of(int i, std::uint32_t generation) {
  return remote_copy::noise(generation * 1000 + static_cast<std::uint32_t>(i), 20000 + static_cast<std::size_t>(i % 5) * 9000);
}

// Files 0..59 at first; the first later commit rewrites 0..29 and adds 60..99, the second
// deletes 30..39 and adds 100..139.
Tree tree_of_generation(int generation) {
  Tree t;
  if (generation < 0) return t;
  for (int i = 0; i < 60; ++i) t[path_of(i)] = content_of(i, 0);
  if (generation >= 1) {
    for (int i = 0; i < 30; ++i) t[path_of(i)] = content_of(i, 1);
    for (int i = 60; i < 100; ++i) t[path_of(i)] = content_of(i, 1);
  }
  if (generation >= 2) {
    for (int i = 30; i < 40; ++i) t.erase(path_of(i));
    for (int i = 100; i < 140; ++i) t[path_of(i)] = content_of(i, 2);
  }
  return t;
}

// Brings the working tree from one generation's files to another's (from none: -1).
void write_generation(const fs::path& root, int from, int to) {
  const Tree before = tree_of_generation(from), after = tree_of_generation(to);
  for (const auto& [path, content] : before)
    if (!after.count(path)) fs::remove(root / path);
  for (const auto& [path, content] : after) {
    const auto was = before.find(path);
    if (was == before.end() || was->second != content) remote_copy::write(root / path, content);
  }
}

// The user's work beside the call, never staged: an edit of a file no generation changes and a
// new file. Neither the killed call nor the call made again may take it, or lose it.
const Tree kUsersWork = {{path_of(50), "the user's edit, not staged\n"}, {"mine.txt", "the user's own file\n"}};
std::set<std::string> users_changes() { return {"0 " + path_of(50), "1 mine.txt"}; }
Tree with_users_work(Tree tree) {
  for (const auto& [path, content] : kUsersWork) tree[path] = content;
  return tree;
}

struct Shape {
  const char* name;
  bool push;  // a push of two local commits; otherwise a commit that uploads its content
};

TEST(PushKill, AKilledUploadLeavesEveryCopyWholeAndTheCallMadeAgainCompletesIt) {
  Remote remote;
  remote.sign_in(kIdentity, "alice");
  const Shape shapes[] = {{"push", true}, {"commit", false}};
  std::mt19937 random(std::random_device{}());
  for (const Shape& shape : shapes) {
    const int rounds = kill_harness::rounds("DRAV_PUSH_KILL_ROUNDS", 2);
    // Round 0 is not killed: it measures how long the call takes, so that the kills of the
    // later rounds fall anywhere in it.
    std::chrono::milliseconds took{0};
    for (int round = 0; round <= rounds; ++round) {
      const std::string name = std::string(shape.name) + std::to_string(round);
      const std::string url = remote.url() + "/push-" + name;
      const fs::path dir = remote.dir.path() / name;
      Recorder r;
      Copy copy(dir / "a", kIdentity);
      ASSERT_EQ(copy.create(r, url), 0u) << r.error();
      write_generation(copy.root, -1, 0);
      ASSERT_EQ(copy.stage(r), 0u) << r.error();
      ASSERT_EQ(copy.commit(r, "generation 0"), 0u) << r.error();
      ASSERT_EQ(copy.push(r), 0u) << r.error();
      // What the killed call may leave on the remote: the latest revision it held before, or
      // any revision the call sends.
      std::vector<Tree> acknowledged_there = {tree_of_generation(0)};
      int latest = 0;
      if (shape.push) {
        for (int generation = 1; generation <= 2; ++generation) {
          write_generation(copy.root, generation - 1, generation);
          ASSERT_EQ(copy.stage(r), 0u) << r.error();
          ASSERT_EQ(copy.commit(r, "generation " + std::to_string(generation), true), 0u) << r.error();
          acknowledged_there.push_back(tree_of_generation(generation));
        }
        latest = 2;
      } else {
        write_generation(copy.root, 0, 2);
        ASSERT_EQ(copy.stage(r), 0u) << r.error();
        acknowledged_there.push_back(tree_of_generation(2));
        latest = 2;
      }
      for (const auto& [path, content] : kUsersWork) remote_copy::write(copy.root / path, content);
      const std::vector<std::string> before = history_of(copy);

      const auto delay = round == 0 ? std::chrono::milliseconds(0)
                                    : std::chrono::milliseconds(std::uniform_int_distribution<long>(
                                          0, std::max<long>(took.count(), 1))(random));
      SCOPED_TRACE(name + ", killed " + std::to_string(delay.count()) + " ms after the call began (of " +
                   std::to_string(took.count()) + ")");
      std::vector<std::string> argv = {PUSH_KILL_CHILD_PATH, copy.path, kIdentity, shape.push ? "push" : "commit"};
      if (!shape.push) argv.push_back("generation 2");
      const auto started = std::chrono::steady_clock::now();
      drav_test::KilledRun run;
      if (round == 0) {
        drav_test::KillPoint never;
        never.after_lines = 3;  // more than "started" and "done": the call runs to its end
        never.may_end = true;
        ASSERT_NO_FATAL_FAILURE(run = drav_test::run_and_kill(argv, never));
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        ASSERT_TRUE(run.ended && run.exit_code == 0) << "the unkilled call failed";
        std::printf("%s: the unkilled call took %lld ms\n", shape.name, static_cast<long long>(took.count()));
      } else {
        drav_test::KillPoint point;
        point.after_lines = 1;
        point.then = delay;
        point.may_end = true;
        ASSERT_NO_FATAL_FAILURE(run = drav_test::run_and_kill(argv, point));
        std::printf("%s: killed %lld ms into the call%s\n", name.c_str(), static_cast<long long>(delay.count()),
                    run.ended ? ", which had ended" : "");
      }

      // A clone made at once holds one acknowledged revision's tree, whole.
      Copy early(dir / "early", kIdentity);
      fs::create_directories(early.root);
      ASSERT_EQ(early.clone(r, url), 0u) << r.error();
      const Tree early_tree = tree_of(early.root);
      EXPECT_TRUE(std::find(acknowledged_there.begin(), acknowledged_there.end(), early_tree) != acknowledged_there.end())
          << "a clone after the kill holds a tree no revision has (" << early_tree.size() << " files)";

      // The killed copy keeps what it acknowledged; a commit the kill stopped before it was
      // acknowledged is still staged, and making the call again completes it.
      const std::vector<std::string> after = history_of(copy);
      if (shape.push) {
        EXPECT_EQ(after, before);
        EXPECT_EQ(changes_of(copy), users_changes());
      } else {
        ASSERT_TRUE(after == before ||
                    (after.size() == before.size() + 1 && std::equal(before.begin(), before.end(), after.begin() + 1)))
            << "history of " << after.size() << " entries";
        if (after == before) {
          EXPECT_FALSE(changes_of(copy).empty()) << "the staged commit's changes are gone";
          ASSERT_EQ(copy.commit(r, "generation 2"), 0u) << r.error();
        } else {
          EXPECT_EQ(changes_of(copy), users_changes());
        }
      }
      EXPECT_EQ(tree_of(copy.root), with_users_work(tree_of_generation(latest)));
      ASSERT_EQ(copy.push(r), 0u) << r.error();

      Copy late(dir / "late", kIdentity);
      fs::create_directories(late.root);
      ASSERT_EQ(late.clone(r, url), 0u) << r.error();
      EXPECT_EQ(tree_of(late.root), tree_of_generation(latest));

      // The remote is not wedged by what the kill left: work from the fresh clone reaches the
      // killed copy.
      remote_copy::write(late.root / "later.txt", "pushed from the fresh clone\n");
      ASSERT_EQ(late.stage(r), 0u) << r.error();
      ASSERT_EQ(late.commit(r, "later"), 0u) << r.error();
      ASSERT_EQ(late.push(r), 0u) << r.error();
      ASSERT_EQ(copy.sync(r), 0u) << r.error();
      Tree expected = tree_of_generation(latest);
      expected["later.txt"] = "pushed from the fresh clone\n";
      EXPECT_EQ(tree_of(copy.root), with_users_work(expected));
      EXPECT_EQ(changes_of(copy), users_changes());
      kill_harness::expect_no_temporary_files(copy.root);
    }
  }
}

}  // namespace
