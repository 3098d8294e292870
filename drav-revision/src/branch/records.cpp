// Branch head, head status, head history, last sync, metadata record and name-to-id entries in
// the mutable store.
#include "drav_revision/branch/records.h"

#include <array>
#include <cstring>

#include "drav_base/log/log.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_transport/connection.h"

namespace drav_revision::branch {

namespace rt = drav_base::runtime;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using drav_error_set::StringError;

namespace {

constexpr const char* kTarget = "drav_revision::branch";

drav_storage::hash::Bytes bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::uint8_t key_class(std::string_view name) {
    if (name == "branch-metadata") return 1;
    if (name == "id") return 2;
    if (name == "branch-head") return 3;
    return 0;
}

bool not_found(const drav_storage::StoreError& error) {
    const auto kind = error.kind();
    return kind == drav_storage::StoreError::Kind::AddressNotFound ||
           kind == drav_storage::StoreError::Kind::PayloadNotFound;
}

BranchError store_failure(const drav_storage::StoreError& error, const char* context,
                          std::source_location where = std::source_location::current()) {
    return BranchError::internal_with_context(StringError{error.display()}, context, where);
}

}  // namespace

Context fallback_id(std::string_view name) { return Hash::hash_buffer(bytes_of(name)).to_context(); }

std::optional<Context> id_of_text(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return std::nullopt;
    }
    auto parsed = Context::from_str(text);
    if (!parsed) return std::nullopt;
    return parsed.value();
}

bool is_valid_name(std::string_view name) {
    if (name.empty() || name.size() > 1000) return false;
    const auto id = id_of_text(name);
    return !(id && !id->is_zero());
}

std::string invalid_name_detail(std::string_view name) {
    std::string why;
    if (name.empty()) {
        why = "the name is empty";
    } else if (name.size() > 1000) {
        why = "the name is " + std::to_string(name.size()) + " bytes long";
    } else if (!util::encoding::is_valid_utf8(name)) {
        why = "the name is not UTF-8 text";
    } else {
        why = "\"" + std::string(name) + "\" is the text of a branch id";
    }
    return "branch name refused: " + why +
           "; a branch name, the branch field of DravBranchCreateArgs, is 1 to 1000 bytes of UTF-8 text other "
           "than the text of a branch id (32 hexadecimal digits)";
}

instance::TypedKey branch_key(std::string_view ns, std::string_view name, const Context& repository,
                              const Context& branch) {
    const std::string repository_text = repository.to_string();
    const std::string branch_text = branch.to_string();
    return {drav_storage::hash::hash_function_args(bytes_of(ns), bytes_of(name), bytes_of(repository_text),
                                                   bytes_of(branch_text)),
            key_class(name)};
}

instance::TypedKey branch_name_key(std::string_view ns, std::string_view key_name, std::string_view branch_name) {
    const std::string lower = util::path::to_lowercase(branch_name);
    return {drav_storage::hash::hash_function_arg(bytes_of(ns), bytes_of(key_name), bytes_of(lower)),
            key_class(key_name)};
}

BranchTask<Hash> mutable_load(repository::RepositoryRef repository, std::string_view name, Context branch) {
    using Out = Result<Hash, BranchError>;
    const instance::TypedKey key = branch_key("zorq", name, repository->id(), branch);
    auto store = repository->mutable_store();
    const Context id = repository->id();
    auto loading = util::fs::on_blocking_pool(
        [store, id, key]() -> Result<Hash, drav_storage::StoreError> { return store->load(id, key.key, key.kind); },
        Result<Hash, drav_storage::StoreError>(
            Err(drav_storage::StoreError::internal("mutable store load was abandoned"))));
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        if (not_found(loaded.error())) co_return Out(Err(BranchError(kinds::BranchNotFound{branch.to_string()})));
        co_return Out(Err(store_failure(loaded.error(), "Failed to load data from mutable store")));
    }
    if (drav_base::log::log_enabled(drav_base::log::DravLogLevel::Debug)) {
        DRAV_LOG_DEBUG(kTarget, "Load " + std::string(name) + " for branch " + branch.to_string() + " repository " +
                                    id.to_string() + ": " + loaded.value().to_string());
    }
    co_return Out(loaded.value());
}

BranchTask<void> mutable_store(repository::RepositoryRef repository, std::string_view name, Context branch,
                               Hash value) {
    using Out = Result<void, BranchError>;
    const Context id = repository->id();
    if (drav_base::log::log_enabled(drav_base::log::DravLogLevel::Debug)) {
        DRAV_LOG_DEBUG(kTarget, "Store " + std::string(name) + " = " + value.to_string() + " for branch " +
                                    branch.to_string() + " repository " + id.to_string());
    }
    if (!repository->has_write_token()) co_return Out(Err(BranchError(kinds::WriteRequired{})));
    const instance::TypedKey key = branch_key("zorq", name, id, branch);
    auto store = repository->mutable_store();
    auto storing = util::fs::on_blocking_pool(
        [store, id, key, value]() -> std::optional<std::string> {
            auto stored = store->store(id, key.key, value, key.kind);
            if (stored.ok()) return std::nullopt;
            return stored.error().display();
        },
        std::optional<std::string>("mutable store write was abandoned"));
    auto failure = co_await std::move(storing);
    if (failure) {
        co_return Out(
            Err(BranchError::internal_with_context(StringError{*failure}, "Failed to store data in mutable store")));
    }
    co_return Out();
}

