/*
 * Stores a fragment list of any length under a single address. A list that fits in one fragment is
 * stored directly; a longer one is cut into pieces that are stored concurrently, and their entries
 * form a shorter list that goes through the same function again. The result is a tree whose inner
 * nodes all carry FLAG_FRAGMENTED, by which a reader tells a list from a leaf.
 */
#include "drav_storage/fragment/fragment_list.h"

#include <vector>

#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_storage/compression/compress.h"
#include "drav_storage/write/store_fragment.h"
#include "drav_storage/write/stored_fragment.h"

namespace drav_storage {

namespace rt = drav_base::runtime;

rt::Task<Result<WriteResult, StorageError>> write_fragmentlist(std::shared_ptr<ImmutableStore> store,
                                                               drav_base::Context partition,
                                                               drav_base::Context context, SharedBytes list,
                                                               std::uint64_t covered, WriteOptions options,
                                                               bool hash_only,
                                                               std::shared_ptr<StorageSession> session,
                                                               std::shared_ptr<WriteTracker> tracker) {
    const std::uint32_t flags = FLAG_FRAGMENTED | options.header_flags();
    const std::size_t n = list.size();

    if (n <= FRAGMENT_SIZE_THRESHOLD) {
        // The header holds two sizes: the bytes of the list itself and the bytes of content it
        // stands for.
        Fragment header{flags, static_cast<std::uint32_t>(n), covered};
        co_return co_await hash_and_store(std::move(list), header, partition, context, std::move(store),
                                          std::move(session), std::move(tracker), options.keep_local, hash_only);
    }

    rt::JoinSet<StoredFragmentResult> pieces;
    std::uint64_t index = 0;
    std::uint64_t offset = 0;
    for (std::size_t start = 0; start < n;) {
        // The piece size has to be a whole number of entries, because an entry is read at each
        // cut.
        const std::size_t length = std::min(n - start, FRAGMENT_LIST_PIECE_SIZE);
        const std::uint64_t first = FragmentListEntry::read_from(list.data() + start).offset_content;
        // A piece covers the content up to the first entry of the next one, and the last piece up
        // to covered. With covered 1000 and pieces starting at 0 and 600, the spans are 600 and
        // 400.
        const std::uint64_t next = start + length < n
                                       ? FragmentListEntry::read_from(list.data() + start + length).offset_content
                                       : covered;
        Fragment header{flags, static_cast<std::uint32_t>(length), next - first};
        pieces.spawn(rt::ObservedTask<StoredFragmentResult>(
            hash_and_store_fragment(list.slice(start, length), index, offset, header, partition, context, store,
                                    session, tracker, options.keep_local, hash_only)));
        offset += next - first;
        index += 1;
        start += length;
    }
    list = SharedBytes();

    // One entry for each piece, index having ended as their count.
    ByteBuffer upper(index * FRAGMENT_LIST_ENTRY_SIZE);
    std::optional<StorageError> failure = co_await collect_stored_fragments(pieces, upper.data());
    if (failure) co_return Err(std::move(*failure));
    // The upper list covers the same content with fewer entries, so the recursion ends once it
    // fits in one fragment.
    co_return co_await write_fragmentlist(std::move(store), partition, context, SharedBytes::from_buffer(std::move(upper)),
                                          covered, options, hash_only, std::move(session), std::move(tracker));
}

}  // namespace drav_storage
