#pragma once
// A revision state: one revision's tree of files, directories and links as the library holds
// it. Opening a state reads only its 320-byte header; the tree record, the node blocks with
// their names, the file-metadata blocks, the link list and linked states are read on first
// need. Changes are made in memory block by block and written back by `serialize`, which
// stores what changed and returns the hash of the new header: the identity of the tree.
//
// Locks: the header lock guards the header; the inner lock guards the tree record, the block
// tables and lists, the modified lists, the link list and the revision hash; each block has its
// own lock. All are short-held; the inner lock is taken before a block's lock, never the
// reverse, and no lock is held across a wait. Four one-permit semaphores serialise the slot
// search of node additions and the loading of the deprecated name table and the two block
// lists.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "drav_base/error/result.h"
#include "drav_base/runtime/rw_lock.h"
#include "drav_base/runtime/semaphore.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_base/types/typed_bytes.h"
#include "drav_revision/errors/state_errors.h"
#include "drav_revision/nametable/name_table.h"
#include "drav_revision/node/node.h"
#include "drav_revision/node/node_block.h"
#include "drav_revision/state/file_metadata.h"
#include "drav_revision/state/links.h"
#include "drav_revision/state/repository.h"
#include "drav_revision/state/state_data.h"

namespace drav_revision::state {

using errors::StateErrors;
using node::Node;
using node::NodeBlock;
using node::NodeFlags;
using BlockRef = std::shared_ptr<NodeBlock>;
using MetadataBlockRef = std::shared_ptr<NodeFileMetadataBlock>;
template <class T>
using StateResult = drav_base::Result<T, StateErrors>;
template <class T>
using StateTask = drav_base::runtime::Task<StateResult<T>>;

// Blocks kept alive by a state after their last user let go, replaced round-robin.
inline constexpr std::size_t RECENT_BLOCK_RING = 5000;

class State;
struct StateChildrenNodes;

// The working copy's current state, its separate staged state, and the current branch.
struct CurrentAndStaged {
    std::shared_ptr<State> current;
    std::shared_ptr<State> staged;  // null when there is no separate staged state
    drav_base::Context branch;
};

class State : public std::enable_shared_from_this<State> {
public:
    // `State::new`: an empty state (header all zero, no tree, nothing loaded).
    State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // From the library's allocator: walks along a chain of headers make a state per header on
    // one thread and let it go on another, which the system allocator serves slowly.
    static std::shared_ptr<State> make();

    // ---- opening (loading a state and its tree) -----------------------------------------

    // The state whose header is stored under `hash`; the all-zero hash gives an empty state.
    static StateTask<std::shared_ptr<State>> deserialize(RepositoryRef repository, drav_base::Hash hash);
    // The same at once, on the caller's thread, when the local store holds the header whole and
    // it checks; none otherwise (the header is then read with `deserialize`). For walks along a
    // chain of headers, where each read waits for the one before it.
    static std::optional<StateResult<std::shared_ptr<State>>> deserialize_now(const immutable::ContentRepository& repository,
                                                                             const drav_base::Hash& hash);
    // The state's tree record, read (or made, for a state without one) on first use.
    StateTask<Tree> tree(RepositoryRef repository);
    // The tree record at once, on the caller's thread, when it is in memory or the local store
    // holds it whole and it checks; none otherwise (it is then read with `tree`, which also
    // reports why).
    std::optional<Tree> tree_now(const StateRepository& repository);
    // The working copy's current and staged states and the current anchor's branch.
    static StateTask<CurrentAndStaged> deserialize_current_and_staged(RepositoryRef repository);

    // ---- header ---------------------------------------------------------------------------

