#include "drav_storage/chunking/write_fragmented.h"

#include <exception>
#include <vector>

#include "drav_base/runtime/compute_pool.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_storage/chunking/fastcdc.h"
#include "drav_storage/fragment/fragment_list.h"
#include "drav_storage/write/store_fragment.h"
#include "drav_storage/write/stored_fragment.h"

namespace drav_storage {

namespace rt = drav_base::runtime;

namespace {

// How far ahead one cut job cuts: about 32 chunks of the average length.
constexpr std::uint64_t CUT_AHEAD_BYTES = 2 * 1048576;

struct CutFailure {
    std::string text;
    std::string message() const { return text; }
};

// A chunk copied out of the content inside its own task, so that copies run in parallel.
rt::Task<StoredFragmentResult> copy_and_store_chunk(ContentView content, std::uint64_t index, std::uint64_t offset,
                                           Fragment header, drav_base::Context partition, drav_base::Context context,
                                           std::shared_ptr<ImmutableStore> store,
                                           std::shared_ptr<StorageSession> session,
                                           std::shared_ptr<WriteTracker> tracker, bool keep_local, bool hash_only) {
    SharedBytes bytes = content.take(offset, header.size_payload, true);
    content = ContentView();
    co_return co_await hash_and_store_fragment(std::move(bytes), index, offset, header, partition, context,
                                               std::move(store), std::move(session), std::move(tracker), keep_local,
                                               hash_only);
}

}  // namespace

rt::Task<Result<WriteResult, StorageError>> write_fragmented(WriteOptions options,
                                                             std::shared_ptr<ImmutableStore> store,
                                                             SharedBytes content, drav_base::Context partition,
                                                             drav_base::Context context,
                                                             std::shared_ptr<StorageSession> session,
                                                             std::shared_ptr<WriteTracker> tracker, bool hash_only) {
    return write_fragmented_view(options, std::move(store), ContentView::of(std::move(content)), partition, context,
                                 std::move(session), std::move(tracker), hash_only);
}

rt::Task<Result<WriteResult, StorageError>> write_fragmented_view(WriteOptions options,
                                                                  std::shared_ptr<ImmutableStore> store,
                                                                  ContentView content, drav_base::Context partition,
                                                                  drav_base::Context context,
                                                                  std::shared_ptr<StorageSession> session,
                                                                  std::shared_ptr<WriteTracker> tracker,
                                                                  bool hash_only) {
    const std::uint64_t total = content.size();
    const Fragment leaf_header{options.header_flags(), 0, 0};
    const bool copy = options.copy_content || !content.viewable();

    rt::JoinSet<StoredFragmentResult> chunks;
    std::uint64_t offset = 0;
    std::uint64_t index = 0;
    std::vector<std::uint64_t> cuts;  // chunk ends found ahead of `offset`, from `next_cut` on
    std::size_t next_cut = 0;
    while (offset < total) {
        std::uint64_t end;
        if (options.fixed_size_chunk != 0) {
            end = offset + std::min(total - offset, options.fixed_size_chunk);
        } else {
            if (next_cut == cuts.size()) {
                // Cuts run on the compute pool; the view keeps the content alive for the job
                // even when this call is abandoned. One job finds the cuts of the next
                // CUT_AHEAD_BYTES: a job that waited behind the compressions of earlier chunks
                // then hands over enough chunks to keep every compute thread busy.
                // The job is made outside the awaited expression: temporaries of an awaited
                // expression inside a try block are destroyed twice by this compiler.
                auto job = rt::compute_pool().spawn([view = content, offset] {
                    std::vector<std::uint64_t> ends;
                    const std::uint64_t stop = offset + CUT_AHEAD_BYTES;
                    for (std::uint64_t at = offset; at < view.size() && at < stop;) {
                        at += chunking::find_cut(chunking::CONTENT_CHUNK_SIZES, view.data() + at, view.size() - at);
                        ends.push_back(at);
                    }
                    return ends;
                });
                std::optional<std::vector<std::uint64_t>> found;
                try {
                    found = co_await std::move(job);
                } catch (const std::exception&) {
                    found.reset();
                }
                if (!found || found->empty())
                    co_return Err(StorageError::internal_with_context(
                        CutFailure{"the cut job ended without a result"}, "chunker task failed"));
                cuts = std::move(*found);
                next_cut = 0;
            }
            end = cuts[next_cut++];
        }
        const std::uint64_t length = end - offset;
        Fragment header{leaf_header.flags, static_cast<std::uint32_t>(length), length};

        if (offset == 0 && end == total) {
            // One chunk covers everything: a single leaf, no list.
            co_return co_await hash_and_store(content.take(0, length, copy), header, partition, context,
                                              std::move(store), std::move(session), std::move(tracker),
                                              options.keep_local, hash_only);
        }

        if (copy) {
            chunks.spawn(rt::ObservedTask<StoredFragmentResult>(copy_and_store_chunk(content, index, offset, header, partition,
                                                                            context, store, session, tracker,
                                                                            options.keep_local, hash_only)));
        } else {
            chunks.spawn(rt::ObservedTask<StoredFragmentResult>(
                hash_and_store_fragment(content.take(offset, length, false), index, offset, header, partition, context,
                                        store, session, tracker, options.keep_local, hash_only)));
        }
        offset = end;
        index += 1;
    }
    content = ContentView();

    ByteBuffer entries(index * FRAGMENT_LIST_ENTRY_SIZE);
    std::optional<StorageError> failure = co_await collect_stored_fragments(chunks, entries.data());
    if (failure) co_return Err(std::move(*failure));
    co_return co_await write_fragmentlist(std::move(store), partition, context, SharedBytes::from_buffer(std::move(entries)), total,
                                          options, hash_only, std::move(session), std::move(tracker));
}

}  // namespace drav_storage
