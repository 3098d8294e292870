// The revert calls through the public header on a chain of three commits whose middle one is
// reverted: without conflicts the revert is committed on top and the working tree holds the
// middle commit's changes taken back; a revert left in progress refuses a second one and is
// undone by abort; a path changed since gets side files and a conflict and nothing is
// committed; staged changes are refused and unstaged work is kept.
#include "../file/file_call_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

namespace {

using namespace file_test;

using Hash32 = std::array<std::uint8_t, 32>;

Hash32 hash_of(const std::uint8_t *bytes) {
  Hash32 h;
  std::memcpy(h.data(), bytes, 32);
  return h;
}

struct Seen {
  std::unique_ptr<std::mutex> mu = std::make_unique<std::mutex>();
  std::vector<std::uint32_t> kinds;
  std::vector<DravRevisionCommitEventData> commits;
  std::optional<DravRevisionRevertStartEventData> start;
  std::optional<DravRevisionRevertEventData> applied;
  std::vector<std::string> conflicts;
  std::vector<std::string> resolved, unresolved, ignored;  // kinds 59, 62, 130
  std::vector<std::string> errors;
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<Seen *>(user_data);
    std::lock_guard guard(*self->mu);
    if (event->kind == DRAV_EVENT_LOG) return;
    self->kinds.push_back(event->kind);
    auto text = [](const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); };
    switch (event->kind) {
      case DRAV_EVENT_COMMIT: self->commits.push_back(event->data.commit); break;
      case DRAV_EVENT_REVERT_START: self->start = event->data.revert_start; break;
      case DRAV_EVENT_REVERT_APPLY: self->applied = event->data.revert; break;
      case DRAV_EVENT_REVERT_CONFLICT: self->conflicts.push_back(text(event->data.revert_path.path)); break;
      case DRAV_EVENT_REVERT_RESOLVE_FILE: self->resolved.push_back(text(event->data.revert_path.path)); break;
      case DRAV_EVENT_REVERT_UNRESOLVE_FILE: self->unresolved.push_back(text(event->data.revert_path.path)); break;
      case DRAV_EVENT_PATH_IGNORED: self->ignored.push_back(text(event->data.path_ignored.path)); break;
      case DRAV_EVENT_ERROR: self->errors.push_back(text(event->data.error.message)); break;
      default: break;
    }
  }
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }
  std::string error() const { return errors.empty() ? std::string() : errors.front(); }
};

