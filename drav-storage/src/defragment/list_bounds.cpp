#include "drav_storage/defragment/list_bounds.h"

#include <string>
#include <vector>

#include "drav_storage/defragment/read_defragment.h"
#include "drav_storage/fragment/fragment_list.h"

namespace drav_storage::defragment {

namespace rt = drav_base::runtime;

namespace {

constexpr std::uint64_t kEntriesPerPiece = FRAGMENT_LIST_PIECE_SIZE / FRAGMENT_LIST_ENTRY_SIZE;

StorageError malformed(const std::string& what) {
    return StorageError::internal("malformed fragment list: " + what);
}

// The entries of one level: starting at `base`, strictly increasing, the last one below
// `base + span`; the span of each child no longer than `child_limit`. Gives the last entry.
Result<std::size_t, StorageError> check_level(const FragmentListView& entries, std::uint64_t base, std::uint64_t span,
                                              std::uint64_t child_limit) {
    const std::size_t n = entries.size();
    if (n == 0) {
        return Err(malformed("no entries"));
    }
    if (entries.offset(0) != base) {
        return Err(malformed("first offset " + std::to_string(entries.offset(0)) + " is not " + std::to_string(base)));
    }
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const std::uint64_t at = entries.offset(k);
        const std::uint64_t next = entries.offset(k + 1);
        if (next <= at) {
            return Err(StorageError::internal(
                "fragment list offset_content is not strictly increasing inside content window"));
        }
        if (next - at > child_limit) return Err(malformed("a child spans more than a list of its height holds"));
    }
    const std::uint64_t last = entries.offset(n - 1) - base;
    if (last >= span) {
        return Err(malformed("last offset " + std::to_string(entries.offset(n - 1)) + " is not below the size " +
                             std::to_string(base + span)));
    }
    if (span - last > child_limit) return Err(malformed("the last child spans more than a list of its height holds"));
    return n - 1;
}

// The header of the leaf at `address` when the local store holds it with its payload; nothing
// for a list, an absent record, a record whose payload is elsewhere or a store that cannot
// answer.
std::optional<Fragment> local_leaf_header(ImmutableStore& store, const drav_base::Context& partition,
                                          const drav_base::Address& address, const ReadOptions& options) {
    if (address.hash.is_zero()) return std::nullopt;
    auto found = store.query(partition, address, StoreMatch::MatchFull);
    if (!found && !options.local_isolation) found = store.query(partition, address, StoreMatch::MatchHash);
    if (!found || found.value().second == StoreMatch::MatchNone) return std::nullopt;
    const Fragment header = found.value().first;
    if ((header.flags & FLAG_FRAGMENTED) || !(header.flags & FLAG_PAYLOAD_LOCAL)) return std::nullopt;
    return header;
}

}  // namespace

std::uint64_t max_child_span(std::uint64_t height) {
    std::uint64_t span = FRAGMENT_SIZE_THRESHOLD;
    for (std::uint64_t h = 1; h < height; ++h) {
        if (__builtin_mul_overflow(span, kEntriesPerPiece, &span)) return UINT64_MAX;
    }
    return span;
}

rt::Task<Status<StorageError>> check_claimed_size(std::shared_ptr<ImmutableStore> store, drav_base::Context partition,
                                                  drav_base::Address address, read::LoadedFragment top,
                                                  ReadOptions options, std::shared_ptr<StorageSession> session) {
    options.decompressed = true;
    options.max_size.reset();
    // The chain of last children, from the top list down to the first leaf: the lists' heights
    // are known only once the leaf is reached, so the spans are checked on the way back.
    struct Level {
        SharedBytes bytes;
        std::uint64_t base = 0;
        std::uint64_t span = 0;
    };
    std::vector<Level> levels;
    levels.push_back({top.second, 0, top.first.size_content});
    for (;;) {
        if (levels.size() > DEFRAGMENT_MAX_DEPTH + 1)
            co_return Err(StorageError::internal("defragment recursion depth exceeded"));
        const Level& level = levels.back();
        if (level.bytes.size() < FRAGMENT_LIST_ENTRY_SIZE) {
            co_return Err(StorageError::internal("Defragmenting malformed fragment list, size " +
                                                 std::to_string(level.bytes.size()) + " is too small"));
        }
        const FragmentListView entries(level.bytes.span());
        // Structure first, with no bound on the spans; the bound follows from the height.
        auto checked = check_level(entries, level.base, level.span, UINT64_MAX);
        if (!checked) co_return Err(std::move(checked).error());
        const std::size_t last = checked.value();
        const std::uint64_t child_base = entries.offset(last);
        const std::uint64_t child_span = level.base + level.span - child_base;
        const drav_base::Address child_address(entries.hash(last), address.context);
        // A leaf the local store holds is judged by its header: its length is checked again
        // when it is read, and a leaf is never longer than one fragment, so a false header
        // cannot make the allocation larger than that. Lists are loaded, their entries matter.
        std::optional<Fragment> leaf_header = local_leaf_header(*store, partition, child_address, options);
        read::LoadedFragment child;
        if (leaf_header) {
            child.first = *leaf_header;
        } else {
            read::LoadResult loaded = co_await read::load_fragment(store, partition, child_address, options, session);
            if (!loaded) co_return Err(std::move(loaded).error());
            child = std::move(loaded).value();
        }
        if (!(child.first.flags & FLAG_FRAGMENTED)) {
            // Worded as the read of that leaf would word it.
            const std::uint64_t held = leaf_header ? leaf_header->size_content : child.second.size();
            if (held < child_span) {
                co_return Err(StorageError::internal("unexpected size: buffer " + std::to_string(held) +
                                                     " vs range end " + std::to_string(child_span)));
            }
            if (held != child_span) {
                co_return Err(StorageError::internal("leaf fragment content size " + std::to_string(held) +
                                                     " does not match expected " + std::to_string(child_span)));
            }
            break;
        }
        if (child.first.size_content != child_span) {
            co_return Err(StorageError::internal("fragment list size_content " +
                                                 std::to_string(child.first.size_content) + " does not match the span " +
                                                 std::to_string(child_span) + " its parent gives it"));
        }
        levels.push_back({std::move(child.second), child_base, child_span});
    }
    const std::uint64_t height = levels.size();
    for (std::uint64_t i = 0; i < height; ++i) {
        const Level& level = levels[i];
        auto checked = check_level(FragmentListView(level.bytes.span()), level.base, level.span,
                                   max_child_span(height - i));
        if (!checked) co_return Err(std::move(checked).error());
    }
    co_return Status<StorageError>{};
}

}  // namespace drav_storage::defragment
