// Two programs on the library at once, each making its one call in its own process: two copies
// pushing at the same moment, a push beside a commit that uploads, a push beside a sync of the
// other copy, and two syncs of one working copy. Whatever the race, every call ends by itself,
// a call that loses is refused with a message and leaves its copy as it was, every revision a
// call acknowledged stays in the history once the copies have synced, every copy then holds the
// same whole tree, and the user's uncommitted work beside the calls is neither taken nor lost.
// A few rounds of each race run by default; DRAV_RACE_ROUNDS asks for more.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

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
using remote_copy::Tree;
using remote_copy::tree_of;
namespace fs = std::filesystem;

const std::string kIdentity = "u-alice";

// A call made by a program of its own, run to its end.
struct Ran {
  std::uint32_t status = 0;
  std::vector<std::string> errors;
};
Ran run_call(const Copy& copy, const std::vector<std::string>& call) {
  std::vector<std::string> argv = {RACING_CHILD_PATH, copy.path, kIdentity};
  argv.insert(argv.end(), call.begin(), call.end());
  drav_test::KillPoint never;
  never.after_lines = 1u << 20;  // more lines than any call prints: it runs to its end
  never.may_end = true;
  const drav_test::KilledRun run = drav_test::run_and_kill(argv, never);
  Ran ran;
  EXPECT_TRUE(run.ended) << call[0] << " did not end";
  ran.status = run.ended && run.exit_code >= 0 ? static_cast<std::uint32_t>(run.exit_code) : 255u;
  for (const std::string& line : run.lines)
    if (line.rfind("error ", 0) == 0) ran.errors.push_back(line);
  const bool done = !run.lines.empty() && run.lines.back() == "done " + std::to_string(ran.status);
  EXPECT_TRUE(done) << call[0] << " ended without telling its status";
  return ran;
}
// Two calls started together, each in its own process.
std::pair<Ran, Ran> race(const Copy& a, const std::vector<std::string>& call_a, const Copy& b,
                         const std::vector<std::string>& call_b) {
  Ran ran_a, ran_b;
  std::thread other([&] { ran_b = run_call(b, call_b); });
  ran_a = run_call(a, call_a);
  other.join();
  return {ran_a, ran_b};
}
std::string told(const Ran& ran) {
  std::string out = "status " + std::to_string(ran.status);
  for (const std::string& e : ran.errors) out += "; " + e;
  return out;
}

// Files that do not compress, so that each upload takes a moment and the calls overlap.
void write_files(const fs::path& root, const std::string& prefix, int count, std::uint32_t seed) {
  for (int i = 0; i < count; ++i)
    remote_copy::write(root / (prefix + std::to_string(i) + ".bin"), remote_copy::noise(seed + i, 16000 + i * 700));
}

enum class Race { kTwoPushes, kPushAndUploadingCommit, kPushAndSync, kTwoSyncsOfOneCopy };
struct Shape {
  const char* name;
  Race race;
};

