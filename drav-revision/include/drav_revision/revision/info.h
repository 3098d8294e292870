#pragma once
// One revision described: kind 160 with its number and parents, its metadata as kind 3
// events and, on request, the paths it changed (kind 161), each followed by that file's
// metadata when asked. Also the decoded form of a revision's metadata blob.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/revision/errors.h"

namespace drav_revision::revision {

// A revision's metadata by key. Decoding never fails: a value of the wrong width, or a text
// that is not UTF-8, leaves the default ("<binary>" for a message that is not UTF-8).
struct RevisionMetadata {
    std::string message;
    std::optional<std::string> created_by;
    std::optional<std::string> committed_by;
    std::optional<std::string> reviewed_by;
    std::optional<std::string> merged_by;
    std::optional<std::string> p4_changelist;
    std::optional<std::string> change_request;
    std::uint64_t timestamp = 0;
    drav_base::Context branch;
    drav_base::Hash cherry_picked_from;
    drav_base::Hash reverted_from;

    // From the stored blob; a later entry of a key replaces an earlier one; the walk ends at an
    // entry that runs past the end.
    static RevisionMetadata from_bytes(std::span<const std::uint8_t> blob);
};

drav_base::runtime::Task<drav_base::Result<void, InfoError>> info(repository::RepositoryRef repository,
                                                                  std::optional<std::string> revision, bool delta,
                                                                  bool metadata);

}  // namespace drav_revision::revision
