#pragma once
// Leaves taken from an earlier version of an object that is already on disk. When a file is
// written anew and the file it replaces holds a version whose fragment tree shares leaves with
// the new one, those leaves are copied from the old file in the kernel instead of being loaded,
// checked and decompressed from the store: a small change inside a large file then costs the
// changed fragments' loads plus a page-cache copy of the rest.
//
// The old file is trusted to hold the old version; the caller decides that (its size and its
// recorded time, as the status scan does) before it offers the file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <utility>

#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/task.h"
#include "drav_storage/defragment/fragment_walk.h"
#include "drav_storage/defragment/pipeline.h"

namespace drav_storage::defragment {

// The earlier version an object being written may share leaves with: the file `file` holds the
// object at `address`, `size` bytes long.
struct ReusableFile {
    std::filesystem::path file;
    drav_base::Address address;
    std::uint64_t size = 0;
};

// The old file, open for reading, and where each of its leaves lies in it.
struct ReuseSource {
    local::File file;
    std::unordered_map<drav_base::Hash, std::pair<std::uint64_t, std::uint64_t>> leaves;  // offset, size
};

// Opens the old file and lists its leaves. None when nothing can be reused: the old object is
// a single fragment, lies in another context than `context`, the file is not a regular file of
// the stated size, or its tree cannot be walked. Not being able to reuse is never an error;
// the new object is then read whole from the store.
drav_base::runtime::Task<std::shared_ptr<ReuseSource>> open_reuse_source(LoadInputs inputs, ReusableFile reusable,
                                                                         drav_base::Context context);

// Passes every leaf of `leaves` on to `rest`, except those the source holds: their bytes are
// copied from the old file into `target` at the new leaf's offset. A copy that fails hands its
// leaves on to `rest` as well, so they are loaded from the store and any failure to write
// them is reported by the writer.
drav_base::runtime::Task<Status<StorageError>> copy_reused_leaves(drav_base::runtime::Receiver<LeafReference> leaves,
                                                                  drav_base::runtime::Sender<LeafReference> rest,
                                                                  std::shared_ptr<ReuseSource> source,
                                                                  std::shared_ptr<SharedFile> target);

}  // namespace drav_storage::defragment
