#pragma once
// What the local immutable store holds for one content address (kind 86): by address, or for
// the node of a working-copy path in the staged state (else the current one).
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/file/query_errors.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/repository/context.h"

#include <string>

namespace drav_revision::file::dump {

drav_base::runtime::Task<drav_base::Result<void, DumpError>> dump_address(repository::RepositoryRef repository,
                                                                          drav_base::Address address);
// `path` is a user path (absolute, or relative to the process's directory).
drav_base::runtime::Task<drav_base::Result<void, DumpError>> dump_file(repository::RepositoryRef repository,
                                                                       std::string path);

}  // namespace drav_revision::file::dump

template <>
struct drav_revision::interface::RecordFields<DravFileDumpEventData> {
    static constexpr std::string_view name = "DravFileDumpEventData";
    static constexpr auto fields = std::make_tuple(field("flags", &DravFileDumpEventData::flags),
                                                   field("size_payload", &DravFileDumpEventData::size_payload),
                                                   field("size_content", &DravFileDumpEventData::size_content));
};
