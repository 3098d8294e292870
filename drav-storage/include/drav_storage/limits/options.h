#pragma once
// The option records of every read and write of the content pipeline.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

namespace drav_storage {

// When set, a read that finds no record under the exact partition and address does not fall
// back to a record of the same hash. Starts false; nothing in the library sets it.
inline std::atomic<bool> LOCAL_ISOLATION{false};

struct ReadOptions {
    std::optional<std::uint64_t> max_size;
    bool local_isolation = LOCAL_ISOLATION.load();
    bool decompressed = true;
    bool verify = true;
    bool use_local = true;
    bool use_remote = true;
    bool cache_local = false;
    bool in_place = false;
    bool file_writes = false;
    bool sync = false;
    bool priority = false;
    // The executable bit a read written into a file gives it, set before the file takes its
    // target's place, so that no cut finds the new bytes there under the old mode (none: the
    // file keeps the mode it is made with).
    std::optional<bool> executable;

    static ReadOptions defaults() { return ReadOptions{}; }
};

struct WriteOptions {
    std::uint64_t fixed_size_chunk = 0;  // 0: content-defined chunking
    bool header_bit17 = false;
    bool keep_local = false;
    bool remote = false;
    bool copy_content = false;

    // Fixed-size chunks are never longer than one fragment.
    static WriteOptions with_fixed_size_chunk(WriteOptions options, std::uint64_t size) {
        options.fixed_size_chunk = std::min<std::uint64_t>(size, 262144);
        return options;
    }
    // The flag bits every header of the write carries.
    std::uint32_t header_flags() const {
        return (keep_local ? 0x10000u : 0u) | (header_bit17 ? 0x20000u : 0u);
    }
};

}  // namespace drav_storage
