// Links through drav.h against the gRPC remote: a repository linked into another at a path,
// pinned to a revision, committed, re-pinned to a newer revision, brought back to the first
// revision by sync, listed and removed; and the links that are refused: a path out of the
// working copy, a repository linking itself, and a circle of two repositories.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "../support/remote_fixture.h"
#include "../support/link_world.h"
#include "../support/past_path_limit.h"

namespace {

using namespace remote_fixture;
using link_world::hex;
using link_world::read;
using link_world::world;
using link_world::write;
namespace fs = std::filesystem;

struct LinkChange {
  std::string path, repository, branch, revision;
  std::uint32_t change = 0;
};
struct LinkEntry {
  std::string path, target_path, revision, branch;
  std::uint32_t flags = 0;
};

// The events of one call.
struct Events {
  std::mutex mu;
  std::vector<std::uint32_t> kinds;
  std::vector<std::string> errors;
  std::vector<LinkChange> changes;
  std::vector<LinkEntry> entries;
  std::string committed;
  std::vector<std::string> layers;  // target path and revision of kinds 114 and 115
  std::vector<std::uint64_t> removed;  // counts of kind 116: files, directories, modified
  std::vector<std::string> statuses;  // action and path of kind 152
  std::optional<DravRepositoryStatusCountEventData> counted;  // kind 153
  std::optional<DravRepositoryStatusRevisionEventData> standing;  // kind 151
  std::vector<std::string> instance_branches;  // kind 143: the branch name of each instance

  static void callback(const DravEvent* event, std::uint64_t user_data) {
    auto* self = reinterpret_cast<Events*>(user_data);
    std::lock_guard lock(self->mu);
    const auto& d = event->data;
    if (event->kind != DRAV_EVENT_LOG) self->kinds.push_back(event->kind);
    if (event->kind == DRAV_EVENT_LOG && std::getenv("LINK_TEST_LOG"))
      std::fprintf(stderr, "LOG %u %s: %s\n", d.log.level, text(d.log.target).c_str(), text(d.log.message).c_str());
    switch (event->kind) {
      case DRAV_EVENT_ERROR: self->errors.push_back(text(d.error.message)); break;
      case DRAV_EVENT_LINK_CHANGED:
        self->changes.push_back(LinkChange{text(d.link_change.path), hex(d.link_change.repository, 16),
                                           hex(d.link_change.branch, 16), hex(d.link_change.revision, 32),
                                           d.link_change.change});
        break;
      case DRAV_EVENT_LINK_ENTRY:
        self->entries.push_back(LinkEntry{text(d.link_entry.path), text(d.link_entry.target_path),
                                          hex(d.link_entry.revision, 32), hex(d.link_entry.branch, 16),
                                          d.link_entry.entry_flags});
        break;
      case DRAV_EVENT_LAYER_ADDED:
      case DRAV_EVENT_LAYER_LISTED:
        self->layers.push_back(text(d.layer.target_path) + "@" + hex(d.layer.revision, 32));
        break;
      case DRAV_EVENT_LAYER_REMOVED:
        self->removed = {d.layer_removed.file_count, d.layer_removed.directory_count, d.layer_removed.modified_count};
        break;
      case DRAV_EVENT_STATUS_FILE:
        self->statuses.push_back(std::to_string(d.status_file.action) + " " + text(d.status_file.path));
        break;
      case DRAV_EVENT_STATUS_COUNT: self->counted = d.status_count; break;
      case DRAV_EVENT_STATUS_REVISION: self->standing = d.status_revision; break;
      case DRAV_EVENT_REPOSITORY_INSTANCE: self->instance_branches.push_back(text(d.repository_instance.branch_name)); break;
      case DRAV_EVENT_COMMIT: {
        auto* c = reinterpret_cast<const DravRevisionCommitEventData*>(&d);
        self->committed = hex(c->revision, 32);
        break;
      }
      default: break;
    }
  }
  std::uint64_t data() { return reinterpret_cast<std::uint64_t>(this); }
  bool saw(std::uint32_t kind) {
    std::lock_guard lock(mu);
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  }
  std::string error() {
    std::lock_guard lock(mu);
    return errors.empty() ? std::string() : errors.back();
  }
};

// One working copy of a repository of its own on the remote.
struct Copy : link_world::WorkingCopy {
  using WorkingCopy::WorkingCopy;

  // User paths are read against the process's directory: the tests give them absolute.
  std::string user_path(const std::string& relative) const { return (root / relative).string(); }

