#pragma once
// The "file-mtime" records read and written without suspending: whether a record vouches for a
// file's time, and a batch of records prepared by a caller that wrote the files itself.
#include <cstdint>
#include <optional>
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
// The same for the record of `key`, made by `file_mtime_key_lowercase` of the repository.
bool file_mtime_record_matches_key(const RepositoryRef& repository, const drav_base::Hash& key, FileTimes times);

// The key of the record of a path given as its lower-case text; none when the repository keeps
// no records.
std::optional<drav_base::Hash> file_mtime_key_lowercase(const RepositoryRef& repository, std::string_view lower);
// Asks for the memory of the record of `key`, which a look at it will read, without waiting for
// it (see drav_storage::MutableStore::prefetch).
void file_mtime_record_prefetch(const RepositoryRef& repository, const drav_base::Hash& key);

struct FileMtimeRecord {
    drav_base::Hash key;  // `file_mtime_key` of the path
    FileTimes times;
};

// Writes the records one after the other under `context`; failures are dropped.
void file_modified_time_store_batch(drav_storage::MutableStore& store, const drav_base::Context& context,
                                    const std::vector<FileMtimeRecord>& records);

}  // namespace drav_revision::state
