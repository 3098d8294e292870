#pragma once
// The link operations behind drav_link_add, _update and _remove. Each leaves its result in the
// working copy's staged state and staged anchor and sends one kind 118 event.
#include <optional>
#include <string>

#include "drav_revision/link/pin.h"

namespace drav_revision::link {

struct AddRequest {
    std::string link;  // the linked repository's URL
    util::path::RelativePath link_path;
    util::path::RelativePath source_path;  // in the linked repository; the root when empty
    std::optional<std::string> pin;
    bool disable_branching = false;
};

LinkTask<void> add(repository::RepositoryRef repository, AddRequest request);
LinkTask<void> update(repository::RepositoryRef repository, util::path::RelativePath link_path,
                      std::optional<std::string> pin);
LinkTask<void> remove(repository::RepositoryRef repository, util::path::RelativePath link_path);

// Whether the directory of the link node `record` at `path` differs from its pinned revision: a
// file missing, changed or of another kind, or an entry the revision does not hold.
LinkTask<bool> has_filesystem_changes(repository::RepositoryRef repository, const node::Node &record,
                                      const util::path::RelativePath &path);

}  // namespace drav_revision::link
