// Registration, listing, staleness, recovery, shared-branch warnings and pruning of instances.
#include "drav_revision/instance/instances.h"

#include <cstring>

#include "drav_base/log/log.h"
#include "drav_base/types/hex.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/file.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_revision/util/time/retry.h"
#include "drav_storage/local/file_io.h"

namespace drav_revision::instance {

namespace fs = std::filesystem;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using drav_error_set::StringError;
namespace rt = drav_base::runtime;

namespace {

constexpr std::string_view instance_target = "drav_revision::instance";
constexpr std::string_view repository_target = "drav_revision::repository";

// The metadata blob: u32 magic "meta" and u32 version 1, then entries of key length, value
// length, value type, key bytes and value bytes, all little-endian.
constexpr std::uint32_t metadata_magic = 0x6d657461;
constexpr std::uint32_t metadata_version = 1;
// The type codes are written for each entry, but decode_registration goes by key and length and
// does not look at them.
constexpr std::uint32_t type_u64 = 5;
constexpr std::uint32_t type_string = 6;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Shifting gives the same byte order on any host: 1 becomes 01 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
    std::uint32_t v = 0;
    // Starts at the highest byte and shifts down to the lowest. There is no bounds check here, so
    // callers must make sure that four bytes follow the offset.
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + i];
    return v;
}

void put_entry(std::vector<std::uint8_t>& out, std::string_view key, std::span<const std::uint8_t> value,
               std::uint32_t type) {
    // Both lengths come before the data, so a decoder can step over an entry whose key it does not
    // know.
    put_u32(out, static_cast<std::uint32_t>(key.size()));
    put_u32(out, static_cast<std::uint32_t>(value.size()));
    put_u32(out, type);
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), value.begin(), value.end());
}

// Borrows the text without copying, so the span must not outlive it.
std::span<const std::uint8_t> text_span(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<InstanceId> id_from_text(std::string_view text) {
    InstanceId id;
    // Text that does not decode gives no id at all, rather than a partly filled one.
    if (!drav_base::hex_decode_exact(text, id.bytes)) return std::nullopt;
    return id;
}

InstanceError blocking_task_failed(std::string context) {
    return InstanceError::internal_with_context(StringError{"the blocking task failed"}, std::move(context));
}

InstanceError store_failure(const drav_storage::StoreError& error, std::string context) {
    // The store error is reduced to its display text; its kind is not kept for the caller.
    return InstanceError::internal_with_context(StringError{error.display()}, std::move(context));
}

}  // namespace

// Builds the blob that decode_registration reads back. With the path "/a" the header takes 8 bytes
// and the entries 12+11+32, 12+4+2 and 12+7+8, which makes 108 in all.
std::vector<std::uint8_t> encode_registration(const InstanceId& id, const std::string& path, std::uint64_t created) {
    std::vector<std::uint8_t> blob;
    put_u32(blob, metadata_magic);
    put_u32(blob, metadata_version);
    // The temporary text lives until the end of this statement, and put_entry has copied it by
    // then.
    put_entry(blob, "instance-id", text_span(id.to_string()), type_string);
    put_entry(blob, "path", text_span(path), type_string);
    std::uint8_t number[8];
    for (int i = 0; i < 8; ++i) number[i] = static_cast<std::uint8_t>(created >> (8 * i));
    put_entry(blob, "created", number, type_u64);
    return blob;
}

