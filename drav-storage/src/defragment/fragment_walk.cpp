#include "drav_storage/defragment/fragment_walk.h"

#include <exception>
#include <optional>

#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_storage/fragment/fragment_list.h"

namespace drav_storage::defragment {

namespace rt = drav_base::runtime;

namespace {

using LeafSender = rt::Sender<LeafReference>;
using LoadHandle = rt::JoinHandle<read::LoadResult>;

// What one walk carries from level to level. Besides the checks of each list, the walk
// follows the leaves across lists: each must start where the one before it ended and the
// last must end at the object's end, so that a tree whose lists disagree with each other
// cannot pass as a complete object with holes or overlaps.
struct WalkState {
    LoadInputs inputs;
    drav_base::Context context;
    LeafSender* leaves = nullptr;
    std::uint64_t next_offset = 0;
    bool receiver_gone = false;
};

Result<SharedBytes, StorageError> list_entries(const read::LoadedFragment& list) {
    if (list.second.size() < list.first.size_payload) return Err(StorageError::internal("insufficient buffer"));
    return drav_base::typed_bytes::to_aligned(list.second, 8);
}

rt::Task<Status<StorageError>> walk_leaf_level(WalkState& state, SharedBytes entries, std::uint64_t window_start,
                                               std::uint64_t size) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(window_start, size, &end))
        co_return Err(StorageError::internal("fragment list base_offset + total_content_size overflows u64"));
    const FragmentListView view(entries.span());
    const std::size_t n = view.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t here = view.offset(i);
        const std::uint64_t next = i + 1 < n ? view.offset(i + 1) : end;
        if (next < here)
            co_return Err(StorageError::internal(
                "fragment list offset_content is not strictly increasing inside content window"));
        if (next - here > FRAGMENT_SIZE_THRESHOLD)
            co_return Err(StorageError::internal("fragment list chunk size " + std::to_string(next - here) +
                                                 " exceeds FRAGMENT_SIZE_THRESHOLD " +
                                                 std::to_string(FRAGMENT_SIZE_THRESHOLD)));
        if (next == here) co_return Err(StorageError::internal("fragment list chunk has zero size"));
        if (!state.receiver_gone && here != state.next_offset)
            co_return Err(StorageError::internal("fragment lists do not cover the object contiguously: leaf at " +
                                                 std::to_string(here) + " where " +
                                                 std::to_string(state.next_offset) + " was expected"));
        // Sends are awaited from named locals: this compiler destroys temporaries of an
        // awaited expression twice.
        auto send = state.leaves->send(LeafReference{drav_base::Address(view.hash(i), state.context), here, next - here});
        const bool sent = co_await send;
        // Nobody takes leaves any more.
        if (!sent) {
            state.receiver_gone = true;
            co_return Status<StorageError>{};
        }
        state.next_offset = next;
    }
    co_return Status<StorageError>{};
}

rt::Task<Status<StorageError>> walk_fragment_level(WalkState& state, SharedBytes entries, std::uint64_t size,
                                                   std::uint64_t level);

// Walks one child list whose children are of the kind its parent's first grandchild showed.
rt::Task<Status<StorageError>> walk_child(WalkState& state, SharedBytes entries, std::uint64_t size, bool lists,
                                          std::uint64_t level) {
    if (lists) co_return co_await walk_fragment_level(state, std::move(entries), size, level + 1);
    const FragmentListView view(entries.span());
    const std::uint64_t start = view.empty() ? 0 : view.offset(0);
    co_return co_await walk_leaf_level(state, std::move(entries), start, size);
}

// Loads the children after the first ahead of the walk; at most 8 wait in the queue.
rt::Task<Status<StorageError>> prefetch_children(LoadInputs inputs, drav_base::Context context, SharedBytes rest,
                                                 rt::Sender<LoadHandle> queue) {
    const FragmentListView view(rest.span());
    for (std::size_t i = 0; i < view.size(); ++i) {
        LoadHandle handle =
            rt::spawn(rt::ObservedTask<read::LoadResult>(inputs.load(drav_base::Address(view.hash(i), context))));
        auto send = queue.send(std::move(handle));
        const bool queued = co_await send;
        if (!queued) break;
    }
    co_return Status<StorageError>{};
}

