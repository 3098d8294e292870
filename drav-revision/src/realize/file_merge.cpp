// Realizing the paths a merge changed on both sides. Every file written or removed here goes
// through the working copy's operation, so a path taken from a fetched state can neither leave
// the working tree nor write through a symbolic link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/infer/infer.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/merge/diff3.h"
#include "drav_revision/merge/merge3_file.h"
#include "drav_revision/realize/leftovers.h"
#include "drav_revision/realize/realize_merge.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/stage/stage.h"
#include "drav_revision/state/diff/diff.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/working_files.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"
#include "drav_storage/read/read_into_file.h"

namespace drav_revision::fs {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

constexpr const char* kTarget = "drav_revision::fs::realize";
constexpr std::uint16_t kTypeBits = 0x3;  // File | Link
constexpr std::size_t kOutstandingMerges = 1000;
constexpr std::size_t kTextProbe = 4096;

template <class T, class E>
SyncResult<T> forward(drav_base::Result<T, E>&& result, std::string_view context) {
    return drav_error_set::forward<SyncError>(std::move(result), context);
}

SyncError from_fs(FsError error) {
    return SyncError::internal_with_context(std::move(error), "Failed during internal filesystem operation");
}

RelativePath side_path(const RelativePath& path, const char* suffix) {
    return RelativePath::parse(std::string(path.as_str()) + suffix);
}

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
    std::filesystem::path out = path;
    out += suffix;
    return out;
}

bool holds(std::uint32_t index) { return index != 0 && index != node::INVALID; }

// Whether the side file of `path` can be written; when it cannot, the conflict is laid out
// without it, and a warning names the path the user resolves without that version beside it.
bool side_fits_or_warn(const RelativePath& path, const char* suffix) {
    if (side_file_fits(path.as_str(), suffix)) return true;
    DRAV_LOG_WARN(kTarget, "The conflict of " + std::string(path.as_str()) + " is left without its " + suffix +
                               " side file: the name would pass the file system's 255 bytes");
    return false;
}

// The node one side of a change names, or none.
SyncTask<std::optional<Node>> read_side(const change::NodeChangeState& side, std::string_view context) {
    using R = SyncResult<std::optional<Node>>;
    if (!holds(side.node) || !side.state) co_return R(std::optional<Node>());
    auto loading = side.state->block(side.repository, node::block_of(side.node));
    auto loaded = forward(co_await std::move(loading), context);
    if (!loaded) co_return R(Err(std::move(loaded).error()));
    co_return R(std::optional<Node>(loaded.value()->node(node::slot_of(side.node))));
}

// Whether the two changes of a conflicted path grew from one base version. Where one side
// moved a file onto a path that the other side added or changed, they did not: the moved
// file's old version is no base of the other side's file.
bool share_base(const NodeChange& incoming, const NodeChange& local) {
    if (incoming.from.holds_node() != local.from.holds_node()) return false;
    // Two files of the base that each side moved into one name are two files, equal bytes or not.
    return !incoming.from.holds_node() ||
           (incoming.from.node == local.from.node && incoming.from.address.hash == local.from.address.hash);
}

// Whether both sides' versions grew from the one base version, so that a clean line merge of
// them settles their conflict and a change of mode on one side carries over to the other's.
// Not where one side's version is another file that arrived in the name of the one that went
// (in another case): the old version stands beside the conflict as the name's, but the arriving
// file never grew from it, and a merge against it, clean as it may be (the same bytes, say),
// would read the other file as an edit of the old one.
bool versions_of_one_file(const NodeChange& incoming, const NodeChange& local) {
    return share_base(incoming, local) && !state::moves_onto_another_file(incoming) &&
           !state::moves_onto_another_file(local);
}

// The incoming side's change of mode that the merged file takes: only a change of the version
// the local change grew from too. A file this side put at the path that is no version of the
// incoming one (added here where theirs moved another file, or written in the name of a file
// deleted here, spelled in another case) keeps its own mode, as a file added on both sides does;
// so does this side's file where the incoming one is such another file.
std::optional<std::uint16_t> incoming_mode_change(const NodeChange& incoming, const NodeChange& local) {
    if (!versions_of_one_file(incoming, local)) return std::nullopt;
    return merge::changed_mode(incoming);
}

// The base of a conflicted path's text merge: none (an empty one, as for a file added on both
// sides) where the two changes grew from different versions.
// An incoming move laid beside the local file, its version unable to go where it moved (below
// a file here), carries no node on its from side; where it moved from the very path the local
// change grew from, the two are still versions of that one base file, whose bytes go beside them.
SyncTask<std::optional<Node>> read_base(const NodeChange& incoming, const NodeChange& local) {
    if (share_base(incoming, local)) {
        auto reading = read_side(incoming.from, "Failed deserializing state node block");
        co_return co_await std::move(reading);
    }
    const RelativePath& local_from = local.from_path ? *local.from_path : local.path;
    if (incoming.action == change::FileAction::Move && !incoming.from.holds_node() && incoming.from_path &&
        local.from.holds_node() && incoming.path.lowercase() == local.path.lowercase() &&
        incoming.from_path->lowercase() == local_from.lowercase()) {
        auto reading = read_side(local.from, "Failed to resolve node in merge revisions");
        co_return co_await std::move(reading);
    }
    co_return SyncResult<std::optional<Node>>(std::optional<Node>());
}

// The nodes both sides of a conflicted path end at (incoming, local), either of them none.
SyncTask<std::pair<std::optional<Node>, std::optional<Node>>> read_sides(const NodeChange& incoming,
                                                                         const NodeChange& local) {
    using R = SyncResult<std::pair<std::optional<Node>, std::optional<Node>>>;
    auto reading_incoming = read_side(incoming.to, "Failed deserializing state node block");
    auto incoming_node = co_await std::move(reading_incoming);
    if (!incoming_node) co_return R(Err(std::move(incoming_node).error()));
    auto reading_local = read_side(local.to, "Failed to resolve node in merge revisions");
    auto local_node = co_await std::move(reading_local);
    if (!local_node) co_return R(Err(std::move(local_node).error()));
    co_return R(std::pair(std::move(incoming_node).value(), std::move(local_node).value()));
}

// The flags a conflicted path's record is staged with: its kind, merged or in conflict, and a
// move on the local side kept as a move.
std::uint16_t merged_flags(const Node& record, bool clean, const NodeChange& local) {
    std::uint16_t flags = static_cast<std::uint16_t>(
        (record.flags & kTypeBits) | (clean ? NodeFlags::StagedMergeResolved : NodeFlags::StagedMergeConflict).bits());
    if (local.action == change::FileAction::Move) {
        flags = static_cast<std::uint16_t>((flags & ~0x150) | NodeFlags::StagedMove.bits());
    }
    return flags;
}

// Where the working tree holds the local version of a conflicted path: the path as the local
// state spells its node, which a rename of case on the other side leaves spelled the old way
// until the merge writes the file. Once the merge's other changes are written (a folder's
// rename in case among them, before the conflicts), the folders above it are the conflicted
// path's own, and only its name keeps the local spelling.
SyncTask<RelativePath> local_disk_path(const NodeChange& local, bool folders_written) {
    if (!holds(local.to.node) || !local.to.state) co_return local.path;
    auto naming = local.to.state->node_path(local.to.repository, local.to.node);
    auto named = co_await std::move(naming);
    if (!named) co_return local.path;
    auto parsed = RelativePath::new_from_initial_path(named.value());
    if (!parsed || parsed.value().lowercase() != local.path.lowercase()) co_return local.path;
    const std::optional<std::string_view> folder = local.path.parent();
    if (!folders_written || !folder || folder->empty()) co_return std::move(parsed).value();
    auto joined = RelativePath::new_from_initial_path(std::string(*folder) + "/" + std::string(parsed.value().name()));
    if (!joined) co_return local.path;
    co_return std::move(joined).value();
}

