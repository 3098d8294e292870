// Test helper: records what a working tree holds as the working copy's current revision, the
// way a commit would: every file's content stored, directories (empty ones too) and the
// executable bit kept, a symbolic link to a file recorded as that file, and no staged state
// left. Prints the new revision's hash.
//
//   drav_test_tree_commit <working-tree root> [<hostile name>]
//
// A hostile name is added as one more file node at the root, to show that a stored state's
// names are checked before anything is written.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/store_program.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/stage/stage_paths.h"
#include "drav_revision/state/state.h"
#include "drav_storage/content_hash/hash.h"

namespace {

namespace rt = drav_base::runtime;
namespace fs = std::filesystem;
namespace repository = drav_revision::repository;
using drav_revision::node::Node;
using drav_revision::node::NodeFlags;
using drav_revision::state::State;

rt::Task<int> add_directory(repository::RepositoryRef context, std::shared_ptr<State> state, fs::path directory,
                            std::uint32_t parent) {
  std::vector<fs::directory_entry> entries{fs::directory_iterator(directory), fs::directory_iterator()};
  for (const auto &entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name == ".drav" || name == ".zorq") continue;
    struct stat metadata {};
    if (::stat(entry.path().c_str(), &metadata) != 0) continue;  // a dangling link
    struct stat own {};
    ::lstat(entry.path().c_str(), &own);
    Node node;
    node.name_hash = drav_storage::hash::hash_string(name);
    if (S_ISDIR(metadata.st_mode)) {
      if (S_ISLNK(own.st_mode)) continue;  // never followed into a directory
      auto adding = state->node_add(context, parent, name, node);
      auto added = co_await std::move(adding);
      if (!added) co_return 2;
      auto descending = add_directory(context, state, entry.path(), added.value());
      if (const int rc = co_await std::move(descending); rc != 0) co_return rc;
      continue;
    }
    if (!S_ISREG(metadata.st_mode)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    node.flags = NodeFlags::File.bits();
    node.mode = (metadata.st_mode & S_IXUSR) ? 1 : 0;
    node.size = bytes.size();
    if (!bytes.empty()) {
      auto writing = drav_revision::immutable::write_with_tracker(
          context, drav_storage::SharedBytes(std::move(bytes)), drav_revision::stage::new_file_id(),
          drav_revision::immutable::write_options_from_repository(*context), nullptr);
      auto written = co_await std::move(writing);
      if (!written) {
        std::fprintf(stderr, "storing %s: %s\n", entry.path().c_str(), written.error().message().c_str());
        co_return 3;
      }
      node.address = written.value().first;
    }
    auto adding = state->node_add(context, parent, name, node);
    if (!(co_await std::move(adding))) co_return 2;
  }
  co_return 0;
}

rt::Task<int> commit(fs::path root, std::string hostile) {
  auto opening = store_program::open_for_writing(root);
  auto context = co_await std::move(opening);
  if (!context) co_return 1;
  auto loading = State::deserialize_current_and_staged(context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return 1;
  const drav_base::Hash parent = loaded.value().current->revision();
  auto state = State::make();
  auto filling = add_directory(context, state, root, 0);
  if (const int rc = co_await std::move(filling); rc != 0) co_return rc;
  if (!hostile.empty()) {
    Node node;
    node.flags = NodeFlags::File.bits();
    node.name_hash = drav_storage::hash::hash_string(hostile);
    std::string evil = "planted";
    node.size = evil.size();
    auto writing = drav_revision::immutable::write_with_tracker(
        context, drav_storage::SharedBytes(std::vector<std::uint8_t>(evil.begin(), evil.end())),
        drav_revision::stage::new_file_id(), drav_revision::immutable::write_options_from_repository(*context),
        nullptr);
    auto written = co_await std::move(writing);
    if (!written) co_return 3;
    node.address = written.value().first;
    auto adding = state->node_add(context, 0, hostile, node);
    if (!(co_await std::move(adding))) co_return 2;
  }
  state->set_parent_self(parent);
  state->set_revision_number(loaded.value().current->revision_number() + 1);
  auto writing = state->serialize(context);
  auto written = co_await std::move(writing);
  if (!written) {
    std::fprintf(stderr, "serialize: %s\n", written.error().message().c_str());
    co_return 4;
  }
  auto anchoring = drav_revision::anchor::store_current_anchor(*context->working_copy(), written.value());
  if (!(co_await std::move(anchoring))) co_return 5;
  auto unstaging = drav_revision::anchor::store_staged_anchor(*context->working_copy(), drav_base::Hash());
  if (!(co_await std::move(unstaging))) co_return 5;
  auto flushing = context->flush(true);
  if (!(co_await std::move(flushing))) co_return 6;
  std::printf("%s\n", written.value().to_string().c_str());
  co_return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) return 64;
  const std::string root = argv[1];
  return store_program::run(root, [&] { return commit(root, argc == 3 ? argv[2] : ""); });
}
