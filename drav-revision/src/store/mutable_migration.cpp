/*
 * Converts a mutable store of 256 groups of 256 buckets to typed items by writing each item's kind
 * into byte 2 of its key. It loads the whole old store into memory, classifies the items with one
 * task per group, and writes the results after the last task has succeeded. A kind is inferred
 * from the value: content it addresses in the local or remote store, or an id that another old
 * item confirms. The tasks share one Conversion, which must be complete before they start and is
 * only read from then on. The version file is written last, so a conversion cut short can be run
 * again.
 */
#include "drav_revision/store/mutable_migration.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "drav_base/log/log.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/repository/directory.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/mutable_bucket.h"

namespace drav_revision::store {

namespace fs = std::filesystem;
namespace rt = drav_base::runtime;
namespace local = drav_storage::local;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using drav_storage::StoreError;

namespace {

constexpr std::string_view kTarget = "drav_revision::store::mutable";
// Stamped on converted buckets, passed to the bucket writer and stored in the version file. The
// tests for a version above 1 recognize converted buckets by it.
constexpr std::uint32_t kTypedVersion = 2;

using Group = std::vector<std::unique_ptr<local::MutableStoreBucket>>;  // 256 buckets
using Groups = std::vector<Group>;                                     // 256 groups

bool all_zero(const std::uint8_t* bytes, std::size_t n) {
    return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0; });
}

Context context_of(const std::array<std::uint8_t, 16>& bytes) {
    Context c;
    c.bytes = bytes;
    return c;
}

Hash hash_of(const std::array<std::uint8_t, 32>& bytes) {
    Hash h;
    h.bytes = bytes;
    return h;
}

void debug(const std::string& line) {
    if (drav_base::log::log_enabled(drav_base::log::DravLogLevel::Debug)) DRAV_LOG_DEBUG(kTarget, line);
}

// Reads the 256 bucket files of one group as they lie (a missing file is an empty bucket).
Result<Group, StoreError> load_group(const fs::path& root, std::uint8_t g) {
    Group group;
    group.reserve(256);
    // A bucket's place in the vector is its number, which lookup relies on, so a bucket that
    // cannot be read fails the whole group instead of being left out.
    for (unsigned b = 0; b < 256; ++b) {
        auto contents = local::deserialize_mutable_files(local::format_bucket_path(root, g, static_cast<std::uint8_t>(b)));
        if (!contents) {
            return Err{StoreError::internal_with_context(contents.error().traced(), "Failed to migrate initial version to typed version")};
        }
        auto bucket = std::make_unique<local::MutableStoreBucket>();
        local::replace_chunked(bucket->index, std::move(contents.value().index));
        local::replace_chunked(bucket->entries, std::move(contents.value().entries));
        bucket->version = contents.value().version;
        bucket->loaded = true;
        group.push_back(std::move(bucket));
    }
    return group;
}

// The conversion's view of the old store and of the repository.
struct Conversion {
    // Indexed by the first two key bytes: a key starting 3f a2 lies in initial[0x3f][0xa2]. The
    // buckets keep their old keys throughout, because tasks for other groups search them while the
    // conversion runs.
    Groups initial;
    repository::RepositoryContext::Parts parts;
    std::shared_ptr<immutable::RemoteConnection> remote;
    std::string client_id;

    // The value of (partition, key) in the old store, read from the old bucket's sorted index.
    std::optional<Hash> lookup(const Context& partition, const Hash& key) const {
        const local::MutableStoreBucket& bucket = *initial[key.bytes[0]][key.bytes[1]];
        if (bucket.version > 1) {
            // Converted by a conversion cut short: byte 2 now holds a kind, so the index is in
            // another order; the item is found by its other bytes, as it would have been.
            for (std::size_t i = 0; i < bucket.entries.size(); ++i) {
                const local::MutableStoreEntry& entry = bucket.entries[i];
                // Compares bytes 0 and 1, then the 29 bytes from 3 on, leaving out byte 2: the old
                // byte has been overwritten, so the key searched for cannot match there. The
                // partition must match as well.
                if (entry.context != partition.bytes || std::memcmp(entry.key.data(), key.bytes.data(), 2) != 0 ||
                    std::memcmp(entry.key.data() + 3, key.bytes.data() + 3, 29) != 0) {
                    continue;
                }
                // An all-zero value counts as no value, in this branch and in the indexed one
                // below.
                if (all_zero(entry.value.data(), 32)) return std::nullopt;
                return hash_of(entry.value);
            }
            return std::nullopt;
        }
        const local::MutableLookup found = local::lookup(bucket, partition.bytes, key.bytes);
        if (!found.found) return std::nullopt;
        // The position found is a place in the sorted index, which in turn holds the place in
        // entries, hence the two steps.
        const local::MutableStoreEntry& entry = bucket.entries[bucket.index[found.position]];
        if (all_zero(entry.value.data(), 32)) return std::nullopt;
        return hash_of(entry.value);
    }