BranchTask<Hash> load_latest(repository::RepositoryRef repository, Context branch) {
    using Out = Result<Hash, BranchError>;
    if (branch.is_zero()) co_return Out(Hash());
    auto loading = mutable_load(repository, "branch-head", branch);
    auto loaded = co_await std::move(loading);
    if (loaded) co_return Out(loaded.value());
    if (!loaded.error().get<kinds::BranchNotFound>()) co_return loaded;
    // A branch whose metadata record exists, here or on the server, has no revision yet.
    auto meta = mutable_load(repository, "branch-metadata", branch);
    if (auto found = co_await std::move(meta)) co_return Out(Hash());
    if (auto connection = co_await repository->remote_connection()) {
        auto opening = connection.value()->revision(repository->id());
        if (auto client = co_await std::move(opening)) {
            auto querying = client.value()->branch_query(branch, std::nullopt);
            if (auto answer = co_await std::move(querying); answer && !answer.value().metadata.is_zero()) {
                co_return Out(Hash());
            }
        }
    }
    co_return loaded;
}

BranchTask<void> store_latest(repository::RepositoryRef repository, Context branch, Hash latest, bool synced) {
    using Out = Result<void, BranchError>;
    if (!synced) {
        // The status first: a head whose unsynced status failed to land would read as in sync.
        auto status = mutable_store(repository, "branch-head-status", branch, latest);
        auto statused = co_await std::move(status);
        if (!statused) co_return statused;
    }
    auto head = mutable_store(repository, "branch-head", branch, latest);
    auto headed = co_await std::move(head);
    if (!headed) co_return Out(Err(std::move(headed).error()));
    if (synced) {
        auto status = mutable_store(repository, "branch-head-status", branch, Hash());
        (void)co_await std::move(status);
    }
    if (latest.is_zero()) co_return Out();

    Hash previous;
    auto loading = mutable_load(repository, "branch-head-history", branch);
    if (auto loaded = co_await std::move(loading)) previous = loaded.value();
    instance::ImmutableBlobStore blobs(repository->immutable_store());
    if (!previous.is_zero()) {
        auto reading = util::fs::on_blocking_pool(
            [blobs, previous]() mutable { return blobs.read(previous); },
            Result<std::vector<std::uint8_t>, std::string>(Err(std::string("abandoned"))));
        auto record = co_await std::move(reading);
        if (record && record.value().size() >= 32 &&
            std::memcmp(record.value().data(), latest.bytes.data(), 32) == 0) {
            co_return Out();
        }
    }
    std::array<std::uint8_t, 64> record{};
    std::memcpy(record.data(), latest.bytes.data(), 32);
    std::memcpy(record.data() + 32, previous.bytes.data(), 32);
    auto writing = util::fs::on_blocking_pool([blobs, record]() mutable { return blobs.write(record); },
                                              Result<Hash, std::string>(Err(std::string("abandoned"))));
    auto written = co_await std::move(writing);
    if (!written) {
        co_return Out(Err(
            BranchError::internal_with_context(StringError{written.error()}, "Failed to write branch latest history")));
    }
    auto chaining = mutable_store(repository, "branch-head-history", branch, written.value());
    co_return co_await std::move(chaining);
}

BranchTask<bool> load_latest_divergent(repository::RepositoryRef repository, Context branch) {
    using Out = Result<bool, BranchError>;
    if (branch.is_zero()) co_return Out(false);
    auto loading = mutable_load(std::move(repository), "branch-head-status", branch);
    auto loaded = co_await std::move(loading);
    if (loaded) co_return Out(!loaded.value().is_zero());
    if (loaded.error().get<kinds::BranchNotFound>()) co_return Out(false);
    co_return Out(Err(std::move(loaded).error()));
}

BranchTask<void> hold_latest_in_memory(repository::RepositoryRef repository, Context branch, Hash latest) {
    using Out = Result<void, BranchError>;
    const Context id = repository->id();
    auto store = repository->mutable_store();
    auto storing = util::fs::on_blocking_pool(
        [store, id, branch, latest]() -> std::optional<std::string> {
            for (const auto& [name, value] : {std::pair<std::string_view, Hash>{"branch-head-status", latest},
                                              std::pair<std::string_view, Hash>{"branch-head", latest}}) {
                const instance::TypedKey key = branch_key("zorq", name, id, branch);
                if (auto stored = store->store(id, key.key, value, key.kind); !stored.ok()) return stored.error().display();
            }
            return std::nullopt;
        },
        std::optional<std::string>("mutable store write was abandoned"));
    if (auto failure = co_await std::move(storing)) {
        co_return Out(Err(BranchError::internal_with_context(drav_error_set::StringError{*failure},
                                                             "Failed to store branch latest")));
    }
    co_return Out();
}

