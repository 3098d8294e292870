/*
 * Reads and changes a repository's metadata record, which is found through a single hash kept on
 * the server with a local copy beside it. Every change follows the same path: fetch the current
 * hash, deserialize the record, edit it in memory, serialize it to get a new hash, then commit.
 * The commit uploads the blobs the server lacks before it swaps the old hash for the new one, so
 * the fetched hash must be carried unchanged from the start of an operation to its end. A zero
 * hash stands for a repository without a record.
 */
#include "drav_revision/metadata/repository.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "drav_revision/immutable/write.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/repository/directory.h"
#include "drav_revision/repository/metadata.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_storage/read/load_fragment.h"
#include "drav_transport/connection.h"
#include "drav_transport/pipeline_session.h"
#include "drav_transport/session.h"
#include "record_edit.h"

namespace drav_revision::metadata::repository {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using drav_error_set::StringError;
using Error = RepositoryMetadataError;

namespace {

// These names split the rules for callers: clearing refuses all of them, and setting refuses all
// but "description".
constexpr std::array<std::string_view, 6> built_in_keys = {"name",    "description",    "creator",
                                                           "created", "default-branch", "default-branch-name"};

instance::TypedKey local_key(const drav_base::Context& id) {
    return drav_revision::repository::mutable_key("zorq", "repository-metadata", id);
}

// The local copy of the hash; a missing record is the zero hash.
Result<Hash, drav_storage::StoreError> load_local_hash(const drav_revision::repository::RepositoryContext& context) {
    const instance::TypedKey key = local_key(context.id());
    auto loaded = context.mutable_store()->load(context.id(), key.key, key.kind);
    if (loaded) return loaded.value();
    // Only a missing entry counts as "no record yet". Other store errors are passed on, since
    // turning them into a zero hash would make an unreadable store look like an empty record.
    if (loaded.error().kind() == drav_storage::StoreError::Kind::AddressNotFound) return Hash{};
    return Err(std::move(loaded).error());
}

}  // namespace

// Tests for emptiness alone; the UTF-8 and read-only rules are applied by
// edit::check_settable_key.
Result<void, Error> validate_key(std::string_view key) {
    if (key.empty()) return Err(Error(kinds::InvalidArguments{"metadata key cannot be empty"}));
    return {};
}

bool is_built_in_key(std::string_view key) {
    return std::find(built_in_keys.begin(), built_in_keys.end(), key) != built_in_keys.end();
}

// "description" is the one built-in key that may be set. It still cannot be cleared, because clear
// tests is_built_in_key instead.
bool is_read_only_key(std::string_view key) { return key != "description" && is_built_in_key(key); }

std::vector<drav_base::Address> collect_metadata_addresses(Bytes blob, const Hash& hash) {
    return edit::collect_addresses(blob, hash);
}

// Asks the server first unless local is true. A failure to connect, to open the repository service
// or to get an answer is not reported: control falls through to the local copy, so the hash
// returned may be older than the server's. Callers that write are still protected, because the
// commit compares this hash with the server's current one.
rt::Task<Result<Hash, Error>> fetch_metadata_hash(RepositoryRef repository, bool local) {
    if (!local) {
        auto connecting = repository->remote_connection();
        auto connection = co_await std::move(connecting);
        if (connection) {
            auto opening = connection.value()->repository();
            auto client = co_await std::move(opening);
            if (client) {
                auto asking = client.value()->metadata_get(repository->id());
                auto answer = co_await std::move(asking);
                if (answer) {
                    // A read call holds no write token, so the refresh may fail; it is only a copy.
                    (void)drav_revision::repository::metadata_store_hash(*repository, answer.value());
                    co_return answer.value();
                }
            }
        }
    }
    auto loaded = load_local_hash(*repository);
    if (!loaded) {
        co_return Result<Hash, Error>(Err(Error::internal_with_context(
            StringError{loaded.error().display()}, "loading repository metadata hash")));
    }
    co_return loaded.value();
}

// Publishes a record that is already serialized: blobs first, then the hash, then the local copy.
// The record is taken by reference and used after suspension points, so the caller must keep it
// alive until the task finishes; set and clear do so by awaiting it while the record sits in their
// own frame.
rt::Task<Result<void, Error>> commit_metadata_hash(RepositoryRef repository, Hash old_hash, Hash new_hash,
                                                   const Metadata& record) {
    using Out = Result<void, Error>;
    auto connecting = repository->remote_connection();
    auto connection = co_await std::move(connecting);
    if (!connection) {
        co_return Out(Err(Error::internal_with_context(std::move(connection).error(), "remote connection required")));
    }
    const std::string client_id = interface::execution_context()->client_id();
    // This has to come before the swap. Once the server holds new_hash, other clients can follow
    // it, and they would find a record or an attached file missing if the upload came later or
    // failed.
    auto ensuring = branch::ensure_remote_blobs(connection.value(), repository->immutable_store(), client_id,
                                                repository->id(), record.bytes(), new_hash);
    auto ensured = co_await std::move(ensuring);
    if (!ensured) co_return Out(Err(std::move(ensured).error()));
    auto opening = connection.value()->repository();
    auto client = co_await std::move(opening);
    if (!client) {
        co_return Out(Err(Error::internal_with_context(std::move(client).error(), "connecting to repository service")));
    }
    auto swapping = client.value()->metadata_set(repository->id(), old_hash, new_hash);
    auto swapped = co_await std::move(swapping);
    if (!swapped) {
        co_return Out(Err(Error::internal_with_context(std::move(swapped).error(), "repository metadata CAS")));
    }
    // The call itself can succeed without the swap having taken place, so the hash in the answer
    // decides. If this caller read A and wants B while another writer has already stored C, an
    // answer carrying C differs from B and is reported as a conflict. The local copy is then left
    // as it was.
    if (swapped.value().metadata != new_hash) {
        co_return Out(Err(Error::internal("repository metadata was modified concurrently")));
    }
    (void)drav_revision::repository::metadata_store_hash(*repository, new_hash);
    co_return Out();
}

rt::Task<Result<void, Error>> get(RepositoryRef repository, std::optional<std::string> key) {
    using Out = Result<void, Error>;
    const bool local = interface::execution_context()->options().local != 0;
    auto fetching = fetch_metadata_hash(repository, local);
    auto hash = co_await std::move(fetching);
    if (!hash) co_return Out(Err(std::move(hash).error()));
    // No record is a success with nothing sent, not an error, even when a certain key was asked
    // for.
    if (hash.value().is_zero()) co_return Out();
    auto reading = Metadata::deserialize(repository, hash.value());
    auto record = co_await std::move(reading);
    if (!record) {
        co_return Out(Err(Error::internal_with_context(std::move(record).error(), "deserializing repository metadata")));
    }
    if (key) {
        send_entries_keyed(record.value(), *key);
    } else {
        send_entries(record.value());
    }
    co_return Out();
}

// Merges the given values into the current record, so keys that are not named keep their values.
// Nothing reaches the server before the commit, although binary values may already have been
// written to the immutable store when a later step fails.
rt::Task<Result<void, Error>> set(RepositoryRef repository, std::vector<std::string> keys,
                                  std::vector<std::vector<std::uint8_t>> values, std::vector<MetadataValueType> types) {
    using Out = Result<void, Error>;
    // All keys are checked before the first fetch, so one bad key rejects the whole call without
    // touching any store.
    for (const std::string& key : keys) {
        auto checked = edit::check_settable_key<Error>(key, &is_read_only_key);
        if (!checked) co_return Out(Err(std::move(checked).error()));
    }
    auto fetching = fetch_metadata_hash(repository, false);
    auto old_hash = co_await std::move(fetching);
    if (!old_hash) co_return Out(Err(std::move(old_hash).error()));
    // With a zero old hash the edit starts from this empty record, and the commit then swaps
    // against zero.
    Metadata record;
    if (!old_hash.value().is_zero()) {
        auto reading = Metadata::deserialize(repository, old_hash.value());
        auto read = co_await std::move(reading);
        if (!read) {
            co_return Out(Err(Error::internal_with_context(std::move(read).error(), "deserializing repository metadata")));
        }
        record = std::move(read).value();
    }
    // The three lists are matched by index and the shortest one sets the end: three keys with two
    // values and three types set two entries.
    auto applying = edit::apply_values<Error>(repository, record, keys, values, types);
    auto applied = co_await std::move(applying);
    if (!applied) co_return Out(Err(std::move(applied).error()));
    auto writing = record.serialize(repository);
    auto new_hash = co_await std::move(writing);
    if (!new_hash) {
        co_return Out(Err(Error::internal_with_context(std::move(new_hash).error(), "serializing repository metadata")));
    }
    auto committing = commit_metadata_hash(repository, old_hash.value(), new_hash.value(), record);
    auto committed = co_await std::move(committing);
    if (!committed) co_return Out(Err(std::move(committed).error()));
    // Sent only after the commit has succeeded, so the entries reported are those the server
    // accepted, including the ones this call did not change.
    send_entries(record);
    co_return Out();
}

// An empty key list means every UTF-8 key that is not built-in, whereas a list naming even one
// built-in key is refused as a whole before anything is fetched.
rt::Task<Result<void, Error>> clear(RepositoryRef repository, std::vector<std::string> keys) {
    using Out = Result<void, Error>;
    for (const std::string& key : keys) {
        if (is_built_in_key(key)) {
            co_return Out(Err(Error(kinds::InvalidArguments{"cannot clear built-in key '" + key + "'"})));
        }
    }
    auto fetching = fetch_metadata_hash(repository, false);
    auto old_hash = co_await std::move(fetching);
    if (!old_hash) co_return Out(Err(std::move(old_hash).error()));
    // Without a record there is nothing to remove, and returning here avoids creating an empty
    // one.
    if (old_hash.value().is_zero()) co_return Out();
    auto reading = Metadata::deserialize(repository, old_hash.value());
    auto read = co_await std::move(reading);
    if (!read) {
        co_return Out(Err(Error::internal_with_context(std::move(read).error(), "deserializing repository metadata")));
    }
    Metadata record = std::move(read).value();
    // Absent keys are ignored, so the record goes on to be serialized and committed even if none
    // of them matched.
    edit::remove_keys(record, keys, &is_built_in_key);
    auto writing = record.serialize(repository);
    auto new_hash = co_await std::move(writing);
    if (!new_hash) {
        co_return Out(Err(Error::internal_with_context(std::move(new_hash).error(), "serializing repository metadata")));
    }
    auto committing = commit_metadata_hash(repository, old_hash.value(), new_hash.value(), record);
    co_return co_await std::move(committing);
}

}  // namespace drav_revision::metadata::repository

