// Checking a change list against the working directory before it is applied, so that work
// done locally is neither overwritten nor deleted: each change is applied, dropped (the local
// state kept, or already equal to the target) or refused with LocalModifications.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/realize/case_renamed_folders.h"
#include "drav_revision/realize/change_checks.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/state/diff/replaced_folder.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::fs {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

// Whether the change starts from a file (no folder, no link).
bool from_file(const NodeChange& change) {
    return change.from.holds_node() && change.from.flags.contains(NodeFlags::File) &&
           !change.from.flags.intersects(NodeFlags::Link);
}

// Whether the change moves a file away from its earlier place.
bool moves_file_away(const NodeChange& change) {
    return change.action == FileAction::Move && change.from_path && from_file(change);
}

constexpr const char* kTarget = "drav_revision::fs::realize";
constexpr std::size_t kVerifyTasks = 1000;
// Above this size a differing hash is taken as a difference without reading the bytes.
constexpr std::uint64_t kCompareLimit = 0x40000000;

SyncError local_modifications() { return SyncError(kinds::LocalModifications{}); }

char action_letter(FileAction action) {
    switch (action) {
        case FileAction::Keep: return 'M';
        case FileAction::Add: return 'A';
        case FileAction::Delete: return 'D';
        case FileAction::Move: return 'V';
        case FileAction::Copy: return 'C';
    }
    return '?';
}

std::string octal(std::uint16_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%o", mode);
    return text;
}

using Verdict = std::optional<NodeChange>;  // the change to apply, or none to drop it

// Whether the folder at `path` holds a file at any depth: folders without files in them hold
// no work. Anything that is not a folder counts (a link is not followed), and a folder that
// cannot be read counts as holding some, so that it is never taken for an empty one.
// On the calling thread: the blocking look itself.
bool holds_files(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(folder, error), end;
    for (; !error && it != end; it.increment(error)) {
        const std::filesystem::file_status status = it->symlink_status(error);
        if (error || !std::filesystem::is_directory(status)) return true;
    }
    return static_cast<bool>(error);
}

rt::Task<bool> folder_holds_files(const OperationRef& operation, const RelativePath& path) {
    auto absolute = operation->absolute_path(path);
    if (!absolute) co_return true;
    auto listing = util::fs::on_blocking_pool<bool>([folder = absolute.value()] { return holds_files(folder); }, true);
    co_return co_await std::move(listing);
}

// The current state's node at `path`, when it has one there.
rt::Task<std::optional<Node>> node_of_current(const std::shared_ptr<State>& current, const RepositoryRef& repository,
                                              const std::string& path) {
    auto finding = current->find_relative_node_link(repository, path, 0);
    auto found = co_await std::move(finding);
    if (!found || !node::is_link_to_node(found.value().node)) co_return std::nullopt;
    auto reading = current->node(repository, found.value().node);
    auto read = co_await std::move(reading);
    if (!read) co_return std::nullopt;
    co_return read.value();
}

enum class CurrentKind { File, Folder };

// The index of the current state's file or folder at `path` (of this repository, not a link),
// when it has one of that kind there. The path is the task's own: a caller may build it for the
// call.
rt::Task<std::optional<std::uint32_t>> index_of_current(const std::shared_ptr<State>& current,
                                                        const RepositoryRef& repository, std::string path,
                                                        CurrentKind kind) {
    auto finding = current->find_relative_node_link(repository, path, 0);
    auto found = co_await std::move(finding);
    if (!found || !node::is_link_to_node(found.value().node) || found.value().repository.bytes != repository->id().bytes)
        co_return std::nullopt;
    auto reading = current->node(repository, found.value().node);
    auto read = co_await std::move(reading);
    if (!read || read.value().is_link()) co_return std::nullopt;
    const bool of_kind = kind == CurrentKind::File ? read.value().is_file() : read.value().is_directory();
    if (!of_kind) co_return std::nullopt;
    co_return found.value().node;
}

// A folder the user made where the change needs a file: the files in it are in no revision, and
// writing the file, or deleting the one the folder replaced, would lose them.
SyncResult<Verdict> refuse_folder_in_place_of_file(const std::string& path) {
    DRAV_LOG_ERROR(kTarget, "A folder holding untracked files is where the revision has a file: " + path);
    return Err(local_modifications());
}

// The nearest folder above `path` that is a file on disk, when one is: the change cannot be
// written below it until it goes.
rt::Task<std::optional<RelativePath>> file_in_place_of_parent(const OperationRef& operation, const RelativePath& path) {
    // The folders above, outermost first.
    std::vector<std::string> above;
    const std::string_view text = path.as_str();
    for (std::size_t slash = text.find('/'); slash != std::string_view::npos; slash = text.find('/', slash + 1))
        above.emplace_back(text.substr(0, slash));
    if (above.empty()) co_return std::nullopt;
    std::vector<std::filesystem::path> absolute;
    for (const std::string& folder : above) {
        auto joined = operation->absolute_path(RelativePath::parse(folder));
        if (!joined) co_return std::nullopt;
        absolute.push_back(std::move(joined).value());
    }
    auto probing = util::fs::on_blocking_pool<std::optional<std::size_t>>(
        [absolute = std::move(absolute)]() -> std::optional<std::size_t> {
            for (std::size_t i = 0; i < absolute.size(); ++i) {
                struct stat metadata {};
                if (drav_storage::local::path_status(absolute[i].c_str(), &metadata, false) != 0) return std::nullopt;
                if (S_ISREG(metadata.st_mode)) return i;
                if (!S_ISDIR(metadata.st_mode)) return std::nullopt;
            }
            return std::nullopt;
        },
        std::nullopt);
    const std::optional<std::size_t> found = co_await std::move(probing);
    if (!found) co_return std::nullopt;
    co_return RelativePath::parse(above[*found]);
}

// Nothing on disk at the change's path: an addition or deletion goes ahead; any other change
// is dropped when local changes are kept (the local deletion wins), else applied.
SyncResult<Verdict> verdict_when_absent(NodeChange change, bool keep_local) {
    if (change.action == FileAction::Add || change.action == FileAction::Delete) return Verdict(std::move(change));
    if (keep_local) {
        DRAV_LOG_INFO(kTarget, "Keeping modified file as locally deleted: " + std::string(change.path.as_str()));
        return Verdict();
    }
    return Verdict(std::move(change));
}

