// Changing files inside a link through drav.h against the gRPC remote: a file edited in the
// linked directory is staged into the linked repository's state, seen staged by the status,
// unstaged again, and committed, after which a fresh clone of the working copy's repository
// finds the edit inside its link.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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

struct StatusFile {
  std::string path;
  bool staged = false;
  bool dirty = false;
  std::string from;  // the earlier path of a staged move
  std::uint16_t action = 0;
};

// The events of one call.
struct Events {
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<StatusFile> files;
  std::vector<std::string> commits;  // repository id and revision of every kind 159
  std::vector<std::string> metadata;  // string values of kind 3
  std::vector<std::string> staged_states;  // repository id of every kind 106
  std::vector<std::uint64_t> stage_totals;  // total of every kind 105
  std::vector<std::string> layers;  // repository id of every kind 114
  std::map<std::string, std::string> layer_revisions;  // target path to current revision, of kind 115

  static void callback(const DravEvent* event, std::uint64_t user_data) {
    auto* self = reinterpret_cast<Events*>(user_data);
    std::lock_guard lock(self->mu);
    const auto& d = event->data;
    if (event->kind == DRAV_EVENT_LOG && std::getenv("LINK_TEST_LOG"))
      std::fprintf(stderr, "LOG %u %s: %s\n", d.log.level, text(d.log.target).c_str(), text(d.log.message).c_str());
    if (event->kind == DRAV_EVENT_ERROR) self->errors.push_back(text(d.error.message));
    if (event->kind == DRAV_EVENT_STATUS_FILE) {
      auto* f = reinterpret_cast<const DravRepositoryStatusFileEventData*>(&d);
      self->files.push_back(StatusFile{text(f->path), f->is_staged != 0, f->is_dirty != 0,
                                       f->from_path.ptr ? text(f->from_path) : std::string(), f->action});
    }
    if (event->kind == DRAV_EVENT_STAGE_STATE) self->staged_states.push_back(hex(d.stage_state.repository, 16));
    if (event->kind == DRAV_EVENT_STAGE_END) self->stage_totals.push_back(d.stage_count.total);
    if (event->kind == DRAV_EVENT_LAYER_ADDED) {
      auto* l = reinterpret_cast<const DravLayerAddEventData*>(&d);
      self->layers.push_back(hex(l->repository, 16));
    }
    if (event->kind == DRAV_EVENT_LAYER_LISTED) {
      auto* l = reinterpret_cast<const DravLayerAddEventData*>(&d);
      self->layer_revisions[text(l->target_path)] = hex(l->revision, 32);
    }
    if (event->kind == DRAV_EVENT_METADATA) {
      auto* m = reinterpret_cast<const DravMetadataEventData*>(&d);
      if (m->value_type == DRAV_METADATA_VALUE_STRING) self->metadata.push_back(text(m->value.string));
    }
    if (event->kind == DRAV_EVENT_COMMIT) {
      auto* c = reinterpret_cast<const DravRevisionCommitEventData*>(&d);
      self->commits.push_back(hex(c->repository_id, 16) + "@" + hex(c->revision, 32));
    }
  }
  std::uint64_t data() { return reinterpret_cast<std::uint64_t>(this); }
  std::string error() {
    std::lock_guard lock(mu);
    return errors.empty() ? std::string() : errors.back();
  }
  std::string last_revision() {
    std::lock_guard lock(mu);
    return commits.empty() ? std::string() : commits.back().substr(33);
  }
};

// One working copy.
struct Copy : link_world::WorkingCopy {
  using WorkingCopy::WorkingCopy;

