// The branch push of a working copy with a layer, through drav.h against the gRPC remote: the
// layer repository's new revisions reach the server before the working copy's branch moves, so
// that another copy finds the layer content the pushed branch goes with; a push with nothing
// new changes nothing on the server; a layer push that fails leaves the working copy's branch
// on the server where it was and reports the failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "../support/link_world.h"
#include "../support/remote_fixture.h"

namespace {

using namespace remote_fixture;
using link_world::hex;
using link_world::read;
using link_world::world;
using link_world::write;
namespace fs = std::filesystem;

// Content that exercises every byte value and spans several fragments.
std::string binary_content(std::uint32_t seed, std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Byte for byte, without printing binary content when it differs.
::testing::AssertionResult same(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size() << " were expected, first "
                                       << "difference at byte " << at;
}

// One repository's branch push as the events report it.
struct PushStart {
  std::string repository;
  bool layer = false;
  bool in_sync = false;
  std::uint64_t revisions = 0;
};

struct Events {
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::string> commits;  // repository id "@" revision, of every kind 159
  std::vector<std::string> layers;   // repository id of every kind 114
  std::vector<PushStart> pushes;     // every kind 65, in order
  std::vector<std::string> pushed;   // repository of the run in progress at every kind 75

  static void callback(const DravEvent* event, std::uint64_t user_data) {
    auto* self = reinterpret_cast<Events*>(user_data);
    std::lock_guard lock(self->mu);
    const auto& d = event->data;
    if (event->kind == DRAV_EVENT_LOG && std::getenv("LINK_TEST_LOG"))
      std::fprintf(stderr, "LOG %u %s: %s\n", d.log.level, text(d.log.target).c_str(), text(d.log.message).c_str());
    if (event->kind == DRAV_EVENT_ERROR) self->errors.push_back(text(d.error.message));
    if (event->kind == DRAV_EVENT_COMMIT) {
      auto* c = reinterpret_cast<const DravRevisionCommitEventData*>(&d);
      self->commits.push_back(hex(c->repository_id, 16) + "@" + hex(c->revision, 32));
    }
    if (event->kind == DRAV_EVENT_LAYER_ADDED) {
      auto* l = reinterpret_cast<const DravLayerAddEventData*>(&d);
      self->layers.push_back(hex(l->repository, 16));
    }
    if (event->kind == DRAV_EVENT_BRANCH_PUSH_START) {
      const auto& s = d.push_start;
      self->pushes.push_back(PushStart{hex(s.repository, 16), s.is_layer != 0, s.in_sync != 0, s.revisions});
    }
    if (event->kind == DRAV_EVENT_BRANCH_PUSHED && !self->pushes.empty())
      self->pushed.push_back(self->pushes.back().repository);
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

struct Copy : link_world::WorkingCopy {
  using WorkingCopy::WorkingCopy;

  // The default branch's latest revision on the server when `revision` is empty.
  std::uint32_t clone(Events& e, const std::string& revision = std::string()) {
    fs::create_directories(root);
    drav_globals_t g = globals();
    DravRepositoryCloneArgs args{};
    args.repository_url = str(url);
    args.revision = str(revision);
    return drav_repository_clone(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t stage(Events& e, const std::string& relative) {
    const std::string absolute = (root / relative).string();
    const DravString view = str(absolute);
    drav_globals_t g = globals();
    DravFileStageArgs args{};
    args.paths = DravStringArray{&view, 1};
    args.scan = 1;
    return drav_file_stage(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t commit(Events& e, const std::string& message, const std::string& layer = std::string()) {
    drav_globals_t g = globals();
    DravRevisionCommitArgs args{};
    args.message = str(message);
    args.layer = str(layer);
    return drav_revision_commit(&g, &args, e.data(), &Events::callback);
  }
  // Stages `relative` and commits it (into the layer at `layer` when given); the new revision.
  std::string commit_path(const std::string& relative, const std::string& message,
                          const std::string& layer = std::string()) {
    Events e;
    EXPECT_EQ(stage(e, relative), 0u) << e.error();
    EXPECT_EQ(commit(e, message, layer), 0u) << e.error();
    return e.last_revision();
  }
  // Shows the whole of the repository named `repository` at `target`; the layer repository's id.
  std::string layer_add(const std::string& target, const std::string& repository) {
    Events added;
    drav_globals_t g = globals();
    DravLayerAddArgs args{};
    const std::string at = (root / target).string(), source;
    args.target_path = str(at);
    args.source_repository = str(repository);
    args.source_path = str(source);
    EXPECT_EQ(drav_layer_add(&g, &args, added.data(), &Events::callback), 0u) << added.error();
    return added.layers.empty() ? std::string() : added.layers.back();
  }
  std::uint32_t push(Events& e) {
    drav_globals_t g = globals();
    DravBranchPushArgs args{};
    return drav_branch_push(&g, &args, e.data(), &Events::callback);
  }
  fs::path layer_config() const { return root / ".drav" / "layer.toml"; }
};

class LayerPushes : public ::testing::Test {
 protected:
  void SetUp() override {
    world();
    static std::atomic<int> made{0};
    n = ++made;
    base = world().remote.dir.path() / ("layer-push" + std::to_string(n));
  }
  std::string name_of(const std::string& name) { return name + std::to_string(n); }
  std::string url_of(const std::string& name) { return world().remote.url() + "/" + name_of(name); }

  // A library with art.bin, pushed; a game with readme.txt, pushed, showing the library at
  // "art"; the layer repository's id.
  std::string layered_game(Copy& lib, Copy& game) {
    Events made;
    EXPECT_EQ(lib.create(made), 0u) << made.error();
    write(lib.root / "art.bin", binary_content(1, 4096));
    lib.commit_path("", "first");
    EXPECT_EQ(lib.push(made), 0u) << made.error();
    EXPECT_EQ(game.create(made), 0u) << made.error();
    write(game.root / "readme.txt", "game");
    game.commit_path("", "start");
    EXPECT_EQ(game.push(made), 0u) << made.error();
    return game.layer_add("art", name_of("lib"));
  }
  // The game's server head, seen through a fresh clone showing the layer: whether notes.txt
  // is there, and the layer's art.bin.
  std::pair<bool, std::string> server_view(const Copy& game) {
    Copy fresh(base / ("view" + std::to_string(++views)), game.url);
    Events cloned;
    EXPECT_EQ(fresh.clone(cloned), 0u) << cloned.error();
    fresh.layer_add("art", name_of("lib"));
    return {fs::exists(fresh.root / "notes.txt"), read(fresh.root / "art" / "art.bin")};
  }
  int n = 0;
  int views = 0;
  fs::path base;
};

TEST_F(LayerPushes, ALayerCommitReachesTheServerBeforeTheBranchAndARepeatChangesNothing) {
  Copy lib(base / "lib", url_of("lib")), game(base / "game", url_of("game"));
  const std::string layer_id = layered_game(lib, game);
  ASSERT_FALSE(layer_id.empty());

  // New layer content, committed into the layer, and a commit of the working copy's own.
  const std::string art = binary_content(2, 300 * 1024), extra = binary_content(3, 777);
  write(game.root / "art" / "art.bin", art);
  write(game.root / "art" / "deep" / "extra.bin", extra);
  const std::string layer_revision = game.commit_path("art", "layer edit", "art");
  ASSERT_FALSE(layer_revision.empty());
  write(game.root / "notes.txt", "notes");
  const std::string game_revision = game.commit_path("notes.txt", "notes");
  ASSERT_FALSE(game_revision.empty());

  Events pushed;
  ASSERT_EQ(game.push(pushed), 0u) << pushed.error();
  // The layer's run comes first and moves the layer's branch; the working copy's follows.
  ASSERT_EQ(pushed.pushes.size(), 2u);
  EXPECT_EQ(pushed.pushes[0].repository, layer_id);
  EXPECT_TRUE(pushed.pushes[0].layer);
  EXPECT_EQ(pushed.pushes[0].revisions, 1u);
  EXPECT_NE(pushed.pushes[1].repository, layer_id);
  EXPECT_FALSE(pushed.pushes[1].layer);
  ASSERT_EQ(pushed.pushed.size(), 2u);
  EXPECT_EQ(pushed.pushed[0], layer_id);

  // Another copy of the game finds the new layer content byte for byte.
  Copy fresh(base / "fresh", game.url);
  Events cloned;
  ASSERT_EQ(fresh.clone(cloned, game_revision), 0u) << cloned.error();
  EXPECT_EQ(read(fresh.root / "notes.txt"), "notes");
  ASSERT_EQ(fresh.layer_add("art", name_of("lib")), layer_id);
  EXPECT_TRUE(same(read(fresh.root / "art" / "art.bin"), art));
  EXPECT_TRUE(same(read(fresh.root / "art" / "deep" / "extra.bin"), extra));
  // And so does a clone of the library itself at the layer's revision.
  Copy library(base / "library", lib.url);
  ASSERT_EQ(library.clone(cloned, layer_revision), 0u) << cloned.error();
  EXPECT_TRUE(same(read(library.root / "art.bin"), art));
  EXPECT_TRUE(same(read(library.root / "deep" / "extra.bin"), extra));

  // Nothing new: both runs find the server in step, and nothing is sent or moved.
  world().remote.clear_calls();
  Events again;
  ASSERT_EQ(game.push(again), 0u) << again.error();
  ASSERT_EQ(again.pushes.size(), 2u);
  for (const PushStart& p : again.pushes) EXPECT_TRUE(p.in_sync) << p.repository;
  EXPECT_TRUE(again.pushed.empty());
  for (const char* method : {"BranchPush", "BranchCreate", "Put"})
    EXPECT_EQ(world().remote.count(method), 0u) << method;
}

// A layer whose revision the server already holds, or holds an older one of, is not pushed
// back over the server's newer head: the copy that has not synced its layer still pushes its
// own work.
TEST_F(LayerPushes, ALayerBehindTheServerIsLeftAsTheServerHasIt) {
  Copy lib(base / "lib", url_of("lib")), game(base / "game", url_of("game"));
  ASSERT_FALSE(layered_game(lib, game).empty());
  const std::string newer = binary_content(4, 2048);
  write(lib.root / "art.bin", newer);
  lib.commit_path("art.bin", "newer");
  Events made;
  ASSERT_EQ(lib.push(made), 0u) << made.error();

  write(game.root / "notes.txt", "notes");
  game.commit_path("notes.txt", "notes");
  Events pushed;
  ASSERT_EQ(game.push(pushed), 0u) << pushed.error();
  ASSERT_EQ(pushed.pushed.size(), 1u);
  EXPECT_NE(pushed.pushed[0], pushed.pushes.front().repository);
  const auto [notes, art] = server_view(game);
  EXPECT_TRUE(notes);
  EXPECT_TRUE(same(art, newer));
}

// Every failure of a layer's push fails the call with the push's own error before the
// working copy's branch moves; once the cause is gone the same push completes.
TEST_F(LayerPushes, AFailedLayerPushLeavesTheBranchOnTheServerWhereItWas) {
  struct Case {
    const char* what;
    // Makes the layer push fail; returns what undoes it (nothing when it cannot be undone).
    std::function<std::function<void()>(Copy& game)> fault;
    std::string error;  // the whole text, or its beginning when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"the server refuses the layer's branch push",
       [](Copy&) -> std::function<void()> {
         world().remote.fail_next("BranchPush", 7);  // permission denied
         return [] {};
       },
       "Not authorized to access repository"},
      {"the layer's revision is missing from the local store",
       [](Copy& game) -> std::function<void()> {
         const std::string kept = read(game.layer_config());
         std::string changed = kept;
         const std::string key = "current = \"";
         const std::size_t at = changed.find(key);
         EXPECT_NE(at, std::string::npos) << kept;
         if (at != std::string::npos) changed.replace(at + key.size(), 64, std::string(64, 'e'));
         std::ofstream(game.layer_config(), std::ios::binary) << changed;
         return [&game, kept] { std::ofstream(game.layer_config(), std::ios::binary) << kept; };
       },
       "deserializing layer state: ..."},
      {"the layer list cannot be read",
       [](Copy& game) -> std::function<void()> {
         const std::string kept = read(game.layer_config());
         std::ofstream(game.layer_config(), std::ios::binary) << "layers = [ {";
         return [&game, kept] { std::ofstream(game.layer_config(), std::ios::binary) << kept; };
       },
       "listing layers: ..."},
      {"the layer's branch on the server went another way",
       [this](Copy&) -> std::function<void()> {
         Copy other(base / "other", url_of("game"));
         Events e;
         EXPECT_EQ(other.clone(e), 0u) << e.error();
         other.layer_add("art", name_of("lib"));
         write(other.root / "art" / "art.bin", "theirs");
         other.commit_path("art", "theirs", "art");
         EXPECT_EQ(other.push(e), 0u) << e.error();
         return nullptr;
       },
       "Branch has diverged, sync to merge remote changes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Copy lib(base / "lib", url_of("lib")), game(base / "game", url_of("game"));
    ASSERT_FALSE(layered_game(lib, game).empty());
    const std::string before = read(game.root / "art" / "art.bin");
    const std::string art = binary_content(5, 5000);
    write(game.root / "art" / "art.bin", art);
    game.commit_path("art", "layer edit", "art");
    write(game.root / "notes.txt", "notes");
    game.commit_path("notes.txt", "notes");

    const std::function<void()> undo = c.fault(game);
    Events refused;
    EXPECT_EQ(game.push(refused), 1u);
    const bool prefix = c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0;
    if (prefix) {
      const std::string start = c.error.substr(0, c.error.size() - 3);
      EXPECT_EQ(refused.error().substr(0, start.size()), start) << refused.error();
      EXPECT_GT(refused.error().size(), start.size()) << refused.error();
    } else {
      EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(refused.errors.size(), 1u);
    for (const PushStart& p : refused.pushes) EXPECT_TRUE(p.layer) << "the working copy's branch was pushed";
    EXPECT_FALSE(server_view(game).first) << "the server's branch moved";

    if (!undo) continue;
    undo();
    Events pushed;
    ASSERT_EQ(game.push(pushed), 0u) << pushed.error();
    const auto [notes, shown] = server_view(game);
    EXPECT_TRUE(notes);
    EXPECT_TRUE(same(shown, art));
    EXPECT_FALSE(same(shown, before));
  }
}

}  // namespace
