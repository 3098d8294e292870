// Branch creation: the records of a new or restored branch, its parent checks, the layers,
// and the create operation that moves the working copy onto the new branch.
#include "drav_revision/branch/create.h"

#include <sstream>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/delete.h"
#include "drav_revision/branch/events.h"
#include "drav_revision/branch/resolve.h"
#include "drav_revision/instance/instance_id.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/layer/config.h"
#include "drav_revision/link/pin.h"
#include "drav_revision/switch/find.h"
#include "drav_revision/repository/config.h"
#include "drav_revision/repository/metadata.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/time/retry.h"

namespace drav_revision::branch {

namespace rt = drav_base::runtime;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using metadata::Metadata;

namespace {

constexpr const char* kTarget = "drav_revision::branch";

std::string stack_text(const Stack& stack) {
    std::string out = "[";
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (i != 0) out += ", ";
        out += stack[i].parent.to_string() + "@" + stack[i].branch_point.to_string();
    }
    return out + "]";
}

BranchError invalid_parent(const char* why, std::source_location where = std::source_location::current()) {
    DRAV_LOG_ERROR(kTarget, why);
    return BranchError::internal("Invalid parent", where);
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(util::time::timestamp()); }

}  // namespace

Context new_branch_id() {
    Context id;
    id.bytes = instance::InstanceId::generate().bytes;
    return id;
}

BranchTask<void> validate_parent(repository::RepositoryRef repository, Context id, Stack stack) {
    using Out = Result<void, BranchError>;
    if (stack.empty()) co_return Out();
    const Context parent = stack.front().parent;
    if (parent.is_zero()) co_return Out(Err(invalid_parent("Branch cannot have zero parent")));
    if (parent == id) co_return Out(Err(invalid_parent("Branch cannot have itself as parent")));
    auto loading = metadata_of(repository, parent);
    auto record = co_await std::move(loading);
    if (!record) {
        DRAV_LOG_WARN(kTarget, "Could not get branch metadata to check for branch category, parent does not exist");
        co_return Out();
    }
    auto kind = category(record.value());
    if (kind && kind.value() == "personal") {
        co_return Out(Err(invalid_parent("Branch cannot have a personal branch as parent")));
    }
    co_return Out();
}

BranchTask<void> validate_zero_parent(repository::RepositoryRef repository, Stack stack) {
    using Out = Result<void, BranchError>;
    if (stack.empty() || !stack.front().branch_point.is_zero()) co_return Out();
    if (stack.front().parent.is_zero()) co_return Out();
    auto hashing = repository::metadata_hash(repository);
    auto hash = co_await std::move(hashing);
    if (!hash) {
        co_return Out(Err(drav_error_set::forward_error<BranchError>(
            std::move(hash).error(), "Failed to load repository metadata for parent validation")));
    }
    auto reading = repository::metadata(repository, hash.value());
    auto record = co_await std::move(reading);
    if (!record) {
        co_return Out(Err(drav_error_set::forward_error<BranchError>(
            std::move(record).error(), "Failed to load repository metadata for parent validation")));
    }
    if (stack.front().parent == record.value().default_branch) co_return Out();
    co_return Out(Err(invalid_parent("Zero parent revision but parent branch is not default branch")));
}