// Unknown keys and values of the wrong form are stepped over and leave their field as it was. If a
// key occurs twice, the later usable value replaces the earlier one. An empty blob is accepted and
// gives a record with default fields.
Result<RegisteredInstance, std::string> decode_registration(std::span<const std::uint8_t> blob) {
    // The size test comes first, so get_u32 is not reached with fewer than eight bytes.
    if (!blob.empty() &&
        (blob.size() < 8 || get_u32(blob, 0) != metadata_magic || get_u32(blob, 4) != metadata_version)) {
        return Err(std::string("bad metadata header"));
    }
    RegisteredInstance record;
    std::size_t at = blob.empty() ? 0 : 8;
    // Entries in stored order; the walk stops at the first whose lengths run past the blob.
    while (at + 12 <= blob.size()) {
        // The lengths are widened to 64 bits, so adding two large 32-bit values cannot wrap round
        // and slip past the bounds test.
        const std::uint64_t k = get_u32(blob, at), v = get_u32(blob, at + 4);
        if (at + 12 + k + v > blob.size()) break;
        std::string_view key(reinterpret_cast<const char*>(blob.data() + at + 12), k);
        std::span<const std::uint8_t> value = blob.subspan(at + 12 + k, v);
        if (key == "instance-id" && util::encoding::is_valid_utf8(value)) {
            // An id that is not valid hex becomes the zero id, which makes list_now drop the
            // record.
            record.id =
                id_from_text(std::string_view(reinterpret_cast<const char*>(value.data()), v)).value_or(InstanceId{});
        } else if (key == "path" && util::encoding::is_valid_utf8(value)) {
            record.path.assign(reinterpret_cast<const char*>(value.data()), v);
        } else if (key == "created" && v == 8) {
            std::uint64_t n = 0;
            for (int i = 7; i >= 0; --i) n = (n << 8) | value[i];
            record.created = n;
        }
        at += 12 + k + v;
    }
    return record;
}

