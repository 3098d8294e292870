// Collecting the addresses one state reaches and another does not: its records, blocks, names,
// metadata and file content.
#include "drav_revision/state/collect_fragments.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/node/block_versions.h"
#include "drav_revision/state/children.h"
#include "drav_revision/state/collect_addresses.h"
#include "state_io.h"

namespace drav_revision::state {

namespace rt = drav_base::runtime;
using drav_base::Address;
using drav_base::Err;
using node::INVALID;

namespace {

using Addresses = std::vector<Address>;

// The children of a node as stored: every child, deleted ones too, and a link has none.
StateTask<StateChildrenNodes> stored_children(std::shared_ptr<State> state, RepositoryRef repository,
                                              std::uint32_t index) {
    auto collecting = state->collect_children_unsorted(std::move(repository), index, true, false);
    co_return co_await std::move(collecting);
}

// Expands one file's address into its fragments and turns the immutable-store error into a
// StateErrors, so that its result fits the same task set as the folder recursion.
StateTask<Addresses> new_file_content(RepositoryRef repository, Address address, bool exclude_marked) {
    auto expanding = collect_new_addresses({address}, std::move(repository), exclude_marked);
    co_return drav_error_set::forward<StateErrors>(co_await std::move(expanding), "Collecting file content");
}

// Files one finished task into the result; the first failure is kept.
void take(rt::JoinHandle<StateResult<Addresses>>& finished, Addresses& result, std::optional<StateErrors>& failure) {
    // get() can throw instead of returning a result, so a failure reaches this function in two
    // forms, and both end up in the same optional.
    try {
        StateResult<Addresses> outcome = finished.get();
        if (!outcome) {
            if (!failure) failure = std::move(outcome).error();
            return;
        }
        const Addresses& found = outcome.value();
        result.insert(result.end(), found.begin(), found.end());
    } catch (const std::exception& e) {
        if (!failure) failure = StateErrors::internal_with_context(std::string(e.what()), "Task failure");
    }
}

}  // namespace

// Pairs the children of two folders by name hash and gathers the content that the `to` side has
// and the `from` side lacks. A changed or added file is expanded through new_file_content;
// anything else recurses with its own pair of nodes. The result is neither sorted nor free of
// duplicates: two files with the same content give the same addresses twice, and
// collect_new_fragments cleans that up at its end.
StateTask<Addresses> collect_new_file_fragments(RepositoryRef repository, std::shared_ptr<State> from,
                                                std::shared_ptr<State> to, std::uint32_t from_node,
                                                std::uint32_t to_node, bool exclude_marked) {
    // Both listings run at once; a failure of the held side is reported before one of the
    // sent side.
    auto from_listing =
        rt::spawn(rt::ObservedTask<StateResult<StateChildrenNodes>>(stored_children(from, repository, from_node)));
    auto to_listing = stored_children(to, repository, to_node);
    // Both listings are awaited before either error is returned, so the spawned one has ended by
    // the time this call leaves.
    auto to_children = co_await std::move(to_listing);
    std::optional<StateResult<StateChildrenNodes>> from_children;
    try {
        from_children.emplace(co_await std::move(from_listing));
    } catch (const std::exception& e) {
        // An exception becomes an ordinary error result here, so that the single check below
        // covers both ways the held listing can fail.
        from_children.emplace(Err(StateErrors::internal_with_context(std::string(e.what()), "Task failure")));
    }
    if (!*from_children) co_return Err(std::move(*from_children).error());
    if (!to_children) co_return Err(std::move(to_children).error());

    // The first child of the held side with each name hash, as a search in list order finds it.
    std::unordered_map<std::uint64_t, std::uint32_t> held;
    held.reserve(from_children->value().children.size());
    for (const NamedNode& child : from_children->value().children) held.emplace(child.name_hash, child.index);

    Addresses result;
    std::optional<StateErrors> failure;
    rt::JoinSet<StateResult<Addresses>> tasks;
    for (const NamedNode& child : to_children.value().children) {
        auto reading = to->node(repository, child.index);
        auto read = co_await std::move(reading);
        if (!read) {
            // Set before the tasks are drained, so take keeps this failure over one that an
            // already started task reports. The break still lets those tasks finish.
            failure = std::move(read).error();
            break;
        }
        const Node record = read.value();
        // Stays INVALID when the held side has no child of this name, and is then passed down as
        // the from node of the recursion.
        std::uint32_t matched = INVALID;
        bool changed = true;
        if (auto it = held.find(child.name_hash); it != held.end()) {
            matched = it->second;
            auto held_reading = from->node(repository, matched);
            auto held_read = co_await std::move(held_reading);
            if (!held_read) co_return Err(std::move(held_read).error());
            changed = held_read.value().address != record.address;
            // An equal address ends the work for this child: a file is not expanded, and a folder
            // is skipped with everything below it. This holds only if a change inside a folder
            // also changes the folder's address. A match at index 0 or INVALID is not taken as a
            // counterpart.
            if (matched != 0 && matched != INVALID && !changed) continue;
        }
        if (record.is_file())
            tasks.spawn(rt::ObservedTask<StateResult<Addresses>>(new_file_content(repository, record.address, exclude_marked)));
        else
            tasks.spawn(rt::ObservedTask<StateResult<Addresses>>(
                collect_new_file_fragments(repository, from, to, matched, child.index, exclude_marked)));
    }
    while (auto finished = co_await tasks.join_next()) take(*finished, result, failure);
    // Reported after the set is empty, so a partial result is never returned as a success.
    if (failure) co_return Err(std::move(*failure));
    co_return result;
}

}  // namespace drav_revision::state