    // A repository context on the repository's stores whose id is the item's partition, so
    // that its reads are those of that repository (and fall back to the remote).
    std::shared_ptr<repository::RepositoryContext> context_for(const Context& partition) const {
        // Works on a copy, so the shared parts stay unchanged for the other tasks. The working
        // path, the write token and the instance id are cleared, leaving a context that serves for
        // reading content in the given partition.
        repository::RepositoryContext::Parts copy = parts;
        copy.id = partition;
        copy.instance = instance::InstanceId();
        copy.path.reset();
        copy.write_token.reset();
        return std::make_shared<repository::RepositoryContext>(std::move(copy));
    }
};

// Decides the kind by trying to read the addressed content, first as metadata and then as a state.
// The entry is taken by value because a coroutine can be suspended while the caller's copy
// changes.
rt::Task<ItemKind> immutable_value_kind(const Conversion& conversion, local::MutableStoreEntry entry) {
    const Hash key = hash_of(entry.key), value = hash_of(entry.value);
    auto context = conversion.context_for(context_of(entry.context));
    auto reading = metadata::Metadata::deserialize(context, value);
    auto read = co_await std::move(reading);
    if (read) {
        const metadata::Metadata& found = read.value();
        // One of these fields is enough. Branch fields are tested before repository fields, so
        // metadata carrying both kinds of field counts as branch metadata; metadata with none of
        // them goes on to the state test.
        if (found.get_binary("stack") || found.get_context("parent") || found.get_hash("branch-point") ||
            found.get_string("category") || found.get_bool("protect")) {
            debug("Mutable key " + key.to_string() + " found to be branch metadata");
            co_return ItemKind::branch_metadata;
        }
        if (found.get_context("default-branch") || found.get_string("description")) {
            debug("Mutable key " + key.to_string() + " found to be repository metadata");
            co_return ItemKind::repository_metadata;
        }
    }
    auto deserializing = state::State::deserialize(context, value);
    auto state = co_await std::move(deserializing);
    // Deserializing without an error is not enough: a state whose revision is zero is not taken
    // for a branch head, and the item stays untyped.
    if (state && !state.value()->revision().is_zero()) {
        debug("Mutable key " + key.to_string() + " found to be branch latest pointer");
        co_return ItemKind::branch_latest;
    }
    debug("Mutable key " + key.to_string() + " found to be immutable untyped: " + value.to_string());
    co_return ItemKind::untyped;
}

// Treats the value as a possible 16-byte id padded with zeros to 32 bytes. An id counts only if
// the old store has a metadata item for it, so a value that merely has the right shape stays
// untyped.
ItemKind non_immutable_value_kind(const Conversion& conversion, const local::MutableStoreEntry& entry) {
    const Hash key = hash_of(entry.key), value = hash_of(entry.value);
    // Nothing is set beyond the first 8 bytes, so the value is not taken for an id and no lookup
    // is made. An all-zero value ends here too.
    if (all_zero(entry.value.data() + 8, 24)) return ItemKind::untyped;
    if (!all_zero(entry.value.data() + 16, 16)) {
        debug("Mutable key " + key.to_string() + " found to be non-immutable untyped: " + value.to_string());
        return ItemKind::untyped;
    }
    Context id;
    std::memcpy(id.bytes.data(), entry.value.data(), 16);
    debug("Lookup branch metadata for " + id.to_string());
    const Context partition = context_of(entry.context);
    // Branch metadata is looked up in the item's own partition, repository metadata in the zero
    // partition. Both lookups go to the old store, so the answer does not depend on how far other
    // tasks have got.
    if (conversion.lookup(partition, branch::branch_key("zorq", "branch-metadata", partition, id).key)) {
        debug("Mutable key " + key.to_string() + " found to be branch name -> ID: " + id.to_string());
        return ItemKind::branch_name_to_id;
    }
    if (conversion.lookup(Context(), repository::mutable_key("zorq", "repository-metadata", id).key)) {
        debug("Mutable key " + key.to_string() + " found to be repository name -> ID: " + id.to_string());
        return ItemKind::repository_name_to_id;
    }
    debug("Mutable key " + key.to_string() + " found to be non-immutable untyped: " + value.to_string());
    return ItemKind::untyped;
}

