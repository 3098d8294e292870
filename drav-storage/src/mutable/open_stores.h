#pragma once
// What the process's table of open mutable stores knows of a store's folder.
#include <cstddef>
#include <cstdint>

namespace drav_storage::local {

class LocalMutableStore;

// Whether bucket b of group g had its file when the store opened. The store is its folder's
// only store object in the process and holds the folder's lock, so no bucket file appears
// after that but those it writes, and it writes only buckets it has loaded: a bucket not yet
// loaded whose file was not there is empty without a look for the file (a lookup of each
// working file's record would otherwise try to open thousands of missing files per call).
// A group of few buckets (`fan_out`, its bucket count) is not listed: the file is looked for
// directly, a missing one reading as an empty bucket.
bool bucket_file_at_open(const LocalMutableStore* store, std::uint8_t g, std::size_t b, std::uint64_t fan_out);

// Whether the store opened on what the last store of its folder in this process kept: its
// groups are then set up from memory, as long as their folders are as that store left them.
bool takes_over_closed(const LocalMutableStore* store);

// Records that the store begins a write into group g's folder (a bucket file, a marker, the
// folder itself): its closing then looks at the folder again instead of keeping what the
// group's set-up found there.
void note_group_written(const LocalMutableStore* store, std::uint8_t g);

}  // namespace drav_storage::local