BranchTask<Context> create(Stack stack, repository::RepositoryRef repository, std::string name, std::string category,
                           std::string creator, Context id, std::uint64_t timestamp, bool skip_records,
                           bool create_linked) {
    using Out = Result<Context, BranchError>;
    if (!is_valid_name(name)) {
        interface::send_error_detail(invalid_name_detail(name));
        co_return Out(Err(BranchError::internal("Invalid name")));
    }

    auto naming = load_name_to_id(repository, name);
    if (auto existing = co_await std::move(naming)) {
        auto hashing = metadata_hash(repository, existing.value());
        if (auto found = co_await std::move(hashing)) {
            DRAV_LOG_DEBUG(kTarget, "Branch name " + name + " already exists with ID " + existing.value().to_string());
            co_return Out(Err(BranchError(kinds::BranchAlreadyExists{name})));
        }
        DRAV_LOG_DEBUG(kTarget, "Stale name mapping for " + name + " -> " + existing.value().to_string() +
                                    ", metadata missing");
    }

    // An id whose metadata is stored while its name leads elsewhere: a deleted branch, restored.
    auto id_hashing = metadata_hash(repository, id);
    if (auto id_hash = co_await std::move(id_hashing)) {
        auto loading = load_metadata(repository, id_hash.value());
        if (auto loaded = co_await std::move(loading)) {
            Metadata record = std::move(loaded).value();
            std::string stored;
            if (auto stored_name = branch::name(record); stored_name && !stored_name.value().empty()) {
                stored = stored_name.value();
                if (stored == name) {
                    DRAV_LOG_INFO(kTarget, "Restoring deleted branch '" + name + "' (" + id.to_string() + ")");
                } else {
                    auto still = load_name_to_id(repository, stored);
                    if (auto mapped = co_await std::move(still)) {
                        DRAV_LOG_ERROR(kTarget, "Branch ID " + id.to_string() + " already exists under name '" +
                                                    stored + "'");
                        co_return Out(Err(BranchError(kinds::BranchAlreadyExists{stored})));
                    }
                    DRAV_LOG_INFO(kTarget, "Restoring deleted branch '" + stored + "' as '" + name + "' (" +
                                               id.to_string() + ")");
                }
            } else {
                DRAV_LOG_INFO(kTarget, "Restoring branch with partial metadata as '" + name + "' (" + id.to_string() +
                                           ")");
            }
            bool changed = false;
            if (stored != name) {
                record.set_string("name", name);
                changed = true;
            }
            if (patch_missing_metadata_fields(record, category, creator, timestamp)) changed = true;
            if (changed) {
                auto storing = metadata_store(repository, id, record);
                if (auto stored_hash = co_await std::move(storing); !stored_hash) {
                    co_return Out(Err(std::move(stored_hash).error()));
                }
            }
            auto mapping = store_name_to_id(repository, name, id);
            if (auto mapped = co_await std::move(mapping); !mapped) co_return Out(Err(std::move(mapped).error()));
            co_return Out(id);
        }
    }

    Hash signature = stack.empty() ? Hash() : stack.front().branch_point;
    // Both checks run; the first failure wins.
    auto parent_checking = validate_parent(repository, id, stack);
    auto parent_checked = co_await std::move(parent_checking);
    auto zero_checking = validate_zero_parent(repository, stack);
    auto zero_checked = co_await std::move(zero_checking);
    if (!parent_checked) co_return Out(Err(std::move(parent_checked).error()));
    if (!zero_checked) co_return Out(Err(std::move(zero_checked).error()));

    bool linked = false;
    if (!skip_records) {
        DRAV_LOG_DEBUG(kTarget, "Creating branch " + name + " " + id.to_string() + " with stack " + stack_text(stack) +
                                    " at signature " + signature.to_string());
        // A layer's context shares the parent's working copy: its links are the parent's.
        if (!signature.is_zero() && create_linked && !repository->is_layer()) {
            auto loading = state::State::deserialize_current_and_staged(repository);
            if (auto states = co_await std::move(loading)) {
                auto state = states.value().staged ? states.value().staged : states.value().current;
                auto linking = link::create_linked_branches(repository, state, name, category, id,
                                                            states.value().branch, signature);
                auto head = co_await std::move(linking);
                if (!head) co_return Out(Err(drav_error_set::forward_error<BranchError>(std::move(head).error(), "creating linked branches")));
                linked = head.value() != signature;
                signature = head.value();
            }
            DRAV_LOG_DEBUG(kTarget, "Created linked branches, new latest " + signature.to_string());
        }
        Metadata record;
        metadata_populate(record, id, name, category, creator, timestamp, stack);
        auto storing = metadata_store(repository, id, record);
        if (auto stored = co_await std::move(storing); !stored) co_return Out(Err(std::move(stored).error()));
        auto mapping = store_name_to_id(repository, name, id);
        if (auto mapped = co_await std::move(mapping); !mapped) co_return Out(Err(std::move(mapped).error()));
        auto heading = store_latest(repository, id, signature, false);
        if (auto headed = co_await std::move(heading); !headed) co_return Out(Err(std::move(headed).error()));
    }
    if (!signature.is_zero()) interface::send_event(created_event(name, signature, linked));
    co_return Out(id);
}

