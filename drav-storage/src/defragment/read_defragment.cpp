#include "drav_storage/defragment/read_defragment.h"

#include <cstring>
#include <exception>

#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_storage/file/writable_mapping.h"
#include "drav_storage/fragment/fragment_list.h"
#include "drav_storage/read/load_fragment.h"
#include "first_failure.h"

namespace drav_storage::defragment {

namespace rt = drav_base::runtime;

namespace {

// Pieces this large have their pages made present in one call before they are filled.
constexpr std::uint64_t kPrepareFrom = 16384;

// Sub-reads of one list running at once. Without a bound a large object starts one load per
// leaf at the same time, holding the whole object twice over in fresh memory whose first
// touch costs more than the rest of the read; a window keeps the loaded buffers few and warm.
constexpr std::size_t kSubreadWindow = 128;

void file_finished(std::optional<rt::JoinHandle<void>>& finished, FirstFailure& failure) {
    try {
        finished->get();
    } catch (const std::exception& e) {
        failure.record_exception(e, "task failure");
    }
}

rt::Task<void> run_subread(SubreadRequest request, std::shared_ptr<FirstFailure> failure) {
    Status<StorageError> done = co_await read_defragment_subread(std::move(request));
    if (!done) failure->record(std::move(done).error());
}

}  // namespace

rt::Task<Status<StorageError>> read_defragment(std::shared_ptr<ImmutableStore> store, drav_base::Context partition,
                                               drav_base::Address list_address, read::LoadedFragment list,
                                               std::uint64_t start, std::uint64_t end, OutputBuffer output,
                                               ReadOptions options, std::uint64_t depth,
                                               std::shared_ptr<StorageSession> session) {
    if (depth > DEFRAGMENT_MAX_DEPTH) co_return Err(StorageError::internal("defragment recursion depth exceeded"));
    auto& [header, loaded] = list;
    if (loaded.size() < header.size_payload) co_return Err(StorageError::internal("insufficient buffer"));
    SharedBytes content = drav_base::typed_bytes::to_aligned(std::move(loaded), 8);
    if (content.size() < FRAGMENT_LIST_ENTRY_SIZE) {
        co_return Err(StorageError::internal("Defragmenting malformed fragment list, size " +
                                             std::to_string(content.size()) + " is too small"));
    }
    const FragmentListView entries(content.span());
    const std::size_t n = entries.size();

    const std::uint64_t base = entries.offset(0);
    std::uint64_t z = 0;
    if (__builtin_add_overflow(base, start, &z)) co_return Err(StorageError::internal("fragment offset overflow"));
    // Where the list's window ends: children are checked against the length it gives them.
    std::uint64_t list_end = 0;
    if (__builtin_add_overflow(base, header.size_content, &list_end))
        co_return Err(StorageError::internal("fragment offset overflow"));
    std::uint64_t len = end > start ? end - start : 0;
    if (output.size() < len) len = output.size();
    std::uint64_t z_end = 0;
    if (__builtin_add_overflow(z, len, &z_end)) co_return Err(StorageError::internal("fragment offset overflow"));

    // The entry the window starts in, and one past the last entry it reaches.
    std::size_t first = n - 1;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        if (entries.offset(k + 1) >= z) {
            first = k;
            break;
        }
    }
    std::size_t stop = first + 1;
    for (std::size_t k = n - 1; k > first; --k) {
        if (entries.offset(k) <= z_end) {
            stop = k + 1;
            break;
        }
    }
    if (len == 0) co_return Status<StorageError>{};

    // With offsets that do not increase, some bytes of the window would belong to no piece
    // and the region would hand out bytes nobody wrote.
    for (std::size_t k = first; k + 1 < stop; ++k) {
        if (entries.offset(k + 1) <= entries.offset(k)) {
            co_return Err(StorageError::internal(
                "fragment list offset_content is not strictly increasing inside content window"));
        }
    }