rt::Task<void> store_last_sync(repository::RepositoryRef repository, Context branch, Hash revision) {
    auto storing = mutable_store(std::move(repository), "branch-last-sync", branch, revision);
    (void)co_await std::move(storing);
}

BranchTask<Hash> load_last_sync(repository::RepositoryRef repository, Context branch) {
    using Out = Result<Hash, BranchError>;
    auto loading = mutable_load(repository, "branch-last-sync", branch);
    auto loaded = co_await std::move(loading);
    if (loaded) co_return loaded;
    // A branch never pushed nor synced was last in step with its parent where it started.
    auto finding = mutable_load(repository, "branch-metadata", branch);
    auto found = co_await std::move(finding);
    if (found) {
        auto reading = load_metadata(repository, found.value());
        if (auto record = co_await std::move(reading)) {
            const Stack entries = stack(record.value());
            if (!entries.empty()) co_return Out(entries.front().branch_point);
        }
    }
    co_return Out(Err(BranchError(kinds::BranchNotFound{branch.to_string()})));
}

rt::Task<bool> exist_local(repository::RepositoryRef repository, Context branch) {
    auto loading = mutable_load(std::move(repository), "branch-metadata", branch);
    co_return static_cast<bool>(co_await std::move(loading));
}

BranchTask<void> store_name_to_id(repository::RepositoryRef repository, std::string_view name, Context branch) {
    using Out = Result<void, BranchError>;
    const instance::TypedKey key = branch_name_key("zorq", "id", name);
    if (!repository->has_write_token()) co_return Out(Err(BranchError(kinds::WriteRequired{})));
    auto stored = repository->mutable_store()->store(repository->id(), key.key, Hash::from_context(branch), key.kind);
    if (!stored.ok()) co_return Out(Err(store_failure(stored.error(), "Failed to store name-to-id mapping")));
    co_return Out();
}

BranchTask<void> remove_name_to_id(repository::RepositoryRef repository, std::string_view name) {
    using Out = Result<void, BranchError>;
    const instance::TypedKey key = branch_name_key("zorq", "id", name);
    if (!repository->has_write_token()) co_return Out(Err(BranchError(kinds::WriteRequired{})));
    auto stored = repository->mutable_store()->store(repository->id(), key.key, Hash(), key.kind);
    if (!stored.ok()) co_return Out(Err(store_failure(stored.error(), "Failed to delete name-to-id mapping")));
    co_return Out();
}

BranchTask<Context> load_name_to_id_local(repository::RepositoryRef repository, std::string_view name) {
    using Out = Result<Context, BranchError>;
    const instance::TypedKey key = branch_name_key("zorq", "id", name);
    auto loaded = repository->mutable_store()->load(repository->id(), key.key, key.kind);
    if (!loaded) {
        if (not_found(loaded.error())) co_return Out(Err(BranchError(kinds::BranchNotFound{std::string(name)})));
        co_return Out(Err(store_failure(loaded.error(), "Failed to resolve branch name")));
    }
    const Context id = loaded.value().to_context();
    if (id.is_zero()) co_return Out(Err(BranchError(kinds::BranchNotFound{std::string(name)})));
    co_return Out(id);
}

BranchTask<Context> load_name_to_id(repository::RepositoryRef repository, std::string text) {
    using Out = Result<Context, BranchError>;
    if (auto id = id_of_text(text); id && !id->is_zero()) co_return Out(*id);
    auto local = load_name_to_id_local(repository, text);
    if (auto found = co_await std::move(local)) co_return Out(found.value());

    if (auto connection = co_await repository->remote_connection()) {
        auto opening = connection.value()->revision(repository->id());
        if (auto client = co_await std::move(opening)) {
            auto querying = client.value()->branch_query(std::nullopt, text);
            auto answer = co_await std::move(querying);
            if (answer && !answer.value().id.is_zero()) {
                const Context id = answer.value().id;
                // Cached for the next lookup; a call without the write token caches nothing.
                auto naming = store_name_to_id(repository, text, id);
                (void)co_await std::move(naming);
                auto caching = mutable_store(repository, "branch-metadata", id, answer.value().metadata);
                (void)co_await std::move(caching);
                co_return Out(id);
            }
        }
    }
    const Context fallback = fallback_id(text);
    if (!fallback.is_zero()) {
        auto heading = mutable_load(repository, "branch-head", fallback);
        auto head = co_await std::move(heading);
        if (head && !head.value().is_zero()) {
            auto naming = store_name_to_id(repository, text, fallback);
            (void)co_await std::move(naming);
            co_return Out(fallback);
        }
    }
    co_return Out(Err(BranchError(kinds::BranchNotFound{text})));
}

Result<drav_storage::KeyValueStream, BranchError> list(repository::RepositoryRef repository) {
    return repository->mutable_store()->list(repository->id(), 2);
}

}  // namespace drav_revision::branch
