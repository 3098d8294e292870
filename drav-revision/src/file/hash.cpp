/*
 * Hashes files on disk and sends one event with path, size and hash for each. A probe on the
 * blocking pool first settles whether the path exists and is a regular file, so that hash_file is
 * reached only for such a file. A list of paths is worked through one at a time by the same
 * function.
 */
#include "drav_revision/file/hash.h"

#include "drav_base/log/log.h"
#include "drav_revision/immutable/hash_file.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/util/fs/blocking.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace drav_revision::file::hash {

namespace rt = drav_base::runtime;
using drav_base::Err;
using Out = drav_base::Result<void, HashError>;

namespace {

// Result of looking at the path. `size` has meaning only when `regular` is set and `error` is
// empty.
struct Probe {
    std::error_code error;
    bool regular = false;
    std::uint64_t size = 0;
};

}  // namespace

rt::Task<Out> hash(repository::RepositoryRef repository, std::string path) {
    const std::filesystem::path file(path);
    auto probing = util::fs::on_blocking_pool(
        [file] {
            Probe probe;
            const auto status = std::filesystem::status(file, probe.error);
            if (probe.error) return probe;
            // A missing file can show in the status type with no error set. Giving it an error
            // code here lets the caller treat both forms alike.
            if (status.type() == std::filesystem::file_type::not_found) {
                probe.error = std::make_error_code(std::errc::no_such_file_or_directory);
                return probe;
            }
            probe.regular = std::filesystem::is_regular_file(status);
            // The size is asked only for a regular file, as file_size gives no portable answer for
            // other kinds.
            if (probe.regular) probe.size = std::filesystem::file_size(file, probe.error);
            return probe;
        },
        Probe{std::make_error_code(std::errc::io_error)});
    const Probe probe = co_await std::move(probing);
    // Tested before `regular`, which is false for a missing path too; the other order would report
    // such a path as not being a file.
    if (probe.error) {
        HashError error(drav_base::error::InvalidArguments{"path does not exist or is not accessible"});
        // The system's own reason is kept in the log, as every mapped error is.
        DRAV_LOG_ERROR("drav_revision::error", error.inner() + ": " + probe.error.message() + " | Os { code: " +
                                                   std::to_string(probe.error.value()) + ", message: \"" +
                                                   probe.error.message() + "\" }");
        co_return Out(Err(std::move(error)));
    }
    if (!probe.regular) co_return Out(Err(HashError(drav_base::error::InvalidArguments{"path is not a file"})));
    auto hashing = immutable::hash_file(std::nullopt, repository, file, std::nullopt);
    auto hashed = co_await std::move(hashing);
    if (!hashed) co_return Out(Err(HashError::internal_with_context(std::move(hashed).error(), "hashing file")));
    DravFileHashEventData data{};
    data.path = interface::string_from(path);
    data.size = probe.size;
    std::copy(hashed.value().bytes.begin(), hashed.value().bytes.end(), data.hash);
    interface::send_event(interface::Event::make(DRAV_EVENT_FILE_HASH, data));
    co_return Out();
}

// Stops at the first path that fails and returns its error. Events already sent for earlier paths
// stand, and later paths are not tried. An empty list succeeds without an event.
rt::Task<Out> hash_all(repository::RepositoryRef repository, std::vector<std::string> paths) {
    for (auto& path : paths) {
        auto one = hash(repository, std::move(path));
        auto done = co_await std::move(one);
        if (!done) co_return done;
    }
    co_return Out();
}

}  // namespace drav_revision::file::hash
