// Branch merges across links through drav.h against the gRPC remote. A game repository links a
// library; its "main" and "feature" branches pin the library at revisions of the library's own
// "main" and "feature" branches that changed different files. Merging "feature" into "main"
// merges the library too: the link ends at the merged library revision and its directory holds
// both sides' files. The abort of such a merge puts the pin and the directory back; a link that
// does not follow merges is left out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "../support/remote_fixture.h"
#include "../support/link_world.h"

namespace {

using namespace remote_fixture;
using link_world::hex;
using link_world::read;
using link_world::world;
using link_world::write;
namespace fs = std::filesystem;

struct Skipped {
  std::string path;
  std::uint8_t reason = 0;
};

// The events of one call that these tests look at.
struct Events {
  std::mutex mu;
  std::vector<std::string> errors, details, conflicts, link_revisions;
  std::vector<Skipped> skipped;
  std::string committed;
  bool interrupted = false;  // status told of a merge cut short
  std::vector<std::string> changed;  // status: "<action> <path>" of each changed path

  static void callback(const DravEvent* event, std::uint64_t user_data) {
    auto* self = reinterpret_cast<Events*>(user_data);
    std::lock_guard lock(self->mu);
    const auto& d = event->data;
    switch (event->kind) {
      case DRAV_EVENT_LOG:
        // The paths a refusal names come as its error-level detail.
        if (d.log.level == DRAV_LOG_LEVEL_ERROR && text(d.log.target) == "drav::detail")
          self->details.push_back(text(d.log.message));
        if (std::getenv("LINK_TEST_LOG"))
          std::fprintf(stderr, "LOG %u %s: %s\n", d.log.level, text(d.log.target).c_str(), text(d.log.message).c_str());
        break;
      case DRAV_EVENT_ERROR: self->errors.push_back(text(d.error.message)); break;
      case DRAV_EVENT_BRANCH_MERGE_CONFLICT: self->conflicts.push_back(text(d.merge_path.path)); break;
      case DRAV_EVENT_BRANCH_MERGE_LINK_SKIPPED:
        self->skipped.push_back(Skipped{text(d.merge_link_skipped.path), d.merge_link_skipped.reason});
        break;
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

// One working copy of a repository of its own on the remote; every call must succeed.
struct Copy : link_world::WorkingCopy {
  using WorkingCopy::WorkingCopy;

  void create() {
    Events e;
    ASSERT_EQ(WorkingCopy::create(e), 0u) << e.error();
  }
  // Stages the whole working tree and commits it (pushed too with `push`); the new revision.
  std::string commit(const std::string& message, bool push = false) {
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
  void branch(const std::string& name, const std::string& id) {
    Events e;
    drav_globals_t g = globals();
    DravBranchCreateArgs args{};
    args.branch = str(name);
    args.id = str(id);
    ASSERT_EQ(drav_branch_create(&g, &args, e.data(), &Events::callback), 0u) << e.error();
  }
  void switch_to(const std::string& name) {
    Events e;
    drav_globals_t g = globals();
    DravBranchSwitchArgs args{};
    args.branch = str(name);
    ASSERT_EQ(drav_branch_switch(&g, &args, e.data(), &Events::callback), 0u) << e.error();
  }
  void link_add(const std::string& link, const std::string& link_path, const std::string& pin, bool fixed) {
    Events e;
    drav_globals_t g = globals();
    DravLinkAddArgs args{};
    const std::string at = (root / link_path).string();
    args.link = str(link);
    args.link_path = str(at);
    args.pin = str(pin);
    args.disable_branching = fixed ? 1 : 0;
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
  std::vector<std::string> pins() {
    Events e;
    drav_globals_t g = globals();
    EXPECT_EQ(drav_link_list(&g, nullptr, e.data(), &Events::callback), 0u) << e.error();
    return e.link_revisions;
  }
  std::string pin() {
    Events e;
    drav_globals_t g = globals();
    EXPECT_EQ(drav_link_list(&g, nullptr, e.data(), &Events::callback), 0u) << e.error();
    return e.link_revisions.size() == 1 ? e.link_revisions[0] : std::string("links: ") + std::to_string(e.link_revisions.size());
  }
  std::uint32_t merge(Events& e, const std::string& branch, bool no_commit, bool dry_run = false,
                      const std::string& link = std::string()) {
    drav_globals_t g = globals();
    g.realize_flag = dry_run ? 1 : 0;
    DravBranchMergeStartArgs args{};
    args.link = str(link);
    const std::string message = "merge " + branch;
    args.branch = str(branch);
    args.message = str(message);
    args.no_commit = no_commit ? 1 : 0;
    return drav_branch_merge_start(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t stage_merge(Events& e, const std::string& relative) {
    drav_globals_t g = globals();
    const std::string at = (root / relative).string();
    std::vector<DravString> paths = {str(at)};
    DravFileStageMergeArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    return drav_file_stage_merge(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t resolve_theirs(Events& e, const std::string& relative) {
    drav_globals_t g = globals();
    const std::string at = (root / relative).string();
    std::vector<DravString> paths = {str(at)};
    DravBranchMergeResolveTheirsArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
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
  // The file at `relative` as the current revision holds it, written back on disk.
  std::uint32_t reset(Events& e, const std::string& relative) {
    drav_globals_t g = globals();
    const std::string at = (root / relative).string();
    std::vector<DravString> paths = {str(at)};
    DravFileResetArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    return drav_file_reset(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t merge_abort(Events& e, const std::string& link = std::string(), bool ignore_links = false) {
    drav_globals_t g = globals();
    DravBranchMergeAbortArgs args{};
    args.link = str(link);
    args.ignore_links = ignore_links ? 1 : 0;
    return drav_branch_merge_abort(&g, &args, e.data(), &Events::callback);
  }
};

class LinkMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    world();
    static std::atomic<int> made{0};
    n = ++made;
    base = world().remote.dir.path() / ("link-merge" + std::to_string(n));
  }
  std::string url_of(const std::string& name) { return world().remote.url() + "/" + name + std::to_string(n); }

  // The library starts with a.txt and b.txt; the game links it at "ext/lib" and branches
  // "feature" (the library gets the same branch). Then the library's feature branch changes
  // a.txt and its main branch b.txt, and each game branch follows its library branch.
  struct Shape {
    bool fixed = false;                // the link does not follow branches or merges
    bool library_feature_moves = true; // the library's feature branch changes a.txt
    bool main_follows = true;          // the game's main branch moves its link to the library's main
    bool library_main_as_feature = false;  // the library's main branch makes feature's change instead
    bool library_main_conflicts = false;   // the library's main branch changes a.txt otherwise
    bool library_feature_changes_b = false;  // the library's feature branch changes b.txt too
  };
  void grow_two_branches(Shape shape) {
    const bool fixed = shape.fixed;
    lib.create();
    write(lib.root / "a.txt", "a\n");
    write(lib.root / "b.txt", "b\n");
    lib_root = lib.commit("library root", true);
    game.create();
    write(game.root / "readme.txt", "game\n");
    // A file of the game's own at the path the library's a.txt has in its repository.
    write(game.root / "a.txt", "the game's own a\n");
    game.commit("start");
    game.link_add(lib.url, "ext/lib", lib_root, fixed);
    game.commit("link the library");
    game.branch("feature", feature_id);

    lib.branch("feature", feature_id);
    if (shape.library_feature_moves) {
      write(lib.root / "a.txt", "a from feature\n");
      if (shape.library_feature_changes_b) write(lib.root / "b.txt", "b from feature\n");
      lib_feature = lib.commit("library feature", true);
    }
    lib.switch_to("main");
    if (shape.library_main_as_feature) write(lib.root / "a.txt", "a from feature\n");
    else if (shape.library_main_conflicts) write(lib.root / "a.txt", "a from main\n");
    else write(lib.root / "b.txt", "b from main\n");
    lib_main = lib.commit("library main", true);

    if (!fixed) game.link_follow("ext/lib");
    write(game.root / "feature.txt", "feature\n");
    game.commit("game feature");
    game.switch_to("main");
    if (!fixed && shape.main_follows) game.link_follow("ext/lib");
    write(game.root / "main.txt", "main\n");
    game.commit("game main");
  }

  int n = 0;
  fs::path base;
  const std::string feature_id = "6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b";
  Copy lib{fs::path(), std::string()}, game{fs::path(), std::string()};
  std::string lib_root, lib_feature, lib_main;

  void make_copies() {
    lib = Copy(base / "lib", url_of("lib"));
    game = Copy(base / "game", url_of("game"));
  }
};

TEST_F(LinkMerge, TwoBranchesPinningTheLinkDifferentlyMergeTheLinkedRepository) {
  make_copies();
  ASSERT_NO_FATAL_FAILURE(grow_two_branches({}));
  ASSERT_EQ(game.pin(), lib_main);
  ASSERT_EQ(read(game.root / "ext/lib/a.txt"), "a\n");

  Events merged;
  ASSERT_EQ(game.merge(merged, "feature", false), 0u) << merged.error();
  EXPECT_TRUE(merged.conflicts.empty());
  EXPECT_TRUE(merged.skipped.empty());
  EXPECT_FALSE(merged.committed.empty());
  // The link ends at a revision of its own merge, holding both library branches' files.
  const std::string pin = game.pin();
  EXPECT_NE(pin, lib_main);
  EXPECT_NE(pin, lib_feature);
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a from feature\n");
  EXPECT_EQ(read(game.root / "ext/lib/b.txt"), "b from main\n");
  EXPECT_EQ(read(game.root / "feature.txt"), "feature\n");
  EXPECT_EQ(read(game.root / "main.txt"), "main\n");
  EXPECT_EQ(read(game.root / "a.txt"), "the game's own a\n");
}

TEST_F(LinkMerge, ASingleLinkIsMergedWithoutTheWorkingCopy) {
  make_copies();
  ASSERT_NO_FATAL_FAILURE(grow_two_branches({}));
  Events merged;
  ASSERT_EQ(game.merge(merged, "feature", false, false, "ext/lib"), 0u) << merged.error();
  EXPECT_FALSE(merged.committed.empty());
  EXPECT_NE(game.pin(), lib_main);
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a from feature\n");
  EXPECT_EQ(read(game.root / "ext/lib/b.txt"), "b from main\n");
  EXPECT_FALSE(fs::exists(game.root / "feature.txt"));
}

TEST_F(LinkMerge, AnEditInsideTheLinkStopsItsMergeBeforeAnythingIsWritten) {
  make_copies();
  ASSERT_NO_FATAL_FAILURE(grow_two_branches({}));
  write(game.root / "ext/lib/a.txt", "edited\n");
  Events merged;
  EXPECT_NE(game.merge(merged, "feature", false), 0u);
  EXPECT_NE(merged.error().find("Link has filesystem changes"), std::string::npos) << merged.error();
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "edited\n");
  EXPECT_EQ(game.pin(), lib_main);
  EXPECT_FALSE(fs::exists(game.root / "feature.txt"));
}

TEST_F(LinkMerge, ADryRunMergesNothingInTheLinkOrTheWorkingCopy) {
  make_copies();
  ASSERT_NO_FATAL_FAILURE(grow_two_branches({}));
  Events tried;
  ASSERT_EQ(game.merge(tried, "feature", false, true), 0u) << tried.error();
  EXPECT_TRUE(tried.committed.empty());
  EXPECT_EQ(game.pin(), lib_main);
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(game.root / "feature.txt"));
  // No checkpoint or staged merge was left behind: the real merge runs.
  Events merged;
  ASSERT_EQ(game.merge(merged, "feature", false), 0u) << merged.error();
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a from feature\n");
  EXPECT_EQ(read(game.root / "feature.txt"), "feature\n");
}

TEST_F(LinkMerge, AbortPutsTheLinkAndItsDirectoryBack) {
  make_copies();
  ASSERT_NO_FATAL_FAILURE(grow_two_branches({}));
  Events merged;
  ASSERT_EQ(game.merge(merged, "feature", true), 0u) << merged.error();
  ASSERT_EQ(read(game.root / "ext/lib/a.txt"), "a from feature\n");
  ASSERT_NE(game.pin(), lib_main);

  Events aborted;
  ASSERT_EQ(game.merge_abort(aborted), 0u) << aborted.error();
  EXPECT_EQ(game.pin(), lib_main);
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a\n");
  EXPECT_EQ(read(game.root / "ext/lib/b.txt"), "b from main\n");
  EXPECT_FALSE(fs::exists(game.root / "feature.txt"));
  // Nothing of the merge is left: the same merge runs again.
  Events again;
  ASSERT_EQ(game.merge(again, "feature", false), 0u) << again.error();
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a from feature\n");
}

TEST_F(LinkMerge, AbortOfOneLinkOrOfAllButTheLinks) {
  struct Case {
    const char* name;
    std::string link;
    bool ignore_links;
    bool link_back;      // the link returns to its pre-merge pin
    bool merge_remains;  // the working copy's own merge is still in progress
  };
  const std::vector<Case> cases = {
      {"one link", "ext/lib", false, true, true},
      {"ignoring the links", "", true, false, false},
      {"ignoring the links, a link named too", "ext/lib", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    make_copies();
    ASSERT_NO_FATAL_FAILURE(grow_two_branches({}));
    Events merged;
    ASSERT_EQ(game.merge(merged, "feature", true), 0u) << merged.error();
    const std::string pin = game.pin();
    ASSERT_NE(pin, lib_main);

    Events aborted;
    ASSERT_EQ(game.merge_abort(aborted, c.link, c.ignore_links), 0u) << aborted.error();
    EXPECT_EQ(game.pin(), c.link_back ? lib_main : pin);
    EXPECT_EQ(read(game.root / "ext/lib/a.txt"), c.link_back ? "a\n" : "a from feature\n");
    EXPECT_EQ(read(game.root / "ext/lib/b.txt"), "b from main\n");
    EXPECT_EQ(fs::exists(game.root / "feature.txt"), c.merge_remains);
    if (c.merge_remains) {
      // Only the link went back: the rest of the merge is abandoned by the whole abort.
      Events rest;
      ASSERT_EQ(game.merge_abort(rest), 0u) << rest.error();
      EXPECT_FALSE(fs::exists(game.root / "feature.txt"));
      EXPECT_EQ(game.pin(), lib_main);
    }
  }
}

TEST_F(LinkMerge, ConflictsInTheLinkedRepositoryWaitInTheLinkAndAbortRewritesThem) {
  make_copies();
  ASSERT_NO_FATAL_FAILURE(grow_two_branches({.library_main_conflicts = true}));
  Events merged;
  ASSERT_EQ(game.merge(merged, "feature", false), 0u) << merged.error();
  EXPECT_EQ(merged.conflicts, std::vector<std::string>{"ext/lib/a.txt"});
  EXPECT_TRUE(merged.committed.empty());
  const std::string conflicted = read(game.root / "ext/lib/a.txt");
  EXPECT_NE(conflicted.find("<<<<<<<"), std::string::npos) << conflicted;
  EXPECT_NE(conflicted.find("a from feature"), std::string::npos) << conflicted;
  EXPECT_EQ(read(game.root / "ext/lib/a.txt~theirs"), "a from feature\n");
  // The working copy's own merge waits until the link's conflicts are settled.
  EXPECT_FALSE(fs::exists(game.root / "feature.txt"));
  EXPECT_FALSE(fs::exists(game.root / "a.txt~theirs"));
  EXPECT_EQ(read(game.root / "a.txt"), "the game's own a\n");

  Events aborted;
  ASSERT_EQ(game.merge_abort(aborted), 0u) << aborted.error();
  EXPECT_EQ(game.pin(), lib_main);
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a from main\n");
  EXPECT_FALSE(fs::exists(game.root / "ext/lib/a.txt~theirs"));
  EXPECT_FALSE(fs::exists(game.root / "ext/lib/a.txt~base"));
  EXPECT_FALSE(fs::exists(game.root / "ext/lib/a.txt~mine"));
}

TEST_F(LinkMerge, StartingAgainAfterLinkConflictsResumesWithTheWorkingCopysMerge) {
  make_copies();
  ASSERT_NO_FATAL_FAILURE(grow_two_branches({.library_main_conflicts = true}));
  Events merged;
  ASSERT_EQ(game.merge(merged, "feature", false), 0u) << merged.error();
  ASSERT_EQ(merged.conflicts.size(), 1u);
  const std::string pin = game.pin();
  ASSERT_NE(pin, lib_main);

  // The link is recorded as merged: the second start leaves it alone, with what the user wrote
  // into its directory, and merges the rest.
  write(game.root / "ext/lib/a.txt", "a settled\n");
  Events resumed;
  ASSERT_EQ(game.merge(resumed, "feature", true), 0u) << resumed.error();
  EXPECT_TRUE(resumed.conflicts.empty());
  EXPECT_TRUE(resumed.skipped.empty());
  EXPECT_EQ(read(game.root / "feature.txt"), "feature\n");
  EXPECT_EQ(game.pin(), pin);
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a settled\n");
  // The library's conflict is still open: committing waits for it.
  Events commit;
  drav_globals_t g = game.globals();
  DravRevisionCommitArgs args{};
  EXPECT_NE(drav_revision_commit(&g, &args, commit.data(), &Events::callback), 0u);
  EXPECT_NE(commit.error().find("ext/lib/a.txt is still in conflict"), std::string::npos) << commit.error();

  // The abort takes back both runs.
  Events aborted;
  ASSERT_EQ(game.merge_abort(aborted), 0u) << aborted.error();
  EXPECT_EQ(game.pin(), lib_main);
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a from main\n");
  EXPECT_FALSE(fs::exists(game.root / "feature.txt"));
}

TEST_F(LinkMerge, ALinkConflictSettledWithTheirsLetsTheResumedMergeCommit) {
  make_copies();
  ASSERT_NO_FATAL_FAILURE(grow_two_branches({.library_main_conflicts = true}));
  Events merged;
  ASSERT_EQ(game.merge(merged, "feature", false), 0u) << merged.error();
  ASSERT_EQ(merged.conflicts.size(), 1u);

  Events settled;
  drav_globals_t g = game.globals();
  const std::string path = (game.root / "ext/lib/a.txt").string();
  std::vector<DravString> paths = {str(path)};
  DravBranchMergeResolveTheirsArgs theirs{};
  theirs.paths = DravStringArray{paths.data(), paths.size()};
  ASSERT_EQ(drav_branch_merge_resolve_theirs(&g, &theirs, settled.data(), &Events::callback), 0u) << settled.error();
  ASSERT_EQ(read(game.root / "ext/lib/a.txt"), "a from feature\n");

  Events resumed;
  ASSERT_EQ(game.merge(resumed, "feature", false), 0u) << resumed.error();
  EXPECT_FALSE(resumed.committed.empty());
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a from feature\n");
  EXPECT_EQ(read(game.root / "feature.txt"), "feature\n");
  EXPECT_NE(game.pin(), lib_main);
}

TEST_F(LinkMerge, ALinkThatDoesNotFollowMergesIsLeftOut) {
  make_copies();
  ASSERT_NO_FATAL_FAILURE(grow_two_branches({.fixed = true}));
  Events merged;
  ASSERT_EQ(game.merge(merged, "feature", false), 0u) << merged.error();
  ASSERT_EQ(merged.skipped.size(), 1u);
  EXPECT_EQ(merged.skipped[0].path, "ext/lib");
  EXPECT_EQ(merged.skipped[0].reason, 0u);
  EXPECT_EQ(game.pin(), lib_root);
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a\n");
  EXPECT_EQ(read(game.root / "feature.txt"), "feature\n");
}

TEST_F(LinkMerge, LinksWithNothingToMergeAreSkippedWithTheirReason) {
  struct Case {
    const char* name;
    Shape shape;
    std::uint8_t reason;
    std::string a;  // a.txt in the link's directory
  };
  const std::vector<Case> cases = {
      {"the library's feature branch is still at the pin",
       {.library_feature_moves = false, .main_follows = false}, 2, "a\n"},
      {"both library branches made the same change", {.library_main_as_feature = true}, 3, "a from feature\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    make_copies();
    ASSERT_NO_FATAL_FAILURE(grow_two_branches(c.shape));
    const std::string before = game.pin();
    Events merged;
    ASSERT_EQ(game.merge(merged, "feature", false), 0u) << merged.error();
    ASSERT_EQ(merged.skipped.size(), 1u);
    EXPECT_EQ(merged.skipped[0].path, "ext/lib");
    EXPECT_EQ(merged.skipped[0].reason, c.reason);
    EXPECT_EQ(game.pin(), before);
    EXPECT_EQ(read(game.root / "ext/lib/a.txt"), c.a);
    EXPECT_EQ(read(game.root / "feature.txt"), "feature\n");
  }
}

TEST_F(LinkMerge, ALinkWhoseRepositoryLacksTheSourceBranchIsLeftOutAsInaccessible) {
  make_copies();
  lib.create();
  write(lib.root / "a.txt", "a\n");
  lib_root = lib.commit("library root", true);
  game.create();
  write(game.root / "readme.txt", "game\n");
  game.commit("start");
  // The branch is made before the link exists, so the library never gets it.
  game.branch("feature", feature_id);
  write(game.root / "feature.txt", "feature\n");
  game.commit("game feature");
  game.switch_to("main");
  game.link_add(lib.url, "ext/lib", lib_root, false);
  game.commit("link the library");

  Events merged;
  ASSERT_EQ(game.merge(merged, "feature", false), 0u) << merged.error();
  ASSERT_EQ(merged.skipped.size(), 1u);
  EXPECT_EQ(merged.skipped[0].path, "ext/lib");
  EXPECT_EQ(merged.skipped[0].reason, 1u);
  EXPECT_EQ(game.pin(), lib_root);
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a\n");
  EXPECT_EQ(read(game.root / "feature.txt"), "feature\n");
}

TEST_F(LinkMerge, PathsThatNameNoMergedLinkAreRefused) {
  make_copies();
  ASSERT_NO_FATAL_FAILURE(grow_two_branches({}));
  struct Case {
    const char* name;
    std::function<std::uint32_t(Events&)> call;
    std::string expected;
  };
  auto merge_link = [&](const std::string& link) {
    return [this, link](Events& e) {
      drav_globals_t g = game.globals();
      DravBranchMergeStartArgs args{};
      const std::string branch = "feature";
      args.branch = str(branch);
      args.link = str(link);
      return drav_branch_merge_start(&g, &args, e.data(), &Events::callback);
    };
  };
  auto abort_link = [&](const std::string& link) {
    return [this, link](Events& e) {
      drav_globals_t g = game.globals();
      DravBranchMergeAbortArgs args{};
      args.link = str(link);
      return drav_branch_merge_abort(&g, &args, e.data(), &Events::callback);
    };
  };
  const std::vector<Case> cases = {
      {"merge of a plain file", merge_link("readme.txt"), "Path is not a link: readme.txt"},
      {"merge of a missing path", merge_link("nothing/here"), "invalid path: nothing/here"},
      {"merge of a path inside the link", merge_link("ext/lib/a.txt"), "invalid path: ext/lib/a.txt"},
      {"abort of one link without a merge", abort_link("ext/lib"), "No merge is in progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events e;
    EXPECT_NE(c.call(e), 0u);
    EXPECT_NE(e.error().find(c.expected), std::string::npos) << e.error();
  }
  EXPECT_EQ(game.pin(), lib_main);
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a\n");
}

// A conflict inside the link settled with a side: the file inside the link gets that side's
// version from the linked repository, its side files go, the link is pinned to the linked
// state that records the settlement, and the merge then commits.
TEST_F(LinkMerge, AConflictInsideTheLinkIsSettledWithTheirsAndCommits) {
  make_copies();
  ASSERT_NO_FATAL_FAILURE(grow_two_branches({.library_main_conflicts = true}));
  Events merged;
  ASSERT_EQ(game.merge(merged, "feature", false), 0u) << merged.error();
  ASSERT_EQ(merged.conflicts, std::vector<std::string>{"ext/lib/a.txt"});
  Events resumed;
  ASSERT_EQ(game.merge(resumed, "feature", true), 0u) << resumed.error();
  const std::string conflicted_pin = game.pin();

  Events settled;
  drav_globals_t g = game.globals();
  const std::string file = (game.root / "ext/lib/a.txt").string();
  std::vector<DravString> paths = {str(file)};
  DravBranchMergeResolveTheirsArgs args{};
  args.paths = DravStringArray{paths.data(), paths.size()};
  ASSERT_EQ(drav_branch_merge_resolve_theirs(&g, &args, settled.data(), &Events::callback), 0u) << settled.error();
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a from feature\n");
  for (const char* side : {"~mine", "~theirs", "~base"}) {
    EXPECT_FALSE(fs::exists(game.root / ("ext/lib/a.txt" + std::string(side)))) << side;
  }
  EXPECT_NE(game.pin(), conflicted_pin);

  Events committed;
  DravRevisionCommitArgs commit{};
  const std::string message = "merged with the library's feature";
  commit.message = str(message);
  ASSERT_EQ(drav_revision_commit(&g, &commit, committed.data(), &Events::callback), 0u) << committed.error();
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a from feature\n");
  EXPECT_EQ(read(game.root / "feature.txt"), "feature\n");
}

// A conflict inside the link settled with theirs, then the merge aborted: the file goes back to
// the working copy's side with the link's pin, unless the user edited it after settling it,
// when the edit stays.
TEST_F(LinkMerge, AnAbortAfterAConflictInsideTheLinkWasSettledWithTheirsPutsThatFileBack) {
  struct Case {
    const char* name;
    const char* edit;   // written over the settled file before the abort, when set
    const char* after;  // the file once the merge is aborted
  };
  const Case cases[] = {
      {"settled and left", nullptr, "a from main\n"},
      {"settled, then edited", "the user's own a\n", "the user's own a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    make_copies();
    ASSERT_NO_FATAL_FAILURE(grow_two_branches({.library_main_conflicts = true}));
    const std::string before = game.pin();
    Events merged;
    ASSERT_EQ(game.merge(merged, "feature", false), 0u) << merged.error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"ext/lib/a.txt"});
    Events settled;
    ASSERT_EQ(game.resolve_theirs(settled, "ext/lib/a.txt"), 0u) << settled.error();
    ASSERT_EQ(read(game.root / "ext/lib/a.txt"), "a from feature\n");
    if (c.edit) write(game.root / "ext/lib/a.txt", c.edit);
    Events aborted;
    ASSERT_EQ(game.merge_abort(aborted), 0u) << aborted.error();
    EXPECT_EQ(game.pin(), before);
    EXPECT_EQ(read(game.root / "ext/lib/a.txt"), c.after);
    EXPECT_EQ(read(game.root / "ext/lib/b.txt"), "b\n");
    for (const char* side : {"~mine", "~theirs", "~base"})
      EXPECT_FALSE(fs::exists(game.root / ("ext/lib/a.txt" + std::string(side)))) << side;
  }
}

// A conflict inside the link settled by hand: the user edits the conflicted file in the link's
// directory and resolves it by its working-copy path. The merge then goes on (before or after
// the working copy's own merge was started again) and commits the settled text into the link.
TEST_F(LinkMerge, AConflictInsideTheLinkIsSettledByEditingAndResolvingItsPath) {
  for (const bool resume_first : {false, true}) {
    SCOPED_TRACE(resume_first ? "resumed, then settled" : "settled, then resumed");
    SetUp();
    make_copies();
    ASSERT_NO_FATAL_FAILURE(grow_two_branches({.library_main_conflicts = true}));
    Events merged;
    ASSERT_EQ(game.merge(merged, "feature", false), 0u) << merged.error();
    ASSERT_EQ(merged.conflicts, std::vector<std::string>{"ext/lib/a.txt"});
    const std::string conflicted_pin = game.pin();
    if (resume_first) {
      Events resumed;
      ASSERT_EQ(game.merge(resumed, "feature", true), 0u) << resumed.error();
    }

    drav_globals_t g = game.globals();
    const std::string file = (game.root / "ext/lib/a.txt").string();
    std::vector<DravString> paths = {str(file)};
    DravBranchMergeResolveArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    // Markers still in the file: nothing is resolved.
    Events early;
    ASSERT_EQ(drav_branch_merge_resolve(&g, &args, early.data(), &Events::callback), 0u) << early.error();
    EXPECT_EQ(game.pin(), conflicted_pin);
    write(game.root / "ext/lib/a.txt", "a settled by hand\n");
    Events settled;
    ASSERT_EQ(drav_branch_merge_resolve(&g, &args, settled.data(), &Events::callback), 0u) << settled.error();
    EXPECT_NE(game.pin(), conflicted_pin);

    Events finished;
    if (resume_first) {
      DravRevisionCommitArgs commit{};
      const std::string message = "settled by hand";
      commit.message = str(message);
      ASSERT_EQ(drav_revision_commit(&g, &commit, finished.data(), &Events::callback), 0u) << finished.error();
    } else {
      ASSERT_EQ(game.merge(finished, "feature", false), 0u) << finished.error();
    }
    EXPECT_FALSE(finished.committed.empty());
    EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a settled by hand\n");
    EXPECT_EQ(read(game.root / "feature.txt"), "feature\n");
    for (const char* side : {"~mine", "~theirs", "~base"}) {
      EXPECT_FALSE(fs::exists(game.root / ("ext/lib/a.txt" + std::string(side)))) << side;
    }
    // The commit pinned the library at the settled text: leaving and coming back writes it.
    game.switch_to("feature");
    EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a from feature\n");
    game.switch_to("main");
    EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a settled by hand\n");
  }
}

}  // namespace

namespace {

// Two linked libraries, "ext/one" and "ext/two", each merged in its own repository before the
// working copy: a merge killed at any step between them is started again or aborted, and in
// both cases nothing of either side is lost.
class TwoLinkMerge : public LinkMerge {
 protected:
  void grow() {
    lib = Copy(base / "lib", url_of("lib"));
    lib2 = Copy(base / "lib2", url_of("libtwo"));
    game = Copy(base / "game", url_of("game"));
    for (Copy* library : {&lib, &lib2}) {
      library->create();
      write(library->root / "a.txt", "a\n");
      write(library->root / "b.txt", "b\n");
      roots.push_back(library->commit("library root", true));
    }
    game.create();
    write(game.root / "readme.txt", "game\n");
    game.commit("start");
    game.link_add(lib.url, "ext/one", roots[0], false);
    game.link_add(lib2.url, "ext/two", roots[1], false);
    game.commit("link the libraries");
    game.branch("feature", feature_id);
    for (Copy* library : {&lib, &lib2}) {
      library->branch("feature", feature_id);
      write(library->root / "a.txt", "a from feature\n");
      library->commit("library feature", true);
      library->switch_to("main");
      write(library->root / "b.txt", "b from main\n");
      library->commit("library main", true);
    }
    game.link_follow("ext/one");
    game.link_follow("ext/two");
    write(game.root / "feature.txt", "feature\n");
    game.commit("game feature");
    game.switch_to("main");
    game.link_follow("ext/one");
    game.link_follow("ext/two");
    write(game.root / "main.txt", "main\n");
    game.commit("game main");
  }

  // Runs the merge (of `link` alone, when one is named) in a child process that kills itself at
  // the `count`th event of `kind` (of a file event: among those of paths that begin with
  // `prefix`).
  void merge_killed_at(std::uint32_t kind, int count, const std::string& prefix, const std::string& link = "") {
    // Made before the fork: the child of a process with other threads running must not allocate
    // before it execs, as another thread may hold the allocator's lock at the fork.
    const std::string kind_text = std::to_string(kind), count_text = std::to_string(count);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execl(LINK_MERGE_KILL_CHILD_PATH, LINK_MERGE_KILL_CHILD_PATH, game.path.c_str(), game.identity.c_str(),
              "feature", kind_text.c_str(), count_text.c_str(), prefix.c_str(), link.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the merge was not cut off: " << status;
  }

  // Both libraries hold both of their branches' changes, or neither library moved.
  void expect_libraries(bool merged) {
    for (const char* link : {"ext/one", "ext/two"}) {
      SCOPED_TRACE(link);
      EXPECT_EQ(read(game.root / link / "a.txt"), merged ? "a from feature\n" : "a\n");
      EXPECT_EQ(read(game.root / link / "b.txt"), "b from main\n");
      for (const char* side : {"~mine", "~theirs", "~base"})
        EXPECT_FALSE(fs::exists(game.root / link / (std::string("a.txt") + side))) << side;
    }
  }

  // Every entry of the game's working tree below its root, with each file's bytes.
  std::map<std::string, std::string> game_tree() const {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(game.root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".drav" || it->path().filename() == ".zorq") {
        it.disable_recursion_pending();
        continue;
      }
      const std::string relative = it->path().lexically_relative(game.root).generic_string();
      tree[relative] = it->is_directory() ? std::string("d") : "f:" + read(it->path());
    }
    return tree;
  }

  Copy lib2{fs::path(), std::string()};
  std::vector<std::string> roots;
};

TEST_F(TwoLinkMerge, AMergeKilledBetweenLinksIsStartedAgainOrAbortedWithNothingLost) {
  struct Case {
    const char* name;
    std::uint32_t kind;
    int count;
    bool recorded;  // the run had recorded its merge (or a link's checkpoint) when it was cut off
    std::string prefix = std::string();  // of the paths whose file events count
  };
  const std::vector<Case> cases = {
      {"the first link merged, not yet recorded", DRAV_EVENT_BRANCH_MERGE_APPLIED, 1, false},
      // Each link's checkpoint is on disk before the next link starts: a merge is in progress.
      {"the first link recorded, the second starting", DRAV_EVENT_BRANCH_MERGE_START, 2, true},
      {"the second link merged, not yet recorded", DRAV_EVENT_BRANCH_MERGE_APPLIED, 2, true},
      {"both links recorded, the working copy starting", DRAV_EVENT_BRANCH_MERGE_START, 3, true},
      {"the working copy's file being written", DRAV_EVENT_SYNC_FILE, 1, true, "feature.txt"},
      {"the working copy merged, the links not yet pinned", DRAV_EVENT_BRANCH_MERGE_APPLIED, 3, true},
      {"the first link's directory being written", DRAV_EVENT_SYNC_FILE, 1, true, "ext/one/"},
      // One link's directory already at its merged pin, the other's still at its old one.
      {"the second link's directory being written", DRAV_EVENT_SYNC_FILE, 1, true, "ext/two/"},
  };
  for (const Case& c : cases) {
    for (const bool abort_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (abort_first ? ", aborted" : ", started again"));
      SetUp();
      roots.clear();
      ASSERT_NO_FATAL_FAILURE(grow());
      const std::vector<std::string> before = game.pins();
      ASSERT_EQ(before.size(), 2u);
      const auto tree_before = game_tree();
      ASSERT_NO_FATAL_FAILURE(merge_killed_at(c.kind, c.count, c.prefix));

      if (abort_first) {
        Events aborted;
        const std::uint32_t rc = game.merge_abort(aborted);
        // A run cut off before anything was recorded has nothing to abort; one cut off while
        // it writes the working tree has recorded its merge first.
        if (c.recorded) {
          EXPECT_EQ(rc, 0u) << aborted.error();
        } else if (rc != 0) {
          EXPECT_NE(aborted.error().find("No merge is in progress"), std::string::npos) << aborted.error();
        }
        EXPECT_EQ(game.pins(), before);
        expect_libraries(false);
        // Nothing the run wrote is left: the working tree is the one from before, byte for
        // byte.
        EXPECT_EQ(game_tree(), tree_before);
      }
      Events again;
      ASSERT_EQ(game.merge(again, "feature", false), 0u) << again.error();
      EXPECT_TRUE(again.conflicts.empty());
      EXPECT_FALSE(again.committed.empty());
      const std::vector<std::string> after = game.pins();
      ASSERT_EQ(after.size(), 2u);
      EXPECT_NE(after[0], before[0]);
      EXPECT_NE(after[1], before[1]);
      expect_libraries(true);
      EXPECT_EQ(read(game.root / "feature.txt"), "feature\n");
      EXPECT_EQ(read(game.root / "main.txt"), "main\n");
    }
  }
}

// A merge killed once it has written the working copy's files, before it lays out the links'
// directories and commits, then the user's own bytes written at a file the merge added: status
// tells of the merge cut short and a commit is refused, as it would take the user's bytes for the
// merge's. Either way out keeps them the user's: merging again lays out the links and commits the
// merge with its own file, the user's file left a local change; an abort gives both links back
// and leaves the user's file as the user has it.
TEST_F(TwoLinkMerge, AMergeKilledBeforeItsLinksAreLaidOutKeepsTheUsersLaterEditOutOfIt) {
  const std::string mine = "the user's own feature, written after the kill\n";
  for (const bool abort_first : {false, true}) {
    SCOPED_TRACE(abort_first ? "aborted" : "merged again");
    SetUp();
    roots.clear();
    ASSERT_NO_FATAL_FAILURE(grow());
    const std::vector<std::string> before = game.pins();
    ASSERT_EQ(before.size(), 2u);
    // The third merge applied is the working copy's own, after both links'.
    ASSERT_NO_FATAL_FAILURE(merge_killed_at(DRAV_EVENT_BRANCH_MERGE_APPLIED, 3, ""));
    ASSERT_EQ(read(game.root / "feature.txt"), "feature\n");
    write(game.root / "feature.txt", mine);

    Events told;
    ASSERT_EQ(game.status(told), 0u) << told.error();
    EXPECT_TRUE(told.interrupted);
    Events refused;
    EXPECT_NE(game.commit_staged(refused, "the user's commit"), 0u);
    EXPECT_NE(refused.error().find("was interrupted"), std::string::npos) << refused.error();
    EXPECT_TRUE(refused.committed.empty());

    if (abort_first) {
      Events aborted;
      ASSERT_EQ(game.merge_abort(aborted), 0u) << aborted.error();
      EXPECT_EQ(game.pins(), before);
      expect_libraries(false);
      EXPECT_EQ(read(game.root / "feature.txt"), mine);
      EXPECT_EQ(read(game.root / "main.txt"), "main\n");
      Events after;
      ASSERT_EQ(game.status(after), 0u) << after.error();
      EXPECT_FALSE(after.interrupted);
      continue;
    }
    Events again;
    ASSERT_EQ(game.merge(again, "feature", false), 0u) << again.error();
    EXPECT_TRUE(again.conflicts.empty());
    EXPECT_FALSE(again.committed.empty());
    const std::vector<std::string> after = game.pins();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[0], before[0]);
    EXPECT_NE(after[1], before[1]);
    expect_libraries(true);
    EXPECT_EQ(read(game.root / "feature.txt"), mine);
    Events left;
    ASSERT_EQ(game.status(left), 0u) << left.error();
    EXPECT_FALSE(left.interrupted);
    EXPECT_EQ(left.changed, std::vector<std::string>{"0 feature.txt"});
    // Taken back from the revision, the file holds the merge's bytes.
    fs::remove(game.root / "feature.txt");
    Events taken;
    ASSERT_EQ(game.reset(taken, "feature.txt"), 0u) << taken.error();
    EXPECT_EQ(read(game.root / "feature.txt"), "feature\n");
  }
}

// A merge killed before or while it lays out the links' directories, then the user's own bytes
// written at a file of a link's directory that the merge changes: neither way out writes over
// them. Each refuses, naming the file, until the user has taken it away; then it ends as it
// would have without the user's file.
TEST_F(TwoLinkMerge, TheUsersEditInALinksDirectoryAfterAKilledMergeIsKeptByEitherWayOut) {
  struct Case {
    const char* name;
    std::uint32_t kind;
    int count;
    std::string prefix = std::string();
  };
  const std::vector<Case> cases = {
      {"the working copy merged, the links not yet laid out", DRAV_EVENT_BRANCH_MERGE_APPLIED, 3},
      {"the first link's directory being written", DRAV_EVENT_SYNC_FILE, 1, "ext/one/"},
      {"the first link laid out, the second's directory being written", DRAV_EVENT_SYNC_FILE, 1, "ext/two/"},
  };
  const std::string mine = "the user's own a, written after the kill\n";
  const fs::path edited = fs::path("ext") / "one" / "a.txt";
  for (const Case& c : cases) {
    for (const bool abort_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (abort_first ? ", aborted" : ", merged again"));
      SetUp();
      roots.clear();
      ASSERT_NO_FATAL_FAILURE(grow());
      const std::vector<std::string> before = game.pins();
      ASSERT_EQ(before.size(), 2u);
      ASSERT_NO_FATAL_FAILURE(merge_killed_at(c.kind, c.count, c.prefix));
      write(game.root / edited, mine);

      const auto way_out = [&](Events& e) {
        return abort_first ? game.merge_abort(e) : game.merge(e, "feature", false);
      };
      Events refused;
      EXPECT_NE(way_out(refused), 0u);
      std::string told;
      for (const std::string& said : refused.details) told += said + "\n";
      EXPECT_NE(told.find("Local modifications at ext/one/a.txt"), std::string::npos) << told;
      EXPECT_TRUE(refused.committed.empty());
      EXPECT_EQ(read(game.root / edited), mine);

      // The user keeps the file elsewhere; the way out then finishes.
      fs::remove(game.root / edited);
      Events done;
      ASSERT_EQ(way_out(done), 0u) << done.error();
      if (abort_first) {
        EXPECT_EQ(game.pins(), before);
      } else {
        EXPECT_FALSE(done.committed.empty());
        const std::vector<std::string> after = game.pins();
        ASSERT_EQ(after.size(), 2u);
        EXPECT_NE(after[0], before[0]);
        EXPECT_NE(after[1], before[1]);
      }
      expect_libraries(!abort_first);
      EXPECT_EQ(read(game.root / "main.txt"), "main\n");
    }
  }
}

// A merge of one link alone killed while it writes the link's directory, or once the directory
// is written and the merge stored, as it commits; then the user's own bytes written at a file of
// that directory. Going on (merging the link again, or the commit that was cut off) and
// aborting both keep the user's bytes: a way that would write over them refuses, naming the
// file, until the user has taken it away; then it ends as it would have without it. The other
// link and the working copy's own files are not touched.
TEST_F(TwoLinkMerge, ASingleLinkMergeKilledAtItsDirectoryOrItsCommitHasBothWaysOut) {
  struct Case {
    const char* name;
    std::uint32_t kind;
    std::string prefix;
    bool laid_out;  // the link's directory was written when the merge was cut off
  };
  const std::vector<Case> cases = {
      {"the link's directory being written", DRAV_EVENT_SYNC_FILE, "ext/one/", false},
      {"the merge stored, its commit starting", DRAV_EVENT_COMMIT_START, "", true},
  };
  const std::string mine = "the user's own a, written after the kill\n";
  const fs::path edited = fs::path("ext") / "one" / "a.txt";
  for (const Case& c : cases) {
    for (const bool abort_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (abort_first ? ", aborted" : ", gone on with"));
      SetUp();
      roots.clear();
      ASSERT_NO_FATAL_FAILURE(grow());
      const std::vector<std::string> before = game.pins();
      ASSERT_EQ(before.size(), 2u);
      const auto tree_before = game_tree();
      ASSERT_NO_FATAL_FAILURE(merge_killed_at(c.kind, 1, c.prefix, "ext/one"));
      write(game.root / edited, mine);

      // Going on from a cut before the directory was written lays it out, over the user's file;
      // from one in the commit, only the commit is left to make, and it writes nothing.
      const bool refuses = abort_first || !c.laid_out;
      const auto way_out = [&](Events& e) {
        if (abort_first) return game.merge_abort(e);
        if (c.laid_out) return game.commit_staged(e, "merge feature into the link");
        return game.merge(e, "feature", false, false, "ext/one");
      };
      if (refuses) {
        Events refused;
        EXPECT_NE(way_out(refused), 0u);
        std::string said;
        for (const std::string& detail : refused.details) said += detail + "\n";
        EXPECT_NE(said.find("Local modifications at ext/one/a.txt"), std::string::npos) << said << refused.error();
        EXPECT_TRUE(refused.committed.empty());
        EXPECT_EQ(read(game.root / edited), mine);
        // The user keeps the file elsewhere; the way out then finishes.
        fs::remove(game.root / edited);
      }
      Events done;
      ASSERT_EQ(way_out(done), 0u) << done.error();
      const std::vector<std::string> after = game.pins();
      ASSERT_EQ(after.size(), 2u);
      EXPECT_EQ(after[1], before[1]);
      EXPECT_EQ(read(game.root / "ext/two/a.txt"), "a\n");
      if (abort_first) {
        EXPECT_EQ(after[0], before[0]);
        EXPECT_EQ(game_tree(), tree_before);
        continue;
      }
      EXPECT_FALSE(done.committed.empty());
      EXPECT_NE(after[0], before[0]);
      EXPECT_EQ(read(game.root / edited), refuses ? "a from feature\n" : mine);
      EXPECT_EQ(read(game.root / "ext/one/b.txt"), "b from main\n");
      EXPECT_FALSE(fs::exists(game.root / "feature.txt"));
      if (!refuses) continue;
      // Taken back from the revision, the file holds the merge's bytes.
      fs::remove(game.root / edited);
      Events taken;
      ASSERT_EQ(game.reset(taken, edited.generic_string()), 0u) << taken.error();
      EXPECT_EQ(read(game.root / edited), "a from feature\n");
    }
  }
}

// The abort of one link of a merge not committed, after the user wrote over a file the merge
// brought into that link's directory: it refuses, naming the file, and keeps the user's bytes,
// as the abort of the whole merge does; once the user has taken the file away it puts the link
// back. The other link keeps its merge.
TEST_F(TwoLinkMerge, TheAbortOfOneLinkKeepsTheUsersEditInItsDirectory) {
  const std::string mine = "the user's own a\n";
  const fs::path edited = fs::path("ext") / "one" / "a.txt";
  struct Case {
    const char* name;
    std::string merged;  // the link merged alone, or every link
  };
  for (const Case& c : {Case{"a merge of the link alone", "ext/one"}, Case{"a merge of every link", ""}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    roots.clear();
    ASSERT_NO_FATAL_FAILURE(grow());
    const std::vector<std::string> before = game.pins();
    ASSERT_EQ(before.size(), 2u);
    Events merged;
    ASSERT_EQ(game.merge(merged, "feature", true, false, c.merged), 0u) << merged.error();
    ASSERT_EQ(read(game.root / edited), "a from feature\n");
    const std::vector<std::string> pinned = game.pins();
    write(game.root / edited, mine);

    Events refused;
    EXPECT_NE(game.merge_abort(refused, "ext/one"), 0u);
    std::string said;
    for (const std::string& detail : refused.details) said += detail + "\n";
    EXPECT_NE(said.find("Local modifications at ext/one/a.txt"), std::string::npos) << said << refused.error();
    EXPECT_EQ(read(game.root / edited), mine);
    EXPECT_EQ(game.pins(), pinned);

    fs::remove(game.root / edited);
    Events aborted;
    ASSERT_EQ(game.merge_abort(aborted, "ext/one"), 0u) << aborted.error();
    const std::vector<std::string> after = game.pins();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], pinned[1]);
    EXPECT_EQ(read(game.root / edited), "a\n");
  }
}

// A merge cut at each of its steps in turn, of one link alone and of every link. After each cut
// the user writes over (or deletes) a file the merge changes in a link's directory and adds one
// of their own there; status, then a commit, merging again or an abort. Whichever way, the
// user's bytes are never written over (a way that would refuses, naming the file, until the
// user has taken it away), and what ends up committed is the merge's or the revision before it,
// never the user's later work. A bounded run takes one way out of each cut in turn; with
// LINK_MERGE_EVERY_WAY set, every way out of every cut.
TEST_F(TwoLinkMerge, AMergeCutAtEachStepCommitsNoneOfTheUsersLaterWork) {
  enum class Way { commit, again, abort };
  struct Out {
    Way way;
    bool deletes;  // the user deletes the merge's file instead of writing over it
  };
  const std::vector<Out> outs = {{Way::commit, false}, {Way::again, false}, {Way::abort, false},
                                 {Way::commit, true},  {Way::again, true},  {Way::abort, true}};
  const bool every_way = std::getenv("LINK_MERGE_EVERY_WAY") != nullptr;
  const std::string mine = "the user's own a, written after the cut\n";
  const std::string theirs_new = "the user's own new file\n";
  const fs::path edited = fs::path("ext") / "one" / "a.txt";
  const fs::path added = fs::path("ext") / "one" / "new.txt";
  ASSERT_NO_FATAL_FAILURE(grow());
  const std::vector<std::string> before = game.pins();
  ASSERT_EQ(before.size(), 2u);
  int copies = 0;
  const auto copy_of = [&](const fs::path& from) {
    Copy made(base / ("cut-" + std::to_string(++copies)), game.url);
    fs::copy(from, made.root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return made;
  };
  struct Run {
    const char* name;
    std::string link;
  };
  for (const Run& run : {Run{"one link", "ext/one"}, Run{"every link", ""}}) {
    int turn = 0;
    for (int count = 1;; ++count) {
      Copy cut = copy_of(game.root);
      const std::string count_text = std::to_string(count);  // not in the child: see merge_killed_at
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::execl(LINK_MERGE_KILL_CHILD_PATH, LINK_MERGE_KILL_CHILD_PATH, cut.path.c_str(), cut.identity.c_str(),
                "feature", "0", count_text.c_str(), "", run.link.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (!WIFSIGNALED(status)) {
        // The merge ran to its end before this step: every step has been cut.
        ASSERT_GT(count, 1);
        const std::vector<std::string> merged = cut.pins();
        ASSERT_EQ(merged.size(), 2u);
        EXPECT_NE(merged[0], before[0]) << run.name << ": the uncut merge did not commit";
        fs::remove_all(cut.root);
        break;
      }
      for (std::size_t o = 0; o < outs.size(); ++o) {
        if (!every_way && o != static_cast<std::size_t>(turn) % outs.size()) continue;
        const Out& out = outs[o];
        const char* way_name = out.way == Way::commit ? "commit" : out.way == Way::again ? "merge again" : "abort";
        SCOPED_TRACE(std::string(run.name) + ", cut at step " + std::to_string(count) + ", " + way_name +
                     (out.deletes ? ", the user's deletion" : ", the user's edit"));
        Copy user = copy_of(cut.root);
        if (out.deletes) fs::remove(user.root / edited);
        else write(user.root / edited, mine);
        write(user.root / added, theirs_new);
        bool moved_aside = false, added_aside = false;

        Events told;
        ASSERT_EQ(user.status(told), 0u) << told.error();
        // A way out, once more after the user has taken their work away when it refuses on it:
        // the file it names, or, where the merge is still to start, all of it (the link's
        // directory must hold its pinned revision for a merge to start there).
        const auto going = [&](const std::function<std::uint32_t(Events&)>& call) {
          Events first;
          std::uint32_t rc = call(first);
          std::string said;
          for (const std::string& detail : first.details) said += detail + "\n";
          const bool named = said.find("Local modifications at ext/one/a.txt") != std::string::npos;
          const bool unstarted = first.error().find("Link has filesystem changes") != std::string::npos;
          if (rc == 0 || (!named && !unstarted)) return std::make_pair(rc, first.error());
          EXPECT_TRUE(named != out.deletes || unstarted) << said << first.error();
          if (!out.deletes) {
            EXPECT_EQ(read(user.root / edited), mine);
            fs::remove(user.root / edited);
            moved_aside = true;
          }
          if (unstarted) {
            Events taken;
            EXPECT_EQ(user.reset(taken, edited.generic_string()), 0u) << taken.error();
            fs::remove(user.root / added);
            added_aside = true;
          }
          Events second;
          rc = call(second);
          return std::make_pair(rc, second.error());
        };
        const auto again = [&](Events& e) { return user.merge(e, "feature", false, false, run.link); };
        switch (out.way) {
          case Way::commit: {
            const auto [rc, error] = going([&](Events& e) { return user.commit_staged(e, "the user's commit"); });
            if (rc != 0) {
              // Refused as the merge is not done (status told so), or there is nothing to commit.
              const bool unfinished = error.find("was interrupted") != std::string::npos;
              EXPECT_TRUE(unfinished || error.find("Nothing staged") != std::string::npos) << error;
              if (unfinished) {
                EXPECT_TRUE(told.interrupted);
                const auto [rc_again, error_again] = going(again);
                EXPECT_EQ(rc_again, 0u) << error_again;
              }
            }
            break;
          }
          case Way::again: {
            const auto [rc, error] = going(again);
            EXPECT_EQ(rc, 0u) << error;
            break;
          }
          case Way::abort: {
            const auto [rc, error] = going([&](Events& e) { return user.merge_abort(e); });
            // Refused only where nothing of the merge is left to undo: cut before it recorded
            // anything, or after its commit.
            if (rc != 0) {
              EXPECT_NE(error.find("No merge is in progress"), std::string::npos) << error;
            } else {
              EXPECT_EQ(user.pins(), before);
            }
            break;
          }
        }
        // No way out wrote over the user's bytes.
        if (!out.deletes && !moved_aside) {
          EXPECT_EQ(read(user.root / edited), mine);
        }
        if (!added_aside) {
          EXPECT_EQ(read(user.root / added), theirs_new);
        }
        Events settled;
        ASSERT_EQ(user.status(settled), 0u) << settled.error();
        EXPECT_FALSE(settled.interrupted);

        // What the revision holds, each file taken back from it in turn.
        const std::vector<std::string> pins = user.pins();
        ASSERT_EQ(pins.size(), 2u);
        const bool merged = pins[0] != before[0];
        if (!run.link.empty()) {
          EXPECT_EQ(pins[1], before[1]);
        }
        struct Held {
          std::string path;
          std::optional<std::string> bytes;  // none: not in the revision
        };
        std::vector<Held> held = {{"ext/one/a.txt", merged ? "a from feature\n" : "a\n"},
                                  {"ext/one/b.txt", "b from main\n"},
                                  {"ext/one/new.txt", std::nullopt}};
        if (run.link.empty()) {
          const bool both = pins[1] != before[1];
          EXPECT_EQ(merged, both);
          held.push_back({"ext/two/a.txt", both ? "a from feature\n" : "a\n"});
          held.push_back({"feature.txt", merged ? std::optional<std::string>("feature\n") : std::nullopt});
        }
        for (const Held& h : held) {
          SCOPED_TRACE(h.path);
          fs::remove(user.root / h.path);
          Events taken;
          user.reset(taken, h.path);
          if (h.bytes) {
            EXPECT_EQ(read(user.root / h.path), *h.bytes);
          } else {
            EXPECT_FALSE(fs::exists(user.root / h.path));
          }
        }
        fs::remove_all(user.root);
      }
      ++turn;
      fs::remove_all(cut.root);
    }
  }
}

// While the link's merge waits, a path inside the link is staged into the linked repository's
// merge state: a merged file that shows conflict markers again is marked conflicted there, and
// the commit then refuses it until that file too is settled with a side.
TEST_F(LinkMerge, MergePathsInsideTheLinkAreMarkedInTheLinkedMergeState) {
  make_copies();
  ASSERT_NO_FATAL_FAILURE(grow_two_branches({.library_main_conflicts = true, .library_feature_changes_b = true}));
  Events merged;
  ASSERT_EQ(game.merge(merged, "feature", false), 0u) << merged.error();
  ASSERT_EQ(merged.conflicts, std::vector<std::string>{"ext/lib/a.txt"});
  ASSERT_EQ(read(game.root / "ext/lib/b.txt"), "b from feature\n");
  Events resumed;
  ASSERT_EQ(game.merge(resumed, "feature", true), 0u) << resumed.error();

  write(game.root / "ext/lib/b.txt", "<<<<<<< mine\nb\n=======\nb from feature\n>>>>>>> theirs\n");
  Events staged;
  ASSERT_EQ(game.stage_merge(staged, "ext/lib/b.txt"), 0u) << staged.error();
  Events settled;
  ASSERT_EQ(game.resolve_theirs(settled, "ext/lib/a.txt"), 0u) << settled.error();

  Events refused;
  drav_globals_t g = game.globals();
  DravRevisionCommitArgs commit{};
  const std::string message = "merged with the library's feature";
  commit.message = str(message);
  EXPECT_EQ(drav_revision_commit(&g, &commit, refused.data(), &Events::callback), 1u);
  EXPECT_NE(refused.error().find("ext/lib/b.txt is still in conflict"), std::string::npos) << refused.error();

  Events took;
  ASSERT_EQ(game.resolve_theirs(took, "ext/lib/b.txt"), 0u) << took.error();
  EXPECT_EQ(read(game.root / "ext/lib/b.txt"), "b from feature\n");
  Events committed;
  ASSERT_EQ(drav_revision_commit(&g, &commit, committed.data(), &Events::callback), 0u) << committed.error();
  EXPECT_EQ(read(game.root / "ext/lib/a.txt"), "a from feature\n");
  EXPECT_EQ(read(game.root / "ext/lib/b.txt"), "b from feature\n");
}

}  // namespace