  std::uint32_t clone(Events& e, const std::string& revision) {
    fs::create_directories(root);
    drav_globals_t g = globals();
    DravRepositoryCloneArgs args{};
    args.repository_url = str(url);
    args.revision = str(revision);
    return drav_repository_clone(&g, &args, e.data(), &Events::callback);
  }
  // The paths are relative to the working copy; the tests give the library absolute ones,
  // held here while the call reads them.
  struct AbsolutePaths {
    AbsolutePaths(const fs::path& root, const std::vector<std::string>& relative) {
      for (const auto& r : relative) absolute.push_back((root / r).string());
      for (const auto& a : absolute) views.push_back(str(a));
    }
    DravStringArray array() const { return DravStringArray{views.data(), views.size()}; }
    std::vector<std::string> absolute;
    std::vector<DravString> views;
  };
  std::uint32_t stage(Events& e, const std::vector<std::string>& relative, bool scan = false) {
    const AbsolutePaths paths(root, relative);
    drav_globals_t g = globals();
    DravFileStageArgs args{};
    args.paths = paths.array();
    args.scan = scan ? 1 : 0;
    return drav_file_stage(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t unstage(Events& e, const std::vector<std::string>& relative) {
    const AbsolutePaths paths(root, relative);
    drav_globals_t g = globals();
    DravFileUnstageArgs args{};
    args.paths = paths.array();
    return drav_file_unstage(&g, &args, e.data(), &Events::callback);
  }
  // A move the test already made on disk, recorded as staged or as dirty.
  template <class Args, class Call>
  std::uint32_t move_call(Events& e, const std::string& from, const std::string& to, Call call) {
    const std::string a = (root / from).string(), b = (root / to).string();
    drav_globals_t g = globals();
    Args args{};
    args.from_path = str(a);
    args.to_path = str(b);
    return call(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t stage_move(Events& e, const std::string& from, const std::string& to) {
    return move_call<DravFileStageMoveArgs>(e, from, to, drav_file_stage_move);
  }
  std::uint32_t dirty_move(Events& e, const std::string& from, const std::string& to) {
    return move_call<DravFileDirtyMoveArgs>(e, from, to, drav_file_dirty_move);
  }
  std::uint32_t stage_merge(Events& e, const std::vector<std::string>& relative) {
    const AbsolutePaths paths(root, relative);
    drav_globals_t g = globals();
    DravFileStageMergeArgs args{};
    args.paths = paths.array();
    return drav_file_stage_merge(&g, &args, e.data(), &Events::callback);
  }
  // Shows `source` of the repository named `repository` at `target`; the layer repository's id.
  std::string layer_add(const std::string& target, const std::string& repository, const std::string& source) {
    Events added;
    drav_globals_t g = globals();
    DravLayerAddArgs args{};
    const std::string at = (root / target).string();
    args.target_path = str(at);
    args.source_repository = str(repository);
    args.source_path = str(source);
    EXPECT_EQ(drav_layer_add(&g, &args, added.data(), &Events::callback), 0u) << added.error();
    return added.layers.empty() ? std::string() : added.layers.back();
  }
  std::uint32_t dirty(Events& e, const std::vector<std::string>& relative) {
    const AbsolutePaths paths(root, relative);
    drav_globals_t g = globals();
    DravFileDirtyArgs args{};
    args.paths = paths.array();
    return drav_file_dirty(&g, &args, e.data(), &Events::callback);
  }
  // The current revision that "layer.toml" records for the layer at `target`.
  std::string layer_revision(const std::string& target) {
    Events e;
    drav_globals_t g = globals();
    EXPECT_EQ(drav_layer_list(&g, nullptr, e.data(), &Events::callback), 0u) << e.error();
    std::lock_guard lock(e.mu);
    const auto found = e.layer_revisions.find(target);
    return found == e.layer_revisions.end() ? std::string() : found->second;
  }
  // Every path the staged status lists as staged.
  std::vector<std::string> staged_paths() {
    Events e;
    drav_globals_t g = globals();
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    EXPECT_EQ(drav_repository_status(&g, &args, e.data(), &Events::callback), 0u) << e.error();
    std::vector<std::string> out;
    for (const auto& f : e.files)
      if (f.staged) out.push_back(f.path);
    return out;
  }
  std::uint32_t commit_layer(Events& e, const std::string& layer, const std::string& message) {
    drav_globals_t g = globals();
    DravRevisionCommitArgs args{};
    args.message = str(message);
    args.layer = str(layer);
    return drav_revision_commit(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t commit(Events& e, const std::string& message, const std::string& link = std::string(),
                       const std::vector<std::pair<std::string, std::string>>& link_messages = {},
                       bool force = false) {
    drav_globals_t g = globals();
    g.force = force ? 1 : 0;
    DravRevisionCommitArgs args{};
    args.message = str(message);
    args.link = str(link);
    std::vector<DravString> paths, messages;
    for (const auto& [path, text] : link_messages) {
      paths.push_back(str(path));
      messages.push_back(str(text));
    }
    args.link_paths = DravStringArray{paths.data(), paths.size()};
    args.link_messages = DravStringArray{messages.data(), messages.size()};
    return drav_revision_commit(&g, &args, e.data(), &Events::callback);
  }
  // The text of `key` in the current revision's metadata.
  std::string revision_metadata(const std::string& key) {
    Events e;
    drav_globals_t g = globals();
    DravRevisionMetadataGetArgs args{};
    args.key = str(key);
    EXPECT_EQ(drav_revision_metadata_get(&g, &args, e.data(), &Events::callback), 0u) << e.error();
    std::lock_guard lock(e.mu);
    return e.metadata.empty() ? std::string() : e.metadata.back();
  }
  // Stages the whole tree and commits it; the new revision.
  std::string commit_all(const std::string& message) {
    Events e;
    EXPECT_EQ(stage(e, {""}, true), 0u) << e.error();
    EXPECT_EQ(commit(e, message), 0u) << e.error();
    return e.last_revision();
  }
  void push() {
    Events e;
    drav_globals_t g = globals();
    DravBranchPushArgs args{};
    EXPECT_EQ(drav_branch_push(&g, &args, e.data(), &Events::callback), 0u) << e.error();
  }
  std::uint32_t link_add(Events& e, const std::string& link, const std::string& link_path, const std::string& pin,
                         const std::string& source) {
    drav_globals_t g = globals();
    DravLinkAddArgs args{};
    const std::string at = (root / link_path).string();
    args.link = str(link);
    args.link_path = str(at);
    args.source_path = str(source);
    args.pin = str(pin);
    return drav_link_add(&g, &args, e.data(), &Events::callback);
  }
  // The staged status: whether `path` is listed, and staged.
  std::optional<StatusFile> status_of(const std::string& path) {
    Events e;
    drav_globals_t g = globals();
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    EXPECT_EQ(drav_repository_status(&g, &args, e.data(), &Events::callback), 0u) << e.error();
    for (const auto& f : e.files)
      if (f.path == path) return f;
    return std::nullopt;
  }
};

class LinkEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    world();
    static std::atomic<int> made{0};
    n = ++made;
    base = world().remote.dir.path() / ("edits" + std::to_string(n));
  }
  std::string url_of(const std::string& name) { return world().remote.url() + "/" + name + std::to_string(n); }
  int n = 0;
  fs::path base;
};

TEST_F(LinkEdits, FileInsideALinkIsStagedUnstagedAndCommitted) {
  Copy lib(base / "lib", url_of("lib")), game(base / "game", url_of("game"));
  Events made;
  ASSERT_EQ(lib.create(made), 0u) << made.error();
  write(lib.root / "mesh" / "a.txt", "one");
  write(lib.root / "mesh" / "keep.txt", "keep");
  write(lib.root / "top.txt", "top");
  const std::string first = lib.commit_all("first");
  ASSERT_FALSE(first.empty());
  lib.push();

  ASSERT_EQ(game.create(made), 0u) << made.error();
  write(game.root / "readme.txt", "game");
  game.commit_all("start");
  Events linked;
  ASSERT_EQ(game.link_add(linked, lib.url, "ext/lib", first, "mesh"), 0u) << linked.error();
  game.commit_all("link the library");
  ASSERT_EQ(read(game.root / "ext" / "lib" / "a.txt"), "one");

  // An edit inside the link is staged into the linked repository's state.
  write(game.root / "ext" / "lib" / "a.txt", "edited");
  write(game.root / "ext" / "lib" / "new.txt", "new");
  Events staged;
  ASSERT_EQ(game.stage(staged, {"ext/lib/a.txt", "ext/lib/new.txt"}), 0u) << staged.error();
  auto seen = game.status_of("ext/lib/a.txt");
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->staged);
  seen = game.status_of("ext/lib/new.txt");
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->staged);
  EXPECT_FALSE(game.status_of("ext/lib/keep.txt").has_value());

  // Unstaged again, the edit is no longer staged; the other path stays staged.
  Events unstaged;
  ASSERT_EQ(game.unstage(unstaged, {"ext/lib/a.txt"}), 0u) << unstaged.error();
  seen = game.status_of("ext/lib/a.txt");
  EXPECT_TRUE(!seen.has_value() || !seen->staged);
  seen = game.status_of("ext/lib/new.txt");
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->staged);
  EXPECT_EQ(read(game.root / "ext" / "lib" / "a.txt"), "edited");

  // The commit makes the linked repository's next revision of what is staged inside the link
  // (the unstaged edit stays out of it) and pins the link to that revision.
  Events committed;
  ASSERT_EQ(game.commit(committed, "edit inside the library", "", {{"ext/lib", "the library's own message"}}), 0u)
      << committed.error();
  ASSERT_EQ(committed.commits.size(), 2u);
  const std::string lib_revision = committed.commits[0].substr(33);
  const std::string game_revision = committed.last_revision();
  EXPECT_NE(lib_revision, first);
  EXPECT_FALSE(game.status_of("ext/lib/new.txt").has_value());
  game.push();

  // A fresh clone of the working copy's revision realizes the link at its new pin.
  Copy fresh(base / "fresh", game.url);
  Events cloned;
  ASSERT_EQ(fresh.clone(cloned, game_revision), 0u) << cloned.error();
  EXPECT_EQ(read(fresh.root / "ext" / "lib" / "new.txt"), "new");
  EXPECT_EQ(read(fresh.root / "ext" / "lib" / "a.txt"), "one");
  EXPECT_EQ(read(fresh.root / "ext" / "lib" / "keep.txt"), "keep");

  // The library itself, cloned at its new revision, has the file committed through the link.
  Copy library(base / "library", lib.url);
  ASSERT_EQ(library.clone(cloned, lib_revision), 0u) << cloned.error();
  EXPECT_EQ(read(library.root / "mesh" / "new.txt"), "new");
  EXPECT_EQ(read(library.root / "top.txt"), "top");
  // The link's revision carries the message given for its path, the working copy's its own.
  EXPECT_EQ(library.revision_metadata("message"), "the library's own message");
  EXPECT_EQ(fresh.revision_metadata("message"), "edit inside the library");
}

TEST_F(LinkEdits, ALinkIsCommittedOnItsOwnAndTheWorkingCopyRecordsThePinLater) {
  Copy lib(base / "lib", url_of("lib")), game(base / "game", url_of("game"));
  Events made;
  ASSERT_EQ(lib.create(made), 0u) << made.error();
  write(lib.root / "a.txt", "one");
  const std::string first = lib.commit_all("first");
  lib.push();
  ASSERT_EQ(game.create(made), 0u) << made.error();
  write(game.root / "readme.txt", "game");
  game.commit_all("start");
  Events linked;
  ASSERT_EQ(game.link_add(linked, lib.url, "lib", first, ""), 0u) << linked.error();
  const std::string pinned = game.commit_all("link the library");

  // With nothing staged there is nothing to commit in the link either.
  {
    Events refused;
    EXPECT_EQ(game.commit(refused, "refused", "lib"), 1u);
    EXPECT_EQ(refused.error(), "Nothing staged for commit");
  }
  // Layers are not links: a path that is no layer's target is refused as such.
  {
    Events refused;
    drav_globals_t g = game.globals();
    DravRevisionCommitArgs args{};
    const std::string message = "layer", layer = "lib";
    args.message = str(message);
    args.layer = str(layer);
    EXPECT_EQ(drav_revision_commit(&g, &args, refused.data(), &Events::callback), 1u);
    EXPECT_EQ(refused.error(), "Path is not a layer: lib");
  }

  write(game.root / "lib" / "a.txt", "two");
  Events staged;
  ASSERT_EQ(game.stage(staged, {"lib/a.txt"}), 0u) << staged.error();
  // Paths that name no link are refused, the staged edit kept.
  struct Refusal {
    std::string link;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"readme.txt", "Path is not a link: readme.txt"},
      {"missing", "Link not found at path: missing"},
  };
  for (const Refusal& r : refusals) {
    Events refused;
    EXPECT_EQ(game.commit(refused, "refused", r.link), 1u) << r.link;
    EXPECT_EQ(refused.error(), r.error) << r.link;
  }
  Events committed;
  ASSERT_EQ(game.commit(committed, "library only", "lib"), 0u) << committed.error();
  ASSERT_EQ(committed.commits.size(), 1u);
  const std::string lib_revision = committed.last_revision();
  EXPECT_NE(lib_revision, first);
  // The library's revision is made; the working copy has only the new pin staged, which its
  // own next commit records.
  EXPECT_FALSE(game.status_of("lib/a.txt").has_value());
  Events recorded;
  ASSERT_EQ(game.commit(recorded, "record the pin"), 0u) << recorded.error();
  ASSERT_EQ(recorded.commits.size(), 1u);
  EXPECT_NE(recorded.last_revision(), pinned);
  game.push();