rt::Task<Status<StorageError>> walk_intermediate_level(WalkState& state, SharedBytes entries,
                                                       read::LoadedFragment first_child, std::uint64_t level) {
    auto first_entries = list_entries(first_child);
    if (!first_entries) co_return Err(std::move(first_entries).error());
    SharedBytes grandchildren = std::move(first_entries).value();
    const FragmentListView first_view(grandchildren.span());
    // The kind of the grandchildren cannot be learned from a child list without entries.
    if (first_view.empty()) co_return Err(StorageError::internal("fragment list names a child list without entries"));
    bool lists = false;
    {
        auto probe = co_await state.inputs.load(drav_base::Address(first_view.hash(0), state.context));
        if (!probe) co_return Err(std::move(probe).error());
        lists = (probe.value().first.flags & FLAG_FRAGMENTED) != 0;
    }

    const std::uint64_t first_size = first_child.first.size_content;
    first_child = read::LoadedFragment{};
    Status<StorageError> result = co_await walk_child(state, std::move(grandchildren), first_size, lists, level);
    const FragmentListView view(entries.span());
    if (!result || view.size() == 1) co_return result;

    auto [queue_sender, queue] = rt::bounded_channel<LoadHandle>(CHILD_QUEUE_CAPACITY);
    SharedBytes rest = entries.slice(FRAGMENT_LIST_ENTRY_SIZE, entries.size() - FRAGMENT_LIST_ENTRY_SIZE);
    entries = SharedBytes();
    auto prefetch = rt::spawn(
        rt::ObservedTask<Status<StorageError>>(prefetch_children(state.inputs, state.context, std::move(rest),
                                                                 std::move(queue_sender))));

    std::optional<StorageError> failure;
    while (auto handle = co_await queue.recv()) {
        std::optional<read::LoadResult> child;
        try {
            child.emplace(co_await *handle);
        } catch (const std::exception& e) {
            if (!failure)
                failure.emplace(StorageError::internal_with_context(drav_error_set::StringError{e.what()},
                                                                    "load task join"));
            continue;
        }
        if (!*child) {
            if (!failure) failure.emplace(std::move(*child).error());
            continue;
        }
        // After a failure the remaining children are still received and released.
        if (failure) continue;
        read::LoadedFragment loaded = std::move(*child).value();
        child.reset();
        auto child_entries = list_entries(loaded);
        if (!child_entries) {
            failure.emplace(std::move(child_entries).error());
            continue;
        }
        const std::uint64_t size = loaded.first.size_content;
        loaded = read::LoadedFragment{};
        Status<StorageError> walked =
            co_await walk_child(state, std::move(child_entries).value(), size, lists, level);
        if (!walked) failure.emplace(std::move(walked).error());
    }
    try {
        Status<StorageError> prefetched = co_await prefetch;
        if (!prefetched && !failure) failure.emplace(std::move(prefetched).error());
    } catch (const std::exception& e) {
        if (!failure)
            failure.emplace(
                StorageError::internal_with_context(drav_error_set::StringError{e.what()}, "stream queue join"));
    }
    if (failure) co_return Err(std::move(*failure));
    co_return Status<StorageError>{};
}

rt::Task<Status<StorageError>> walk_fragment_level(WalkState& state, SharedBytes entries, std::uint64_t size,
                                                   std::uint64_t level) {
    if (level > WALK_MAX_LEVEL)
        co_return Err(StorageError::internal("fragment tree recursion depth exceeded " +
                                             std::to_string(WALK_MAX_LEVEL)));
    const FragmentListView view(entries.span());
    if (view.empty()) co_return Status<StorageError>{};
    auto first = co_await state.inputs.load(drav_base::Address(view.hash(0), state.context));
    if (!first) co_return Err(std::move(first).error());
    read::LoadedFragment child = std::move(first).value();
    if (!(child.first.flags & FLAG_FRAGMENTED)) {
        // The probed leaf is released here and fetched again by the fetcher.
        child = read::LoadedFragment{};
        const std::uint64_t start = view.offset(0);
        co_return co_await walk_leaf_level(state, std::move(entries), start, size);
    }
    co_return co_await walk_intermediate_level(state, std::move(entries), std::move(child), level);
}

}  // namespace

rt::Task<Status<StorageError>> walk_fragment_tree(LoadInputs inputs, drav_base::Address address,
                                                  read::LoadedFragment top, rt::Sender<LeafReference> leaves) {
    auto top_entries = list_entries(top);
    if (!top_entries) co_return Err(std::move(top_entries).error());
    SharedBytes entries = std::move(top_entries).value();
    const std::uint64_t size = top.first.size_content;
    top = read::LoadedFragment{};
    const FragmentListView view(entries.span());
    const std::uint64_t start = view.empty() ? 0 : view.offset(0);

    WalkState state{std::move(inputs), address.context, &leaves, start, false};
    Status<StorageError> walked = co_await walk_fragment_level(state, std::move(entries), size, 0);
    if (!walked || state.receiver_gone) co_return walked;
    if (state.next_offset - start != size)
        co_return Err(StorageError::internal("fragment lists cover " + std::to_string(state.next_offset - start) +
                                             " bytes of an object of " + std::to_string(size)));
    co_return Status<StorageError>{};
}

}  // namespace drav_storage::defragment