namespace {

// Stores the metadata as a blob and then points the instance's key at the blob's hash. The blob
// goes first so that the key does not refer to content that has yet to be written.
Result<void, InstanceError> register_now(const WorkingCopy& wc, const InstanceId& id, const std::string& path) {
    // Cleaned in the same way as the root in recover_now, so that the two can be compared as text.
    const std::string cleaned = util::path::clean(path);
    const auto created = static_cast<std::uint64_t>(util::time::timestamp());
    std::vector<std::uint8_t> blob = encode_registration(id, cleaned, created);
    if (!wc.blobs) {
        return Err(InstanceError::internal_with_context(StringError{"no blob store"},
                                                        "failed to serialize instance metadata"));
    }
    auto written = wc.blobs->write(blob);
    if (!written.ok()) {
        return Err(InstanceError::internal_with_context(StringError{written.error()},
                                                        "failed to serialize instance metadata"));
    }
    // A read-only working copy is turned away here, before the mutable store is touched.
    if (!wc.writable) return Err(InstanceError(kinds::WriteRequired{}));
    const TypedKey key = instance_key(key_namespace, id);
    // Storing under the same id again replaces the hash, so the key refers to the latest
    // registration.
    auto stored = wc.mutable_store->store(wc.store_context, key.key, written.value(), key.kind);
    if (!stored.ok()) return Err(store_failure(stored.error(), "failed to store instance registration"));
    DRAV_LOG_DEBUG(instance_target,
        "Registered instance " + id.to_string() + " with metadata hash " + written.value().to_string());
    return {};
}

// Follows a hash from the mutable store to its blob and decodes it. A missing blob store, a failed
// read and a bad header share one context and differ in the inner text.
Result<RegisteredInstance, InstanceError> load_metadata_now(const WorkingCopy& wc, const Hash& hash) {
    if (!wc.blobs) {
        return Err(InstanceError::internal_with_context(StringError{"no blob store"},
                                                        "failed to deserialize instance metadata"));
    }
    auto blob = wc.blobs->read(hash);
    if (!blob.ok()) {
        return Err(
            InstanceError::internal_with_context(StringError{blob.error()}, "failed to deserialize instance metadata"));
    }
    auto record = decode_registration(blob.value());
    if (!record.ok()) {
        return Err(InstanceError::internal_with_context(StringError{record.error()},
                                                        "failed to deserialize instance metadata"));
    }
    return record.value();
}

// Goes through the registration keys and loads the blob behind each live one. A store failure ends
// the whole listing, while a single record that cannot be loaded is left out.
Result<std::vector<RegisteredInstance>, InstanceError> list_now(const WorkingCopy& wc) {
    drav_storage::KeyValueStream stream = wc.mutable_store->list(wc.store_context, instance_key_kind);
    std::vector<RegisteredInstance> records;
    while (auto item = stream.next()) {
        // A bucket that cannot be read must not make the listing look complete.
        if (!item->ok()) return Err(store_failure(item->error(), "failed to list instances"));
        const Hash& value = item->value().second;
        // prune_now clears a record by storing an empty hash under its key, so a zero value means
        // that the instance is gone.
        if (value.is_zero()) continue;
        auto record = load_metadata_now(wc, value);
        // A record without a usable id cannot be matched or pruned, since its keys are derived
        // from the id.
        if (!record.ok() || record.value().id.is_zero()) continue;
        records.push_back(std::move(record).value());
    }
    return records;
}

bool is_stale_now(const std::string& path) {
    // Without a recorded path there is nothing to check, so the instance is kept.
    if (path.empty()) return false;
    // path_exists has three answers: yes, no and unknown. Comparing with a filled optional makes
    // this true for a definite no, and an unknown answer does not count as stale.
    return util::fs::path_exists(path) == std::optional<bool>(false);
}

// Finds the id once registered for this working-tree path, for a tree whose instance file is
// missing or zero. If several records share the path, the first in listing order is taken.
std::optional<InstanceId> recover_now(const WorkingCopy& wc, const fs::path& root) {
    const std::string wanted = util::path::clean(root.string());
    auto records = list_now(wc);
    // To settle_now a failed listing looks the same as no match, so a new id is generated.
    if (!records.ok()) return std::nullopt;
    for (const auto& record : records.value()) {
        // The stored path is cleaned again, so both sides have the same form whatever the record
        // holds.
        if (util::path::clean(record.path) != wanted) continue;
        DRAV_LOG_DEBUG(instance_target,
            "Recovered instance ID " + record.id.to_string() + " from path match");
        return record.id;
    }
    return std::nullopt;
}

// Collects the other instances that are on the given branch. The instance of the working copy
// itself, instances whose path is gone and those with no known branch are passed over. The ids and
// paths run in parallel: entry i of both belongs to the same instance.
std::optional<BranchMultipleInstance> on_branch_now(const WorkingCopy& wc, const std::vector<RegisteredInstance>& records,
                                                    const Context& branch) {
    BranchMultipleInstance found;
    found.branch = branch;
    for (const auto& record : records) {
        if (record.id == wc.instance || is_stale_now(record.path)) continue;
        const std::optional<Context> on = anchor::branch_of_instance_now(wc, record.id);
        if (!on || *on != branch) continue;
        found.ids.push_back(record.id);
        found.paths.push_back(record.path);
    }
    // No match is reported as nullopt, so a filled result names at least one other instance.
    if (found.ids.empty()) return std::nullopt;
    return found;
}

std::optional<BranchMultipleInstance> instances_on_branch_now(const WorkingCopy& wc, const Context& branch) {
    auto records = list_now(wc);
    if (!records.ok()) return std::nullopt;
    return on_branch_now(wc, records.value(), branch);
}

// The pruned instances in listing order, and the first failure to clear one (or to flush).
struct PruneOutcome {
    std::vector<InstanceRecord> pruned;
    // Can be set while pruned is not empty: some instances may be cleared and another one fail.
    std::optional<InstanceError> failure;
};

// The outcome, or the failure that stopped the prune before it began.
Result<PruneOutcome, InstanceError> prune_now(const WorkingCopy& wc) {
    // Finds stale instances, notes what they pointed at and clears their records. It does not call
    // the listener itself but returns the events, which prune_on_task sends later.
    auto records = list_now(wc);
    if (!records.ok()) return Err(std::move(records).error());
    std::vector<InstanceRecord> pruned;
    std::optional<InstanceError> failure;
    for (const auto& record : records.value()) {
        // Only a path known to be gone makes an instance stale; a failed query keeps it.
        if (!is_stale_now(record.path)) continue;
        InstanceRecord event;
        event.id = record.id;
        event.path = record.path;
        event.stale = true;
        // The anchors must be read before the loop below clears them, or the event would have no
        // branch or revision to report.
        if (auto value = wc.load_value(anchor_key(key_namespace, "anchor-current-branch", record.id))) {
            event.branch = value->to_context();
            // The name lookup is optional. A missing function or an unknown branch leaves the name
            // empty and does not stop the prune.
            if (!event.branch.is_zero() && wc.branch_name) {
                event.branch_name = wc.branch_name(event.branch).value_or(std::string());
            }
        }
        if (auto value = wc.load_value(anchor_key(key_namespace, "anchor-current", record.id))) event.current = *value;
        // Tested when the first stale instance turns up, before anything is cleared. A read-only
        // prune with nothing stale therefore succeeds with an empty result.
        if (!wc.writable) return Err(InstanceError(kinds::WriteRequired{}));
        // The registration and the three anchors together are what ties an id to the stores. Each
        // key carries its own kind, which the store call below needs.
        const TypedKey keys[] = {instance_key(key_namespace, record.id),
                                 anchor_key(key_namespace, "anchor-current", record.id),
                                 anchor_key(key_namespace, "anchor-current-branch", record.id),
                                 anchor_key(key_namespace, "anchor-staged", record.id)};
        // An instance counts as pruned only when all four records were cleared; the others
        // are still handled, and the first failure then fails the prune.
        bool cleared = true;
        for (const TypedKey& key : keys) {
            // Clearing means overwriting with an empty hash, which list_now skips.
            auto stored = wc.mutable_store->store(wc.store_context, key.key, Hash(), key.kind);
            if (!stored.ok()) {
                cleared = false;
                // Later failures are not recorded, so the caller sees the one that came first.
                if (!failure) failure = store_failure(stored.error(), "failed to remove instance records");
            }
        }
        if (cleared) pruned.push_back(std::move(event));
    }
    // The order of these tests matters. The flush runs whenever something was pruned, even after a
    // failed clear, and the last test then keeps the earlier failure from being replaced.
    if (!pruned.empty() && wc.flush_stores && !wc.flush_stores() && !failure) {
        failure = InstanceError::internal("Failed to flush stores to disk");
    }
    return PruneOutcome{std::move(pruned), std::move(failure)};
}

// The settled id; `wc.instance` is left alone (the task sets it).
Result<InstanceId, InstanceError> settle_now(WorkingCopy wc, bool disk_access) {
    // Reads the id from the instance file, or recovers or generates one, then makes sure that it
    // is registered. Callers must have set wc.root, since both the recovery and the registration
    // use it.
    auto repository = wc.repository_path();
    if (!repository) {
        return Err(InstanceError::internal_with_context(StringError{"repository context has no working-tree path"},
                                                        "Failed to read local repository state"));
    }
    const fs::path file = *repository / "instance";
    InstanceId id;
    auto read = InstanceId::read_from_file(file);
    if (read.ok()) {
        id = read.value();
    } else if (read.error() != std::errc::no_such_file_or_directory) {
        // A file that exists but cannot be read must not pass for a missing one, or a new id would
        // be written over the old.
        return Err(
            InstanceError::internal_with_context(StringError{read.error().message()}, "failed to read instance ID"));
    } else if (!disk_access) {
        // Without disk access a missing file is an error. With it, the id stays zero and is
        // settled below.
        return Err(InstanceError::internal("Repository requires migration, open with disk access first"));
    }
    // A file that holds only zeros is treated like a missing one. Recovery comes first, so a tree
    // that was registered earlier keeps its id and the anchors stored under it.
    if (id.is_zero()) {
        if (auto recovered = recover_now(wc, *wc.root)) {
            id = *recovered;
        } else {
            DRAV_LOG_DEBUG(repository_target, "No matching instance found, generating new instance ID");
            id = InstanceId::generate();
        }
        // As InstanceId::write_to_file writes it; this already runs on the blocking pool.
        if (std::error_code ec = drav_storage::local::replace_file(file, id.bytes, true)) {
            return Err(InstanceError::internal_with_context(StringError{"failed to write instance ID: " + ec.message()},
                                                            "Failed to write local repository state"));
        }
        DRAV_LOG_DEBUG(repository_target, "Instance ID set to: " + id.to_string());
    }
    // Changes the local copy alone; settle_on_task sets the caller's working copy once the task
    // has succeeded.
    wc.instance = id;
    // A failed registration gives a warning and not an error, because the id itself is settled.
    // The record is still missing then, so the next settling tries again.
    if (wc.writable && !wc.load_value(instance_key(key_namespace, id))) {
        auto registered = register_now(wc, id, wc.root->string());
        if (!registered.ok()) {
            DRAV_LOG_WARN(repository_target, "Failed to register instance: " + registered.error().message());
        }
    }
    return id;
}

}  // namespace

