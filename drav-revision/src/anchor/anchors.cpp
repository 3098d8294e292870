// Anchors in the mutable store, and the legacy anchor files.
#include "drav_revision/anchor/anchors.h"

#include <string>

#include "drav_base/log/log.h"
#include "drav_revision/util/fs/file.h"

namespace drav_revision::anchor {

namespace fs = std::filesystem;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using drav_error_set::StringError;
using instance::WorkingCopy;

namespace {

constexpr std::string_view instance_target = "drav_revision::instance";
constexpr std::string_view repository_target = "drav_revision::repository";
constexpr std::string_view no_root = "repository context has no working-tree path";

std::optional<Hash> load_value(WorkingCopy& wc, std::string_view name) {
    return wc.load_value(instance::anchor_key(instance::key_namespace, name, wc.instance));
}

Result<void, AnchorError> store_value(WorkingCopy& wc, std::string_view name, const Hash& value, const char* failure) {
    const instance::TypedKey key = instance::anchor_key(instance::key_namespace, name, wc.instance);
    if (!wc.writable) return Err(AnchorError(drav_base::error::WriteRequired{}));
    auto stored = wc.mutable_store->store(wc.store_context, key.key, value, key.kind);
    if (!stored.ok()) return Err(AnchorError::internal_with_context(StringError{stored.error().display()}, failure));
    return {};
}

Anchor anchor_from(const LegacyAnchorBytes& bytes) {
    Anchor anchor;
    std::copy(bytes.begin(), bytes.begin() + 32, anchor.state.bytes.begin());
    std::copy(bytes.begin() + 32, bytes.end(), anchor.branch.bytes.begin());
    return anchor;
}

}  // namespace

Result<Anchor, AnchorError> load_current_anchor(WorkingCopy& wc) {
    Anchor anchor;
    if (auto state = load_value(wc, "anchor-current")) anchor.state = *state;
    // The branch anchor alone decides: a branch without a state is a valid answer.
    if (auto branch = load_value(wc, "anchor-current-branch")) {
        anchor.branch = branch->to_context();
        return anchor;
    }
    auto repository = wc.repository_path();
    if (!repository) return Err(AnchorError(drav_base::error::InvalidArguments{std::string(no_root)}));
    const fs::path file = *repository / "current";
    if (util::fs::path_exists(file) == std::optional<bool>(true)) {
        if (auto bytes = deserialize_migrate_old(file); bytes.ok()) {
            DRAV_LOG_DEBUG(instance_target,
                "Loaded current anchor from legacy file (mutable store keys absent)");
            return anchor_from(bytes.value());
        }
    }
    return Err(AnchorError::internal("anchor branch is missing"));
}

Result<void, AnchorError> store_current_anchor(WorkingCopy& wc, const Hash& state) {
    return store_value(wc, "anchor-current", state, "failed to store current anchor");
}

Result<void, AnchorError> store_current_anchor_branch(WorkingCopy& wc, const Context& branch) {
    return store_value(wc, "anchor-current-branch", Hash::from_context(branch),
                       "failed to store current anchor branch");
}

Result<void, AnchorError> store_staged_anchor(WorkingCopy& wc, const Hash& state) {
    return store_value(wc, "anchor-staged", state, "failed to store staged anchor");
}

Result<std::optional<Hash>, AnchorError> load_staged_revision(WorkingCopy& wc) {
    if (auto state = load_value(wc, "anchor-staged")) return std::optional<Hash>(*state);
    auto repository = wc.repository_path();
    if (!repository) return Err(AnchorError(drav_base::error::InvalidArguments{std::string(no_root)}));
    const fs::path file = *repository / "staged";
    if (util::fs::path_exists(file) != std::optional<bool>(true)) return std::optional<Hash>();
    auto bytes = deserialize_migrate_old(file);
    if (!bytes.ok()) return std::optional<Hash>();
    Anchor anchor = anchor_from(bytes.value());
    if (anchor.state.is_zero()) return std::optional<Hash>();
    DRAV_LOG_DEBUG(instance_target, "Loaded staged anchor from legacy file (mutable store key absent)");
    return std::optional<Hash>(anchor.state);
}

Result<LegacyAnchorBytes, std::error_code> deserialize_migrate_old(const fs::path& path) {
    LegacyAnchorBytes bytes{};
    if (std::error_code error = util::fs::read_file_prefix(path, bytes)) return Err(error);
    return bytes;
}

Result<void, AnchorError> migrate_legacy_anchors(WorkingCopy& wc) {
    if (!wc.writable) return {};
    auto repository = wc.repository_path();
    if (!repository) return Err(AnchorError(drav_base::error::InvalidArguments{std::string(no_root)}));
    const fs::path current = *repository / "current";
    const fs::path staged = *repository / "staged";
    bool current_migrated = false, staged_migrated = false;
    if (util::fs::path_exists(current) == std::optional<bool>(true)) {
        auto bytes = deserialize_migrate_old(current);
        if (!bytes.ok()) {
            return Err(AnchorError::internal_with_context(StringError{bytes.error().message()},
                                                          "Failed to deserialize repository anchor"));
        }
        Anchor anchor = anchor_from(bytes.value());
        if (auto r = store_current_anchor_branch(wc, anchor.branch); !r.ok()) return r;
        if (auto r = store_current_anchor(wc, anchor.state); !r.ok()) return r;
        current_migrated = true;
    }
    if (util::fs::path_exists(staged) == std::optional<bool>(true)) {
        auto bytes = deserialize_migrate_old(staged);
        if (!bytes.ok()) {
            DRAV_LOG_WARN(repository_target,
                "Failed to read file-based staged anchor for migration: " + bytes.error().message());
        } else if (auto r = store_staged_anchor(wc, anchor_from(bytes.value()).state); !r.ok()) {
            DRAV_LOG_WARN(repository_target,
                "Failed to migrate staged anchor revision: " + r.error().message());
        } else {
            staged_migrated = true;
        }
    }
    if (!current_migrated && !staged_migrated) return {};
    // The files go only once their values are durable in the store.
    if (wc.flush_stores && !wc.flush_stores()) {
        return Err(AnchorError::internal("Failed to flush repository stores after anchor migration"));
    }
    if (current_migrated) {
        std::error_code ec;
        fs::remove(current, ec);
        if (ec) DRAV_LOG_WARN(repository_target, "Failed to remove old current anchor file: " + ec.message());
        DRAV_LOG_DEBUG(repository_target, "Migrated file-based current anchor to mutable store");
    }
    if (staged_migrated) {
        std::error_code ec;
        fs::remove(staged, ec);
        if (ec) DRAV_LOG_WARN(repository_target, "Failed to remove old staged anchor file: " + ec.message());
        DRAV_LOG_DEBUG(repository_target, "Migrated file-based staged anchor to mutable store");
    }
    return {};
}

}  // namespace drav_revision::anchor
