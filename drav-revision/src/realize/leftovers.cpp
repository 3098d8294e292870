#include "drav_revision/realize/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "drav_base/log/log.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/realize/change_checks.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::fs {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

constexpr const char* kTarget = "drav_revision::fs::realize";
constexpr std::size_t kChecks = 1000;
// A file this large is compared by its hash alone: one written in part is then taken for the
// user's and kept.
constexpr std::uint64_t kPartLimit = std::uint64_t{64} << 20;

struct LocalFile {
    bool exists = false;
    bool regular = false;
    bool folder = false;
    std::uint64_t size = 0;
};

LocalFile look(const std::filesystem::path& path) {
    struct stat metadata {};
    LocalFile out;
    if (drav_storage::local::path_status(path.c_str(), &metadata, false) != 0) return out;
    out.exists = true;
    out.regular = S_ISREG(metadata.st_mode);
    out.folder = S_ISDIR(metadata.st_mode);
    out.size = static_cast<std::uint64_t>(metadata.st_size);
    return out;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    const int fd = drav_storage::local::path_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// `local` as a part of `version`: no longer, and each byte either the version's or zero.
bool part_of(const std::string& local, const std::string& version) {
    if (local.size() > version.size()) return false;
    for (std::size_t i = 0; i < local.size(); ++i) {
        if (local[i] != version[i] && local[i] != '\0') return false;
    }
    return true;
}

// The file moves of `changes` by the path they leave (`by_old`) or the one they go to: where
// a move goes into the old place of another (a ring of moves), that place holds the other's file
// until it goes, and the first one's after.
std::unordered_map<std::string, const NodeChange*> moves_by_place(const std::vector<NodeChange>& changes, bool by_old) {
    std::unordered_map<std::string, const NodeChange*> out;
    for (const NodeChange& change : changes) {
        if (change.action != FileAction::Move || !change.from_path ||
            change.from_path->lowercase() == change.path.lowercase())
            continue;
        out.emplace(std::string(by_old ? change.from_path->as_str() : change.path.as_str()), &change);
    }
    return out;
}

// Whether the change's path holds what the move over it may have left: either side's file,
// whole or in part, a folder where a side has one, or nothing; or, where another move leaves
// that path (`leaving`), the file that move takes away.
SyncTask<bool> holds_own_leftover_of(const NodeChange& change, RepositoryRef repository, OperationRef operation,
                                     std::optional<change::NodeChangeState> leaving = std::nullopt) {
    std::vector<PathVersion> versions;
    bool folder = false;
    for (const change::NodeChangeState* side : {&change.from, &change.to}) {
        if (!side->holds_node() || !side->state) continue;
        auto reading = side->state->node(side->repository, side->node);
        auto read = co_await std::move(reading);
        if (!read) continue;
        if (read.value().is_file() && !read.value().is_link()) versions.push_back(PathVersion{read.value(), std::nullopt});
        else folder = true;
    }
    if (leaving && leaving->holds_node() && leaving->state && leaving->flags.intersects(NodeFlags::File) &&
        !leaving->flags.intersects(NodeFlags::Link)) {
        auto reading = leaving->state->node(leaving->repository, leaving->node);
        auto read = co_await std::move(reading);
        if (read && read.value().is_file() && !read.value().is_link())
            versions.push_back(PathVersion{read.value(), std::nullopt});
    }
    auto checking = holds_own_leftover(repository, operation, change.path, std::move(versions), folder);
    co_return co_await std::move(checking);
}

// The change where the look at its path gives `keep`: kept when it holds what the move may have
// left there (`keep` true), or kept when it holds neither side's bytes (`keep` false).
SyncTask<std::optional<NodeChange>> kept_if_own_leftover(NodeChange change, bool keep, RepositoryRef repository,
                                                         OperationRef operation,
                                                         std::optional<change::NodeChangeState> leaving = std::nullopt) {
    auto checking = holds_own_leftover_of(change, repository, operation, std::move(leaving));
    SyncResult<bool> own = co_await std::move(checking);
    if (!own) co_return Err(std::move(own).error());
    if (own.value() == keep) co_return std::optional<NodeChange>(std::move(change));
    if (keep)
        DRAV_LOG_WARN(kTarget, "Keeping " + std::string(change.path.as_str()) +
                                   " as the user has it: it holds neither revision's bytes");
    co_return std::optional<NodeChange>();
}

// Whether the entry at `path` is the file `node` records, whole and with its mode: a regular
// file (the entry itself, not what a link there leads to: a link is never the file written) of
// its size and executable bit whose content hashes to the node's. An empty file holds every empty
// version; a node whose hash is unknown (zero), or a file that could not be read, holds nothing.
SyncTask<bool> holds_file_whole(RepositoryRef repository, OperationRef operation, RelativePath path, Node node) {
    auto absolute = operation->absolute_path(path);
    if (!absolute) co_return false;
    const LocalFile local = look(absolute.value());
    if (!local.regular || local.size != node.size) co_return false;
    auto asking = operation->file_info(path);
    auto info = co_await std::move(asking);
    if (!info || !info.value().is_file || info.value().is_executable != ((node.mode & 1) != 0)) co_return false;
    if (node.size == 0) co_return true;
    if (node.address.hash.is_zero()) co_return false;
    auto hashing = operation->file_hash(repository, path, node);
    const drav_base::Hash hash = co_await std::move(hashing);
    co_return !hash.is_zero() && hash == node.address.hash;
}

// The change itself, or none when its path already holds its new file whole, with its mode.
SyncTask<std::optional<NodeChange>> unless_in_place(NodeChange change, RepositoryRef repository, OperationRef operation) {
    const bool writes_file = (change.action == FileAction::Add || change.action == FileAction::Keep) &&
                             !change.from_path && change.to.holds_node() && change.to.state &&
                             change.to.flags.intersects(NodeFlags::File) && !change.to.flags.intersects(NodeFlags::Link);
    if (!writes_file) co_return std::optional<NodeChange>(std::move(change));
    auto reading = change.to.state->node(change.to.repository, change.to.node);
    auto read = co_await std::move(reading);
    if (!read || !read.value().is_file() || read.value().is_link()) co_return std::optional<NodeChange>(std::move(change));
    auto holding = holds_file_whole(repository, operation, change.path, read.value());
    const SyncResult<bool> whole = co_await std::move(holding);
    if (whole && whole.value()) co_return std::optional<NodeChange>();
    co_return std::optional<NodeChange>(std::move(change));
}

// The file a change's side records, when it records a file of its own.
rt::Task<std::optional<Node>> plain_file_of(const change::NodeChangeState& side) {
    using Out = std::optional<Node>;
    if (!side.holds_node() || !side.state || !side.flags.intersects(NodeFlags::File) ||
        side.flags.intersects(NodeFlags::Link))
        co_return Out();
    auto reading = side.state->node(side.repository, side.node);
    auto read = co_await std::move(reading);
    if (!read || !read.value().is_file() || read.value().is_link()) co_return Out();
    co_return Out(read.value());
}

}  // namespace

