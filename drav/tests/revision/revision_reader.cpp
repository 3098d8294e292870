// Test helper: checks that a revision of a repository holds exactly the working tree of commit
// <n> of the kill test, reading every file's content back from the store.
//
//   drav_test_revision_reader <working-tree root> <revision hex> <n>
// Prints "OK" and exits 0, or prints the first difference and exits nonzero.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../support/store_program.h"
#include "commit_kill_content.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/state/state.h"

namespace {

namespace rt = drav_base::runtime;
namespace repository = drav_revision::repository;
using drav_revision::state::State;

// Walks depth first and adds each file's content to found under its path from the root.
// Directories are descended into but get no entry, so an empty directory leaves no trace in the
// result. Codes 10 to 12 mark failures here, apart from check's own 1 to 6; 10 and 11 print
// nothing, so the code is the only clue.
rt::Task<int> walk(repository::RepositoryRef context, std::shared_ptr<State> state, std::uint32_t directory,
                   std::string prefix, std::map<std::string, std::string>& found) {
  auto listing = state->node_children(context, directory);
  auto children = co_await std::move(listing);
  if (!children) co_return 10;
  for (std::uint32_t child : children.value()) {
    auto reading = state->node(context, child);
    auto node = co_await std::move(reading);
    auto naming = state->node_name_clone(context, child);
    auto name = co_await std::move(naming);
    if (!node || !name) co_return 11;
    // The empty prefix at the root keeps a leading slash out: "a" stays "a", while "b" under "dir"
    // becomes "dir/b". The keys must match those of the expected tree exactly.
    const std::string path = prefix.empty() ? name.value() : prefix + "/" + name.value();
    if (node.value().is_directory()) {
      auto descending = walk(context, state, child, path, found);
      // A failure at any depth ends the whole walk, leaving found partly filled; check then
      // returns the code before comparing anything.
      if (int rc = co_await std::move(descending); rc != 0) co_return rc;
      continue;
    }
    std::string content;
    // A zero hash skips the store read, and the file is recorded with empty content.
    if (!node.value().address.hash.is_zero()) {
      auto loading = drav_revision::immutable::read(
          std::nullopt, drav_revision::immutable::read_options_from_repository(*context), context, node.value().address);
      auto bytes = co_await std::move(loading);
      if (!bytes) {
        std::printf("unreadable %s: %s\n", path.c_str(), bytes.error().message().c_str());
        co_return 12;
      }
      // Copied by length, so zero bytes inside a file survive and count in the comparison.
      content.assign(reinterpret_cast<const char*>(bytes.value().span().data()), bytes.value().span().size());
    }
    found[path] = std::move(content);
  }
  co_return 0;
}

rt::Task<int> check(std::filesystem::path root, std::string revision_hex, int n) {
  auto opening = repository::load_and_connect_with_token(nullptr, root, repository::AccessMode::read);
  auto opened = co_await std::move(opening);
  if (!opened) {
    std::printf("opening: %s\n", opened.error().message().c_str());
    co_return 1;
  }
  auto revision = drav_base::Hash::from_str(revision_hex);
  if (!revision) co_return 2;
  auto loading = State::deserialize(opened.value(), revision.value());
  auto state = co_await std::move(loading);
  if (!state) {
    std::printf("state: %s\n", state.error().message().c_str());
    co_return 3;
  }
  std::map<std::string, std::string> found;
  // Node 0 is where the walk starts. It fills found through a reference, so the map has to outlive
  // the awaited task.
  auto walking = walk(opened.value(), state.value(), 0, "", found);
  if (int rc = co_await std::move(walking); rc != 0) co_return rc;
  const auto expected = commit_kill::tree_of_commit(n);
  for (const auto& [path, content] : expected) {
    auto it = found.find(path);
    if (it == found.end()) {
      std::printf("missing %s\n", path.c_str());
      co_return 4;
    }
    if (it->second != content) {
      std::printf("differs %s (%zu bytes, expected %zu)\n", path.c_str(), it->second.size(), content.size());
      co_return 5;
    }
  }
  // Every expected path has matched by now, so a differing count can only mean extra files: 3
  // found against 2 expected gives code 6.
  if (found.size() != expected.size()) {
    std::printf("%zu files, expected %zu\n", found.size(), expected.size());
    co_return 6;
  }
  std::printf("OK\n");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  const std::string root = argv[1];
  // A third argument that is not a number becomes 0 through atoi.
  return store_program::run(root, [&] { return check(root, argv[2], std::atoi(argv[3])); });
}