// What stands at the parent folders of the changes, from one look at each.
struct ParentsOnDisk {
    // Missing on disk: nothing can exist below such a folder, so the changes under it are
    // decided without a look at the disk each: writing into an empty folder then costs one look
    // per folder instead of one task and two status reads per file. A folder counts as missing
    // only on a not-found answer; a parent refused by the path checks, or any other failure,
    // leaves its changes to their own check, which reports it.
    std::unordered_set<std::string> missing;
    // Anything but a folder (a file, a link, or a path that fails to resolve for another reason
    // than a missing name, such as a file further up): only below these can a file stand in the
    // place of a folder above a change, so only their changes look at each folder above.
    std::unordered_set<std::string> not_folders;
};

// Whether `parents` holds a folder above `path` (a proper prefix ending at a slash).
bool holds_folder_above(const std::unordered_set<std::string>& parents, const std::string& path) {
    if (parents.empty()) return false;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (parents.contains(path.substr(0, slash))) return true;
    return false;
}

rt::Task<ParentsOnDisk> parents_on_disk(const std::vector<NodeChange>& changes, const OperationRef& operation) {
    std::vector<std::string> parents;
    {
        std::unordered_set<std::string_view> seen;
        for (const NodeChange& change : changes)
            if (auto parent = change.path.parent(); parent && !parent->empty() && seen.insert(*parent).second)
                parents.emplace_back(*parent);
    }
    if (parents.empty()) co_return ParentsOnDisk();
    // Sorted, a folder comes before the folders below it, which then share its answer.
    std::sort(parents.begin(), parents.end());
    auto probing = util::fs::on_blocking_pool<ParentsOnDisk>(
        [operation, parents = std::move(parents)] {
            ParentsOnDisk found;
            for (const std::string& parent : parents) {
                if (holds_folder_above(found.missing, parent)) {
                    found.missing.insert(parent);
                    continue;
                }
                if (holds_folder_above(found.not_folders, parent)) {
                    found.not_folders.insert(parent);
                    continue;
                }
                auto absolute = operation->absolute_path(RelativePath::parse(parent));
                if (!absolute) continue;
                struct stat metadata {};
                if (drav_storage::local::path_status(absolute.value().c_str(), &metadata, false) == 0) {
                    if (!S_ISDIR(metadata.st_mode)) found.not_folders.insert(parent);
                } else if (errno == ENOENT) {
                    found.missing.insert(parent);
                } else {
                    // A file in a folder's place further up (ENOTDIR), or a look that failed:
                    // each change's own check looks at what stands there.
                    found.not_folders.insert(parent);
                }
            }
            return found;
        },
        ParentsOnDisk());
    co_return co_await std::move(probing);
}

// Entries on disk whose names differ only in letter case from where a change writes, by the
// change's path. A name is one node whatever its case: writing the stored spelling beside such
// an entry leaves two names that no revision can hold and that the next stage refuses (on a
// volume that ignores case the write would land on the entry itself). The entry is the user's
// own file or folder, or one of the current state's that the user renamed in case on disk; a
// change below a folder missing on disk is met at that folder. Each folder is listed once,
// however many changes write into it. An entry on disk as the current state spells it is the
// old spelling of a rename of case, which the change list makes itself.
struct EntriesInOtherCase {
    // By the path of each change met: the entry on disk it meets.
    std::unordered_map<std::string, std::string> met;
    // The entries met that are folders without a file at any depth, each with the spelling the
    // changes want: such a folder holds none of the user's work, and takes that spelling.
    std::map<std::string, std::string> empty_folders;
    // The entries met that are the current state's own under another spelling (renamed in case
    // on disk by the user), as against the user's entries no revision has.
    std::unordered_set<std::string> tracked;
};

rt::Task<EntriesInOtherCase> entries_in_other_case(
    const std::vector<NodeChange>& changes, const OperationRef& operation, const std::shared_ptr<State>& current,
    const RepositoryRef& repository, const std::unordered_set<std::string>& missing) {
    // The folders written into, each with the names wanted there and the changes behind each.
    std::map<std::string, std::map<std::string, std::vector<std::string>>> wanted;
    for (const NodeChange& change : changes) {
        if (change.action == FileAction::Delete) continue;
        // The outermost folder missing on disk above the change, or else the change's own name.
        std::string place(change.path.as_str());
        for (std::string above(change.path.parent().value_or(std::string_view())); !above.empty() && missing.contains(above);) {
            place = above;
            const std::size_t slash = above.rfind('/');
            above = slash == std::string::npos ? std::string() : above.substr(0, slash);
        }
        const std::size_t slash = place.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : place.substr(0, slash);
        const std::string name = slash == std::string::npos ? place : place.substr(slash + 1);
        wanted[parent][name].emplace_back(change.path.as_str());
    }
    EntriesInOtherCase found;
    std::vector<std::pair<std::string, std::filesystem::path>> folders;
    std::map<std::string, std::vector<std::string>> names;  // by folder: the names wanted there
    for (const auto& [parent, here] : wanted) {
        auto absolute = operation->absolute_path(parent.empty() ? RelativePath() : RelativePath::parse(parent));
        if (!absolute) continue;
        folders.emplace_back(parent, std::move(absolute).value());
        for (const auto& [name, paths] : here) names[parent].push_back(name);
    }
    if (folders.empty()) co_return found;
    // (folder, the name on disk, the name wanted, whether it is a folder without files) for
    // every name met in another case.
    using Meeting = std::tuple<std::string, std::string, std::string, bool>;
    auto listing = util::fs::on_blocking_pool<std::vector<Meeting>>(
        [folders = std::move(folders), names = std::move(names)]() {
            std::vector<Meeting> met;
            for (const auto& [parent, absolute] : folders) {
                struct stat metadata {};
                if (drav_storage::local::path_status(absolute.c_str(), &metadata, false) != 0 || !S_ISDIR(metadata.st_mode)) continue;
                std::unordered_map<std::string, std::string> by_lower;  // lower-cased name to the name wanted
                std::unordered_set<std::string> exact;
                for (const std::string& name : names.at(parent)) {
                    by_lower.emplace(util::path::to_lowercase(name), name);
                    exact.insert(name);
                }
                std::error_code error;
                const std::size_t first = met.size();
                std::unordered_set<std::string> standing;  // the names wanted that are there already
                for (std::filesystem::directory_iterator it(absolute, error), end; !error && it != end; it.increment(error)) {
                    const std::string name = it->path().filename().string();
                    if (exact.contains(name)) {
                        standing.insert(name);
                        continue;
                    }
                    const auto same = by_lower.find(util::path::to_lowercase(name));
                    if (same == by_lower.end()) continue;
                    const bool is_folder = it->symlink_status(error).type() == std::filesystem::file_type::directory;
                    if (error) break;
                    const bool empty_folder = is_folder && !holds_files(it->path());
                    met.emplace_back(parent, name, same->second, empty_folder);
                }
                // An empty folder cannot take a spelling that another entry already has: both
                // spellings stand, and the change is refused as for any entry in another case.
                for (std::size_t k = first; k < met.size(); ++k)
                    if (standing.contains(std::get<2>(met[k]))) std::get<3>(met[k]) = false;
            }
            return met;
        },
        std::vector<Meeting>());
    const std::vector<Meeting> met = co_await std::move(listing);
    for (const auto& [parent, theirs, ours, empty_folder] : met) {
        const std::string entry = parent.empty() ? theirs : parent + "/" + theirs;
        // Names are looked up whatever their case: the current state's node of that name, if any.
        auto finding = current->find_relative_node_link(repository, entry, 0);
        auto link = co_await std::move(finding);
        if (link && node::is_link_to_node(link.value().node) && link.value().repository.bytes == repository->id().bytes) {
            auto naming = current->node_name_clone(repository, link.value().node);
            auto named = co_await std::move(naming);
            if (named && named.value() == theirs) continue;
            found.tracked.insert(entry);
        }
        for (const std::string& path : wanted[parent][ours]) found.met.emplace(path, entry);
        if (empty_folder) found.empty_folders.emplace(entry, parent.empty() ? ours : parent + "/" + ours);
    }
    co_return found;
}

