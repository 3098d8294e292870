// What a working copy's state holds below a path, and taking exactly that off the disk.
#include "drav_revision/state/tracked_paths.h"

#include <sys/stat.h>

#include <cerrno>

#include "drav_revision/util/fs/working_files.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::state {

using drav_base::Err;

bool is_users_own_node(const Node& record, UsersOwn users_own) {
    const NodeFlags marks = record.node_flags();
    if (!marks.contains(NodeFlags::DirtyAdd)) return false;
    if (users_own == UsersOwn::NotTheMerges && record.is_file() && (record.flags & NodeFlags::MergeBits.bits()) == 0)
        return true;
    return users_own == UsersOwn::Scanned || !marks.contains(NodeFlags::Staged);
}

StateTask<void> collect_tracked(RepositoryRef repository, std::shared_ptr<State> state, util::path::RelativePath path,
                                std::uint32_t index, std::vector<TrackedPath>& out, UsersOwn users_own) {
    auto reading = state->node(repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    const Node record = read.value();
    if (is_users_own_node(record, users_own)) co_return StateResult<void>();
    if (record.is_link()) {
        out.push_back(TrackedPath{std::move(path), TrackedPath::Kind::Linked});
        co_return StateResult<void>();
    }
    if (record.is_file()) {
        out.push_back(TrackedPath{std::move(path), TrackedPath::Kind::File});
        co_return StateResult<void>();
    }
    out.push_back(TrackedPath{path, TrackedPath::Kind::Folder});
    node::NodeWalk walk = node::NodeWalk::start(index);
    for (std::uint32_t child = record.child; node::is_link_to_node(child);) {
        auto naming = state->node_name_clone(repository, child);
        auto named = co_await std::move(naming);
        if (!named) co_return Err(std::move(named).error());
        auto loading = state->node(repository, child);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Err(std::move(loaded).error());
        if (auto stepped = node::walk_step(loaded.value(), child, index, walk); !stepped)
            co_return Err(std::move(stepped).error());
        auto collecting = collect_tracked(repository, state, path.join(named.value()), child, out, users_own);
        if (auto collected = co_await std::move(collecting); !collected) co_return collected;
        child = loaded.value().sibling;
    }
    co_return StateResult<void>();
}

std::error_code remove_tracked_body(const std::filesystem::path& root, const std::vector<TrackedPath>& tracked) {
    for (auto it = tracked.rbegin(); it != tracked.rend(); ++it) {
        auto absolute = util::path::to_checked_absolute_path(it->path, root);
        if (!absolute) continue;
        struct stat metadata {};
        if (drav_storage::local::path_status(absolute.value().c_str(), &metadata, false) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return std::error_code(errno, std::generic_category());
        }
        std::error_code error;
        switch (it->kind) {
            case TrackedPath::Kind::File:
                if (!S_ISDIR(metadata.st_mode)) error = util::fs::unlink_body(absolute.value());
                break;
            case TrackedPath::Kind::Folder:
                if (S_ISDIR(metadata.st_mode)) {
                    const int r = drav_storage::local::file_io().rmdir(absolute.value().c_str());
                    if (r != 0 && r != -ENOTEMPTY && r != -EEXIST && r != -ENOENT) error = std::error_code(-r, std::generic_category());
                }
                break;
            case TrackedPath::Kind::Linked: error = util::fs::unlink_recursive_body(absolute.value()); break;
        }
        if (error) return error;
    }
    return {};
}

}  // namespace drav_revision::state