  Copy fresh(base / "fresh", game.url);
  Events cloned;
  ASSERT_EQ(fresh.clone(cloned, recorded.last_revision()), 0u) << cloned.error();
  EXPECT_EQ(read(fresh.root / "lib" / "a.txt"), "two");
}

TEST_F(LinkEdits, ALayerCommitNamesALayerWithSomethingStaged) {
  Copy lib(base / "lib", url_of("lib")), game(base / "game", url_of("game"));
  Events made;
  ASSERT_EQ(lib.create(made), 0u) << made.error();
  write(lib.root / "assets" / "a.txt", "one");
  lib.commit_all("first");
  lib.push();
  ASSERT_EQ(game.create(made), 0u) << made.error();
  write(game.root / "readme.txt", "game");
  game.commit_all("start");
  game.push();
  {
    Events added;
    drav_globals_t g = game.globals();
    DravLayerAddArgs args{};
    const std::string target = (game.root / "assets").string(), name = "lib" + std::to_string(n), source = "assets";
    args.target_path = str(target);
    args.source_repository = str(name);
    args.source_path = str(source);
    ASSERT_EQ(drav_layer_add(&g, &args, added.data(), &Events::callback), 0u) << added.error();
  }
  struct Case {
    std::string layer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"assets", "Nothing staged for commit"},
      {(game.root / "assets").string(), "Nothing staged for commit"},
      {"readme.txt", "Path is not a layer: readme.txt"},
  };
  for (const Case& c : cases) {
    Events refused;
    drav_globals_t g = game.globals();
    DravRevisionCommitArgs args{};
    const std::string message = "layer";
    args.message = str(message);
    args.layer = str(c.layer);
    EXPECT_EQ(drav_revision_commit(&g, &args, refused.data(), &Events::callback), 1u) << c.layer;
    EXPECT_EQ(refused.error(), c.error) << c.layer;
  }
}