    bool is_dirty() const;
    bool is_conflict() const;
    bool is_merge() const;
    bool is_cherry_pick() const;
    bool is_merge_or_cherry_pick_or_revert() const;
    std::uint64_t revision_number() const;
    drav_base::Hash parent_self() const;
    drav_base::Hash parent_other() const;
    std::pair<drav_base::Hash, drav_base::Hash> parents() const;
    drav_base::Hash metadata_hash() const;
    void mark_dirty();
    void set_merge_conflict();
    void set_cherry_pick_conflict();
    void set_revert_conflict();
    void set_cherry_pick();
    void set_revert();
    void reset_merge_conflict_flags();
    void set_revision_number(std::uint64_t n);
    void set_parent_self(const drav_base::Hash& hash);
    void set_parent_other(const drav_base::Hash& hash);
    void set_metadata_hash(const drav_base::Hash& hash);
    // A copy of the header as it is in memory.
    StateData header() const;
    // The hash of the header the state was read from or last written as; zero when never.
    drav_base::Hash revision() const;
    // Whether the header was read with version 1 (every block is then stored again).
    bool has_version_one_header() const;
    // "State(<revision hash>)".
    std::string to_string() const;

    // ---- node blocks ----------------------------------------------------------------------

    StateTask<BlockRef> block(RepositoryRef repository, std::uint32_t block_index);
    // The block when it is alive in memory, without loading; null otherwise.
    BlockRef live_block(std::uint32_t block_index) const;
    // The hash under which block `block_index` is stored, read at once; all zero when the state
    // stored no such block or its block list cannot be had at once. A block changed in memory
    // since may differ from it.
    drav_base::Hash stored_block_hash_now(const StateRepository& repository, std::uint32_t block_index);
    // As `block`, with the block's names present.
    StateTask<BlockRef> block_with_nametable(RepositoryRef repository, std::uint32_t block_index);
    // The same at once, on the caller's thread, when the block and its names are in memory or
    // the local store holds them whole in the current layout and they check; null otherwise
    // (the block is then read with `block_with_nametable`, which also converts older layouts,
    // fetches and reports why).
    BlockRef block_with_nametable_now(const StateRepository& repository, std::uint32_t block_index);
    // Always runs the load path; a block published meanwhile is returned instead.
    StateTask<BlockRef> block_deserialize(RepositoryRef repository, std::uint32_t block_index);
    // A block of another state for a comparison: null for any failure or an index beyond the
    // block count.
    drav_base::runtime::Task<BlockRef> try_block_deserialize(RepositoryRef repository, std::uint32_t block_index);
    // The deprecated name table of the state (old releases only), loaded once.
    StateTask<std::shared_ptr<nametable::NameTable>> nametable(RepositoryRef repository);
    // `NodeBlock::deserialize_nametable`: makes the block's names present.
    static StateTask<void> deserialize_nametable(const BlockRef& block, RepositoryRef repository);

    // ---- file-metadata blocks -------------------------------------------------------------

    StateTask<MetadataBlockRef> block_file_metadata(RepositoryRef repository, std::size_t block_index);
    // The same at once, on the caller's thread, when the block is in memory or the local store
    // holds it whole in the current form and it checks; null otherwise (it is then read with
    // `block_file_metadata`).
    MetadataBlockRef block_file_metadata_now(const StateRepository& repository, std::size_t block_index);
    // Registers a changed file-metadata block for the next write (once per block index).
    void block_file_metadata_modified(MetadataBlockRef block, std::size_t block_index);

    // ---- adding nodes ---------------------------------------------------------------------

    // Takes a free slot, stores the name and the record (with `parent`, `sibling` and the name
    // span filled in) and links it as the parent's first child; clears stale file metadata.
    StateTask<std::uint32_t> node_add(RepositoryRef repository, std::uint32_t parent, std::string name, Node node);
    // Registers a changed block for the next write (once per block index).
    void block_modified(BlockRef block, std::uint64_t block_index);
    std::uint64_t block_count() const;
    StateResult<std::pair<std::uint32_t, BlockRef>> allocate_fresh_block();
    std::optional<std::pair<std::uint32_t, BlockRef>> try_recycle_last_block();
    void push_unused_block_list(std::uint32_t block_index, const BlockRef& block);
    // Held by any code that hands out slots itself, around its slot search.
    drav_base::runtime::Semaphore& node_add_semaphore() { return node_add_semaphore_; }
    // Held by code that looks a child up by name and adds it when it is missing, from the
    // lookup until the node is linked: tasks staging paths side by side that share a folder
    // the state lacks would otherwise each find it missing and each add one, leaving two
    // children of one name.
    drav_base::runtime::Semaphore& name_claims() { return name_claims_; }