// The local file renamed to the conflicted path's spelling, when they differ only in case.
// Finishing a merge cut short, `done` names what the path may hold once the cut-short run made
// that rename (the local version, or the merge written over it): with the old spelling gone and
// the new one holding one of them whole, the rename is made already. Anything else there, or
// nothing, is no rename of the merge's, and the rename's own failure is reported.
SyncTask<void> respell_local_file(const RepositoryRef& repository, const OperationRef& operation,
                                  const NodeChange& local, const std::vector<PathVersion>* done = nullptr) {
    auto finding = local_disk_path(local, true);
    auto found = co_await std::move(finding);
    if (!found) co_return Err(std::move(found).error());
    if (found.value().as_str() == local.path.as_str()) {
        // A folder the other side deleted and made anew in another case is no rename of this
        // side's folder: the local file still stands in the folder spelled the local way, which
        // the merge could not remove while it held the file.
        auto whole = local_disk_path(local, false);
        auto standing_path = co_await std::move(whole);
        if (!standing_path || standing_path.value().as_str() == local.path.as_str()) co_return SyncResult<void>();
        auto here = operation->absolute_path(local.path);
        auto there = operation->absolute_path(standing_path.value());
        struct stat at_here {}, at_there {};
        const bool here_missing =
            here && drav_storage::local::path_status(here.value().c_str(), &at_here, false) != 0 && errno == ENOENT;
        if (!here_missing || !there ||
            drav_storage::local::path_status(there.value().c_str(), &at_there, false) != 0 || !S_ISREG(at_there.st_mode))
            co_return SyncResult<void>();
        auto renaming = operation->unify_name_case(standing_path.value(), local.path);
        auto renamed = co_await std::move(renaming);
        if (!renamed) co_return Err(from_fs(std::move(renamed).error()));
        // The old folder, deleted by the merge, goes once the file has left it: left standing
        // empty, it would meet the new spelling at the next stage. One still holding the user's
        // own files stays, as the merge's deletion of it left it; any other failure is the merge's.
        if (const std::optional<std::string_view> folder = standing_path.value().parent(); folder && !folder->empty()) {
            if (auto old_folder = RelativePath::new_from_initial_path(std::string(*folder))) {
                auto folder_at = operation->absolute_path(old_folder.value());
                if (!folder_at) co_return Err(from_fs(std::move(folder_at).error()));
                auto clearing = util::fs::remove_folders(folder_at.value());
                const std::error_code error = co_await std::move(clearing);
                if (error && error != std::errc::directory_not_empty && error != std::errc::file_exists)
                    co_return Err(from_fs(fs_error(error)));
            }
        }
        co_return SyncResult<void>();
    }
    auto old_file = operation->absolute_path(found.value());
    struct stat metadata {};
    const bool old_gone = old_file && drav_storage::local::path_status(old_file.value().c_str(), &metadata, false) != 0 && errno == ENOENT;
    if (done) {
        if (old_gone) {
            auto looking = holds_whole_version(repository, operation, local.path, *done);
            const SyncResult<bool> whole = co_await std::move(looking);
            if (whole && whole.value()) co_return SyncResult<void>();
        }
    } else if (old_gone) {
        // The merge applied again to a path it wrote before finds the file under the spelling it
        // gave it then, with what the user did to it since: the rename is made already.
        auto new_file = operation->absolute_path(local.path);
        struct stat standing {};
        if (new_file && drav_storage::local::path_status(new_file.value().c_str(), &standing, false) == 0 && S_ISREG(standing.st_mode))
            co_return SyncResult<void>();
    }
    auto renaming = operation->unify_name_case(found.value(), local.path);
    auto renamed = co_await std::move(renaming);
    if (!renamed) co_return Err(from_fs(std::move(renamed).error()));
    co_return SyncResult<void>();
}

// Whether the two sides added the file with different modes: equal bytes then merge, but the
// sides are not the same version, and which mode to keep is the user's to say.
bool modes_clash(const NodeChange& incoming, const std::optional<Node>& incoming_node,
                 const std::optional<Node>& local_node) {
    if (holds(incoming.from.node) || !incoming_node || !local_node) return false;
    if (!incoming_node->is_file() || !local_node->is_file()) return false;
    return (incoming_node->mode & 1) != (local_node->mode & 1);
}

// The side whose version a conflicted file merges to where only that side changed its bytes:
// the other side's are the base's, and the three-way merge of any bytes, text or not, is then
// the changed side's version (with the merged mode). Neither where both sides changed them,
// where a side holds no plain file, or where a text's line merge would not settle the path
// either (the modes clash, or the two versions grew from no common one): the conflict stands.
enum class BytesFrom { Neither, Local, Incoming };

BytesFrom bytes_from_one_side(const NodeChange& incoming, const NodeChange& local,
                              const std::optional<Node>& incoming_node, const std::optional<Node>& local_node,
                              const std::optional<Node>& base_node) {
    const auto plain = [](const std::optional<Node>& node) { return node && node->is_file() && !node->is_link(); };
    if (!plain(incoming_node) || !plain(local_node) || !plain(base_node)) return BytesFrom::Neither;
    if (modes_clash(incoming, incoming_node, local_node) || !versions_of_one_file(incoming, local))
        return BytesFrom::Neither;
    const auto same_bytes = [&base_node](const Node& node) {
        return !base_node->address.hash.is_zero() && node.address.hash == base_node->address.hash &&
               node.size == base_node->size;
    };
    if (same_bytes(*incoming_node)) return BytesFrom::Local;
    if (same_bytes(*local_node)) return BytesFrom::Incoming;
    return BytesFrom::Neither;
}