// A deleted directory (or linked directory) may go only when nothing under it was changed
// locally: new untracked files and files already gone do not count, unless a file takes the
// directory's place, which it cannot while they are there.
// `users_entries_named`: where a file takes the folder's place, `blocked` receives the user's new
// entries in it; else the folder itself is named, for a caller that looks into it on its own.
SyncTask<Verdict> check_deleted_directory(NodeChange change, RepositoryRef repository, OperationRef operation,
                                          std::shared_ptr<State> current, std::uint16_t diff_flags,
                                          std::vector<std::string>* blocked, bool users_entries_named = true) {
    const bool replaced_by_file = state::replaces_folder(change);
    const std::string text(change.path.as_str());
    auto looking = current->find_relative_node_link(repository, text, 0);
    auto looked = co_await std::move(looking);
    const state::NodeLink link = looked ? looked.value() : state::NodeLink::invalid();
    auto resolving = state::resolve_link(link, repository, current);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Err(drav_error_set::forward_error<SyncError>(std::move(resolved).error(), "Failed to resolve link"));
    auto [holder_repository, holder] = std::move(resolved).value();
    // The folder is judged against what the working tree stands on. A change list of a merge
    // deletes the folder as the common ancestor had it; what the current revision changed in it
    // since (a file edited, a file carried out of it by the other side's move) is no local work.
    std::shared_ptr<State> against = change.from.state;
    std::uint32_t folder = change.from.node;
    if (change.from.state && change.from.state != current && change.from.repository &&
        change.from.repository->id() == repository->id()) {
        auto finding = index_of_current(current, repository, text, CurrentKind::Folder);
        if (const std::optional<std::uint32_t> own = co_await std::move(finding)) {
            against = current;
            folder = *own;
        }
    }
    auto scanning = operation->changes_from_filesystem_to_state(holder_repository, against, holder, change.path,
                                                                folder, link.node, diff_flags);
    auto scanned = co_await std::move(scanning);
    if (!scanned)
        co_return Err(drav_error_set::forward_error<SyncError>(std::move(scanned).error(),
                                "Failed to calculate delta changes between file system and target state"));
    bool modified = false;
    // The user's new entries where the file is to go. Each is named: the folder is tracked, the
    // user's own entries in it are what the user has to move away.
    std::vector<std::string> in_the_way;
    for (const NodeChange& local : scanned.value()) {
        if (local.action == FileAction::Add) {
            if (!replaced_by_file) continue;
            if (!users_entries_named) co_return refuse_folder_in_place_of_file(text);
            if (in_the_way.empty())
                DRAV_LOG_ERROR(kTarget, "A folder holding untracked files is where the revision has a file: " + text);
            in_the_way.emplace_back(local.path.as_str());
            continue;
        }
        auto asking = operation->file_info(local.path);
        auto info = co_await std::move(asking);
        if (local.action == FileAction::Delete && (!info || !info.value().exists)) continue;
        if (!modified) DRAV_LOG_ERROR(kTarget, "Deleted directory has modified files in file system: " + text);
        modified = true;
        if (blocked) blocked->emplace_back(local.path.as_str());
        const std::string letter(1, action_letter(local.action));
        if (!info) {
            DRAV_LOG_INFO(kTarget, "  Failed to get local file info");
        } else if (info.value().is_dir) {
            DRAV_LOG_INFO(kTarget, "  " + letter + " " + std::string(local.path.as_str()) + "/");
        } else {
            auto hashing = operation->file_hash(repository, local.path, std::nullopt);
            const drav_base::Hash hash = co_await std::move(hashing);
            DRAV_LOG_INFO(kTarget, "  " + letter + " " + std::string(local.path.as_str()) + " : size " +
                                       std::to_string(info.value().size) + " hash " + hash.to_string() + " mtime " +
                                       std::to_string(info.value().mtime));
        }
        if (local.from.holds_node()) {
            auto reading = local.from.state->node(local.from.repository, local.from.node);
            auto read = co_await std::move(reading);
            if (read)
                DRAV_LOG_INFO(kTarget, "  Revision state   : mode " + octal(read.value().mode) + " size " +
                                           std::to_string(read.value().size) + " hash " +
                                           read.value().address.hash.to_string());
            else
                DRAV_LOG_INFO(kTarget, "  Revision state node block deserialize failed");
        }
    }
    if (blocked) {
        // A folder of the user's is named only where nothing of the user's is named below it.
        std::unordered_set<std::string> above;
        for (const std::string& entry : in_the_way)
            for (std::size_t slash = entry.find('/'); slash != std::string::npos; slash = entry.find('/', slash + 1))
                above.insert(entry.substr(0, slash));
        for (std::string& entry : in_the_way)
            if (!above.contains(entry)) blocked->push_back(std::move(entry));
    }
    if (modified || !in_the_way.empty()) co_return Err(local_modifications());
    co_return Verdict(std::move(change));
}