// A library with mesh/a.txt, mesh/keep.txt and mesh/tex/t.txt, linked by the game at ext/lib
// (showing mesh), both committed and pushed.
struct LinkedGame {
  Copy lib, game;
  std::string first;
};

class LinkMoves : public LinkEdits {
 protected:
  LinkedGame linked_game() {
    LinkedGame w{Copy(base / "lib", url_of("lib")), Copy(base / "game", url_of("game")), std::string()};
    Events made;
    EXPECT_EQ(w.lib.create(made), 0u) << made.error();
    write(w.lib.root / "mesh" / "a.txt", "one");
    write(w.lib.root / "mesh" / "keep.txt", "keep");
    write(w.lib.root / "mesh" / "tex" / "t.txt", "texture");
    write(w.lib.root / "top.txt", "top");
    w.first = w.lib.commit_all("first");
    w.lib.push();
    EXPECT_EQ(w.game.create(made), 0u) << made.error();
    write(w.game.root / "readme.txt", "game");
    w.game.commit_all("start");
    Events linked;
    EXPECT_EQ(w.game.link_add(linked, w.lib.url, "ext/lib", w.first, "mesh"), 0u) << linked.error();
    w.game.commit_all("link the library");
    return w;
  }
};

TEST_F(LinkMoves, MovesInsideALinkAreStagedCommittedAndSeenInBothRepositories) {
  LinkedGame w = linked_game();
  Copy& game = w.game;
  ASSERT_EQ(read(game.root / "ext/lib/a.txt"), "one");

  // A file into a directory that so far exists only on disk, and a directory renamed.
  fs::create_directories(game.root / "ext/lib/sub");
  fs::rename(game.root / "ext/lib/a.txt", game.root / "ext/lib/sub/b.txt");
  fs::rename(game.root / "ext/lib/tex", game.root / "ext/lib/textures");
  Events moved;
  ASSERT_EQ(game.stage_move(moved, "ext/lib/a.txt", "ext/lib/sub/b.txt"), 0u) << moved.error();
  ASSERT_EQ(game.stage_move(moved, "ext/lib/tex", "ext/lib/textures"), 0u) << moved.error();
  auto seen = game.status_of("ext/lib/sub/b.txt");
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->staged);
  EXPECT_FALSE(game.status_of("ext/lib/keep.txt").has_value());

  Events committed;
  ASSERT_EQ(game.commit(committed, "moves inside the library"), 0u) << committed.error();
  ASSERT_EQ(committed.commits.size(), 2u);
  const std::string lib_revision = committed.commits[0].substr(33);
  const std::string game_revision = committed.last_revision();
  EXPECT_FALSE(game.status_of("ext/lib/sub/b.txt").has_value());
  game.push();

  Copy fresh(base / "fresh", game.url);
  Events cloned;
  ASSERT_EQ(fresh.clone(cloned, game_revision), 0u) << cloned.error();
  EXPECT_EQ(read(fresh.root / "ext/lib/sub/b.txt"), "one");
  EXPECT_EQ(read(fresh.root / "ext/lib/textures/t.txt"), "texture");
  EXPECT_EQ(read(fresh.root / "ext/lib/keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(fresh.root / "ext/lib/a.txt"));
  EXPECT_FALSE(fs::exists(fresh.root / "ext/lib/tex"));

  Copy library(base / "library", w.lib.url);
  ASSERT_EQ(library.clone(cloned, lib_revision), 0u) << cloned.error();
  EXPECT_EQ(read(library.root / "mesh/sub/b.txt"), "one");
  EXPECT_EQ(read(library.root / "mesh/textures/t.txt"), "texture");
  EXPECT_FALSE(fs::exists(library.root / "mesh/a.txt"));
  EXPECT_FALSE(fs::exists(library.root / "mesh/tex"));
  EXPECT_EQ(read(library.root / "top.txt"), "top");
}

// Inside a link the staged status reports moves as it does in the working copy's own tree: a
// moved node with the path it had in this working copy, and, asked about a moved folder, the
// files in it with theirs. A scan of the link's folder, or of a folder above it, walks the
// linked files as the scan of the whole tree does.
TEST_F(LinkMoves, TheStagedStatusInsideALinkReportsMovesAsOutsideIt) {
  LinkedGame w = linked_game();
  Copy& game = w.game;
  write(game.root / "docs" / "notes.txt", "notes");
  write(game.root / "docs" / "art" / "a.png", "png");
  game.commit_all("the game's own files");
  // The same two moves in the game's own tree and in the library: a file into a folder, then
  // that folder renamed.
  const std::pair<std::string, std::string> moves[] = {{"readme.txt", "docs/art/readme.txt"},
                                                       {"docs/art", "art"},
                                                       {"ext/lib/a.txt", "ext/lib/tex/b.txt"},
                                                       {"ext/lib/tex", "ext/lib/textures"}};
  for (const auto& [from, to] : moves) {
    fs::rename(game.root / from, game.root / to);
    Events moved;
    ASSERT_EQ(game.stage_move(moved, from, to), 0u) << moved.error();
  }
  struct Case {
    std::string path;
    std::vector<std::string> lines;  // "<action> <path> <- <from path>"
  };
  // A file moved into a folder before the folder moved is its own move beside the folder's:
  // the folder's move alone does not say where the file came from.
  const Case cases[] = {
      {"", {"3 art <- docs/art", "3 art/readme.txt <- readme.txt", "3 ext/lib/textures <- ext/lib/tex",
            "3 ext/lib/textures/b.txt <- ext/lib/a.txt"}},
      {"art", {"3 art/a.png <- docs/art/a.png", "3 art/readme.txt <- readme.txt"}},
      {"ext/lib/textures", {"3 ext/lib/textures/b.txt <- ext/lib/a.txt", "3 ext/lib/textures/t.txt <- ext/lib/tex/t.txt"}},
      {"ext/lib", {"3 ext/lib/textures <- ext/lib/tex", "3 ext/lib/textures/b.txt <- ext/lib/a.txt"}},
      {"ext", {"3 ext/lib/textures <- ext/lib/tex", "3 ext/lib/textures/b.txt <- ext/lib/a.txt"}},
      // The scans of the paths above kept nothing more in the staged state.
      {"", {"3 art <- docs/art", "3 art/readme.txt <- readme.txt", "3 ext/lib/textures <- ext/lib/tex",
            "3 ext/lib/textures/b.txt <- ext/lib/a.txt"}},
  };
  for (const Case& c : cases) {
    for (const bool scan : {false, true}) {
      SCOPED_TRACE("'" + c.path + "'" + (scan ? " with a scan" : ""));
      Events e;
      drav_globals_t g = game.globals();
      DravRepositoryStatusArgs args{};
      args.staged = 1;
      args.scan = scan ? 1 : 0;
      const std::string absolute = (game.root / c.path).string();
      std::vector<DravString> paths;
      if (!c.path.empty()) paths.push_back(str(absolute));
      args.paths = DravStringArray{paths.data(), paths.size()};
      ASSERT_EQ(drav_repository_status(&g, &args, e.data(), &Events::callback), 0u) << e.error();
      std::vector<std::string> lines;
      for (const auto& f : e.files) {
        EXPECT_TRUE(f.staged) << f.path;
        lines.push_back(std::to_string(f.action) + " " + f.path + " <- " + f.from);
      }
      std::sort(lines.begin(), lines.end());
      EXPECT_EQ(lines, c.lines);
    }
  }
}

// A node belongs to one repository: a move that would carry it over a link's border, or that
// would replace what a link holds, is refused and leaves the staged state as it was. Dirty
// moves below a link are refused alike.
TEST_F(LinkMoves, MovesOverALinkBorderAreRefusedAndWriteNothing) {
  LinkedGame w = linked_game();
  Copy& game = w.game;
  Copy other(base / "other", url_of("other"));
  Events made;
  ASSERT_EQ(other.create(made), 0u) << made.error();
  write(other.root / "o.txt", "other");
  const std::string other_first = other.commit_all("other");
  other.push();
  Events linked;
  ASSERT_EQ(game.link_add(linked, other.url, "ext/other", other_first, ""), 0u) << linked.error();
  game.commit_all("link the other");

  const std::string refusal = "Links not yet implemented, cannot perform actions in other repositories";
  struct Case {
    const char* what;
    std::string from, to;
    bool dirty;
  };
  const std::vector<Case> cases = {
      {"working copy into a link", "readme.txt", "ext/lib/readme.txt", false},
      {"link into the working copy", "ext/lib/a.txt", "a.txt", false},
      {"between two links", "ext/lib/a.txt", "ext/other/a.txt", false},
      {"onto a file inside the link", "ext/lib/a.txt", "ext/lib/keep.txt", false},
      {"dirty, inside a link", "ext/lib/a.txt", "ext/lib/b.txt", true},
      {"dirty, working copy into a link", "readme.txt", "ext/lib/readme.txt", true},
  };
  for (const Case& c : cases) {
    const fs::path from = game.root / c.from, to = game.root / c.to;
    const std::string kept = read(to);
    const bool replaces = fs::exists(to);
    if (!c.dirty) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    Events refused;
    const std::uint32_t status = c.dirty ? game.dirty_move(refused, c.from, c.to) : game.stage_move(refused, c.from, c.to);
    EXPECT_EQ(status, 1u) << c.what;
    EXPECT_EQ(refused.error(), refusal) << c.what;
    EXPECT_TRUE(refused.staged_states.empty()) << c.what;
    if (replaces) write(to, kept);
    else fs::remove(to);
  }
  Events status;
  drav_globals_t g = game.globals();
  DravRepositoryStatusArgs args{};
  args.staged = 1;
  ASSERT_EQ(drav_repository_status(&g, &args, status.data(), &Events::callback), 0u) << status.error();
  for (const StatusFile& f : status.files) EXPECT_FALSE(f.staged) << f.path;
  Events nothing;
  EXPECT_EQ(game.commit(nothing, "nothing"), 1u);
  EXPECT_EQ(nothing.error(), "Nothing staged for commit");
}

// Staging inside a layer goes into the layer repository's staged state, recorded for the layer;
// staging the whole working copy leaves the layer's files out of the working copy's own state.
// A layer commit then makes the layer repository's next revision of them.
TEST_F(LinkEdits, StagingIntoALayerAndCommittingIt) {
  Copy lib(base / "lib", url_of("lib")), game(base / "game", url_of("game"));
  Events made;
  ASSERT_EQ(lib.create(made), 0u) << made.error();
  write(lib.root / "a.txt", "one");
  write(lib.root / "deep" / "d.txt", "deep");
  lib.commit_all("first");
  lib.push();
  ASSERT_EQ(game.create(made), 0u) << made.error();
  write(game.root / "readme.txt", "game");
  game.commit_all("start");
  game.push();
  const std::string layer_id = game.layer_add("art", "lib" + std::to_string(n), "");
  ASSERT_FALSE(layer_id.empty());
  ASSERT_EQ(read(game.root / "art" / "a.txt"), "one");

  write(game.root / "art" / "a.txt", "edited");
  write(game.root / "art" / "deep" / "new.txt", "new");
  write(game.root / "notes.txt", "notes");
  // The root holds the layer: the working copy is staged without it, then the layer.
  Events staged;
  ASSERT_EQ(game.stage(staged, {""}, true), 0u) << staged.error();
  ASSERT_EQ(staged.staged_states.size(), 2u);
  EXPECT_NE(staged.staged_states[0], layer_id);
  EXPECT_EQ(staged.staged_states[1], layer_id);
  auto seen = game.status_of("notes.txt");
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->staged);
  // The layer's files are staged into the layer alone: the staged status reports each of them
  // once, as the layer's change, and the working copy's own commit below records none of them.
  {
    Events status;
    drav_globals_t g = game.globals();
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    ASSERT_EQ(drav_repository_status(&g, &args, status.data(), &Events::callback), 0u) << status.error();
    for (const char* layered : {"art/a.txt", "art/deep/new.txt"}) {
      EXPECT_EQ(std::count_if(status.files.begin(), status.files.end(),
                              [&](const auto& f) { return f.path == layered && f.staged; }),
                1)
          << layered;
    }
  }

  // A path inside the layer stages only the layer.
  write(game.root / "art" / "deep" / "d.txt", "deeper");
  Events inner;
  ASSERT_EQ(game.stage(inner, {"art/deep/d.txt"}, true), 0u) << inner.error();
  EXPECT_EQ(inner.staged_states, std::vector<std::string>{layer_id});

  Events committed;
  ASSERT_EQ(game.commit_layer(committed, "art", "layer edits"), 0u) << committed.error();
  ASSERT_EQ(committed.commits.size(), 1u);
  EXPECT_EQ(committed.commits[0].substr(0, 32), layer_id);
  Events again;
  EXPECT_EQ(game.commit_layer(again, "art", "again"), 1u);
  EXPECT_EQ(again.error(), "Nothing staged for commit");

  // The layer's revision holds what the disk holds: staging the layer again finds nothing.
  Events rescan;
  ASSERT_EQ(game.stage(rescan, {"art"}, true), 0u) << rescan.error();
  ASSERT_FALSE(rescan.stage_totals.empty());
  EXPECT_EQ(rescan.stage_totals.back(), 0u);

  // The working copy's own commit records its file and none of the layer's.
  Events own;
  ASSERT_EQ(game.commit(own, "notes"), 0u) << own.error();
  game.push();
  Copy fresh(base / "fresh", game.url);
  Events cloned;
  ASSERT_EQ(fresh.clone(cloned, own.last_revision()), 0u) << cloned.error();
  EXPECT_EQ(read(fresh.root / "notes.txt"), "notes");
  EXPECT_FALSE(fs::exists(fresh.root / "art"));
}

