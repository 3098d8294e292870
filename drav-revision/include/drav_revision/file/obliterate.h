#pragma once
// Stored content removed for good: the bytes behind an address leave the local immutable store
// and, when the repository's remote is reachable, the remote (kind 85 once both are done). By
// path, the file's content goes, the file is deleted from the working tree and its deletion is
// staged.
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/file/query_errors.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/util/path/relative_path.h"

#include <string>

namespace drav_revision::file::obliterate {

drav_base::runtime::Task<drav_base::Result<void, ObliterateError>> obliterate_address(
    repository::RepositoryRef repository, drav_base::Address address);
drav_base::runtime::Task<drav_base::Result<void, ObliterateError>> obliterate_file(
    repository::RepositoryRef repository, util::path::RelativePath path);
// The call's choice: a non-empty `address` alone, else the user path.
drav_base::runtime::Task<drav_base::Result<void, ObliterateError>> obliterate(repository::RepositoryRef repository,
                                                                             std::string address, std::string path);

}  // namespace drav_revision::file::obliterate