// Whether the remote holds the content the value addresses; no answer counts as no.
rt::Task<bool> remote_holds(const Conversion& conversion, const Context& partition, const Hash& value) {
    if (!conversion.remote) co_return false;
    auto opening = conversion.remote->session(conversion.client_id, partition);
    auto session = co_await std::move(opening);
    if (!session || !session.value()) co_return false;
    auto asking = session.value()->get(drav_base::Address::zero_context_hash(value));
    auto answer = co_await std::move(asking);
    co_return answer.ok();
}

// Asks the cheapest source first: the local store, then the shape of the value, then the remote. A
// failed local check counts as not held, so classification goes on instead of failing.
rt::Task<ItemKind> classify(const Conversion& conversion, local::MutableStoreEntry entry) {
    const Context partition = context_of(entry.context);
    const Hash value = hash_of(entry.value);
    auto store = conversion.parts.immutable->store;
    auto held = store->exist(partition, drav_base::Address::zero_context_hash(value), drav_storage::StoreMatch::MatchFull);
    if (held && held.value() == drav_storage::StoreMatch::MatchFull) {
        auto classifying = immutable_value_kind(conversion, entry);
        co_return co_await std::move(classifying);
    }
    // A zero second half is the shape of an id, so such a value is settled without a request to
    // the remote.
    if (all_zero(entry.value.data() + 16, 16)) co_return non_immutable_value_kind(conversion, entry);
    auto asking = remote_holds(conversion, partition, value);
    if (co_await std::move(asking)) {
        auto classifying = immutable_value_kind(conversion, entry);
        co_return co_await std::move(classifying);
    }
    // Bytes 16 to 31 are not all zero at this point, so the result is untyped; the call adds the
    // debug line.
    co_return non_immutable_value_kind(conversion, entry);
}

// The typed buckets of one group; a bucket already converted stays absent (not rewritten).
using TypedGroup = std::vector<std::unique_ptr<local::MutableStoreBucket>>;

rt::Task<TypedGroup> migrate_group_initial_to_typed(std::shared_ptr<const Conversion> conversion, std::uint8_t g) {
    TypedGroup typed(256);
    for (unsigned b = 0; b < 256; ++b) {
        const local::MutableStoreBucket& old = *conversion->initial[g][b];
        if (old.version > 1 || old.entries.size() == 0) continue;
        auto bucket = std::make_unique<local::MutableStoreBucket>();
        std::vector<local::MutableStoreEntry> items;
        items.reserve(old.entries.size());
        for (std::size_t i = 0; i < old.entries.size(); ++i) {
            // A copy is changed, not the old entry, which other tasks may be looking up at the
            // same moment.
            local::MutableStoreEntry item = old.entries[i];
            auto classifying = classify(*conversion, item);
            // The item was handed to classify with its old key; byte 2 is replaced afterwards.
            // Bytes 0 and 1 stay, so the item remains in the same group and bucket: 3f a2 77
            // becomes 3f a2 followed by the kind.
            item.key[2] = static_cast<std::uint8_t>(co_await std::move(classifying));
            items.push_back(item);
        }
        // The index in the bucket's lookup order (key, then partition), stable for equal items.
        std::vector<std::uint32_t> order(items.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        // The new byte 2 can reverse the old order, so the index must be rebuilt for binary
        // search. If keys 3f a2 10 and 3f a2 20 get kinds 5 and 1, say, the second now sorts
        // first.
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
            if (int c = std::memcmp(items[x].key.data(), items[y].key.data(), 32)) return c < 0;
            return std::memcmp(items[x].context.data(), items[y].context.data(), 16) < 0;
        });
        // Entries keep their old sequence and only the index is sorted. For items whose sorted
        // order is third, first, second, the index holds 2, 0, 1.
        for (const auto& item : items) bucket->entries.push(item);
        for (std::uint32_t position : order) bucket->index.push(position);
        bucket->version = kTypedVersion;
        bucket->loaded = true;
        typed[b] = std::move(bucket);
    }
    co_return typed;
}

// Writes one group's converted buckets, each under a temporary name renamed into place and
// synced, so that a bucket is either wholly old or wholly converted.
Result<void, StoreError> write_group(const fs::path& root, std::uint8_t g, const TypedGroup& typed) {
    for (unsigned b = 0; b < 256; ++b) {
        // An empty slot is a bucket that was empty or already converted, and its files are left as
        // they are. A failed write stops the group, while buckets written before it stay
        // converted.
        if (!typed[b]) continue;
        std::atomic<std::uint8_t> dirty{0};
        auto written = local::serialize_mutable_files(*typed[b], kTypedVersion,
                                                      local::format_bucket_path(root, g, static_cast<std::uint8_t>(b)),
                                                      local::DirectorySync::each_write, dirty);
        if (!written) return Err{StoreError::internal_with_context(written.error().traced(), "Failed to upgrade mutable store")};
    }
    return {};
}