rt::Task<Result<void, InstanceError>> register_instance(const WorkingCopy& wc, InstanceId id, std::string path) {
    // Not a coroutine: the working copy is copied into the lambda during the call, so the task
    // does not hold the caller's reference. The last argument is the result used if the blocking
    // task itself fails. The functions below follow the same pattern.
    return util::fs::on_blocking_pool(
        [wc, id, path = std::move(path)] { return register_now(wc, id, path); },
        Result<void, InstanceError>(Err(blocking_task_failed("failed to serialize instance metadata"))));
}

rt::Task<Result<RegisteredInstance, InstanceError>> load_instance_metadata(const WorkingCopy& wc, Hash hash) {
    return util::fs::on_blocking_pool(
        [wc, hash] { return load_metadata_now(wc, hash); },
        Result<RegisteredInstance, InstanceError>(Err(blocking_task_failed("failed to deserialize instance metadata"))));
}

rt::Task<Result<std::vector<RegisteredInstance>, InstanceError>> list_instances(const WorkingCopy& wc) {
    return util::fs::on_blocking_pool(
        [wc] { return list_now(wc); },
        Result<std::vector<RegisteredInstance>, InstanceError>(Err(blocking_task_failed("failed to list instances"))));
}

rt::Task<bool> is_instance_stale(std::string path) {
    // A failed blocking task tells nothing about the path: not stale.
    return util::fs::on_blocking_pool([path = std::move(path)] { return is_stale_now(path); }, false);
}

