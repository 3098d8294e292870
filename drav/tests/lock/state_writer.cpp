// Test helper: gives the working copy of a repository a revision state holding the files
// named, as the working copy's current state (or its staged state), so that the lock tests
// can run against a working copy whose state knows their paths.
//
//   drav_test_state_writer <working-tree root> current|staged <path>...
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../support/store_program.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/state/state.h"
#include "drav_storage/content_hash/hash.h"

namespace {

namespace rt = drav_base::runtime;
using drav_revision::node::Node;
using drav_revision::node::NodeFlags;
using drav_revision::state::State;

// Puts exactly the given paths into a state made from scratch, so a caller that wants to keep
// earlier files must name them again. Each step that can fail returns its own code, from 1 for
// opening the store to 5 for flushing it.
rt::Task<int> write_state(std::filesystem::path root, bool staged, std::vector<std::string> paths) {
  auto opening = store_program::open_for_writing(root);
  auto context = co_await std::move(opening);
  if (!context) co_return 1;
  auto state = State::make();
  // Directory path to node id, with the root as 0 under the empty path. It makes "dir/c.txt" and
  // "dir/sub/d.txt" share one "dir" node.
  std::map<std::string, std::uint32_t> directories{{"", 0}};
  for (const std::string& path : paths) {
    std::uint32_t parent = 0;
    std::size_t start = 0;
    // For "dir/sub/d.txt" the prefixes are "dir" and "dir/sub", the node names "dir" and "sub",
    // and start ends at 8, which leaves "d.txt" as the file name.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
      const std::string prefix = path.substr(0, slash);
      auto found = directories.find(prefix);
      if (found == directories.end()) {
        const std::string name = path.substr(start, slash - start);
        Node directory;
        directory.name_hash = drav_storage::hash::hash_string(name);
        auto adding = state->node_add(context, parent, name, directory);
        auto added = co_await std::move(adding);
        if (!added) co_return 2;
        found = directories.emplace(prefix, added.value()).first;
      }
      parent = found->second;
      start = slash + 1;
    }
    const std::string name = path.substr(start);
    Node file;
    file.flags = NodeFlags::File.bits();
    file.name_hash = drav_storage::hash::hash_string(name);
    // Size and hash are fixed fillers; no file content is stored here.
    file.size = 1;
    file.address.hash.bytes.fill(0x5a);
    auto adding = state->node_add(context, parent, name, file);
    if (!(co_await std::move(adding))) co_return 2;
  }
  auto writing = state->serialize(context);
  auto written = co_await std::move(writing);
  if (!written) {
    std::fprintf(stderr, "serialize: %s\n", written.error().message().c_str());
    co_return 3;
  }
  // The anchor records the value that serialize returned, so it can only be stored after it.
  auto anchoring = staged ? drav_revision::anchor::store_staged_anchor(*context->working_copy(), written.value())
                          : drav_revision::anchor::store_current_anchor(*context->working_copy(), written.value());
  if (!(co_await std::move(anchoring))) co_return 4;
  auto flushing = context->flush(true);
  if (!(co_await std::move(flushing))) co_return 5;
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Also keeps argv + 3 from passing the end of the arguments. Exactly three arguments are valid
  // and give a state without files.
  if (argc < 3) return 64;
  std::vector<std::string> paths(argv + 3, argv + argc);
  const std::string root = argv[1];
  // Any word other than "staged" selects the current state.
  const bool staged = std::string(argv[2]) == "staged";
  return store_program::run(root, [&] { return write_state(root, staged, std::move(paths)); });
}
