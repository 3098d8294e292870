#pragma once
// Reassembles a fragmented object for a destination that is not one buffer in memory: a file
// written through a shared mapping, a file written with positioned writes, or a stream of
// chunks. The tree walk lists the leaves, a fetcher loads them and, for files, a writer puts
// every piece at its offset; bounded channels between the stages keep memory bounded.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <variant>

#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/semaphore.h"
#include "drav_base/runtime/task.h"
#include "drav_storage/defragment/leaf_fetch.h"
#include "drav_storage/file/writable_mapping.h"
#include "drav_storage/limits/retry.h"
#include "drav_storage/local/file_io.h"

namespace drav_storage::defragment {

// Pieces of at least this many bytes are copied into a mapping on the blocking pool.
inline constexpr std::uint64_t MMAP_COPY_THRESHOLD = 4096;
// Copies into a mapping waiting or running at once, per pipeline.
inline constexpr std::size_t MMAP_COPIES_IN_FLIGHT = 32;
// Pieces that one blocking job of the file writer takes at most.
inline constexpr std::size_t FILE_WRITE_BATCH = 64;

// The open target file; whoever holds `lock` owns the file.
struct SharedFile {
    explicit SharedFile(local::File opened) : file(std::move(opened)) {}
    drav_base::runtime::Semaphore lock{1};
    local::File file;
};

// The back-off of a file writer: 10 ms doubling to 10 s, ten retries for the whole sink.
inline Retry file_write_retry() { return Retry{10, 10000, 0, 10, 0.1f}; }

// A disk without room (or a quota used up) stays so while a writer waits out its back-off:
// a write that failed with it fails at once instead of after ten seconds of retries.
inline bool write_worth_retrying(const std::error_code& error) {
    const bool errno_kind = error.category() == std::system_category() || error.category() == std::generic_category();
    return !(errno_kind && (error.value() == ENOSPC || error.value() == EDQUOT));
}

struct MmapSink {
    std::shared_ptr<WritableMapping> mapping;
};
struct FileSink {
    std::shared_ptr<SharedFile> file;
};
struct StreamSink {
    drav_base::runtime::Sender<StreamItem> stream;
};
using DefragmentSink = std::variant<MmapSink, FileSink, StreamSink>;

struct ReuseSource;

// Hands every byte of the object under the loaded top list `top` to the sink; returns when all
// of its tasks have ended, with the first failure in the order walker, fetcher, writer. With
// `reuse` and a file sink, the leaves the old file holds are copied from it instead of loaded.
drav_base::runtime::Task<Status<StorageError>> defragment_pipeline(std::shared_ptr<ImmutableStore> store,
                                                                   drav_base::Context partition,
                                                                   drav_base::Address address,
                                                                   read::LoadedFragment top, ReadOptions options,
                                                                   DefragmentSink sink,
                                                                   std::shared_ptr<StorageSession> session,
                                                                   std::shared_ptr<ReuseSource> reuse = nullptr);

// Writes every piece taken from the channel at its offset into a file or mapping sink.
drav_base::runtime::Task<Status<StorageError>> write_to_sink(drav_base::runtime::Receiver<Piece> pieces,
                                                             DefragmentSink sink);

}  // namespace drav_storage::defragment