// Layers that show a sub-folder of their repository under another name, committed on their own
// and with the working copy.
class LayerCommits : public LinkEdits {
 protected:
  // A library whose "assets" folder the game shows as "art".
  struct LayeredGame {
    Copy lib, game;
    std::string layer_id;
  };
  LayeredGame layered_game() {
    LayeredGame w{Copy(base / "lib", url_of("lib")), Copy(base / "game", url_of("game")), std::string()};
    Events made;
    EXPECT_EQ(w.lib.create(made), 0u) << made.error();
    write(w.lib.root / "assets" / "a.txt", "one");
    write(w.lib.root / "assets" / "deep" / "d.txt", "deep");
    write(w.lib.root / "other" / "o.txt", "other");
    w.lib.commit_all("first");
    w.lib.push();
    EXPECT_EQ(w.game.create(made), 0u) << made.error();
    write(w.game.root / "readme.txt", "game");
    w.game.commit_all("start");
    w.game.push();
    w.layer_id = w.game.layer_add("art", "lib" + std::to_string(n), "assets");
    return w;
  }
  // The layer's recorded revision holds what the disk holds: a scan of it stages nothing.
  static void expect_layer_matches_disk(Copy& game) {
    Events rescan;
    ASSERT_EQ(game.stage(rescan, {"art"}, true), 0u) << rescan.error();
    ASSERT_FALSE(rescan.stage_totals.empty());
    EXPECT_EQ(rescan.stage_totals.back(), 0u);
  }
};

