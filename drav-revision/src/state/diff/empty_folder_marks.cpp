#include "drav_revision/state/diff/empty_folder_marks.h"

#include "drav_revision/state/diff/diff.h"

namespace drav_revision::state {

StateTask<bool> stages_only_empty_folders(RepositoryRef repository, std::shared_ptr<State> current,
                                          std::shared_ptr<State> staged, std::uint16_t diff_flags) {
    auto diffing = diff_collect(repository, current, repository, staged, std::nullopt, diff_flags);
    auto diffed = co_await std::move(diffing);
    if (!diffed) co_return StateResult<bool>(false);
    // An added folder holding anything lists that too, which is a change of its own.
    for (const auto& change : diffed.value()) {
        if (change.action != FileAction::Add) co_return StateResult<bool>(false);
        auto asking = change.is_directory();
        auto kind = co_await std::move(asking);
        if (!kind || !kind.value()) co_return StateResult<bool>(false);
    }
    co_return StateResult<bool>(true);
}

}  // namespace drav_revision::state
