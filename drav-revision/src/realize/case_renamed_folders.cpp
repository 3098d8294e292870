// The user's folder of the new spelling beside a folder renamed in letter case: checked for
// names it shares with the tracked folder, then merged into it where the change list starts
// being written.
#include "drav_revision/realize/case_renamed_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "drav_base/log/log.h"
#include "drav_revision/stage/case_folders.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/folder_merge.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::fs {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

constexpr const char* kTarget = "drav_revision::fs::realize";

// The folder's parent as the disk spells it before the list is written: the tracked folder's,
// with each folder above it that the list renames in case (`renames`) under its name before.
RelativePath parent_of_tracked(const NodeChange& change, const CaseRenames* renames) {
    // `from_path` already names the folders above in their new spelling when the list renames
    // those too, so it can't be used for disk access as it is. With a rename of "ART" to "Art" and
    // a `from_path` of "Art/trees", the parent comes back as "ART".
    const auto parent = change.from_path->parent();
    // A folder at the top of the working copy has the empty path as its parent.
    if (!parent || parent->empty()) return RelativePath();
    if (!renames || renames->empty()) return RelativePath::parse(*parent);
    // Both grow one name at a time: `lowered` is the key for the lookup, `spelled` the answer in
    // the disk's letter case.
    std::string spelled, lowered;
    // The bound is inclusive so that the last name is handled as well: for "a/b" `start` runs 0, 2
    // and then 4, which is past the size of 3 and ends the loop.
    for (std::size_t start = 0; start <= parent->size();) {
        const std::size_t slash = std::min(parent->find('/', start), parent->size());
        const std::string_view name = parent->substr(start, slash - start);
        if (!lowered.empty()) lowered += '/';
        lowered += util::path::to_lowercase(name);
        // The lookup takes the whole path down to this name, not the name alone, so a folder
        // called the same elsewhere in the tree isn't respelled.
        const auto found = renames->find(lowered);
        if (!spelled.empty()) spelled += '/';
        spelled += found != renames->end() ? std::string_view(found->second.was) : name;
        start = slash + 1;
    }
    return RelativePath::parse(spelled);
}

// `unreadable` is kept apart from `nothing` so that the two checks can report the folder as being
// in the way; the merge itself acts on `folder` alone.
enum class Beside { nothing, folder, unreadable };

// Whether a folder of the user's stands at `users` beside the tracked folder at `tracked`, as
// another folder: on a disk that ignores letter case both names are the tracked one, and a
// folder the user renamed so already is no second one either.
Beside users_folder_beside(const std::filesystem::path& users, const std::filesystem::path& tracked) {
    struct stat theirs {}, ours {};
    // `errno` has to be read straight after the failed call. Only a missing entry counts as
    // nothing there; a refused permission, for one, might be hiding a folder of the user's.
    if (drav_storage::local::path_status(users.c_str(), &theirs, false) != 0)
        return errno == ENOENT ? Beside::nothing : Beside::unreadable;
    if (!S_ISDIR(theirs.st_mode)) return Beside::nothing;
    if (drav_storage::local::path_status(tracked.c_str(), &ours, false) != 0)
        return errno == ENOENT ? Beside::nothing : Beside::unreadable;
    if (!S_ISDIR(ours.st_mode)) return Beside::nothing;
    // The same device and inode mean one directory reached by two names, and merging it would move
    // a folder into itself.
    if (theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino) return Beside::nothing;
    return Beside::folder;
}

// The folders below the tracked one at `tracked` (the working copy's `shown`) that `renames`
// gives the name of the user's folder met there.
util::fs::BecomingOne becoming_one(std::shared_ptr<const CaseRenames> renames, std::filesystem::path tracked,
                                   std::string shown) {
    // Without renames no inner pair can become one folder, so the merge helpers get an empty
    // predicate.
    if (!renames || renames->empty()) return {};
    // The predicate owns what it captures, since it runs on the blocking pool after this function
    // has returned.
    return [renames = std::move(renames), tracked = std::move(tracked), shown = std::move(shown)](
               const std::filesystem::path& users, const std::filesystem::path& ours) {
        // The disk path of the tracked folder is turned back into a key of `renames`: with
        // `tracked` at /w/Art and `shown` as "Art", the folder /w/Art/trees is looked up as
        // "art/trees".
        const auto found =
            renames->find(util::path::to_lowercase(shown + "/" + ours.lexically_relative(tracked).generic_string()));
        // Both names must match exactly. If the list renames "trees" to "Trees", a user's folder
        // "TREES" isn't the pair meant here, though its lower-cased path is the same.
        return found != renames->end() && found->second.was == ours.filename().string() &&
               found->second.becomes == users.filename().string();
    };
}

}  // namespace

// The key is the lower-cased old path, which equals the lower-cased new one for these changes, so
// a folder is found from either spelling.
CaseRenames case_renames_of(const std::vector<NodeChange>& changes) {
    CaseRenames renames;
    for (const NodeChange& change : changes)
        if (renames_folder_in_case(change))
            renames.emplace(change.from_path->lowercase(),
                            CaseRename{std::string(change.from_path->name()), std::string(change.path.name())});
    return renames;
}

