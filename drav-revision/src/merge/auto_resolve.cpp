#include "drav_revision/merge/auto_resolve.h"

#include <array>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <span>

#include "drav_base/log/log.h"
#include "drav_revision/infer/infer.h"
#include "drav_revision/merge/merge3_file.h"
#include "drav_revision/node/node_block.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/working_files.h"

namespace drav_revision::merge {

namespace {

namespace rt = drav_base::runtime;
using change::Flags;
using change::NodeChangeState;
using drav_base::Err;
using state::StateErrors;

constexpr const char* kTarget = "drav_revision::branch";
constexpr std::uint64_t kTextSniffLength = 4096;

enum class Written { Ok, NotAFile, Failed };

// Three scratch files in the temporary directory, removed whatever ends the attempt.
class ScratchFiles {
 public:
  ScratchFiles()
      : paths_{util::fs::generate_temppath("theirs"), util::fs::generate_temppath("base"),
               util::fs::generate_temppath("mine")} {}
  ~ScratchFiles() {
    std::error_code ignored;
    for (std::size_t i : {1u, 0u, 2u}) std::filesystem::remove(paths_[i], ignored);
  }
  ScratchFiles(const ScratchFiles&) = delete;
  ScratchFiles& operator=(const ScratchFiles&) = delete;

  const std::filesystem::path& theirs() const { return paths_[0]; }
  const std::filesystem::path& base() const { return paths_[1]; }
  const std::filesystem::path& mine() const { return paths_[2]; }
  std::string label(const std::filesystem::path& path) const { return path.filename().string(); }

 private:
  std::array<std::filesystem::path, 3> paths_;
};

// One side's content: empty when the side has no node, nothing when it is not a file or its
// content cannot be read.
struct SideContent {
  Written outcome = Written::Ok;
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
  if (!record.is_file()) co_return Out(SideContent{Written::NotAFile, {}});
  if (record.size == 0) co_return Out(SideContent{});
  auto reading = immutable::read(std::nullopt, immutable::read_options_from_repository(*side.repository),
                                 side.repository, record.address);
  auto read = co_await std::move(reading);
  if (!read) co_return Out(SideContent{Written::Failed, {}});
  co_return Out(SideContent{Written::Ok, std::move(read).value()});
}

// Writes a scratch copy (created or replaced); scratch files need no durability.
bool write_scratch(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

// Reads a side and writes it into its scratch file; the outcome decides whether the attempt
// goes on.
StateTask<Written> materialize(const NodeChangeState& side, std::filesystem::path scratch,
                               std::vector<std::uint8_t>* head = nullptr) {
  auto reading = side_content(side);
  auto content = co_await std::move(reading);
  if (!content) co_return Err(std::move(content).error());
  if (content.value().outcome != Written::Ok) co_return content.value().outcome;
  const std::span<const std::uint8_t> bytes = content.value().bytes.span();
  if (head) head->assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), kTextSniffLength)));
  auto writing = util::fs::on_blocking_pool(
      [scratch, shared = content.value().bytes]() { return write_scratch(scratch, shared.span()); }, false);
  co_return (co_await std::move(writing)) ? Written::Ok : Written::Failed;
}

}  // namespace

StateTask<std::optional<NodeChange>> try_auto_resolve_conflict(const NodeChange& source, const NodeChange& target) {
  using Out = state::StateResult<std::optional<NodeChange>>;
  if (source.path.as_str() != target.path.as_str()) co_return Out(std::nullopt);
  ScratchFiles scratch;

  std::vector<std::uint8_t> head;
  auto writing_theirs = materialize(source.to, scratch.theirs(), &head);
  auto theirs = co_await std::move(writing_theirs);
  if (!theirs) co_return Err(std::move(theirs).error());
  if (theirs.value() != Written::Ok) co_return Out(std::nullopt);
  // Binary versions are given up before the other two are written: the test looks at the
  // leading bytes of what was just written.
  if (!infer::infer_is_diffable_by_slice(head)) co_return Out(std::nullopt);

  auto writing_base = materialize(source.from, scratch.base());
  auto base = co_await std::move(writing_base);
  if (!base) co_return Err(std::move(base).error());
  if (base.value() != Written::Ok) co_return Out(std::nullopt);
  auto writing_mine = materialize(target.to, scratch.mine());
  auto mine = co_await std::move(writing_mine);
  if (!mine) co_return Err(std::move(mine).error());
  if (mine.value() != Written::Ok) co_return Out(std::nullopt);

  auto merging = merge3_text_by_pathbuf(scratch.base(), scratch.mine(), scratch.theirs());
  auto merged = co_await std::move(merging);
  const std::string labels = scratch.label(scratch.base()) + ", mine " + scratch.label(scratch.mine()) +
                             ", theirs " + scratch.label(scratch.theirs());
  if (!merged) {
    DRAV_LOG_DEBUG(kTarget, "Auto resolve failed for base " + labels + " - conflict remains: " +
                                merged.error().message());
    co_return Out(std::nullopt);
  }
  if (merged.value()) {
    DRAV_LOG_DEBUG(kTarget, "Auto resolved with conflict markers for base " + labels + " - conflict remains");
    co_return Out(std::nullopt);
  }
  NodeChange resolved = target;
  resolved.flags |= Flags::ConflictAutomerged;
  co_return Out(std::move(resolved));
}

StateTask<void> auto_resolve_conflicts(DiffResult& result) {
  std::vector<ConflictPair> remaining;
  for (ConflictPair& conflict : result.conflicts) {
    auto trying = try_auto_resolve_conflict(conflict.first, conflict.second);
    auto tried = co_await std::move(trying);
    if (!tried) co_return Err(std::move(tried).error());
    if (tried.value()) result.changes.push_back(std::move(*tried.value()));
    else remaining.push_back(std::move(conflict));
  }
  result.conflicts = std::move(remaining);
  co_return state::StateResult<void>();
}

}  // namespace drav_revision::merge
