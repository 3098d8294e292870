// The branch metadata blob: finding it (local record, then the server), storing it, filling
// a new branch's blob and reading its fields.
#include "drav_revision/branch/metadata.h"

#include "drav_revision/branch/remote.h"
#include "drav_revision/util/encoding/display_text.h"

namespace drav_revision::branch {

using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using metadata::Metadata;
using metadata::MetadataValueType;

namespace {

std::span<const std::uint8_t> span_of(const auto& bytes) { return {bytes.data(), bytes.size()}; }

Result<std::string, BranchError> text_field(const Metadata& record, std::string_view key, const char* context,
                                            std::source_location where = std::source_location::current()) {
    auto value = record.get_string(key);
    if (!value) {
        return Err(drav_error_set::forward_error<BranchError>(std::move(value).error(),
                                                              drav_error_set::Location::at(where, context)));
    }
    return std::string(value.value());
}

}  // namespace

BranchTask<Hash> metadata_hash(repository::RepositoryRef repository, Context branch) {
    using Out = Result<Hash, BranchError>;
    auto loading = mutable_load(repository, "branch-metadata", branch);
    auto loaded = co_await std::move(loading);
    if (loaded) co_return loaded;
    auto connection = co_await repository->remote_connection();
    if (!connection) co_return loaded;
    auto asking = load_remote(connection.value(), repository->id(), branch);
    auto remote = co_await std::move(asking);
    if (remote && !remote.value().metadata.is_zero()) co_return Out(remote.value().metadata);
    co_return loaded;
}

BranchTask<Metadata> load_metadata(repository::RepositoryRef repository, Hash hash) {
    using Out = Result<Metadata, BranchError>;
    auto reading = Metadata::deserialize(repository, hash);
    auto read = co_await std::move(reading);
    if (!read) {
        co_return Out(Err(drav_error_set::forward_error<BranchError>(std::move(read).error(),
                                                                     "Failed to deserialize branch metadata")));
    }
    co_return Out(std::move(read).value());
}

BranchTask<Metadata> metadata_local_or_remote(repository::RepositoryRef repository, Context branch) {
    using Out = Result<Metadata, BranchError>;
    auto hashing = metadata_hash(repository, branch);
    auto hash = co_await std::move(hashing);
    if (!hash) co_return Out(Err(std::move(hash).error()));
    auto loading = load_metadata(repository, hash.value());
    co_return co_await std::move(loading);
}

BranchTask<Metadata> metadata_of(repository::RepositoryRef repository, Context branch) {
    auto local = metadata_local_or_remote(repository, branch);
    auto found = co_await std::move(local);
    if (found) co_return found;
    auto connection = co_await repository->remote_connection();
    if (!connection) co_return found;
    auto asking = load_remote(connection.value(), repository->id(), branch);
    auto remote = co_await std::move(asking);
    // A zero hash from the server would wipe the local record: the local error stands.
    if (!remote || remote.value().metadata.is_zero()) co_return found;
    auto caching = mutable_store(repository, "branch-metadata", branch, remote.value().metadata);
    if (auto cached = co_await std::move(caching); !cached) co_return Result<Metadata, BranchError>(Err(std::move(cached).error()));
    auto loading = load_metadata(repository, remote.value().metadata);
    co_return co_await std::move(loading);
}

BranchTask<Hash> metadata_store(repository::RepositoryRef repository, Context branch, const Metadata& record) {
    using Out = Result<Hash, BranchError>;
    auto writing = record.serialize(repository);
    auto written = co_await std::move(writing);
    if (!written) {
        co_return Out(Err(drav_error_set::forward_error<BranchError>(std::move(written).error(),
                                                                     "Failed to serialize branch metadata")));
    }
    auto storing = mutable_store(repository, "branch-metadata", branch, written.value());
    if (auto stored = co_await std::move(storing); !stored) co_return Out(Err(std::move(stored).error()));
    co_return Out(written.value());
}

BranchTask<void> mutable_store_metadata(repository::RepositoryRef repository, Hash hash, Context branch) {
    return mutable_store(std::move(repository), "branch-metadata", branch, hash);
}

void metadata_populate(Metadata& record, const Context& branch, std::string_view name, std::string_view category,
                       std::string_view creator, std::uint64_t created, const Stack& stack) {
    record.set("id", span_of(branch.bytes), MetadataValueType::binary);
    record.set_string("name", name);
    record.set_string("category", category);
    record.set_string("creator", creator);
    record.set_u64("created", created);
    record.set_bool("protect", false);
    if (stack.empty()) return;
    const std::vector<std::uint8_t> bytes = stack_bytes(stack);
    record.set("stack", span_of(bytes), MetadataValueType::binary);
    record.set_context("parent", stack.front().parent);
    record.set_hash("branch-point", stack.front().branch_point);
}

bool patch_missing_metadata_fields(Metadata& record, std::string_view category, std::string_view creator,
                                   std::uint64_t created) {
    bool changed = false;
    if (!record.get_string("category")) {
        record.set_string("category", category);
        changed = true;
    }
    if (!record.get_string("creator")) {
        record.set_string("creator", creator);
        changed = true;
    }
    if (!record.get_u64("created")) {
        record.set_u64("created", created);
        changed = true;
    }
    return changed;
}

Result<std::string, BranchError> name(const Metadata& record) {
    return text_field(record, "name", "reading branch name from metadata");
}
Result<std::string, BranchError> creator(const Metadata& record) {
    return text_field(record, "creator", "reading branch creator from metadata");
}
Result<std::string, BranchError> category(const Metadata& record) {
    return text_field(record, "category", "reading branch category from metadata");
}

std::uint64_t created(const Metadata& record) {
    auto value = record.get_u64("created");
    return value ? value.value() : 0;
}

Stack stack_from_bytes(metadata::Bytes bytes) {
    Stack out;
    for (std::size_t at = 0; at + 48 <= bytes.size(); at += 48) {
        StackEntry entry;
        std::copy_n(bytes.data() + at, 32, entry.branch_point.bytes.begin());
        std::copy_n(bytes.data() + at + 32, 16, entry.parent.bytes.begin());
        out.push_back(entry);
    }
    return out;
}

std::vector<std::uint8_t> stack_bytes(const Stack& stack) {
    std::vector<std::uint8_t> out;
    out.reserve(stack.size() * 48);
    for (const StackEntry& entry : stack) {
        out.insert(out.end(), entry.branch_point.bytes.begin(), entry.branch_point.bytes.end());
        out.insert(out.end(), entry.parent.bytes.begin(), entry.parent.bytes.end());
    }
    return out;
}

Stack stack(const Metadata& record) {
    if (auto bytes = record.get("stack")) return stack_from_bytes(bytes.value());
    auto parent = record.get_context("parent");
    if (!parent || parent.value().is_zero()) return {};
    auto point = record.get_hash("branch-point");
    return {StackEntry{point ? point.value() : Hash(), parent.value()}};
}

BranchMetadata condense_metadata(const Context& branch, const Metadata& record, const Hash& latest) {
    BranchMetadata out;
    out.id = branch;
    out.latest = latest;
    Context parent;
    Hash point;
    const std::vector<std::uint8_t>& blob = record.bytes();
    auto u32_at = [&](std::size_t at) {
        return static_cast<std::uint32_t>(blob[at]) | static_cast<std::uint32_t>(blob[at + 1]) << 8 |
               static_cast<std::uint32_t>(blob[at + 2]) << 16 | static_cast<std::uint32_t>(blob[at + 3]) << 24;
    };
    auto lossy = [](metadata::Bytes bytes) { return util::encoding::decode_utf8_lossy(bytes); };
    std::size_t at = 8;
    while (blob.size() > 20 && at + 12 <= blob.size()) {
        const std::size_t key_len = u32_at(at);
        const std::size_t value_len = u32_at(at + 4);
        const std::size_t start = at + 12;
        if (key_len > blob.size() - start || value_len > blob.size() - start - key_len) break;
        const std::string_view key(reinterpret_cast<const char*>(blob.data() + start), key_len);
        const metadata::Bytes value(blob.data() + start + key_len, value_len);
        if (key == "name") {
            out.name = lossy(value);
        } else if (key == "creator") {
            out.creator = lossy(value);
        } else if (key == "category") {
            out.category = lossy(value);
        } else if (key == "created") {
            out.created = 0;
            if (value.size() == 8) {
                for (int i = 7; i >= 0; --i) out.created = out.created << 8 | value[static_cast<std::size_t>(i)];
            }
        } else if (key == "stack") {
            out.stack = stack_from_bytes(value);
        } else if (key == "parent") {
            parent = Context();
            if (value.size() >= 16) std::copy_n(value.data(), 16, parent.bytes.begin());
        } else if (key == "branch-point") {
            point = Hash();
            if (value.size() >= 32) std::copy_n(value.data(), 32, point.bytes.begin());
        }
        at = start + key_len + value_len;
    }
    if (!parent.is_zero() && out.stack.empty()) out.stack.push_back(StackEntry{point, parent});
    return out;
}

BranchTask<BranchMetadata> branch_metadata(repository::RepositoryRef repository, Context branch, Metadata record) {
    using Out = Result<BranchMetadata, BranchError>;
    auto loading = load_latest(repository, branch);
    auto latest = co_await std::move(loading);
    if (!latest) co_return Out(Err(std::move(latest).error()));
    co_return Out(condense_metadata(branch, record, latest.value()));
}

}  // namespace drav_revision::branch
