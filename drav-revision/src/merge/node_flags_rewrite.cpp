/*
 * Changes one node's flags inside its loaded block, then tells the state what changed.
 */
#include "node_flags_rewrite.h"

namespace drav_revision::merge {

MergeTask<void> rewrite_flags(ContextRef repository, const std::shared_ptr<State>& state, std::uint32_t index,
                              std::uint16_t set, std::uint16_t clear) {
  using R = MergeResult<void>;
  auto loading = state->block(repository, node::block_of(index));
  auto loaded = drav_error_set::forward<MergeError>(co_await std::move(loading), "marking node");
  if (!loaded) co_return R(drav_base::Err(std::move(loaded).error()));
  auto block = std::move(loaded).value();
  bool newly_modified = false;
  {
    node::NodeBlockWriter writer = block->write();
    node::Node& record = writer.node(node::slot_of(index));
    // Clearing wins over setting: flags 0101 with set 0010 and clear 0011 become 0100.
    record.flags = static_cast<std::uint16_t>((record.flags | set) & ~clear);
    newly_modified = !writer.set_modified();
  }
  // Runs after the writer's scope has closed, and only when this call first marked the block
  // modified.
  if (newly_modified) state->block_modified(block, node::block_of(index));
  state->mark_dirty();
  co_return R();
}

}  // namespace drav_revision::merge
