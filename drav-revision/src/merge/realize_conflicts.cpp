// Conflicted paths in the working tree: the incoming and base versions beside the file, the
// text merge into the file itself, and the staged node marked as a conflict (or resolved, when
// the text merged without conflict blocks).
#include <fstream>

#include "drav_base/log/log.h"
#include "drav_revision/infer/infer.h"
#include "drav_revision/merge/apply.h"
#include "drav_revision/merge/merge3_file.h"
#include "drav_revision/stage/stage.h"

namespace drav_revision::merge {

namespace rt = drav_base::runtime;
using drav_base::Err;
using node::Node;
using node::NodeFlags;

namespace {

constexpr const char* kTarget = "drav_revision::fs::realize";
constexpr std::uint16_t kTypeBits = 0x3;

template <class T, class E>
MergeResult<T> step(drav_base::Result<T, E>&& result, std::string_view context) {
  return drav_error_set::forward<MergeError>(std::move(result), context);
}

bool holds(std::uint32_t index) { return index != 0 && index != node::INVALID; }

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
  std::filesystem::path out = path;
  out += suffix;
  return out;
}

// Whether the first bytes of a working file read as text; unreadable files do not.
bool reads_as_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<std::uint8_t> head(4096);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return infer::infer_is_diffable_by_slice(head);
}

MergeResult<void> mark_conflict(State& staged, MergeType merge_type) {
  switch (merge_type) {
    case MergeType::None: return Err(MergeError::internal("Invalid change data"));
    case MergeType::Merge: staged.set_merge_conflict(); break;
    case MergeType::CherryPick: staged.set_cherry_pick_conflict(); break;
    default: staged.set_revert_conflict(); break;
  }
  return {};
}

MergeTask<std::optional<Node>> read_side(const change::NodeChangeState& side) {
  using R = MergeResult<std::optional<Node>>;
  if (!holds(side.node) || !side.state) co_return R(std::optional<Node>());
  auto reading = side.state->node(side.repository, side.node);
  auto read = step(co_await std::move(reading), "Failed to resolve node in merge revisions");
  if (!read) co_return R(Err(std::move(read).error()));
  co_return R(std::optional<Node>(read.value()));
}

MergeTask<void> stage_conflict(std::shared_ptr<State> staged, ContextRef repository, Node record,
                               const RelativePath& path, bool clean, bool moved, MergeType merge_type) {
  using R = MergeResult<void>;
  std::uint16_t flags = static_cast<std::uint16_t>((record.flags & kTypeBits) |
                                                   (clean ? NodeFlags::StagedMergeResolved : NodeFlags::StagedMergeConflict).bits());
  if (moved) flags = static_cast<std::uint16_t>((flags & ~0x150) | NodeFlags::StagedMove.bits());
  record.flags = flags;
  auto staging = stage::stage_single_node(record, repository, staged, path, std::make_shared<stage::StageCounts>(), 3);
  auto done = step(co_await std::move(staging), "Failed to stage change");
  if (!done) co_return R(Err(std::move(done).error()));
  if (!clean) {
    if (auto marked = mark_conflict(*staged, merge_type); !marked) co_return marked;
  }
  co_return R();
}

