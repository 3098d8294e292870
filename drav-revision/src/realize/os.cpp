// The local file system as the working copy's provider. Every path is checked before it is
// touched: a safe relative path, inside the root, with real directories as its parents.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "drav_base/runtime/semaphore.h"
#include "drav_revision/immutable/hash_file.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/realize/filesystem_provider.h"
#include "drav_revision/realize/written_files.h"
#include "drav_revision/state/scan/mtime_records.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/directory.h"
#include "drav_revision/util/fs/working_files.h"
#include "drav_storage/fragment.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"
#include "drav_storage/limits/concurrency.h"

namespace drav_revision::fs {

namespace rt = drav_base::runtime;
namespace fsys = std::filesystem;
using drav_base::Err;

namespace {

constexpr const char* kTempSuffix = ".~dravtemp";
// Content up to this size is stored as one fragment; it is read into memory and written in
// one step instead of through the store's file writer.
constexpr std::uint64_t kWholeReadLimit = drav_storage::FRAGMENT_SIZE_THRESHOLD;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

FsError refused(std::string_view path, std::source_location where = std::source_location::current()) {
    return FsError(drav_base::error::InvalidPath{std::string(path)}, where);
}

bool not_found(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// The root joined with `path`, refused when the text is unsafe or a parent component is a
// symbolic link. Parents that do not exist yet are fine: they are made as directories.
FsResult<fsys::path> checked_path(const fsys::path& root, const RelativePath& path) {
    const std::string_view text = path.as_str();
    if (text.empty()) return root;
    if (!util::path::is_safe_stored_path(text)) return Err(refused(text));
    std::string joined = root.native();
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    std::size_t start = 0;
    for (std::size_t slash = text.find('/'); slash != std::string_view::npos; slash = text.find('/', start)) {
        joined.append(text.substr(start, slash - start));
        struct stat metadata {};
        if (drav_storage::local::path_status(joined.c_str(), &metadata, false) == 0) {
            if (S_ISLNK(metadata.st_mode)) return Err(refused(util::path::through_link_text(text, slash)));
        } else {
            // Nothing further down can exist either.
            joined.append(text.substr(slash));
            return fsys::path(std::move(joined));
        }
        joined.push_back('/');
        start = slash + 1;
    }
    joined.append(text.substr(start));
    return fsys::path(std::move(joined));
}

// A failed step of the working tree's writes names what it did and where, so that the answer
// (a folder without write permission, a full disk, a file in use) points at that path.
FsResult<void> naming(FsResult<void> done, std::string_view doing, const RelativePath& path) {
    if (done || !done.error().is_internal()) return done;
    return Err(FsError::internal(std::string(doing) + " " + std::string(path.as_str()) + ": " + done.error().message()));
}

template <class Body>
FsTask<void> blocking_step(Body body) {
    auto running = util::fs::on_blocking_pool<std::error_code>(std::move(body),
                                                               std::make_error_code(std::errc::io_error));
    const std::error_code error = co_await std::move(running);
    if (error) co_return Err(fs_error(error));
    co_return FsResult<void>();
}

// A step of a few syscalls (a short write, a status read) runs on the calling worker:
// handing it to a blocking thread and back costs more than the step itself. At most half the
// runtime's workers take such steps at once, so the others stay free for tasks that must not
// wait on the disk; beyond that, and for writes that sync, the blocking pool takes the step.
class InlineStep {
public:
    InlineStep() {
        const std::size_t limit = std::max<std::size_t>(1, rt::runtime()->worker_count() / 2);
        entered_ = busy().fetch_add(1, std::memory_order_acq_rel) < limit;
        if (!entered_) busy().fetch_sub(1, std::memory_order_acq_rel);
    }
    ~InlineStep() {
        if (entered_) busy().fetch_sub(1, std::memory_order_acq_rel);
    }
    InlineStep(const InlineStep&) = delete;
    InlineStep& operator=(const InlineStep&) = delete;
    explicit operator bool() const { return entered_; }

private:
    static std::atomic<std::size_t>& busy() {
        static std::atomic<std::size_t> count{0};
        return count;
    }
    bool entered_ = false;
};

// The value of `body`, read on the calling worker when a slot is free, else on the blocking
// pool (`fallback` when that fails).
template <class T, class Body>
rt::Task<T> short_read_step(Body body, T fallback) {
    {
        InlineStep slot;
        if (slot) co_return body();
    }
    auto running = util::fs::on_blocking_pool<T>(std::move(body), std::move(fallback));
    co_return co_await std::move(running);
}

template <class Body>
FsTask<void> short_write_step(Body body, bool sync) {
    if (!sync) {
        std::error_code error;
        bool done = false;
        if (InlineStep slot; slot) {
            error = body();
            done = true;
        }
        if (done) {
            if (error) co_return Err(fs_error(error));
            co_return FsResult<void>();
        }
    }
    auto step = blocking_step(std::move(body));
    co_return co_await std::move(step);
}

// The file at `absolute` as the earlier version `previous` of a large file being replaced, when
// it still is that version: a regular file of its size whose time is the one recorded when its
// content was last known to equal the node's, the test the status scan trusts. Anything else
// (no record, another time or size, not a regular file) offers nothing to copy from.
std::optional<drav_storage::defragment::ReusableFile> reusable_file(const state::RepositoryRef& repository,
                                                                    const RelativePath& path,
                                                                    const fsys::path& absolute, const Node& previous) {
    if (!previous.is_file() || previous.is_link() || previous.size <= kWholeReadLimit ||
        previous.address.hash.is_zero())
        return std::nullopt;
    struct stat metadata {};
    if (drav_storage::local::path_status(absolute.c_str(), &metadata, false) != 0 || !S_ISREG(metadata.st_mode) ||
        static_cast<std::uint64_t>(metadata.st_size) != previous.size)
        return std::nullopt;
    if (!state::file_mtime_record_matches(repository, path, state::file_times(metadata))) return std::nullopt;
    return drav_storage::defragment::ReusableFile{absolute, previous.address, previous.size};
}

// Whatever is at the final component is replaced rather than written through: a symbolic
// link there is removed first.
std::error_code clear_link(const fsys::path& path) {
    struct stat metadata {};
    const drav_storage::local::PathAt at(path.c_str());
    if (!at.error() && ::fstatat(at.folder(), at.name(), &metadata, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(metadata.st_mode))
        return drav_storage::local::remove_file(path);
    return {};
}

// Writes `bytes` as the file `target`: through the temporary file beside it, put in place of
// the target, unless the repository writes in place. The temporary name and, when written in
// place, the target are opened without following a symbolic link: a link planted there is
// removed and the open tried once more, so the write never lands elsewhere.
// With `keep_mode`, the new file takes the permissions of the file it replaces; with
// `executable`, that executable bit. Either is given to the temporary before it takes the
// target's place: a cut never finds the new bytes there under another mode.
std::error_code write_file_bytes(const fsys::path& target, std::span<const std::uint8_t> bytes, bool in_place,
                                 bool sync, std::int64_t* modified_ns = nullptr, bool keep_mode = false,
                                 std::optional<bool> executable = std::nullopt) {
    namespace local = drav_storage::local;
    const fsys::path file = in_place ? target : drav_storage::read::temporary_path(target, kTempSuffix);
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    std::error_code error;
    local::File opened = local::File::open(file, kFlags, 0666, error);
    if (error == std::errc::too_many_symbolic_link_levels) {
        if ((error = local::remove_file(file))) return error;
        opened = local::File::open(file, kFlags, 0666, error);
    }
    // Folders at the temporary's name are what a replacement cut short left there: an empty
    // folder swapped out of the target's place, which a file may take. They go, as long as they
    // hold no file, and the open is tried once more.
    if (error == std::errc::is_a_directory && !in_place) {
        if ((error = util::fs::remove_folders_body(file))) return error;
        opened = local::File::open(file, kFlags, 0666, error);
    }
    if (error) return error;
    if (struct stat existing {}; keep_mode && !in_place) {
        const local::PathAt at(target.c_str());
        if (!at.error() && ::fstatat(at.folder(), at.name(), &existing, 0) == 0 &&
            ::fchmod(opened.fd(), existing.st_mode & 07777) != 0)
            error = last_error();
    }
    if (!error && executable && !in_place) error = opened.set_executable(*executable);
    if (!error) error = opened.write_all(bytes.data(), bytes.size());
    if (!error && sync) error = opened.sync();
    if (!error && modified_ns) {
        struct stat metadata {};
        if (::fstat(opened.fd(), &metadata) != 0) error = last_error();
        *modified_ns = std::int64_t{metadata.st_mtim.tv_sec} * 1000000000 + metadata.st_mtim.tv_nsec;
    }
    if (const std::error_code closed = opened.close(); closed && !error) error = closed;
    if (!error && !in_place) error = local::replace_path(file, target);
    if (error && !in_place) (void)local::remove_file(file);
    return error;
}

// A whole write's time, for a caller that records it once its new state is in place.
void note_whole_write(const fsys::path& root, RepositoryRef repository, RelativePath path, const Node& node,
                      std::uint64_t size, std::int64_t modified_ns) {
    if (size != node.size) return;
    const std::uint64_t mtime = modified_ns < 0 ? 0 : static_cast<std::uint64_t>(modified_ns) / 1000000;
    WrittenFiles::note(root, WrittenFile{std::move(repository), std::move(path), mtime});
}

std::error_code make_directories(const fsys::path& root, std::string_view text) {
    std::string joined = root.native();
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        joined.append(text.substr(start, slash - start));
        if (const int made = drav_storage::local::file_io().mkdir(joined.c_str(), 0777); made != 0) {
            const std::error_code error(-made, std::generic_category());
            if (error != std::errc::file_exists) return error;
            struct stat metadata {};
            if (drav_storage::local::path_status(joined.c_str(), &metadata, false) != 0) return last_error();
            if (!S_ISDIR(metadata.st_mode)) return std::make_error_code(std::errc::not_a_directory);
        }
        joined.push_back('/');
        start = slash + 1;
    }
    return {};
}

}  // namespace

struct OsOperation::MadeDirectories {
    std::mutex mu;
    std::unordered_set<std::string> paths;