// The current revision's folder at `path`, checked as its deletion would be: the user's work in
// it refuses (LocalModifications, its paths in `blocked`), files in no revision stay as beside
// any deleted folder. A path the revision holds no folder at has nothing to check.
SyncTask<void> check_current_folder_as_deleted(const RelativePath& path, RepositoryRef repository,
                                               OperationRef operation, std::shared_ptr<State> current,
                                               std::uint16_t diff_flags, std::vector<std::string>* blocked) {
    auto finding = index_of_current(current, repository, std::string(path.as_str()), CurrentKind::Folder);
    const std::optional<std::uint32_t> index = co_await std::move(finding);
    if (!index) co_return SyncResult<void>{};
    auto reading = current->node(repository, *index);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(drav_error_set::forward_error<SyncError>(std::move(read).error(), "Failed loading node"));
    NodeChange deletion{FileAction::Delete,
                        change::Flags(),
                        change::NodeChangeState::of(repository, current, *index, read.value()),
                        change::NodeChangeState::invalid(repository, current),
                        path,
                        std::nullopt,
                        std::nullopt};
    auto checking = check_deleted_directory(std::move(deletion), repository, operation, current, diff_flags, blocked);
    auto checked = co_await std::move(checking);
    if (!checked) co_return Err(std::move(checked).error());
    co_return SyncResult<void>{};
}

// The files a folder renamed in letter case takes along to its new spelling, that the change
// list names nowhere: the rename carries each as it stands on disk, so an edit of one would
// reach the new spelling as though the revision held it, and be taken for the target's own by
// what looks at the tree next. They are judged as the files of a deleted folder are, the user's
// new files in it (in no revision) going along as they do beside any moved folder, and a file
// already gone being no work of the user's. `named` holds the lower-cased paths the list
// changes or moves, checked on their own, and those of the user's work the caller carries
// through. `blocked` receives the paths refused, under the current spelling.
SyncTask<void> check_files_a_case_rename_carries(const NodeChange& change, RepositoryRef repository,
                                                 OperationRef operation, std::shared_ptr<State> current,
                                                 std::uint16_t diff_flags, const std::unordered_set<std::string>& named,
                                                 std::vector<std::string>* blocked) {
    std::vector<std::string> found;
    auto checking = check_current_folder_as_deleted(*change.from_path, repository, operation, current, diff_flags, &found);
    auto checked = co_await std::move(checking);
    if (checked) co_return SyncResult<void>{};
    if (!checked.error().get<kinds::LocalModifications>()) co_return Err(std::move(checked).error());
    bool refused = false;
    for (std::string& path : found) {
        if (named.contains(util::path::to_lowercase(path))) continue;
        DRAV_LOG_ERROR(kTarget, "A folder renamed in letter case would carry a local change: " + path);
        refused = true;
        if (blocked) blocked->push_back(std::move(path));
    }
    if (refused) co_return Err(local_modifications());
    co_return SyncResult<void>{};
}

// Whether `path` names a folder above it by the spelling a rename of case in `renames` gives it:
// the disk still holds that folder under its old spelling until the list is written, so nothing
// stands at the path as spelled, and a check of the path itself finds nothing of the user's.
bool spelled_after_a_case_rename(std::string_view path, const CaseRenames& renames) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        const std::string_view folder = path.substr(0, slash);
        const auto found = renames.find(util::path::to_lowercase(folder));
        if (found == renames.end()) continue;
        const std::size_t start = folder.rfind('/');
        if (folder.substr(start == std::string_view::npos ? 0 : start + 1) != found->second.was) return true;
    }
    return false;
}