// Turns an exception from the task into an empty result, so the loops below can go on to wait for
// the remaining tasks and report one error at the end.
template <class T>
rt::Task<std::optional<T>> joined(rt::JoinHandle<T> handle) {
    try {
        co_return co_await std::move(handle);
    } catch (...) {
        co_return std::nullopt;
    }
}

}  // namespace

rt::Task<Result<void, StoreError>> migrate_initial_to_typed(repository::RepositoryContext::Parts parts,
                                                           std::shared_ptr<immutable::RemoteConnection> remote,
                                                           std::optional<fs::path> root) {
    using Out = Result<void, StoreError>;
    // Both requirements are checked before a file is read. Without a remote, content held only
    // there could not be recognized and its items would be marked untyped for good.
    if (!remote) co_return Out(Err(StoreError::internal("Mutable store upgrade requires a remote connection")));
    if (!root) co_return Out(Err(StoreError::internal("No path for mutable store upgrade")));
    DRAV_LOG_INFO(kTarget, "Upgrading mutable store from initial to typed items");

    // First round: every group of the old store, read from its files.
    std::vector<rt::JoinHandle<Result<Group, StoreError>>> loads;
    for (unsigned g = 0; g < 256; ++g) {
        loads.push_back(rt::spawn(util::fs::on_blocking_pool(
            [root = *root, g] { return load_group(root, static_cast<std::uint8_t>(g)); },
            Result<Group, StoreError>(Err(StoreError::internal("Failed to migrate initial version to typed version"))))));
    }
    auto conversion = std::make_shared<Conversion>();
    std::optional<StoreError> first;
    // Waits in the order of spawning, so group g lands at initial[g] whichever load finishes
    // first. A failed load would shift the later groups, but the return after the loop comes
    // before they are used. The first error is kept and the others are dropped.
    for (auto& load : loads) {
        auto waiting = joined(std::move(load));
        auto group = co_await std::move(waiting);
        if (!group) {
            if (!first) first = StoreError::internal("Failed to migrate initial version to typed version");
        } else if (!*group) {
            if (!first) first = std::move(*group).error();
        } else {
            conversion->initial.push_back(std::move(*group).value());
        }
    }
    if (first) co_return Out(Err(std::move(*first)));
    conversion->parts = std::move(parts);
    conversion->remote = std::move(remote);
    conversion->client_id = std::string(interface::execution_context()->client_id_text());

    // Second round: each group converted by a task of its own.
    std::vector<rt::JoinHandle<TypedGroup>> groups;
    // Starts only when all groups are loaded, since classifying one item may look up a key in
    // another group. Each task holds a share of the conversion, which keeps it alive for the
    // references passed further down.
    for (unsigned g = 0; g < 256; ++g) {
        groups.push_back(rt::spawn(migrate_group_initial_to_typed(conversion, static_cast<std::uint8_t>(g))));
    }
    auto typed = std::make_shared<std::vector<TypedGroup>>();
    for (auto& group : groups) {
        auto waiting = joined(std::move(group));
        auto done = co_await std::move(waiting);
        if (!done) {
            if (!first) first = StoreError::internal("Failed to migrate initial version to typed version");
            typed->emplace_back();
        } else {
            typed->push_back(std::move(*done));
        }
    }
    // Still nothing has been written at this point, so a failed task leaves the old store as it
    // was.
    if (first) co_return Out(Err(std::move(*first)));

    // The converted buckets, then the version file: until it says 2, the next opening converts
    // again and skips the buckets already written.
    auto writing = util::fs::on_blocking_pool(
        [root = *root, typed]() -> Out {
            for (unsigned g = 0; g < 256; ++g) {
                if ((*typed)[g].empty()) continue;
                if (auto written = write_group(root, static_cast<std::uint8_t>(g), (*typed)[g]); !written) return written;
            }
            // The version as a four-byte little-endian number: 02 00 00 00. A failed group returns
            // before this, so the file cannot announce the typed version while buckets remain to
            // be written.
            const std::uint8_t word[4] = {kTypedVersion, 0, 0, 0};
            if (auto e = local::replace_file(root / "version", word, true)) {
                return Err{StoreError::internal_with_context(drav_storage::TracedError::from_message(e.message()),
                                                             "Failed to upgrade mutable store")};
            }
            return {};
        },
        Out(Err(StoreError::internal("Failed to upgrade mutable store"))));
    co_return co_await std::move(writing);
}

}  // namespace drav_revision::store
