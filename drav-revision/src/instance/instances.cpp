// Registration, listing, staleness, recovery, shared-branch warnings and pruning of instances.
#include "drav_revision/instance/instances.h"

#include <cstring>

#include "drav_base/log/log.h"
#include "drav_base/types/hex.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_revision/util/fs/file.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_revision/util/time/retry.h"

namespace drav_revision::instance {

namespace fs = std::filesystem;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using drav_error_set::StringError;

namespace {

constexpr std::string_view instance_target = "drav_revision::instance";
constexpr std::string_view repository_target = "drav_revision::repository";

// The metadata blob: u32 magic "meta" and u32 version 1, then entries of key length, value
// length, value type, key bytes and value bytes, all little-endian.
constexpr std::uint32_t metadata_magic = 0x6d657461;
constexpr std::uint32_t metadata_version = 1;
constexpr std::uint32_t type_u64 = 5;
constexpr std::uint32_t type_string = 6;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + i];
    return v;
}

void put_entry(std::vector<std::uint8_t>& out, std::string_view key, std::span<const std::uint8_t> value,
               std::uint32_t type) {
    put_u32(out, static_cast<std::uint32_t>(key.size()));
    put_u32(out, static_cast<std::uint32_t>(value.size()));
    put_u32(out, type);
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), value.begin(), value.end());
}

std::span<const std::uint8_t> text_span(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<InstanceId> id_from_text(std::string_view text) {
    InstanceId id;
    if (!drav_base::hex_decode_exact(text, id.bytes)) return std::nullopt;
    return id;
}

InstanceError store_failure(const drav_storage::StoreError& error, std::string context) {
    return InstanceError::internal_with_context(StringError{error.display()}, std::move(context));
}

}  // namespace

std::vector<std::uint8_t> encode_registration(const InstanceId& id, const std::string& path, std::uint64_t created) {
    std::vector<std::uint8_t> blob;
    put_u32(blob, metadata_magic);
    put_u32(blob, metadata_version);
    put_entry(blob, "instance-id", text_span(id.to_string()), type_string);
    put_entry(blob, "path", text_span(path), type_string);
    std::uint8_t number[8];
    for (int i = 0; i < 8; ++i) number[i] = static_cast<std::uint8_t>(created >> (8 * i));
    put_entry(blob, "created", number, type_u64);
    return blob;
}

