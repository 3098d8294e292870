/*
 * Reads one immutable object by address and delivers it as bytes, into a caller's buffer, into a
 * file or as a stream. Most readers pair the repository's local store with a session from
 * resolve_session, leave the loading to the storage layer and turn its errors into ImmutableError
 * through forwarded. The place_local pair uses the local store alone; read_placed tries that first
 * and falls back on read. The last two functions load no content and answer from the store's
 * record of the address.
 */
#include "drav_revision/immutable/read.h"

#include "drav_revision/immutable/session.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_storage/compression/compress.h"
#include "drav_storage/local/immutable_entry.h"
#include "drav_storage/compression/pool.h"
#include "drav_storage/defragment/list_bounds.h"
#include "drav_storage/defragment/read_defragment.h"
#include "drav_storage/read/load_fragment.h"

namespace drav_revision::immutable {

namespace rt = drav_base::runtime;
using drav_storage::StorageError;

namespace {

constexpr std::string_view kReading = "reading immutable data";

// The default argument is evaluated where forwarded is called, so the recorded location is that of
// the failing reader and not this helper.
template <class T>
drav_base::Result<T, ImmutableError> forwarded(drav_base::Result<T, StorageError>&& result,
                                               std::source_location where = std::source_location::current()) {
    return drav_error_set::forward<ImmutableError>(std::move(result), kReading, where);
}

StorageError unexpected_size(const char* what, std::uint64_t slice, std::uint64_t other) {
    return StorageError::internal("unexpected size: slice " + std::to_string(slice) + " vs " + what + " " +
                                  std::to_string(other));
}

// The checks and the copy of read_into, in the storage layer's terms.
rt::Task<drav_storage::Status<StorageError>> fill(ReadOptions options, std::shared_ptr<ContentRepository> repository,
                                                  std::span<std::uint8_t> buffer, drav_base::Address address) {
    // The buffer is written only by the final copy of each branch, after the last check, so any
    // error return leaves it untouched.
    auto store = repository->immutable_store();
    auto session = resolve_session(repository);
    // Asks for the record as stored, so that the header's flags can choose between the three
    // branches below. options is this coroutine's own copy.
    options.decompressed = false;
    auto loading = drav_storage::read::load_fragment(store, repository->id(), address, options, session);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return drav_base::Err(std::move(loaded).error());
    auto [header, payload] = std::move(loaded).value();
    // The limit is inclusive and tested on the header's claim, before memory is allocated or
    // anything is decompressed: with a maximum of 1000, a size_content of 1000 passes and 1001 is
    // Oversized.
    if (options.max_size && header.size_content > *options.max_size) {
        co_return drav_base::Err(StorageError(kinds::Oversized{
            "fragment size_content " + std::to_string(header.size_content) + " exceeds caller-supplied max " +
            std::to_string(*options.max_size)}));
    }
    // Comes before the length comparison, so an empty object succeeds with a buffer of any length
    // and leaves it as it was.
    if (header.size_content == 0) co_return drav_storage::Status<StorageError>{};
    // The buffer must fit exactly. Ten bytes offered for an object of twelve fail with "slice 10
    // vs range 12"; there is no partial fill.
    if (buffer.size() != header.size_content) co_return drav_base::Err(unexpected_size("range", buffer.size(), header.size_content));

    // Tested before compression, so a record carrying both flags is treated as a list.
    if (header.flags & drav_storage::FLAG_FRAGMENTED) {
        // The pieces of a list are always read as content.
        options.decompressed = true;
        // The claimed size is checked against the list before that many bytes are allocated. The
        // payload is not moved here because read_defragment needs it afterwards.
        auto bounding = drav_storage::defragment::check_claimed_size(store, repository->id(), address,
                                                                     {header, payload}, options, session);
        if (auto bounded = co_await std::move(bounding); !bounded) co_return drav_base::Err(std::move(bounded).error());
        auto allocated = drav_storage::defragment::OutputBuffer::try_allocate(buffer.size());
        if (!allocated) {
            // Running out of memory is reported as an error of this one read, in the same kind as
            // a breached size limit.
            co_return drav_base::Err(StorageError(
                kinds::Oversized{"no memory for an object of " + std::to_string(buffer.size()) + " bytes"}));
        }
        auto region = std::move(*allocated);
        // The handle has to be taken before region is moved into read_defragment; it is the way
        // back to the finished bytes.
        auto whole = region.owner_handle();
        auto reassembling = drav_storage::defragment::read_defragment(
            store, repository->id(), address, {header, std::move(payload)}, 0, buffer.size(), std::move(region),
            options, 0, session);
        auto reassembled = co_await std::move(reassembling);
        if (!reassembled) co_return drav_base::Err(std::move(reassembled).error());
        // Reclaimed only after the reassembly has been awaited and has succeeded, when the output
        // is complete.
        auto bytes = std::move(whole).reclaim(buffer.size());
        if (!bytes) co_return drav_base::Err(StorageError::internal("failed to reclaim buffer after defragmenting"));
        if (bytes->size() != buffer.size()) co_return drav_base::Err(unexpected_size("content", buffer.size(), bytes->size()));
        std::memcpy(buffer.data(), bytes->data(), buffer.size());
        co_return drav_storage::Status<StorageError>{};
    }
    if (drav_storage::is_compressed(header)) {
        auto decoding = drav_storage::pool::decompress_async(header, std::move(payload));
        auto decoded = co_await std::move(decoding);
        if (!decoded) {
            co_return drav_base::Err(drav_error_set::forward_error<StorageError>(
                std::move(decoded).error(),
                drav_error_set::Location::at(std::source_location::current(), "decompress failed")));
        }
        const auto& content = decoded.value().second;
        // size_content was only the header's claim. The copy takes buffer.size() bytes, so the
        // real decoded length must match or it would read past the end of content.
        if (content.size() != buffer.size()) co_return drav_base::Err(unexpected_size("decompressed", buffer.size(), content.size()));
        std::memcpy(buffer.data(), content.data(), buffer.size());
        co_return drav_storage::Status<StorageError>{};
    }
    // The same guard for a payload stored plain: its real length may disagree with the header.
    if (payload.size() != buffer.size()) co_return drav_base::Err(unexpected_size("buffer", buffer.size(), payload.size()));
    std::memcpy(buffer.data(), payload.data(), buffer.size());
    co_return drav_storage::Status<StorageError>{};
}

}  // namespace

// Turns the repository's settings into read options. disable_cache is inverted into cache_local,
// and sync needs an execution context: where none exists it stays false instead of failing.
ReadOptions read_options_from_repository(const ContentRepository& repository) {
    const RepositoryRuntimeSettings settings = repository.runtime_settings();
    ReadOptions options;
    options.cache_local = !settings.disable_cache;
    options.in_place = settings.direct_file_write;
    options.file_writes = settings.direct_file_io;
    auto context = interface::try_execution_context();
    options.sync = context && context->options().post_command_flush != 0;
    return options;
}

// Content is decompressed whatever the caller set in options. Callers here that want the whole
// object pass nullopt as the window.
rt::Task<drav_base::Result<SharedBytes, ImmutableError>> read(std::optional<drav_storage::read::ByteRange> window,
                                                              ReadOptions options,
                                                              std::shared_ptr<ContentRepository> repository,
                                                              drav_base::Address address) {
    // Opens no connection yet: the session connects when the storage layer first makes a request
    // through it.
    auto session = resolve_session(repository);
    options.decompressed = true;
    auto reading = drav_storage::read::read(repository->immutable_store(), repository->id(), address, options,
                                            std::move(session), window);
    co_return forwarded(co_await std::move(reading));
}

rt::Task<bool> place_local(const ReadOptions& options, const ContentRepository& repository, drav_base::Address address,
                           const drav_storage::read::Placement& place) {
    return drav_storage::read::load_local_into(repository.immutable_store(), repository.id(), address, options, place);
}

// Counterpart of place_local that gives its answer directly instead of through a task. The local
// shared_ptr keeps the store alive while it is used by reference.
bool place_local_now(const ReadOptions& options, const ContentRepository& repository, const drav_base::Address& address,
                     const drav_storage::read::Placement& place) {
    const std::shared_ptr<drav_storage::ImmutableStore> store = repository.immutable_store();
    return drav_storage::read::load_local_into_now(*store, repository.id(), address, options, place);
}

// Has three outcomes: an empty optional means the content was placed from the local store, bytes
// mean it was not and the caller has to put them in place itself, and an error means the fallback
// read failed.
rt::Task<drav_base::Result<std::optional<SharedBytes>, ImmutableError>> read_placed(
    ReadOptions options, std::shared_ptr<ContentRepository> repository, drav_base::Address address,
    drav_storage::read::Placement place) {
    using R = drav_base::Result<std::optional<SharedBytes>, ImmutableError>;
    auto placing = place_local(options, *repository, address, place);
    if (co_await std::move(placing)) co_return R(std::optional<SharedBytes>());
    // The repository is given up only now, because place_local was handed a reference to it and
    // its task has ended.
    auto reading = read(std::nullopt, options, std::move(repository), address);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return R(drav_base::Err(std::move(bytes).error()));
    co_return R(std::optional<SharedBytes>(std::move(bytes).value()));
}

rt::Task<drav_base::Result<std::string, ImmutableError>> read_whole(std::shared_ptr<ContentRepository> repository,
                                                                  drav_base::Address address, std::uint64_t size) {
    using R = drav_base::Result<std::string, ImmutableError>;
    // A size of zero is answered without looking up the address.
    if (size == 0) co_return R(std::string());
    ReadOptions options = read_options_from_repository(*repository);
    // size serves as an upper limit for the read; the length of the returned string is that of the
    // content and is not compared with size here.
    options.max_size = size;
    auto reading = read(std::nullopt, options, std::move(repository), address);
    auto read_bytes = co_await std::move(reading);
    if (!read_bytes) co_return R(drav_base::Err(std::move(read_bytes).error()));
    co_return R(std::string(reinterpret_cast<const char*>(read_bytes.value().data()), read_bytes.value().size()));
}

// The span does not own its memory, so the caller must keep the buffer alive until the task has
// finished.
rt::Task<drav_base::Result<void, ImmutableError>> read_into(ReadOptions options,
                                                            std::shared_ptr<ContentRepository> repository,
                                                            std::span<std::uint8_t> buffer,
                                                            drav_base::Address address) {
    auto filling = fill(options, std::move(repository), buffer, address);
    co_return forwarded(co_await std::move(filling));
}

// Unlike read, this passes options on as given, including decompressed.
rt::Task<drav_base::Result<drav_storage::read::FileReadResult, ImmutableError>> read_into_file(
    ReadOptions options, std::shared_ptr<ContentRepository> repository, std::filesystem::path path,
    drav_base::Address address, std::optional<drav_storage::defragment::ReusableFile> reuse) {
    auto session = resolve_session(repository);
    auto writing = drav_storage::read::read_into_file(repository->immutable_store(), repository->id(), address,
                                                      options, std::move(session), std::move(path), ".~dravtemp",
                                                      std::move(reuse));
    co_return forwarded(co_await std::move(writing));
}

rt::Task<drav_base::Result<void, ImmutableError>> read_stream(
    ReadOptions options, std::shared_ptr<ContentRepository> repository,
    rt::Sender<drav_storage::read::StreamItem> sender, drav_base::Address address) {
    auto session = resolve_session(repository);
    auto streaming = drav_storage::read::read_stream(repository->immutable_store(), repository->id(), address,
                                                     options, std::move(session), std::move(sender));
    co_return forwarded(co_await std::move(streaming));
}

// True only if the record says its payload is held locally; a failed query counts as no.
bool is_stored_local(const ContentRepository& repository, const drav_base::Address& address) {
    auto found = repository.immutable_store()->query(repository.id(), address, drav_storage::StoreMatch::MatchHash);
    return found && (found.value().first.flags & drav_storage::FLAG_PAYLOAD_LOCAL) != 0;
}

bool is_known(const ContentRepository& repository, const drav_base::Address& address) {
    // The store's answer for a record it does not know is an empty entry that matched nothing.
    auto found = repository.immutable_store()->query(repository.id(), address, drav_storage::StoreMatch::MatchHash);
    // A record without a local payload still counts as known, which is where this differs from
    // is_stored_local. An obliterated record does not.
    return found && found.value().second != drav_storage::StoreMatch::MatchNone &&
           (found.value().first.flags & drav_storage::local::flag::obliterated) == 0;
}

}  // namespace drav_revision::immutable