// The files of a layer showing "assets" at "art" are read from art/..., nested folders
// included, and the layer's next revision holds them; a second commit builds on the first.
TEST_F(LayerCommits, ALayerShowingASubFolderCommitsItsFilesFromWhereTheyAreShown) {
  LayeredGame w = layered_game();
  Copy& game = w.game;
  ASSERT_FALSE(w.layer_id.empty());
  ASSERT_EQ(read(game.root / "art" / "deep" / "d.txt"), "deep");
  ASSERT_FALSE(fs::exists(game.root / "art" / "assets"));
  ASSERT_FALSE(fs::exists(game.root / "art" / "other"));
  const std::string added = game.layer_revision("art");

  write(game.root / "art" / "a.txt", "edited");
  write(game.root / "art" / "deep" / "new.txt", "new");
  write(game.root / "art" / "deep" / "more" / "m.txt", "more");
  Events staged;
  ASSERT_EQ(game.stage(staged, {"art"}, true), 0u) << staged.error();
  EXPECT_EQ(staged.staged_states, std::vector<std::string>{w.layer_id});
  Events committed;
  ASSERT_EQ(game.commit_layer(committed, "art", "layer edits"), 0u) << committed.error();
  ASSERT_EQ(committed.commits.size(), 1u);
  EXPECT_EQ(committed.commits[0].substr(0, 32), w.layer_id);
  const std::string first = committed.last_revision();
  EXPECT_NE(first, added);
  EXPECT_EQ(game.layer_revision("art"), first);
  EXPECT_TRUE(game.staged_paths().empty());
  expect_layer_matches_disk(game);

  // A file taken away and one edited below the shown folder: the next revision of the layer.
  fs::remove(game.root / "art" / "deep" / "new.txt");
  write(game.root / "art" / "deep" / "more" / "m.txt", "changed");
  Events restaged;
  ASSERT_EQ(game.stage(restaged, {"art"}, true), 0u) << restaged.error();
  Events again;
  ASSERT_EQ(game.commit_layer(again, "art", "more layer edits"), 0u) << again.error();
  ASSERT_EQ(again.commits.size(), 1u);
  EXPECT_NE(again.last_revision(), first);
  EXPECT_EQ(game.layer_revision("art"), again.last_revision());
  expect_layer_matches_disk(game);
  EXPECT_FALSE(fs::exists(game.root / "art" / "assets"));
}

