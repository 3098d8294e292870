#pragma once
// Collecting what a state sends that another state does not hold, without asking the remote:
// the state's own records, its node blocks with their name buffers, its file-metadata blocks
// with the metadata they name, and the file content below its root, each compared with the
// state the remote already holds and expanded through the fragment lists the local store
// knows.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "drav_base/types/hash.h"
#include "drav_revision/state/state.h"

namespace drav_revision::state {

// The addresses of the file content below `to_node` of `to` that `from_node` of `from` does not
// hold, in the order their tasks end and possibly twice. Children are matched by name hash; a
// matched child whose node address is unchanged is skipped with everything below it, any other
// file is expanded through its fragment lists (see collect_new_addresses), any other directory
// walked again. A link has no children here: a linked repository's content is collected through
// its own context. `from_node` INVALID stands for "nothing held". The first failure is reported
// once every task started has ended.
StateTask<std::vector<drav_base::Address>> collect_new_file_fragments(RepositoryRef repository,
                                                                     std::shared_ptr<State> from,
                                                                     std::shared_ptr<State> to,
                                                                     std::uint32_t from_node, std::uint32_t to_node,
                                                                     bool exclude_marked);

// The state's own records: its link list, metadata and tree record hashes, its two block lists,
// its delta block, then its revision, zero hashes included.
StateTask<std::vector<drav_base::Address>> collect_state_fragments(RepositoryRef repository,
                                                                  std::shared_ptr<State> state);
// The node-block addresses of the state, in block order (a never-stored block is a zero hash).
StateTask<std::vector<drav_base::Address>> collect_node_blocks(RepositoryRef repository, std::shared_ptr<State> state);
// The file-metadata block addresses of the state, in block order.
StateTask<std::vector<drav_base::Address>> collect_file_metadata_blocks(RepositoryRef repository,
                                                                       std::shared_ptr<State> state);
// The name-buffer addresses of the given node blocks, in the order their reads end; blocks of
// the oldest layout keep their names inline and a never-stored block has none.
StateTask<std::vector<drav_base::Address>> collect_name_fragments(std::vector<drav_base::Address> blocks,
                                                                 RepositoryRef repository);

// What collecting needs of the metadata and branch records.
struct NewFragmentServices {
    // The new metadata blobs of file-metadata block `index` of `to` (stored at `changed`, the
    // remote holding `held` or nothing) and the addresses they reference, expanded, sorted and
    // without duplicates.
    std::function<StateTask<std::vector<drav_base::Address>>(
        std::optional<drav_base::Address> held, drav_base::Address changed, RepositoryRef repository,
        std::shared_ptr<State> to, bool exclude_marked, std::uint32_t index)>
        node_metadata_fragments;
    // The hash of the metadata blob of the working copy's current branch; nothing when there is
    // no current anchor or its branch has no metadata.
    std::function<drav_base::runtime::Task<std::optional<drav_base::Hash>>(RepositoryRef repository)>
        current_branch_metadata_hash;
};

// Every address `to` reaches that `from` (a state the remote holds) does not, sorted and without
// duplicates, zero addresses left out; with `exclude_marked`, what the store marks as held by the
// remote is left out too. The first failure is reported once every task started has ended.
StateTask<std::vector<drav_base::Address>> collect_new_fragments(RepositoryRef repository, std::shared_ptr<State> from,
                                                                std::shared_ptr<State> to, bool exclude_marked,
                                                                const NewFragmentServices& services);

}  // namespace drav_revision::state
