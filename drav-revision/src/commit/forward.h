#pragma once
// Failures of other error sets and foreign failures entering the commit's error set.
#include <source_location>
#include <string>

#include "drav_error_set/error_set.h"
#include "drav_revision/commit/commit.h"

namespace drav_revision::commit {

inline constexpr const char* kCommitTarget = "drav_revision::commit";

inline CommitError internal_text(std::string detail, std::string message) {
    return CommitError::internal_with_context(drav_error_set::StringError{std::move(detail)}, std::move(message));
}

}  // namespace drav_revision::commit