// The working copy's commit commits every layer with staged changes in the layer's repository,
// whether or not the working copy has changes of its own, and leaves nothing staged anywhere.
TEST_F(LayerCommits, TheWorkingCopyCommitCommitsItsStagedLayers) {
  struct Case {
    const char* what;
    bool own_change;   // a file of the working copy staged too
    bool dirty_only;   // a file of the working copy only marked dirty
  };
  const std::vector<Case> cases = {
      {"only the layer staged", false, false},
      {"the working copy and the layer staged", true, false},
      {"the layer staged beside a dirty-only marking", false, true},
  };
  for (const Case& c : cases) {
    SetUp();
    LayeredGame w = layered_game();
    Copy& game = w.game;
    ASSERT_FALSE(w.layer_id.empty()) << c.what;
    Events nothing;
    EXPECT_EQ(game.commit(nothing, "nothing"), 1u) << c.what;
    EXPECT_EQ(nothing.error(), "Nothing staged for commit") << c.what;

    write(game.root / "art" / "deep" / "new.txt", "new");
    Events staged;
    ASSERT_EQ(game.stage(staged, {"art/deep/new.txt"}), 0u) << c.what << ": " << staged.error();
    ASSERT_EQ(staged.staged_states, std::vector<std::string>{w.layer_id}) << c.what;
    if (c.own_change) {
      write(game.root / "notes.txt", "notes");
      Events own;
      ASSERT_EQ(game.stage(own, {"notes.txt"}), 0u) << c.what << ": " << own.error();
    }
    if (c.dirty_only) {
      write(game.root / "readme.txt", "edited, not staged");
      Events dirtied;
      ASSERT_EQ(game.dirty(dirtied, {"readme.txt"}), 0u) << c.what << ": " << dirtied.error();
    }

    Events committed;
    ASSERT_EQ(game.commit(committed, "with the layer"), 0u) << c.what << ": " << committed.error();
    // The working copy's own revision comes first, then the layer's.
    ASSERT_EQ(committed.commits.size(), c.own_change ? 2u : 1u) << c.what;
    EXPECT_EQ(committed.commits.back().substr(0, 32), w.layer_id) << c.what;
    if (c.own_change) {
      EXPECT_NE(committed.commits.front().substr(0, 32), w.layer_id) << c.what;
    }
    EXPECT_EQ(game.layer_revision("art"), committed.last_revision()) << c.what;
    EXPECT_TRUE(game.staged_paths().empty()) << c.what;
    expect_layer_matches_disk(game);
    if (c.dirty_only) {
      auto seen = game.status_of("readme.txt");
      ASSERT_TRUE(seen.has_value()) << c.what;
      EXPECT_TRUE(seen->dirty) << c.what;
      EXPECT_FALSE(seen->staged) << c.what;
    }
    if (c.own_change) {
      game.push();
      Copy fresh(base / "fresh", game.url);
      Events cloned;
      ASSERT_EQ(fresh.clone(cloned, committed.commits.front().substr(33)), 0u) << c.what << ": " << cloned.error();
      EXPECT_EQ(read(fresh.root / "notes.txt"), "notes") << c.what;
    }

    // Nothing is left staged in the working copy or the layer.
    Events again;
    EXPECT_EQ(game.commit(again, "again"), 1u) << c.what;
    EXPECT_EQ(again.error(), "Nothing staged for commit") << c.what;
    EXPECT_TRUE(again.commits.empty()) << c.what;
  }
}