  // Stages the whole working tree and commits it; the new revision's hash.
  std::string commit(const std::string& message) {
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
    return e.committed;
  }
  void push() {
    Events e;
    drav_globals_t g = globals();
    DravBranchPushArgs args{};
    EXPECT_EQ(drav_branch_push(&g, &args, e.data(), &Events::callback), 0u) << e.error();
  }
  std::uint32_t link_add(Events& e, const std::string& link, const std::string& link_path, const std::string& pin,
                         const std::string& source = std::string(), bool fixed = false) {
    drav_globals_t g = globals();
    DravLinkAddArgs args{};
    const std::string at = user_path(link_path);
    args.link = str(link);
    args.link_path = str(at);
    args.source_path = str(source);
    args.pin = str(pin);
    args.disable_branching = fixed ? 1 : 0;
    return drav_link_add(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t link_update(Events& e, const std::string& link_path, const std::string& pin) {
    drav_globals_t g = globals();
    DravLinkUpdateArgs args{};
    const std::string at = user_path(link_path);
    args.link_path = str(at);
    args.pin = str(pin);
    return drav_link_update(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t link_remove(Events& e, const std::string& link_path) {
    drav_globals_t g = globals();
    DravLinkRemoveArgs args{};
    const std::string at = user_path(link_path);
    args.link_path = str(at);
    return drav_link_remove(&g, &args, e.data(), &Events::callback);
  }
  std::vector<LinkEntry> links() {
    Events e;
    drav_globals_t g = globals();
    EXPECT_EQ(drav_link_list(&g, nullptr, e.data(), &Events::callback), 0u) << e.error();
    return e.entries;
  }
  std::uint32_t layer_add(Events& e, const std::string& target, const std::string& repository,
                          const std::string& source) {
    drav_globals_t g = globals();
    DravLayerAddArgs args{};
    const std::string at = user_path(target);
    args.target_path = str(at);
    args.source_repository = str(repository);
    args.source_path = str(source);
    return drav_layer_add(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t layer_remove(Events& e, const std::string& target, bool purge = false) {
    drav_globals_t g = globals();
    DravLayerRemoveArgs args{};
    const std::string at = user_path(target);
    args.target_path = str(at);
    args.purge = purge ? 1 : 0;
    return drav_layer_remove(&g, &args, e.data(), &Events::callback);
  }
  // The working-tree changes a status scan reports.
  std::vector<std::string> scanned() {
    Events e;
    drav_globals_t g = globals();
    DravRepositoryStatusArgs args{};
    args.scan = 1;
    EXPECT_EQ(drav_repository_status(&g, &args, e.data(), &Events::callback), 0u) << e.error();
    std::sort(e.statuses.begin(), e.statuses.end());
    return e.statuses;
  }
  std::vector<std::string> layers() {
    Events e;
    drav_globals_t g = globals();
    EXPECT_EQ(drav_layer_list(&g, nullptr, e.data(), &Events::callback), 0u) << e.error();
    return e.layers;
  }
  std::uint32_t sync_to(Events& e, const std::string& revision, bool force = false) {
    drav_globals_t g = globals();
    g.force = force ? 1 : 0;
    DravRevisionSyncArgs args{};
    args.revision = str(revision);
    return drav_revision_sync(&g, &args, e.data(), &Events::callback);
  }
};

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    world();
    static std::atomic<int> made{0};
    n = ++made;
    base = world().remote.dir.path() / ("links" + std::to_string(n));
  }
  std::string url_of(const std::string& name) { return world().remote.url() + "/" + name + std::to_string(n); }
  // A library repository with two pushed revisions; their hashes.
  std::pair<std::string, std::string> make_library(Copy& lib) {
    Events e;
    EXPECT_EQ(lib.create(e), 0u) << e.error();
    write(lib.root / "mesh" / "a.txt", "one");
    write(lib.root / "top.txt", "top");
    const std::string first = lib.commit("first");
    lib.push();
    write(lib.root / "mesh" / "a.txt", "two");
    write(lib.root / "mesh" / "b.txt", "bee");
    const std::string second = lib.commit("second");
    lib.push();
    return {first, second};
  }
  // A game repository with one pushed revision holding its readme.
  void make_game(Copy& game) {
    Events created;
    ASSERT_EQ(game.create(created), 0u) << created.error();
    write(game.root / "readme.txt", "game");
    game.commit("start");
    game.push();
  }
  int n = 0;
  fs::path base;
};

TEST_F(Links, LinkIsPinnedCommittedUpdatedAndFollowsSyncBackToTheOldPin) {
  Copy lib(base / "lib", url_of("lib")), game(base / "game", url_of("game"));
  const auto [first, second] = make_library(lib);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  Events created;
  ASSERT_EQ(game.create(created), 0u) << created.error();
  write(game.root / "readme.txt", "game");
  game.commit("start");

  Events added;
  ASSERT_EQ(game.link_add(added, lib.url, "ext/lib", first, "mesh"), 0u) << added.error();
  ASSERT_EQ(added.changes.size(), 1u);
  EXPECT_EQ(added.changes[0].path, "ext/lib");
  EXPECT_EQ(added.changes[0].revision, first);
  EXPECT_EQ(added.changes[0].change, DRAV_LINK_CHANGE_ADD);
  EXPECT_TRUE(added.saw(DRAV_EVENT_REPOSITORY_CLONE_START));
  EXPECT_TRUE(added.saw(DRAV_EVENT_REPOSITORY_CLONE_DONE));
  EXPECT_EQ(read(game.root / "ext" / "lib" / "a.txt"), "one");
  EXPECT_FALSE(fs::exists(game.root / "ext" / "lib" / "top.txt"));

  auto listed = game.links();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, "ext/lib");
  EXPECT_EQ(listed[0].target_path, "mesh");
  EXPECT_EQ(listed[0].revision, first);

  const std::string pinned_first = game.commit("link the library");
  ASSERT_FALSE(pinned_first.empty());

  Events updated;
  ASSERT_EQ(game.link_update(updated, "ext/lib", second), 0u) << updated.error();
  ASSERT_EQ(updated.changes.size(), 1u);
  EXPECT_EQ(updated.changes[0].revision, second);
  EXPECT_EQ(updated.changes[0].change, DRAV_LINK_CHANGE_UPDATE);
  EXPECT_EQ(read(game.root / "ext" / "lib" / "a.txt"), "two");
  EXPECT_EQ(read(game.root / "ext" / "lib" / "b.txt"), "bee");
  const std::string pinned_second = game.commit("newer library");
  ASSERT_FALSE(pinned_second.empty());
  listed = game.links();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].revision, second);

  // Updating to the pin it has changes nothing and says so with zero branch and revision.
  Events same;
  ASSERT_EQ(game.link_update(same, "ext/lib", second), 0u) << same.error();
  ASSERT_EQ(same.changes.size(), 1u);
  EXPECT_EQ(same.changes[0].revision, std::string(64, '0'));

  // Back to the revision with the first pin: the link's files follow.
  Events synced;
  ASSERT_EQ(game.sync_to(synced, pinned_first), 0u) << synced.error();
  EXPECT_EQ(read(game.root / "ext" / "lib" / "a.txt"), "one");
  EXPECT_FALSE(fs::exists(game.root / "ext" / "lib" / "b.txt"));
  listed = game.links();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].revision, first);