    // ---- marks ----------------------------------------------------------------------------

    StateTask<void> node_mark(RepositoryRef repository, std::uint32_t node, NodeFlags flags, bool force);
    StateTask<void> node_mark_dirty(RepositoryRef repository, std::uint32_t node, NodeFlags flags, bool force);
    StateTask<void> node_clear_dirty(RepositoryRef repository, std::uint32_t node);
    // Clears the dirty mark of `node` and its ancestors while each has no dirty child left,
    // stopping below the root.
    StateTask<void> clear_dirty_ancestors(RepositoryRef repository, std::uint32_t node);

    // ---- lookup ---------------------------------------------------------------------------

    StateTask<Node> node(RepositoryRef repository, std::uint32_t index);
    // The record when its block is in memory, without waiting; nothing otherwise.
    std::optional<Node> node_if_loaded(std::uint32_t index) const;
    StateTask<node::NodeNameLock> node_name_ref(RepositoryRef repository, std::uint32_t index);
    StateTask<std::string> node_name_clone(RepositoryRef repository, std::uint32_t index);
    // Child indices in sibling order; a link is looked through into its linked state.
    StateTask<std::vector<std::uint32_t>> node_children(RepositoryRef repository, std::uint32_t index);
    StateTask<StateChildrenNodes> collect_children_unsorted(RepositoryRef repository, std::uint32_t index,
                                                            bool include_deleted, bool follow_links);
    // The first child in sibling order whose name hash is `name_hash`.
    StateTask<std::uint32_t> find_subnode(RepositoryRef repository, std::uint32_t parent, std::uint64_t name_hash);
    // The node's repository-relative path ("docs/guide/intro.md"); empty for the root.
    StateTask<std::string> node_path(RepositoryRef repository, std::uint32_t index);
    // The same at once, on the caller's thread, when every block on the way up is at hand as
    // `block_with_nametable_now` gives it; none otherwise (then `node_path` tells why).
    std::optional<std::string> node_path_now(const StateRepository& repository, std::uint32_t index);
    StateTask<bool> node_has_dirty_children(RepositoryRef repository, std::uint32_t index);
    StateTask<bool> node_has_staged_children(RepositoryRef repository, std::uint32_t index);

    // ---- links ----------------------------------------------------------------------------

    StateTask<std::vector<LinkReference>> link_list(RepositoryRef repository);
    StateTask<LinkReference> link_find(RepositoryRef repository, drav_base::Context id, std::uint32_t node);
    StateTask<void> link_update(RepositoryRef repository, drav_base::Context id, std::uint32_t node,
                                drav_base::Hash signature, drav_base::Context branch);
    // Replaces the modified link list (the link operations that add links store it here).
    void set_modified_link_list(std::vector<LinkReference> links);
    StateTask<NodeLink> find_node_link(RepositoryRef repository, std::string path);
    StateTask<NodeLink> find_relative_node_link(RepositoryRef repository, std::string path, std::uint32_t start);
    StateTask<std::uint32_t> find_link_parent_node(RepositoryRef repository, std::string path,
                                                   drav_base::Context repository_id);

    // ---- link merge state -----------------------------------------------------------------

    StateTask<drav_base::Address> serialize_link_merge_state(RepositoryRef repository,
                                                             std::vector<LinkMergeEntry> entries);
    StateTask<std::vector<LinkMergeEntry>> deserialize_link_merge_state(RepositoryRef repository);
    void clear_link_merge_state();
    drav_base::Hash link_merge_hash() const;
    void set_link_merge_hash(const drav_base::Hash& hash);

    // ---- delta block ----------------------------------------------------------------------

    StateTask<drav_base::Bytes> delta_block(RepositoryRef repository);
    StateResult<void> set_delta_block(const drav_base::Hash& hash, std::uint32_t count);
    // Copies the rehashed root node's size and hash into the tree record; nothing when block 0
    // is not in memory. Fails only when the tree cannot load.
    StateTask<void> update_tree_root_hash(RepositoryRef repository);

    // ---- filling the local store ---------------------------------------------------------

