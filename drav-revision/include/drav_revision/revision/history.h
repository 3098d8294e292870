#pragma once
// The history of a repository, newest first: from a revision, from a branch's latest revision
// or from the working copy's current revision, back along first parents. Kind 164 names the
// branch before the first entry; each revision is one kind 165 followed by its metadata.
#include <cstdint>
#include <optional>
#include <string>

#include "drav_base/runtime/task.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/revision/errors.h"

namespace drav_revision::revision {

struct HistoryOptions {
    std::optional<std::string> revision;  // a revision specifier; not together with branch
    std::optional<std::string> branch;    // a branch name or id text
    std::uint64_t date = 0;               // revisions older than this (ms since the epoch) end the walk
    std::uint32_t length = 0;             // 0: 100
    bool only_branch = false;             // end after the first revision of another branch
};

drav_base::runtime::Task<drav_base::Result<void, RevisionHistoryError>> history(repository::RepositoryRef repository,
                                                                                HistoryOptions options);

}  // namespace drav_revision::revision
