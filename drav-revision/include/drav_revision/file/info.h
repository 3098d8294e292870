#pragma once
// What a revision holds at each named path and how the working tree compares (kind 80 per
// path, then the file's metadata as kind 3 events); a path found only on disk is reported as
// untracked. On request the bytes present on disk under a directory and the bytes of its file
// nodes that the working copy's filter lets through are summed.
#include "drav_base/runtime/task.h"
#include "drav_revision/file/query_errors.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/util/path/relative_path.h"

#include <optional>
#include <string>
#include <vector>

namespace drav_revision::file::info {

drav_base::runtime::Task<drav_base::Result<void, InfoError>> info(repository::RepositoryRef repository,
                                                                  std::vector<util::path::RelativePath> paths,
                                                                  std::optional<std::string> revision, bool local,
                                                                  bool filtered);

}  // namespace drav_revision::file::info

template <>
struct drav_revision::interface::RecordFields<DravFileInfoEventData> {
    static constexpr std::string_view name = "DravFileInfoEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravFileInfoEventData::path),
                                                   field("size", &DravFileInfoEventData::size),
                                                   field("local_size", &DravFileInfoEventData::local_size),
                                                   field("filtered_size", &DravFileInfoEventData::filtered_size));
};
