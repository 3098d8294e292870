/*
 * Looks up a path in a state without regard to letter case, then settles which node and which
 * spelling the caller gets. The lookup's node is kept unless a sibling matches the asked name
 * exactly, and the full path is then read back from the state.
 */
#include "staged_spelling.h"

namespace drav_revision::merge {

using drav_base::Err;
using util::path::RelativePath;

namespace {

template <class T, class E>
MergeResult<T> step(drav_base::Result<T, E>&& result, std::string_view context) {
  return drav_error_set::forward<MergeError>(std::move(result), context);
}

}  // namespace

MergeTask<SpelledNode> find_spelled(ContextRef repository, std::shared_ptr<State> state, RelativePath path) {
  using R = MergeResult<SpelledNode>;
  if (path.is_root()) co_return R(SpelledNode{0, true, {}, path});
  auto finding = state->find_node_link(repository, std::string(path.as_str()));
  auto found = co_await std::move(finding);
  // A failed lookup gives INVALID with the path as given, not an error, so callers test the node
  // as well as the result.
  if (!found || found.value().is_invalid()) co_return R(SpelledNode{node::INVALID, true, {}, path});
  SpelledNode spelled{found.value().node, found.value().repository.bytes == repository->id().bytes, found.value(),
                      path};
  // A linked repository's node keeps the path as given: its spelling lies in that repository's state.
  if (!spelled.own || spelled.node == 0 || found.value().revision != state->revision()) co_return R(spelled);
  auto naming = state->node_name_clone(repository, spelled.node);
  auto named = step(co_await std::move(naming), "deserializing block");
  if (!named) co_return R(Err(std::move(named).error()));
  // The lookup may have landed on a sibling in another case. Asked for "docs/readme.txt" and given
  // "README.txt", this searches the same folder for "readme.txt"; if there is none, "README.txt"
  // stays the answer.
  if (named.value() != path.name()) {
    auto reading = state->node(repository, spelled.node);
    auto read = step(co_await std::move(reading), "deserializing block");
    if (!read) co_return R(Err(std::move(read).error()));
    auto listing = state->node_children(repository, read.value().parent);
    auto listed = step(co_await std::move(listing), "iterating block children");
    if (!listed) co_return R(Err(std::move(listed).error()));
    for (const std::uint32_t child : listed.value()) {
      if (child == spelled.node) continue;
      auto naming_child = state->node_name_clone(repository, child);
      auto child_name = step(co_await std::move(naming_child), "getting next child");
      if (!child_name) co_return R(Err(std::move(child_name).error()));
      if (child_name.value() == path.name()) {
        spelled.node = child;
        // The link names the node too, so both change together.
        spelled.link.node = child;
        break;
      }
    }
  }
  // Read after the sibling search, so the path belongs to the node finally chosen. The folders
  // above take the state's spelling as well: "docs/readme.txt" may come back as "Docs/README.txt".
  auto pathing = state->node_path(repository, spelled.node);
  auto stored = step(co_await std::move(pathing), "resolving node path");
  if (!stored) co_return R(Err(std::move(stored).error()));
  spelled.path = RelativePath::parse(stored.value());
  co_return R(std::move(spelled));
}

}  // namespace drav_revision::merge