BranchTask<void> clone_local_branch(repository::RepositoryRef repository, std::string name, Context id,
                                    Hash metadata_hash, Hash latest) {
    using Out = Result<void, BranchError>;
    auto known = mutable_load(repository, "branch-metadata", id);
    if (auto found = co_await std::move(known); !found) {
        auto storing = mutable_store(repository, "branch-metadata", id, metadata_hash);
        if (auto stored = co_await std::move(storing); !stored) {
            co_return Out(Err(drav_error_set::forward_error<BranchError>(std::move(stored).error(),
                                                                         "Failed to create local branch")));
        }
        auto naming = store_name_to_id(repository, name, id);
        if (auto named = co_await std::move(naming); !named) {
            co_return Out(Err(drav_error_set::forward_error<BranchError>(std::move(named).error(),
                                                                         "Failed to create local branch")));
        }
    }
    if (latest.is_zero()) co_return Out();
    auto heading = store_latest(repository, id, latest, true);
    if (auto headed = co_await std::move(heading); !headed) {
        co_return Out(Err(
            drav_error_set::forward_error<BranchError>(std::move(headed).error(), "Failed to create local branch")));
    }
    auto syncing = store_last_sync(repository, id, latest);
    co_await std::move(syncing);
    co_return Out();
}

rt::Task<Result<void, CreateError>> layer_branch_create(std::string name, std::string category,
                                                        repository::RepositoryRef repository, Context id) {
    using Out = Result<void, CreateError>;
    constexpr std::string_view kTarget = "drav_revision::branch::create";
    auto layers = layer::list(*repository);
    if (!layers) co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(layers).error(), "listing layers")));
    std::string listed;
    for (const layer::Layer& l : layers.value()) listed += (listed.empty() ? "" : ", ") + l.debug();
    DRAV_LOG_DEBUG(kTarget, "Creating branch " + name + " for layers [" + listed + "]");
    for (const layer::Layer& l : layers.value()) {
        const Context layer_id = Context::from_bytes(l.repository.bytes);
        auto opening = repository->to_context_for(layer_id, false);
        repository::RepositoryRef layer_context = co_await std::move(opening);
        const std::string creator(interface::string_view(interface::execution_context()->options().identity));
        auto loading = state::State::deserialize(layer_context, l.current);
        auto loaded = co_await std::move(loading);
        if (!loaded) {
            co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(loaded).error(),
                                                                         "deserializing layer current state")));
        }
        // The branch the layer's current revision was made on, from its revision metadata.
        auto reading = find::load_revision_metadata(layer_context, loaded.value()->metadata_hash());
        auto read = co_await std::move(reading);
        if (!read) {
            co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(read).error(),
                                                                         "deserializing layer current state")));
        }
        auto named = read.value().get_branch();
        if (!named) {
            co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(named).error(),
                                                                         "deserializing layer current state")));
        }
        const Context layer_branch = named.value();
        if (layer_branch == id) {
            DRAV_LOG_DEBUG(kTarget, "Layer for repository " + l.repository.to_string() + " already on branch, not creating");
            continue;
        }
        auto parent_reading = metadata_of(repository, layer_branch);
        auto parent = co_await std::move(parent_reading);
        if (!parent) {
            co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(parent).error(),
                                                                         "loading layer parent branch metadata")));
        }
        Stack layer_stack = stack(parent.value());
        layer_stack.insert(layer_stack.begin(), StackEntry{loaded.value()->revision(), layer_branch});
        auto creating = create(std::move(layer_stack), layer_context, name, category, creator, id, now_ms(), false, true);
        auto created = co_await std::move(creating);
        if (!created) {
            if (created.error().template get<kinds::BranchAlreadyExists>()) {
                co_return Out(Err(CreateError::internal("Failed to create branch in layer, branch already exist")));
            }
            co_return Out(Err(CreateError::internal_with_context(std::move(created).error(), "creating branch in layer")));
        }
    }
    co_return Out();
}