// Whole paths are compared, so "art/trees" to "Art/trees" counts too, although its last name stays
// the same. For such a change both names lead to one directory, and `users_folder_beside` answers
// `nothing`.
bool renames_folder_in_case(const NodeChange& change) {
    return change.action == FileAction::Move && change.from_path && change.from.holds_node() &&
           !change.from.flags.contains(NodeFlags::File) && !change.from.flags.intersects(NodeFlags::Link) &&
           change.from_path->as_str() != change.path.as_str() && change.from_path->lowercase() == change.path.lowercase();
}

// Gives nullopt when the rename can go ahead, else the working copy's path to show: the entry that
// clashes, or the user's folder itself when it can't be examined. The change is taken by value
// because the caller's copy may be gone by the time the coroutine resumes.
rt::Task<std::optional<std::string>> users_folder_in_the_way_of_case_rename(OperationRef operation, NodeChange change,
                                                                            std::shared_ptr<const CaseRenames> renames) {
    if (!renames_folder_in_case(change)) co_return std::nullopt;
    // This needs `renames` before it is moved into the predicate further down.
    const RelativePath parent = parent_of_tracked(change, renames.get());
    const RelativePath users = parent.join(change.path.name());
    auto folder = operation->absolute_path(parent);
    // A path that can't be resolved counts as being in the way, so that a failed look is not taken
    // for a free name.
    if (!folder) co_return std::string(users.as_str());
    const std::filesystem::path base = folder.value();
    const std::string users_name(change.path.name()), tracked_name(change.from_path->name());
    auto one = becoming_one(std::move(renames), base / tracked_name, std::string(parent.join(tracked_name).as_str()));
    // The directory reads may block, so they run on the blocking pool with their own copies of the
    // names. The value given beside the job names the user's folder, as the unreadable answer
    // does.
    auto looking = util::fs::on_blocking_pool<std::optional<std::string>>(
        [base, users_name, tracked_name, shown = std::string(users.as_str()),
         one = std::move(one)]() -> std::optional<std::string> {
            const std::filesystem::path from = base / users_name, to = base / tracked_name;
            switch (users_folder_beside(from, to)) {
                case Beside::nothing: return std::nullopt;
                case Beside::unreadable: return shown;
                case Beside::folder: break;
            }
            auto clash = util::fs::folder_merge_clash(from, to, one);
            // A folder that cannot be read is the user's work until shown otherwise.
            if (!clash) return shown;
            // A result without a clash means the two folders can be merged, so the user's folder
            // doesn't hold up the rename.
            if (!clash.value()) return std::nullopt;
            return shown + "/" + clash.value()->from.lexically_relative(from).generic_string();
        },
        std::optional<std::string>(std::string(users.as_str())));
    co_return co_await std::move(looking);
}

// Looks at the same pair of folders as `users_folder_in_the_way_of_case_rename`, but collects each
// clash with the tracked path it meets. A folder that can't be examined is named in the second
// member, with the list of clashes left empty; a default result means that nothing is in the way.
rt::Task<UsersEntriesMet> users_entries_meeting_case_rename(OperationRef operation, NodeChange change,
                                                            std::shared_ptr<const CaseRenames> renames) {
    if (!renames_folder_in_case(change)) co_return UsersEntriesMet{};
    const RelativePath parent = parent_of_tracked(change, renames.get());
    const RelativePath users = parent.join(change.path.name());
    auto folder = operation->absolute_path(parent);
    if (!folder) co_return UsersEntriesMet{{}, std::string(users.as_str())};
    const std::filesystem::path base = folder.value();
    const std::string users_name(change.path.name()), tracked_name(change.from_path->name());
    // The two sides of a clash are spelled under different folders, so each needs its own prefix.
    const std::string shown(users.as_str()), tracked_shown(parent.join(tracked_name).as_str());
    auto one = becoming_one(std::move(renames), base / tracked_name, tracked_shown);
    auto looking = util::fs::on_blocking_pool<UsersEntriesMet>(
        [base, users_name, tracked_name, shown, tracked_shown, one = std::move(one)]() -> UsersEntriesMet {
            const std::filesystem::path from = base / users_name, to = base / tracked_name;
            switch (users_folder_beside(from, to)) {
                case Beside::nothing: return {};
                case Beside::unreadable: return {{}, shown};
                case Beside::folder: break;
            }
            auto clashes = util::fs::folder_merge_clashes(from, to, one);
            if (!clashes) return {{}, shown};
            UsersEntriesMet found;
            // With "trees" becoming "Trees", a clash over a.png is recorded as the user's
            // "Trees/a.png" against the tracked "trees/a.png".
            for (const util::fs::NameClash& clash : clashes.value()) {
                found.met.push_back(
                    {shown + "/" + clash.from.lexically_relative(from).generic_string(),
                     RelativePath::parse(tracked_shown + "/" + clash.to.lexically_relative(to).generic_string())});
            }
            return found;
        },
        UsersEntriesMet{{}, shown});
    co_return co_await std::move(looking);
}

