// Test helper: records that the working copy stands on the branch with the given id, without
// touching its store's branch records, as a working copy whose store never received that
// branch's record stands on it.
//
//   drav_test_anchor_branch <working-tree root> <branch id, 32 hexadecimal digits>
#include <cstdio>
#include <string>

#include "../support/store_program.h"
#include "drav_revision/anchor/anchors.h"

namespace {

namespace rt = drav_base::runtime;

rt::Task<int> anchor(std::filesystem::path root, drav_base::Context branch) {
  auto opening = store_program::open_for_writing(root);
  auto context = co_await std::move(opening);
  if (!context) co_return 1;
  auto* wc = context->working_copy();
  if (!wc) co_return 2;
  auto storing = drav_revision::anchor::store_current_anchor_branch(*wc, branch);
  if (!co_await std::move(storing)) co_return 3;
  auto flushing = context->flush(true);
  if (!co_await std::move(flushing)) co_return 4;
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::string hex = argv[2];
  if (hex.size() != 32) return 64;
  drav_base::Context branch;
  for (std::size_t i = 0; i < 16; ++i) branch.bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  const std::string root = argv[1];
  return store_program::run(root, [&] { return anchor(root, branch); });
}
