#pragma once
// Reading a stored object into a file. Unless the options ask to write in place, the object
// is written under a temporary name beside the target and renamed over it at the end, so the
// target never holds a partly written object: after a failure it is the old file (or absent)
// and the temporary file is removed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "drav_base/runtime/task.h"
#include "drav_storage/defragment/reused_leaves.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/read/load_fragment.h"

namespace drav_storage::read {

// What the file system says of a file just written.
struct FileMetadata {
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // type and permission bits
    std::int64_t accessed_ns = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
};

// The header of the object's first fragment, and the written file's metadata for an object of
// one fragment.
using FileReadResult = std::pair<Fragment, std::optional<FileMetadata>>;

// With `reuse`, an object of several fragments written through positioned writes (not in
// place) takes the leaves it shares with the old version in `reuse.file` from that file.
drav_base::runtime::Task<Result<FileReadResult, StorageError>> read_into_file(
    std::shared_ptr<ImmutableStore> store, drav_base::Context partition, drav_base::Address address,
    ReadOptions options, std::shared_ptr<StorageSession> session, std::filesystem::path path, std::string suffix,
    std::optional<defragment::ReusableFile> reuse = std::nullopt);

// The target's name with the suffix appended to its extension: "a.txt" -> "a.txt.~dravtemp",
// "Makefile" -> "Makefile..~dravtemp"; in the target's directory. A name that would pass 255
// bytes so is cut short, at a character boundary, and followed by "-", eight hexadecimal
// digits of a digest of the whole name and the suffix, 255 bytes at most in all.
std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view suffix);

// Whether a file name is one `temporary_path` gives some target with this suffix (a shortened
// one as well, which no longer names its target): a name that
// merely ends in the suffix ("notes.~dravtemp", whose target would be "notes..~dravtemp") or
// differs from it in letter case is not.
bool is_temporary_name(std::string_view name, std::string_view suffix);

// An I/O failure as its text, so that a lost background task can be told as well. It is the
// cause of every failure of the written file itself (opening, sizing, writing, flushing or
// renaming it), and of nothing else: a caller tells by it a write that failed from an object
// that could not be had.
struct IoFailure {
    std::string text;
    std::error_code code;  // none when the failure was not a system call's
    std::string message() const { return text; }
    static IoFailure of(const std::error_code& error) { return IoFailure{error.message(), error}; }
};

// The failure of the written file that `error` (of any error set the read's failure was
// forwarded into) holds as its cause, when it holds one.
template <class Set>
const IoFailure* file_failure(const Set& error) {
    const auto* internal = error.template get<drav_error_set::Internal>();
    if (!internal) return nullptr;
    const auto* boxed = dynamic_cast<const drav_error_set::Boxed<IoFailure>*>(internal->inner.source.get());
    return boxed ? &boxed->value : nullptr;
}

// Writes the whole file (created or truncated) on the blocking pool, synced on request.
drav_base::runtime::Task<Result<FileMetadata, IoFailure>> write_all_to_file(std::filesystem::path path,
                                                                             SharedBytes bytes, bool sync);

// Opens the file for reading and writing (created when missing, never truncated) and sets
// its length to `size`, on the blocking pool.
drav_base::runtime::Task<Result<local::File, IoFailure>> open_file_write(std::filesystem::path path,
                                                                          std::uint64_t size);

}  // namespace drav_storage::read