// `blocked` receives the paths of the local work below a deleted folder that refuses it.
// `below_not_folder`: the change's parent folder was found to be something else on disk (see
// ParentsOnDisk), so a file may stand in the place of a folder above it.
SyncTask<Verdict> verify_filesystem(NodeChange change, RepositoryRef repository, OperationRef operation,
                                    std::shared_ptr<State> current, bool keep_local, bool comparison,
                                    std::uint16_t diff_flags, bool below_not_folder, std::vector<std::string>* blocked,
                                    bool file_deleted_here = false,
                                    std::shared_ptr<const CaseRenames> case_renames = nullptr,
                                    bool users_entries_named = true,
                                    std::shared_ptr<const std::unordered_set<std::string>> named = nullptr) {
    const std::string text(change.path.as_str());
    if (!keep_local && renames_folder_in_case(change)) {
        // A folder renamed in case takes in the user's folder of the new spelling when it is
        // written: a name the two share is the user's work in the way.
        auto looking = users_folder_in_the_way_of_case_rename(operation, change, case_renames);
        if (const std::optional<std::string> met = co_await std::move(looking)) {
            DRAV_LOG_ERROR(kTarget, "A folder renamed in letter case meets the user's entry: " + *met);
            if (blocked) blocked->push_back(*met);
            co_return Err(local_modifications());
        }
        if (named) {
            auto carrying = check_files_a_case_rename_carries(change, repository, operation, current, diff_flags,
                                                              *named, blocked);
            if (auto carried = co_await std::move(carrying); !carried) co_return Err(std::move(carried).error());
        }
    }
    if (keep_local && renames_folder_in_case(change)) {
        // Kept, the user's entry takes the name it shares with the tracked folder's, which goes:
        // only a tracked file as the current state holds it can, else two works of the user
        // would be one name.
        auto looking = users_entries_meeting_case_rename(operation, change, case_renames);
        const UsersEntriesMet found = co_await std::move(looking);
        const auto refuse = [&](const std::string& path) -> SyncResult<Verdict> {
            DRAV_LOG_ERROR(kTarget, "A folder renamed in letter case meets the user's entry: " + path);
            if (blocked) blocked->push_back(path);
            return Err(local_modifications());
        };
        if (found.unreadable) co_return refuse(*found.unreadable);
        for (const UsersEntriesMet::Met& met : found.met) {
            auto asking = operation->file_info(met.tracked);
            auto info = co_await std::move(asking);
            if (!info) co_return Err(drav_error_set::forward_error<SyncError>(std::move(info).error(), "Failed during internal filesystem operation"));
            if (!info.value().exists || !info.value().is_file) co_return refuse(met.users);
            auto finding = index_of_current(current, repository, std::string(met.tracked.as_str()), CurrentKind::File);
            const std::optional<std::uint32_t> tracked = co_await std::move(finding);
            if (!tracked) co_return refuse(met.users);
            auto checking = operation->is_file_modified(repository, current, *tracked, met.tracked, info.value(), comparison);
            auto checked = co_await std::move(checking);
            if (!checked) co_return Err(drav_error_set::forward_error<SyncError>(std::move(checked).error(), "Failed to check file modification"));
            if (!checked.value() || checked.value()->modified) co_return refuse(met.users);
        }
    }
    // Whether the file at a move's earlier place holds the user's edits, once compared.
    std::optional<bool> earlier_modified;
    if (moves_file_away(change)) {
        // A move takes the file from its earlier place: what the user changed there is theirs.
        auto asking_from = operation->file_info(*change.from_path);
        auto from_info = co_await std::move(asking_from);
        if (!from_info) co_return Err(drav_error_set::forward_error<SyncError>(std::move(from_info).error(), "Failed during internal filesystem operation"));
        if (from_info.value().is_symlink && !keep_local) {
            // The user's link to a folder or to nothing in place of the file the move takes away:
            // the rename would carry the link to the new name in the file's stead. Kept, the link
            // stands as the local deletion of the file, which wins below.
            DRAV_LOG_ERROR(kTarget, "A symbolic link is where a move takes its file from: " +
                                        std::string(change.from_path->as_str()));
            if (blocked) blocked->emplace_back(change.from_path->as_str());
            co_return Err(local_modifications());
        }
        // Checked against what the working tree stands on there, which need not be the move's
        // own earlier version: a merge's change list names the common ancestor's file, which
        // this side may have changed since. Only a change inside a link names a state of another
        // repository, whose file the current state does not hold.
        const bool other_repository = change.from.state && change.from.state != current &&
                                      !(change.from.repository && change.from.repository->id() == repository->id());
        std::optional<std::uint32_t> there;
        if (from_info.value().exists && from_info.value().is_file && !other_repository) {
            auto finding = index_of_current(current, repository, std::string(change.from_path->as_str()), CurrentKind::File);
            there = co_await std::move(finding);
        }
        if (there) {
            auto checking = operation->is_file_modified(repository, current, *there, *change.from_path,
                                                        from_info.value(), comparison);
            auto checked = co_await std::move(checking);
            if (!checked) co_return Err(drav_error_set::forward_error<SyncError>(std::move(checked).error(), "Failed to check file modification"));
            if (checked.value()) earlier_modified = checked.value()->modified;
            if (checked.value() && checked.value()->modified && !keep_local) {
                DRAV_LOG_ERROR(kTarget, "File has local changes: " + std::string(change.from_path->as_str()));
                if (blocked) blocked->emplace_back(change.from_path->as_str());
                co_return Err(local_modifications());
            }
        }
    }
    auto asking = operation->file_info(change.path);
    auto info_result = co_await std::move(asking);
    if (!info_result) co_return Err(drav_error_set::forward_error<SyncError>(std::move(info_result).error(), "Failed during internal filesystem operation"));
    const FileInfo local = info_result.value();
    if (local.is_symlink) {
        // The user's link to a folder or to nothing, where the change writes a file or a folder
        // or deletes the entry the link replaced: the write would remove the link to put its
        // entry there, the deletion would remove it as that entry. Kept, the link stays and the
        // change is dropped; anything below it refuses on its own, as nothing is written
        // through a link.
        if (keep_local) {
            DRAV_LOG_INFO(kTarget, "Keeping a local symbolic link: " + text);
            co_return Verdict();
        }
        DRAV_LOG_ERROR(kTarget, "A symbolic link is where the revision writes or deletes: " + text);
        co_return Err(local_modifications());
    }
    if (!local.exists && change.action != FileAction::Delete && below_not_folder &&
        !(keep_local && change.action == FileAction::Keep)) {
        // A file of the user's where the revision has a folder the change writes into: the
        // file is in no revision, and making the folder would lose it. A file the current
        // state has there goes by the change list's own deletion of it. Keeping the user's
        // work, a change to a file in the folder the user replaced is dropped (the user's
        // deletion of it stands), but nothing can be written below the user's file.
        auto looking = file_in_place_of_parent(operation, change.path);
        if (const std::optional<RelativePath> file = co_await std::move(looking)) {
            const std::string file_text(file->as_str());
            auto finding = node_of_current(current, repository, file_text);
            const std::optional<Node> tracked = co_await std::move(finding);
            if (!tracked || !tracked->is_file() || tracked->is_link()) {
                DRAV_LOG_ERROR(kTarget, "A file no revision has is where the revision has a folder: " + file_text);
                if (blocked) blocked->push_back(file_text);
                co_return Err(local_modifications());
            }
        }
    }
    if (!local.exists && keep_local && change.action == FileAction::Move && change.from_path) {
        // Nothing at a move's new place is where the move starts from: the rename takes what
        // stands at its earlier place along, a folder with all it holds. A file goes so when
        // the move keeps its bytes or the user has not edited it: otherwise the new version
        // written after the rename would take the user's edits, which stay where they are. With
        // nothing left at the earlier place, the local deletion wins.
        auto asking_from = operation->file_info(*change.from_path);
        auto from_info = co_await std::move(asking_from);
        if (!from_info) co_return Err(drav_error_set::forward_error<SyncError>(std::move(from_info).error(), "Failed during internal filesystem operation"));
        const FileInfo& earlier = from_info.value();
        const bool carried = change.from.flags.intersects(NodeFlags::Link)
                                 ? earlier.exists
                                 : change.from.flags.contains(NodeFlags::File)
                                       ? earlier.is_file && (earlier_modified == false ||
                                                             (change.from.holds_node() &&
                                                              change.from.address.hash == change.to.address.hash))
                                       : earlier.is_dir;
        if (carried) co_return Verdict(std::move(change));
    }
    if (!local.exists) co_return verdict_when_absent(std::move(change), keep_local);
    std::optional<drav_base::Hash> local_hash;
    if (change.from.holds_node()) {
        // A change inside a link names a node of the linked state: it is read there.
        const bool linked = change.from.state && change.from.state != current;
        auto checking = operation->is_file_modified(linked ? change.from.repository : repository,
                                                    linked ? change.from.state : current, change.from.node,
                                                    change.path, local, comparison);
        auto checked = co_await std::move(checking);
        if (!checked) co_return Err(drav_error_set::forward_error<SyncError>(std::move(checked).error(), "Failed to check file modification"));
        if (checked.value()) {
            if (!checked.value()->modified) co_return Verdict(std::move(change));
            if (!checked.value()->hash.is_zero()) local_hash = checked.value()->hash;
        }
    }
    if (change.action == FileAction::Delete) {
        // A deleted link is checked like a deleted directory: its linked working directory is
        // compared with the state the link pins, so that edits made in it are not lost.
        if (local.is_dir && !keep_local && change.from.flags.contains(NodeFlags::File) &&
            !change.from.flags.intersects(NodeFlags::Link)) {
            // A deleted file replaced by a folder: an empty one goes with it, one holding
            // files stops the change. A folder the current state has there is this side's
            // own: the file is gone already, and the folder is left to the changes of it.
            auto finding = node_of_current(current, repository, text);
            const std::optional<Node> tracked = co_await std::move(finding);
            if (tracked && tracked->is_directory() && !tracked->is_link()) co_return Verdict();
            auto looking = folder_holds_files(operation, change.path);
            if (co_await std::move(looking)) co_return refuse_folder_in_place_of_file(text);
            co_return Verdict(std::move(change));
        }
        if (local.is_file && !change.from.flags.intersects(NodeFlags::Link)) {
            if (keep_local) {
                DRAV_LOG_INFO(kTarget, "Keeping deleted file as locally modified: " + text);
                co_return Verdict();
            }
            // This side's half of a merge conflict is its change since the common ancestor: a
            // deletion there says this side no longer holds the ancestor's node, whose bytes the
            // file on disk need not have. A file this side holds at the path is another node of
            // its own (moved or written into the name, spelled in any case), and the file on
            // disk is the user's work only where it differs from that one.
            if (change.flags.contains(change::Flags::Conflict) && change.from.state && change.from.state != current &&
                change.from.repository && change.from.repository->id() == repository->id()) {
                auto finding = index_of_current(current, repository, text, CurrentKind::File);
                if (const std::optional<std::uint32_t> own = co_await std::move(finding)) {
                    auto checking = operation->is_file_modified(repository, current, *own, change.path, local, comparison);
                    auto checked = co_await std::move(checking);
                    if (!checked) co_return Err(drav_error_set::forward_error<SyncError>(std::move(checked).error(), "Failed to check file modification"));
                    if (checked.value() && !checked.value()->modified) co_return Verdict(std::move(change));
                }
            }
            DRAV_LOG_ERROR(kTarget, "Deleted file is currently modified in file system: " + text);
            co_return Err(local_modifications());
        }
        // A folder the target replaces by a file cannot be kept beside it: it goes as in a
        // plain switch when nothing of the user's is in it, and refuses the switch otherwise.
        if (keep_local && !state::replaces_folder(change)) {
            DRAV_LOG_INFO(kTarget, "Keeping modified/deleted file as a local directory: " + text);
            co_return Verdict();
        }
        auto checking = check_deleted_directory(std::move(change), repository, operation, current, diff_flags, blocked,
                                                users_entries_named);
        co_return co_await std::move(checking);
    }
    auto reading = change.to.state->node(change.to.repository, change.to.node);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(drav_error_set::forward_error<SyncError>(std::move(read).error(), "Failed loading node"));
    const Node target = read.value();
    const bool target_is_file = target.is_file() && !target.is_link();
    if (local.is_file && target_is_file) {
        if (!local_hash) {
            auto hashing = operation->file_hash(change.to.repository, change.path, target);
            local_hash = co_await std::move(hashing);
        }
        if (*local_hash == target.address.hash) co_return Verdict();
        if (keep_local) {
            DRAV_LOG_INFO(kTarget, "Keeping modified file as locally modified: " + text);
            // A move whose new place keeps the user's file still takes the file from its earlier
            // place, where the target has none: left there, it would stand as a file the user
            // made. One the user edited there stays theirs.
            if (change.action == FileAction::Move && change.from_path && earlier_modified == false) {
                change.action = FileAction::Delete;
                change.path = *change.from_path;
                change.from_path.reset();
                change.to = change.to.invalid_like();
                co_return Verdict(std::move(change));
            }
            co_return Verdict();
        }
        bool equal = false;
        if (local.size <= kCompareLimit && local.size == target.size) {
            auto comparing = operation->is_content_equal(change.to.repository, change.path, target.address, target.size);
            equal = co_await std::move(comparing);
        }
        if (equal) co_return Verdict();
        // The file there is one the change list deletes, whose check guards its bytes: the
        // incoming file takes its place once it is gone.
        if (file_deleted_here) co_return Verdict(std::move(change));
        DRAV_LOG_ERROR(kTarget, "File has local changes: " + text + " (incoming size " + std::to_string(target.size) +
                                    " bytes, file system size " + std::to_string(local.size) + " bytes)");
        co_return Err(local_modifications());
    }
    if (local.is_file) {
        if (keep_local && target.is_directory() && !target.is_link()) {
            // The user's file is kept in place of a folder only where the user put it there, in
            // place of the tracked folder: status then lists what the user did, the folder's
            // files deleted and the file added. A file of the user's own, or the user's edit of
            // a tracked file the target makes a folder, cannot be kept beside the target's
            // folder: left there, the target's files would stand as the user's deletions, so
            // the switch is refused.
            auto finding = node_of_current(current, repository, text);
            const std::optional<Node> tracked = co_await std::move(finding);
            if (tracked && tracked->is_directory() && !tracked->is_link()) {
                DRAV_LOG_INFO(kTarget, "Keeping created directory as a locally modified file: " + text);
                co_return Verdict();
            }
            if (tracked && tracked->is_file() && !tracked->is_link())
                DRAV_LOG_ERROR(kTarget, "File has local changes where the revision has a folder: " + text);
            else
                DRAV_LOG_ERROR(kTarget, "A file no revision has is where the revision has a folder: " + text);
            co_return Err(local_modifications());
        }
        if (keep_local) {
            DRAV_LOG_INFO(kTarget, "Keeping created directory as a locally modified file: " + text);
            co_return Verdict();
        }
        if (target.is_directory()) {
            // The folder is made once the file in its place is gone. A file the current state
            // has goes by the change list's deletion of it, whose check guards its bytes; a file
            // of the user's own would be lost, and stops the change.
            auto finding = node_of_current(current, repository, text);
            const std::optional<Node> tracked = co_await std::move(finding);
            if (!tracked || !tracked->is_file() || tracked->is_link()) {
                DRAV_LOG_ERROR(kTarget, "A file no revision has is where the revision has a folder: " + text);
                co_return Err(local_modifications());
            }
        }
        co_return Verdict(std::move(change));
    }
    if (target_is_file && keep_local) {
        // The user's folder is kept in place of a file only where the user put it there, in
        // place of the tracked file: status then lists what the user did. Elsewhere (a folder
        // of the user's own, or the tracked folder the target makes a file) it is judged as in
        // a plain switch below: an empty folder, or the tracked one emptied by the list, makes
        // way for the file, and one holding the user's files refuses the switch, since keeping
        // it would leave the target's file as a deletion the user never made.
        bool users_in_place_of_file = !local.is_dir;
        if (local.is_dir) {
            auto finding = node_of_current(current, repository, text);
            const std::optional<Node> tracked = co_await std::move(finding);
            users_in_place_of_file = tracked && tracked->is_file() && !tracked->is_link();
        }
        if (users_in_place_of_file) {
            DRAV_LOG_INFO(kTarget, "Keeping modified/deleted file as a local directory: " + text);
            co_return Verdict();
        }
    }
    if (target_is_file && local.is_dir) {
        // The file is written once the folder in its place is gone. A folder the current state
        // has is emptied by the change list's deletion of it, whose check guards what is in it;
        // of the user's own folders an empty one is taken away by the write, one holding files
        // stops the change.
        auto finding = node_of_current(current, repository, text);
        const std::optional<Node> tracked = co_await std::move(finding);
        if (!tracked || !tracked->is_directory()) {
            auto looking = folder_holds_files(operation, change.path);
            if (co_await std::move(looking)) co_return refuse_folder_in_place_of_file(text);
        }
    }
    co_return Verdict(std::move(change));
}

}  // namespace

