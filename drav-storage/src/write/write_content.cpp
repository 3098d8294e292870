/*
 * Writes a whole piece of content, from memory or from a file, and returns its address. Both entry
 * points turn their input into a ContentView and meet in write_view, which stores small content as
 * one fragment and hands larger content to write_fragmented_view. The file path adds a permit, a
 * retried open and a check after the write that the file has not shrunk.
 */
#include "drav_storage/write/write_content.h"

#include "drav_storage/chunking/write_fragmented.h"
#include "drav_storage/file/mmap_read.h"
#include "drav_storage/limits/retry.h"
#include "drav_storage/write/store_fragment.h"

namespace drav_storage {

namespace rt = drav_base::runtime;

namespace {

rt::Task<Result<WriteResult, StorageError>> write_view(WriteOptions options, std::shared_ptr<ImmutableStore> store,
                                                       ContentView content, drav_base::Context partition,
                                                       drav_base::Context context,
                                                       std::shared_ptr<StorageSession> session,
                                                       std::shared_ptr<WriteTracker> tracker) {
    // Strictly greater, so content of exactly the threshold is still one fragment. This also
    // bounds the size that is narrowed to 32 bits below.
    if (content.size() > FRAGMENT_SIZE_THRESHOLD)
        co_return co_await write_fragmented_view(options, std::move(store), std::move(content), partition, context,
                                                 std::move(session), std::move(tracker), false);

    SharedBytes bytes = content.take(0, content.size(), options.copy_content);
    // Both sizes are equal because nothing is compressed yet. They are read before bytes is moved
    // away.
    Fragment header{options.header_flags(), static_cast<std::uint32_t>(bytes.size()), bytes.size()};
    co_return co_await hash_and_store(std::move(bytes), header, partition, context, std::move(store),
                                      std::move(session), std::move(tracker), options.keep_local, false);
}

struct FileChanged {
    std::string message() const { return "file changed while being read"; }
};

}  // namespace

// Not a coroutine itself: the content moves into write_view's task, which keeps it alive. Empty
// content is hashed and stored like any other, unlike an empty file.
rt::Task<Result<WriteResult, StorageError>> write_content(WriteOptions options, std::shared_ptr<ImmutableStore> store,
                                                          SharedBytes content, drav_base::Context partition,
                                                          drav_base::Context context,
                                                          std::shared_ptr<StorageSession> session,
                                                          std::shared_ptr<WriteTracker> tracker) {
    return write_view(options, std::move(store), ContentView::of(std::move(content)), partition, context,
                      std::move(session), std::move(tracker));
}

rt::Task<Result<WriteResult, StorageError>> write_from_file(WriteOptions options,
                                                            std::shared_ptr<ImmutableStore> store,
                                                            std::filesystem::path path, drav_base::Context partition,
                                                            drav_base::Context context,
                                                            std::shared_ptr<StorageSession> session,
                                                            std::shared_ptr<WriteTracker> tracker) {
    // The permit lives until this coroutine ends, so it covers the open, the mapping and the whole
    // write.
    auto permit = drav_error_set::forward<StorageError>(co_await concurrency::file_count_limit_acquire(),
                                                        "permit failed");
    if (!permit) co_return Err(std::move(permit).error());

    Retry retry{10, 10000, 0, 10, 0.1f};
    std::optional<FileBytes> file;
    while (true) {
        auto opened = co_await open_mmap_read(path);
        if (opened) {
            file.emplace(std::move(opened).value());
            break;
        }
        std::error_code error = opened.error();
        // Every kind of open error is retried, a missing file included. The error reported is that
        // of the last attempt.
        if (co_await retry.wait()) continue;
        co_return Err(StorageError::internal_with_context(error, "open file: " + path.string()));
    }

    // An empty file gets a default hash and header, and nothing reaches the store. The test
    // follows the open, so a file that cannot be opened still fails.
    if (file->size() == 0) co_return WriteResult{drav_base::Address(drav_base::Hash(), context), Fragment{}};

    // The view of a mapping is not a shared buffer, so its chunks are copied out of it: tasks
    // still running after this call hold copies, never the mapping.
    auto result = co_await write_view(options, std::move(store), file->view(), partition, context,
                                      std::move(session), std::move(tracker));
    // Checked before result is looked at, so a shrunken file turns even a successful write into an
    // error. Fragments already stored are not withdrawn here.
    if (file->shrunk())
        co_return Err(StorageError::internal_with_context(FileChanged{}, "open file: " + path.string()));
    co_return result;
}

}  // namespace drav_storage
