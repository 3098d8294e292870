#pragma once
// The revisions in which one file changed, newest first: from a start revision the per-file
// history chain of the file-metadata entries is followed, one kind 83 per revision (each
// followed by the revision's and the file's metadata as kind 3 events), until the revision that
// added the file, the end of the chain or the step budget.
#include "drav_base/runtime/task.h"
#include "drav_revision/file/query_errors.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/repository/context.h"

#include <optional>
#include <string>

namespace drav_revision::file::history {

// `length`: steps after the start (0: 100). `depth`: first-parent ancestors searched when the
// start revision lacks the file (0: 10), also the resolver's search depth when nonzero.
drav_base::runtime::Task<drav_base::Result<void, FileHistoryError>> history(std::string path,
                                                                            std::optional<std::string> revision,
                                                                            std::optional<std::string> branch,
                                                                            std::uint32_t length, std::uint32_t depth,
                                                                            repository::RepositoryRef repository);

}  // namespace drav_revision::file::history

template <>
struct drav_revision::interface::RecordFields<DravFileHistoryEventData> {
    static constexpr std::string_view name = "DravFileHistoryEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravFileHistoryEventData::path),
                                                   field("revision_number", &DravFileHistoryEventData::revision_number),
                                                   field("size", &DravFileHistoryEventData::size),
                                                   field("action", &DravFileHistoryEventData::action));
};