// The working file opened for reading, or -1. A symbolic link there is read as the regular
// file it names, as staging reads it (its folders were checked when the path was made, and
// only reading goes through it); anything but a regular file (a folder, a pipe) is not opened
// for its bytes, and opening never waits on one.
int open_working_file(const std::filesystem::path& path) {
    const int fd = drav_storage::local::path_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat metadata {};
    if (::fstat(fd, &metadata) != 0 || !S_ISREG(metadata.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the first bytes of the working file read as text; a file that cannot be opened or
// read does not. An empty file does not either.
rt::Task<bool> reads_as_text(std::filesystem::path path) {
    auto probing = util::fs::on_blocking_pool<bool>(
        [path] {
            const int fd = open_working_file(path);
            if (fd < 0) return false;
            std::vector<std::uint8_t> head(kTextProbe);
            std::size_t filled = 0;
            while (filled < head.size()) {
                const ssize_t n = ::read(fd, head.data() + filled, head.size() - filled);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    ::close(fd);
                    return false;
                }
                if (n == 0) break;
                filled += static_cast<std::size_t>(n);
            }
            ::close(fd);
            head.resize(filled);
            return infer::infer_is_diffable_by_slice(head);
        },
        false);
    co_return co_await std::move(probing);
}

// Copies the file `from` as the new file `to`, with its permissions, writing through the file
// seam, as the working tree's other writes: a test that journals them sees the copy in order.
std::error_code copy_through_seam(const std::filesystem::path& from, const std::filesystem::path& to, bool sync) {
    namespace local = drav_storage::local;
    const int source = drav_storage::local::path_open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return std::error_code(errno, std::generic_category());
    std::error_code error;
    struct stat metadata {};
    if (::fstat(source, &metadata) != 0) error = std::error_code(errno, std::generic_category());
    local::File copy;
    if (!error) copy = local::File::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, metadata.st_mode & 07777, error);
    if (!error && ::fchmod(copy.fd(), metadata.st_mode & 07777) != 0) error = std::error_code(errno, std::generic_category());
    std::vector<char> buffer(1 << 20);
    while (!error) {
        const ssize_t n = ::read(source, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = std::error_code(errno, std::generic_category());
        if (n <= 0) break;
        error = copy.write_all(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(source);
    if (!error && sync && copy.is_open()) error = copy.sync();
    if (copy.is_open()) {
        if (const std::error_code closed = copy.close(); closed && !error) error = closed;
    }
    return error;
}

// Copies the local file to its "~mine" side file through a temporary name, so that a link
// planted at the side file's name is replaced, not written through. Synced before its rename
// when the call asks working files to be, as the other side files are.
SyncTask<void> copy_file(const RepositoryRef& repository, const OperationRef& operation, const RelativePath& from,
                         const RelativePath& to) {
    auto source = operation->absolute_path(from);
    if (!source) co_return Err(from_fs(std::move(source).error()));
    auto target = operation->absolute_path(to);
    if (!target) co_return Err(from_fs(std::move(target).error()));
    const bool sync = immutable::read_options_from_repository(*repository).sync;
    auto copying = util::fs::on_blocking_pool<std::error_code>(
        [from = source.value(), to = target.value(), sync]() -> std::error_code {
            const std::filesystem::path temporary = drav_storage::read::temporary_path(to, ".~dravtemp");
            (void)drav_storage::local::remove_file(temporary);
            std::error_code error = copy_through_seam(from, temporary, sync);
            if (!error) error = drav_storage::local::rename_path(temporary, to);
            if (error) (void)drav_storage::local::remove_file(temporary);
            return error;
        },
        std::make_error_code(std::errc::io_error));
    const std::error_code error = co_await std::move(copying);
    if (error) {
        co_return Err(drav_error_set::forward_error<SyncError>(fs_error(error), std::string(to.as_str())));
    }
    co_return SyncResult<void>();
}

// The three side files of `path` removed; failures are ignored.
rt::Task<void> remove_sides(OperationRef operation, RelativePath path) {
    for (const char* suffix : {"~base", "~theirs", "~mine"}) {
        auto removing = operation->remove(side_path(path, suffix));
        (void)co_await std::move(removing);
    }
}

// Whether the local side's state holds a file of its own at the path of its deletion, spelled
// as the path is: the deletion names where the other side's version of the deleted file goes
// (it moved the file into that name), and the local side put another node in the name since.
SyncTask<bool> holds_own_file(const RepositoryRef& repository, const NodeChange& local) {
    const std::shared_ptr<State>& state = local.to.state;
    if (!state) co_return false;
    const std::string path(local.path.as_str());
    auto finding = state->find_relative_node_link(repository, path, 0);
    auto found = co_await std::move(finding);
    if (!found || !holds(found.value().node) || found.value().repository.bytes != repository->id().bytes)
        co_return false;
    auto reading = state->node(repository, found.value().node);
    auto read = forward(co_await std::move(reading), "Failed loading node");
    if (!read) co_return Err(std::move(read).error());
    if (!read.value().is_file() || read.value().is_link() || read.value().is_discarded()) co_return false;
    auto naming = state->node_name_clone(repository, found.value().node);
    auto named = forward(co_await std::move(naming), "Failed loading node name");
    if (!named) co_return Err(std::move(named).error());
    const std::size_t slash = path.rfind('/');
    co_return named.value() == (slash == std::string::npos ? path : path.substr(slash + 1));
}

// The path of a file the local side deleted left absent while its conflict lasts. A folder there
// is no version of the file (the local side's own folder of that name, or one the merge made):
// it stays, with what is in it, and the incoming version waits beside it all the same. So does a
// file of the local side's own in that name (see holds_own_file): its bytes are in no other
// place of the working tree.
SyncTask<void> clear_locally_deleted(const RepositoryRef& repository, const OperationRef& operation,
                                     const NodeChange& local) {
    const RelativePath& path = local.path;
    auto asking = operation->file_info(path);
    auto info = co_await std::move(asking);
    if (info && info.value().is_dir) co_return SyncResult<void>();
    auto looking = holds_own_file(repository, local);
    auto own = co_await std::move(looking);
    if (!own) co_return Err(std::move(own).error());
    if (own.value()) co_return SyncResult<void>();
    auto removing = operation->remove(path);
    if (auto removed = co_await std::move(removing); !removed) co_return Err(from_fs(std::move(removed).error()));
    co_return SyncResult<void>();
}

// The folder the staged state holds at the path of a file the local side deleted, where the
// incoming side put a file: the local side's own folder of that name, which the working tree
// keeps with what is in it while the conflict lasts (see clear_locally_deleted). The conflict is
// recorded on that folder, as the tree stands: staged over it, the incoming file would take the
// folder's paths out of the staged state, conflicts below it among them, and the status would
// no longer list what the merge reported.
SyncTask<std::optional<Node>> staged_folder_in_place(const RepositoryRef& repository, const std::shared_ptr<State>& staged,
                                                     const RelativePath& path) {
    if (!staged) co_return std::optional<Node>();
    auto finding = staged->find_relative_node_link(repository, std::string(path.as_str()), 0);
    auto found = co_await std::move(finding);
    if (!found || !holds(found.value().node) || found.value().repository.bytes != repository->id().bytes)
        co_return std::optional<Node>();
    auto reading = staged->node(repository, found.value().node);
    auto read = co_await std::move(reading);
    if (!read || !read.value().is_directory() || read.value().is_discarded()) co_return std::optional<Node>();
    // A folder the merge itself takes away (the incoming side replaced it by this very file) is
    // gone from the tree: the conflict is the file's.
    if (read.value().node_flags().contains(NodeFlags::StagedDelete)) co_return std::optional<Node>();
    co_return std::optional<Node>(read.value());
}

// Where the incoming file of a conflict of two paths is written: at its own path, or beside it
// when a folder stands there (the local side's, kept whole by the conflict, which the incoming
// side replaced by the file: the folder renamed in case there, and the two sides naming the
// place in two spellings). Written over the folder, the merge would fail part way.
SyncTask<RelativePath> incoming_place(const OperationRef& operation, const RelativePath& path) {
    auto asking = operation->file_info(path);
    auto info = co_await std::move(asking);
    if (info && info.value().is_dir && side_file_fits(path.as_str(), "~theirs")) co_return side_path(path, "~theirs");
    co_return path;
}

// Merging an output over a working file is a write to the working copy: a context that knows
// its write permission must hold it.
bool may_write(const RepositoryRef& repository) {
    const auto* context = dynamic_cast<const repository::RepositoryContext*>(repository.get());
    return !context || context->has_write_token();
}

std::optional<SyncError> mark_conflict(State& staged, MergeKind merge_kind) {
    switch (merge_kind) {
        case 0: return SyncError::internal("Invalid change data");
        case 1: staged.set_merge_conflict(); break;
        case 2: staged.set_cherry_pick_conflict(); break;
        default: staged.set_revert_conflict(); break;
    }
    return std::nullopt;
}

SyncTask<void> stage_merge_node(const RepositoryRef& repository, const std::shared_ptr<State>& staged, Node record,
                                const RelativePath& path, bool conflict, MergeKind merge_kind) {
    // The folders on the way, which the local side may have deleted, are there again for the
    // path in conflict.
    if (auto parent = path.parent(); parent && !parent->empty()) {
        auto looking = staged->find_relative_node_link(repository, std::string(*parent), 0);
        auto looked = co_await std::move(looking);
        if (!looked || !node::is_link_to_node(looked.value().node)) {
            auto ancestors = util::path::expand_path_ancestors({RelativePath::parse(*parent)});
            while (auto folder = ancestors.next()) {
                Node directory;
                directory.flags = NodeFlags::StagedMerge.bits();
                auto making = stage::stage_single_node(directory, repository, staged, *folder,
                                                       std::make_shared<stage::StageCounts>(), 3);
                auto made = forward(co_await std::move(making), "Failed to stage change");
                if (!made) co_return Err(std::move(made).error());
            }
        }
    }
    auto staging =
        stage::stage_single_node(record, repository, staged, path, std::make_shared<stage::StageCounts>(), 3);
    auto done = forward(co_await std::move(staging), "Failed to stage change");
    if (!done) co_return Err(std::move(done).error());
    if (conflict) {
        if (auto failed = mark_conflict(*staged, merge_kind)) co_return Err(std::move(*failed));
    }
    co_return SyncResult<void>();
}

void finish(SyncProgress& progress, const NodeChange& local, std::uint64_t incoming_size, bool clean) {
    count(progress, clean ? files_merged : files_conflicted);
    send_sync_file_event(local, incoming_size, true);
}

// The two changes name different paths: nothing is merged, the path is only recorded.
// `outcome`, when given, keeps for the writing pass where the incoming version goes.
SyncTask<void> realize_path_conflict(RepositoryRef repository, OperationRef operation,
                                     std::shared_ptr<State> staged, const NodeChange& incoming,
                                     const NodeChange& local, const std::optional<Node>& incoming_node,
                                     const std::optional<Node>& local_node, ProgressRef progress, bool state_only,
                                     MergeKind merge_kind, FileMergeOutcome* outcome = nullptr) {
    // One name spelled in two cases is one place: the local side's file holds it, and the
    // incoming version waits beside that file rather than under a second spelling in the folder.
    bool beside_local = staged && local_node && local_node->is_file() &&
                        incoming.path.lowercase() == local.path.lowercase();
    if (!beside_local && staged && local_node && !incoming.path.overlaps(local.path.as_str())) {
        auto looking = file_on_the_way(repository, staged, incoming.path);
        auto looked = co_await std::move(looking);
        if (!looked) co_return Err(std::move(looked).error());
        beside_local = looked.value();
    }
    if (beside_local) {
        // The incoming place runs through a file of the local side (it moved the folder away and
        // put a file in its place), or is the local file's name in another case: the conflict is
        // recorded at the local path, which the state can hold, and the incoming version waits
        // beside it.
        DRAV_LOG_DEBUG(kTarget, "Merge divergent move conflict below a local file: source " +
                                    std::string(incoming.path.as_str()) + " kept beside target " +
                                    std::string(local.path.as_str()));
        if (outcome) outcome->beside_local = true;
        if (!state_only && incoming_node && incoming_node->is_file() && side_fits_or_warn(local.path, "~theirs")) {
            auto writing = realize_file(operation, repository, side_path(local.path, "~theirs"), *incoming_node,
                                        std::make_shared<SyncProgress>());
            if (auto written = co_await std::move(writing); !written) co_return written;
        }
        Node record = *local_node;
        record.flags = static_cast<std::uint16_t>((record.flags & kTypeBits) | NodeFlags::StagedMergeConflict.bits());
        auto staging = stage_merge_node(repository, staged, record, local.path, true, merge_kind);
        if (auto done = co_await std::move(staging); !done) co_return done;
    } else if (incoming.path.overlaps(local.path.as_str())) {
        DRAV_LOG_INFO(kTarget, "Merge overlapping paths " + std::string(incoming.path.as_str()) + " and " +
                                   std::string(local.path.as_str()));
        if (staged) {
            const std::optional<Node>& chosen = local_node ? local_node : incoming_node;
            if (!chosen) {
                DRAV_LOG_ERROR(kTarget, "Unexpected merge conflict of deleted file in both incoming revisions");
                co_return Err(SyncError::internal("Invalid change data"));
            }
            Node record = *chosen;
            record.flags = static_cast<std::uint16_t>(record.flags | NodeFlags::StagedMergeConflict.bits());
            auto staging = stage_merge_node(repository, staged, record, local.path, true, merge_kind);
            if (auto done = co_await std::move(staging); !done) co_return done;
        }
    } else {
        DRAV_LOG_DEBUG(kTarget, "Merge divergent move conflict: source " + std::string(incoming.path.as_str()) +
                                    " vs target " + std::string(local.path.as_str()));
        if (staged) {
            if (!incoming_node) {
                DRAV_LOG_DEBUG(kTarget, "Divergent move conflict with no valid source node");
                co_return Err(interface::emit(SyncError::internal("Invalid change data")));
            }
            Node record = *incoming_node;
            if (!state_only && record.is_file()) {
                auto placing = incoming_place(operation, incoming.path);
                auto placed = co_await std::move(placing);
                if (!placed) co_return Err(std::move(placed).error());
                auto writing = realize_file(operation, repository, placed.value(), record, std::make_shared<SyncProgress>());
                if (auto written = co_await std::move(writing); !written) co_return written;
            }
            record.flags = static_cast<std::uint16_t>((record.flags & kTypeBits) | NodeFlags::StagedMergeConflict.bits());
            auto staging = stage_merge_node(repository, staged, record, incoming.path, true, merge_kind);
            if (auto done = co_await std::move(staging); !done) co_return done;
        }
    }
    finish(*progress, local, 0, false);
    co_return SyncResult<void>();
}

// The stored content of a file node, whole.
SyncTask<std::string> read_stored(const RepositoryRef& repository, const Node& node, const RelativePath& path) {
    auto reading = immutable::read_whole(repository, node.address, node.size);
    auto read = co_await std::move(reading);
    if (!read) {
        co_return Err(drav_error_set::forward_error<SyncError>(
            FsError::internal_with_context(std::move(read).error(), "Failed to read file"), std::string(path.as_str())));
    }
    co_return std::move(read).value();
}

// The local file as the text merge sees it: `text` when its first bytes read as text (as
// reads_as_text decides), then its whole content, or none when it cannot be read whole.
struct LocalText {
    bool text = false;
    std::optional<std::string> bytes;
};

rt::Task<LocalText> read_local_text(std::filesystem::path path) {
    auto reading = util::fs::on_blocking_pool<LocalText>(
        [path] {
            LocalText out;
            const int fd = open_working_file(path);
            if (fd < 0) return out;
            std::string bytes;
            std::size_t chunk = kTextProbe;
            bool failed = false;
            while (true) {
                const std::size_t filled = bytes.size();
                bytes.resize(filled + chunk);
                const ssize_t n = ::read(fd, bytes.data() + filled, chunk);
                if (n < 0 && errno == EINTR) {
                    bytes.resize(filled);
                    continue;
                }
                bytes.resize(filled + (n > 0 ? static_cast<std::size_t>(n) : 0));
                if (n < 0) failed = true;
                if (n <= 0) break;
                // The probe: the first bytes decide, before the rest is read.
                if (filled < kTextProbe && bytes.size() >= kTextProbe) {
                    const auto* head = reinterpret_cast<const std::uint8_t*>(bytes.data());
                    if (!infer::infer_is_diffable_by_slice(std::span(head, kTextProbe))) {
                        ::close(fd);
                        return out;
                    }
                    chunk = 1 << 16;
                }
            }
            ::close(fd);
            if (bytes.size() < kTextProbe) {
                if (failed) return out;
                const auto* head = reinterpret_cast<const std::uint8_t*>(bytes.data());
                if (!infer::infer_is_diffable_by_slice(std::span(head, bytes.size()))) return out;
            }
            out.text = true;
            if (!failed) out.bytes = std::move(bytes);
            return out;
        },
        LocalText{});
    co_return co_await std::move(reading);
}

// This side's text merged in memory with the other side's version and the base's (none: an empty
// base), both read from the store: none where a version is not UTF-8 text. Clean where the lines
// merged without conflict blocks and neither the modes nor the files' histories hold the
// conflict.
struct LinesMerged {
    std::string text;
    bool clean = false;
};
SyncTask<std::optional<LinesMerged>> merge_lines_in_memory(const RepositoryRef& repository, const RelativePath& path,
                                                           const NodeChange& incoming, const NodeChange& local,
                                                           const std::optional<Node>& incoming_node,
                                                           const std::optional<Node>& local_node,
                                                           const std::optional<Node>& base_node,
                                                           const std::string& mine) {
    using R = SyncResult<std::optional<LinesMerged>>;
    auto loading_theirs = read_stored(repository, *incoming_node, path);
    auto theirs = co_await std::move(loading_theirs);
    if (!theirs) co_return Err(std::move(theirs).error());
    std::string base;
    if (base_node && base_node->is_file()) {
        auto loading_base = read_stored(repository, *base_node, path);
        auto loaded = co_await std::move(loading_base);
        if (!loaded) co_return Err(std::move(loaded).error());
        base = std::move(loaded).value();
    }
    auto merged = merge::merge3_text_if_utf8(base, mine, theirs.value());
    if (!merged) co_return R(std::nullopt);
    const bool clean = !merged->conflicted() && !modes_clash(incoming, incoming_node, local_node) &&
                       versions_of_one_file(incoming, local);
    co_return R(std::optional<LinesMerged>(LinesMerged{std::move(merged->text), clean}));
}

// Which side's bytes settle a conflicted path that merged as no text (see bytes_from_one_side).
// The incoming version goes over the local file only where that file still holds this side's
// version whole (`local_file`, where it stands; the store's version with `local_from_store`): an
// edit made there since is a change of the bytes too, and the conflict stands. The local file
// stays only where there is one: a path the user emptied of it is no version of this side's.
SyncTask<BytesFrom> settles_without_text(const RepositoryRef& repository, const OperationRef& operation,
                                         const NodeChange& incoming, const NodeChange& local,
                                         const std::optional<Node>& incoming_node,
                                         const std::optional<Node>& local_node, const std::optional<Node>& base_node,
                                         const RelativePath& local_file, bool local_from_store) {
    const BytesFrom from = bytes_from_one_side(incoming, local, incoming_node, local_node, base_node);
    if (from == BytesFrom::Neither || local_from_store) co_return from;
    if (from == BytesFrom::Local) {
        auto asking = operation->file_info(local_file);
        auto info = co_await std::move(asking);
        co_return info && info.value().exists && info.value().is_file ? from : BytesFrom::Neither;
    }
    auto looking = holds_whole_version(repository, operation, local_file, {PathVersion{*local_node, std::nullopt}});
    auto looked = co_await std::move(looking);
    if (!looked) co_return Err(std::move(looked).error());
    co_return looked.value() ? from : BytesFrom::Neither;
}

// The recording pass of one conflicted path: the three versions are merged in memory, the
// outcome staged and kept for the writing pass; nothing in the working tree changes.
SyncTask<void> record_file_merge(RepositoryRef repository, OperationRef operation, std::shared_ptr<State> staged,
                                 NodeChange incoming, NodeChange local, ProgressRef progress, MergeKind merge_kind,
                                 FileMergeOutcome& outcome, bool local_from_store) {
    auto reading = read_sides(incoming, local);
    auto sides = co_await std::move(reading);
    if (!sides) co_return Err(std::move(sides).error());
    const std::optional<Node>& incoming_node = sides.value().first;
    const std::optional<Node>& local_node = sides.value().second;

    if (incoming.path.as_str() != local.path.as_str()) {
        auto recording = realize_path_conflict(repository, operation, staged, incoming, local, incoming_node,
                                               local_node, progress, true, merge_kind, &outcome);
        co_return co_await std::move(recording);
    }
    const RelativePath& path = local.path;
    const bool theirs_is_file = incoming_node && incoming_node->is_file();
    if (local_node) {
        auto root = operation->absolute_path(RelativePath());
        if (!root || root.value().empty()) {
            co_return Err(SyncError(kinds::InvalidArguments{"repository context has no working-tree path"}));
        }
        // Nothing is written in this pass: the local file is read where it stands.
        auto locating = local_disk_path(local, false);
        auto located = co_await std::move(locating);
        if (!located) co_return Err(std::move(located).error());
        auto local_file = operation->absolute_path(located.value());
        if (!local_file) co_return Err(from_fs(std::move(local_file).error()));
        auto reading_base = read_base(incoming, local);
        auto base_node = co_await std::move(reading_base);
        if (!base_node) co_return Err(std::move(base_node).error());
        if (theirs_is_file) {
            LocalText mine;
            if (local_from_store && local_node->is_directory()) {
                // A folder of this side's against their file: no text to merge, as the folder
                // on disk gives none. Its node names a listing, not bytes of a file.
                mine.text = false;
            } else if (local_from_store) {
                auto loading_mine = read_stored(repository, *local_node, path);
                auto stored = co_await std::move(loading_mine);
                if (!stored) co_return Err(std::move(stored).error());
                // The test the working file gets: its first bytes decide, and an empty one is not text.
                const auto* head = reinterpret_cast<const std::uint8_t*>(stored.value().data());
                mine.text = infer::infer_is_diffable_by_slice(std::span(head, std::min(stored.value().size(), kTextProbe)));
                if (mine.text) mine.bytes = std::move(stored).value();
            } else {
                auto probing = read_local_text(local_file.value());
                mine = co_await std::move(probing);
            }
            outcome.text = mine.text;
            if (mine.text && mine.bytes) {
                auto merging = merge_lines_in_memory(repository, path, incoming, local, incoming_node, local_node,
                                                     base_node.value(), *mine.bytes);
                auto merged = co_await std::move(merging);
                if (!merged) co_return Err(std::move(merged).error());
                if (merged.value()) {
                    outcome.clean = merged.value()->clean;
                    outcome.merged = std::move(merged.value()->text);
                }
            }
            if (!outcome.merged) {
                auto settling = settles_without_text(repository, operation, incoming, local, incoming_node, local_node,
                                                     base_node.value(), located.value(), local_from_store);
                auto settled = co_await std::move(settling);
                if (!settled) co_return Err(std::move(settled).error());
                if (settled.value() != BytesFrom::Neither) {
                    outcome.text = false;
                    outcome.clean = true;
                    outcome.theirs_whole = settled.value() == BytesFrom::Incoming;
                }
            }
        }
    }
    const bool clean = outcome.clean;
    std::optional<Node> kept_folder;
    if (!local_node && theirs_is_file) {
        auto finding = staged_folder_in_place(repository, staged, path);
        auto found = co_await std::move(finding);
        if (!found) co_return Err(std::move(found).error());
        kept_folder = std::move(found).value();
    }
    const std::optional<Node>& chosen = local_node ? local_node : kept_folder ? kept_folder : incoming_node;
    if (!chosen) {
        DRAV_LOG_ERROR(kTarget, "Unexpected merge conflict of deleted file in both incoming revisions");
        co_return Err(SyncError::internal("Invalid change data"));
    }
    Node record = *chosen;
    record.flags = merged_flags(record, clean, local);
    if (outcome.theirs_whole) {
        record.address = incoming_node->address;
        record.size = incoming_node->size;
    }
    if (local_node && local_node->is_file() && !local_node->is_link() && theirs_is_file && !incoming_node->is_link()) {
        // The merged file's mode: the incoming side's when it changed it, else the local one's,
        // whatever the bytes are (an empty or binary file merges its mode as a text does).
        record.mode = incoming_mode_change(incoming, local).value_or(record.mode);
        outcome.mode = record.mode;
    }
    auto staging = stage_merge_node(repository, staged, record, path, !clean, merge_kind);
    if (auto done = co_await std::move(staging); !done) co_return done;
    finish(*progress, local, theirs_is_file ? incoming_node->size : 0, clean);
    co_return SyncResult<void>();
}

// The base of a text conflict beside it: the base version's bytes, or an empty file where the
// two sides grew from no common version.
SyncTask<void> lay_text_base(const RepositoryRef& repository, const OperationRef& operation,
                             const RelativePath& base_side, const std::optional<Node>& base_node) {
    if (base_node && base_node->is_file()) {
        auto writing = realize_file(operation, repository, base_side, *base_node, std::make_shared<SyncProgress>());
        co_return co_await std::move(writing);
    }
    auto creating = operation->create_file(base_side);
    if (auto created = co_await std::move(creating); !created) co_return Err(from_fs(std::move(created).error()));
    co_return SyncResult<void>();
}

// The side files the writing pass leaves beside a conflict the user keeps as they have it:
// "~theirs", and for text "~base" and "~mine" (this side's version, from the store), or the base
// beside a file that is no text. A side file that stands already (written by the run that was
// cut) is left as it is; the conflicted path itself is not touched.
SyncTask<void> write_missing_sides(RepositoryRef repository, OperationRef operation, const NodeChange& incoming,
                                   const NodeChange& local, const std::optional<Node>& incoming_node,
                                   const std::optional<Node>& local_node, const FileMergeOutcome& outcome) {
    const bool theirs_is_file = incoming_node && incoming_node->is_file();
    // Each side file with the node it is written from; none: an empty file (a text base that
    // the two sides added apart).
    std::vector<std::pair<const char*, std::optional<Node>>> sides;
    if (incoming.path.as_str() != local.path.as_str()) {
        // A divergent move: only where the incoming version waits beside the local file.
        if (outcome.beside_local && theirs_is_file) sides.emplace_back("~theirs", *incoming_node);
    } else {
        if (theirs_is_file) sides.emplace_back("~theirs", *incoming_node);
        if (local_node) {
            auto reading_base = read_base(incoming, local);
            auto base_node = co_await std::move(reading_base);
            if (!base_node) co_return Err(std::move(base_node).error());
            const bool base_is_file = base_node.value() && base_node.value()->is_file();
            if (outcome.text) {
                sides.emplace_back("~base", base_is_file ? base_node.value() : std::nullopt);
                if (local_node->is_file() && !local_node->is_link()) sides.emplace_back("~mine", *local_node);
            } else if (base_is_file) {
                sides.emplace_back("~base", base_node.value());
            }
        }
    }
    const RelativePath& path = local.path;
    for (const auto& [suffix, node] : sides) {
        if (!side_fits_or_warn(path, suffix)) continue;
        const RelativePath side = side_path(path, suffix);
        auto looking = operation->file_info(side);
        auto looked = co_await std::move(looking);
        if (!looked) co_return Err(from_fs(std::move(looked).error()));
        if (looked.value().exists) continue;
        if (node) {
            auto writing = realize_file(operation, repository, side, *node, std::make_shared<SyncProgress>());
            if (auto written = co_await std::move(writing); !written) co_return written;
        } else {
            auto creating = operation->create_file(side);
            if (auto created = co_await std::move(creating); !created) co_return Err(from_fs(std::move(created).error()));
        }
    }
    co_return SyncResult<void>();
}

// The writing pass of one conflicted path, from what the recording pass kept: a clean merge
// replaces the local file and leaves no side files; a conflict leaves "~theirs" (and, for
// text, "~base" and "~mine") beside it and the text merge with its conflict blocks in it.
SyncTask<void> write_file_merge(RepositoryRef repository, OperationRef operation, NodeChange incoming,
                                NodeChange local, ProgressRef progress, const FileMergeOutcome& outcome,
                                bool local_from_store) {
    auto reading = read_sides(incoming, local);
    auto sides = co_await std::move(reading);
    if (!sides) co_return Err(std::move(sides).error());
    const std::optional<Node>& incoming_node = sides.value().first;
    const std::optional<Node>& local_node = sides.value().second;
    if (outcome.sides_only) {
        auto laying = write_missing_sides(repository, operation, incoming, local, incoming_node, local_node, outcome);
        co_return co_await std::move(laying);
    }

    if (incoming.path.as_str() != local.path.as_str()) {
        // A divergent move: the incoming file is written at its own path, or beside the local
        // one where its own lies below a local file.
        if (outcome.beside_local) {
            if (incoming_node && incoming_node->is_file() && side_fits_or_warn(local.path, "~theirs")) {
                auto writing = realize_file(operation, repository, side_path(local.path, "~theirs"), *incoming_node,
                                            std::make_shared<SyncProgress>());
                if (auto written = co_await std::move(writing); !written) co_return written;
            }
        } else if (!incoming.path.overlaps(local.path.as_str()) && incoming_node && incoming_node->is_file()) {
            auto placing = incoming_place(operation, incoming.path);
            auto placed = co_await std::move(placing);
            if (!placed) co_return Err(std::move(placed).error());
            auto writing = realize_file(operation, repository, placed.value(), *incoming_node,
                                        std::make_shared<SyncProgress>());
            if (auto written = co_await std::move(writing); !written) co_return written;
        }
        finish(*progress, local, 0, false);
        co_return SyncResult<void>();
    }

    const RelativePath& path = local.path;
    const bool clean = outcome.clean;
    const bool theirs_is_file = incoming_node && incoming_node->is_file();
    if (local_node) {
        std::vector<PathVersion> done;
        if (local_from_store) {
            if (local_node->is_file() && !local_node->is_link()) done.push_back(PathVersion{*local_node, std::nullopt});
            if (outcome.merged) done.push_back(PathVersion{std::nullopt, *outcome.merged});
            if (outcome.theirs_whole && theirs_is_file) done.push_back(PathVersion{*incoming_node, std::nullopt});
        }
        auto respelling = respell_local_file(repository, operation, local, local_from_store ? &done : nullptr);
        if (auto respelled = co_await std::move(respelling); !respelled) co_return respelled;
    }
    // Where this side deleted the file, the incoming version goes beside the name as it is staged.
    const RelativePath& beside = !local_node && outcome.staged_spelling ? *outcome.staged_spelling : path;
    if (theirs_is_file && !clean && side_fits_or_warn(beside, "~theirs")) {
        auto writing = realize_file(operation, repository, side_path(beside, "~theirs"), *incoming_node,
                                    std::make_shared<SyncProgress>());
        if (auto written = co_await std::move(writing); !written) co_return written;
    }
    if (local_node) {
        auto root = operation->absolute_path(RelativePath());
        if (!root || root.value().empty()) {
            co_return Err(SyncError(kinds::InvalidArguments{"repository context has no working-tree path"}));
        }
        auto reading_base = read_base(incoming, local);
        auto base_node = co_await std::move(reading_base);
        if (!base_node) co_return Err(std::move(base_node).error());
        const bool base_is_file = base_node.value() && base_node.value()->is_file();
        const RelativePath base_side = side_path(path, "~base");
        if (outcome.text) {
            if (!clean && side_fits_or_warn(path, "~base")) {
                auto laying = lay_text_base(repository, operation, base_side, base_node.value());
                if (auto laid = co_await std::move(laying); !laid) co_return laid;
            }
            if (!clean && side_fits_or_warn(path, "~mine")) {
                const RelativePath mine_side = side_path(path, "~mine");
                if (local_from_store) {
                    auto writing = realize_file(operation, repository, mine_side, *local_node,
                                                std::make_shared<SyncProgress>());
                    if (auto written = co_await std::move(writing); !written) co_return written;
                } else {
                    auto copying = copy_file(repository, operation, path, mine_side);
                    if (auto copied = co_await std::move(copying); !copied) co_return copied;
                }
            }
            if (!may_write(repository)) co_return Err(SyncError(kinds::WriteRequired{}));
            if (outcome.merged) {
                // The staged state already records this outcome: a failed write is the merge's
                // failure, not a quieter conflict.
                // Synced as every other working file the merge writes: when the call asks for it.
                const bool sync = immutable::read_options_from_repository(*repository).sync;
                auto writing = operation->replace_file_text(path, *outcome.merged, sync);
                if (auto written = co_await std::move(writing); !written) {
                    co_return Err(drav_error_set::forward_error<SyncError>(std::move(written).error(),
                                                                           std::string(path.as_str())));
                }
            }
            if (clean) {
                auto removing = remove_sides(operation, path);
                co_await std::move(removing);
            }
        } else if (outcome.theirs_whole && theirs_is_file) {
            // Only the incoming side changed the bytes: its version replaces the local file.
            if (!may_write(repository)) co_return Err(SyncError(kinds::WriteRequired{}));
            auto writing = realize_file(operation, repository, path, *incoming_node, std::make_shared<SyncProgress>());
            if (auto written = co_await std::move(writing); !written) co_return written;
        } else if (!clean && base_is_file && side_fits_or_warn(path, "~base")) {
            auto writing = realize_file(operation, repository, base_side, *base_node.value(),
                                        std::make_shared<SyncProgress>());
            if (auto written = co_await std::move(writing); !written) co_return written;
        }
        if (!outcome.text && clean) {
            auto removing = remove_sides(operation, path);
            co_await std::move(removing);
        }
        // The mode the file has now: the incoming version's where it was written whole.
        const std::uint16_t standing = outcome.theirs_whole && theirs_is_file ? incoming_node->mode : local_node->mode;
        if (outcome.mode && (*outcome.mode & 1) != (standing & 1)) {
            auto marking = operation->set_executable(path, (*outcome.mode & 1) != 0);
            if (auto marked = co_await std::move(marking); !marked) {
                co_return Err(drav_error_set::forward_error<SyncError>(std::move(marked).error(),
                                                                       std::string(path.as_str())));
            }
        }
    } else if (!clean && (!incoming_node || incoming_node->is_file() || incoming_node->is_link())) {
        // The local side deleted the file: the incoming version waits beside the path, and the
        // path itself stays absent until the user decides. An incoming folder has no side file:
        // what the merge wrote into it cleanly stays where it is.
        auto clearing = clear_locally_deleted(repository, operation, local);
        if (auto cleared = co_await std::move(clearing); !cleared) co_return cleared;
    }
    finish(*progress, local, theirs_is_file ? incoming_node->size : 0, clean);
    co_return SyncResult<void>();
}

}  // namespace

SyncTask<bool> file_on_the_way(RepositoryRef repository, std::shared_ptr<State> state, RelativePath path) {
    const std::string_view text = path.as_str();
    for (std::size_t slash = text.find('/'); slash != std::string_view::npos; slash = text.find('/', slash + 1)) {
        // A folder the state does not hold (the lookup finds no node there, or fails on the way
        // to it) stands in nobody's way: the path's folders are made as it is written.
        auto finding = state->find_relative_node_link(repository, std::string(text.substr(0, slash)), 0);
        auto found = co_await std::move(finding);
        if (!found || !holds(found.value().node) || found.value().repository.bytes != repository->id().bytes)
            co_return false;
        auto reading = state->node(repository, found.value().node);
        auto read = co_await std::move(reading);
        if (!read || read.value().is_discarded()) co_return false;
        if (read.value().is_file() || read.value().is_link()) co_return true;
    }
    co_return false;
}

bool side_file_fits(std::string_view path, std::string_view suffix) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return name.size() + suffix.size() <= NAME_MAX;
}

bool exist_merge_mine_theirs_base(const std::filesystem::path& path) {
    if (!path.has_filename()) return false;
    for (const char* suffix : {"~mine", "~theirs", "~base"}) {
        struct stat metadata {};
        if (drav_storage::local::path_status(with_suffix(path, suffix).c_str(), &metadata, true) == 0 && S_ISREG(metadata.st_mode)) return true;
    }
    return false;
}

// The removals go through the file seam, as the working tree's other writes do; a side name
// that holds an empty folder loses it too. The folder is synced once one went, so that a power
// cut after the call does not bring back what the user was told is gone (a resolve writes
// nothing else there that a later sync would carry).
void unlink_merge_mine_theirs_base(const std::filesystem::path& path) {
    if (!path.has_filename()) return;
    bool removed = false;
    for (const char* suffix : {"~mine", "~theirs", "~base"}) {
        const std::filesystem::path side = with_suffix(path, suffix);
        const std::error_code error = drav_storage::local::remove_file(side);
        if (!error) removed = true;
        else if (error == std::errc::is_a_directory)
            removed = drav_storage::local::file_io().rmdir(side.c_str()) == 0 || removed;
    }
    if (removed) (void)drav_storage::local::sync_directory(path.parent_path());
}

void unlink_merge_temporaries(const std::filesystem::path& path) {
    if (!path.has_filename()) return;
    for (const char* suffix : {"", "~mine", "~theirs", "~base", "~aside"}) {
        (void)drav_storage::local::remove_file(drav_storage::read::temporary_path(with_suffix(path, suffix), ".~dravtemp"));
    }
}

SyncTask<void> realize_file_merge(RepositoryRef repository, OperationRef operation, std::shared_ptr<State> /*base*/,
                                  std::shared_ptr<State> /*incoming*/, std::shared_ptr<State> staged,
                                  NodeChange incoming_change, NodeChange local_change, ProgressRef progress,
                                  bool state_only, MergeKind merge_kind) {
    const NodeChange& incoming = incoming_change;
    const NodeChange& local = local_change;
    auto reading = read_sides(incoming, local);
    auto sides = co_await std::move(reading);
    if (!sides) co_return Err(std::move(sides).error());
    const std::optional<Node>& incoming_node = sides.value().first;
    const std::optional<Node>& local_node = sides.value().second;

    if (incoming.path.as_str() != local.path.as_str()) {
        auto recording = realize_path_conflict(repository, operation, staged, incoming, local, incoming_node,
                                               local_node, progress, state_only, merge_kind);
        co_return co_await std::move(recording);
    }

    const RelativePath& path = local.path;
    if (local_node && !state_only) {
        auto respelling = respell_local_file(repository, operation, local);
        if (auto respelled = co_await std::move(respelling); !respelled) co_return respelled;
    }
    const RelativePath mine_side = side_path(path, "~mine");
    const RelativePath theirs_side = side_path(path, "~theirs");
    const RelativePath base_side = side_path(path, "~base");

    // 2. The incoming version beside the file; the side files do not count as realized files.
    bool theirs_written = false;
    std::uint64_t incoming_size = 0;
    if (incoming_node && incoming_node->is_file()) incoming_size = incoming_node->size;
    // The text merge reads its three versions from the side files: without room for all of
    // them beside a long name, the conflict is laid out as one that is not text.
    const bool sides_fit = side_file_fits(path.as_str(), "~theirs") && side_file_fits(path.as_str(), "~base") &&
                           side_file_fits(path.as_str(), "~mine");
    if (incoming_node && incoming_node->is_file() && side_fits_or_warn(path, "~theirs")) {
        auto writing = realize_file(operation, repository, theirs_side, *incoming_node,
                                    std::make_shared<SyncProgress>());
        if (auto written = co_await std::move(writing); !written) co_return written;
        theirs_written = true;
    }

    bool clean = false;
    bool theirs_whole = false;
    // The merged file's mode: the incoming side's when it changed it, else the local one's.
    const std::optional<std::uint16_t> incoming_mode = incoming_mode_change(incoming, local);
    if (local_node) {
        auto root = operation->absolute_path(RelativePath());
        if (!root || root.value().empty()) {
            co_return Err(SyncError(kinds::InvalidArguments{"repository context has no working-tree path"}));
        }
        auto local_file = operation->absolute_path(path);
        if (!local_file) co_return Err(from_fs(std::move(local_file).error()));
        auto reading_base = read_base(incoming, local);
        auto base_node = co_await std::move(reading_base);
        if (!base_node) co_return Err(std::move(base_node).error());
        const bool base_is_file = base_node.value() && base_node.value()->is_file();

        bool text = false;
        if (theirs_written && sides_fit) {
            auto probing = reads_as_text(local_file.value());
            text = co_await std::move(probing);
        }
        // Beside a long name the side files the line merge reads from cannot all be laid: the
        // three versions are merged in memory instead, as a merge's recording pass merges them,
        // so that the path is merged as it was when the merge first wrote it.
        bool merged_in_memory = false;
        if (!sides_fit && incoming_node && incoming_node->is_file() && !incoming_node->is_link() &&
            local_node->is_file() && !local_node->is_link()) {
            auto probing = read_local_text(local_file.value());
            LocalText mine = co_await std::move(probing);
            std::optional<LinesMerged> merged;
            if (mine.text && mine.bytes) {
                auto merging = merge_lines_in_memory(repository, path, incoming, local, incoming_node, local_node,
                                                     base_node.value(), *mine.bytes);
                auto tried = co_await std::move(merging);
                if (!tried) co_return Err(std::move(tried).error());
                merged = std::move(tried).value();
            }
            if (merged) {
                merged_in_memory = true;
                clean = merged->clean;
                if (!state_only) {
                    if (!may_write(repository)) co_return Err(SyncError(kinds::WriteRequired{}));
                    if (!clean && side_fits_or_warn(path, "~base")) {
                        auto laying = lay_text_base(repository, operation, base_side, base_node.value());
                        if (auto laid = co_await std::move(laying); !laid) co_return laid;
                    }
                    if (!clean && side_fits_or_warn(path, "~mine")) {
                        auto copying = copy_file(repository, operation, path, mine_side);
                        if (auto copied = co_await std::move(copying); !copied) co_return copied;
                    }
                    const bool sync = immutable::read_options_from_repository(*repository).sync;
                    auto writing = operation->replace_file_text(path, std::move(merged->text), sync);
                    if (auto written = co_await std::move(writing); !written) {
                        co_return Err(drav_error_set::forward_error<SyncError>(std::move(written).error(),
                                                                               std::string(path.as_str())));
                    }
                    const std::uint16_t mode = incoming_mode.value_or(local_node->mode);
                    if ((mode & 1) != (local_node->mode & 1)) {
                        auto marking = operation->set_executable(path, (mode & 1) != 0);
                        if (auto marked = co_await std::move(marking); !marked)
                            co_return Err(from_fs(std::move(marked).error()));
                    }
                }
            }
        }
        if (text) {
            // 6. Text: base (empty without one) and mine beside the file, then the merge into it.
            auto laying = lay_text_base(repository, operation, base_side, base_node.value());
            if (auto laid = co_await std::move(laying); !laid) co_return laid;
            auto copying = copy_file(repository, operation, path, mine_side);
            if (auto copied = co_await std::move(copying); !copied) co_return copied;
            if (!state_only && !may_write(repository)) co_return Err(SyncError(kinds::WriteRequired{}));
            // Synced as the side files beside it are: when the call asks working files to be.
            // A sync of its own would make the names of the side files just written durable
            // (a journalling file system commits them together) before their bytes.
            std::optional<merge::Merge3Target> output;
            if (!state_only)
                output = merge::Merge3Target{root.value(), path, immutable::read_options_from_repository(*repository).sync};
            auto base_file = operation->absolute_path(base_side);
            auto mine_file = operation->absolute_path(mine_side);
            auto theirs_file = operation->absolute_path(theirs_side);
            if (!base_file) co_return Err(from_fs(std::move(base_file).error()));
            if (!mine_file) co_return Err(from_fs(std::move(mine_file).error()));
            if (!theirs_file) co_return Err(from_fs(std::move(theirs_file).error()));
            auto merging = merge::merge3_text_by_path(base_file.value(), mine_file.value(), theirs_file.value(),
                                                      std::move(output));
            auto merged = co_await std::move(merging);
            if (merged && !state_only) {
                const std::uint16_t mode = incoming_mode.value_or(local_node->mode);
                if ((mode & 1) != (local_node->mode & 1)) {
                    auto marking = operation->set_executable(path, (mode & 1) != 0);
                    if (auto marked = co_await std::move(marking); !marked) co_return Err(from_fs(std::move(marked).error()));
                }
            }
            if (merged && !merged.value() && !modes_clash(incoming, incoming_node, local_node) &&
                versions_of_one_file(incoming, local)) {
                auto removing = remove_sides(operation, path);
                co_await std::move(removing);
                clean = true;
            } else if (merged) {
                DRAV_LOG_DEBUG(kTarget, "Merged as text with conflict markers, base " + base_file.value().string() +
                                            ", mine " + local_file.value().string() + ", theirs " +
                                            theirs_file.value().string() + ": " + local_file.value().string());
            } else {
                DRAV_LOG_DEBUG(kTarget, "Merge as text failed base " + base_file.value().string() + ", mine " +
                                            local_file.value().string() + ", theirs " + theirs_file.value().string() +
                                            " - fallback to binary file conflict to " + local_file.value().string() +
                                            ": " + merged.error().message());
            }
        }
        // 7. Not merged cleanly as text (bytes that are no UTF-8 text are a conflict to the line
        // merge): where only one side changed the bytes, the merge is that side's version, as
        // the recording pass decides it.
        BytesFrom from_one_side = BytesFrom::Neither;
        if (!merged_in_memory && !clean) {
            auto settling = settles_without_text(repository, operation, incoming, local, incoming_node, local_node,
                                                 base_node.value(), path, false);
            auto settled = co_await std::move(settling);
            if (!settled) co_return Err(std::move(settled).error());
            from_one_side = settled.value();
            theirs_whole = from_one_side == BytesFrom::Incoming;
        }
        if (from_one_side != BytesFrom::Neither) {
            clean = true;
            std::uint16_t standing = local_node->mode;
            if (from_one_side == BytesFrom::Incoming && !state_only) {
                if (!may_write(repository)) co_return Err(SyncError(kinds::WriteRequired{}));
                auto writing = realize_file(operation, repository, path, *incoming_node, std::make_shared<SyncProgress>());
                if (auto written = co_await std::move(writing); !written) co_return written;
                standing = incoming_node->mode;
            }
            if (!state_only) {
                auto removing = remove_sides(operation, path);
                co_await std::move(removing);
                const std::uint16_t mode = incoming_mode.value_or(local_node->mode);
                if ((mode & 1) != (standing & 1)) {
                    auto marking = operation->set_executable(path, (mode & 1) != 0);
                    if (auto marked = co_await std::move(marking); !marked)
                        co_return Err(from_fs(std::move(marked).error()));
                }
            }
        } else if (!text && !merged_in_memory) {
            // 8. Not text: the local file stays as it is; the base goes beside it.
            DRAV_LOG_DEBUG(kTarget, "Merge identified binary file for unresolved conflict: " + local_file.value().string());
            if (base_is_file && side_fits_or_warn(path, "~base")) {
                auto writing = realize_file(operation, repository, base_side, *base_node.value(),
                                            std::make_shared<SyncProgress>());
                if (auto written = co_await std::move(writing); !written) co_return written;
            }
        }
    }
    if (state_only) {
        auto removing = remove_sides(operation, path);
        co_await std::move(removing);
    }

    if (staged) {
        std::optional<Node> kept_folder;
        if (!local_node && incoming_node && incoming_node->is_file()) {
            auto finding = staged_folder_in_place(repository, staged, path);
            auto found = co_await std::move(finding);
            if (!found) co_return Err(std::move(found).error());
            kept_folder = std::move(found).value();
        }
        const std::optional<Node>& chosen = local_node ? local_node : kept_folder ? kept_folder : incoming_node;
        if (!chosen) {
            DRAV_LOG_ERROR(kTarget, "Unexpected merge conflict of deleted file in both incoming revisions");
            co_return Err(SyncError::internal("Invalid change data"));
        }
        const bool incoming_folder = incoming_node && !incoming_node->is_file() && !incoming_node->is_link();
        if (!local_node && !clean && !state_only && !incoming_folder) {
            // The local side deleted the file: the incoming version waits beside the path, and
            // the path itself stays absent until the user decides. An incoming folder has no
            // side file: what the merge wrote into it cleanly stays where it is.
            auto clearing = clear_locally_deleted(repository, operation, local);
            if (auto cleared = co_await std::move(clearing); !cleared) co_return cleared;
        }
        Node record = *chosen;
        record.flags = merged_flags(record, clean, local);
        if (local_node) record.mode = incoming_mode.value_or(record.mode);
        if (theirs_whole) {
            record.address = incoming_node->address;
            record.size = incoming_node->size;
        }
        auto staging = stage_merge_node(repository, staged, record, path, !clean, merge_kind);
        if (auto done = co_await std::move(staging); !done) co_return done;
    }
    finish(*progress, local, incoming_size, clean);
    co_return SyncResult<void>();
}

namespace {

// For each conflict of one path, this side's file deleted there, whose name (in lower case) is in
// `names`: the staged state's spelling of the path, where it is another case of it.
SyncTask<void> note_staged_spellings(const RepositoryRef& repository, const std::shared_ptr<State>& staged,
                                     const std::vector<MergeConflict>& conflicts,
                                     const std::set<std::string, std::less<>>& names, FileMergePlan& plan) {
    for (std::size_t index = 0; index < conflicts.size(); ++index) {
        const auto& [incoming, local] = conflicts[index];
        if (incoming.path.as_str() != local.path.as_str() || local.to.holds_node() ||
            !names.contains(local.path.lowercase()))
            continue;
        auto finding = staged->find_node_link(repository, std::string(local.path.as_str()));
        auto found = forward(co_await std::move(finding), "Failed loading node");
        if (!found) co_return Err(std::move(found).error());
        if (found.value().is_invalid() || found.value().node == 0 ||
            found.value().repository.bytes != repository->id().bytes)
            continue;
        auto naming = staged->node_path(repository, found.value().node);
        auto named = forward(co_await std::move(naming), "Failed loading node path");
        if (!named) co_return Err(std::move(named).error());
        RelativePath spelled = RelativePath::parse(named.value());
        if (spelled.as_str() != local.path.as_str() && spelled.lowercase() == local.path.lowercase())
            plan.outcomes[index].staged_spelling = std::move(spelled);
    }
    co_return SyncResult<void>();
}

}  // namespace

SyncTask<void> realize_changes_merge(RepositoryRef repository, OperationRef operation, std::shared_ptr<State> base,
                                     std::shared_ptr<State> incoming, std::shared_ptr<State> staged,
                                     MergeConflicts conflicts, ProgressRef progress, bool state_only,
                                     MergeKind merge_kind, FileMergePlanRef plan) {
    // Working out the staged state alone merges in memory, as a merge's recording pass does: side
    // files written and removed again would be left beside the conflicted files, with nothing in
    // progress, by a run killed in between.
    if (!plan && state_only && staged) plan = std::make_shared<FileMergePlan>();
    if (plan && plan->pass == FileMergePlan::Pass::Record) plan->outcomes.assign(conflicts->size(), {});
    if (plan && plan->outcomes.size() != conflicts->size()) co_return Err(SyncError::internal("Invalid change data"));
    rt::JoinSet<SyncResult<void>> tasks;
    std::optional<SyncError> first;
    auto note = [&first](auto& finished) {
        std::optional<SyncResult<void>> outcome;
        try {
            outcome.emplace(finished.get());
        } catch (...) {
        }
        if (!outcome) {
            if (!first) first = SyncError::internal("Recursion task failed");
        } else if (!*outcome && !first) {
            first = std::move(*outcome).error();
        }
    };
    // The names, in lower case, of the paths started since all tasks were last waited for. Two
    // conflicts whose paths differ only in case stage one node: run at once, the node would be
    // what the one that happened to finish last made of it, so a merge of the same trees would
    // stage a different state from one run to the next. The later one in the list waits for the
    // earlier to finish.
    std::set<std::string, std::less<>> in_flight, shared_names;
    for (std::size_t index = 0; index < conflicts->size(); ++index) {
        const MergeConflict& conflict = (*conflicts)[index];
        if (first) break;
        const std::string_view incoming_name = conflict.first.path.lowercase();
        const std::string_view local_name = conflict.second.path.lowercase();
        if (in_flight.contains(incoming_name) || in_flight.contains(local_name)) {
            while (auto finished = co_await tasks.join_next()) note(*finished);
            for (const std::string_view name : {incoming_name, local_name})
                if (in_flight.contains(name)) shared_names.emplace(name);
            in_flight.clear();
            if (first) break;
        }
        in_flight.emplace(incoming_name);
        in_flight.emplace(local_name);
        // At most so many paths in flight: wait for one to end before starting the next.
        while (tasks.size() >= kOutstandingMerges) {
            auto finished = co_await tasks.join_next();
            if (!finished) break;
            note(*finished);
        }
        if (!plan) {
            tasks.spawn(rt::ObservedTask<SyncResult<void>>(realize_file_merge(
                repository, operation, base, incoming, staged, conflict.first, conflict.second, progress, state_only,
                merge_kind)));
        } else if (plan->pass == FileMergePlan::Pass::Record) {
            tasks.spawn(rt::ObservedTask<SyncResult<void>>(record_file_merge(repository, operation, staged,
                                                                             conflict.first, conflict.second, progress,
                                                                             merge_kind, plan->outcomes[index],
                                                                             plan->local_from_store)));
        } else {
            tasks.spawn(rt::ObservedTask<SyncResult<void>>(write_file_merge(repository, operation, conflict.first,
                                                                            conflict.second, progress,
                                                                            plan->outcomes[index], plan->local_from_store)));
        }
    }
    while (auto finished = co_await tasks.join_next()) note(*finished);
    if (first) co_return Err(std::move(*first));
    if (plan && plan->pass == FileMergePlan::Pass::Record && staged && !shared_names.empty()) {
        auto spelling = note_staged_spellings(repository, staged, *conflicts, shared_names, *plan);
        if (auto spelled = co_await std::move(spelling); !spelled) co_return spelled;
    }
    co_return SyncResult<void>();
}

SyncTask<RelativePath> local_file_place(const NodeChange& local, bool folders_written) {
    auto finding = local_disk_path(local, folders_written);
    co_return co_await std::move(finding);
}

}  // namespace drav_revision::fs