Result<RegisteredInstance, std::string> decode_registration(std::span<const std::uint8_t> blob) {
    if (!blob.empty() &&
        (blob.size() < 8 || get_u32(blob, 0) != metadata_magic || get_u32(blob, 4) != metadata_version)) {
        return Err(std::string("bad metadata header"));
    }
    RegisteredInstance record;
    std::size_t at = blob.empty() ? 0 : 8;
    // Entries in stored order; the walk stops at the first whose lengths run past the blob.
    while (at + 12 <= blob.size()) {
        const std::uint64_t k = get_u32(blob, at), v = get_u32(blob, at + 4);
        if (at + 12 + k + v > blob.size()) break;
        std::string_view key(reinterpret_cast<const char*>(blob.data() + at + 12), k);
        std::span<const std::uint8_t> value = blob.subspan(at + 12 + k, v);
        if (key == "instance-id" && util::encoding::is_valid_utf8(value)) {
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

Result<void, InstanceError> register_instance(WorkingCopy& wc, const InstanceId& id, const std::string& path) {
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
    if (!wc.writable) return Err(InstanceError(kinds::WriteRequired{}));
    const TypedKey key = instance_key(key_namespace, id);
    auto stored = wc.mutable_store->store(wc.store_context, key.key, written.value(), key.kind);
    if (!stored.ok()) return Err(store_failure(stored.error(), "failed to store instance registration"));
    DRAV_LOG_DEBUG(instance_target,
        "Registered instance " + id.to_string() + " with metadata hash " + written.value().to_string());
    return {};
}

Result<RegisteredInstance, InstanceError> load_instance_metadata(WorkingCopy& wc, const Hash& hash) {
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

Result<std::vector<RegisteredInstance>, InstanceError> list_instances(WorkingCopy& wc) {
    drav_storage::KeyValueStream stream = wc.mutable_store->list(wc.store_context, instance_key_kind);
    std::vector<RegisteredInstance> records;
    while (auto item = stream.next()) {
        // A bucket that cannot be read must not make the listing look complete.
        if (!item->ok()) return Err(store_failure(item->error(), "failed to list instances"));
        const Hash& value = item->value().second;
        if (value.is_zero()) continue;
        auto record = load_instance_metadata(wc, value);
        if (!record.ok() || record.value().id.is_zero()) continue;
        records.push_back(std::move(record).value());
    }
    return records;
}

bool is_instance_stale(const std::string& path) {
    if (path.empty()) return false;
    return util::fs::path_exists(path) == std::optional<bool>(false);
}

std::optional<InstanceId> recover_instance_id(WorkingCopy& wc, const fs::path& root) {
    const std::string wanted = util::path::clean(root.string());
    auto records = list_instances(wc);
    if (!records.ok()) return std::nullopt;
    for (const auto& record : records.value()) {
        if (util::path::clean(record.path) != wanted) continue;
        DRAV_LOG_DEBUG(instance_target,
            "Recovered instance ID " + record.id.to_string() + " from path match");
        return record.id;
    }
    return std::nullopt;
}

void warn_branch_multiple_instance(WorkingCopy& wc, const Context& branch,
                                   const std::function<void(const BranchMultipleInstance&)>& send) {
    auto records = list_instances(wc);
    if (!records.ok()) return;
    BranchMultipleInstance found;
    found.branch = branch;
    for (const auto& record : records.value()) {
        if (record.id == wc.instance || is_instance_stale(record.path)) continue;
        auto value = wc.load_value(anchor_key(key_namespace, "anchor-current-branch", record.id));
        if (!value || value->to_context() != branch) continue;
        found.ids.push_back(record.id);
        found.paths.push_back(record.path);
    }
    if (!found.ids.empty()) send(found);
}

Result<std::uint32_t, InstanceError> instance_prune(WorkingCopy& wc,
                                                    const std::function<void(const InstanceRecord&)>& send) {
    auto records = list_instances(wc);
    if (!records.ok()) return Err(std::move(records).error());
    std::uint32_t pruned = 0;
    for (const auto& record : records.value()) {
        // Only a path known to be gone makes an instance stale; a failed query keeps it.
        if (!is_instance_stale(record.path)) continue;
        InstanceRecord event;
        event.id = record.id;
        event.path = record.path;
        event.stale = true;
        if (auto value = wc.load_value(anchor_key(key_namespace, "anchor-current-branch", record.id))) {
            event.branch = value->to_context();
            if (!event.branch.is_zero() && wc.branch_name) {
                event.branch_name = wc.branch_name(event.branch).value_or(std::string());
            }
        }
        if (auto value = wc.load_value(anchor_key(key_namespace, "anchor-current", record.id))) event.current = *value;
        if (!wc.writable) return Err(InstanceError(kinds::WriteRequired{}));
        const TypedKey keys[] = {instance_key(key_namespace, record.id),
                                 anchor_key(key_namespace, "anchor-current", record.id),
                                 anchor_key(key_namespace, "anchor-current-branch", record.id),
                                 anchor_key(key_namespace, "anchor-staged", record.id)};
        for (const TypedKey& key : keys) (void)wc.mutable_store->store(wc.store_context, key.key, Hash(), key.kind);
        send(event);
        ++pruned;
    }
    if (pruned > 0 && wc.flush_stores) (void)wc.flush_stores();
    return pruned;
}

Result<InstanceId, InstanceError> settle_instance(WorkingCopy& wc, bool disk_access) {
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
        return Err(
            InstanceError::internal_with_context(StringError{read.error().message()}, "failed to read instance ID"));
    } else if (!disk_access) {
        return Err(InstanceError::internal("Repository requires migration, open with disk access first"));
    }
    if (id.is_zero()) {
        if (auto recovered = recover_instance_id(wc, *wc.root)) {
            id = *recovered;
        } else {
            DRAV_LOG_DEBUG(repository_target, "No matching instance found, generating new instance ID");
            id = InstanceId::generate();
        }
        if (std::error_code ec = id.write_to_file(file)) {
            return Err(InstanceError::internal_with_context(StringError{"failed to write instance ID: " + ec.message()},
                                                            "Failed to write local repository state"));
        }
        DRAV_LOG_DEBUG(repository_target, "Instance ID set to: " + id.to_string());
    }
    wc.instance = id;
    if (wc.writable && !wc.load_value(instance_key(key_namespace, id))) {
        auto registered = register_instance(wc, id, wc.root->string());
        if (!registered.ok()) {
            DRAV_LOG_WARN(repository_target, "Failed to register instance: " + registered.error().message());
        }
    }
    return id;
}

drav_base::Result<Hash, std::string> ImmutableBlobStore::write(std::span<const std::uint8_t> blob) {
    if (blob.size() > drav_storage::FRAGMENT_SIZE_THRESHOLD) return Err(std::string("blob too large for one fragment"));
    const Hash hash = Hash::hash_buffer(blob);
    drav_storage::Fragment fragment{0, static_cast<std::uint32_t>(blob.size()), blob.size()};
    auto put = store_->put(partition_, drav_base::Address::zero_context_hash(hash), fragment,
                           drav_storage::SharedBytes(std::vector<std::uint8_t>(blob.begin(), blob.end())), false);
    if (!put.ok()) return Err(put.error().display());
    return hash;
}

drav_base::Result<std::vector<std::uint8_t>, std::string> ImmutableBlobStore::read(const Hash& hash) {
    auto got =
        store_->get(partition_, drav_base::Address::zero_context_hash(hash), drav_storage::StoreMatch::MatchFull);
    if (!got.ok()) return Err(got.error().display());
    std::span<const std::uint8_t> bytes = got.value().second.span();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace drav_revision::instance