SyncTask<bool> holds_own_leftover(RepositoryRef repository, OperationRef operation, RelativePath path,
                                  std::vector<PathVersion> versions, bool folder_expected) {
    auto absolute = operation->absolute_path(path);
    if (!absolute) co_return false;
    const LocalFile local = look(absolute.value());
    if (!local.exists) co_return true;
    if (local.folder) co_return folder_expected;
    if (!local.regular) co_return false;
    if (local.size == 0) co_return true;
    // Whole: the stored versions by their hashes, those in memory by their bytes.
    std::optional<std::string> bytes;
    for (const PathVersion& version : versions) {
        if (!version.node || version.node->size != local.size) continue;
        auto hashing = operation->file_hash(repository, path, *version.node);
        if (co_await std::move(hashing) == version.node->address.hash) co_return true;
    }
    if (local.size > kPartLimit) co_return false;
    auto loading = util::fs::on_blocking_pool<std::optional<std::string>>(
        [file = absolute.value()] { return read_whole(file); }, std::nullopt);
    bytes = co_await std::move(loading);
    if (!bytes) co_return false;
    for (const PathVersion& version : versions) {
        if (version.bytes) {
            if (part_of(*bytes, *version.bytes)) co_return true;
            continue;
        }
        if (!version.node || version.node->size > kPartLimit || version.node->size < bytes->size()) continue;
        immutable::ReadOptions options = immutable::read_options_from_repository(*repository);
        options.max_size = version.node->size;
        auto reading = immutable::read(std::nullopt, options, repository, version.node->address);
        auto read = co_await std::move(reading);
        if (!read) continue;
        const std::string stored(reinterpret_cast<const char*>(read.value().data()), read.value().size());
        if (part_of(*bytes, stored)) co_return true;
    }
    co_return false;
}