void report_local_modifications(std::vector<std::string> paths) {
    if (paths.empty()) return;
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    constexpr std::size_t kNamed = 20;
    std::string text = "Local modifications at ";
    if (paths.size() > 1) text += std::to_string(paths.size()) + " paths: ";
    for (std::size_t i = 0; i < paths.size() && i < kNamed; ++i) text += (i ? ", " : "") + paths[i];
    if (paths.size() > kNamed) text += ", and " + std::to_string(paths.size() - kNamed) + " more";
    interface::send_error_detail(text);
}

SyncTask<void> verify_folders_kept_against_files(std::vector<RelativePath> folders, RepositoryRef repository,
                                                 OperationRef operation, std::shared_ptr<State> current,
                                                 std::shared_ptr<const SyncOptions> options) {
    std::vector<std::string> blocked;
    bool refused = false;
    for (RelativePath& folder : folders) {
        auto asking = operation->file_info(folder);
        auto info = co_await std::move(asking);
        if (!info) co_return Err(drav_error_set::forward_error<SyncError>(std::move(info).error(), "Failed during internal filesystem operation"));
        // A folder the user took away holds no work of theirs; a file of theirs in its place
        // meets the check of the conflict's own side.
        if (!info.value().exists || !info.value().is_dir) continue;
        // The folder as the current revision holds it, gone: what the other side's file takes
        // away once the conflict is settled its way.
        auto checking = check_current_folder_as_deleted(folder, repository, operation, current, options->diff_flags,
                                                        &blocked);
        auto checked = co_await std::move(checking);
        if (checked) continue;
        if (!checked.error().get<kinds::LocalModifications>()) co_return Err(std::move(checked).error());
        refused = true;
    }
    if (!refused) co_return SyncResult<void>{};
    if (options->local_work)
        options->local_work->insert(options->local_work->end(), blocked.begin(), blocked.end());
    else
        report_local_modifications(std::move(blocked));
    co_return Err(local_modifications());
}

