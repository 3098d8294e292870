#include "drav_revision/merge/auto_resolve.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "drav_base/log/log.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/infer/infer.h"
#include "drav_revision/merge/merge3.h"
#include "drav_revision/node/node_block.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/state/diff/diff.h"
#include "drav_revision/util/encoding/display_text.h"

namespace drav_revision::merge {

namespace {

namespace rt = drav_base::runtime;
using change::Flags;
using change::NodeChangeState;
using drav_base::Err;
using state::StateErrors;

constexpr const char* kTarget = "drav_revision::branch";
constexpr std::uint64_t kTextSniffLength = 4096;

// One side's content: empty when the side has no node; nothing when it is not a file or its
// content cannot be read.
struct SideContent {
  bool usable = true;
  drav_base::Bytes bytes;
};

StateTask<SideContent> side_content(const NodeChangeState& side) {
  using Out = state::StateResult<SideContent>;
  if (side.node == 0 || side.node == node::INVALID) co_return Out(SideContent{});
  auto loading = side.state->block_deserialize(side.repository, side.node / node::NODES_PER_BLOCK);
  auto block = co_await std::move(loading);
  if (!block) co_return Err(StateErrors::internal("Failed to deserialize revisions state"));
  node::Node record;
  {
    const node::NodeBlockReader reader(*block.value());
    record = reader.node(side.node % node::NODES_PER_BLOCK);
  }
  if (!record.is_file()) co_return Out(SideContent{false, {}});
  if (record.size == 0) co_return Out(SideContent{});
  // The node records the content's size: a stored object claiming more is refused before it is read.
  immutable::ReadOptions options = immutable::read_options_from_repository(*side.repository);
  options.max_size = record.size;
  auto reading = immutable::read(std::nullopt, options, side.repository, record.address);
  auto read = co_await std::move(reading);
  if (!read) co_return Out(SideContent{false, {}});
  co_return Out(SideContent{true, std::move(read).value()});
}

std::string_view text_of(const drav_base::Bytes& bytes) {
  const std::span<const std::uint8_t> span = bytes.span();
  return std::string_view(reinterpret_cast<const char*>(span.data()), span.size());
}

}  // namespace

StateTask<std::optional<NodeChange>> try_auto_resolve_conflict(const NodeChange& source, const NodeChange& target) {
  using Out = state::StateResult<std::optional<NodeChange>>;
  if (source.path.as_str() != target.path.as_str()) co_return Out(std::nullopt);
  // A line merge needs one base both versions grew from. Where one side moved a file onto a
  // path that the other side added or changed, the two started from different files: merged
  // against the moved file's old version, the other side's file would read as an edit of it and
  // the moved file would be lost. Two files of the base that each side moved into one name are
  // two files too, equal bytes or not.
  if (source.from.holds_node() != target.from.holds_node() ||
      (source.from.holds_node() &&
       (source.from.node != target.from.node || source.from.address.hash != target.from.address.hash)))
    co_return Out(std::nullopt);
  // Nor did another file moved into the name of one that went grow from that file's old bytes,
  // equal as they may be.
  if (state::moves_onto_another_file(source) || state::moves_onto_another_file(target)) co_return Out(std::nullopt);

  auto reading_theirs = side_content(source.to);
  auto theirs = co_await std::move(reading_theirs);
  if (!theirs) co_return Err(std::move(theirs).error());
  if (!theirs.value().usable) co_return Out(std::nullopt);
  // Binary versions are given up before the other two are read, by their leading bytes.
  const std::span<const std::uint8_t> theirs_bytes = theirs.value().bytes.span();
  if (!infer::infer_is_diffable_by_slice(theirs_bytes.first(std::min<std::size_t>(theirs_bytes.size(), kTextSniffLength))))
    co_return Out(std::nullopt);

  auto reading_base = side_content(source.from);
  auto base = co_await std::move(reading_base);
  if (!base) co_return Err(std::move(base).error());
  if (!base.value().usable) co_return Out(std::nullopt);
  auto reading_mine = side_content(target.to);
  auto mine = co_await std::move(reading_mine);
  if (!mine) co_return Err(std::move(mine).error());
  if (!mine.value().usable) co_return Out(std::nullopt);

  // A version that is not UTF-8 throughout is never merged: the conflict stays for the user.
  const std::string_view texts[] = {text_of(base.value().bytes), text_of(mine.value().bytes),
                                    text_of(theirs.value().bytes)};
  for (std::string_view text : texts) {
    if (!util::encoding::is_valid_utf8(text)) {
      DRAV_LOG_DEBUG(kTarget, "Auto resolve skipped for " + std::string(source.path.as_str()) +
                                  " - a version is not UTF-8 text, conflict remains");
      co_return Out(std::nullopt);
    }
  }
  if (merge3_text(texts[0], texts[1], texts[2]).conflicted()) {
    DRAV_LOG_DEBUG(kTarget, "Auto resolved with conflict markers for " + std::string(source.path.as_str()) +
                                " - conflict remains");
    co_return Out(std::nullopt);
  }
  NodeChange resolved = target;
  resolved.flags |= Flags::ConflictAutomerged;
  co_return Out(std::move(resolved));
}

StateTask<void> auto_resolve_conflicts(DiffResult& result) {
  using Attempt = state::StateResult<std::optional<NodeChange>>;
  // Conflicts are tried a window at a time, side by side, so that only a window's contents are
  // held at once; the outcomes are taken in conflict order.
  constexpr std::size_t kWindow = 32;
  std::vector<ConflictPair> remaining;
  std::optional<StateErrors> failure;
  for (std::size_t start = 0; start < result.conflicts.size(); start += kWindow) {
    const std::size_t end = std::min(result.conflicts.size(), start + kWindow);
    std::vector<rt::JoinHandle<Attempt>> attempts;
    attempts.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      const ConflictPair& conflict = result.conflicts[i];
      attempts.push_back(rt::spawn(rt::ObservedTask<Attempt>(try_auto_resolve_conflict(conflict.first, conflict.second))));
    }
    for (std::size_t i = start; i < end; ++i) {
      std::optional<Attempt> tried;
      try {
        tried.emplace(co_await std::move(attempts[i - start]));
      } catch (const std::exception& e) {
        if (!failure) failure = StateErrors::internal(std::string("auto resolve task failure: ") + e.what());
        continue;
      }
      if (!*tried) {
        if (!failure) failure = std::move(*tried).error();
        continue;
      }
      if (tried->value()) result.changes.push_back(std::move(*tried->value()));
      else remaining.push_back(std::move(result.conflicts[i]));
    }
    if (failure) co_return Err(std::move(*failure));
  }
  result.conflicts = std::move(remaining);
  co_return state::StateResult<void>();
}

}  // namespace drav_revision::merge
