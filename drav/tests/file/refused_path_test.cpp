// A path outside the working tree, given to every call of the file, dependency and repository
// families that takes one, through the public header: a refused path never passes in silence.
// Either the call fails with an error event and status 1, or, for the calls that skip such a
// path and go on with the others, it reports the path with kind 130 exactly as given.
#include "file_call_support.h"
#include "../support/event_collector.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace file_test;

// The base class supplies user_data(), callback and the errors list that the test reads. This type
// only adds take(), which receives the events and keeps the ignored paths as strings of its own.
struct Outcome : drav_events::Collector<Outcome> {
  std::vector<std::string> ignored;  // kind 130
  void take(const DravEvent *event) {
    if (event->kind == DRAV_EVENT_PATH_IGNORED) ignored.push_back(text(event->data.path_ignored.path));
  }
};

using CallRun = std::function<std::uint32_t(drav_globals_t &, Outcome &)>;

// Gives calls with different argument structs one common signature, so that they fit in one table.
// Args has to be named at each use, because it cannot be deduced from a lambda; Call is deduced
// from the function pointer.
template <class Args, class Call>
CallRun with(Call call, std::function<void(Args &)> fill) {
  // Both callables are captured by value, since the returned function runs long after with() has
  // returned.
  return [call, fill](drav_globals_t &globals, Outcome &outcome) {
    // A new value-initialised struct for each run: fields that the row's fill does not set start
    // at zero, and nothing carries over from an earlier call.
    Args args{};
    fill(args);
    return call(&globals, &args, outcome.user_data(), &Outcome::callback);
  };
}

