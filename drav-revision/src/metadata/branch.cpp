/*
 * Reads, changes and clears the metadata record of a branch, where the branch itself refers to the
 * record by hash. fetch_hashes asks the server and falls back to the local copy, and Metadata
 * loads the record for the chosen hash. set and clear edit that record in memory, serialize it to
 * get a new hash, and hand both to commit_metadata_hash. The commit makes the server hold the
 * content first, then swaps the hash on condition that the server still has the expected one, and
 * updates the local copy last.
 */
#include "drav_revision/metadata/branch.h"

#include <algorithm>
#include <array>

#include "drav_revision/branch/metadata.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_transport/connection.h"
#include "record_edit.h"

namespace drav_revision::metadata::branch {

namespace rt = drav_base::runtime;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using drav_error_set::StringError;
using Error = BranchMetadataError;

namespace {

// The size must match the list: with too few initialisers the remaining slots would be empty
// views, and is_built_in_key would then accept an empty key.
constexpr std::array<std::string_view, 9> built_in_keys = {"id",      "name",    "stack",    "parent",      "creator",
                                                           "created", "protect", "category", "branch-point"};

}  // namespace

Result<void, Error> validate_key(std::string_view key) {
    if (key.empty()) return Err(Error(kinds::InvalidArguments{"metadata key cannot be empty"}));
    return {};
}

bool is_built_in_key(std::string_view key) {
    return std::find(built_in_keys.begin(), built_in_keys.end(), key) != built_in_keys.end();
}

// "protect" is the one built-in key that is not read-only. It still counts as built-in, so clear
// refuses it although this test does not.
bool is_read_only_key(std::string_view key) { return key != "protect" && is_built_in_key(key); }

namespace {

// The server's hash of the branch's record (when the server answered) and the local copy.
struct Hashes {
    // Empty means not asked or no answer, while zero means the server answered that it has no
    // record. set and clear need the difference to choose the hash the swap expects.
    std::optional<Hash> server;
    Hash local;
    // The record to read: the server's, else the local copy. A branch the server holds no
    // record for (it was never pushed) keeps its local record, which a zero answer must not
    // replace.
    Hash current() const { return server && !server->is_zero() ? *server : local; }
};

// With `local` set the server is not asked. A failure to connect, to open the service or to get an
// answer is not reported: `server` stays empty and the local hash decides, so reading works
// offline.
rt::Task<Result<Hashes, Error>> fetch_hashes(RepositoryRef repository, Context branch, bool local) {
    using Out = Result<Hashes, Error>;
    Hashes out;
    if (!local) {
        auto connecting = repository->remote_connection();
        if (auto connection = co_await std::move(connecting)) {
            auto opening = connection.value()->revision(repository->id());
            if (auto client = co_await std::move(opening)) {
                auto asking = client.value()->branch_metadata_get(branch);
                if (auto answer = co_await std::move(asking)) out.server = answer.value();
            }
        }
    }
    if (out.server && !out.server->is_zero()) {
        // Only a copy: a call without the write token keeps the old one.
        auto caching = drav_revision::branch::mutable_store_metadata(repository, *out.server, branch);
        (void)co_await std::move(caching);
        // Taken from the answer and not read back, so it is right even if the store above did not
        // take the new hash.
        out.local = *out.server;
        co_return Out(out);
    }
    // Reached when the server was not asked, did not answer, or answered zero.
    auto loading = drav_revision::branch::mutable_load(repository, "branch-metadata", branch);
    auto loaded = co_await std::move(loading);
    // BranchNotFound counts as having no local record and leaves `local` at its default. Another
    // load error ends the call, since going on would pass an unreadable hash off as a missing
    // record.
    if (loaded) {
        out.local = loaded.value();
    } else if (!loaded.error().get<kinds::BranchNotFound>()) {
        co_return Out(Err(Error::internal_with_context(std::move(loaded).error(), "loading branch metadata hash")));
    }
    co_return Out(out);
}

}  // namespace

rt::Task<Result<Hash, Error>> fetch_metadata_hash(RepositoryRef repository, Context branch, bool local) {
    using Out = Result<Hash, Error>;
    auto fetching = fetch_hashes(std::move(repository), branch, local);
    auto hashes = co_await std::move(fetching);
    if (!hashes) co_return Out(Err(std::move(hashes).error()));
    co_return Out(hashes.value().current());
}

// `record` must be the content that hashes to `new_hash`, and `old_hash` the value the server is
// expected to hold, which is zero if it has no record.
rt::Task<Result<void, Error>> commit_metadata_hash(RepositoryRef repository, Context branch, Hash old_hash,
                                                   Hash new_hash, const Metadata& record) {
    using Out = Result<void, Error>;
    // Here a missing connection is an error, unlike in fetch_hashes: a change is not kept locally
    // to be sent later.
    auto connection = co_await repository->remote_connection();
    if (!connection) {
        co_return Out(Err(Error::internal_with_context(std::move(connection).error(), "remote connection required")));
    }
    const std::string client_id = interface::execution_context()->client_id();
    // Must come before the swap; otherwise the server could point at a record whose content it
    // does not hold.
    auto ensuring = ensure_remote_blobs(connection.value(), repository->immutable_store(), client_id,
                                        repository->id(), record.bytes(), new_hash);
    if (auto ensured = co_await std::move(ensuring); !ensured) co_return Out(Err(std::move(ensured).error()));
    auto opening = connection.value()->revision(repository->id());
    auto client = co_await std::move(opening);
    if (!client) {
        co_return Out(Err(Error::internal_with_context(std::move(client).error(), "connecting to revision service")));
    }
    // If two callers both start from hash A and one swaps in B, the other's swap from A comes back
    // with `first` false. Its edit is then refused instead of overwriting B.
    auto swapping = client.value()->branch_metadata_set(branch, old_hash, new_hash);
    auto swapped = co_await std::move(swapping);
    if (!swapped) co_return Out(Err(Error::internal_with_context(std::move(swapped).error(), "branch metadata CAS")));
    if (!swapped.value().first) co_return Out(Err(Error::internal("branch metadata was modified concurrently")));
    // Done after the swap has succeeded, so a refused edit does not reach the local copy. The
    // result is ignored because the server already has the new hash, and a later fetch_hashes
    // stores it again.
    auto caching = drav_revision::branch::mutable_store_metadata(repository, new_hash, branch);
    (void)co_await std::move(caching);
    co_return Out();
}

rt::Task<Result<void, Error>> get(RepositoryRef repository, Context branch, std::optional<std::string> key) {
    using Out = Result<void, Error>;
    const bool local = interface::execution_context()->options().local != 0;
    auto fetching = fetch_metadata_hash(repository, branch, local);
    auto hash = co_await std::move(fetching);
    if (!hash) co_return Out(Err(std::move(hash).error()));
    // No record is a success that sends no entries, not an error.
    if (hash.value().is_zero()) co_return Out();
    auto reading = Metadata::deserialize(repository, hash.value());
    auto record = co_await std::move(reading);
    if (!record) {
        co_return Out(Err(Error::internal_with_context(std::move(record).error(), "deserializing branch metadata")));
    }
    if (key) {
        send_entries_keyed(record.value(), *key);
    } else {
        send_entries(record.value());
    }
    co_return Out();
}

rt::Task<Result<void, Error>> set(RepositoryRef repository, Context branch, std::vector<std::string> keys,
                                  std::vector<std::vector<std::uint8_t>> values, std::vector<MetadataValueType> types) {
    using Out = Result<void, Error>;
    // All keys are checked before anything is fetched, so one bad key fails the whole call with
    // nothing changed.
    for (const std::string& key : keys) {
        auto checked = edit::check_settable_key<Error>(key, &is_read_only_key);
        if (!checked) co_return Out(Err(std::move(checked).error()));
    }
    auto fetching = fetch_hashes(repository, branch, false);
    auto hashes = co_await std::move(fetching);
    if (!hashes) co_return Out(Err(std::move(hashes).error()));
    const Hash start = hashes.value().current();
    // Differs from `start` when the server answers zero but a local record L exists: the edit
    // builds on L, while the swap must expect zero. Expecting L there would make the swap fail.
    const Hash expected = hashes.value().server ? *hashes.value().server : start;
    Metadata record;
    if (!start.is_zero()) {
        auto reading = Metadata::deserialize(repository, start);
        auto read = co_await std::move(reading);
        if (!read) {
            co_return Out(Err(Error::internal_with_context(std::move(read).error(), "deserializing branch metadata")));
        }
        record = std::move(read).value();
    }
    auto applying = edit::apply_values<Error>(repository, record, keys, values, types);
    if (auto applied = co_await std::move(applying); !applied) co_return Out(Err(std::move(applied).error()));
    auto writing = record.serialize(repository);
    auto new_hash = co_await std::move(writing);
    if (!new_hash) {
        co_return Out(Err(Error::internal_with_context(std::move(new_hash).error(), "serializing branch metadata")));
    }
    auto committing = commit_metadata_hash(repository, branch, expected, new_hash.value(), record);
    if (auto committed = co_await std::move(committing); !committed) co_return Out(Err(std::move(committed).error()));
    // Sends the whole resulting record, not just the keys that were set, and does so after the
    // commit has succeeded.
    send_entries(record);
    co_return Out();
}

rt::Task<Result<void, Error>> clear(RepositoryRef repository, Context branch, std::vector<std::string> keys) {
    using Out = Result<void, Error>;
    for (const std::string& key : keys) {
        if (is_built_in_key(key)) {
            co_return Out(Err(Error(kinds::InvalidArguments{"cannot clear built-in key '" + key + "'"})));
        }
    }
    auto fetching = fetch_hashes(repository, branch, false);
    auto hashes = co_await std::move(fetching);
    if (!hashes) co_return Out(Err(std::move(hashes).error()));
    const Hash start = hashes.value().current();
    const Hash expected = hashes.value().server ? *hashes.value().server : start;
    // Without a record there is nothing to clear, so no empty record is written and no connection
    // is required for a commit.
    if (start.is_zero()) co_return Out();
    auto reading = Metadata::deserialize(repository, start);
    auto read = co_await std::move(reading);
    if (!read) {
        co_return Out(Err(Error::internal_with_context(std::move(read).error(), "deserializing branch metadata")));
    }
    Metadata record = std::move(read).value();
    // The key loop above has already refused built-in keys. Serialize and commit follow whatever
    // was removed here, and unlike set no entries are sent afterwards.
    edit::remove_keys(record, keys, &is_built_in_key);
    auto writing = record.serialize(repository);
    auto new_hash = co_await std::move(writing);
    if (!new_hash) {
        co_return Out(Err(Error::internal_with_context(std::move(new_hash).error(), "serializing branch metadata")));
    }
    auto committing = commit_metadata_hash(repository, branch, expected, new_hash.value(), record);
    co_return co_await std::move(committing);
}

}  // namespace drav_revision::metadata::branch
