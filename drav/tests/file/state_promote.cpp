// Test helper: makes the working copy's staged state its current state, as if it had been
// committed: every staged and dirty mark is cleared, the state is stored as the current
// anchor and the staged anchor is cleared. States with staged deletions are refused.
// With "merge", it instead leaves a pending merge in the staged state whose results are the
// named paths, merged from the current state, as a merge would leave it.
//
//   drav_test_state_promote <working-tree root>
//   drav_test_state_promote <working-tree root> merge <path>...
#include <cstdio>
#include <string>
#include <vector>

#include "../support/store_program.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/immutable/hash_file.h"
#include "drav_revision/state/state.h"

namespace {

namespace rt = drav_base::runtime;
namespace repository = drav_revision::repository;
using drav_revision::node::Node;
using drav_revision::node::NodeFlags;
using drav_revision::state::State;

// Walks the children of the node at `index` depth first, with `directory` as the matching folder
// on disk. The node passed in is not changed itself, so the root's own flags stay as they are. It
// returns 0, or 10 to 14 for the step that failed. Earlier siblings are then already altered, but
// only in memory, because promote stops before it serializes.
rt::Task<int> clear_marks(std::shared_ptr<repository::RepositoryContext> context, std::shared_ptr<State> state,
                          std::uint32_t index, std::filesystem::path directory) {
  auto listing = state->node_children(context, index);
  auto listed = co_await std::move(listing);
  if (!listed) co_return 10;
  for (std::uint32_t child : listed.value()) {
    auto naming = state->node_name_clone(context, child);
    auto named = co_await std::move(naming);
    if (!named) co_return 13;
    const std::filesystem::path path = directory / named.value();
    // Committed files carry the hash of their content.
    std::optional<drav_base::Hash> content;
    // A node with no regular file on disk, such as a folder or a deleted file, leaves `content`
    // empty, so its address and size are not rewritten.
    if (std::filesystem::is_regular_file(path)) {
      auto hashing = drav_revision::immutable::hash_file(std::nullopt, context, path, std::nullopt);
      auto hashed = co_await std::move(hashing);
      if (!hashed) co_return 14;
      content = hashed.value();
    }
    auto loading = state->block(context, drav_revision::node::block_of(child));
    auto block = co_await std::move(loading);
    if (!block) co_return 11;
    bool is_directory;
    bool newly;
    {
      // The writer lives only in this scope. What is needed later is copied into the two bools,
      // because `node` must not be used once the writer is gone.
      auto writer = block.value()->write();
      Node& node = writer.node(drav_revision::node::slot_of(child));
      if (node.node_flags().contains(NodeFlags::StagedDelete)) co_return 12;
      // This is a keep list: a node with File and StagedMerge comes out with File alone, and a
      // flag not named here is cleared.
      node.flags &= static_cast<std::uint16_t>(NodeFlags::File.bits() | NodeFlags::Link.bits() |
                                               NodeFlags::ExternalNameDeprecated.bits());
      is_directory = node.is_directory();
      if (node.is_file() && content) {
        node.address.hash = *content;
        node.size = std::filesystem::file_size(path);
      }
      newly = !writer.set_modified();
    }
    // The state is told about a block only when set_modified returned false, so siblings sharing a
    // block do not report it each time.
    if (newly) state->block_modified(block.value(), drav_revision::node::block_of(child));
    state->mark_dirty();
    if (is_directory) {
      auto walking = clear_marks(context, state, child, path);
      const int rc = co_await std::move(walking);
      if (rc != 0) co_return rc;
    }
  }
  co_return 0;
}

// Edits the staged state, or the current one when nothing is staged; either way only the staged
// anchor is written here. An empty path list still stores a merge, just without marked nodes.
// Failures return 20 to 24.
rt::Task<int> pending_merge(std::shared_ptr<repository::RepositoryContext> context,
                           drav_revision::state::CurrentAndStaged states, std::vector<std::string> paths) {
  auto state = states.staged ? states.staged : states.current;
  state->set_merge_conflict();
  state->set_revision_number(0);
  // Both parents are the current revision, so the merge has two sides without a second branch
  // having to exist.
  state->set_parent_self(states.current->revision());
  state->set_parent_other(states.current->revision());
  for (const std::string& path : paths) {
    auto finding = state->find_node_link(context, path);
    auto found = co_await std::move(finding);
    // A lookup can succeed and still yield INVALID, so both are tested before the node is marked.
    // One unknown path ends the call before anything is serialized.
    if (!found || found.value().node == drav_revision::node::INVALID) co_return 20;
    auto marking = state->node_mark(context, found.value().node, NodeFlags::StagedMerge, true);
    if (!(co_await std::move(marking))) co_return 21;
  }
  auto writing = state->serialize(context);
  auto written = co_await std::move(writing);
  if (!written) co_return 22;
  auto anchoring = drav_revision::anchor::store_staged_anchor(*context->working_copy(), written.value());
  if (!(co_await std::move(anchoring))) co_return 23;
  auto flushing = context->flush(true);
  if (!(co_await std::move(flushing))) co_return 24;
  co_return 0;
}

// Returns 0 or the number of the failed step; 2 stands for both a failed load and a missing staged
// state.
rt::Task<int> promote(std::filesystem::path root, bool merge, std::vector<std::string> paths) {
  auto opening = store_program::open_for_writing(root);
  auto context = co_await std::move(opening);
  if (!context) co_return 1;
  auto loading = State::deserialize_current_and_staged(context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return 2;
  if (merge) {
    auto marking = pending_merge(context, loaded.value(), std::move(paths));
    co_return co_await std::move(marking);
  }
  if (!loaded.value().staged) co_return 2;
  auto state = loaded.value().staged;
  auto clearing = clear_marks(context, state, 0, root);
  if (const int rc = co_await std::move(clearing); rc != 0) co_return rc;
  // With the current state at revision 4, the promoted one becomes 5 and has 4 as its parent.
  state->set_revision_number(loaded.value().current->revision_number() + 1);
  state->set_parent_self(loaded.value().current->revision());
  auto writing = state->serialize(context);
  auto written = co_await std::move(writing);
  if (!written) {
    std::fprintf(stderr, "serialize: %s\n", written.error().message().c_str());
    co_return 3;
  }
  // The anchor needs the value serialize returned, so it comes after it. The current anchor is
  // stored before the staged one is cleared: a failure in between still leaves an anchor to the
  // new state.
  auto anchoring = drav_revision::anchor::store_current_anchor(*context->working_copy(), written.value());
  if (!(co_await std::move(anchoring))) co_return 4;
  auto unstaging = drav_revision::anchor::store_staged_anchor(*context->working_copy(), drav_base::Hash());
  if (!(co_await std::move(unstaging))) co_return 5;
  auto flushing = context->flush(true);
  if (!(co_await std::move(flushing))) co_return 6;
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const bool merge = argc > 2 && std::string(argv[2]) == "merge";
  // For `root merge a b`, argc is 5 and the paths are argv[3] and argv[4]. Without "merge",
  // further arguments are collected but promote ignores them.
  std::vector<std::string> paths(argv + (merge ? 3 : 2), argv + argc);
  const std::string root = argv[1];
  // The lambda moves `paths` out, so it can supply them only once.
  return store_program::run(root, [&] { return promote(root, merge, std::move(paths)); });
}