TEST(RacingCopies, EveryRaceEndsWithEveryAcknowledgedRevisionAndOneTreeEverywhere) {
  Remote remote;
  remote.sign_in(kIdentity, "alice");
  const Shape shapes[] = {{"two-pushes", Race::kTwoPushes},
                          {"push-and-commit", Race::kPushAndUploadingCommit},
                          {"push-and-sync", Race::kPushAndSync},
                          {"two-syncs", Race::kTwoSyncsOfOneCopy}};
  const int rounds = kill_harness::rounds("DRAV_RACE_ROUNDS", 2);
  for (const Shape& shape : shapes) {
    for (int round = 0; round < rounds; ++round) {
      const std::string name = std::string(shape.name) + std::to_string(round);
      SCOPED_TRACE(name);
      const std::string url = remote.url() + "/race-" + name;
      const fs::path dir = remote.dir.path() / name;
      Recorder r;
      Copy a(dir / "a", kIdentity), b(dir / "b", kIdentity);
      ASSERT_EQ(a.create(r, url), 0u) << r.error();
      write_files(a.root, "base/f", 20, 1);
      ASSERT_EQ(a.stage(r), 0u) << r.error();
      ASSERT_EQ(a.commit(r, "base"), 0u) << r.error();
      ASSERT_EQ(a.push(r), 0u) << r.error();
      fs::create_directories(b.root);
      ASSERT_EQ(b.clone(r, url), 0u) << r.error();

      // Each copy's own work, in folders of its own: nothing the two sides do can conflict.
      // a's is committed for a later push; so is b's, but for the race of an uploading commit,
      // where it stays staged for the race's commit.
      const std::uint32_t seed = static_cast<std::uint32_t>(round) * 1000 + 100;
      write_files(a.root, "a/f", 30, seed);
      ASSERT_EQ(a.stage(r), 0u) << r.error();
      ASSERT_EQ(a.commit(r, "a's work", true), 0u) << r.error();
      write_files(b.root, "b/f", 30, seed + 500);
      ASSERT_EQ(b.stage(r), 0u) << r.error();
      if (shape.race != Race::kPushAndUploadingCommit) {
        ASSERT_EQ(b.commit(r, "b's work", true), 0u) << r.error();
      }
      // The revisions the remote acknowledged, each the head of a copy right after its push
      // succeeded: none may go from the history.
      std::vector<std::string> pushed;
      if (shape.race == Race::kTwoSyncsOfOneCopy) {
        // b's work goes up first; the two syncs then bring a's push into b.
        ASSERT_EQ(b.push(r), 0u) << r.error();
        pushed.push_back(history_of(b).front());
        ASSERT_EQ(a.sync(r), 0u) << r.error();
        ASSERT_EQ(a.push(r), 0u) << r.error();
        pushed.push_back(history_of(a).front());
      }
      // The user's work in b, never staged, beside every call.
      const Tree users_work = {{"base/f3.bin", "the user's edit, not staged\n"}, {"mine.txt", "the user's own file\n"}};
      for (const auto& [path, content] : users_work) remote_copy::write(b.root / path, content);
      const std::set<std::string> users_changes = {"0 base/f3.bin", "1 mine.txt"};
      const std::vector<std::string> b_before = history_of(b);

      std::pair<Ran, Ran> ran;
      switch (shape.race) {
        case Race::kTwoPushes: ran = race(a, {"push"}, b, {"push"}); break;
        case Race::kPushAndUploadingCommit: ran = race(a, {"push"}, b, {"commit", "b's work"}); break;
        case Race::kPushAndSync: ran = race(a, {"push"}, b, {"sync"}); break;
        case Race::kTwoSyncsOfOneCopy: ran = race(b, {"sync"}, b, {"sync"}); break;
      }
      const auto& [first, second] = ran;
      std::printf("%s: %s | %s\n", name.c_str(), told(first).c_str(), told(second).c_str());
      for (const Ran* one : {&first, &second})
        EXPECT_EQ(one->status != 0, !one->errors.empty()) << "a call " << told(*one);

      // What each side acknowledged.
      const std::vector<std::string> b_after = history_of(b);
      const bool b_pushes = shape.race == Race::kTwoPushes;
      if (shape.race != Race::kTwoSyncsOfOneCopy && first.status == 0) pushed.push_back(history_of(a).front());
      if (b_pushes && second.status == 0) pushed.push_back(b_after.front());
      switch (shape.race) {
        case Race::kTwoPushes:
          EXPECT_TRUE(first.status == 0 || second.status == 0) << "both pushes failed";
          if (second.status != 0) {
            EXPECT_EQ(b_after, b_before) << "a refused push changed the copy's history";
          }
          break;
        case Race::kPushAndUploadingCommit:
          if (second.status == 0)
            EXPECT_EQ(b_after.size(), b_before.size() + 1) << "the acknowledged commit is not in the history";
          else
            EXPECT_EQ(b_after, b_before);
          break;
        case Race::kPushAndSync:
          // The sync brought the push in or ran before it; b's work is in its tree either way
          // (below), as committed work on top of a's when the sync took a's in.
          break;
        case Race::kTwoSyncsOfOneCopy:
          EXPECT_TRUE(first.status == 0 || second.status == 0) << "both syncs failed";
          break;
      }
      for (const auto& [path, content] : users_work) EXPECT_EQ(remote_copy::read(b.root / path), content) << path;
      // b's tree: the base, its own work and the user's, and a's work where a sync took it in.
      const Tree b_tree = tree_of(b.root);
      const bool took_a = b_tree.count("a/f0.bin") > 0;
      EXPECT_EQ(b_tree.size(), took_a ? 81u : 51u) << "b's tree after the race";
      if (shape.race == Race::kTwoSyncsOfOneCopy) {
        EXPECT_TRUE(took_a) << "neither sync took a's work in";
      }
      for (int i = 0; i < 30; ++i) {
        const std::string own = "b/f" + std::to_string(i) + ".bin";
        EXPECT_EQ(b_tree.count(own) ? b_tree.at(own) : std::string(), remote_copy::noise(seed + 500 + i, 16000 + i * 700)) << own;
      }
      kill_harness::expect_no_temporary_files(a.root);
      kill_harness::expect_no_temporary_files(b.root);

      // Each copy finishes its work as a user would: commit what is staged, sync, push; then
      // both sync again.
      for (Copy* copy : {&a, &b}) {
        if (changes_of(*copy).size() > (copy == &b ? users_changes.size() : 0u)) {
          ASSERT_EQ(copy->commit(r, "the work left staged", true), 0u) << r.error();
        }
        ASSERT_EQ(copy->sync(r), 0u) << copy->path << ": " << r.error();
        ASSERT_EQ(copy->push(r), 0u) << copy->path << ": " << r.error();
        pushed.push_back(history_of(*copy).front());
      }
      ASSERT_EQ(a.sync(r), 0u) << r.error();
      ASSERT_EQ(b.sync(r), 0u) << r.error();

      Copy fresh(dir / "fresh", kIdentity);
      fs::create_directories(fresh.root);
      ASSERT_EQ(fresh.clone(r, url), 0u) << r.error();
      const Tree expected = tree_of(fresh.root);
      EXPECT_EQ(expected.size(), 80u) << "the base's, a's and b's files";
      EXPECT_EQ(tree_of(a.root), expected);
      Tree b_expected = expected;
      for (const auto& [path, content] : users_work) b_expected[path] = content;
      EXPECT_EQ(tree_of(b.root), b_expected);
      EXPECT_TRUE(changes_of(a).empty());
      EXPECT_EQ(changes_of(b), users_changes);
      const std::vector<std::string> history = history_of(fresh);
      for (const std::string& revision : pushed)
        EXPECT_NE(std::find(history.begin(), history.end(), revision), history.end())
            << "pushed revision " << revision << " is not in the history";
    }
  }
}

}  // namespace