// Revision 1: a.txt, b.txt, dir/c.txt. Revision 2 (the one reverted): a.txt changed, d.txt
// added, dir/c.txt deleted. Revision 3: b.txt changed, or a.txt too for a conflict.
class Revert : public ::testing::Test {
 protected:
  void build(bool conflicting) {
    repo.write("a.txt", "a1");
    repo.write("b.txt", "b1");
    repo.write("dir/c.txt", "c1");
    revisions.push_back(commit("one"));
    repo.write("a.txt", "a2");
    repo.write("d.txt", "d2");
    std::filesystem::remove(repo.root() / "dir" / "c.txt");
    revisions.push_back(commit("two"));
    repo.write("b.txt", "b3");
    if (conflicting) repo.write("a.txt", "a3");
    revisions.push_back(commit("three"));
  }
  Hash32 commit(const std::string &message) {
    Events staged;
    EXPECT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);
    Seen seen;
    DravRevisionCommitArgs args{};
    args.message = text(message);
    EXPECT_EQ(drav_revision_commit(&repo.globals(), &args, seen.user_data(), &Seen::callback), 0u) << seen.error();
    return seen.commits.empty() ? Hash32{} : hash_of(seen.commits.back().revision);
  }
  std::uint32_t revert(Seen &seen, const std::string &revision, bool no_commit = false) {
    DravRevisionRevertArgs args{};
    args.revision = text(revision);
    static const std::string message = "revert two";
    args.message = text(message);
    args.no_commit = no_commit;
    return drav_revision_revert(&repo.globals(), &args, seen.user_data(), &Seen::callback);
  }
  std::uint32_t abort(Seen &seen) {
    return drav_revision_revert_abort(&repo.globals(), nullptr, seen.user_data(), &Seen::callback);
  }
  // drav_revision_revert_resolve (resolve true) or _unresolve on the paths.
  std::uint32_t settle(Seen &seen, bool resolve, const std::vector<std::string> &paths) {
    std::vector<DravString> list = Repository::texts(paths);
    if (resolve) {
      DravRevisionRevertResolveArgs args{};
      args.paths = DravStringArray{list.data(), list.size()};
      return drav_revision_revert_resolve(&repo.globals(), &args, seen.user_data(), &Seen::callback);
    }
    DravRevisionRevertUnresolveArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    return drav_revision_revert_unresolve(&repo.globals(), &args, seen.user_data(), &Seen::callback);
  }
  std::optional<std::string> read(const std::string &relative) {
    std::ifstream in(repo.root() / relative, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The working tree's files (side files included) with their contents.
  std::map<std::string, std::string> tree() {
    std::map<std::string, std::string> files;
    // The store's folders are not entered: a background flush creates and renames files there
    // while the tree is read.
    for (auto it = std::filesystem::recursive_directory_iterator(repo.root());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const auto relative = it->path().lexically_relative(repo.root()).generic_string();
      if (relative.starts_with(".drav") || relative.starts_with(".zorq")) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      files[relative] = *read(relative);
    }
    return files;
  }

  Repository repo;
  std::vector<Hash32> revisions;
};

using Files = std::map<std::string, std::string>;

TEST_F(Revert, AMiddleRevisionIsTakenBackAndCommittedOnTop) {
  build(false);
  Seen seen;
  ASSERT_EQ(revert(seen, "@2"), 0u) << seen.error();
  ASSERT_TRUE(seen.start);
  EXPECT_EQ(hash_of(seen.start->revision), revisions[1]);
  EXPECT_EQ(seen.start->revision_number, 2u);
  ASSERT_TRUE(seen.applied);
  EXPECT_EQ(seen.applied->conflict, 0u);
  EXPECT_TRUE(seen.conflicts.empty());
  ASSERT_EQ(seen.commits.size(), 1u);
  EXPECT_EQ(seen.commits[0].revision_number, 4u);
  EXPECT_EQ(hash_of(seen.commits[0].parent_self), revisions[2]);
  // The start event comes before the apply event, and that before the commit.
  EXPECT_LT(std::find(seen.kinds.begin(), seen.kinds.end(), DRAV_EVENT_REVERT_START) - seen.kinds.begin(),
            std::find(seen.kinds.begin(), seen.kinds.end(), DRAV_EVENT_REVERT_APPLY) - seen.kinds.begin());
  EXPECT_LT(std::find(seen.kinds.begin(), seen.kinds.end(), DRAV_EVENT_REVERT_APPLY) - seen.kinds.begin(),
            std::find(seen.kinds.begin(), seen.kinds.end(), DRAV_EVENT_COMMIT) - seen.kinds.begin());

  EXPECT_EQ(tree(), (Files{{"a.txt", "a1"}, {"b.txt", "b3"}, {"dir/c.txt", "c1"}}));
  EXPECT_TRUE(repo.status_lines().empty());
}

TEST_F(Revert, ARevertLeftInProgressRefusesAnotherAndAbortPutsTheTreeBack) {
  build(false);
  const Files before = tree();
  Seen seen;
  ASSERT_EQ(revert(seen, "@2", true), 0u) << seen.error();
  EXPECT_TRUE(seen.commits.empty());
  EXPECT_EQ(tree(), (Files{{"a.txt", "a1"}, {"b.txt", "b3"}, {"dir/c.txt", "c1"}}));
  EXPECT_FALSE(repo.status_lines().empty());

  Seen second;
  EXPECT_EQ(revert(second, "@3"), 1u);
  EXPECT_EQ(second.error(), "A merge is already in progress");
  EXPECT_FALSE(second.start);

  Seen aborted;
  ASSERT_EQ(abort(aborted), 0u) << aborted.error();
  EXPECT_EQ(std::count(aborted.kinds.begin(), aborted.kinds.end(), DRAV_EVENT_REVERT_ABORT_START), 1);
  EXPECT_EQ(std::count(aborted.kinds.begin(), aborted.kinds.end(), DRAV_EVENT_REVERT_ABORT), 1);
  EXPECT_EQ(tree(), before);
  EXPECT_TRUE(repo.status_lines().empty());

  Seen nothing;
  EXPECT_EQ(abort(nothing), 1u);
  EXPECT_EQ(nothing.error(), "No merge is in progress");
}

TEST_F(Revert, APathChangedSinceIsLeftInConflictWithItsSidesAndNothingIsCommitted) {
  build(true);
  Seen seen;
  ASSERT_EQ(revert(seen, "@2"), 0u) << seen.error();
  ASSERT_TRUE(seen.applied);
  EXPECT_EQ(seen.applied->conflict, 1u);
  EXPECT_EQ(seen.conflicts, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(seen.commits.empty());
  EXPECT_EQ(tree(), (Files{{"a.txt", "a3"},
                           {"a.txt~base", "a2"},
                           {"a.txt~mine", "a3"},
                           {"a.txt~theirs", "a1"},
                           {"b.txt", "b3"},
                           {"dir/c.txt", "c1"}}));

  Seen aborted;
  ASSERT_EQ(abort(aborted), 0u) << aborted.error();
  EXPECT_EQ(tree(), (Files{{"a.txt", "a3"}, {"b.txt", "b3"}, {"d.txt", "d2"}}));
}

TEST_F(Revert, ConflictsAreResolvedPathByPathAndTheRevertThenCommits) {
  build(true);
  Seen none;
  EXPECT_EQ(settle(none, true, {}), 1u);
  EXPECT_EQ(none.error(), "No merge is in progress");

  Seen seen;
  ASSERT_EQ(revert(seen, "@2"), 0u) << seen.error();
  ASSERT_EQ(seen.conflicts, std::vector<std::string>{"a.txt"});

  // A conflict left in place keeps the commit out.
  Seen refused;
  DravRevisionCommitArgs commit_args{};
  const std::string message = "revert two";
  commit_args.message = text(message);
  EXPECT_EQ(drav_revision_commit(&repo.globals(), &commit_args, refused.user_data(), &Seen::callback), 1u);

  // Resolving, returning to conflict and resolving again; paths the state lacks are ignored.
  Seen resolved;
  ASSERT_EQ(settle(resolved, true, {repo.at("a.txt"), repo.at("nowhere.txt")}), 0u) << resolved.error();
  EXPECT_EQ(resolved.resolved, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(resolved.ignored, std::vector<std::string>{repo.at("nowhere.txt")});
  Seen unresolved;
  ASSERT_EQ(settle(unresolved, false, {repo.at("a.txt")}), 0u) << unresolved.error();
  EXPECT_EQ(unresolved.unresolved, std::vector<std::string>{"a.txt"});
  Seen again;
  ASSERT_EQ(settle(again, true, {}), 0u) << again.error();
  EXPECT_EQ(again.resolved, std::vector<std::string>{"a.txt"});

  Seen committed;
  ASSERT_EQ(drav_revision_commit(&repo.globals(), &commit_args, committed.user_data(), &Seen::callback), 0u)
      << committed.error();
  ASSERT_EQ(committed.commits.size(), 1u);
  EXPECT_EQ(hash_of(committed.commits[0].parent_self), revisions[2]);
  EXPECT_EQ(tree(), (Files{{"a.txt", "a3"}, {"b.txt", "b3"}, {"dir/c.txt", "c1"}}));
}

TEST_F(Revert, StagedChangesAreRefusedAndUnstagedWorkIsKept) {
  build(false);
  // Staged work: refused before anything starts.
  repo.write("e.txt", "staged");
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.at("e.txt")}), 0u) << first_error(staged);
  Seen refused;
  EXPECT_EQ(revert(refused, "@2"), 1u);
  EXPECT_EQ(refused.error(), "Cannot merge with staged state");
  EXPECT_FALSE(refused.start);
  Events unstaged;
  ASSERT_EQ(repo.unstage(unstaged, {repo.at("e.txt")}), 0u) << first_error(unstaged);

  // An unstaged edit of a file the revert does not touch survives it and stays out of the
  // revert's revision.
  repo.write("b.txt", "b, edited");
  Seen seen;
  ASSERT_EQ(revert(seen, "@2"), 0u) << seen.error();
  EXPECT_EQ(read("b.txt"), "b, edited");
  EXPECT_EQ(read("a.txt"), "a1");

  // An unstaged edit of a file the revert would write stops it with that file untouched.
  repo.write("a.txt", "a, edited");
  Seen blocked;
  EXPECT_EQ(revert(blocked, "@4"), 1u);
  EXPECT_EQ(read("a.txt"), "a, edited");

  // A revision that does not exist names the text.
  Seen missing;
  EXPECT_EQ(revert(missing, "@9"), 1u);
  EXPECT_EQ(missing.error(), "revision not found: @9");
}

}  // namespace