SyncTask<std::shared_ptr<const std::vector<NodeChange>>> verify_filesystem_for_changes(
    std::shared_ptr<const std::vector<NodeChange>> changes, RepositoryRef repository, OperationRef operation,
    std::shared_ptr<State> current, std::shared_ptr<const SyncOptions> options) {
    // The paths refused for local work: every one of them is named, so the checks go on past
    // the first.
    ChangeChecks checks(changes->size(), kVerifyTasks, ChangeChecks::LocalWork::is_named);
    if (options->local_work) checks.hand_local_work_to(options->local_work);
    auto probing = parents_on_disk(*changes, operation);
    const ParentsOnDisk parents = co_await std::move(probing);
    const std::unordered_set<std::string>& missing = parents.missing;
    auto spelling = entries_in_other_case(*changes, operation, current, repository, missing);
    const EntriesInOtherCase other_case = co_await std::move(spelling);
    std::map<std::string, std::string> respell;  // empty folders met, to the spelling wanted
    // The paths whose file of the current state the list deletes or moves away, where it may
    // also bring another file (the other side replaced the file by a new one of that name, or
    // moved another file into the name it left).
    std::unordered_set<std::string> files_deleted;
    // A folder of the user's that meets a tracked one renamed in case below another is the same
    // folder to be where the two get one spelling.
    auto case_renames = std::make_shared<const CaseRenames>(case_renames_of(*changes));
    for (const NodeChange& change : *changes) {
        if (change.action == FileAction::Delete && from_file(change)) files_deleted.emplace(change.path.as_str());
        if (moves_file_away(change)) files_deleted.emplace(change.from_path->as_str());
    }
    // The paths the files of a folder renamed in case are not judged at, as the rename carries
    // them: those the list names (each checked at its own change) and the user's work the
    // caller carries through. A caller that takes the user's work to judge it (an abort) judges
    // those files itself: it alone tells the edits it carried in from the user's since.
    std::shared_ptr<std::unordered_set<std::string>> named;
    if (!options->keep_local_changes && !options->local_work && !case_renames->empty()) {
        named = std::make_shared<std::unordered_set<std::string>>();
        for (const NodeChange& change : *changes) {
            // A change below the rename, spelled as the rename leaves it (a move's earlier place
            // too), finds nothing on disk at its own check: the file the rename carries is judged
            // here instead.
            if (!spelled_after_a_case_rename(change.path.as_str(), *case_renames)) named->emplace(change.path.lowercase());
            if (change.from_path && !spelled_after_a_case_rename(change.from_path->as_str(), *case_renames))
                named->emplace(change.from_path->lowercase());
        }
        for (const RelativePath& path : options->carried) named->emplace(path.lowercase());
    }
    for (const NodeChange& change : *changes) {
        if (checks.failed()) break;
        const std::string text(change.path.as_str());
        if (const auto met = other_case.met.find(text); met != other_case.met.end()) {
            // Kept, the user's rename of case of a tracked entry is what status lists. An entry of
            // the user's own cannot be kept in the place of the target's entry of that name (the
            // target's would stand as the user's deletion or rename) nor beside it (two spellings
            // of one name): it refuses the switch as in a plain one.
            if (options->keep_local_changes && other_case.tracked.contains(met->second)) {
                DRAV_LOG_INFO(kTarget, "Keeping a local entry named in another letter case: " + met->second);
                continue;
            }
            const auto empty = other_case.empty_folders.find(met->second);
            if (empty == other_case.empty_folders.end()) {
                DRAV_LOG_ERROR(kTarget, "A local entry differs only in letter case from " + text + ": " + met->second);
                checks.decided(text, Err(local_modifications()), {met->second});
                continue;
            }
            // The change is checked as if the folder already had its spelling: nothing stands
            // below it, and a file written in its place takes an empty folder's place anyway. A
            // move into it is still checked at its earlier place, whose file it takes along.
            respell.insert(*empty);
            if (change.action != FileAction::Move || !change.from_path) {
                checks.decided(text, verdict_when_absent(change, options->keep_local_changes));
                continue;
            }
        }
        // Nothing can stand at a path whose folder is missing; a move is still checked at its
        // earlier place, whose file it takes along.
        const bool moved_file = change.action == FileAction::Move && change.from_path;
        const std::optional<std::string> parent =
            change.path.parent() ? std::optional<std::string>(std::string(*change.path.parent())) : std::nullopt;
        if (!moved_file && parent && missing.contains(*parent)) {
            checks.decided(std::string(change.path.as_str()), verdict_when_absent(change, options->keep_local_changes));
            continue;
        }
        const bool below_not_folder = parent && parents.not_folders.contains(*parent);
        // What refuses the change for the user's work may lie elsewhere (below a deleted
        // folder, at a move's earlier place): those paths are the ones named.
        // A caller that takes the user's work to judge it (an abort, which tells the side files
        // of its own conflicts in a folder from the user's files) is given the folder a file
        // takes the place of; a refusal reported here names the user's entries in it.
        auto blocked = std::make_shared<std::vector<std::string>>();
        co_await checks.start(std::string(change.path.as_str()),
                              verify_filesystem(change, repository, operation, current, options->keep_local_changes,
                                                options->comparison, options->diff_flags, below_not_folder,
                                                blocked.get(),
                                                change.action != FileAction::Delete && files_deleted.contains(text),
                                                case_renames, !options->local_work, named),
                              blocked);
    }
    auto finishing = checks.finish();
    auto verified = co_await std::move(finishing);
    if (!verified) co_return verified;
    // Only once nothing refuses the changes: a refused change list writes nothing.
    for (const auto& [entry, spelling] : respell) {
        auto from = operation->absolute_path(RelativePath::parse(entry));
        auto to = operation->absolute_path(RelativePath::parse(spelling));
        if (!from || !to) continue;
        // Never over an entry already at the new spelling: on a disk that tells letter cases
        // apart both can exist. The new name is made durable before the call goes on to record
        // what it writes: an interrupted switch or merge is finished without these checks, and
        // after a power cut would otherwise write the spelling wanted beside the old one.
        auto renaming = util::fs::on_blocking_pool<std::error_code>(
            [from = from.value(), to = to.value()]() -> std::error_code {
                if (const int r = drav_storage::local::file_io().rename_noreplace(from.c_str(), to.c_str()); r != 0)
                    return std::error_code(-r, std::generic_category());
                return drav_storage::local::sync_directory(to.parent_path());
            },
            std::make_error_code(std::errc::io_error));
        if (const std::error_code error = co_await std::move(renaming))
            co_return Err(SyncError::internal_with_context(drav_error_set::StringError{error.message()},
                                                           "Failed to give the empty folder " + entry + " the spelling " +
                                                               spelling));
        DRAV_LOG_INFO(kTarget, "An empty folder takes the spelling the changes write: " + entry + " -> " + spelling);
    }
    co_return verified;
}

}  // namespace drav_revision::fs