rt::Task<std::optional<InstanceId>> recover_instance_id(const WorkingCopy& wc, fs::path root) {
    // A failed blocking task gives no id, the same answer as when no path matches.
    return util::fs::on_blocking_pool([wc, root = std::move(root)] { return recover_now(wc, root); },
                                      std::optional<InstanceId>());
}

namespace {

rt::Task<void> warn_on_task(rt::Task<std::optional<BranchMultipleInstance>> finding,
                            std::function<void(const BranchMultipleInstance&)> send) {
    // The listener runs after this await, in the awaiting coroutine and not inside the blocking
    // work.
    std::optional<BranchMultipleInstance> found = co_await std::move(finding);
    if (found) send(*found);
}

// Reports the instances that were cleared even if another one failed, since their records are
// already gone. The count is returned on full success; otherwise the first failure is.
rt::Task<Result<std::uint32_t, InstanceError>> prune_on_task(
    rt::Task<Result<PruneOutcome, InstanceError>> pruning,
    std::function<void(const InstanceRecord&)> send) {
    auto pruned = co_await std::move(pruning);
    // No events go out when the prune could not begin or its blocking task failed.
    if (!pruned.ok()) co_return Err(std::move(pruned).error());
    for (const InstanceRecord& record : pruned.value().pruned) send(record);
    if (pruned.value().failure) co_return Err(std::move(*pruned.value().failure));
    co_return static_cast<std::uint32_t>(pruned.value().pruned.size());
}

// Holds the working copy by reference across the await, so the caller must keep it alive until the
// task is done. On failure its instance stays as it was.
rt::Task<Result<InstanceId, InstanceError>> settle_on_task(WorkingCopy& wc,
                                                           rt::Task<Result<InstanceId, InstanceError>> settling) {
    auto settled = co_await std::move(settling);
    if (settled.ok()) wc.instance = settled.value();
    co_return settled;
}

}  // namespace

rt::Task<void> warn_branch_multiple_instance(const WorkingCopy& wc, Context branch,
                                             std::function<void(const BranchMultipleInstance&)> send) {
    // A listing that fails, or a failed blocking task, sends nothing.
    return warn_on_task(util::fs::on_blocking_pool([wc, branch] { return instances_on_branch_now(wc, branch); },
                                                   std::optional<BranchMultipleInstance>()),
                        std::move(send));
}

