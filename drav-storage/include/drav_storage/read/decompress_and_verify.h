#pragma once
// Turns a fragment in its stored form into what the reader asked for: the content rather than
// the stored payload (`decompressed`), checked against the hash of its address (`verify`).
#include "drav_base/runtime/task.h"
#include "drav_storage/read/load_fragment.h"

namespace drav_storage::read {

// Without either option the pair passes unchanged. A failure of the codec is `NotSupported`
// for a codec this build cannot decode and internal otherwise; content that does not hash to
// the address is the internal "fragment hash mismatch, got <hash>".
drav_base::runtime::Task<LoadResult> decompress_and_verify(ReadOptions options, drav_base::Address address,
                                                           Fragment fragment, SharedBytes payload);

}  // namespace drav_storage::read
