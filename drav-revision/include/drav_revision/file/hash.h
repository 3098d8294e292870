#pragma once
// The content hash of files on disk, as the store would address their content: one kind 82
// per file, in the caller's order; the first file that cannot be hashed ends the run.
#include "drav_base/runtime/task.h"
#include "drav_revision/file/query_errors.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/repository/context.h"

#include <string>
#include <vector>

namespace drav_revision::file::hash {

// `path` is a file-system path used as given (a relative one against the process's
// directory); it need not lie in the working copy.
drav_base::runtime::Task<drav_base::Result<void, HashError>> hash(repository::RepositoryRef repository,
                                                                  std::string path);
drav_base::runtime::Task<drav_base::Result<void, HashError>> hash_all(repository::RepositoryRef repository,
                                                                      std::vector<std::string> paths);

}  // namespace drav_revision::file::hash

template <>
struct drav_revision::interface::RecordFields<DravFileHashEventData> {
    static constexpr std::string_view name = "DravFileHashEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravFileHashEventData::path),
                                                   field("size", &DravFileHashEventData::size));
};