    auto failure = std::make_shared<FirstFailure>();
    rt::JoinSet<void> subreads;
    std::uint64_t remaining = len;
    // Pieces are cut from the back, so the last candidate's piece is the region's tail.
    for (std::size_t k = stop; k-- > first;) {
        const std::uint64_t o = entries.offset(k);
        if (z + remaining < o) break;
        const std::uint64_t reach = z + remaining - o;
        const std::uint64_t take = std::min(reach, remaining);
        if (take == 0) continue;  // a child that starts where the window ends adds nothing
        while (subreads.size() >= kSubreadWindow) {
            auto finished = co_await subreads.join_next();
            file_finished(finished, *failure);
        }
        if (failure->failed()) break;
        OutputBuffer piece = output.split_back(take);
        const std::uint64_t child_start = reach > remaining ? z - o : 0;
        const std::uint64_t span = (k + 1 < n ? entries.offset(k + 1) : list_end) - o;
        SubreadRequest request{store,
                               partition,
                               drav_base::Address(entries.hash(k), list_address.context),
                               child_start,
                               child_start + take,
                               span,
                               std::move(piece),
                               options,
                               depth + 1,
                               session};
        subreads.spawn(rt::ObservedTask<void>(run_subread(std::move(request), failure)));
        if (failure->failed()) break;
        remaining -= take;
        if (remaining == 0) break;
    }
    content = SharedBytes();
    output = OutputBuffer();

    while (auto finished = co_await subreads.join_next()) file_finished(finished, *failure);
    if (auto first_failure = failure->take()) co_return Err(std::move(*first_failure));
    co_return Status<StorageError>{};
}

rt::Task<Status<StorageError>> read_defragment_subread(SubreadRequest request) {
    // A leaf wanted whole and held locally is decoded and checked straight in its piece: no
    // buffer of its own to fill, clear and copy out of. Anything else (a list, a part of a
    // leaf, a fragment to fetch or repair) is read the ordinary way, which then writes the
    // whole piece again.
    if (request.start == 0 && request.end == request.span && request.piece.size() >= request.span) {
        const std::uint64_t length = request.span;
        std::uint8_t* target = request.piece.data();
        const read::Placement place = [target, length](std::uint64_t size_content) -> std::span<std::uint8_t> {
            if (size_content != length) return {};
            if (length >= kPrepareFrom) prepare_write(target, length);
            return {target, static_cast<std::size_t>(length)};
        };
        if (read::load_local_into_now(*request.store, request.partition, request.address, request.options, place))
            co_return Status<StorageError>{};
    }
    read::LoadResult loaded =
        co_await read::load_fragment(request.store, request.partition, request.address, request.options, request.session);
    if (!loaded) co_return Err(std::move(loaded).error());
    read::LoadedFragment child = std::move(loaded).value();
    if (child.first.flags & FLAG_FRAGMENTED) {
        if (child.first.size_content != request.span) {
            co_return Err(StorageError::internal("fragment list size_content " +
                                                 std::to_string(child.first.size_content) +
                                                 " does not match the span " + std::to_string(request.span) +
                                                 " its parent gives it"));
        }
        co_return co_await read_defragment(std::move(request.store), request.partition, request.address,
                                           std::move(child), request.start, request.end, std::move(request.piece),
                                           request.options, request.depth, std::move(request.session));
    }
    const SharedBytes& content = child.second;
    if (content.size() < request.end) {
        co_return Err(StorageError::internal("unexpected size: buffer " + std::to_string(content.size()) +
                                             " vs range end " + std::to_string(request.end)));
    }
    if (content.size() != request.span) {
        co_return Err(StorageError::internal("leaf fragment content size " + std::to_string(content.size()) +
                                             " does not match expected " + std::to_string(request.span)));
    }
    const std::uint64_t length = request.end - request.start;
    if (request.piece.size() < length) {
        co_return Err(StorageError::internal("unexpected size: target " + std::to_string(request.piece.size()) +
                                             " vs range " + std::to_string(length)));
    }
    if (length >= kPrepareFrom) prepare_write(request.piece.data(), length);
    std::memcpy(request.piece.data(), content.data() + request.start, length);
    co_return Status<StorageError>{};
}

}  // namespace drav_storage::defragment
