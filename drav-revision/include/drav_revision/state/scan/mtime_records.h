#pragma once
// The "file-mtime" records read and written without suspending: whether a record vouches for a
// file's time, and a batch of records prepared by a caller that wrote the files itself.
#include <cstdint>
#include <string_view>
#include <vector>

#include "drav_base/types/hash.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_storage/mutable_store.h"

namespace drav_revision::state {

// Whether the record of `path` vouches for a file with `times`: it holds the modification time,
// and the change time too when it has one. A modification time of 0 never matches, so that a
// missing or reset record cannot pass a file whose own time is 0.
bool file_mtime_record_matches(const RepositoryRef& repository, const RelativePath& path, FileTimes times);
// The same for a path given as its lower-case text.
bool file_mtime_record_matches_lowercase(const RepositoryRef& repository, std::string_view lower, FileTimes times);

struct FileMtimeRecord {
    drav_base::Hash key;  // `file_mtime_key` of the path
    FileTimes times;
};

// Writes the records one after the other under `context`; failures are dropped.
void file_modified_time_store_batch(drav_storage::MutableStore& store, const drav_base::Context& context,
                                    const std::vector<FileMtimeRecord>& records);

}  // namespace drav_revision::state
