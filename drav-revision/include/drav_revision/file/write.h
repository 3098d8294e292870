#pragma once
// One stored file written out to a path on disk: named by its address, or by a repository path
// in a revision (by default the staged state, else the current revision). Kind 84 carries the
// absolute destination. A destination inside the working copy needs the repository's write
// token; an existing directory, or an existing file without the force flag, is refused.
#include "drav_base/runtime/task.h"
#include "drav_revision/file/query_errors.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/repository/context.h"

#include <filesystem>
#include <optional>
#include <string>

namespace drav_revision::file::write {

// Success when the call holds the write token, or when `destination` lies outside the working
// copy at `root`; WriteRequired otherwise.
drav_base::Result<void, WriteError> check_destination_access(const std::filesystem::path& root,
                                                             const std::filesystem::path& destination,
                                                             bool holds_write_token);

drav_base::runtime::Task<drav_base::Result<void, WriteError>> write_address(repository::RepositoryRef repository,
                                                                            std::string address, std::string output);
drav_base::runtime::Task<drav_base::Result<void, WriteError>> write_file(repository::RepositoryRef repository,
                                                                         std::string path,
                                                                         std::optional<std::string> revision,
                                                                         std::string output);

}  // namespace drav_revision::file::write

template <>
struct drav_revision::interface::RecordFields<DravFileWriteEventData> {
    static constexpr std::string_view name = "DravFileWriteEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravFileWriteEventData::path));
};
