#pragma once
// The staged write-back that every file-tracking call ends with: the staged state made a child
// of the current revision, stored into the immutable store, and the working copy's staged
// anchor moved to it.
#include <source_location>

#include "drav_revision/anchor/anchors.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/state/state.h"

namespace drav_revision::file {

enum class AnchorWrite { unless_current, always };

// The staged state's new address. `Set` is the calling operation's error set.
template <class Set>
drav_base::runtime::Task<drav_base::Result<drav_base::Hash, Set>> staged_write_back(
    std::shared_ptr<repository::RepositoryContext> repository, std::shared_ptr<state::State> staged,
    drav_base::Hash current_revision, AnchorWrite anchor_write,
    std::source_location where = std::source_location::current()) {
    using Out = drav_base::Result<drav_base::Hash, Set>;
    staged->set_revision_number(0);
    staged->set_parent_self(current_revision);
    if (staged->revision() == current_revision) {
        // The staged state is the current object itself: no merge remains pending in it.
        staged->set_parent_other(drav_base::Hash());
        staged->set_metadata_hash(drav_base::Hash());
    }
    auto writing = staged->serialize(repository);
    auto written = co_await std::move(writing);
    if (!written) {
        co_return Out(drav_base::Err(drav_error_set::forward_error<Set>(
            std::move(written).error(), drav_error_set::Location::at(where, "Failed to serialize staged revision state"))));
    }
    const drav_base::Hash hash = written.value();
    if (anchor_write == AnchorWrite::always || hash != current_revision) {
        auto storing = anchor::store_staged_anchor(*repository->working_copy(), hash);
        auto stored = co_await std::move(storing);
        if (!stored) {
            co_return Out(drav_base::Err(drav_error_set::forward_error<Set>(
                std::move(stored).error(), drav_error_set::Location::at(where, "Failed to serialize staged anchor"))));
        }
    }
    co_return Out(hash);
}

}  // namespace drav_revision::file
