#include "drav_revision/merge/realization_record.h"

#include <cstring>

#include "drav_revision/anchor/anchors.h"
#include "working_copy_record.h"

namespace drav_revision::merge {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;

namespace {

constexpr std::string_view kRecordName = "anchor-merge-realization";
// version, merge type, branch, staged state, its two parents, then the branch's name
constexpr std::uint8_t kRecordVersion = 1;
constexpr std::size_t kFixedSize = 1 + 1 + 16 + 32 + 32 + 32;

constexpr std::string_view kRecordFailure = "Failed to store the merge's realization record";

}  // namespace

rt::Task<std::optional<MergeRealization>> load_merge_realization(ContextRef repository) {
  instance::WorkingCopy* wc = repository->working_copy();
  if (!wc) co_return std::nullopt;
  auto reading = read_working_copy_record(*wc, kRecordName);
  const std::optional<RecordBytes> read = co_await std::move(reading);
  if (!read) co_return std::nullopt;
  MergeRealization record;
  if (*read && read->value().size() >= kFixedSize && read->value()[0] == kRecordVersion) {
    const std::vector<std::uint8_t>& bytes = read->value();
    record.type = static_cast<MergeType>(bytes[1]);
    std::memcpy(record.branch.bytes.data(), bytes.data() + 2, 16);
    std::memcpy(record.staged.bytes.data(), bytes.data() + 18, 32);
    std::memcpy(record.target.bytes.data(), bytes.data() + 50, 32);
    std::memcpy(record.source.bytes.data(), bytes.data() + 82, 32);
    record.branch_name.assign(bytes.begin() + kFixedSize, bytes.end());
  }
  // Settled by whatever replaced the merge's staged state since (a commit, an abort): the
  // record speaks of the merge of its two parents alone. One whose value cannot be read
  // still stands while a merge is staged.
  auto anchoring = anchor::load_staged_revision(*wc);
  auto anchored = co_await std::move(anchoring);
  if (!anchored) co_return record;
  if (!anchored.value() || anchored.value()->is_zero()) co_return std::nullopt;
  auto loading = State::deserialize(repository, *anchored.value());
  auto staged = co_await std::move(loading);
  if (!staged) co_return record;
  if (get_merge_type(*staged.value()) == MergeType::None) co_return std::nullopt;
  if (!record.source.is_zero() &&
      (staged.value()->parent_other() != record.source || staged.value()->parent_self() != record.target)) {
    co_return std::nullopt;
  }
  co_return record;
}

MergeTask<void> store_merge_realization(ContextRef repository, MergeRealization record) {
  using Out = MergeResult<void>;
  instance::WorkingCopy* wc = repository->working_copy();
  if (!wc) co_return Out(Err(MergeError(kinds::InvalidArguments{"repository context has no working-tree path"})));
  std::vector<std::uint8_t> bytes(kFixedSize);
  bytes[0] = kRecordVersion;
  bytes[1] = static_cast<std::uint8_t>(record.type);
  std::memcpy(bytes.data() + 2, record.branch.bytes.data(), 16);
  std::memcpy(bytes.data() + 18, record.staged.bytes.data(), 32);
  std::memcpy(bytes.data() + 50, record.target.bytes.data(), 32);
  std::memcpy(bytes.data() + 82, record.source.bytes.data(), 32);
  bytes.insert(bytes.end(), record.branch_name.begin(), record.branch_name.end());
  co_return store_working_copy_record(*wc, kRecordName, bytes, kRecordFailure);
}

MergeTask<void> clear_merge_realization(ContextRef repository) {
  using Out = MergeResult<void>;
  instance::WorkingCopy* wc = repository->working_copy();
  if (!wc || !wc->load_value(working_copy_record_key(*wc, kRecordName))) co_return Out();
  if (auto stored = name_working_copy_record(*wc, kRecordName, Hash(), kRecordFailure); !stored) co_return stored;
  auto flushing = repository->flush(true);
  co_return drav_error_set::forward<MergeError>(co_await std::move(flushing), "recording merge");
}

std::string interrupted_merge_text(const MergeRealization& record) {
  const std::string name = record.branch_name.empty() ? record.branch.to_string() : record.branch_name;
  switch (record.type) {
    case MergeType::Merge:
      return "A merge of branch " + name +
             " was interrupted and the working tree holds only part of it: merge " + name +
             " again to finish it, or abort the merge to undo it";
    case MergeType::CherryPick:
      return "A cherry-pick was interrupted and the working tree holds only part of it: abort it to undo it";
    default:
      return "A revert was interrupted and the working tree holds only part of it: abort the revert to undo it";
  }
}

}  // namespace drav_revision::merge