    bool contains(const std::string& path) {
        std::lock_guard lock(mu);
        return paths.contains(path);
    }
    void insert(const std::string& path) {
        std::lock_guard lock(mu);
        paths.insert(path);
    }
};

struct OsOperation::FolderLanes {
    // Content read and waiting for its folder's lane, in units of 4 KiB. Bounded, so that
    // many files bound for one folder never hold all of their contents in memory at once.
    static constexpr std::size_t kUnit = 4096;
    rt::Semaphore waiting{(std::size_t{64} << 20) / kUnit};
    static std::size_t units_of(std::uint64_t size) { return static_cast<std::size_t>((size + kUnit - 1) / kUnit); }

    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<rt::Semaphore>> lanes;

    std::shared_ptr<rt::Semaphore> of(const fsys::path& file) {
        std::lock_guard lock(mu);
        auto& lane = lanes[file.parent_path().native()];
        if (!lane) lane = std::make_shared<rt::Semaphore>(1);
        return lane;
    }
};

namespace {

// Runs the write of `target` once its folder's lane is free.
template <class Body>
FsTask<void> folder_write_step(std::shared_ptr<rt::Semaphore> lane, Body body, bool sync) {
    auto entering = lane->acquire();
    std::optional<rt::Semaphore::Permit> entered = co_await std::move(entering);
    if (!entered) co_return Err(fs_error(std::make_error_code(std::errc::operation_canceled)));
    auto step = short_write_step(std::move(body), sync);
    co_return co_await std::move(step);
}

}  // namespace

FsError fs_error(const std::error_code& error, std::source_location where) {
    return FsError::internal(error.message(), where);
}

OsOperation::OsOperation(fsys::path root)
    : root_(std::make_shared<const fsys::path>(std::move(root))),
      made_(std::make_shared<MadeDirectories>()),
      lanes_(std::make_shared<FolderLanes>()) {}

FsResult<fsys::path> OsOperation::absolute_path(const RelativePath& path) const { return checked_path(*root_, path); }

FsTask<FileInfo> OsOperation::file_info(RelativePath path) const {
    auto absolute = absolute_path(path);
    if (!absolute) co_return Err(std::move(absolute).error());
    struct Status {
        int code = 0;
        struct stat metadata {};
        bool dangling_link = false;  // the name is a link that leads nowhere
    };
    auto reading = short_read_step<Status>(
        [p = absolute.value()] {
            Status status;
            if (drav_storage::local::path_status(p.c_str(), &status.metadata, true) == 0) return status;
            status.code = errno;
            struct stat own {};
            status.dangling_link = drav_storage::local::path_status(p.c_str(), &own, false) == 0 && S_ISLNK(own.st_mode);
            return status;
        },
        Status{EIO, {}, false});
    const Status status = co_await std::move(reading);
    const struct stat& metadata = status.metadata;
    FileInfo info;
    if (status.code != 0) {
        const std::error_code error(status.code, std::generic_category());
        if (not_found(error) || error == std::errc::too_many_symbolic_link_levels) {
            info.is_symlink = status.dangling_link;
            co_return info;
        }
        co_return Err(fs_error(error));
    }
    // A link to a directory is not there: a walk never leaves the working tree through one.
    if (S_ISDIR(metadata.st_mode) && !path.is_root()) {
        struct stat own {};
        if (drav_storage::local::path_status(absolute.value().c_str(), &own, false) == 0 && S_ISLNK(own.st_mode)) {
            info.is_symlink = true;
            co_return info;
        }
    }
    info.exists = true;
    info.is_file = S_ISREG(metadata.st_mode);
    info.is_dir = S_ISDIR(metadata.st_mode);
    info.is_executable = (metadata.st_mode & S_IXUSR) != 0;
    const auto [mtime, size] = util::fs::file_mtime_and_size(metadata);
    info.size = size;
    info.mtime = mtime;
    info.ctime = state::file_times(metadata).ctime;
    co_return info;
}

FsTask<void> OsOperation::make_executable(RelativePath path) const {
    return set_executable(std::move(path), true);
}

FsTask<void> OsOperation::set_executable(RelativePath path, bool executable) const {
    auto absolute = absolute_path(path);
    if (!absolute) co_return Err(std::move(absolute).error());
    auto step = short_write_step(
        [p = absolute.value(), executable]() -> std::error_code {
            struct stat metadata {};
            if (drav_storage::local::path_status(p.c_str(), &metadata, true) != 0) return last_error();
            const mode_t permissions = metadata.st_mode & 07777;
            const mode_t wanted = executable ? (permissions | 0111) : (permissions & ~mode_t{0111});
            if (wanted != permissions && ::chmod(p.c_str(), wanted) != 0) return last_error();
            return {};
        },
        false);
    co_return naming(co_await std::move(step), "setting the mode of", path);
}

FsTask<void> OsOperation::create_dir_all(RelativePath path) const {
    auto absolute = absolute_path(path);
    if (!absolute) co_return Err(std::move(absolute).error());
    std::string text(path.as_str());
    if (text.empty() || made_->contains(text)) co_return FsResult<void>();
    auto step = blocking_step([root = root_, text]() -> std::error_code { return make_directories(*root, text); });
    auto made = co_await std::move(step);
    if (made) made_->insert(text);
    co_return naming(std::move(made), "making the folder", path);
}

FsTask<void> OsOperation::create_file(RelativePath path, bool executable) const {
    auto absolute = absolute_path(path);
    if (!absolute) co_return Err(std::move(absolute).error());
    auto step = folder_write_step(
        lanes_->of(absolute.value()),
        [p = absolute.value(), executable] { return write_file_bytes(p, {}, false, false, nullptr, false, executable); },
        false);
    co_return naming(co_await std::move(step), "writing", path);
}

FsTask<void> OsOperation::remove(RelativePath path) const {
    auto absolute = absolute_path(path);
    if (!absolute) co_return Err(std::move(absolute).error());
    // Nothing there is nothing to remove: a status read says so without taking the folder's
    // lock, as an unlink does even when it finds nothing, and without a blocking hop.
    if (struct stat metadata {}; drav_storage::local::path_status(absolute.value().c_str(), &metadata, false) != 0 && not_found(last_error()))
        co_return FsResult<void>();
    auto removing = util::fs::unlink(absolute.value());
    const std::error_code error = co_await std::move(removing);
    if (error) co_return naming(Err(fs_error(error)), "removing", path);
    co_return FsResult<void>();
}

FsTask<void> OsOperation::replace_file_text(RelativePath path, std::string text, bool sync) const {
    auto absolute = absolute_path(path);
    if (!absolute) co_return Err(std::move(absolute).error());
    auto step = folder_write_step(
        lanes_->of(absolute.value()),
        [target = absolute.value(), text = std::move(text), sync] {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
            return write_file_bytes(target, std::span<const std::uint8_t>(bytes, text.size()), false, sync, nullptr,
                                    true);
        },
        sync);
    co_return naming(co_await std::move(step), "writing", path);
}

FsTask<void> OsOperation::remove_recursive(RelativePath path) const {
    auto absolute = absolute_path(path);
    if (!absolute) co_return Err(std::move(absolute).error());
    if (path.is_root()) co_return Err(refused(path.as_str()));
    auto removing = util::fs::unlink_recursive(absolute.value());
    const std::error_code error = co_await std::move(removing);
    if (error) co_return naming(Err(fs_error(error)), "removing", path);
    co_return FsResult<void>();
}

FsTask<void> OsOperation::remove_empty_folders(RelativePath path) const {
    auto absolute = absolute_path(path);
    if (!absolute) co_return Err(std::move(absolute).error());
    if (path.is_root()) co_return Err(refused(path.as_str()));
    auto removing = util::fs::remove_folders(absolute.value());
    const std::error_code error = co_await std::move(removing);
    if (error) co_return naming(Err(fs_error(error)), "removing", path);
    co_return FsResult<void>();
}

FsTask<void> OsOperation::set_file_to_immutable_store_contents(RepositoryRef repository, Node node,
                                                               RelativePath path,
                                                               std::optional<Node> previous) const {
    if (node.size == 0) co_return FsResult<void>();
    // Content of some size with no address is none the store can give: reading it would write
    // an empty file in its place and report the file as restored.
    if (node.address.hash.is_zero())
        co_return naming(Err(FsError::internal("No stored content for the file's " + std::to_string(node.size) +
                                               " bytes")),
                         "writing", path);
    auto absolute = absolute_path(path);
    if (!absolute) co_return Err(std::move(absolute).error());
    const immutable::ReadOptions options = immutable::read_options_from_repository(*repository);
    if (node.size <= kWholeReadLimit) {
        // Content that fits one fragment is read whole and written by one blocking step: no
        // mapping, and no status reads of the target, since the rename replaces whatever
        // entry is there (a symbolic link included) without following it.
        auto holding = lanes_->waiting.acquire(FolderLanes::units_of(node.size));
        std::optional<rt::Semaphore::Permit> held = co_await std::move(holding);
        if (!held) co_return Err(fs_error(std::make_error_code(std::errc::operation_canceled)));
        auto permit = co_await drav_storage::concurrency::file_count_limit_acquire();
        if (!permit) co_return Err(fs_error(std::make_error_code(std::errc::operation_canceled)));
        auto reading = immutable::read(std::nullopt, options, repository, node.address);
        auto read = co_await std::move(reading);
        if (!read) {
            auto error = std::move(read).error();
            co_return naming(Err(FsError::internal_with_context(std::move(error), "Failed to read file")), "writing", path);
        }
        const std::uint64_t size = read.value().size();
        auto modified_ns = std::make_shared<std::int64_t>(0);
        auto step = folder_write_step(
            lanes_->of(absolute.value()),
            [target = absolute.value(), bytes = std::move(read).value(), options, modified_ns,
             executable = (node.mode & 1) != 0]() {
                return write_file_bytes(target, std::span<const std::uint8_t>(bytes.data(), bytes.size()),
                                        options.in_place, options.sync, modified_ns.get(), false, executable);
            },
            options.sync);
        auto written = co_await std::move(step);
        if (!written) co_return naming(std::move(written), "writing", path);
        note_whole_write(*root_, std::move(repository), std::move(path), node, size, *modified_ns);
        co_return FsResult<void>();
    }
    // The temporary file beside the target is opened by the store's writer; a symbolic link
    // planted under that name must not lead the write elsewhere.
    const fsys::path temporary = drav_storage::read::temporary_path(absolute.value(), kTempSuffix);
    if (auto error = clear_link(temporary)) co_return naming(Err(fs_error(error)), "writing", path);
    if (auto error = clear_link(absolute.value())) co_return naming(Err(fs_error(error)), "writing", path);
    // Working files are written with positioned writes: pieces go straight into the file as
    // they are loaded, several at once, without faulting in the pages of a mapping first.
    immutable::ReadOptions file_options = options;
    file_options.file_writes = true;
    file_options.executable = (node.mode & 1) != 0;
    std::optional<drav_storage::defragment::ReusableFile> reuse;
    if (previous) reuse = reusable_file(repository, path, absolute.value(), *previous);
    auto reading = immutable::read_into_file(file_options, repository, absolute.value(), node.address, std::move(reuse));
    auto read = co_await std::move(reading);
    if (!read) {
        auto error = std::move(read).error();
        // The content was had, and the working file's own write failed (a full disk, a folder
        // that takes no writes): that is told as the write's error, as it is for a file written
        // whole, not as a read that sends the user looking at the store.
        if (const auto* failure = drav_storage::read::file_failure(error))
            co_return naming(Err(FsError::internal(failure->text)), "writing", path);
        co_return naming(Err(FsError::internal_with_context(std::move(error), "Failed to read file")), "writing", path);
    }
    if (const auto& written = read.value().second) {
        note_whole_write(*root_, std::move(repository), std::move(path), node, written->size, written->modified_ns);
        co_return FsResult<void>();
    }
    // A content of several fragments reports no metadata: the written file is looked at once
    // it is in place. Its positioned writes set its time as they land, so the time read now is
    // the one the content was written under, and the next status or switch knows the file by
    // it instead of reading and hashing all of it again.
    struct stat metadata {};
    if (drav_storage::local::path_status(absolute.value().c_str(), &metadata, false) == 0 && S_ISREG(metadata.st_mode))
        note_whole_write(*root_, std::move(repository), std::move(path), node,
                         static_cast<std::uint64_t>(metadata.st_size),
                         std::int64_t{metadata.st_mtim.tv_sec} * 1000000000 + metadata.st_mtim.tv_nsec);
    co_return FsResult<void>();
}

rt::Task<drav_base::Hash> OsOperation::file_hash(RepositoryRef repository, RelativePath path,
                                                 std::optional<Node> node) const {
    auto absolute = absolute_path(path);
    if (!absolute) co_return drav_base::Hash();
    std::optional<std::uint64_t> size;
    std::optional<drav_base::Address> known;
    if (node) {
        if (node->size != ~std::uint64_t{0}) size = node->size;
        if (!node->address.hash.is_zero()) known = node->address;
    }
    auto hashing = immutable::hash_file(size, repository, absolute.value(), known);
    auto hashed = co_await std::move(hashing);
    co_return hashed ? hashed.value() : drav_base::Hash();
}

rt::Task<bool> OsOperation::is_content_equal(RepositoryRef repository, RelativePath path, drav_base::Address address,
                                             std::uint64_t size) const {
    auto absolute = absolute_path(path);
    if (!absolute) co_return false;
    auto comparing = state::is_file_content_equal(std::move(repository), address, absolute.value(), size);
    co_return co_await std::move(comparing);
}

FsTask<std::optional<FileModification>> OsOperation::is_file_modified(RepositoryRef repository,
                                                                      std::shared_ptr<State> state,
                                                                      std::optional<std::uint32_t> node,
                                                                      RelativePath path, FileInfo local,
                                                                      bool comparison) const {
    using Out = FsResult<std::optional<FileModification>>;
    if (!node || !node::is_link_to_node(*node) || !local.exists || !local.is_file) co_return Out(std::nullopt);
    auto reading = state->node(repository, *node);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(FsError::internal_with_context(std::move(read).error(), "Failed to find node"));
    const Node record = read.value();
    if (!record.is_file() || record.is_link()) co_return Out(std::nullopt);
    // The file's times and size as the look that found it read them: no second status read.
    auto checking = state::is_file_modified(repository, record, path, state::FileTimes{local.mtime, local.ctime}, local.size,
                                            comparison);
    auto checked = co_await std::move(checking);
    if (!checked)
        co_return Err(FsError::internal_with_context(std::move(checked).error(), "Failed to check file modification"));
    // An executable bit the user turned is their change as much as an edit is: chmod leaves the
    // time alone, so the content comparison above cannot see it.
    const bool mode_changed = local.is_executable != ((record.mode & 1) != 0);
    co_return Out(FileModification{checked.value().modified || mode_changed, checked.value().hash});
}

FsTask<std::vector<NodeChange>> OsOperation::changes_from_filesystem_to_state(
    RepositoryRef repository, std::shared_ptr<State> state, std::shared_ptr<State> reference, RelativePath subtree,
    std::uint32_t, std::uint32_t, std::uint16_t diff_flags) const {
    std::optional<RelativePath> path;
    if (!subtree.is_root()) path = subtree;
    auto scanning =
        state::diff_filesystem_ex(path, repository, std::move(state), repository, std::move(reference), nullptr,
                                  diff_flags, false);
    auto scanned = co_await std::move(scanning);
    if (!scanned) co_return Err(FsError::internal_with_context(std::move(scanned).error(), "Failed to diff filesystem"));
    co_return std::move(scanned.value().changes);
}

FsTask<void> OsOperation::unify_name_case(RelativePath from, RelativePath to) const {
    auto source = absolute_path(from);
    if (!source) co_return Err(std::move(source).error());
    auto target = absolute_path(to);
    if (!target) co_return Err(std::move(target).error());
    auto renaming = util::fs::unify_name_case_rename(source.value(), target.value());
    const std::error_code error = co_await std::move(renaming);
    if (error) co_return naming(Err(fs_error(error)), "renaming", from);
    co_return FsResult<void>();
}

FsTask<void> OsOperation::finalize(bool) const { co_return FsResult<void>(); }

FsTask<StaticDispatchInstanceOperation> OsFilesystem::begin_operation() {
    co_return StaticDispatchInstanceOperation(root_);
}

OperationRef begin_working_copy_operation(const RepositoryRef& repository) {
    instance::WorkingCopy* wc = repository ? repository->working_copy() : nullptr;
    fsys::path root = wc && wc->root ? *wc->root : fsys::path();
    return std::make_shared<const StaticDispatchInstanceOperation>(std::move(root));
}

}  // namespace drav_revision::fs