// Forced, a commit with nothing staged anywhere succeeds without making a revision, and a layer
// staged again without an edit is committed as an unchanged revision of its repository.
TEST_F(LayerCommits, AForcedCommitCommitsALayerStagedWithoutAnEdit) {
  LayeredGame w = layered_game();
  Copy& game = w.game;
  ASSERT_FALSE(w.layer_id.empty());
  const std::string added = game.layer_revision("art");
  Events empty;
  ASSERT_EQ(game.commit(empty, "forced, nothing staged", std::string(), {}, true), 0u) << empty.error();
  EXPECT_TRUE(empty.commits.empty());
  EXPECT_EQ(game.layer_revision("art"), added);

  expect_layer_matches_disk(game);
  Events unforced;
  EXPECT_EQ(game.commit(unforced, "not forced"), 1u);
  EXPECT_EQ(unforced.error(), "Nothing staged for commit");
  EXPECT_TRUE(unforced.commits.empty());
  Events forced;
  ASSERT_EQ(game.commit(forced, "forced", std::string(), {}, true), 0u) << forced.error();
  ASSERT_EQ(forced.commits.size(), 1u);
  EXPECT_EQ(forced.commits[0].substr(0, 32), w.layer_id);
  EXPECT_NE(forced.last_revision(), added);
  EXPECT_EQ(game.layer_revision("art"), forced.last_revision());
  expect_layer_matches_disk(game);
}

// Every staged layer is committed in its own repository, in the order the layers were added.
TEST_F(LayerCommits, EveryStagedLayerIsCommittedInItsOwnRepository) {
  LayeredGame w = layered_game();
  Copy& game = w.game;
  Copy sounds(base / "sounds", url_of("sounds"));
  Events made;
  ASSERT_EQ(sounds.create(made), 0u) << made.error();
  write(sounds.root / "s.txt", "sound");
  sounds.commit_all("first");
  sounds.push();
  const std::string sounds_id = game.layer_add("audio", "sounds" + std::to_string(n), "");
  ASSERT_FALSE(sounds_id.empty());
  ASSERT_NE(sounds_id, w.layer_id);

  write(game.root / "audio" / "s.txt", "louder");
  write(game.root / "art" / "deep" / "d.txt", "deeper");
  Events staged;
  ASSERT_EQ(game.stage(staged, {"audio/s.txt", "art/deep/d.txt"}), 0u) << staged.error();
  Events committed;
  ASSERT_EQ(game.commit(committed, "both layers"), 0u) << committed.error();
  ASSERT_EQ(committed.commits.size(), 2u);
  EXPECT_EQ(committed.commits[0].substr(0, 32), w.layer_id);
  EXPECT_EQ(committed.commits[1].substr(0, 32), sounds_id);
  EXPECT_EQ(game.layer_revision("art"), committed.commits[0].substr(33));
  EXPECT_EQ(game.layer_revision("audio"), committed.commits[1].substr(33));
  EXPECT_TRUE(game.staged_paths().empty());
  Events rescan;
  ASSERT_EQ(game.stage(rescan, {"art", "audio"}, true), 0u) << rescan.error();
  ASSERT_FALSE(rescan.stage_totals.empty());
  EXPECT_EQ(rescan.stage_totals.back(), 0u);
}

}  // namespace
