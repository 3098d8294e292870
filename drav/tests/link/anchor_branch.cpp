// Test helper: records that the working copy stands on the branch with the given id, without
// touching its store's branch records, as a working copy whose store never received that
// branch's record stands on it.
//
//   drav_test_anchor_branch <working-tree root> <branch id, 32 hexadecimal digits>
#include <cstdio>
#include <string>

#include "drav_base/runtime/runtime.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/repository/open.h"

namespace {

namespace rt = drav_base::runtime;
namespace iface = drav_revision::interface;
namespace repository = drav_revision::repository;

rt::Task<int> anchor(std::filesystem::path root, drav_base::Context branch) {
  auto taking = repository::RepositoryWriteToken::acquire(root);
  auto token = std::make_shared<repository::RepositoryWriteToken>(co_await std::move(taking));
  auto opening = repository::load_and_connect_with_token(token, root, repository::AccessMode::write);
  auto opened = co_await std::move(opening);
  if (!opened) {
    std::fprintf(stderr, "opening: %s\n", opened.error().message().c_str());
    co_return 1;
  }
  auto* wc = opened.value()->working_copy();
  if (!wc) co_return 2;
  auto storing = drav_revision::anchor::store_current_anchor_branch(*wc, branch);
  if (!co_await std::move(storing)) co_return 3;
  auto flushing = opened.value()->flush(true);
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
  drav_globals_t globals{};
  globals.offline = 1;
  const std::string root = argv[1];
  globals.repository_path = iface::string_from(root);
  auto context = iface::ExecutionContext::new_client(iface::Owned<drav_globals_t>::adopt(globals),
                                                     drav_revision::relay::EventDispatcher());
  const int rc = rt::block_on(rt::with_context(iface::context_ref(context), anchor(root, branch)));
  rt::block_on(rt::with_context(iface::context_ref(context), context->dispatcher().complete(0)));
  return rc;
}
