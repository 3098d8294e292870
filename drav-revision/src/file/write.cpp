/*
 * Writes stored content to a path outside the state model, either straight from a content address
 * or by looking a path up in a revision. Both routes first get the repository root and test write
 * access, then settle what to read, and have the destination made absolute and vetted before
 * content is touched. File system calls made here run on the blocking pool, so the coroutines wait
 * for them without holding their own thread. Failures come back as WriteError, and the file-write
 * event goes out only after the last step has succeeded.
 */
#include "drav_revision/file/write.h"

#include "drav_revision/file/working_state.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/revision/resolve.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/working_files.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_storage/local/long_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace drav_revision::file::write {

namespace rt = drav_base::runtime;
using drav_base::Err;
using Out = drav_base::Result<void, WriteError>;
template <class T>
using WriteResult = drav_base::Result<T, WriteError>;

namespace {

enum class Probe { absent, directory, regular, other, failed };

struct Probed {
    // Starts as `failed`, so a Probed that no probe filled in reads as an error and not as a free
    // destination.
    Probe kind = Probe::failed;
    std::error_code error;
};

// Sorts a path by what stands there now. ENOTDIR counts as absent along with ENOENT: for `a/b`
// where `a` is a plain file, nothing exists at `a/b`, and the later write reports the real
// problem. Other errors, such as a denied lookup, keep their code for the message.
Probed probe(const std::filesystem::path& path) {
    struct stat metadata {};
    if (drav_storage::local::path_status(path.c_str(), &metadata, true) != 0) {
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR) return {Probe::absent, {}};
        return {Probe::failed, std::error_code(e, std::generic_category())};
    }
    if (S_ISDIR(metadata.st_mode)) return {Probe::directory, {}};
    if (S_ISREG(metadata.st_mode)) return {Probe::regular, {}};
    return {Probe::other, {}};
}

// The destination made absolute and checked: a directory, or an existing file without the
// force flag, is refused.
// Whether the destination, as spelled or with its links followed, lies in the working copy's
// own store folder: writing there would overwrite the repository's data.
bool inside_store_folder(const std::filesystem::path& root, const std::filesystem::path& destination) {
    std::error_code error;
    // Compares two spellings of the destination with two of the root, since a link in either can
    // hide that they meet. The spelled form is kept even when resolving fails, so an error in
    // weakly_canonical narrows the test without skipping it.
    std::vector<std::filesystem::path> candidates{destination.lexically_normal()};
    auto resolved = std::filesystem::weakly_canonical(destination, error);
    if (!error) candidates.push_back(resolved);
    std::vector<std::filesystem::path> roots{root.lexically_normal()};
    auto real_root = std::filesystem::weakly_canonical(root, error);
    if (!error) roots.push_back(real_root);
    for (const auto& r : roots) {
        for (const char* folder : {".drav", ".zorq"}) {
            const auto store = (r / folder).lexically_normal();
            for (const auto& c : candidates) {
                auto rel = c.lexically_relative(store);
                // A relative path that does not begin by climbing out means the candidate is the
                // store folder or lies below it. With store `/w/.drav`, `/w/.drav/x` gives `x` and
                // is caught, the folder itself gives `.` and is caught, and `/w/src/a` gives
                // `../src/a` and passes. An empty result means the two cannot be related, as with
                // an absolute and a relative path.
                if (!rel.empty() && *rel.begin() != "..") return true;
            }
        }
    }
    return false;
}

