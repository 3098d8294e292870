#include "drav_storage/read/read_into_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>

#include "drav_base/runtime/runtime.h"
#include "drav_storage/defragment/list_bounds.h"
#include "drav_storage/defragment/pipeline.h"
#include "drav_storage/file/writable_mapping.h"
#include "drav_storage/limits/concurrency.h"

namespace drav_storage::read {

namespace rt = drav_base::runtime;

namespace {

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

Result<FileMetadata, IoFailure> metadata_of(const local::File& file) {
    struct stat st {};
    if (fstat(file.fd(), &st) != 0) return Err(IoFailure::of(std::error_code(errno, std::system_category())));
    return FileMetadata{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint32_t>(st.st_mode),
                        nanoseconds(st.st_atim), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// The whole content written as `file` (created or truncated), synced on request; when `target`
// is given, the file is then renamed over it, with the executable bit `executable` given
// before. The metadata is read from the open file last.
Result<FileMetadata, IoFailure> write_whole_file(const std::filesystem::path& file, const SharedBytes& bytes, bool sync,
                                                 const std::filesystem::path* target,
                                                 std::optional<bool> executable = std::nullopt) {
    std::error_code error;
    local::File opened = local::File::open(file, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, error);
    if (error) return Err(IoFailure::of(error));
    if (target && executable && (error = opened.set_executable(*executable))) return Err(IoFailure::of(error));
    if ((error = opened.write_all(bytes.data(), bytes.size()))) return Err(IoFailure::of(error));
    if (sync && (error = opened.sync())) return Err(IoFailure::of(error));
    if (target && (error = local::rename_path(file, *target))) return Err(IoFailure::of(error));
    return metadata_of(opened);
}

// Runs one file step on the blocking pool; a lost task reads as the I/O failure `lost` names.
template <class T, class Step, class Lost>
rt::Task<Result<T, IoFailure>> on_blocking_pool(Step step, Lost lost) {
    auto job = rt::spawn_blocking(std::move(step));
    std::optional<Result<T, IoFailure>> outcome;
    try {
        outcome.emplace(co_await job);
    } catch (const std::exception& e) {
        outcome.emplace(Err(IoFailure{lost(e.what()), {}}));
    }
    co_return std::move(*outcome);
}

auto lost_while_writing(const std::filesystem::path& path) {
    return [what = path.string()](const char* reason) {
        return "spawn_blocking join error writing " + what + ": " + reason;
    };
}

// A leaf: written under the temporary name and renamed over the target, or written in place.
rt::Task<Result<FileMetadata, IoFailure>> write_leaf(std::filesystem::path target, std::filesystem::path temporary,
                                                     SharedBytes content, bool sync, bool in_place,
                                                     std::optional<bool> executable) {
    if (in_place) co_return co_await write_all_to_file(std::move(target), std::move(content), sync);
    auto step = [temporary, target, content = std::move(content), sync, executable] {
        return write_whole_file(temporary, content, sync, &target, executable);
    };
    auto writing = on_blocking_pool<FileMetadata>(std::move(step), lost_while_writing(target));
    co_return co_await std::move(writing);
}

// The opened target of a fragment list, and its mapping unless it is written through the file.
struct OpenedTarget {
    local::File file;
    std::shared_ptr<WritableMapping> mapping;
};

// Sizes the file and, for a mapped write, reserves its blocks first: a write into a mapping
// that finds the disk full cannot fail, it kills the process, so a disk without room must
// refuse here. A file system that cannot reserve is written through the file instead.
rt::Task<Result<OpenedTarget, IoFailure>> open_target(std::filesystem::path file, std::uint64_t size, bool mapped) {
    auto opened = co_await open_file_write(file, size);
    if (!opened) co_return Err(std::move(opened).error());
    OpenedTarget target{std::move(opened).value(), nullptr};
    if (!mapped) co_return std::move(target);
    if (size > 0 && fallocate(target.file.fd(), 0, 0, static_cast<off_t>(size)) != 0) {
        const int error = errno;
        if (error == EOPNOTSUPP || error == ENOSYS) co_return std::move(target);
        co_return Err(IoFailure::of(std::error_code(error, std::system_category())));
    }
    std::uint64_t length = 0;
    if (auto error = target.file.size_by_seek(length)) co_return Err(IoFailure::of(error));
    auto mapping = WritableMapping::map(target.file.fd(), length);
    if (!mapping) co_return Err(IoFailure::of(mapping.error()));
    target.mapping = std::move(mapping).value();
    co_return std::move(target);
}

StorageError io_failure(IoFailure failure, std::string context) {
    return StorageError::internal_with_context(std::move(failure), std::move(context));
}

}  // namespace

namespace {

// The longest file name the file systems we write to take.
constexpr std::size_t kNameMax = 255;
// "-" and eight hexadecimal digits between a shortened name and the suffix.
constexpr std::size_t kHashPart = 9;

// 32-bit FNV-1a: a name's digest that tells shortened names of one folder apart.
std::uint32_t name_digest(std::string_view name) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view suffix) {
    std::string extension = target.extension().string();
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    std::string name = target.stem().string() + "." + extension + std::string(suffix);
    if (name.size() > kNameMax) {
        // A name near the limit leaves no room for the suffix: the temporary takes the name cut
        // short (at a character's first byte), then a digest of the whole name, then the suffix.
        const std::string whole = target.filename().string();
        std::size_t cut = std::min(whole.size(), kNameMax - kHashPart - suffix.size());
        while (cut > 0 && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) --cut;
        char digest[kHashPart + 1];
        std::snprintf(digest, sizeof digest, "-%08x", name_digest(whole));
        name = whole.substr(0, cut) + digest + std::string(suffix);
    }
    std::filesystem::path temporary = target;
    temporary.replace_filename(name);
    return temporary;
}

bool is_temporary_name(std::string_view name, std::string_view suffix) {
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return false;
    if (name.find('/') != std::string_view::npos) return false;
    const std::string_view base = name.substr(0, name.size() - suffix.size());
    auto gives = [&](std::string_view target) {
        if (target.empty() || target == "." || target == "..") return false;
        return temporary_path(std::filesystem::path(std::string(target)), suffix).native() == name;
    };
    // A target without an extension had a dot put before the suffix.
    if (gives(base) || (base.back() == '.' && gives(base.substr(0, base.size() - 1)))) return true;
    // A shortened one: its cut stops at most one character (four bytes) short of the room.
    if (name.size() + 3 < kNameMax || name.size() > kNameMax || base.size() < kHashPart) return false;
    const std::string_view hash = base.substr(base.size() - kHashPart);
    return hash[0] == '-' && std::all_of(hash.begin() + 1, hash.end(), is_hex_digit);
}

rt::Task<Result<FileMetadata, IoFailure>> write_all_to_file(std::filesystem::path path, SharedBytes bytes, bool sync) {
    auto step = [path, bytes = std::move(bytes), sync] { return write_whole_file(path, bytes, sync, nullptr); };
    auto writing = on_blocking_pool<FileMetadata>(std::move(step), lost_while_writing(path));
    co_return co_await std::move(writing);
}

rt::Task<Result<local::File, IoFailure>> open_file_write(std::filesystem::path path, std::uint64_t size) {
    auto step = [path, size]() -> Result<local::File, IoFailure> {
        std::error_code error;
        local::File file = local::File::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666, error);
        if (error) return Err(IoFailure::of(error));
        if ((error = file.truncate(size))) return Err(IoFailure::of(error));
        return file;
    };
    auto opening = on_blocking_pool<local::File>(std::move(step), lost_while_writing(path));
    co_return co_await std::move(opening);
}

namespace {

// The object written as `path` through `temporary` (or in place); on a failure the temporary
// may be left behind, partly written.
rt::Task<Result<FileReadResult, StorageError>> write_object(std::shared_ptr<ImmutableStore> store,
                                                            drav_base::Context partition, drav_base::Address address,
                                                            ReadOptions options,
                                                            std::shared_ptr<StorageSession> session,
                                                            std::filesystem::path path, std::filesystem::path temporary,
                                                            std::optional<defragment::ReusableFile> reuse) {
    auto permit = co_await concurrency::file_count_limit_acquire();
    if (!permit) co_return Err(drav_error_set::forward<StorageError>(std::move(permit), "permit failed").error());

    options.decompressed = true;
    LoadResult loaded = co_await load_fragment(store, partition, address, options, session);
    if (!loaded) co_return Err(std::move(loaded).error());
    LoadedFragment first = std::move(loaded).value();
    const Fragment header = first.first;

    if (!(header.flags & FLAG_FRAGMENTED)) {
        Retry retry = defragment::file_write_retry();
        while (true) {
            auto written =
                co_await write_leaf(path, temporary, first.second, options.sync, options.in_place, options.executable);
            if (written) co_return FileReadResult{header, std::move(written).value()};
            if (defragment::write_worth_retrying(written.error().code) && co_await retry.wait()) continue;
            co_return Err(io_failure(std::move(written).error(), "write to file: " + path.string()));
        }
    }

    // The file is made as long as the list claims before anything checks the claim.
    Status<StorageError> bounded =
        co_await defragment::check_claimed_size(store, partition, address, first, options, session);
    if (!bounded) co_return Err(std::move(bounded).error());
    const std::filesystem::path& file = options.in_place ? path : temporary;
    Retry retry = defragment::file_write_retry();
    std::optional<OpenedTarget> target;
    while (!target) {
        auto opened = co_await open_target(file, header.size_content, !options.file_writes);
        if (opened) {
            target.emplace(std::move(opened).value());
            break;
        }
        if (defragment::write_worth_retrying(opened.error().code) && co_await retry.wait()) continue;
        co_return Err(io_failure(std::move(opened).error(), "failed to open file: " + path.string()));
    }

    // The temporary takes the file's mode before any of its bytes, and so before it takes the
    // target's place.
    if (options.executable && !options.in_place) {
        if (auto error = target->file.set_executable(*options.executable))
            co_return Err(io_failure(IoFailure::of(error), "failed to set the mode of file: " + path.string()));
    }
    auto shared = std::make_shared<defragment::SharedFile>(std::move(target->file));
    std::shared_ptr<WritableMapping> mapping = std::move(target->mapping);
    target.reset();
    defragment::DefragmentSink sink = defragment::FileSink{shared};
    if (mapping) sink = defragment::MmapSink{mapping};
    // Written in place, the target is the old file itself: nothing can be copied from it.
    std::shared_ptr<defragment::ReuseSource> source;
    if (reuse && !mapping && !options.in_place) {
        auto opening = defragment::open_reuse_source(defragment::LoadInputs{options, store, partition, session},
                                                     std::move(*reuse), address.context);
        source = co_await std::move(opening);
    }
    auto pipeline = defragment::defragment_pipeline(std::move(store), partition, address, std::move(first), options,
                                                    std::move(sink), std::move(session), std::move(source));
    Status<StorageError> written = co_await std::move(pipeline);
    if (!written) co_return Err(std::move(written).error());

    if (options.sync) {
        std::optional<rt::Semaphore::Permit> held = co_await shared->lock.acquire();
        // The mapped pages belong to the file's page cache: syncing the file writes them too.
        auto sync = [shared]() -> Result<bool, IoFailure> {
            if (auto error = shared->file.sync_data()) return Err(IoFailure::of(error));
            return true;
        };
        auto lost = [](const char*) { return std::string("background task failed"); };
        auto flushing = on_blocking_pool<bool>(std::move(sync), lost);
        auto flushed = co_await std::move(flushing);
        if (!flushed) co_return Err(io_failure(std::move(flushed).error(), "flush file"));
    }
    shared.reset();

    if (!options.in_place) {
        auto rename = rt::spawn_blocking([temporary, path] { return local::replace_path(temporary, path); });
        std::optional<std::error_code> renamed;
        try {
            renamed = co_await rename;
        } catch (const std::exception& e) {
            co_return Err(StorageError::internal_with_context(IoFailure{e.what(), {}}, "rename task join"));
        }
        if (*renamed) {
            co_return Err(StorageError::internal_with_context(
                IoFailure::of(*renamed), "rename " + temporary.string() + " -> " + path.string()));
        }
    }
    mapping.reset();
    co_return FileReadResult{header, std::nullopt};
}

}  // namespace

rt::Task<Result<FileReadResult, StorageError>> read_into_file(std::shared_ptr<ImmutableStore> store,
                                                              drav_base::Context partition,
                                                              drav_base::Address address, ReadOptions options,
                                                              std::shared_ptr<StorageSession> session,
                                                              std::filesystem::path path, std::string suffix,
                                                              std::optional<defragment::ReusableFile> reuse) {
    const bool in_place = options.in_place;
    std::filesystem::path temporary = temporary_path(path, suffix);
    auto writing = write_object(std::move(store), partition, address, std::move(options), std::move(session),
                                std::move(path), temporary, std::move(reuse));
    auto written = co_await std::move(writing);
    // A write that failed takes its temporary away before it reports: left beside the target, it
    // would hold the very disk space a full disk lacks, and the next write starts afresh anyway.
    // The failure reported is the write's own; a temporary that cannot go is left to the next
    // write of the file, which replaces it.
    if (!written && !in_place) {
        auto removing = rt::spawn_blocking([temporary = std::move(temporary)] { return local::remove_file(temporary); });
        try {
            (void)co_await std::move(removing);
        } catch (const std::exception&) {
        }
    }
    co_return written;
}

}  // namespace drav_storage::read