  // A new branch is made in the linked repository too, at the pin: the link, which follows
  // the working copy's branch, finds its latest revision there.
  Events branched;
  drav_globals_t g = game.globals();
  DravBranchCreateArgs create{};
  const std::string feature = "feature";
  create.branch = str(feature);
  ASSERT_EQ(drav_branch_create(&g, &create, branched.data(), &Events::callback), 0u) << branched.error();
  Events followed;
  ASSERT_EQ(game.link_update(followed, "ext/lib", ""), 0u) << followed.error();
  ASSERT_EQ(followed.changes.size(), 1u);
  EXPECT_EQ(followed.changes[0].revision, std::string(64, '0'));
  EXPECT_EQ(read(game.root / "ext" / "lib" / "a.txt"), "one");
}

TEST_F(Links, RemovingAnUncommittedLinkDiscardsItAndACommittedOneStagesItsDeletion) {
  Copy lib(base / "lib", url_of("lib")), game(base / "game", url_of("game"));
  const auto [first, second] = make_library(lib);
  Events created;
  ASSERT_EQ(game.create(created), 0u) << created.error();
  write(game.root / "readme.txt", "game");
  game.commit("start");

  Events added;
  ASSERT_EQ(game.link_add(added, lib.url, "fresh", first), 0u) << added.error();
  EXPECT_EQ(read(game.root / "fresh" / "top.txt"), "top");
  Events removed;
  ASSERT_EQ(game.link_remove(removed, "fresh"), 0u) << removed.error();
  ASSERT_EQ(removed.changes.size(), 1u);
  EXPECT_EQ(removed.changes[0].change, DRAV_LINK_CHANGE_REMOVE);
  EXPECT_EQ(removed.changes[0].revision, std::string(64, '0'));
  EXPECT_TRUE(fs::is_directory(game.root / "fresh"));
  EXPECT_TRUE(fs::is_empty(game.root / "fresh"));
  EXPECT_TRUE(game.links().empty());
  fs::remove(game.root / "fresh");

  Events again;
  ASSERT_EQ(game.link_add(again, lib.url, "kept", second), 0u) << again.error();
  game.commit("keep it");
  // An edit inside the link would be lost with it: refused without the force flag.
  write(game.root / "kept" / "top.txt", "edited");
  Events refused;
  EXPECT_NE(game.link_remove(refused, "kept"), 0u);
  EXPECT_NE(refused.error().find("Link has filesystem changes"), std::string::npos) << refused.error();
  EXPECT_EQ(read(game.root / "kept" / "top.txt"), "edited");
  write(game.root / "kept" / "top.txt", "top");
  Events gone;
  ASSERT_EQ(game.link_remove(gone, "kept"), 0u) << gone.error();
  EXPECT_FALSE(fs::exists(game.root / "kept"));
  EXPECT_TRUE(game.links().empty());
  game.commit("drop it");
  EXPECT_TRUE(game.links().empty());
}