SyncTask<bool> holds_whole_version(RepositoryRef repository, OperationRef operation, RelativePath path,
                                   std::vector<PathVersion> versions) {
    auto absolute = operation->absolute_path(path);
    if (!absolute) co_return false;
    const LocalFile local = look(absolute.value());
    if (!local.exists || !local.regular) co_return false;
    bool in_memory = false;
    for (const PathVersion& version : versions) {
        if (version.bytes) {
            in_memory = in_memory || version.bytes->size() == local.size;
            continue;
        }
        if (!version.node || version.node->size != local.size) continue;
        auto hashing = operation->file_hash(repository, path, *version.node);
        if (co_await std::move(hashing) == version.node->address.hash) co_return true;
    }
    if (!in_memory) co_return false;
    auto loading = util::fs::on_blocking_pool<std::optional<std::string>>(
        [file = absolute.value()] { return read_whole(file); }, std::nullopt);
    const std::optional<std::string> bytes = co_await std::move(loading);
    if (!bytes) co_return false;
    for (const PathVersion& version : versions)
        if (version.bytes && *version.bytes == *bytes) co_return true;
    co_return false;
}

SyncTask<bool> holds_every_side(std::shared_ptr<const std::vector<NodeChange>> changes, RepositoryRef repository,
                                OperationRef operation, bool new_side) {
    for (const NodeChange& change : *changes) {
        const RelativePath& old_path = change.from_path ? *change.from_path : change.path;
        const RelativePath& path = new_side ? change.path : old_path;
        const change::NodeChangeState& side = new_side ? change.to : change.from;
        // A move leaves its old place and takes its new one; a rename of letter case alone
        // keeps its place.
        if (change.from_path && change.from_path->lowercase() != change.path.lowercase()) {
            auto absolute = operation->absolute_path(new_side ? old_path : change.path);
            if (!absolute || look(absolute.value()).exists) co_return false;
        }
        auto absolute = operation->absolute_path(path);
        if (!absolute) co_return false;
        const LocalFile local = look(absolute.value());
        if (!side.holds_node() || !side.state) {
            if (local.exists) co_return false;
            continue;
        }
        const bool file = side.flags.intersects(NodeFlags::File) && !side.flags.intersects(NodeFlags::Link);
        if (!file) {
            if (!local.folder) co_return false;
            continue;
        }
        auto reading = side.state->node(side.repository, side.node);
        auto read = co_await std::move(reading);
        if (!read) co_return false;
        auto holding = holds_file_whole(repository, operation, path, read.value());
        const SyncResult<bool> whole = co_await std::move(holding);
        if (!whole || !whole.value()) co_return false;
    }
    co_return true;
}

namespace {

// The changes each `check` keeps, looked at `kChecks` at a time. Both are held by the task: it
// runs after its callers returned.
template <typename Check>
SyncTask<std::shared_ptr<const std::vector<NodeChange>>> changes_kept_by(
    std::shared_ptr<const std::vector<NodeChange>> changes, Check check) {
    ChangeChecks checks(changes->size(), kChecks);
    for (const NodeChange& change : *changes) {
        if (checks.failed()) break;
        co_await checks.start(std::string(change.path.as_str()), check(change));
    }
    co_return co_await checks.finish();
}

}  // namespace

SyncTask<std::shared_ptr<const std::vector<NodeChange>>> changes_over_own_leftovers(
    std::shared_ptr<const std::vector<NodeChange>> changes, RepositoryRef repository, OperationRef operation) {
    // What leaves a place: a file moved away from it, or one deleted there where another change
    // writes a new file (a file replaced by another of the same name): until it goes, the place
    // holds that file, which the operation made again after a cut must take for its own.
    auto leaving_places = moves_by_place(*changes, true);
    for (const NodeChange& change : *changes)
        if (change.action == FileAction::Delete) leaving_places.emplace(std::string(change.path.as_str()), &change);
    auto leaving = std::make_shared<const std::unordered_map<std::string, const NodeChange*>>(std::move(leaving_places));
    return changes_kept_by(std::move(changes), [repository, operation, leaving](const NodeChange& change) {
        std::optional<change::NodeChangeState> other;
        if (const auto found = leaving->find(std::string(change.path.as_str())); found != leaving->end())
            other = found->second->from;
        return kept_if_own_leftover(change, true, repository, operation, std::move(other));
    });
}

SyncTask<std::shared_ptr<const std::vector<NodeChange>>> changes_holding_neither_side(
    std::shared_ptr<const std::vector<NodeChange>> changes, RepositoryRef repository, OperationRef operation) {
    return changes_kept_by(std::move(changes), [repository, operation](const NodeChange& change) {
        return kept_if_own_leftover(change, false, repository, operation);
    });
}