// Both arguments are references held across suspension points, so the caller has to keep them
// alive until the task finishes; the callers here do so by awaiting it while the values sit in
// their own frames.
rt::Task<WriteResult<std::filesystem::path>> destination_of(const std::filesystem::path& root,
                                                            const std::string& output) {
    using R = WriteResult<std::filesystem::path>;
    std::filesystem::path destination(output);
    if (!destination.is_absolute()) {
        std::error_code error;
        const auto here = std::filesystem::current_path(error);
        if (error) co_return R(Err(WriteError(drav_base::error::InvalidPath{output})));
        destination = here / destination;
    }
    // The second arguments are the refusing answers, a failed probe and `true` for being inside
    // the store, so a result that is merely that default cannot let a write through. The lambdas
    // copy the paths because they run outside this coroutine.
    auto probing = util::fs::on_blocking_pool([destination] { return probe(destination); }, Probed{});
    auto store_check = util::fs::on_blocking_pool([destination, root] { return inside_store_folder(root, destination); },
                                                  true);
    // Decided before the force flag is looked at, so force cannot open the store folder to a
    // write.
    if (co_await std::move(store_check)) co_return R(Err(WriteError(drav_base::error::InvalidPath{destination.string()})));
    const Probed probed = co_await std::move(probing);
    const bool force = interface::execution_context()->options().force != 0;
    switch (probed.kind) {
        case Probe::absent:
        // Something that exists but is neither a directory nor a regular file, such as a device
        // like `/dev/null`, is accepted without force.
        case Probe::other:
            break;
        case Probe::failed:
            co_return R(Err(WriteError::internal_with_context(drav_error_set::StringError{probed.error.message()},
                                                              "checking output destination")));
        case Probe::directory:
            co_return R(Err(WriteError(drav_base::error::InvalidPath{destination.string()})));
        case Probe::regular:
            if (!force) co_return R(Err(WriteError(drav_base::error::InvalidPath{destination.string()})));
            break;
    }
    co_return R(std::move(destination));
}

// The cast is unchecked, so the repository given must really be a ContentRepository.
rt::Task<Out> read_into(repository::RepositoryRef repository, std::filesystem::path destination,
                        drav_base::Address address) {
    auto content_repository = std::static_pointer_cast<immutable::ContentRepository>(repository);
    auto writing = immutable::read_into_file(immutable::read_options_from_repository(*content_repository),
                                             content_repository, destination, address);
    auto written = co_await std::move(writing);
    if (!written) co_return Out(Err(drav_error_set::forward_error<WriteError>(std::move(written).error(), "Failed to write file")));
    co_return Out();
}

void send_written(const std::filesystem::path& destination) {
    DravFileWriteEventData data{};
    data.path = interface::string_from_path(destination);
    interface::send_event(interface::Event::make(DRAV_EVENT_FILE_WRITE, data));
}

// Run first by both entry points, so a repository without a path or a refused destination ends the
// call before any address is parsed or revision resolved. It sees the output as the user typed it;
// destination_of makes it absolute later.
WriteResult<std::filesystem::path> root_checked(repository::RepositoryRef& repository, const std::string& output) {
    using R = WriteResult<std::filesystem::path>;
    auto root = repository->require_path();
    if (!root) return R(Err(WriteError(drav_base::error::InvalidArguments{root.error()})));
    auto allowed = check_destination_access(root.value(), output, repository->has_write_token());
    if (!allowed) return R(Err(std::move(allowed).error()));
    return R(root.value());
}

}  // namespace

drav_base::Result<void, WriteError> check_destination_access(const std::filesystem::path& root,
                                                             const std::filesystem::path& destination,
                                                             bool holds_write_token) {
    // Holding the token settles the question before the paths are compared. Without it only
    // destinations inside the repository are refused, so exporting to an outside folder needs no
    // token.
    if (holds_write_token) return {};
    if (util::path::is_path_inside_repository(root, destination)) {
        return Err(WriteError(drav_base::error::WriteRequired{}));
    }
    return {};
}

rt::Task<Out> write_address(repository::RepositoryRef repository, std::string address, std::string output) {
    auto root = root_checked(repository, output);
    if (!root) co_return Out(Err(std::move(root).error()));
    // Parsed before the destination is probed, so a malformed address is reported as such whatever
    // stands at the output path.
    auto parsed = drav_base::Address::from_str(address);
    if (!parsed) co_return Out(Err(WriteError(drav_base::error::InvalidAddress{address})));
    auto checking = destination_of(root.value(), output);
    auto destination = co_await std::move(checking);
    if (!destination) co_return Out(Err(std::move(destination).error()));
    auto writing = read_into(repository, destination.value(), parsed.value());
    auto written = co_await std::move(writing);
    if (!written) co_return written;
    send_written(destination.value());
    co_return Out();
}

