// What collecting a revision's new fragments needs of the metadata records: the metadata blobs
// a file-metadata block names that the block the remote holds does not, with everything those
// blobs refer to, and the metadata blob of the working copy's current branch.
#include "collect_services.h"

#include <algorithm>
#include <set>

#include "../metadata/record_edit.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/state/collect_addresses.h"
#include "drav_revision/state/file_metadata.h"

namespace drav_revision::branch::push {

namespace rt = drav_base::runtime;
using drav_base::Address;
using drav_base::Err;
using drav_base::Hash;
using state::StateErrors;
using state::StateTask;

namespace {

using Addresses = std::vector<Address>;

// The metadata hashes a stored file-metadata block names; an all-zero address names none.
StateTask<std::set<Hash>> block_hashes(std::shared_ptr<immutable::ContentRepository> repository, Address block) {
    // The set drops repeats, so a blob shared by several nodes is named once. An absent block
    // gives an empty set, not an error.
    std::set<Hash> out;
    if (block.hash.is_zero()) co_return out;
    auto reading = immutable::read_box_from_immutable<state::NodeFileMetadataBlockData>(repository, block, true);
    auto read = co_await std::move(reading);
    if (!read) {
        co_return Err(drav_error_set::forward_error<StateErrors>(std::move(read).error(),
                                                                 "reading file metadata block"));
    }
    // Nodes without metadata carry a zero hash. Leaving it out keeps the caller from trying to
    // load a blob that does not exist.
    for (const state::NodeFileMetadata& entry : read.value()->entries)
        if (!entry.metadata.is_zero()) out.insert(entry.metadata);
    co_return out;
}

// Takes the hashes named by the changed block, removes those the held block also names, and reads
// only the blobs left over. If changed names {A, B, C} and held names {B}, blobs A and C are read
// and their references expanded. The state and the integer stay unnamed because they are not used
// here; they are present so that the signature fits its slot in NewFragmentServices.
StateTask<Addresses> node_metadata_fragments(std::optional<Address> held, Address changed, state::RepositoryRef repository,
                                             std::shared_ptr<state::State>, bool exclude_marked, std::uint32_t) {
    auto reading_sent = block_hashes(repository, changed);
    auto sent = co_await std::move(reading_sent);
    if (!sent) co_return Err(std::move(sent).error());
    // Stays empty when there is no held block, so every blob the changed block names counts as
    // new.
    std::set<Hash> kept;
    if (held) {
        auto reading_held = block_hashes(repository, *held);
        auto read_held = co_await std::move(reading_held);
        if (!read_held) co_return Err(std::move(read_held).error());
        kept = std::move(read_held).value();
    }
    Addresses named;
    for (const Hash& hash : sent.value()) {
        if (kept.count(hash)) continue;
        auto loading = immutable::read(std::nullopt, immutable::read_options_from_repository(*repository), repository,
                                       Address::zero_context_hash(hash));
        auto blob = co_await std::move(loading);
        if (!blob) {
            co_return Err(drav_error_set::forward_error<StateErrors>(std::move(blob).error(),
                                                                     "reading file metadata blob"));
        }
        // References are appended blob by blob. Two blobs may name the same address, so named can
        // contain repeats.
        Addresses refs = metadata::edit::collect_addresses(blob.value().span(), hash);
        named.insert(named.end(), refs.begin(), refs.end());
    }
    auto expanding = state::collect_new_addresses(std::move(named), repository, exclude_marked);
    auto expanded = co_await std::move(expanding);
    if (!expanded) {
        co_return Err(drav_error_set::forward_error<StateErrors>(std::move(expanded).error(),
                                                                 "expanding file metadata fragments"));
    }
    // std::unique removes only equal neighbours, so the sort has to come first. The caller gets an
    // ordered list without duplicates.
    Addresses out = std::move(expanded).value();
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    co_return out;
}

// Gives nullopt for a repository that is not a RepositoryContext, a missing working copy, a zero
// branch, a failed read and a zero hash alike. Errors are not passed on, so a caller cannot tell a
// failed lookup from a branch that has no metadata.
rt::Task<std::optional<Hash>> current_branch_metadata_hash(state::RepositoryRef repository) {
    auto context = std::dynamic_pointer_cast<repository::RepositoryContext>(repository);
    if (!context || !context->working_copy()) co_return std::nullopt;
    auto loading = anchor::load_current_anchor(*context->working_copy());
    auto anchor = co_await std::move(loading);
    if (!anchor || anchor.value().branch.is_zero()) co_return std::nullopt;
    auto reading = branch::metadata_hash(context, anchor.value().branch);
    auto hash = co_await std::move(reading);
    if (!hash || hash.value().is_zero()) co_return std::nullopt;
    co_return hash.value();
}

}  // namespace

// Both entries are plain functions without captured state; they receive the repository with each
// call, so one table can serve different repositories.
state::NewFragmentServices new_fragment_services() {
    state::NewFragmentServices services;
    services.node_metadata_fragments = &node_metadata_fragments;
    services.current_branch_metadata_hash = &current_branch_metadata_hash;
    return services;
}

}  // namespace drav_revision::branch::push
