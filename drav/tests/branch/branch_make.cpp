// Test helper: makes a new branch from the working copy's current revision and makes it the
// working copy's branch, writing the records a branch creation leaves: the branch's metadata
// (its name), the entry that finds it by name, and its head.
//
//   drav_test_branch_make <working-tree root> <name> <id as 32 hexadecimal digits>
#include <cstdio>
#include <string>

#include "drav_base/runtime/runtime.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/metadata/blob.h"
#include "drav_revision/repository/open.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_storage/content_hash/hash.h"

namespace {

namespace rt = drav_base::runtime;
namespace iface = drav_revision::interface;
namespace repository = drav_revision::repository;
using drav_revision::state::State;

// Takes the length from the view, so no terminator is counted: "id" gives two bytes.
drav_storage::hash::Bytes bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Takes its strings by value, so the coroutine frame owns them across every suspension. Each step
// that can fail has its own exit code, 1 for opening up to 8 for the flush, so the code tells how
// far the creation went; nothing here undoes the steps before it.
rt::Task<int> make(std::string root, std::string name, drav_base::Context id) {
  auto taking = repository::RepositoryWriteToken::acquire(root);
  auto token = std::make_shared<repository::RepositoryWriteToken>(co_await std::move(taking));
  auto opening = repository::load_and_connect_with_token(token, root, repository::AccessMode::write);
  auto opened = co_await std::move(opening);
  if (!opened) {
    std::fprintf(stderr, "opening: %s\n", opened.error().message().c_str());
    co_return 1;
  }
  auto context = opened.value();
  // Loaded for the current revision alone, which becomes the new branch's head below.
  auto loading = State::deserialize_current_and_staged(context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return 2;
  drav_revision::metadata::MetadataBlob blob;
  blob.set_string("name", name);
  const std::vector<std::uint8_t> bytes = blob.serialize();
  // The blob has to be written first, because the branch's metadata record holds only the hash
  // this write returns.
  auto writing = drav_revision::immutable::write_with_tracker(
      context, drav_storage::SharedBytes::copy_of(std::span<const std::uint8_t>(bytes)), drav_base::Context(),
      drav_revision::immutable::write_options_from_repository(*context), nullptr);
  auto written = co_await std::move(writing);
  if (!written) co_return 3;
  auto describing = drav_revision::branch::mutable_store(context, "branch-metadata", id, written.value().first.hash);
  if (!(co_await std::move(describing))) co_return 4;
  // Only the lookup key is lowercased; the blob keeps the name as given. "Feature/X" is stored as
  // such but keyed as "feature/x", so names that differ only in case share one key.
  const std::string lower = drav_revision::util::path::to_lowercase(name);
  const drav_base::Hash key = drav_storage::hash::hash_function_arg(bytes_of("zorq"), bytes_of("id"), bytes_of(lower));
  if (!context->mutable_store()->store(context->id(), key, drav_base::Hash::from_context(id), 2).ok()) co_return 5;
  // The head is the revision the working copy already stands on, so the files on disk need no
  // change.
  auto heading = drav_revision::branch::store_latest(context, id, loaded.value().current->revision(), false);
  if (!(co_await std::move(heading))) co_return 6;
  // The working copy is pointed at the branch only after the branch's metadata, name entry and
  // head are stored.
  auto anchoring = drav_revision::anchor::store_current_anchor_branch(*context->working_copy(), id);
  if (!(co_await std::move(anchoring))) co_return 7;
  auto flushing = context->flush(true);
  if (!(co_await std::move(flushing))) co_return 8;
  co_return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // 64 marks bad arguments, here and for an id that does not parse, apart from the codes 1 to 8 of
  // make.
  if (argc != 4) return 64;
  auto id = drav_base::Context::from_str(argv[3]);
  if (!id) return 64;
  drav_globals_t globals{};
  globals.offline = 1;
  const std::string root = argv[1];
  globals.repository_path = iface::string_from(root);
  auto context = iface::ExecutionContext::new_client(iface::Owned<drav_globals_t>::adopt(globals),
                                                     drav_revision::relay::EventDispatcher());
  // The result is held while the dispatcher completes, so the exit status is that of make.
  const int rc = rt::block_on(rt::with_context(iface::context_ref(context), make(root, argv[2], id.value())));
  rt::block_on(rt::with_context(iface::context_ref(context), context->dispatcher().complete(0)));
  return rc;
}