rt::Task<Result<void, CreateError>> create_at_current(repository::RepositoryRef repository, std::string name,
                                                      std::string category, std::optional<Context> given_id,
                                                      bool force) {
    using Out = Result<void, CreateError>;
    auto loading = state::State::deserialize_current_and_staged(repository);
    auto states = co_await std::move(loading);
    if (!states) {
        co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(states).error(),
                                                                     "deserializing current and staged state")));
    }
    const auto current = states.value().current;
    const auto staged = states.value().staged;
    const Context current_branch = states.value().branch;
    const Hash revision = current->revision();
    if (revision.is_zero()) {
        co_return Out(
            Err(CreateError::internal("Unable to create a branch without a previous revision, commit something first")));
    }
    const Context id = given_id ? *given_id : new_branch_id();
    // The identity the call acts as: its own, else the repository's configured one.
    std::string creator(interface::string_view(interface::execution_context()->options().identity));
    if (creator.empty() && repository->path()) {
        auto config = repository::load_repository_config(*repository->path());
        if (config && config.value().identity) creator = *config.value().identity;
    }

    auto parent_loading = metadata_of(repository, current_branch);
    auto parent = co_await std::move(parent_loading);
    if (!parent) {
        co_return Out(Err(
            drav_error_set::forward_error<CreateError>(std::move(parent).error(), "loading parent branch metadata")));
    }
    Stack new_stack = stack(parent.value());
    new_stack.insert(new_stack.begin(), StackEntry{revision, current_branch});

    auto creating = create(new_stack, repository, name, category, creator, id, now_ms(), false, true);
    auto created = co_await std::move(creating);
    if (!created) {
        if (!created.error().get<kinds::BranchAlreadyExists>()) {
            co_return Out(Err(CreateError::internal_with_context(std::move(created).error(), "creating branch")));
        }
        if (!force) {
            // The layers are given the branch the name already names, never one under this
            // call's id, which no branch of the repository has.
            auto resolving = resolve(repository, name);
            if (auto existing = co_await std::move(resolving)) {
                auto layering = layer_branch_create(name, category, repository, existing.value());
                (void)co_await std::move(layering);
            }
            co_return Out(Err(CreateError(kinds::BranchAlreadyExists{name})));
        }
        auto resolving = resolve(repository, name);
        auto existing = co_await std::move(resolving);
        if (!existing) co_return Out(Err(CreateError(kinds::BranchAlreadyExists{name})));
        auto deleting = delete_branch(repository, existing.value());
        auto deleted = co_await std::move(deleting);
        if (!deleted) {
            // A branch the local deletion refuses (protected, current, default) stays, here
            // and on the server; the name is still taken.
            if (!interface::execution_context()->errors_muted()) {
                DRAV_LOG_DEBUG("drav_revision::error", "Failed to delete existing local branch: " +
                                                           deleted.error().inner() + " | " + deleted.error().debug());
            }
            co_return Out(Err(CreateError(kinds::BranchAlreadyExists{name})));
        }
        if (auto connection = co_await repository->remote_connection()) {
            auto removing = delete_remote(connection.value(), repository->id(), existing.value());
            (void)co_await std::move(removing);
        }
        auto retrying = create(new_stack, repository, name, category, creator, id, now_ms(), false, true);
        auto retried = co_await std::move(retrying);
        if (!retried) {
            co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(retried).error(),
                                                                         "retrying branch creation after delete")));
        }
    }

    auto layering = layer_branch_create(name, category, repository, id);
    if (auto layered = co_await std::move(layering); !layered) co_return layered;

    instance::WorkingCopy* wc = repository->working_copy();
    if (wc == nullptr) co_return Out(Err(CreateError::internal("repository has no working copy")));
    // The branch's records are durable before the working copy's anchors name it: a flush
    // writes its bucket files one after another, and a cut between them must not leave the
    // working copy on a branch the repository does not have.
    auto flushing = repository->flush(true);
    if (auto flushed = co_await std::move(flushing); !flushed) {
        co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(flushed).error(), "storing the new branch")));
    }
    if (staged) {
        auto storing = anchor::store_staged_anchor(*wc, staged->revision());
        if (auto stored = co_await std::move(storing); !stored) {
            co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(stored).error(), "storing staged anchor")));
        }
    }
    auto branching = anchor::store_current_anchor_branch(*wc, id);
    if (auto stored = co_await std::move(branching); !stored) {
        co_return Out(
            Err(drav_error_set::forward_error<CreateError>(std::move(stored).error(), "storing current anchor branch")));
    }
    auto anchoring = anchor::store_current_anchor(*wc, revision);
    if (auto stored = co_await std::move(anchoring); !stored) {
        co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(stored).error(), "storing current anchor")));
    }
    co_return Out();
}

}  // namespace drav_revision::branch
