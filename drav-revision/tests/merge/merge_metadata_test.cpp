// Metadata that follows a merge: file metadata references copied path by path (paths missing
// on either side skipped), the revision metadata hash replaced even by zero, the merge kind read
// from state headers, and which changes of a merge take the merged-in side's file metadata.
#include <gtest/gtest.h>

#include <map>

#include "drav_revision/merge/merge_metadata.h"
#include "state_support.h"

namespace {

using namespace state_test;
namespace merge = drav_revision::merge;
using drav_revision::change::NodeChange;
using drav_revision::util::path::RelativePath;

// Repeats one byte, so expected hashes are easy to tell apart. It is not a digest of anything.
Hash hash_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// Files at the top level with the metadata reference byte of each.
rt::Task<std::shared_ptr<State>> with_files(RepositoryRef r, std::map<std::string, std::uint8_t> files) {
  auto state = State::make();
  for (const auto& [name, reference] : files) {
    // The upper bits of a node number select the metadata block and the low 9 bits the entry in
    // it, 512 to a block: node 515 is entry 3 of block 1.
    const std::uint32_t node = co_await add(state, r, 0, name, file_record(name, 1, 1));
    auto loading = state->block_file_metadata(r, node >> 9);
    auto block = ok(co_await std::move(loading));
    {
      // The inner scope ends the writer before the block is registered below.
      auto writer = block->write();
      writer.data().entries[node & 0x1ff].metadata = hash_of(reference);
      writer.set_modified();
    }
    // A block of a state that was never stored lives on only once registered as modified.
    state->block_file_metadata_modified(block, node >> 9);
  }
  co_return state;
}

// Looks the node up by path, because the same name can have different node numbers in the source
// and the target.
rt::Task<Hash> reference_of(RepositoryRef r, std::shared_ptr<State> state, std::string path) {
  auto finding = state->find_node_link(r, path);
  const auto link = ok(co_await std::move(finding));
  auto loading = state->block_file_metadata(r, link.node >> 9);
  auto block = ok(co_await std::move(loading));
  co_return block->read().data().entries[link.node & 0x1ff].metadata;
}

// Only the path is filled in. Copying references needs no more, while the test on taking source
// metadata also sets to.state.
NodeChange change_at(const char* path) {
  NodeChange c;
  c.path = RelativePath::parse(path);
  return c;
}

// In tasks (what a merge does) and one after another (what its benchmark compares) alike.
TEST(MergeMetadata, CopiesReferencesOfPathsOnBothSides) {
  for (const merge::PathOrder order : {merge::PathOrder::in_tasks, merge::PathOrder::one_after_another}) {
    SCOPED_TRACE(order == merge::PathOrder::in_tasks ? "in tasks" : "one after another");
    auto repository = std::make_shared<TestRepository>();
    // There is no field for b: the target has no such file, so there is nothing to read back.
    struct Seen {
      Hash a, c, revision;
      bool target_dirty;
    };
    // Everything comes in through parameters, here and in the other run lambdas. A coroutine
    // copies its parameters into its own frame, whereas captures would stay in the lambda object
    // and have to outlive the task.
    auto run = [](RepositoryRef r, merge::PathOrder order) -> rt::Task<Seen> {
      // Covers the three situations: a is on both sides, b only in the source and c only in the
      // target. All three are listed as changes, and the two one-sided paths must not make the
      // merge fail.
      std::map<std::string, std::uint8_t> source_files = {{"a", 0x11}, {"b", 0x22}};
      std::map<std::string, std::uint8_t> target_files = {{"a", 0x33}, {"c", 0x44}};
      auto source = co_await with_files(r, source_files);
      auto target = co_await with_files(r, target_files);
      source->set_metadata_hash(hash_of(0x55));
      std::vector<NodeChange> changes;
      for (const char* path : {"a", "b", "c"}) changes.push_back(change_at(path));
      auto merging = merge::merge_metadata(r, changes, source, target, order);
      ok(co_await std::move(merging));
      Seen seen;
      seen.a = co_await reference_of(r, target, "a");
      seen.c = co_await reference_of(r, target, "c");
      seen.revision = target->metadata_hash();
      seen.target_dirty = target->is_dirty();
      co_return seen;
    };
    const Seen seen = in_call(run(repository, order));
    EXPECT_EQ(seen.a, hash_of(0x11));       // copied from the source
    EXPECT_EQ(seen.c, hash_of(0x44));       // no source node: left alone
    EXPECT_EQ(seen.revision, hash_of(0x55));
    EXPECT_TRUE(seen.target_dirty);
  }
}

// The source never gets a metadata hash, so its zero must overwrite the target's 0x66 hash.
// Treating zero as nothing to copy would leave the target's old metadata in place.
TEST(MergeMetadata, AZeroRevisionMetadataHashIsCopiedToo) {
  auto repository = std::make_shared<TestRepository>();
  auto run = [](RepositoryRef r) -> rt::Task<Hash> {
    std::map<std::string, std::uint8_t> none;
    auto source = co_await with_files(r, none);
    auto target = co_await with_files(r, none);
    target->set_metadata_hash(hash_of(0x66));
    std::vector<NodeChange> no_changes;
    auto merging = merge::merge_metadata(r, no_changes, source, target);
    ok(co_await std::move(merging));
    co_return target->metadata_hash();
  };
  EXPECT_EQ(in_call(run(repository)), Hash());
}

TEST(MergeMetadata, MergeTypeFromTheHeader) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*mark)(State&);
    merge::MergeType expected;
  };
  // Cherry-pick and revert are set on top of the merge conflict flag, so these rows pin which one
  // wins. The last row sets only a link merge hash, which counts as a merge without any conflict
  // flag.
  const Case cases[] = {
      {"no flags", [](State&) {}, merge::MergeType::None},
      {"merge", [](State& s) { s.set_merge_conflict(); }, merge::MergeType::Merge},
      {"cherry-pick beats merge", [](State& s) { s.set_merge_conflict(); s.set_cherry_pick(); },
       merge::MergeType::CherryPick},
      {"revert beats merge", [](State& s) { s.set_merge_conflict(); s.set_revert(); }, merge::MergeType::Revert},
      {"link merge in progress", [](State& s) { s.set_link_merge_hash(hash_of(1)); }, merge::MergeType::Merge},
  };
  for (const Case& c : cases) {
    auto state = State::make();
    c.mark(*state);
    EXPECT_EQ(merge::get_merge_type(*state), c.expected) << c.what;
  }
}