namespace drav_revision::state {

namespace {

constexpr std::string_view kStateTarget = "drav_revision::state";

// std::unique drops only neighbouring equals, so the sort has to come first. The zero-address
// check at the end of collect_new_fragments looks at the front alone and relies on this order too.
void sort_unique(Addresses& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// A block list record: one 32-byte hash per block, a trailing partial entry ignored.
StateTask<Addresses> block_list(RepositoryRef repository, std::shared_ptr<State> state, bool metadata) {
    auto reading = state->tree(repository);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    const drav_base::Hash hash =
        metadata ? read.value().file_metadata_block_list_hash : read.value().node_block_list_hash;
    Addresses list;
    // A zero hash stands for a state without such blocks: the answer is an empty list, and no read
    // is attempted.
    if (hash.is_zero()) co_return list;
    auto list_reading = immutable::read(std::nullopt, io::cached_read_options(*repository), repository,
                                        Address::zero_context_hash(hash));
    auto list_read =
        drav_error_set::forward<StateErrors>(co_await std::move(list_reading), "Failed to deserialize node block list");
    if (!list_read) co_return Err(std::move(list_read).error());
    const std::span<const std::uint8_t> bytes = list_read.value().span();
    list.reserve(bytes.size() / 32);
    // With 70 bytes the loop takes offsets 0 and 32 and stops at 64, because 96 is past the end,
    // which gives two entries. Zero entries are kept, so that position i in the list remains block
    // number i.
    for (std::size_t i = 0; i + 32 <= bytes.size(); i += 32) {
        drav_base::Hash entry;
        std::memcpy(entry.bytes.data(), bytes.data() + i, 32);
        list.push_back(Address::zero_context_hash(entry));
    }
    co_return list;
}

// The name-buffer hash of one stored node block (zero when it keeps no buffer).
StateTask<drav_base::Hash> name_buffer_of(RepositoryRef repository, Address block) {
    immutable::ReadOptions options = immutable::read_options_from_repository(*repository);
    // The layout with inline names sets the cap on what is read for one block.
    options.max_size = sizeof(node::NodeBlockDataV0);
    auto reading = immutable::read(std::nullopt, options, repository, block);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(StateErrors::internal_with_context(std::move(read).error(), "Failed to deserialize node block"));
    // The byte count is the only sign of which layout was stored. A change to the size of one of
    // these structs changes what is recognised here, and two layouts of equal size could not be
    // told apart.
    const drav_base::Bytes& bytes = read.value();
    drav_base::Hash names;
    // The current layout and the intermediate one both keep the hash at bytes 32 to 63; the
    // oldest keeps its names inline.
    if (bytes.size() == sizeof(node::NodeBlockData) || bytes.size() == sizeof(node::NodeBlockDataV2)) {
        std::memcpy(names.bytes.data(), bytes.data() + 32, 32);
        co_return names;
    }
    // No separate buffer exists for this layout, so the hash goes back as it was constructed, and
    // collect_name_fragments leaves out zero hashes.
    if (bytes.size() == sizeof(node::NodeBlockDataV0)) co_return names;
    co_return Err(StateErrors::internal_with_context(
        std::string("unexpected size: slice " + std::to_string(sizeof(node::NodeBlockData)) + " vs content " +
                    std::to_string(bytes.size())),
        "Failed to deserialize node block"));
}

// Expansion returns addresses in order of completion. Pass sorted as true where the list goes on
// to collect_diff_addresses, which needs ascending input; false will do where a later sort covers
// it.
StateTask<Addresses> expanded(RepositoryRef repository, Addresses addresses, bool exclude_marked, bool sorted) {
    auto expanding = collect_new_addresses(std::move(addresses), std::move(repository), exclude_marked);
    auto found = drav_error_set::forward<StateErrors>(co_await std::move(expanding), "Collecting new addresses");
    if (!found) co_return Err(std::move(found).error());
    Addresses list = std::move(found).value();
    if (sorted) std::sort(list.begin(), list.end());
    co_return list;
}

// The state's own record addresses with their fragments, in ascending order, ready to be one side
// of collect_diff_addresses. Zero hashes among the records drop out during the expansion.
StateTask<Addresses> records_expanded(RepositoryRef repository, std::shared_ptr<State> state, bool exclude_marked) {
    // The repository is copied for this call and moved only into the last one, which is the final
    // use of it here.
    auto collecting = collect_state_fragments(repository, std::move(state));
    auto collected = co_await std::move(collecting);
    if (!collected) co_return Err(std::move(collected).error());
    auto expanding = expanded(std::move(repository), std::move(collected).value(), exclude_marked, true);
    co_return co_await std::move(expanding);
}

// collect_node_blocks answers in block order; the merge that compares the two states needs address
// order. The block numbers are lost by this, which is fine for node blocks because they are
// compared by address alone.
StateTask<Addresses> blocks_sorted(RepositoryRef repository, std::shared_ptr<State> state) {
    auto collecting = collect_node_blocks(std::move(repository), std::move(state));
    auto collected = co_await std::move(collecting);
    if (!collected) co_return Err(std::move(collected).error());
    Addresses list = std::move(collected).value();
    std::sort(list.begin(), list.end());
    co_return list;
}

// Goes from node blocks to the name buffers they point to, then to the fragments of those buffers.
// The blocks themselves are not part of the result; collect_new_fragments expands them in a task
// of its own.
StateTask<Addresses> names_expanded(RepositoryRef repository, Addresses blocks, bool exclude_marked) {
    auto collecting = collect_name_fragments(std::move(blocks), repository);
    auto collected = co_await std::move(collecting);
    if (!collected) co_return Err(std::move(collected).error());
    auto expanding = expanded(std::move(repository), std::move(collected).value(), exclude_marked, true);
    co_return co_await std::move(expanding);
}

StateTask<Addresses> file_content(RepositoryRef repository, std::shared_ptr<State> from, std::shared_ptr<State> to,
                                  bool exclude_marked) {
    // Node 0 on both sides starts the comparison at the root.
    auto collecting = collect_new_file_fragments(std::move(repository), std::move(from), std::move(to), 0, 0, exclude_marked);
    co_return co_await std::move(collecting);
}

// Runs the caller's collector for one changed metadata block. The shared pointer is a by-value
// parameter, so the coroutine frame keeps the collector alive for as long as the task is suspended
// in it.
StateTask<Addresses> node_metadata(std::shared_ptr<const NewFragmentServices> services, std::optional<Address> held, Address changed,
                                   RepositoryRef repository, std::shared_ptr<State> to, bool exclude_marked,
                                   std::uint32_t index) {
    // The collector becomes mandatory once a metadata block differs; a call in which none does
    // succeeds without it.
    if (!services->node_metadata_fragments)
        co_return Err(StateErrors::internal("No collector of file metadata blobs was given"));
    auto collecting = services->node_metadata_fragments(held, changed, std::move(repository), std::move(to),
                                                        exclude_marked, index);
    co_return co_await std::move(collecting);
}

// The output of a started task; a failure (or a task that did not end normally) is kept when
// it is the first, and gives an empty list.
rt::Task<Addresses> join(rt::JoinHandle<StateResult<Addresses>>& handle, std::optional<StateErrors>& failure) {
    // Filled inside the try block and examined after it, so that only the await is covered by the
    // handler.
    std::optional<StateResult<Addresses>> outcome;
    try {
        outcome.emplace(co_await handle);
    } catch (const std::exception& e) {
        if (!failure) failure = StateErrors::internal_with_context(std::string(e.what()), "Task failure");
        co_return Addresses();
    }
    if (!*outcome) {
        if (!failure) failure = std::move(*outcome).error();
        co_return Addresses();
    }
    co_return std::move(*outcome).value();
}

// Spawning sets the work going before anyone waits for it, which lets the collections in
// collect_new_fragments overlap. The handle has to be joined to learn the outcome.
rt::JoinHandle<StateResult<Addresses>> start(StateTask<Addresses> task) {
    return rt::spawn(rt::ObservedTask<StateResult<Addresses>>(std::move(task)));
}

void append(Addresses& to, const Addresses& more) { to.insert(to.end(), more.begin(), more.end()); }

}  // namespace

// Lists the hashes that the header and the tree name directly, plus the revision itself. Nothing
// is expanded into fragments here, and apart from the name table a hash is listed even when it is
// zero, so a caller has to be ready for zero addresses.
StateTask<Addresses> collect_state_fragments(RepositoryRef repository, std::shared_ptr<State> state) {
    Addresses list;
    list.reserve(32);
    const StateData header = state->header();
    list.push_back(Address::zero_context_hash(header.link_list_hash));
    list.push_back(Address::zero_context_hash(header.metadata_hash));
    list.push_back(Address::zero_context_hash(header.tree_hash));
    auto reading = state->tree(std::move(repository));
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    const Tree& tree = read.value();
    list.push_back(Address::zero_context_hash(tree.node_block_list_hash));
    list.push_back(Address::zero_context_hash(tree.file_metadata_block_list_hash));
    list.push_back(Address::zero_context_hash(tree.delta_block_hash));
    if (!tree.name_table_hash.is_zero()) list.push_back(Address::zero_context_hash(tree.name_table_hash));
    list.push_back(Address::zero_context_hash(state->revision()));
    co_return list;
}

// The list is in block order, may contain zero hashes and is not expanded.
StateTask<Addresses> collect_node_blocks(RepositoryRef repository, std::shared_ptr<State> state) {
    auto reading = block_list(std::move(repository), std::move(state), false);
    co_return co_await std::move(reading);
}

// Position matters to the caller: collect_new_fragments compares the two states' lists index by
// index and hands the index on to the metadata collector.
StateTask<Addresses> collect_file_metadata_blocks(RepositoryRef repository, std::shared_ptr<State> state) {
    auto reading = block_list(std::move(repository), std::move(state), true);
    co_return co_await std::move(reading);
}

// Reads the blocks concurrently and returns the name-buffer hashes in order of completion,
// unsorted. Blocks that share a buffer yield it more than once.
StateTask<Addresses> collect_name_fragments(Addresses blocks, RepositoryRef repository) {
    rt::JoinSet<StateResult<drav_base::Hash>> reads;
    for (const Address& block : blocks)
        if (!block.hash.is_zero())
            reads.spawn(rt::ObservedTask<StateResult<drav_base::Hash>>(name_buffer_of(repository, block)));
    Addresses names;
    std::optional<StateErrors> failure;
    // The loop goes on after a failure, so that every read is joined; the first failure to arrive
    // is the one returned.
    while (auto finished = co_await reads.join_next()) {
        try {
            StateResult<drav_base::Hash> read = finished->get();
            if (!read) {
                if (!failure) failure = std::move(read).error();
            } else if (!read.value().is_zero()) {
                names.push_back(Address::zero_context_hash(read.value()));
            }
        } catch (const std::exception& e) {
            if (!failure) failure = StateErrors::internal_with_context(std::string(e.what()), "Task failure");
        }
    }
    if (failure) co_return Err(std::move(*failure));
    co_return names;
}

// Gathers what `to` needs beyond `from` in five strands: state records, node blocks, name buffers,
// file metadata and file content, with the branch metadata added on top. The first seven tasks
// start together. Names and expanded blocks wait for the node-block diff, and the metadata tasks
// for both metadata lists. A failure is only noted on the way, later steps then work with empty
// lists, and the single return of an error comes after the last join.
StateTask<Addresses> collect_new_fragments(RepositoryRef repository, std::shared_ptr<State> from,
                                           std::shared_ptr<State> to, bool exclude_marked,
                                           const NewFragmentServices& services) {
    std::optional<StateErrors> failure;
    // The tasks hold their own copy: one that is stopped late may outlive this call.
    const auto shared_services = std::make_shared<const NewFragmentServices>(services);
    // The held side only serves to be subtracted, so it is expanded in full; exclude_marked
    // narrows the sent side alone.
    auto held_records = start(records_expanded(repository, from, false));
    auto sent_records = start(records_expanded(repository, to, exclude_marked));
    auto held_blocks = start(blocks_sorted(repository, from));
    auto sent_blocks = start(blocks_sorted(repository, to));
    auto held_metadata = start(collect_file_metadata_blocks(repository, from));
    auto sent_metadata = start(collect_file_metadata_blocks(repository, to));
    auto files = start(file_content(repository, from, to, exclude_marked));

    // Node blocks: only those that differ are examined further.
    Addresses from_blocks = co_await join(held_blocks, failure);
    Addresses to_blocks = co_await join(sent_blocks, failure);
    // Counted now because the lists are moved into the diff on the next line and the log message
    // still needs the sizes.
    const std::size_t from_block_count = from_blocks.size(), to_block_count = to_blocks.size();
    // A failed join gives an empty list, and an empty held side would make every sent block look
    // new. After a failure the diff is therefore left empty, and the two tasks below have nothing
    // to do.
    Addresses block_diff = failure ? Addresses() : collect_diff_addresses(std::move(from_blocks), std::move(to_blocks));
    DRAV_LOG_DEBUG(kStateTarget, "Collecting fragments, from blocks " + std::to_string(from_block_count) +
                                     ", to blocks " + std::to_string(to_block_count) + " -> " +
                                     std::to_string(block_diff.size()) + " diff");
    // block_diff is copied into both tasks, since each consumes its own list and the log lines
    // further down still read the size.
    auto names = start(names_expanded(repository, block_diff, exclude_marked));
    auto blocks = start(expanded(repository, block_diff, exclude_marked, true));

    // The state's own records.
    Addresses from_records = co_await join(held_records, failure);
    Addresses to_records = co_await join(sent_records, failure);
    const std::size_t from_record_count = from_records.size(), to_record_count = to_records.size();
    // The same guard as for the blocks; a failure from that earlier step empties this diff as
    // well.
    Addresses state_diff = failure ? Addresses() : collect_diff_addresses(std::move(from_records), std::move(to_records));
    DRAV_LOG_DEBUG(kStateTarget, "Collecting fragments, from state " + std::to_string(from_record_count) +
                                     ", to state new " + std::to_string(to_record_count) + " -> " +
                                     std::to_string(state_diff.size()) + " new");

    // File-metadata blocks, compared index by index.
    const Addresses from_metadata = co_await join(held_metadata, failure);
    const Addresses to_metadata = co_await join(sent_metadata, failure);
    Addresses changed_blocks;
    rt::JoinSet<StateResult<Addresses>> metadata_tasks;
    if (!failure) {
        for (std::size_t i = 0; i < to_metadata.size(); ++i) {
            const Address& changed = to_metadata[i];
            if (changed.hash.is_zero()) continue;
            // With held blocks [A,B] and sent blocks [A,C,D], index 0 is skipped, index 1 gives C
            // with B as its counterpart, and index 2 gives D with none. changed_blocks then holds
            // C and D.
            if (i < from_metadata.size() && from_metadata[i] == changed) continue;
            // The block's own address is listed here; the addresses of the blobs it leads to come
            // from the task started below.
            changed_blocks.push_back(changed);
            // Empty when the sent list is longer than the held one, which tells the collector that
            // the whole block is new.
            const std::optional<Address> held =
                i < from_metadata.size() ? std::optional<Address>(from_metadata[i]) : std::nullopt;
            metadata_tasks.spawn(rt::ObservedTask<StateResult<Addresses>>(node_metadata(
                shared_services, held, changed, repository, to, exclude_marked, static_cast<std::uint32_t>(i))));
        }
    }
    DRAV_LOG_DEBUG(kStateTarget, "Collecting fragments, from file metadata " + std::to_string(from_metadata.size()) +
                                     " blocks, to file metadata new " + std::to_string(to_metadata.size()) +
                                     " blocks -> " + std::to_string(changed_blocks.size()) + " new blocks");

    const Addresses new_blocks = co_await join(blocks, failure);
    DRAV_LOG_DEBUG(kStateTarget, "Collected node block from " + std::to_string(block_diff.size()) + " diff -> " +
                                     std::to_string(new_blocks.size()) + " new");
    const Addresses new_names = co_await join(names, failure);
    DRAV_LOG_DEBUG(kStateTarget, "Collected name block from " + std::to_string(block_diff.size()) + " diff -> " +
                                     std::to_string(new_names.size()) + " new");

    Addresses metadata_blobs;
    // Drained even if a failure is already known, so that no metadata task is still running when
    // the call returns.
    while (auto finished = co_await metadata_tasks.join_next()) {
        try {
            StateResult<Addresses> found = finished->get();
            if (!found) {
                if (!failure) failure = std::move(found).error();
            } else {
                append(metadata_blobs, found.value());
            }
        } catch (const std::exception& e) {
            if (!failure) failure = StateErrors::internal_with_context(std::string(e.what()), "Task failure");
        }
    }
    DRAV_LOG_DEBUG(kStateTarget, "Collected file metadata blobs from " + std::to_string(to_metadata.size()) +
                                     " blocks -> " + std::to_string(metadata_blobs.size()) + " new");

    // The order of appending has no effect on the outcome, as the list is sorted at the end.
    Addresses result = std::move(state_diff);
    append(result, new_blocks);
    append(result, new_names);
    append(result, changed_blocks);
    append(result, metadata_blobs);
    DRAV_LOG_DEBUG(kStateTarget, "Collected " + std::to_string(result.size()) + " new addresses from state");

    // The current branch's metadata goes with every push; without a current anchor or branch
    // metadata there is nothing to add.
    std::optional<drav_base::Hash> branch;
    // This service is optional, unlike the metadata collector: when it is not set, branch stays
    // empty and the step is passed over.
    if (services.current_branch_metadata_hash) {
        auto branch_hashing = services.current_branch_metadata_hash(repository);
        branch = co_await std::move(branch_hashing);
    }
    if (branch) {
        // Left unsorted, because sort_unique orders the complete result later.
        auto expanding = expanded(repository, {Address::zero_context_hash(*branch)}, exclude_marked, false);
        auto branch_blobs = co_await std::move(expanding);
        if (!branch_blobs) {
            if (!failure) failure = std::move(branch_blobs).error();
        } else {
            append(result, branch_blobs.value());
        }
    }

    // Joined last although it was started with the first tasks, so the walk over the files runs
    // alongside everything above.
    const Addresses new_files = co_await join(files, failure);
    DRAV_LOG_DEBUG(kStateTarget, "Collected " + std::to_string(new_files.size()) + " new addresses from files");
    append(result, new_files);

    if (failure) co_return Err(std::move(*failure));
    // The strands overlap: an address can be reached through a file and again through a block or
    // record, and has to appear once.
    sort_unique(result);
    // A zero address is never sent, whatever list it came from.
    if (!result.empty() && result.front().hash.is_zero())
        result.erase(std::remove_if(result.begin(), result.end(), [](const Address& a) { return a.hash.is_zero(); }),
                     result.end());
    co_return result;
}

}  // namespace drav_revision::state
