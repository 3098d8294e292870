/*
 * Reads the list of child indices first, then each child's record and name in turn. The first
 * failed read ends the walk with its error, so a caller gets a whole listing or none.
 */
#include "named_children.h"

namespace drav_revision::merge {

using drav_base::Err;

namespace {

template <class T, class E>
MergeResult<T> step(drav_base::Result<T, E>&& result, std::string_view context) {
  return drav_error_set::forward<MergeError>(std::move(result), context);
}

}  // namespace

MergeTask<std::vector<NamedChild>> named_children(ContextRef repository, const std::shared_ptr<State>& state,
                                                  std::uint32_t directory) {
  using R = MergeResult<std::vector<NamedChild>>;
  auto listing = state->node_children(repository, directory);
  auto listed = step(co_await std::move(listing), "iterating block children");
  if (!listed) co_return R(Err(std::move(listed).error()));
  std::vector<NamedChild> out;
  // A folder without children gives an empty list, not an error.
  out.reserve(listed.value().size());
  for (std::uint32_t child : listed.value()) {
    auto reading = state->node(repository, child);
    auto read = step(co_await std::move(reading), "deserializing block");
    if (!read) co_return R(Err(std::move(read).error()));
    auto naming = state->node_name_clone(repository, child);
    auto name = step(co_await std::move(naming), "getting next child");
    if (!name) co_return R(Err(std::move(name).error()));
    // The record is a copy: flags rewritten in the state afterwards do not show in it, while the
    // index still leads to the node.
    out.push_back(NamedChild{child, read.value(), std::move(name).value()});
  }
  co_return R(std::move(out));
}

}  // namespace drav_revision::merge