TEST_F(Links, RefusedLinksChangeNothing) {
  Copy lib(base / "lib", url_of("lib")), game(base / "game", url_of("game"));
  const auto [first, second] = make_library(lib);
  Events created;
  ASSERT_EQ(game.create(created), 0u) << created.error();
  write(game.root / "readme.txt", "game");
  write(game.root / "plain" / "x.txt", "x");
  const std::string start = game.commit("start");
  game.push();

  struct Case {
    const char* name;
    std::string link, link_path, source, expected;
  };
  const std::vector<Case> cases = {
      {"path out of the working copy", lib.url, "../outside", "", "invalid path"},
      {"itself", game.url, "self", "", "Invalid link, a link cannot link to itself"},
      {"source path that is a file", lib.url, "file", "top.txt", "Link path must be a directory in the target repository"},
      {"source path that does not exist", lib.url, "none", "nothing/here", "invalid path"},
      {"existing directory with files", lib.url, "plain", "", "Link path already has children"},
      {"unparsable URL", "grpcs://", "bad", "", "Invalid repository URL or ID"},
      {"repository the server does not have", world().remote.url() + "/nobody" + std::to_string(n), "nobody", "",
       "Not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events e;
    EXPECT_NE(game.link_add(e, c.link, c.link_path, first, c.source), 0u);
    EXPECT_NE(e.error().find(c.expected), std::string::npos) << e.error();
    EXPECT_TRUE(e.changes.empty());
  }
  EXPECT_FALSE(fs::exists(base / "outside"));
  EXPECT_TRUE(game.links().empty());

  // Updating or removing what is not a link.
  for (const std::string& path : {std::string("plain"), std::string("missing")}) {
    SCOPED_TRACE(path);
    Events u, r;
    EXPECT_NE(game.link_update(u, path, first), 0u);
    EXPECT_NE(game.link_remove(r, path), 0u);
    EXPECT_FALSE(u.error().empty());
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_EQ(read(game.root / "plain" / "x.txt"), "x");

  // A circle: the library links the game, so the game cannot link the library.
  Events back;
  ASSERT_EQ(lib.link_add(back, game.url, "game", start), 0u) << back.error();
  const std::string circular = lib.commit("link the game");
  lib.push();
  Events circle;
  EXPECT_NE(game.link_add(circle, lib.url, "lib", circular), 0u);
  EXPECT_NE(circle.error().find("Invalid link, a link cannot link to itself"), std::string::npos) << circle.error();
  EXPECT_TRUE(circle.changes.empty());
  EXPECT_FALSE(fs::exists(game.root / "lib"));
  EXPECT_TRUE(game.links().empty());
}

// The status of a working copy with a layer: the count takes in the layer's tree where it
// shows, and the staged report gives the layer's own staged changes at their paths here, also
// when the working copy itself has nothing staged.
TEST_F(Links, StatusCountsALayerAndReportsItsStagedChanges) {
  Copy lib(base / "lib", url_of("lib")), game(base / "game", url_of("game"));
  Events e;
  ASSERT_EQ(lib.create(e), 0u) << e.error();
  write(lib.root / "assets" / "a.txt", "one");
  write(lib.root / "assets" / "deep" / "b.txt", "bee");
  write(lib.root / "other.txt", "other");
  lib.commit("first");
  lib.push();
  ASSERT_NO_FATAL_FAILURE(make_game(game));
  Events added;
  ASSERT_EQ(game.layer_add(added, "assets", "lib" + std::to_string(n), "assets"), 0u) << added.error();

  const auto status = [&game](const std::vector<std::string>& relative, bool staged) {
    Events seen;
    drav_globals_t g = game.globals();
    std::vector<std::string> absolute;
    for (const std::string& path : relative) absolute.push_back(game.user_path(path));
    std::vector<DravString> list;
    for (const std::string& path : absolute) list.push_back(str(path));
    DravRepositoryStatusArgs args{};
    args.staged = staged ? 1 : 0;
    args.count = 1;
    args.paths = DravStringArray{list.data(), list.size()};
    EXPECT_EQ(drav_repository_status(&g, &args, seen.data(), &Events::callback), 0u) << seen.error();
    std::sort(seen.statuses.begin(), seen.statuses.end());
    return std::make_pair(seen.counted.value_or(DravRepositoryStatusCountEventData{}), seen.statuses);
  };
  // The layer's folder, the folder in it and its two files are counted with the working copy's
  // own file, for the whole tree and for a path inside the layer.
  const auto [whole, none] = status({}, false);
  EXPECT_EQ(whole.files, 3u);
  EXPECT_EQ(whole.directories, 2u);
  const auto [inside, nothing] = status({"assets/deep"}, false);
  EXPECT_EQ(inside.files, 1u);
  EXPECT_EQ(inside.directories, 1u);

  // An edit inside the layer, staged: it lands in the layer's state, and staged status reports
  // it where the layer shows it.
  write(game.root / "assets" / "a.txt", "edited");
  Events staged;
  drav_globals_t g = game.globals();
  std::vector<DravString> paths = {str(game.path)};
  DravFileStageArgs stage{};
  stage.paths = DravStringArray{paths.data(), paths.size()};
  stage.scan = 1;
  ASSERT_EQ(drav_file_stage(&g, &stage, staged.data(), &Events::callback), 0u) << staged.error();
  EXPECT_EQ(status({}, true).second, std::vector<std::string>{"0 assets/a.txt"});
  EXPECT_EQ(status({"assets"}, true).second, std::vector<std::string>{"0 assets/a.txt"});
  EXPECT_TRUE(status({"readme.txt"}, true).second.empty());
}

// With only a layer staged, the revision record says something is staged: its staged revision
// is the working copy's own (the staged state is the current one). A scan that then finds an
// edit of the working copy's own keeps what it found as a staged state made on the current
// revision, from which the edit is staged and committed on top of it.
TEST_F(Links, ALayerStagedAloneShowsInTheRevisionRecordAndAScanStagesOnTheCurrentRevision) {
  Copy lib(base / "lib", url_of("lib")), game(base / "game", url_of("game"));
  Events e;
  ASSERT_EQ(lib.create(e), 0u) << e.error();
  write(lib.root / "assets" / "a.txt", "one");
  lib.commit("first");
  lib.push();
  Events created;
  ASSERT_EQ(game.create(created), 0u) << created.error();
  write(game.root / "readme.txt", "game");
  const std::string start = game.commit("start");
  game.push();
  Events added;
  ASSERT_EQ(game.layer_add(added, "assets", "lib" + std::to_string(n), "assets"), 0u) << added.error();

  const auto standing = [&game](bool scan) {
    Events seen;
    drav_globals_t g = game.globals();
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    args.scan = scan ? 1 : 0;
    EXPECT_EQ(drav_repository_status(&g, &args, seen.data(), &Events::callback), 0u) << seen.error();
    EXPECT_TRUE(seen.standing.has_value());
    return seen.standing.value_or(DravRepositoryStatusRevisionEventData{});
  };
  const std::string zero(64, '0');
  EXPECT_EQ(hex(standing(false).revision_staged, 32), zero) << "nothing is staged yet";

  write(game.root / "assets" / "a.txt", "edited");
  Events staged;
  drav_globals_t g = game.globals();
  const std::string layer_folder = game.user_path("assets");
  std::vector<DravString> paths = {str(layer_folder)};
  DravFileStageArgs stage{};
  stage.paths = DravStringArray{paths.data(), paths.size()};
  stage.scan = 1;
  ASSERT_EQ(drav_file_stage(&g, &stage, staged.data(), &Events::callback), 0u) << staged.error();
  const DravRepositoryStatusRevisionEventData layered = standing(false);
  EXPECT_EQ(hex(layered.revision, 32), start);
  EXPECT_EQ(hex(layered.revision_staged, 32), start) << "the layer's staged change is not seen in the record";

  // The scan's finding is kept as a staged state of the working copy's own, made on the
  // current revision; staged and committed, the edit and the layer follow the current revision.
  write(game.root / "readme.txt", "game, edited");
  (void)standing(true);
  const DravRepositoryStatusRevisionEventData scanned = standing(false);
  EXPECT_EQ(hex(scanned.revision, 32), start);
  EXPECT_NE(hex(scanned.revision_staged, 32), zero);
  EXPECT_NE(hex(scanned.revision_staged, 32), start);
  EXPECT_EQ(hex(scanned.revision_merged, 32), zero);
  const std::string own_file = game.user_path("readme.txt");
  paths = {str(own_file)};
  stage.paths = DravStringArray{paths.data(), paths.size()};
  ASSERT_EQ(drav_file_stage(&g, &stage, staged.data(), &Events::callback), 0u) << staged.error();
  Events committed;
  const std::string message = "both";
  DravRevisionCommitArgs commit{};
  commit.message = str(message);
  ASSERT_EQ(drav_revision_commit(&g, &commit, committed.data(), &Events::callback), 0u) << committed.error();
  const DravRepositoryStatusRevisionEventData after = standing(false);
  EXPECT_NE(hex(after.revision, 32), start);
  EXPECT_EQ(after.revision_number, layered.revision_number + 1);
  EXPECT_EQ(hex(after.revision_staged, 32), zero);
}

// The instance listing names a branch its store holds no record of as the remote names it;
// offline, when the remote fails the question or when it does not answer within the
// listing's bound, the listing still completes with the name the store gave (none).
TEST_F(Links, InstanceListingAsksTheRemoteForABranchNameTheStoreLacks) {
  Copy first(base / "first", url_of("shared")), second(base / "second", url_of("shared"));
  Events e;
  ASSERT_EQ(first.create(e), 0u) << e.error();
  write(first.root / "readme.txt", "first");
  first.commit("first");
  first.push();
  Events cloned;
  drav_globals_t g2 = second.globals();
  DravRepositoryCloneArgs clone{};
  clone.repository_url = str(second.url);
  ASSERT_EQ(drav_repository_clone(&g2, &clone, cloned.data(), &Events::callback), 0u) << cloned.error();
  const std::string id = "7e57b4a2c0de4f00a1b2c3d4e5f60718";
  const std::string name = "feature";
  DravBranchCreateArgs branch{};
  branch.branch = str(name);
  branch.id = str(id);
  Events made;
  ASSERT_EQ(drav_branch_create(&g2, &branch, made.data(), &Events::callback), 0u) << made.error();
  write(second.root / "f.txt", "on feature");
  second.commit("on feature");
  second.push();
  const std::string command = std::string(ANCHOR_BRANCH_PATH) + " '" + first.path + "' " + id;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  const auto listed = [&first](bool offline) {
    Events seen;
    drav_globals_t g = first.globals();
    g.offline = offline ? 1 : 0;
    EXPECT_EQ(drav_repository_instance_list(&g, nullptr, seen.data(), &Events::callback), 0u) << seen.error();
    return seen.instance_branches;
  };
  EXPECT_EQ(listed(false), std::vector<std::string>{"feature"});
  EXPECT_EQ(listed(true), std::vector<std::string>{""});
  world().remote.fail_next("BranchGet", 9);
  EXPECT_EQ(listed(false), std::vector<std::string>{""});
  // A remote that answers long after the listing's bound: the listing does not wait for it.
  world().remote.command("delay BranchGet 9000");
  EXPECT_EQ(listed(false), std::vector<std::string>{""});
  world().remote.command("calm");
}

TEST_F(Links, LayerIsAddedSynchronisedWithItsRepositoryAndRemoved) {
  Copy lib(base / "lib", url_of("lib")), game(base / "game", url_of("game"));
  Events e;
  ASSERT_EQ(lib.create(e), 0u) << e.error();
  write(lib.root / "assets" / "a.txt", "one");
  write(lib.root / "other.txt", "other");
  const std::string first = lib.commit("first");
  lib.push();
  ASSERT_NO_FATAL_FAILURE(make_game(game));

  const std::string name = "lib" + std::to_string(n);
  Events added;
  ASSERT_EQ(game.layer_add(added, "assets", name, "assets"), 0u) << added.error();
  EXPECT_EQ(added.layers, std::vector<std::string>{"assets@" + first});
  EXPECT_EQ(read(game.root / "assets" / "a.txt"), "one");
  EXPECT_FALSE(fs::exists(game.root / "other.txt"));
  EXPECT_EQ(game.layers(), std::vector<std::string>{"assets@" + first});

  // The same repository at the same place again is refused and leaves one entry.
  Events twice;
  EXPECT_NE(game.layer_add(twice, "assets", name, "assets"), 0u);
  EXPECT_FALSE(twice.error().empty());
  EXPECT_EQ(game.layers().size(), 1u);

  // The layer's repository moves on; synchronising the parent brings the layer along.
  write(lib.root / "assets" / "a.txt", "two");
  write(lib.root / "assets" / "deep" / "b.txt", "bee");
  const std::string second = lib.commit("second");
  lib.push();
  Events synced;
  ASSERT_EQ(game.sync_to(synced, std::string(), true), 0u) << synced.error();
  EXPECT_EQ(read(game.root / "assets" / "a.txt"), "two");
  EXPECT_EQ(read(game.root / "assets" / "deep" / "b.txt"), "bee");
  EXPECT_EQ(game.layers(), std::vector<std::string>{"assets@" + second});

  // The layer's files are compared with the layer's own state: unchanged ones are not
  // reported, an edited one is a modification of the layer's file, not a new file.
  EXPECT_EQ(game.scanned(), std::vector<std::string>{});
  // A local edit refuses the removal and keeps everything.
  write(game.root / "assets" / "a.txt", "edited");
  EXPECT_EQ(game.scanned(), std::vector<std::string>{"0 assets/a.txt"});
  Events refused;
  EXPECT_NE(game.layer_remove(refused, "assets"), 0u);
  EXPECT_NE(refused.error().find("Local modifications"), std::string::npos) << refused.error();
  EXPECT_EQ(read(game.root / "assets" / "a.txt"), "edited");
  EXPECT_EQ(game.layers().size(), 1u);

  // Without the edit it goes, keeping a file the layer does not hold and its directory.
  write(game.root / "assets" / "a.txt", "two");
  write(game.root / "assets" / "mine.txt", "mine");
  Events removed;
  ASSERT_EQ(game.layer_remove(removed, "assets"), 0u) << removed.error();
  EXPECT_EQ(removed.removed, (std::vector<std::uint64_t>{2, 1, 0}));
  EXPECT_FALSE(fs::exists(game.root / "assets" / "a.txt"));
  EXPECT_FALSE(fs::exists(game.root / "assets" / "deep"));
  EXPECT_EQ(read(game.root / "assets" / "mine.txt"), "mine");
  EXPECT_TRUE(game.layers().empty());
  Events missing;
  EXPECT_NE(game.layer_remove(missing, "assets"), 0u);
  EXPECT_FALSE(missing.error().empty());
}

// A layer's empty file is compared with the layer's empty content like any other file with its
// bytes: left empty it lets the layer go, as status shows it unchanged; given bytes it is an
// edit that keeps the layer, as is a layer's file with bytes emptied on disk.
TEST_F(Links, ALayerHoldingAnEmptyFileIsRemovedUnlessOneOfItsFilesChanged) {
  Copy lib(base / "lib", url_of("lib")), game(base / "game", url_of("game"));
  Events e;
  ASSERT_EQ(lib.create(e), 0u) << e.error();
  write(lib.root / "assets" / "empty.txt", "");
  write(lib.root / "assets" / "full.txt", "full");
  lib.commit("first");
  lib.push();
  ASSERT_NO_FATAL_FAILURE(make_game(game));

  const struct {
    const char *name;
    const char *empty;  // what assets/empty.txt holds at the removal
    const char *full;   // what assets/full.txt holds at the removal
    bool refused;
  } cases[] = {
      {"both as the layer holds them", "", "full", false},
      {"the empty file given bytes", "now some", "full", true},
      {"the other file emptied", "", "", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Events added;
    ASSERT_EQ(game.layer_add(added, "assets", "lib" + std::to_string(n), "assets"), 0u) << added.error();
    ASSERT_TRUE(fs::exists(game.root / "assets" / "empty.txt"));
    EXPECT_EQ(read(game.root / "assets" / "full.txt"), "full");
    EXPECT_EQ(game.scanned(), std::vector<std::string>{});
    write(game.root / "assets" / "empty.txt", c.empty);
    write(game.root / "assets" / "full.txt", c.full);
    Events removing;
    const std::uint32_t rc = game.layer_remove(removing, "assets");
    if (c.refused) {
      EXPECT_NE(rc, 0u);
      EXPECT_NE(removing.error().find("Local modifications"), std::string::npos) << removing.error();
      EXPECT_EQ(read(game.root / "assets" / "empty.txt"), c.empty);
      EXPECT_EQ(read(game.root / "assets" / "full.txt"), c.full);
      EXPECT_EQ(game.layers().size(), 1u);
      write(game.root / "assets" / "empty.txt", "");
      write(game.root / "assets" / "full.txt", "full");
      Events removed;
      ASSERT_EQ(game.layer_remove(removed, "assets"), 0u) << removed.error();
    } else {
      EXPECT_EQ(rc, 0u) << removing.error();
      EXPECT_EQ(removing.removed, (std::vector<std::uint64_t>{2, 0, 0}));
    }
    EXPECT_FALSE(fs::exists(game.root / "assets" / "empty.txt"));
    EXPECT_FALSE(fs::exists(game.root / "assets" / "full.txt"));
    EXPECT_TRUE(game.layers().empty());
  }
}

// A link placed deeper than the longest path one system call takes: its files are written,
// moved to another pin and taken away again through the folders above them, and an edit in it
// keeps it, as higher in the tree.
TEST_F(Links, ALinkDeeperThanTheLongestPathIsAddedUpdatedAndRemoved) {
  Copy lib(base / "lib", url_of("lib")), game(base / "game", url_of("game"));
  const auto [first, second] = make_library(lib);
  Events created;
  ASSERT_EQ(game.create(created), 0u) << created.error();
  write(game.root / "readme.txt", "game");
  game.commit("start");
  drav_test_support::FoldersPastThePathLimit deep(game.root, 4200);
  deep.write("keep.txt", "beside the link");
  game.commit("deep");
  const std::string at = deep.relative() + "lib";

  Events added;
  ASSERT_EQ(game.link_add(added, lib.url, at, first, "mesh"), 0u) << added.error();
  EXPECT_EQ(deep.read("lib/a.txt"), "one");
  game.commit("link the library");
  Events updated;
  ASSERT_EQ(game.link_update(updated, at, second), 0u) << updated.error();
  EXPECT_EQ(deep.read("lib/a.txt"), "two");
  EXPECT_EQ(deep.read("lib/b.txt"), "bee");
  game.commit("newer library");
  EXPECT_TRUE(game.scanned().empty());
  deep.write("lib/a.txt", "edited in the link");
  Events kept;
  EXPECT_NE(game.link_remove(kept, at), 0u);
  EXPECT_NE(kept.error().find("Link has filesystem changes"), std::string::npos) << kept.error();
  EXPECT_EQ(deep.read("lib/a.txt"), "edited in the link");
  deep.write("lib/a.txt", "two");
  Events removed;
  ASSERT_EQ(game.link_remove(removed, at), 0u) << removed.error();
  EXPECT_EQ(deep.read("lib/a.txt"), "(absent)");
  EXPECT_EQ(deep.read("keep.txt"), "beside the link");
}

// A layer placed deeper than the longest path one system call takes: its files are written
// there and taken away again with it.
TEST_F(Links, ALayerDeeperThanTheLongestPathIsAddedAndRemoved) {
  Copy lib(base / "lib", url_of("lib")), game(base / "game", url_of("game"));
  Events e;
  ASSERT_EQ(lib.create(e), 0u) << e.error();
  write(lib.root / "assets" / "a.txt", "one");
  write(lib.root / "assets" / "inner" / "b.txt", "bee");
  lib.commit("first");
  lib.push();
  Events created;
  ASSERT_EQ(game.create(created), 0u) << created.error();
  write(game.root / "readme.txt", "game");
  game.commit("start");
  drav_test_support::FoldersPastThePathLimit deep(game.root, 4200);
  deep.write("keep.txt", "beside the layer");
  game.commit("deep");
  game.push();
  const std::string at = deep.relative() + "assets";

  for (const bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "purged" : "removed file by file");
    Events added;
    ASSERT_EQ(game.layer_add(added, at, "lib" + std::to_string(n), "assets"), 0u) << added.error();
    EXPECT_EQ(deep.read("assets/a.txt"), "one");
    EXPECT_EQ(deep.read("assets/inner/b.txt"), "bee");
    Events removed;
    ASSERT_EQ(game.layer_remove(removed, at, purge), 0u) << removed.error();
    EXPECT_EQ(deep.read("assets/a.txt"), "(absent)");
    EXPECT_EQ(deep.read("assets/inner/b.txt"), "(absent)");
    EXPECT_EQ(deep.read("keep.txt"), "beside the layer");
  }
}

}  // namespace