InstanceSearch start_instance_search(const WorkingCopy& wc) {
    // The search keeps its own copy of the working copy, because the branch lookups that follow
    // the listing need it too.
    return InstanceSearch{wc, rt::spawn_blocking([wc] { return list_now(wc); })};
}

// Second half of a search begun by start_instance_search, so the listing can run while the caller
// does other work. This is a coroutine, and its parameters are taken by value so that they stay
// alive across the awaits.
rt::Task<void> warn_branch_multiple_instance(InstanceSearch search, Context branch,
                                             std::function<void(const BranchMultipleInstance&)> send) {
    std::optional<Result<std::vector<RegisteredInstance>, InstanceError>> listed;
    // A failed search, like a failed listing, sends nothing.
    try {
        // A task from spawn_blocking has no fallback result as on_blocking_pool has, so a failure
        // can arrive here as an exception.
        listed.emplace(co_await std::move(search.listed));
    } catch (...) {
        listed.reset();
    }
    if (!listed || !listed->ok()) co_return;
    // Checking paths and reading anchors can block, so this goes back to the pool. The records are
    // moved in, as they are not needed here again.
    auto finding = util::fs::on_blocking_pool(
        [wc = std::move(search.wc), records = std::move(*listed).value(), branch] {
            return on_branch_now(wc, records, branch);
        },
        std::optional<BranchMultipleInstance>());
    co_await warn_on_task(std::move(finding), std::move(send));
}

rt::Task<Result<std::uint32_t, InstanceError>> instance_prune(const WorkingCopy& wc,
                                                              std::function<void(const InstanceRecord&)> send) {
    // The pruning runs on the pool with a copy of the working copy, while the events are sent from
    // prune_on_task.
    return prune_on_task(
        util::fs::on_blocking_pool([wc] { return prune_now(wc); },
                                   Result<PruneOutcome, InstanceError>(
                                       Err(blocking_task_failed("failed to prune instances")))),
        std::move(send));
}

rt::Task<Result<InstanceId, InstanceError>> settle_instance(WorkingCopy& wc, bool disk_access) {
    // The blocking work gets a copy and hands back the id alone, so the caller's object is not
    // written from a pool thread.
    return settle_on_task(wc, util::fs::on_blocking_pool(
                                  [copy = wc, disk_access] { return settle_now(copy, disk_access); },
                                  Result<InstanceId, InstanceError>(
                                      Err(blocking_task_failed("Failed to read local repository state")))));
}

// The address comes from the content, so writing the same blob twice gives the same hash. A blob
// above the fragment threshold is refused, as this store does not split content.
drav_base::Result<Hash, std::string> ImmutableBlobStore::write(std::span<const std::uint8_t> blob) {
    if (blob.size() > drav_storage::FRAGMENT_SIZE_THRESHOLD) return Err(std::string("blob too large for one fragment"));
    const Hash hash = Hash::hash_buffer(blob);
    // Both sizes are the length of the blob, because it is stored whole as one fragment.
    drav_storage::Fragment fragment{0, static_cast<std::uint32_t>(blob.size()), blob.size()};
    auto put = store_->put(partition_, drav_base::Address::zero_context_hash(hash), fragment,
                           drav_storage::SharedBytes(std::vector<std::uint8_t>(blob.begin(), blob.end())), false);
    if (!put.ok()) return Err(put.error().display());
    return hash;
}

drav_base::Result<std::vector<std::uint8_t>, std::string> ImmutableBlobStore::read(const Hash& hash) {
    // Must build the address just as write does, with the zero context, or the blob would not be
    // found.
    auto got =
        store_->get(partition_, drav_base::Address::zero_context_hash(hash), drav_storage::StoreMatch::MatchFull);
    if (!got.ok()) return Err(got.error().display());
    std::span<const std::uint8_t> bytes = got.value().second.span();
    // Copied out because the span refers to data held by the local result, which ends with this
    // call.
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace drav_revision::instance