MergeTask<void> realize_one(std::shared_ptr<State> staged, ContextRef repository, fs::OperationRef operation,
                            const ConflictPair& pair, fs::ProgressRef progress, MergeType merge_type,
                            bool state_only) {
  using R = MergeResult<void>;
  const NodeChange& incoming = pair.first;
  const NodeChange& local = pair.second;
  auto root_found = repository->require_path();
  if (!root_found) co_return R(Err(MergeError(kinds::InvalidArguments{"repository context has no working-tree path"})));
  const std::filesystem::path root = root_found.value();

  auto reading_incoming = read_side(incoming.to);
  auto incoming_node = co_await std::move(reading_incoming);
  if (!incoming_node) co_return R(Err(std::move(incoming_node).error()));
  auto reading_local = read_side(local.to);
  auto local_node = co_await std::move(reading_local);
  if (!local_node) co_return R(Err(std::move(local_node).error()));

  if (incoming.path.as_str() != local.path.as_str()) {
    if (incoming.path.overlaps(local.path.as_str())) {
      DRAV_LOG_INFO(kTarget, "Merge overlapping paths " + std::string(incoming.path.as_str()) + " and " +
                                 std::string(local.path.as_str()));
      if (staged) {
        const std::optional<Node>& chosen = local_node.value() ? local_node.value() : incoming_node.value();
        if (!chosen) {
          DRAV_LOG_ERROR(kTarget, "Unexpected merge conflict of deleted file in both incoming revisions");
          co_return R(Err(MergeError::internal("Invalid change data")));
        }
        Node record = *chosen;
        record.flags = static_cast<std::uint16_t>(record.flags | NodeFlags::StagedMergeConflict.bits());
        auto staging = stage::stage_single_node(record, repository, staged, local.path,
                                                std::make_shared<stage::StageCounts>(), 3);
        auto done = step(co_await std::move(staging), "Failed to stage change");
        if (!done) co_return R(Err(std::move(done).error()));
        if (auto marked = mark_conflict(*staged, merge_type); !marked) co_return marked;
      }
    } else {
      DRAV_LOG_DEBUG(kTarget, "Merge divergent move conflict: source " + std::string(incoming.path.as_str()) +
                                  " vs target " + std::string(local.path.as_str()));
      if (staged) {
        if (!incoming_node.value()) {
          DRAV_LOG_DEBUG(kTarget, "Divergent move conflict with no valid source node");
          co_return R(Err(MergeError::internal("Invalid change data")));
        }
        Node record = *incoming_node.value();
        if (!state_only && record.is_file()) {
          auto writing = fs::realize_file(operation, repository, incoming.path, record, progress);
          auto written = step(co_await std::move(writing), "Failed to realize incoming version");
          if (!written) co_return R(Err(std::move(written).error()));
        }
        record.flags = static_cast<std::uint16_t>((record.flags & kTypeBits) | NodeFlags::StagedMergeConflict.bits());
        auto staging = stage::stage_single_node(record, repository, staged, incoming.path,
                                                std::make_shared<stage::StageCounts>(), 3);
        auto done = step(co_await std::move(staging), "Failed to stage change");
        if (!done) co_return R(Err(std::move(done).error()));
        if (auto marked = mark_conflict(*staged, merge_type); !marked) co_return marked;
      }
    }
    fs::count(*progress, fs::files_conflicted);
    fs::send_sync_file_event(local, 0, true);
    co_return R();
  }

  const RelativePath& path = local.path;
  const std::filesystem::path local_file = path.to_absolute_path(root);
  const std::filesystem::path mine_side = with_suffix(local_file, "~mine");
  const std::filesystem::path theirs_side = with_suffix(local_file, "~theirs");
  const std::filesystem::path base_side = with_suffix(local_file, "~base");
  auto scratch = std::make_shared<fs::SyncProgress>();

  bool theirs_written = false;
  std::uint64_t incoming_size = 0;
  if (incoming_node.value() && incoming_node.value()->is_file()) {
    auto writing = fs::realize_file(operation, repository,
                                    RelativePath::parse(std::string(path.as_str()) + "~theirs"),
                                    *incoming_node.value(), scratch);
    auto written = step(co_await std::move(writing), "Failed to realize incoming version");
    if (!written) co_return R(Err(std::move(written).error()));
    theirs_written = true;
    incoming_size = incoming_node.value()->size;
  }

  bool clean = false;
  if (local_node.value()) {
    auto base_node_reading = read_side(incoming.from);
    auto base_node = co_await std::move(base_node_reading);
    if (!base_node) co_return R(Err(std::move(base_node).error()));
    if (theirs_written && reads_as_text(local_file)) {
      if (base_node.value() && base_node.value()->is_file()) {
        auto writing = fs::realize_file(operation, repository,
                                        RelativePath::parse(std::string(path.as_str()) + "~base"),
                                        *base_node.value(), scratch);
        auto written = step(co_await std::move(writing), "Failed to realize base version");
        if (!written) co_return R(Err(std::move(written).error()));
      } else {
        std::ofstream(base_side, std::ios::binary | std::ios::trunc);
      }
      std::error_code copy_error;
      std::filesystem::copy_file(local_file, mine_side, std::filesystem::copy_options::overwrite_existing, copy_error);
      if (copy_error) {
        co_return R(Err(drav_error_set::forward_error<MergeError>(MergeError::internal(copy_error.message()),
                                                                   mine_side.string())));
      }
      std::optional<Merge3Target> output;
      if (!state_only) output = Merge3Target{root, path};
      auto merging = merge3_text_by_path(base_side, mine_side, theirs_side, std::move(output));
      auto merged = co_await std::move(merging);
      if (merged && !merged.value()) {
        unlink_merge_mine_theirs_base(local_file);
        clean = true;
      } else if (merged) {
        DRAV_LOG_DEBUG(kTarget, "Merged as text with conflict markers, base " + base_side.string() + ", mine " +
                                    local_file.string() + ", theirs " + theirs_side.string() + ": " +
                                    local_file.string());
      } else {
        DRAV_LOG_DEBUG(kTarget, "Merge as text failed base " + base_side.string() + ", mine " + local_file.string() +
                                    ", theirs " + theirs_side.string() + " - fallback to binary file conflict to " +
                                    local_file.string() + ": " + merged.error().message());
      }
    } else {
      DRAV_LOG_DEBUG(kTarget, "Merge identified binary file for unresolved conflict: " + local_file.string());
      if (base_node.value() && base_node.value()->is_file()) {
        auto writing = fs::realize_file(operation, repository,
                                        RelativePath::parse(std::string(path.as_str()) + "~base"),
                                        *base_node.value(), scratch);
        auto written = step(co_await std::move(writing), "Failed to realize base version");
        if (!written) co_return R(Err(std::move(written).error()));
      }
    }
  }
  if (state_only) unlink_merge_mine_theirs_base(local_file);

  if (staged) {
    std::optional<Node> chosen = local_node.value() ? local_node.value() : incoming_node.value();
    if (!chosen) {
      DRAV_LOG_ERROR(kTarget, "Unexpected merge conflict of deleted file in both incoming revisions");
      co_return R(Err(MergeError::internal("Invalid change data")));
    }
    if (!local_node.value() && !state_only) {
      // The incoming version waits beside the path; the path itself stays as the local side
      // left it (absent) until the user decides.
      std::error_code removal;
      std::filesystem::remove(local_file, removal);
    }
    auto staging = stage_conflict(staged, repository, *chosen, path, clean,
                                  local.action == change::FileAction::Move, merge_type);
    auto done = co_await std::move(staging);
    if (!done) co_return done;
  }
  fs::count(*progress, clean ? fs::files_merged : fs::files_conflicted);
  fs::send_sync_file_event(local, incoming_size, true);
  co_return R();
}

}  // namespace

void unlink_merge_mine_theirs_base(const std::filesystem::path& path) {
  if (!path.has_filename()) return;
  for (const char* suffix : {"~mine", "~theirs", "~base"}) {
    std::error_code ignored;
    std::filesystem::remove(with_suffix(path, suffix), ignored);
  }
}

MergeTask<void> realize_conflicts(std::shared_ptr<State> staged, ContextRef repository,
                                  std::shared_ptr<State> /*base*/, std::shared_ptr<State> /*source*/,
                                  std::shared_ptr<State> /*target*/, ConflictList conflicts, fs::ProgressRef progress,
                                  MergeType merge_type, bool state_only) {
  using R = MergeResult<void>;
  if (conflicts->empty()) co_return R();
  auto operation = fs::begin_working_copy_operation(repository);
  // One path at a time: staging into one state serialises on its blocks anyway, and the
  // conflicts of a merge are few next to its changes.
  for (const ConflictPair& pair : *conflicts) {
    auto realizing = realize_one(staged, repository, operation, pair, progress, merge_type, state_only);
    auto realized = co_await std::move(realizing);
    if (!realized) co_return realized;
  }
  co_return R();
}

}  // namespace drav_revision::merge
