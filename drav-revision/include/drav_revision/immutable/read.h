#pragma once
// Reads of stored content by address for the revision layer: bound to the repository's
// immutable store and to a storage session of its remote opened only when needed, with the
// read options the repository and the calling operation choose. Every storage failure
// arrives as an ImmutableError carrying "reading immutable data".
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/task.h"
#include "drav_revision/immutable/content_repository.h"
#include "drav_revision/immutable/immutable_error.h"
#include "drav_storage/limits/options.h"
#include "drav_storage/read/read_into_file.h"
#include "drav_storage/read/read_object.h"

namespace drav_revision::immutable {

using drav_storage::ReadOptions;
using drav_storage::SharedBytes;

// The defaults, then: fetched fragments kept locally unless the repository disables its cache,
// the file-writing choices of the repository, files synced when the call asks for a flush.
ReadOptions read_options_from_repository(const ContentRepository& repository);

// The content at `address`, or the window of it (cut at the content's end), as one buffer.
drav_base::runtime::Task<drav_base::Result<SharedBytes, ImmutableError>> read(
    std::optional<drav_storage::read::ByteRange> window, ReadOptions options,
    std::shared_ptr<ContentRepository> repository, drav_base::Address address);

// The whole content of a file of `size` bytes, as it is stored: nothing is read for an empty
// file, and a stored object claiming more than `size` is refused before it is read.
drav_base::runtime::Task<drav_base::Result<std::string, ImmutableError>> read_whole(
    std::shared_ptr<ContentRepository> repository, drav_base::Address address, std::uint64_t size);

// Fills `buffer`, which must be exactly as long as the content (or the content empty); the
// buffer is written only once every check has passed.
drav_base::runtime::Task<drav_base::Result<void, ImmutableError>> read_into(ReadOptions options,
                                                                            std::shared_ptr<ContentRepository> repository,
                                                                            std::span<std::uint8_t> buffer,
                                                                            drav_base::Address address);

// The content at `address` decoded and checked straight into the place `place` gives for its
// length, when the local store holds it whole: true then. False when it does not, or when
// `place` has no place for its length; nothing is fetched.
drav_base::runtime::Task<bool> place_local(const ReadOptions& options, const ContentRepository& repository,
                                           drav_base::Address address, const drav_storage::read::Placement& place);

// The same at once, on the caller's thread; false also while a store of the address is in
// flight (which `place_local` waits for).
bool place_local_now(const ReadOptions& options, const ContentRepository& repository, const drav_base::Address& address,
                     const drav_storage::read::Placement& place);

// The content at `address` decoded and checked straight into the place `place` gives for its
// length, when the local store holds it whole: nothing then. Otherwise, or when `place` has no
// place for its length, the content as one buffer, read as `read` reads it.
drav_base::runtime::Task<drav_base::Result<std::optional<SharedBytes>, ImmutableError>> read_placed(
    ReadOptions options, std::shared_ptr<ContentRepository> repository, drav_base::Address address,
    drav_storage::read::Placement place);

// Writes the content to the file at `path` (through a temporary file ".~dravtemp" unless the
// options write in place). `reuse`: an earlier version on disk whose shared fragments are
// copied from it rather than read from the store.
drav_base::runtime::Task<drav_base::Result<drav_storage::read::FileReadResult, ImmutableError>> read_into_file(
    ReadOptions options, std::shared_ptr<ContentRepository> repository, std::filesystem::path path,
    drav_base::Address address, std::optional<drav_storage::defragment::ReusableFile> reuse = std::nullopt);

// Feeds the content, fragment by fragment, into the caller's channel; a failure of a stream
// already under way arrives as the channel's last item.
drav_base::runtime::Task<drav_base::Result<void, ImmutableError>> read_stream(
    ReadOptions options, std::shared_ptr<ContentRepository> repository,
    drav_base::runtime::Sender<drav_storage::read::StreamItem> sender, drav_base::Address address);

// Whether the local store holds the payload of a record of this hash. Never fails: a store
// that cannot answer counts as not holding it.
bool is_stored_local(const ContentRepository& repository, const drav_base::Address& address);

// Whether the local store has an entry for a record of this hash, its payload held here or only
// by the remote (a clone fetches such records when they are read). An obliterated entry, or a
// store that cannot answer, counts as none.
bool is_known(const ContentRepository& repository, const drav_base::Address& address);

// Fixed-layout records and blocks read themselves as exact byte images of their size. An
// all-zero hash reads as the all-zero record without touching any store; empty content gives
// the all-zero record; longer content is Oversized and shorter content an internal error.
template <class Record>
    requires std::is_trivially_copyable_v<Record>
drav_base::runtime::Task<drav_base::Result<Record, ImmutableError>> read_from_immutable(
    ReadOptions options, std::shared_ptr<ContentRepository> repository, drav_base::Address address) {
    Record record{};
    std::memset(&record, 0, sizeof record);
    if (address.hash.is_zero()) co_return record;
    options.max_size = sizeof(Record);
    std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(&record), sizeof record);
    auto filled = read_into(options, std::move(repository), bytes, address);
    auto done = co_await std::move(filled);
    if (!done) co_return drav_base::Err(std::move(done).error());
    co_return record;
}

// The same for blocks, read into a zero-filled heap buffer of their size with the repository's
// options, `cache` deciding whether fetched fragments are kept, fetched with priority.
template <class Block>
    requires std::is_trivially_copyable_v<Block>
drav_base::runtime::Task<drav_base::Result<std::unique_ptr<Block>, ImmutableError>> read_box_from_immutable(
    std::shared_ptr<ContentRepository> repository, drav_base::Address address, bool cache) {
    auto block = std::make_unique<Block>();
    std::memset(static_cast<void*>(block.get()), 0, sizeof(Block));
    ReadOptions options = read_options_from_repository(*repository);
    options.cache_local = cache;
    options.priority = true;
    options.max_size = sizeof(Block);
    std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(block.get()), sizeof(Block));
    auto filled = read_into(options, std::move(repository), bytes, address);
    auto done = co_await std::move(filled);
    if (!done) co_return drav_base::Err(std::move(done).error());
    co_return std::move(block);
}

}  // namespace drav_revision::immutable
