// Branch head, head status, head history and last sync in the mutable store.
#include "drav_revision/branch/records.h"

#include <array>
#include <cstring>

#include "drav_base/log/log.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/content_hash/hash.h"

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

}  // namespace

instance::TypedKey branch_key(std::string_view ns, std::string_view name, const Context& repository,
                              const Context& branch) {
    const std::string repository_text = repository.to_string();
    const std::string branch_text = branch.to_string();
    return {drav_storage::hash::hash_function_args(bytes_of(ns), bytes_of(name), bytes_of(repository_text),
                                                   bytes_of(branch_text)),
            key_class(name)};
}

BranchRecordTask<Hash> mutable_load(repository::RepositoryRef repository, std::string_view name, Context branch) {
    using Out = Result<Hash, BranchRecordError>;
    const instance::TypedKey key = branch_key("zorq", name, repository->id(), branch);
    auto store = repository->mutable_store();
    const Context id = repository->id();
    auto loading = util::fs::on_blocking_pool(
        [store, id, key]() -> Result<Hash, drav_storage::StoreError> { return store->load(id, key.key, key.kind); },
        Result<Hash, drav_storage::StoreError>(
            Err(drav_storage::StoreError::internal("mutable store load was abandoned"))));
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        const auto kind = loaded.error().kind();
        if (kind == drav_storage::StoreError::Kind::AddressNotFound ||
            kind == drav_storage::StoreError::Kind::PayloadNotFound) {
            co_return Out(Err(BranchRecordError(kinds::BranchNotFound{branch.to_string()})));
        }
        co_return Out(Err(BranchRecordError::internal_with_context(StringError{loaded.error().display()},
                                                                   "Failed to load data from mutable store")));
    }
    if (drav_base::log::log_enabled(drav_base::log::DravLogLevel::Debug)) {
        DRAV_LOG_DEBUG(kTarget, "Load " + std::string(name) + " for branch " + branch.to_string() + " repository " +
                                    id.to_string() + ": " + loaded.value().to_string());
    }
    co_return Out(loaded.value());
}

BranchRecordTask<void> mutable_store(repository::RepositoryRef repository, std::string_view name, Context branch,
                                     Hash value) {
    using Out = Result<void, BranchRecordError>;
    const Context id = repository->id();
    if (drav_base::log::log_enabled(drav_base::log::DravLogLevel::Debug)) {
        DRAV_LOG_DEBUG(kTarget, "Store " + std::string(name) + " = " + value.to_string() + " for branch " +
                                    branch.to_string() + " repository " + id.to_string());
    }
    if (!repository->has_write_token()) co_return Out(Err(BranchRecordError(kinds::WriteRequired{})));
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
        co_return Out(Err(BranchRecordError::internal_with_context(StringError{*failure},
                                                                   "Failed to store data in mutable store")));
    }
    co_return Out();
}

BranchRecordTask<Hash> load_latest(repository::RepositoryRef repository, Context branch) {
    using Out = Result<Hash, BranchRecordError>;
    if (branch.is_zero()) co_return Out(Hash());
    auto loading = mutable_load(std::move(repository), "branch-head", branch);
    co_return co_await std::move(loading);
}

BranchRecordTask<void> store_latest(repository::RepositoryRef repository, Context branch, Hash latest, bool synced) {
    using Out = Result<void, BranchRecordError>;
    auto head = mutable_store(repository, "branch-head", branch, latest);
    auto headed = co_await std::move(head);
    if (!headed) co_return Out(Err(std::move(headed).error()));
    auto status = mutable_store(repository, "branch-head-status", branch, synced ? Hash() : latest);
    (void)co_await std::move(status);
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
    auto writing = util::fs::on_blocking_pool(
        [blobs, record]() mutable { return blobs.write(record); },
        Result<Hash, std::string>(Err(std::string("abandoned"))));
    auto written = co_await std::move(writing);
    if (!written) {
        co_return Out(Err(BranchRecordError::internal_with_context(StringError{written.error()},
                                                                   "Failed to write branch latest history")));
    }
    auto chaining = mutable_store(repository, "branch-head-history", branch, written.value());
    co_return co_await std::move(chaining);
}

rt::Task<void> store_last_sync(repository::RepositoryRef repository, Context branch, Hash revision) {
    auto storing = mutable_store(std::move(repository), "branch-last-sync", branch, revision);
    (void)co_await std::move(storing);
}

}  // namespace drav_revision::branch
