// Test program: leaves the working copy as a merge stopped after it wrote the whole tree and
// before its own commit leaves it. Run on a merge (or revert) staged without conflicts (as one
// made with `no_commit`), it records that its commit is under way, as the merge does just before
// it commits, and makes that durable. With "writing", it records instead that the tree is being
// written, as the merge does before its first write (a stop there leaves the tree in part).
//
//   drav_test_merge_commit_cut <working-tree root> <merged branch id, 32 hex digits> <branch name> [writing]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../support/store_program.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/merge/merge_metadata.h"
#include "drav_revision/merge/realization_record.h"
#include "drav_revision/state/state.h"

namespace {

namespace rt = drav_base::runtime;
using drav_revision::state::State;

rt::Task<int> cut(std::filesystem::path root, drav_base::Context branch, std::string name, bool writing) {
  auto opening = store_program::open_for_writing(root);
  auto context = co_await std::move(opening);
  if (!context) co_return 1;
  auto anchoring = drav_revision::anchor::load_staged_revision(*context->working_copy());
  auto anchored = co_await std::move(anchoring);
  if (!anchored || !anchored.value() || anchored.value()->is_zero()) co_return 2;
  auto loading = State::deserialize(context, *anchored.value());
  auto loaded = co_await std::move(loading);
  if (!loaded || !loaded.value()->is_merge_or_cherry_pick_or_revert() || loaded.value()->is_conflict()) co_return 3;
  drav_revision::merge::MergeRealization record;
  record.type = drav_revision::merge::get_merge_type(*loaded.value());
  record.branch = branch;
  record.branch_name = std::move(name);
  record.staged = *anchored.value();
  record.target = loaded.value()->parent_self();
  record.source = loaded.value()->parent_other();
  record.committing = !writing;
  auto storing = drav_revision::merge::store_merge_realization(context, std::move(record));
  if (!(co_await std::move(storing))) co_return 4;
  auto flushing = context->flush(true);
  if (!(co_await std::move(flushing))) co_return 5;
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || std::string(argv[2]).size() != 32) return 64;
  const bool writing = argc == 5 && std::string(argv[4]) == "writing";
  drav_base::Context branch;
  for (int i = 0; i < 16; ++i)
    branch.bytes[i] = static_cast<std::uint8_t>(std::strtoul(std::string(argv[2] + 2 * i, 2).c_str(), nullptr, 16));
  const std::string root = argv[1];
  return store_program::run(root, [&] { return cut(root, branch, argv[3], writing); });
}
