#pragma once
// The deprecated name table of states written by old releases: the long names of the oldest
// node-block layout, in an open-addressing table of (key, offset) slots over a buffer of
// length-prefixed texts. It is read only to convert such blocks; nothing writes it.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_base/types/typed_bytes.h"
#include "drav_error_set/error_set.h"

namespace drav_revision::immutable {
class ContentRepository;
}

namespace drav_revision::nametable {

// The error of loading a table: internal only, its source the failed read.
using NameTableError = drav_error_set::ErrorSet<>;

// The stored record that names the table's two buffers (104 bytes).
struct NameTableState {
    std::uint8_t unread0[16];
    drav_base::Hash entries;
    std::uint8_t unread1[16];
    drav_base::Hash data;
    std::uint8_t unread2[8];
};
static_assert(sizeof(NameTableState) == 104);

// Read limits of the two buffers.
inline constexpr std::uint64_t NAME_TABLE_ENTRY_LIMIT = 26196523ull * 16;
inline constexpr std::uint64_t NAME_TABLE_DATA_LIMIT = 268435456ull;

class NameTable {
public:
    // An empty table: 3,943 empty slots and an empty data buffer.
    NameTable();
    // A table over stored buffers; the entry buffer is cut or zero-extended to its slot count.
    NameTable(drav_base::Bytes entries, drav_base::Bytes data);

    // The name under `key`; the empty text when nothing valid is found.
    std::string load(std::uint64_t key) const;
    std::uint64_t slot_count() const;
    std::uint64_t entry_bytes() const;

    // The slot count a stored entry buffer of `length` bytes stands for.
    static std::uint64_t slot_count_for(std::uint64_t length);

    // `NameTable::deserialize`: the table of the `NameTableState` at `hash`; the all-zero hash
    // gives the empty table without a read.
    static drav_base::runtime::Task<drav_base::Result<std::shared_ptr<NameTable>, NameTableError>> deserialize(
        std::shared_ptr<immutable::ContentRepository> repository, drav_base::Hash hash);

private:
    mutable std::shared_mutex lock_;
    drav_base::Bytes entries_;
    drav_base::Bytes data_;
};

}  // namespace drav_revision::nametable