SyncTask<std::shared_ptr<const std::vector<NodeChange>>> changes_not_yet_in_place(
    std::shared_ptr<const std::vector<NodeChange>> changes, RepositoryRef repository, OperationRef operation) {
    auto finishing = changes_kept_by(changes, [repository, operation](const NodeChange& change) {
        return unless_in_place(change, repository, operation);
    });
    auto still = co_await std::move(finishing);
    if (!still) co_return still;
    // A file that replaces a folder (or another entry) comes with the deletion of what it
    // replaces at the same name. Where the file already stands whole, that deletion has nothing
    // of its own left there: made, it would remove the file just found in place.
    // The deletion of another spelling of the name stays: the disk may hold both entries.
    // So does a file that a folder replaced, where a file the target puts below the name stands
    // whole already: the name is that folder's, and removing it would fail on what it holds.
    std::unordered_set<std::string> written;
    std::set<std::string> in_place;
    for (const NodeChange& change : *still.value())
        if (change.action != FileAction::Delete) written.emplace(change.path.as_str());
    for (const NodeChange& change : *changes) {
        const std::string path(change.path.as_str());
        if (change.action != FileAction::Delete && !written.contains(path)) in_place.insert(path);
    }
    if (in_place.empty()) co_return still;
    const auto holds_in_place = [&in_place](const std::string& path) {
        if (in_place.contains(path)) return true;
        const auto below = in_place.lower_bound(path + "/");
        return below != in_place.end() && below->compare(0, path.size() + 1, path + "/") == 0;
    };
    auto out = std::make_shared<std::vector<NodeChange>>(*still.value());
    std::erase_if(*out, [&](const NodeChange& change) {
        return change.action == FileAction::Delete && holds_in_place(std::string(change.path.as_str()));
    });
    co_return std::shared_ptr<const std::vector<NodeChange>>(std::move(out));
}

SyncTask<std::shared_ptr<const std::vector<NodeChange>>> moves_beside_the_users_files(
    std::shared_ptr<const std::vector<NodeChange>> changes, RepositoryRef repository, OperationRef operation,
    bool write_beside) {
    std::shared_ptr<std::vector<NodeChange>> out;
    const auto moves_into = moves_by_place(*changes, false), moves_out_of = moves_by_place(*changes, true);
    for (std::size_t i = 0; i < changes->size(); ++i) {
        const NodeChange& change = (*changes)[i];
        if (change.action != FileAction::Move || !change.from_path ||
            change.from_path->lowercase() == change.path.lowercase())
            continue;
        auto reading_was = plain_file_of(change.from);
        auto was = co_await std::move(reading_was);
        if (!was) continue;
        auto reading_now = plain_file_of(change.to);
        auto now = co_await std::move(reading_now);
        if (!now) continue;
        const std::vector<PathVersion> versions = {PathVersion{*was, std::nullopt}, PathVersion{*now, std::nullopt}};
        // In a ring of moves the old place may hold the file of the move into it already, and the
        // new place the file of the move out of it still: both the merge's own.
        std::vector<PathVersion> old_versions = versions, new_versions = versions;
        if (const auto into = moves_into.find(std::string(change.from_path->as_str())); into != moves_into.end()) {
            auto reading = plain_file_of(into->second->to);
            if (auto other = co_await std::move(reading)) old_versions.push_back(PathVersion{*other, std::nullopt});
        }
        if (const auto out_of = moves_out_of.find(std::string(change.path.as_str())); out_of != moves_out_of.end()) {
            auto reading = plain_file_of(out_of->second->from);
            if (auto other = co_await std::move(reading)) new_versions.push_back(PathVersion{*other, std::nullopt});
        }
        auto looking_old = holds_own_leftover(repository, operation, *change.from_path, std::move(old_versions), false);
        auto old_own = co_await std::move(looking_old);
        if (!old_own) co_return Err(std::move(old_own).error());
        auto looking_new = holds_own_leftover(repository, operation, change.path, std::move(new_versions), false);
        auto new_own = co_await std::move(looking_new);
        if (!new_own) co_return Err(std::move(new_own).error());
        if (old_own.value() == new_own.value() || (!old_own.value() && !write_beside)) continue;
        if (!out) out = std::make_shared<std::vector<NodeChange>>(*changes);
        NodeChange& kept = (*out)[i];
        if (!new_own.value()) {
            DRAV_LOG_WARN(kTarget, "Keeping " + std::string(kept.path.as_str()) +
                                       " as the user has it: it holds neither side's bytes");
            kept.action = FileAction::Delete;
            kept.path = *kept.from_path;
            kept.from_path.reset();
            kept.to = kept.to.invalid_like();
        } else {
            DRAV_LOG_WARN(kTarget, "Keeping " + std::string(kept.from_path->as_str()) +
                                       " as the user has it: it holds neither side's bytes");
            kept.action = FileAction::Add;
            kept.from_path.reset();
            kept.from = kept.from.invalid_like();
        }
    }
    if (!out) co_return changes;
    co_return std::shared_ptr<const std::vector<NodeChange>>(std::move(out));
}

}  // namespace drav_revision::fs
