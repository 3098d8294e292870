// Opening a state from its header hash, reading its tree record on first need, and the
// working copy's current and staged states.
#include <mutex>

#include "drav_revision/anchor/anchors.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/state/state.h"
#include "record_read.h"
#include "state_io.h"

namespace drav_revision::state {

namespace rt = drav_base::runtime;
namespace kinds = drav_base::error;
using drav_base::Err;
using drav_base::Hash;

namespace {

// Whether the calling operation runs with `offline`: it reads only what the working copy holds.
bool call_is_offline() {
    auto call = interface::try_execution_context();
    return call && call->options().offline != 0;
}

constexpr const char* kKeepAdvice =
    "set the cache switch (byte 113 of the globals) on every call from the clone on, so that the working copy keeps "
    "what it fetches";

// A failed header read: the two not-found kinds become NotFound, a slow-down stays one, and
// anything else (a stored object of another size among them) cannot be read as a state. A call
// that could not ask the remote for a revision its working copy lacks (it runs offline, or the
// remote cannot be reached) is told which revision that is and what gets it going: a bare "Not
// found" or a failed connection leaves a user whose copy is away from its remote with nothing
// to act on.
StateErrors header_read_failure(immutable::ImmutableError error, const Hash& hash) {
    const std::string lacked = "revision " + hash.to_string() + " is not held by this working copy";
    if (error.get<kinds::AddressNotFound>() || error.get<kinds::PayloadNotFound>()) {
        if (call_is_offline())
            return StateErrors::internal(lacked + " and the call is offline; run it with the remote reachable, or " +
                                         kKeepAdvice);
        return StateErrors(kinds::NotFound{});
    }
    if (error.get<kinds::NotConnected>() || error.get<kinds::Disconnected>()) {
        return StateErrors::internal(lacked + " and its remote cannot be reached (" + error.message() +
                                     "); run the call again once the remote is reachable, or " + kKeepAdvice);
    }
    if (error.get<kinds::SlowDown>()) return StateErrors(kinds::SlowDown{});
    return StateErrors::internal_with_context(std::move(error), "Failed to read state data");
}

}  // namespace

StateResult<std::shared_ptr<State>> State::from_stored_header(const Hash& hash, StateData header) {
    if (header.magic != STATE_MAGIC) return Err(StateErrors::internal("Corrupt header"));
    if (header.version != 1 && header.version != 2) {
        if (header.version >= 3 && header.version <= 4094)
            return Err(StateErrors::internal("Upgrade format: " + std::to_string(header.version)));
        return Err(StateErrors::internal("Invalid format: " + std::to_string(header.version)));
    }
    header.flags &= state_flags::Stored;
    auto state = State::make();
    state->header_ = header;
    state->inner_.revision = hash;
    state->inner_.version_one_header = header.version == 1;
    return state;
}

StateTask<std::shared_ptr<State>> State::deserialize(RepositoryRef repository, Hash hash) {
    if (hash.is_zero()) co_return State::make();
    auto reading = io::read_record<StateData>(immutable::read_options_from_repository(*repository), repository, hash);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(header_read_failure(std::move(read).error(), hash));
    co_return from_stored_header(hash, read.value());
}

std::optional<StateResult<std::shared_ptr<State>>> State::deserialize_now(const immutable::ContentRepository& repository,
                                                                          const Hash& hash) {
    if (hash.is_zero()) return StateResult<std::shared_ptr<State>>(State::make());
    std::optional<StateData> header =
        io::read_record_now<StateData>(immutable::read_options_from_repository(repository), repository, hash);
    if (!header) return std::nullopt;
    return from_stored_header(hash, *header);
}

StateTask<Tree> State::tree(RepositoryRef repository) {
    {
        std::shared_lock lock(inner_lock_);
        if (inner_.tree) co_return *inner_.tree;
    }
    Hash tree_hash;
    {
        std::shared_lock lock(header_lock_);
        tree_hash = header_.tree_hash;
    }
    if (tree_hash.is_zero()) {
        std::unique_lock lock(inner_lock_);
        if (!inner_.tree) {
            // A state that was never written: a new tree, not modified, with block 0 not
            // loaded yet (it is made fresh on first use).
            inner_.tree = Tree{};
            if (inner_.blocks.empty()) inner_.blocks.emplace_back();
        }
        co_return *inner_.tree;
    }
    auto reading = io::read_record<Tree>(immutable::read_options_from_repository(*repository), repository, tree_hash);
    auto read = drav_error_set::forward<StateErrors>(co_await std::move(reading), "Failed to deserialize tree");
    if (!read) co_return Err(std::move(read).error());
    const Tree& tree = read.value();
    if (tree.magic != TREE_MAGIC) co_return Err(StateErrors::internal("Tree corrupt header"));
    if (tree.version != TREE_VERSION)
        co_return Err(StateErrors::internal("Tree invalid format: " + std::to_string(tree.version)));
    if (tree.block_count > MAX_BLOCK_COUNT)
        co_return Err(StateErrors::internal("tree block count " + std::to_string(tree.block_count) +
                                            " exceeds limit " + std::to_string(MAX_BLOCK_COUNT)));
    std::unique_lock lock(inner_lock_);
    if (!inner_.tree) inner_.tree = tree;
    co_return *inner_.tree;
}

std::optional<Tree> State::tree_now(const StateRepository& repository) {
    {
        std::shared_lock lock(inner_lock_);
        if (inner_.tree) return *inner_.tree;
    }
    Hash tree_hash;
    {
        std::shared_lock lock(header_lock_);
        tree_hash = header_.tree_hash;
    }
    // A state never written makes its fresh tree on the ordinary path.
    if (tree_hash.is_zero()) return std::nullopt;
    std::optional<Tree> tree =
        io::read_record_now<Tree>(immutable::read_options_from_repository(repository), repository, tree_hash);
    // A record that does not hold together is left to `tree`, which reports it.
    if (!tree || tree->magic != TREE_MAGIC || tree->version != TREE_VERSION || tree->block_count > MAX_BLOCK_COUNT)
        return std::nullopt;
    std::unique_lock lock(inner_lock_);
    if (!inner_.tree) inner_.tree = *tree;
    return *inner_.tree;
}

StateTask<CurrentAndStaged> State::deserialize_current_and_staged(RepositoryRef repository) {
    instance::WorkingCopy* working_copy = repository->working_copy();
    if (!working_copy)
        co_return Err(StateErrors::internal_with_context(std::string("repository context has no working-tree path"),
                                                         "Failed to deserialize anchor"));
    auto anchor_loading = anchor::load_current_anchor(*working_copy);
    auto anchor = co_await std::move(anchor_loading);
    if (!anchor) co_return Err(StateErrors::internal_with_context(std::move(anchor).error(), "Failed to deserialize anchor"));
    const anchor::Anchor current_anchor = anchor.value();
    auto loading = State::deserialize(repository, current_anchor.state);
    auto current = co_await std::move(loading);
    if (!current) co_return Err(std::move(current).error());
    CurrentAndStaged out{std::move(current).value(), nullptr, current_anchor.branch};
    // A staged anchor that cannot be read counts as absent.
    auto staged_loading = anchor::load_staged_revision(*working_copy);
    auto staged_hash = co_await std::move(staged_loading);
    if (staged_hash && staged_hash.value() && *staged_hash.value() != current_anchor.state) {
        auto staging = State::deserialize(repository, *staged_hash.value());
        auto staged = co_await std::move(staging);
        if (!staged) co_return Err(std::move(staged).error());
        out.staged = std::move(staged).value();
    }
    co_return out;
}

}  // namespace drav_revision::state