    // Fetches the state's root records (its two block lists, its delta block, its metadata
    // and its link list) from the remote into the local store, with what their fragment lists
    // name. Best effort: only a tree record that cannot be loaded is reported.
    StateTask<void> cache_fragments(RepositoryRef repository);

    // ---- writing --------------------------------------------------------------------------

    // Stores what changed and returns the hash of the new header; a clean state returns its
    // revision hash and writes nothing. Callers must not change the state while it is written.
    StateTask<drav_base::Hash> serialize(RepositoryRef repository);

private:
    // A state of the header stored under `hash`, once the header's magic and version check.
    static StateResult<std::shared_ptr<State>> from_stored_header(const drav_base::Hash& hash, StateData header);

    struct Inner {
        std::optional<Tree> tree;
        std::vector<std::weak_ptr<NodeBlock>> blocks;
        std::vector<std::pair<BlockRef, std::uint64_t>> modified_blocks;
        std::vector<BlockRef> recent_blocks;
        std::vector<std::weak_ptr<NodeFileMetadataBlock>> metadata_blocks;
        std::vector<std::pair<MetadataBlockRef, std::uint64_t>> modified_metadata_blocks;
        std::shared_ptr<const std::vector<std::uint8_t>> node_block_list;
        std::shared_ptr<const std::vector<std::uint8_t>> metadata_block_list;
        std::optional<std::vector<LinkReference>> modified_links;
        drav_base::Hash revision;
        std::shared_ptr<nametable::NameTable> name_table;
        bool version_one_header = false;
    };

    // Entry `b` of the stored block list kept in `list` (node blocks or file-metadata blocks),
    // at once: the list, stored under `list_hash`, is read into the state when it is not in
    // memory yet; the zero hash when the entry cannot be had at once (a state without a stored
    // list makes its blocks fresh on the ordinary path).
    drav_base::Hash block_list_entry_now(const StateRepository& repository,
                                         std::shared_ptr<const std::vector<std::uint8_t>> Inner::*list,
                                         const drav_base::Hash& list_hash, std::uint32_t block_count, std::size_t b);
    // Loading steps of a block (see block_deserialize).
    StateTask<BlockRef> read_block(RepositoryRef repository, drav_base::Hash hash);
    drav_base::runtime::Task<std::optional<drav_base::runtime::JoinHandle<void>>> start_metadata_prefetch(
        RepositoryRef repository, std::uint32_t block_index);
    BlockRef publish_block(BlockRef block, std::uint32_t block_index, bool read_from_store);
    // Whether the file-metadata entry of a slot in block `b` can hold anything: false when its
    // block is not in memory and was never stored.
    bool metadata_may_be_set(std::uint32_t b) const;
    StateTask<std::vector<LinkReference>> stored_link_list(RepositoryRef repository);
    template <class Update>
    void update_header(Update update);
    // The climb of node_clear_dirty from `current`, under the dirty-marks lock.
    StateTask<void> clear_ancestors(RepositoryRef repository, std::uint32_t current);

    friend struct StateWriter;

    mutable std::shared_mutex header_lock_;
    StateData header_{};
    mutable std::shared_mutex inner_lock_;
    Inner inner_;
    std::atomic<std::uint64_t> ring_counter_{0};
    drav_base::runtime::Semaphore node_add_semaphore_{1};
    drav_base::runtime::Semaphore name_claims_{1};
    // Held shared by every dirty-mark walk and exclusively by every clearing climb, so that a
    // climb cannot test a directory's children, miss a mark made meanwhile and clear it.
    drav_base::runtime::RwLock<char> dirty_marks_lock_;
    drav_base::runtime::Semaphore name_table_semaphore_{1};
    drav_base::runtime::Semaphore node_block_list_semaphore_{1};
    drav_base::runtime::Semaphore metadata_list_semaphore_{1};
};

// `NodeLink::resolve`: the repository context and state a link points into; the given ones
// when the link is invalid or points into them, else a linked context and its state.
StateTask<std::pair<RepositoryRef, std::shared_ptr<State>>> resolve_link(NodeLink link, RepositoryRef repository,
                                                                         std::shared_ptr<State> state);

}  // namespace drav_revision::state