// `changes` is held by reference and pointed into across suspensions, so the caller must keep it
// alive until the task is done. It has to run before the list is written, as the folders are
// looked up under their old spelling.
SyncTask<void> merge_users_folders_into_case_renames(const std::vector<NodeChange>& changes, OperationRef operation,
                                                     std::optional<util::fs::ClashKept> settle) {
    std::vector<const NodeChange*> renames;
    for (const NodeChange& change : changes)
        if (renames_folder_in_case(change)) renames.push_back(&change);
    if (renames.empty()) co_return SyncResult<void>();
    const auto in_case = std::make_shared<const CaseRenames>(case_renames_of(changes));
    // Outer folders first: what an outer merge brings in is found by the inner one.
    std::stable_sort(renames.begin(), renames.end(), [](const NodeChange* a, const NodeChange* b) {
        // Depth is the number of slashes: "Art" has 0 and goes before "Art/Trees" with 1. Folders
        // of equal depth keep the order of the list.
        return std::count(a->path.as_str().begin(), a->path.as_str().end(), '/') <
               std::count(b->path.as_str().begin(), b->path.as_str().end(), '/');
    });
    for (const NodeChange* change : renames) {
        const RelativePath parent = parent_of_tracked(*change, in_case.get());
        auto folder = operation->absolute_path(parent);
        if (!folder) {
            co_return Err(drav_error_set::forward_error<SyncError>(std::move(folder).error(),
                                                                   "Failed during internal filesystem operation"));
        }
        const std::string users(change->path.name()), tracked(change->from_path->name());
        // The probe belongs inside the loop: an outer merge may just have brought the user's inner
        // folder here, and a probe made ahead of it would have missed that.
        auto probing = util::fs::on_blocking_pool<Beside>(
            [from = folder.value() / users, to = folder.value() / tracked] { return users_folder_beside(from, to); },
            Beside::unreadable);
        // An unreadable folder is passed over like a missing one, so it is neither merged nor a
        // reason to fail the list.
        if (co_await std::move(probing) != Beside::folder) continue;
        // `in_case` is copied, not moved, because later rounds need it too.
        auto one = becoming_one(in_case, folder.value() / tracked, std::string(parent.join(tracked).as_str()));
        if (settle) {
            // The checks of a list that keeps or overwrites the user's work chose, for each name
            // the two folders share, the entry that stays.
            auto settling = util::fs::on_blocking_pool<std::error_code>(
                [from = folder.value() / users, to = folder.value() / tracked, kept = *settle, one] {
                    return util::fs::merge_folder_settling(from, to, kept, one);
                },
                std::make_error_code(std::errc::io_error));
            // One failed merge ends the whole call, and the folders merged in earlier rounds stay
            // merged.
            if (const std::error_code error = co_await std::move(settling)) {
                const std::string shown(parent.join(users).as_str());
                DRAV_LOG_ERROR(kTarget, "Failed to merge the user's folder " + shown +
                                            " into the folder renamed into its spelling: " + error.message());
                co_return Err(SyncError::internal_with_context(drav_error_set::StringError{error.message()},
                                                               "Failed to merge a folder of the user's into the "
                                                               "folder renamed into its spelling"));
            }
            DRAV_LOG_INFO(kTarget, "A folder of the user's joins the folder renamed into its spelling: " +
                                       std::string(parent.join(users).as_str()) + " -> " +
                                       std::string(change->from_path->as_str()));
            continue;
        }
        // With no choice made about shared names, the merge goes ahead only if nothing blocks it.
        // A blocker skips this one folder, whereas an error from the merge below ends the call.
        auto checking = stage::case_folder_merge_blocker(folder.value(), parent, users, tracked, std::move(one));
        if (const std::optional<std::string> why = co_await std::move(checking)) {
            // Only a list whose checks were skipped gets here: the user's folder stays as it is.
            DRAV_LOG_WARN(kTarget, "The user's folder " + std::string(parent.join(users).as_str()) +
                                       " stays beside the folder renamed into its spelling: " + *why);
            continue;
        }
        auto merging = stage::merge_case_folder(folder.value(), parent, users, tracked);
        if (auto merged = co_await std::move(merging); !merged) {
            co_return Err(drav_error_set::forward_error<SyncError>(std::move(merged).error(),
                                                                   "Failed to merge a folder of the user's into the "
                                                                   "folder renamed into its spelling"));
        }
        DRAV_LOG_INFO(kTarget, "A folder of the user's joins the folder renamed into its spelling: " +
                                   std::string(parent.join(users).as_str()) + " -> " +
                                   std::string(change->from_path->as_str()));
    }
    co_return SyncResult<void>();
}

}  // namespace drav_revision::fs
