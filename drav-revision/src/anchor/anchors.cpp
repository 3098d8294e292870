// Anchors in the mutable store, and the legacy anchor files.
#include "drav_revision/anchor/anchors.h"

#include <string>

#include "drav_base/log/log.h"
#include "drav_revision/switch/switch_record.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/file.h"

namespace drav_revision::anchor {

namespace fs = std::filesystem;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using drav_error_set::StringError;
using instance::WorkingCopy;
namespace rt = drav_base::runtime;

namespace {

constexpr std::string_view instance_target = "drav_revision::instance";
constexpr std::string_view repository_target = "drav_revision::repository";
constexpr std::string_view no_root = "repository context has no working-tree path";

// An anchor's value, nothing when it is not set; a bucket that cannot be read fails the load,
// since an anchor read as unset would send the caller on from an empty revision.
Result<std::optional<Hash>, AnchorError> load_value(const WorkingCopy& wc, std::string_view name) {
    auto read = wc.read_value(instance::anchor_key(instance::key_namespace, name, wc.instance));
    if (!read.ok()) {
        return Err(AnchorError::internal_with_context(StringError{read.error().display()},
                                                      "Failed to deserialize repository anchor"));
    }
    return read.value();
}

Result<void, AnchorError> store_value(const WorkingCopy& wc, std::string_view name, const Hash& value, const char* failure) {
    const instance::TypedKey key = instance::anchor_key(instance::key_namespace, name, wc.instance);
    if (!wc.writable) return Err(AnchorError(drav_base::error::WriteRequired{}));
    auto stored = wc.mutable_store->store(wc.store_context, key.key, value, key.kind);
    if (!stored.ok()) return Err(AnchorError::internal_with_context(StringError{stored.error().display()}, failure));
    return {};
}

AnchorError blocking_task_failed(std::string context) {
    return AnchorError::internal_with_context(StringError{"the blocking task failed"}, std::move(context));
}

Anchor anchor_from(const LegacyAnchorBytes& bytes) {
    Anchor anchor;
    std::copy(bytes.begin(), bytes.begin() + 32, anchor.state.bytes.begin());
    std::copy(bytes.begin() + 32, bytes.end(), anchor.branch.bytes.begin());
    return anchor;
}

Result<LegacyAnchorBytes, std::error_code> read_legacy_now(const fs::path& path) {
    LegacyAnchorBytes bytes{};
    if (std::error_code error = util::fs::read_file_prefix(path, bytes)) return Err(error);
    return bytes;
}

// A switch writes its new branch and revision under two keys of the store, whose buckets reach
// the disk one at a time: a switch killed between them leaves the branch of one standing with
// the revision of the other, a pair no branch's history holds. While the switch's record says it
// is under way, such a pair stands for where the switch came from: the old branch at its old
// revision, the tree holding files of both, as before any anchor was written. Running the switch
// again (or back) writes both anchors anew.
Anchor standing_of_switch(const WorkingCopy& wc, const Anchor& stored) {
    const std::optional<repository::SwitchRecord> record = repository::read_switch_record_now(wc);
    if (!record || record->source.is_zero() || record->source_branch.is_zero()) return stored;
    const Anchor source{record->source, record->source_branch};
    const Anchor target{record->target, record->branch};
    if (stored == source || stored == target) return stored;
    DRAV_LOG_INFO(instance_target, "The anchors of an interrupted switch name revision " + stored.state.to_string() +
                                       " on branch " + stored.branch.to_string() + ": standing where it came from, " +
                                       source.state.to_string());
    return source;
}

Result<Anchor, AnchorError> load_current_now(const WorkingCopy& wc) {
    Anchor anchor;
    auto state = load_value(wc, "anchor-current");
    if (!state.ok()) return Err(std::move(state).error());
    if (state.value()) anchor.state = *state.value();
    // The branch anchor alone decides: a branch without a state is a valid answer.
    auto branch = load_value(wc, "anchor-current-branch");
    if (!branch.ok()) return Err(std::move(branch).error());
    if (branch.value()) {
        anchor.branch = branch.value()->to_context();
        return standing_of_switch(wc, anchor);
    }
    auto repository = wc.repository_path();
    if (!repository) return Err(AnchorError(drav_base::error::InvalidArguments{std::string(no_root)}));
    const fs::path file = *repository / "current";
    if (util::fs::path_exists(file) == std::optional<bool>(true)) {
        if (auto bytes = read_legacy_now(file); bytes.ok()) {
            DRAV_LOG_DEBUG(instance_target,
                "Loaded current anchor from legacy file (mutable store keys absent)");
            return anchor_from(bytes.value());
        }
    }
    return Err(AnchorError::internal("anchor branch is missing"));
}

Result<void, AnchorError> store_current_now(const WorkingCopy& wc, const Hash& state) {
    return store_value(wc, "anchor-current", state, "failed to store current anchor");
}

Result<void, AnchorError> store_branch_now(const WorkingCopy& wc, const Context& branch) {
    return store_value(wc, "anchor-current-branch", Hash::from_context(branch),
                       "failed to store current anchor branch");
}

Result<void, AnchorError> store_staged_now(const WorkingCopy& wc, const Hash& state) {
    return store_value(wc, "anchor-staged", state, "failed to store staged anchor");
}

Result<std::optional<Hash>, AnchorError> load_staged_now(const WorkingCopy& wc) {
    auto state = load_value(wc, "anchor-staged");
    if (!state.ok()) return Err(std::move(state).error());
    if (state.value()) return state.value();
    auto repository = wc.repository_path();
    if (!repository) return Err(AnchorError(drav_base::error::InvalidArguments{std::string(no_root)}));
    const fs::path file = *repository / "staged";
    if (util::fs::path_exists(file) != std::optional<bool>(true)) return std::optional<Hash>();
    auto bytes = read_legacy_now(file);
    if (!bytes.ok()) return std::optional<Hash>();
    Anchor anchor = anchor_from(bytes.value());
    if (anchor.state.is_zero()) return std::optional<Hash>();
    DRAV_LOG_DEBUG(instance_target, "Loaded staged anchor from legacy file (mutable store key absent)");
    return std::optional<Hash>(anchor.state);
}

Result<void, AnchorError> migrate_now(const WorkingCopy& wc) {
    if (!wc.writable) return {};
    auto repository = wc.repository_path();
    if (!repository) return Err(AnchorError(drav_base::error::InvalidArguments{std::string(no_root)}));
    const fs::path current = *repository / "current";
    const fs::path staged = *repository / "staged";
    bool current_migrated = false, staged_migrated = false;
    if (util::fs::path_exists(current) == std::optional<bool>(true)) {
        auto bytes = read_legacy_now(current);
        if (!bytes.ok()) {
            return Err(AnchorError::internal_with_context(StringError{bytes.error().message()},
                                                          "Failed to deserialize repository anchor"));
        }
        Anchor anchor = anchor_from(bytes.value());
        if (auto r = store_branch_now(wc, anchor.branch); !r.ok()) return r;
        if (auto r = store_current_now(wc, anchor.state); !r.ok()) return r;
        current_migrated = true;
    }
    if (util::fs::path_exists(staged) == std::optional<bool>(true)) {
        auto bytes = read_legacy_now(staged);
        if (!bytes.ok()) {
            DRAV_LOG_WARN(repository_target,
                "Failed to read file-based staged anchor for migration: " + bytes.error().message());
        } else if (auto r = store_staged_now(wc, anchor_from(bytes.value()).state); !r.ok()) {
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

}  // namespace

// The branch another working copy stands on, read as that working copy reads it.
std::optional<Context> branch_of_instance_now(const WorkingCopy& wc, const instance::InstanceId& id) {
    WorkingCopy other = wc;
    other.instance = id;
    const std::optional<Hash> branch = other.load_value(instance::anchor_key(instance::key_namespace, "anchor-current-branch", id));
    if (!branch) return std::nullopt;
    Anchor stored;
    stored.branch = branch->to_context();
    if (auto state = other.load_value(instance::anchor_key(instance::key_namespace, "anchor-current", id))) stored.state = *state;
    return standing_of_switch(other, stored).branch;
}

StoredAnchors stored_anchors_now(const WorkingCopy& wc) {
    auto value = [&wc](std::string_view name) {
        return wc.load_value(instance::anchor_key(instance::key_namespace, name, wc.instance)).value_or(Hash());
    };
    return StoredAnchors{value("anchor-current"), value("anchor-current-branch"), value("anchor-staged")};
}

Result<void, AnchorError> put_back_anchors_now(const WorkingCopy& wc, const StoredAnchors& stored) {
    if (auto r = store_value(wc, "anchor-current-branch", stored.branch, "failed to store current anchor branch"); !r.ok()) {
        return r;
    }
    if (auto r = store_current_now(wc, stored.current); !r.ok()) return r;
    return store_staged_now(wc, stored.staged);
}

rt::Task<Result<Anchor, AnchorError>> load_current_anchor(const WorkingCopy& wc) {
    return util::fs::on_blocking_pool([wc] { return load_current_now(wc); },
                                      Result<Anchor, AnchorError>(Err(blocking_task_failed("loading current anchor"))));
}

rt::Task<Result<void, AnchorError>> store_current_anchor(const WorkingCopy& wc, Hash state) {
    return util::fs::on_blocking_pool(
        [wc, state] { return store_current_now(wc, state); },
        Result<void, AnchorError>(Err(blocking_task_failed("failed to store current anchor"))));
}

rt::Task<Result<void, AnchorError>> store_current_anchor_branch(const WorkingCopy& wc, Context branch) {
    return util::fs::on_blocking_pool(
        [wc, branch] { return store_branch_now(wc, branch); },
        Result<void, AnchorError>(Err(blocking_task_failed("failed to store current anchor branch"))));
}

rt::Task<Result<std::optional<Hash>, AnchorError>> load_staged_revision(const WorkingCopy& wc) {
    return util::fs::on_blocking_pool(
        [wc] { return load_staged_now(wc); },
        Result<std::optional<Hash>, AnchorError>(Err(blocking_task_failed("loading staged anchor"))));
}

rt::Task<Result<void, AnchorError>> store_staged_anchor(const WorkingCopy& wc, Hash state) {
    return util::fs::on_blocking_pool(
        [wc, state] { return store_staged_now(wc, state); },
        Result<void, AnchorError>(Err(blocking_task_failed("failed to store staged anchor"))));
}

rt::Task<Result<LegacyAnchorBytes, std::error_code>> deserialize_migrate_old(fs::path path) {
    return util::fs::on_blocking_pool([path = std::move(path)] { return read_legacy_now(path); },
                                      Result<LegacyAnchorBytes, std::error_code>(
                                          Err(std::make_error_code(std::errc::io_error))));
}

rt::Task<Result<void, AnchorError>> migrate_legacy_anchors(const WorkingCopy& wc) {
    return util::fs::on_blocking_pool(
        [wc] { return migrate_now(wc); },
        Result<void, AnchorError>(Err(blocking_task_failed("Failed to migrate repository anchors"))));
}

}  // namespace drav_revision::anchor
