// The revert calls through the public header on a chain of three commits whose middle one is
// reverted: without conflicts the revert is committed on top and the working tree holds the
// middle commit's changes taken back; a revert left in progress refuses a second one and is
// undone by abort; a path changed since is merged as text with markers, its three versions
// beside it, and nothing is committed; each way of settling it (editing and resolving, taking
// one side, applying the revert again) ends in a commit; staged changes are refused and
// unstaged work is kept; a revert stopped after its writes keeps what the user wrote since.
#include "../file/file_call_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace {

using namespace file_test;

using Hash32 = std::array<std::uint8_t, 32>;

std::string hex(const Hash32 &hash) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : hash) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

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
  // drav_revision_revert_resolve_mine, _resolve_theirs or _restart on the paths.
  template <class Args, class Call>
  std::uint32_t with_paths(Call call, Seen &seen, const std::vector<std::string> &paths) {
    std::vector<DravString> list = Repository::texts(paths);
    Args args{};
    args.paths = DravStringArray{list.data(), list.size()};
    return call(&repo.globals(), &args, seen.user_data(), &Seen::callback);
  }
  std::uint32_t resolve_mine(Seen &seen, const std::vector<std::string> &paths) {
    return with_paths<DravRevisionRevertResolveMineArgs>(&drav_revision_revert_resolve_mine, seen, paths);
  }
  std::uint32_t resolve_theirs(Seen &seen, const std::vector<std::string> &paths) {
    return with_paths<DravRevisionRevertResolveTheirsArgs>(&drav_revision_revert_resolve_theirs, seen, paths);
  }
  std::uint32_t restart(Seen &seen, const std::vector<std::string> &paths) {
    return with_paths<DravRevisionRevertRestartArgs>(&drav_revision_revert_restart, seen, paths);
  }
  std::uint32_t commit_revert(Seen &seen) {
    DravRevisionCommitArgs args{};
    static const std::string message = "revert two";
    args.message = text(message);
    return drav_revision_commit(&repo.globals(), &args, seen.user_data(), &Seen::callback);
  }
  // The working tree's changes against the current revision, as a status scan reports them:
  // the action's letter and the path.
  std::vector<std::string> scanned() {
    Events events;
    DravRepositoryStatusArgs args{};
    args.scan = 1;
    EXPECT_EQ(drav_repository_status(&repo.globals(), &args, events.user_data(), &Events::callback), 0u)
        << first_error(events);
    std::vector<std::string> lines;
    for (const std::string &line : events.sorted(events.status_files)) lines.push_back(line.substr(0, line.find(' ', 2)));
    return lines;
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

// a.txt after the conflicting revert: the current revision's "a3" against the parent's "a1",
// with the reverted revision's "a2" as the common original.
const char *const kMarked = "<<<<<<< ours\na3\n||||||| original\na2\n=======\na1\n>>>>>>> theirs\n";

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
  EXPECT_EQ(second.error(), "A revert is already in progress: commit it to finish it, or abort the revert to undo it");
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

// A revert stopped while it wrote the tree: another revert is refused with the ways out of that
// one (a commit would store the tree in part), and the abort it names gives the tree back.
TEST_F(Revert, ARevertStoppedWhileItWroteTheTreeRefusesAnotherNamingItsWayOut) {
  build(false);
  const Files before = tree();
  Seen seen;
  ASSERT_EQ(revert(seen, "@2", true), 0u) << seen.error();
  const std::string command = std::string(MERGE_COMMIT_CUT_PATH) + " '" + repo.root().string() + "' " +
                              std::string(32, '0') + " '' writing";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  Seen second;
  EXPECT_EQ(revert(second, "@3"), 1u);
  EXPECT_EQ(second.error(), "A revert was interrupted and the working tree may hold only part of it: abort the revert to undo it");
  Seen aborted;
  ASSERT_EQ(abort(aborted), 0u) << aborted.error();
  EXPECT_EQ(tree(), before);
}

// A revert stopped after it wrote the whole tree, either before its own commit or while the
// record still says it is writing, then the user's own bytes written at a path it wrote (a file
// it changes back, one it brings back): each way out keeps the user's file as it stands. A
// commit of the revert stopped before its commit stores the revert's own version there and
// leaves the user's file a local change; an abort of it refuses, naming the file; an abort of
// the one stopped while writing gives every other path back.
struct CutCase {
  const char *name;
  bool writing;          // the record says the tree is being written, else that the commit is
  bool commits;          // the way out: a commit, else an abort
  const char *path;      // where the user writes
  const char *reverted;  // the revert's version of that path
};

void PrintTo(const CutCase &c, std::ostream *out) { *out << c.name; }

class RevertCut : public Revert, public ::testing::WithParamInterface<CutCase> {};

TEST_P(RevertCut, TheUsersEditWrittenSinceIsKeptByTheWayOut) {
  const CutCase &c = GetParam();
  const std::string mine = "the user's own bytes, written after the cut";
  build(false);
  const Files before = tree();
  Seen seen;
  ASSERT_EQ(revert(seen, "@2", true), 0u) << seen.error();
  const std::string command = std::string(MERGE_COMMIT_CUT_PATH) + " '" + repo.root().string() + "' " +
                              std::string(32, '0') + " ''" + (c.writing ? " writing" : "");
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  repo.write(c.path, mine);

  Seen ended;
  const std::uint32_t rc = c.commits ? commit_revert(ended) : abort(ended);
  EXPECT_EQ(read(c.path), mine) << ended.error();
  if (!c.writing && !c.commits) {
    EXPECT_EQ(rc, 1u);
    EXPECT_EQ(ended.error(), "Local modifications prevent synchronization");
    return;
  }
  ASSERT_EQ(rc, 0u) << ended.error();
  Files expected = c.commits ? Files{{"a.txt", "a1"}, {"b.txt", "b3"}, {"dir/c.txt", "c1"}} : before;
  expected[c.path] = mine;
  EXPECT_EQ(tree(), expected);
  const bool tracked = c.commits || before.contains(c.path);
  EXPECT_EQ(scanned(), std::vector<std::string>{std::string(tracked ? "K " : "A ") + c.path});
  if (!c.commits) return;
  ASSERT_EQ(ended.commits.size(), 1u);
  EXPECT_EQ(hash_of(ended.commits[0].parent_self), revisions[2]);
  // Taken back from the revert's revision, the path holds the revert's bytes.
  std::filesystem::remove(repo.root() / c.path);
  Events taken;
  const std::string full = repo.at(c.path);
  DravString reset_path{full.data(), full.size()};
  DravFileResetArgs reset{};
  reset.paths = DravStringArray{&reset_path, 1};
  ASSERT_EQ(drav_file_reset(&repo.globals(), &reset, taken.user_data(), &Events::callback), 0u) << first_error(taken);
  EXPECT_EQ(read(c.path), c.reverted);
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, RevertCut,
    ::testing::Values(CutCase{"CommitAfterAStopBeforeTheCommitAtAChangedFile", false, true, "a.txt", "a1"},
                      CutCase{"CommitAfterAStopBeforeTheCommitAtAFileBroughtBack", false, true, "dir/c.txt", "c1"},
                      CutCase{"AbortAfterAStopBeforeTheCommit", false, false, "a.txt", "a1"},
                      CutCase{"AbortAfterAStopWhileWritingAtAChangedFile", true, false, "a.txt", "a1"},
                      CutCase{"AbortAfterAStopWhileWritingAtAFileBroughtBack", true, false, "dir/c.txt", "c1"}),
    [](const ::testing::TestParamInfo<CutCase> &info) { return std::string(info.param.name); });

TEST_F(Revert, APathChangedSinceIsLeftInConflictWithItsSidesAndNothingIsCommitted) {
  build(true);
  Seen seen;
  ASSERT_EQ(revert(seen, "@2"), 0u) << seen.error();
  ASSERT_TRUE(seen.applied);
  EXPECT_EQ(seen.applied->conflict, 1u);
  EXPECT_EQ(seen.conflicts, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(seen.commits.empty());
  EXPECT_EQ(tree(), (Files{{"a.txt", kMarked},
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

  // A file still holding the markers stays in conflict.
  Seen marked;
  ASSERT_EQ(settle(marked, true, {repo.at("a.txt")}), 0u) << marked.error();
  EXPECT_TRUE(marked.resolved.empty());

  // Resolving, returning to conflict and resolving again; paths the state lacks are ignored.
  repo.write("a.txt", "a3");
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


// Each way of settling the conflicting revert ends in a commit whose a.txt is the chosen text;
// the paths the revert changed without conflict stay as it wrote them.
TEST_F(Revert, EachResolutionPathSettlesTheConflictAndCommits) {
  struct Case {
    const char *name;
    std::function<std::uint32_t(Seen &)> settle;
    std::string content;  // a.txt in the commit
  };
  const Case cases[] = {
      {"mine", [this](Seen &s) { return resolve_mine(s, {repo.at("a.txt")}); }, "a3"},
      {"theirs", [this](Seen &s) { return resolve_theirs(s, {repo.at("a.txt")}); }, "a1"},
      {"theirs for the whole tree", [this](Seen &s) { return resolve_theirs(s, {}); }, "a1"},
      {"edited then resolved",
       [this](Seen &s) {
         repo.write("a.txt", "a1 and a3");
         return settle(s, true, {});
       },
       "a1 and a3"},
  };
  build(true);
  bool first = true;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      // Back to the revision before the revert's commit, by reverting that commit first.
      Seen undo;
      ASSERT_EQ(revert(undo, "@latest"), 0u) << undo.error();
      ASSERT_EQ(undo.commits.size(), 1u);
    }
    first = false;
    const Files start = tree();
    Seen seen;
    ASSERT_EQ(revert(seen, hex(revisions[1])), 0u) << seen.error();
    ASSERT_EQ(seen.conflicts, std::vector<std::string>{"a.txt"});

    Seen settled;
    ASSERT_EQ(c.settle(settled), 0u) << settled.error();
    Seen committed;
    ASSERT_EQ(commit_revert(committed), 0u) << committed.error();
    ASSERT_EQ(committed.commits.size(), 1u);
    Files expected = start;
    expected.erase("d.txt");
    expected["dir/c.txt"] = "c1";
    expected["a.txt"] = c.content;
    EXPECT_EQ(tree(), expected);
    EXPECT_TRUE(repo.status_lines().empty());
  }
}

// Restart writes the conflict again over what the user did to the path, and only there.
TEST_F(Revert, RestartAppliesTheRevertAgainToTheGivenPaths) {
  build(true);
  Seen seen;
  ASSERT_EQ(revert(seen, "@2"), 0u) << seen.error();
  repo.write("a.txt", "scribbled");
  repo.write("dir/c.txt", "edited after the revert");
  Seen restarted;
  ASSERT_EQ(restart(restarted, {repo.at("a.txt")}), 0u) << restarted.error();
  EXPECT_FALSE(restarted.start);
  EXPECT_FALSE(restarted.applied);
  EXPECT_EQ(read("a.txt"), kMarked);
  EXPECT_EQ(read("a.txt~theirs"), "a1");
  EXPECT_EQ(read("dir/c.txt"), "edited after the revert");
  Seen early;
  EXPECT_EQ(commit_revert(early), 1u);

  Seen took;
  ASSERT_EQ(resolve_theirs(took, {repo.at("a.txt")}), 0u) << took.error();
  EXPECT_EQ(read("a.txt"), "a1");
  EXPECT_FALSE(read("a.txt~theirs"));
}

// The calls on a revert in progress refuse a working copy with none, or with a branch merge in
// its place, and a branch merge call refuses a revert.
TEST_F(Revert, CallsOnARevertInProgressRefuseOtherStates) {
  build(true);
  struct Call {
    const char *name;
    std::function<std::uint32_t(Seen &)> run;
  };
  const Call calls[] = {
      {"restart", [this](Seen &s) { return restart(s, {repo.at("a.txt")}); }},
      {"mine", [this](Seen &s) { return resolve_mine(s, {repo.at("a.txt")}); }},
      {"theirs", [this](Seen &s) { return resolve_theirs(s, {repo.at("a.txt")}); }},
  };
  for (const Call &call : calls) {
    SCOPED_TRACE(call.name);
    Seen seen;
    EXPECT_EQ(call.run(seen), 1u);
    EXPECT_NE(seen.error().find("No merge is in progress"), std::string::npos) << seen.error();
  }
  Seen reverted;
  ASSERT_EQ(revert(reverted, "@2"), 0u) << reverted.error();
  Seen merge_restart;
  const std::vector<std::string> paths = {repo.at("a.txt")};
  std::vector<DravString> list = Repository::texts(paths);
  DravBranchMergeRestartArgs args{};
  args.paths = DravStringArray{list.data(), list.size()};
  EXPECT_EQ(drav_branch_merge_restart(&repo.globals(), &args, merge_restart.user_data(), &Seen::callback), 1u);
  EXPECT_EQ(merge_restart.error(), "Invalid merge type");
  Seen merge_abort;
  DravBranchMergeAbortArgs abort_args{};
  EXPECT_EQ(drav_branch_merge_abort(&repo.globals(), &abort_args, merge_abort.user_data(), &Seen::callback), 1u);
  EXPECT_EQ(merge_abort.error(), "Invalid merge type");
  EXPECT_EQ(read("a.txt"), kMarked);
  EXPECT_EQ(read("a.txt~theirs"), "a1");
}

// Reverting the revision that added a file edited since: theirs is the reverted revision's
// parent, which never had the file, so taking it removes the file (and the folder it leaves
// empty); taking mine keeps the edit. Either way no side file stays and the commit holds it.
class RevertSide : public Revert, public ::testing::WithParamInterface<bool> {};

TEST_P(RevertSide, TakingASideForAFileTheRevertDeletes) {
  const bool theirs = GetParam();
  repo.write("a.txt", "a1");
  commit("one");
  repo.write("new/d.txt", "d2");
  const Hash32 added = commit("two");
  repo.write("new/d.txt", "d3");
  commit("three");

  Seen seen;
  ASSERT_EQ(revert(seen, hex(added)), 0u) << seen.error();
  ASSERT_EQ(seen.conflicts, std::vector<std::string>{"new/d.txt"});
  Seen settled;
  ASSERT_EQ(theirs ? resolve_theirs(settled, {repo.at("new/d.txt")}) : resolve_mine(settled, {repo.at("new/d.txt")}),
            0u)
      << settled.error();
  const Files expected = theirs ? Files{{"a.txt", "a1"}} : Files{{"a.txt", "a1"}, {"new/d.txt", "d3"}};
  EXPECT_EQ(tree(), expected);
  EXPECT_EQ(std::filesystem::exists(repo.root() / "new"), !theirs);
  Seen committed;
  ASSERT_EQ(commit_revert(committed), 0u) << committed.error();
  EXPECT_EQ(tree(), expected);
  EXPECT_TRUE(repo.status_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(MineAndTheirs, RevertSide, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Theirs" : "Mine"; });

}  // namespace