// A change whose resulting state is the target revision already has the right file metadata, so
// the filter drops it and keeps the one that comes from the source.
TEST(MergeMetadata, TargetChangesKeepTheirOwnFileMetadata) {
  auto repository = std::make_shared<TestRepository>();
  auto run = [](RepositoryRef r) -> rt::Task<std::vector<std::string>> {
    std::map<std::string, std::uint8_t> target_files = {{"t", 1}};
    std::map<std::string, std::uint8_t> source_files = {{"s", 2}};
    auto target = co_await with_files(r, target_files);
    auto source = co_await with_files(r, source_files);
    target->set_revision_number(2);
    source->set_revision_number(3);
    // Both states are stored before the filter runs, because the only thing it is given to
    // recognise the target by is the target's revision hash.
    auto storing_target = target->serialize(r);
    ok(co_await std::move(storing_target));
    auto storing_source = source->serialize(r);
    ok(co_await std::move(storing_source));
    NodeChange from_target = change_at("t");
    // The state on a change's to side says which parent its content comes from.
    from_target.to.state = target;
    NodeChange from_source = change_at("s");
    from_source.to.state = source;
    std::vector<NodeChange> changes;
    changes.push_back(from_target);
    changes.push_back(from_source);
    std::vector<std::string> taken;
    for (const NodeChange& c : merge::changes_taking_source_metadata(changes, target->revision()))
      taken.emplace_back(c.path.as_str());
    co_return taken;
  };
  // Only the source's file is left, so t keeps the reference it has in the target.
  EXPECT_EQ(in_call(run(repository)), std::vector<std::string>{"s"});
}

}  // namespace