rt::Task<Out> write_file(repository::RepositoryRef repository, std::string path, std::optional<std::string> revision,
                         std::string output) {
    auto root = root_checked(repository, output);
    if (!root) co_return Out(Err(std::move(root).error()));
    auto relative = util::path::RelativePath::new_from_user_path(root.value(), path);
    if (!relative) {
        co_return Out(Err(drav_error_set::forward_error<WriteError>(std::move(relative).error(), "resolving user path")));
    }
    // Names the state to search: the requested revision if there is one, otherwise the working
    // state. A failed lookup of a requested revision is reported as RevisionNotFound with the
    // user's spelling, whatever the underlying error was.
    drav_base::Hash hash;
    if (revision) {
        auto resolving = revision::resolve_for_call(repository, *revision);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return Out(Err(WriteError(drav_base::error::RevisionNotFound{*revision})));
        hash = resolved.value();
    } else {
        auto anchoring = working_state_hash(repository);
        auto anchored = co_await std::move(anchoring);
        if (!anchored) {
            co_return Out(Err(drav_error_set::forward_error<WriteError>(std::move(anchored).error(),
                                                                        "Failed to deserialize current revision anchor")));
        }
        hash = anchored.value();
    }
    // Checked ahead of loading the state, so an unusable destination fails without that work.
    auto checking = destination_of(root.value(), output);
    auto destination = co_await std::move(checking);
    if (!destination) co_return Out(Err(std::move(destination).error()));
    auto loading = state::State::deserialize(repository, hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<WriteError>(std::move(loaded).error(), "Failed to deserialize state")));
    const std::string text(relative.value().as_str());
    // Shared by the lookup steps below, which all answer with the path relative to the root: a
    // failed search, a node id of 0 or INVALID, a link that does not resolve, an unreadable node
    // and a node that is not a file look the same to the caller.
    auto not_found = [&] { return Out(Err(WriteError(drav_base::error::FileNotFound{text}))); };
    auto finding = loaded.value()->find_node_link(repository, text);
    auto found = co_await std::move(finding);
    if (!found || found.value().node == 0 || found.value().node == node::INVALID) co_return not_found();
    // A node of a linked repository is read, with its content, through that repository.
    auto resolving = state::resolve_link(found.value(), repository, loaded.value());
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return not_found();
    auto [owner, owner_state] = resolved.value();
    // The node id has meaning only in the state it was found in, so `owner` and `owner_state` must
    // be used as a pair from here on.
    auto reading = owner_state->node(owner, found.value().node);
    auto read = co_await std::move(reading);
    if (!read || !read.value().is_file()) co_return not_found();
    const node::Node record = read.value();
    const std::filesystem::path target = destination.value();
    // An empty file is made directly, with no content read for its address. O_TRUNC matters when
    // force let an existing file through: its old bytes must go. The process's umask still narrows
    // the 0666.
    if (record.size == 0) {
        auto creating = util::fs::on_blocking_pool(
            [target]() -> std::error_code {
                const int fd = drav_storage::local::path_open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                if (fd < 0) return std::error_code(errno, std::generic_category());
                ::close(fd);
                return {};
            },
            std::make_error_code(std::errc::io_error));
        const std::error_code created = co_await std::move(creating);
        if (created) {
            co_return Out(Err(WriteError::internal_with_context(drav_error_set::StringError{created.message()},
                                                                "Failed to write file")));
        }
    } else {
        auto content_repository = std::static_pointer_cast<immutable::ContentRepository>(owner);
        auto writing = immutable::read_into_file(immutable::read_options_from_repository(*content_repository),
                                                 content_repository, target, record.address);
        auto written = co_await std::move(writing);
        if (!written) {
            co_return Out(Err(drav_error_set::forward_error<WriteError>(std::move(written).error(), "Failed to write file")));
        }
    }
    // Only the lowest mode bit counts: 0755 is odd and gives an executable, 0644 is even and does
    // not.
    const bool executable = (record.mode & 1) != 0;
    // Runs after either branch, because the file has to exist before its mode can be read and
    // adjusted.
    auto moding = util::fs::on_blocking_pool(
        [target, executable]() -> std::error_code {
            struct stat metadata {};
            if (drav_storage::local::path_status(target.c_str(), &metadata, true) != 0) return std::error_code(errno, std::generic_category());
            // Compares the owner's execute bit with the wanted one and touches the mode only on a
            // difference, so a file replaced under force also loses a leftover execute bit.
            if (((metadata.st_mode & S_IXUSR) != 0) != executable) {
                util::fs::metadata_set_executable_body(target, metadata, executable);
            }
            return {};
        },
        std::make_error_code(std::errc::io_error));
    // An error here fails the call although the content is already at the destination, and no
    // event is sent.
    const std::error_code moded = co_await std::move(moding);
    if (moded) {
        co_return Out(Err(WriteError::internal_with_context(drav_error_set::StringError{moded.message()}, "Failed to write file")));
    }
    send_written(target);
    co_return Out();
}

}  // namespace drav_revision::file::write
