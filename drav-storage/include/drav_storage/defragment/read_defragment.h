#pragma once
// Reassembles a window of a fragmented object into one region of memory: every child of the
// list that overlaps the window is loaded in a task of its own and writes its part into its
// own piece of the region; a child that is itself a list is reassembled the same way one
// level further down, to a depth of 16.
#include <cstdint>
#include <memory>

#include "drav_base/runtime/task.h"
#include "drav_storage/defragment/output_buffer.h"
#include "drav_storage/read/load_fragment.h"

namespace drav_storage::defragment {

inline constexpr std::uint64_t DEFRAGMENT_MAX_DEPTH = 16;

// Writes the bytes [start, end) of what the list covers (counted from its first entry's
// offset) into `output`, cutting the window at the region's length. Returns once every task
// it started has ended.
drav_base::runtime::Task<Status<StorageError>> read_defragment(
    std::shared_ptr<ImmutableStore> store, drav_base::Context partition, drav_base::Address list_address,
    read::LoadedFragment list, std::uint64_t start, std::uint64_t end, OutputBuffer output, ReadOptions options,
    std::uint64_t depth, std::shared_ptr<StorageSession> session);

// One child's part: the bytes [start, end) of the child at `address`, written into `piece`.
// `span` is the child's whole length as its list gives it (to the next entry, or to the list's
// end), which the child's own length must equal.
struct SubreadRequest {
    std::shared_ptr<ImmutableStore> store;
    drav_base::Context partition;
    drav_base::Address address;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t span = 0;
    OutputBuffer piece;
    ReadOptions options;
    std::uint64_t depth = 0;
    std::shared_ptr<StorageSession> session;
};

drav_base::runtime::Task<Status<StorageError>> read_defragment_subread(SubreadRequest request);

}  // namespace drav_storage::defragment