// Runs the table against one shared repository. a.txt is staged first, so in the copy and move
// rows the inside path names a file the repository already knows and the outside path is the odd
// one.
TEST(RefusedPaths, NeverPassInSilence) {
  Repository repo;
  repo.write("a.txt", "alpha");
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);
  const drav_test::TempDir elsewhere("drav-refused-path");
  static std::string outside;
  // Must be assigned before the array below is built from it: a DravString is a pointer with a
  // length, so later changes to this string could leave it stale.
  outside = (elsewhere.path() / "x.txt").string();
  std::ofstream(outside) << "outside";
  static std::string inside;
  inside = repo.at("a.txt");
  static const DravString one[] = {text(outside)};
  static const std::string key_text = "k", value_text = "v";
  static const DravString key[] = {text(key_text)};
  static const DravString value[] = {text(value_text)};
  static const DravMetadataType format[] = {DRAV_METADATA_TYPE_STRING};
  static const std::uint32_t count[] = {1};
  const DravStringArray paths{one, 1};

  // One row per public call. The name only labels failures; skips selects which of the two
  // accepted outcomes the loop checks.
  struct Case {
    const char *call;
    CallRun run;
    bool skips;  // the call skips a path it cannot use, reports it with kind 130 and succeeds
  };
  // The fill lambdas capture locals by reference, which holds because the rows are run inside this
  // same test body.
  const std::vector<Case> cases = {
      {"drav_file_stage", with<DravFileStageArgs>(&drav_file_stage, [&](auto &a) { a.paths = paths; a.scan = 1; }), true},
      {"drav_file_unstage", with<DravFileUnstageArgs>(&drav_file_unstage, [&](auto &a) { a.paths = paths; }), true},
      {"drav_file_dirty", with<DravFileDirtyArgs>(&drav_file_dirty, [&](auto &a) { a.paths = paths; }), true},
      {"drav_file_reset", with<DravFileResetArgs>(&drav_file_reset, [&](auto &a) { a.paths = paths; }), true},
      {"drav_file_diff", with<DravFileDiffArgs>(&drav_file_diff, [&](auto &a) { a.paths = paths; }), false},
      {"drav_file_info", with<DravFileInfoArgs>(&drav_file_info, [&](auto &a) { a.paths = paths; }), false},
      {"drav_file_history", with<DravFileHistoryArgs>(&drav_file_history, [&](auto &a) { a.path = text(outside); }),
       false},
      {"drav_file_dump", with<DravFileDumpArgs>(&drav_file_dump, [&](auto &a) { a.path = text(outside); }), false},
      {"drav_file_obliterate",
       with<DravFileObliterateArgs>(&drav_file_obliterate, [&](auto &a) { a.path = text(outside); }), false},
      {"drav_file_write", with<DravFileWriteArgs>(&drav_file_write, [&](auto &a) { a.path = text(outside); }), false},
      {"drav_file_dirty_copy", with<DravFileDirtyCopyArgs>(&drav_file_dirty_copy, [&](auto &a) {
         // Only the destination lies outside, so a valid source must not be enough to let the call
         // through.
         a.from_path = text(inside);
         a.to_path = text(outside);
       }),
       false},
      {"drav_file_dirty_move", with<DravFileDirtyMoveArgs>(&drav_file_dirty_move, [&](auto &a) {
         // The reverse of the copy row: here the source is the refused side and the destination is
         // inside.
         a.from_path = text(outside);
         a.to_path = text(inside);
       }),
       false},
      {"drav_file_stage_move", with<DravFileStageMoveArgs>(&drav_file_stage_move, [&](auto &a) {
         a.from_path = text(inside);
         a.to_path = text(outside);
       }),
       false},
      {"drav_file_metadata_get",
       with<DravFileMetadataGetArgs>(&drav_file_metadata_get, [&](auto &a) { a.path = text(outside); }), false},
      {"drav_file_metadata_list",
       with<DravFileMetadataListArgs>(&drav_file_metadata_list, [&](auto &a) { a.path = text(outside); }), false},
      {"drav_file_metadata_clear",
       with<DravFileMetadataClearArgs>(&drav_file_metadata_clear, [&](auto &a) { a.path = text(outside); }), false},
      {"drav_file_metadata_set", with<DravFileMetadataSetArgs>(&drav_file_metadata_set, [&](auto &a) {
         // The arrays hold one element each, so path, key, value, format and count agree in number
         // and the path is the only thing left to refuse.
         a.paths = paths;
         a.keys = DravStringArray{key, 1};
         a.values = DravStringArray{value, 1};
         a.formats = DravMetadataTypeArray{format, 1};
         a.entries = DravU32Array{count, 1};
       }),
       false},
      {"drav_file_dependency_list",
       with<DravFileDependencyListArgs>(&drav_file_dependency_list, [&](auto &a) { a.paths = paths; }), false},
      {"drav_file_dependency_add", with<DravFileDependencyAddArgs>(&drav_file_dependency_add, [&](auto &a) {
         // The outside path is given both as the dependent file and as the dependency, yet the
         // loop below still expects exactly one error event.
         a.paths = paths;
         a.dependencies = DravStringArray{one, 1};
       }),
       false},
      {"drav_file_dependency_remove", with<DravFileDependencyRemoveArgs>(&drav_file_dependency_remove, [&](auto &a) {
         a.paths = paths;
         a.dependencies = DravStringArray{one, 1};
       }),
       false},
      {"drav_repository_status", with<DravRepositoryStatusArgs>(&drav_repository_status, [&](auto &a) { a.paths = paths; }),
       false},
      {"drav_repository_verify_state",
       with<DravRepositoryVerifyStateArgs>(&drav_repository_verify_state, [&](auto &a) { a.path = text(outside); }),
       false},
      {"drav_repository_dump", with<DravRepositoryDumpArgs>(&drav_repository_dump, [&](auto &a) { a.path = text(outside); }),
       false},
  };
  for (const Case &c : cases) {
    // A fresh collector per row, so errors and ignored paths belong to this call alone.
    Outcome outcome;
    const std::uint32_t status = c.run(repo.globals(), outcome);
    if (c.skips) {
      EXPECT_EQ(status, 0u) << c.call << ": " << (outcome.errors.empty() ? "" : outcome.errors[0]);
      // Comparing the whole list catches a missing report, a repeated one and a path rewritten on
      // the way, for instance to a relative form.
      EXPECT_EQ(outcome.ignored, std::vector<std::string>{outside}) << c.call;
    } else {
      EXPECT_EQ(status, 1u) << c.call << " left a refused path unreported";
      EXPECT_EQ(outcome.errors.size(), 1u) << c.call;
    }
  }
  // Nothing outside was touched.
  std::ifstream in(outside);
  // A file that had been deleted or moved would read as an empty string, so this catches removal
  // as well as overwriting.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "outside");
}

}  // namespace
