#pragma once
// What instance and anchor operations need of an open repository: its store context, its
// mutable store (and whether it may be written), the working copy's own instance id and root,
// a place for registration blobs, and the few repository services pruning uses.

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drav_base/error/kinds.h"
#include "drav_base/error/result.h"
#include "drav_base/types/hash.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/instance/instance_id.h"
#include "drav_revision/util/fs/settled_times.h"
#include "drav_storage/immutable_store.h"
#include "drav_storage/mutable_store.h"

namespace drav_revision::instance {

namespace kinds = drav_base::error;

using InstanceError =
    drav_error_set::ErrorSet<kinds::WriteRequired, kinds::NodeNotFound, kinds::LinkNotFound, kinds::NotFound,
                             kinds::FileNotFound, kinds::Oversized, kinds::InvalidPath, kinds::AddressNotFound,
                             kinds::PayloadNotFound, kinds::Disconnected>;

// Content-addressed blobs of the repository (registration records are metadata blobs).
class BlobStore {
public:
    virtual ~BlobStore() = default;
    virtual drav_base::Result<drav_base::Hash, std::string> write(std::span<const std::uint8_t> blob) = 0;
    virtual drav_base::Result<std::vector<std::uint8_t>, std::string> read(const drav_base::Hash& hash) = 0;
};

// Small blobs kept as one fragment of an immutable store under their content hash.
class ImmutableBlobStore final : public BlobStore {
public:
    explicit ImmutableBlobStore(std::shared_ptr<drav_storage::ImmutableStore> store, drav_base::Context partition = {})
        : store_(std::move(store)), partition_(partition) {}
    drav_base::Result<drav_base::Hash, std::string> write(std::span<const std::uint8_t> blob) override;
    drav_base::Result<std::vector<std::uint8_t>, std::string> read(const drav_base::Hash& hash) override;

private:
    std::shared_ptr<drav_storage::ImmutableStore> store_;
    drav_base::Context partition_;
};

struct WorkingCopy {
    drav_base::Context store_context;
    std::shared_ptr<drav_storage::MutableStore> mutable_store;
    bool writable = false;
    // When the write token of a writable working copy was granted: no call that still runs
    // changed a file of the working tree before then.
    std::optional<struct timespec> writer_since;
    // Whether a file's times may be recorded as vouching for what was read from it (a writable
    // working copy's only: the others record nothing).
    std::shared_ptr<util::fs::SettledTimes> settled_times;
    InstanceId instance;
    std::optional<std::filesystem::path> root;
    // ".drav", or ".zorq" where that directory already exists.
    std::string repository_directory = ".drav";
    std::shared_ptr<BlobStore> blobs;
    // The name of a branch from its metadata; nothing when it cannot be read.
    std::function<std::optional<std::string>(const drav_base::Context&)> branch_name;
    // Flushes the repository's stores; false when that failed.
    std::function<bool()> flush_stores;

    std::optional<std::filesystem::path> repository_path() const {
        if (!root) return std::nullopt;
        return *root / repository_directory;
    }

    // The value under a typed key of the mutable store, or nothing when it is absent or zero;
    // a store that cannot be read (a bucket that does not decode) is an error, not an absent key.
    drav_base::Result<std::optional<drav_base::Hash>, drav_storage::StoreError> read_value(const TypedKey& key) const {
        using Out = drav_base::Result<std::optional<drav_base::Hash>, drav_storage::StoreError>;
        auto loaded = mutable_store->load(store_context, key.key, key.kind);
        if (!loaded.ok()) {
            if (loaded.error().kind() == drav_storage::StoreError::Kind::AddressNotFound) return Out(std::nullopt);
            return Out(drav_base::Err(std::move(loaded).error()));
        }
        if (loaded.value().is_zero()) return Out(std::nullopt);
        return Out(loaded.value());
    }
    // As `read_value`, for readers to whom a key that cannot be read counts as absent.
    std::optional<drav_base::Hash> load_value(const TypedKey& key) const {
        auto read = read_value(key);
        return read.ok() ? read.value() : std::nullopt;
    }
};

}  // namespace drav_revision::instance