namespace drav_revision::metadata::branch {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;

// Makes sure the server has the record blob and everything it refers to. Missing blobs are read
// back from the local store, so the record must have been serialized there beforehand. The
// arguments are held by value because the task uses them across suspension points.
rt::Task<Result<void, BranchMetadataError>> ensure_remote_blobs(std::shared_ptr<drav_transport::Connection> connection,
                                                                std::shared_ptr<drav_storage::ImmutableStore> store,
                                                                std::string client_id, drav_base::Context repository_id,
                                                                std::vector<std::uint8_t> blob, Hash hash) {
    using Out = Result<void, BranchMetadataError>;
    using E = BranchMetadataError;
    auto opening = connection->session(repository_id, client_id);
    auto session = co_await std::move(opening);
    if (!session) co_return Out(Err(E::internal_with_context(std::move(session).error(), "connecting to storage service")));
    // The first address is the record blob itself and the rest are its address entries, so a
    // single query covers both.
    const std::vector<drav_base::Address> addresses = edit::collect_addresses(blob, hash);
    auto asking = session.value()->query(addresses);
    auto missing = co_await std::move(asking);
    if (!missing) {
        co_return Out(Err(E::internal_with_context(std::move(missing).error(),
                                                   "querying server for metadata blob existence")));
    }
    std::shared_ptr<drav_storage::StorageSession> upload;
    // The answer runs parallel to the addresses, and a nonzero byte marks a blob the server lacks.
    // For a record with two attachments, the answer 0, 0, 1 uploads the second attachment only.
    for (std::size_t i = 0; i < missing.value().size() && i < addresses.size(); ++i) {
        if (missing.value().data()[i] == 0) continue;
        // Only blobs this repository holds under its own partition, exactly, are uploaded: a
        // record may name any address, and content of another repository in a shared store
        // must not leave through this one.
        auto loading = drav_storage::read::read_raw(store, repository_id, addresses[i], drav_storage::StoreMatch::MatchFull);
        auto loaded = co_await std::move(loading);
        if (!loaded) {
            auto forwarded = drav_error_set::forward_error<E>(
                std::move(loaded).error(),
                drav_error_set::Location::at(std::source_location::current(), "loading raw fragment from store"));
            co_return Out(Err(E::internal_with_context(std::move(forwarded),
                                                       "loading metadata blob from local store for upload")));
        }
        // The upload session is created at the first missing blob and reused for the others, so a
        // record the server already has in full needs none.
        if (!upload) upload = drav_transport::pipeline_session(connection, repository_id, client_id);
        auto storing = immutable::store_raw_remote_retry(upload, addresses[i], loaded.value().first,
                                                         std::move(loaded).value().second);
        // Each upload is awaited before the next blob is loaded, which keeps one blob at a time in
        // this loop. The first failure ends the call, and the hash is then not swapped.
        auto stored = co_await std::move(storing);
        if (!stored) {
            co_return Out(Err(E::internal_with_context(std::move(stored).error(), "uploading metadata blob to server")));
        }
    }
    co_return Out();
}

}  // namespace drav_revision::metadata::branch
