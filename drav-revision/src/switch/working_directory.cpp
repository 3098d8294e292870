// The working directory moved between two states: the change list between them, checked
// against the disk so that no local work is lost, then applied. Files are written through a
// temporary beside the target and renamed into place; a move that was stopped part way (the
// process killed) can leave such a temporary behind, and the next move over the same paths
// removes it, so that a rerun leaves exactly the target's tree.
#include "working_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "drav_base/log/log.h"
#include "drav_revision/realize/case_renamed_folders.h"
#include "drav_revision/realize/leftovers.h"
#include "drav_revision/state/diff/diff.h"
#include "drav_revision/state/scan/mtime_records.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/folder_merge.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/read/read_into_file.h"

namespace drav_revision::repository::switching {

using drav_base::Err;
namespace rt = drav_base::runtime;

namespace {

constexpr const char* kTarget = "drav_revision::repository";
constexpr std::string_view kTemporarySuffix = ".~dravtemp";

// A temporary that a move stopped part way left lies beside the entry it was writing, named as
// that move's target spells the entry and its folders. The next move over the same paths may
// spell them otherwise: going back, the list names that entry by its earlier place or as one it
// removes, and the two revisions may hold the folder as two folders of one name in other letter
// cases. A name is one name whatever its case, so the temporaries of every name the lists write,
// remove or move away are looked for in every spelling on disk of its folder; a folder left
// holding only such a temporary would otherwise stay beside the other spelling, which no
// revision can hold. The whole list is looked at, not only what is still to be done: the entry
// a temporary was written for may stand in place already under the other spelling (the stopped
// move's rename of it did not reach the disk). Only a regular file named as the library names
// the temporary of such a name goes, and nothing is looked at through a link. True once every
// temporary is gone (or never was); false when the task itself failed.
rt::Task<bool> remove_stale_temporaries(const std::filesystem::path& root,
                                        const std::shared_ptr<const std::vector<fs::NodeChange>>& listed,
                                        const std::shared_ptr<const std::vector<fs::NodeChange>>& checked) {
    return util::fs::on_blocking_pool(
        [root, listed, checked] {
            using util::path::to_lowercase;
            // By lower-cased folder, the lower-cased names of the temporaries of its listed entries.
            std::unordered_map<std::string, std::unordered_set<std::string>> temporaries;
            const auto look_for = [&](const util::path::RelativePath& path) {
                // The paths come from stored or remote data: one that is refused is never
                // touched here, and the checks of the move report it.
                auto absolute = util::path::to_checked_absolute_path(path, root);
                if (!absolute) return;
                const std::string lower(path.lowercase());
                const std::size_t slash = lower.rfind('/');
                const std::string name = drav_storage::read::temporary_path(absolute.value(), kTemporarySuffix).filename().string();
                temporaries[slash == std::string::npos ? std::string() : lower.substr(0, slash)].insert(to_lowercase(name));
            };
            for (const auto* changes : {listed.get(), checked.get()}) {
                for (const fs::NodeChange& change : *changes) {
                    look_for(change.path);
                    if (change.from_path) look_for(*change.from_path);
                }
            }
            struct Entry {
                std::string name, lower;
                bool folder = false, file = false;  // a folder (not a link to one), a regular file
            };
            // Each folder's entries by its path on disk, read once.
            std::unordered_map<std::string, std::vector<Entry>> listings;
            const auto listing = [&](const std::string& folder) -> const std::vector<Entry>& {
                auto [at, added] = listings.try_emplace(folder);
                if (!added) return at->second;
                std::error_code error;
                for (std::filesystem::directory_iterator it(folder.empty() ? root : root / std::filesystem::path(folder), error), end;
                     !error && it != end; it.increment(error)) {
                    Entry entry;
                    entry.name = it->path().filename().string();
                    entry.lower = to_lowercase(entry.name);
                    std::error_code unknown;
                    const std::filesystem::file_type type = it->symlink_status(unknown).type();
                    entry.folder = type == std::filesystem::file_type::directory;
                    entry.file = type == std::filesystem::file_type::regular;
                    at->second.push_back(std::move(entry));
                }
                return at->second;
            };
            // The spellings on disk of a lower-cased folder path, each a folder all the way down.
            std::unordered_map<std::string, std::vector<std::string>> spellings;
            std::function<const std::vector<std::string>&(const std::string&)> spelled = [&](const std::string& lower)
                -> const std::vector<std::string>& {
                if (auto known = spellings.find(lower); known != spellings.end()) return known->second;
                std::vector<std::string> out;
                if (lower.empty()) {
                    out.emplace_back();
                } else {
                    const std::size_t slash = lower.rfind('/');
                    const std::string parent = slash == std::string::npos ? std::string() : lower.substr(0, slash);
                    const std::string name = slash == std::string::npos ? lower : lower.substr(slash + 1);
                    for (const std::string& above : spelled(parent))
                        for (const Entry& entry : listing(above))
                            if (entry.folder && entry.lower == name) out.push_back(above.empty() ? entry.name : above + "/" + entry.name);
                }
                return spellings.emplace(lower, std::move(out)).first->second;
            };
            for (const auto& [folder, names] : temporaries) {
                for (const std::string& at : spelled(folder)) {
                    for (const Entry& entry : listing(at)) {
                        if (!entry.file || !names.contains(entry.lower) || !entry.name.ends_with(kTemporarySuffix)) continue;
                        const std::filesystem::path path = root / std::filesystem::path(at.empty() ? entry.name : at + "/" + entry.name);
                        (void)drav_storage::local::file_io().unlink(path.c_str());
                    }
                }
            }
            return true;
        },
        false);
}

// Removes what the user keeps where an overwriting move writes and the current state has
// nothing: a folder where the target writes a file or a link, a file or a link where it writes
// below. Such an entry is the user's alone, and overwriting the user's work takes it away (as
// it does a tracked entry the user changed); left in place, the write fails half way through
// the move. A name is one name whatever its letter case: the user's entry spelled in another
// case than the target's is in its way all the same (written beside it, the target's entry
// would leave two spellings of one name that no revision can hold). One of the same kind in
// another case is treated as if it had the target's spelling: a file goes where the target
// writes its file, as one of that very spelling is overwritten, and a folder takes the target's
// spelling with what it holds, of which only what the target writes is replaced. An entry that
// some change of the list removes or moves away is left to that change. An entry that cannot be
// removed or respelled fails the move before any of the target's content is written, naming
// its path.
rt::Task<drav_base::Result<void, std::string>> remove_users_entries_in_the_way(
    const std::filesystem::path& root, const std::shared_ptr<const std::vector<fs::NodeChange>>& changes) {
    return util::fs::on_blocking_pool(
        [root, changes]() -> drav_base::Result<void, std::string> {
            using util::path::to_lowercase;
            // Every path the list reads or removes, lower-cased: an entry there or below, in any
            // spelling, is not the user's alone.
            std::unordered_set<std::string> listed, listed_or_above;
            const auto list = [&](std::string path) {
                listed.insert(path);
                for (;;) {
                    if (!listed_or_above.insert(path).second) return;
                    const std::size_t slash = path.rfind('/');
                    if (slash == std::string::npos) return;
                    path.resize(slash);
                }
            };
            for (const fs::NodeChange& change : *changes) {
                if (change.action == fs::FileAction::Delete) list(std::string(change.path.lowercase()));
                if (change.from_path) list(std::string(change.from_path->lowercase()));
            }
            const auto listed_at_or_below = [&](const std::string& path) {
                return listed_or_above.contains(to_lowercase(path));
            };
            const auto remove = [&](const std::string& path, bool folder) -> drav_base::Result<void, std::string> {
                std::error_code error;
                const std::filesystem::path absolute = root / std::filesystem::path(path);
                if (folder) std::filesystem::remove_all(absolute, error);
                else std::filesystem::remove(absolute, error);
                if (error) return Err("removing " + path + ": " + error.message());
                DRAV_LOG_DEBUG(kTarget, "Switching working directory: removed the untracked " +
                                            std::string(folder ? "folder " : "entry ") + path + " in the way");
                return {};
            };
            // By folder (as the list spells it), its entries by lower-cased name, each folder
            // read once: the spellings on disk of a name other than the one given.
            std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::string>>> listings;
            std::unordered_set<std::string> folders;  // parents found to be folders on disk
            // Every path the list writes, lower-cased.
            std::unordered_set<std::string> written;
            for (const fs::NodeChange& change : *changes)
                if (change.action != fs::FileAction::Delete) written.insert(std::string(change.path.lowercase()));
            // The user's folder `other` takes the spelling `path` the target gives its folder,
            // which is missing on disk: one rename within one folder. A second folder of the
            // user's in yet another spelling is joined into it: what the two hold under one name
            // in any case is joined in turn where both are folders, and goes where the target
            // writes over the first one's; otherwise the second one's entry stays beside, in its
            // own folder (two of the user's own, either name would lose one of them).
            const auto respell = [&](const std::string& other, const std::string& path) -> drav_base::Result<void, std::string> {
                const std::filesystem::path from = root / std::filesystem::path(other), to = root / std::filesystem::path(path);
                const auto written_over = [&](const std::filesystem::path& entry) {
                    return written.contains(to_lowercase(entry.lexically_relative(root).generic_string()));
                };
                auto left = util::fs::join_folder_into(from, to, written_over);
                if (!left)
                    return Err("giving the untracked folder " + other + " the spelling " + path + ": " + left.error().message());
                DRAV_LOG_DEBUG(kTarget, "Switching working directory: the untracked folder " + other +
                                            " takes the spelling " + path + " the target gives it");
                for (const util::fs::NameClash& clash : left.value())
                    DRAV_LOG_WARN(kTarget, "Switching working directory: the untracked " +
                                               clash.from.lexically_relative(root).generic_string() +
                                               " stays where it is, since " +
                                               clash.to.lexically_relative(root).generic_string() +
                                               " holds that name already; rename or remove one of the two");
                // What was read of the two folders no longer holds.
                std::erase_if(listings, [&](const auto& listing) {
                    const std::string& at = listing.first;
                    return at.compare(0, path.size(), path) == 0 && (at.size() == path.size() || at[path.size()] == '/');
                });
                const std::size_t slash = path.rfind('/');
                listings.erase(slash == std::string::npos ? std::string() : path.substr(0, slash));
                folders.insert(path);
                return {};
            };
            const auto other_spellings = [&](const std::string& path) {
                const std::size_t slash = path.rfind('/');
                const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
                const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
                auto [at, added] = listings.try_emplace(parent);
                if (added) {
                    std::error_code error;
                    for (std::filesystem::directory_iterator it(parent.empty() ? root : root / std::filesystem::path(parent), error), end;
                         !error && it != end; it.increment(error)) {
                        const std::string entry = it->path().filename().string();
                        at->second[to_lowercase(entry)].push_back(entry);
                    }
                }
                std::vector<std::string> others;
                if (const auto same = at->second.find(to_lowercase(name)); same != at->second.end())
                    for (const std::string& entry : same->second)
                        if (entry != name) others.push_back(parent.empty() ? entry : parent + "/" + entry);
                // In the one order whatever the disk lists: which of two folders of the user's
                // takes the target's spelling first decides what a clash of theirs leaves where.
                std::sort(others.begin(), others.end());
                return others;
            };
            for (const fs::NodeChange& change : *changes) {
                if (change.action == fs::FileAction::Delete) continue;
                // The target's paths come from stored or remote data: one that is refused is
                // never touched here, and the checks of the move report it.
                if (!util::path::to_checked_absolute_path(change.path, root)) continue;
                const std::string path(change.path.as_str());
                const bool writes_folder =
                    !change.to.flags.intersects(node::NodeFlags::File) && !change.to.flags.intersects(node::NodeFlags::Link);
                struct stat entry {};
                if (::lstat((root / std::filesystem::path(path)).c_str(), &entry) == 0) {
                    if (S_ISDIR(entry.st_mode) != writes_folder && !listed_at_or_below(path)) {
                        auto removed = remove(path, S_ISDIR(entry.st_mode));
                        if (!removed) return removed;
                    }
                } else if (errno == ENOENT) {
                    for (const std::string& other : other_spellings(path)) {
                        if (::lstat((root / std::filesystem::path(other)).c_str(), &entry) != 0) continue;
                        if (listed_at_or_below(other)) continue;
                        auto settled = S_ISDIR(entry.st_mode) && writes_folder ? respell(other, path)
                                                                               : remove(other, S_ISDIR(entry.st_mode));
                        if (!settled) return settled;
                    }
                }
                for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
                    const std::string parent = path.substr(0, slash);
                    if (folders.contains(parent)) continue;
                    if (::lstat((root / std::filesystem::path(parent)).c_str(), &entry) != 0) {
                        // Missing as the target spells it: a file or a link of the user's in
                        // another spelling stands where the target makes the folder, or a
                        // folder of the user's that is to be the target's.
                        if (errno != ENOENT) break;
                        for (const std::string& other : other_spellings(parent)) {
                            if (::lstat((root / std::filesystem::path(other)).c_str(), &entry) != 0) continue;
                            if (S_ISDIR(entry.st_mode)) {
                                if (listed_at_or_below(other)) continue;
                                auto respelled = respell(other, parent);
                                if (!respelled) return respelled;
                                continue;
                            }
                            if (listed.contains(to_lowercase(other))) continue;
                            auto removed = remove(other, false);
                            if (!removed) return removed;
                        }
                        if (folders.contains(parent)) continue;
                        break;
                    }
                    if (S_ISDIR(entry.st_mode)) {
                        folders.insert(parent);
                        continue;
                    }
                    // A parent of a path the target writes is a folder of the target's.
                    if (!listed.contains(to_lowercase(parent))) {
                        auto removed = remove(parent, false);
                        if (!removed) return removed;
                    }
                    break;
                }
            }
            return {};
        },
        drav_base::Result<void, std::string>(Err(std::string("the blocking task failed"))));
}

// The changes below folders the change list renames in letter case only, with their paths
// spelled as the current revision spells those folders; none when no folder is so renamed.
// The folders the change list renames in letter case only, as (new spelling, current spelling),
// the deepest first: its spelling carries its parents'.
std::vector<std::pair<std::string, std::string>> case_renamed_folders(const std::vector<fs::NodeChange>& changes) {
    std::vector<std::pair<std::string, std::string>> renamed;
    for (const fs::NodeChange& change : changes) {
        if (change.action != change::FileAction::Move || !change.from_path) continue;
        if (change.to.flags.intersects(node::NodeFlags::File) || change.to.flags.intersects(node::NodeFlags::Link)) continue;
        if (change.from_path->as_str() == change.path.as_str() || change.from_path->lowercase() != change.path.lowercase())
            continue;
        renamed.emplace_back(std::string(change.path.as_str()), std::string(change.from_path->as_str()));
    }
    std::sort(renamed.begin(), renamed.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return renamed;
}

// `path`, below a folder of `renamed` (from `case_renamed_folders`), as the disk spells it once
// those folders took their new spelling; `path` itself when no such folder holds it.
std::string respelled_below(const std::string& path, const std::vector<std::pair<std::string, std::string>>& renamed) {
    for (const auto& [to, was] : renamed) {
        if (path.size() <= was.size() || path.compare(0, was.size(), was) != 0 || path[was.size()] != '/') continue;
        return to + path.substr(was.size());
    }
    return path;
}

// A folder the list deletes stays where the deletion found the user's entries in it (a plain
// move leaves a folder that is not empty; a move that keeps the user's work keeps the deletion
// back). Where the target made a folder of that name in another letter case (the old folder
// moved away and a new one made in its name), the two would stand side by side: one name
// whatever its case, which no revision can hold, and the scan sees the one spelling only. What
// stayed is joined into the target's folder under the target's spelling instead, as an
// overwriting move does with the user's folder in another case. An entry that meets one of the
// target's of its name stays where it is, with a warning naming both. Folders below a folder
// renamed in case are looked for as the disk spells them once the renames are applied. True
// once every such folder is joined (or none was there); false when one could not be.
rt::Task<bool> join_left_folders_into_targets_spelling(
    const std::filesystem::path& root, const std::shared_ptr<const std::vector<fs::NodeChange>>& changes,
    const std::shared_ptr<const std::vector<fs::NodeChange>>& checked,
    std::vector<std::pair<std::string, std::string>> renamed) {
    return util::fs::on_blocking_pool(
        [root, changes, checked, renamed = std::move(renamed)] {
            const auto is_folder = [](const change::NodeChangeState& side) {
                return !side.flags.intersects(node::NodeFlags::File) && !side.flags.intersects(node::NodeFlags::Link);
            };
            // By lower-cased path, the folders the target wrote.
            std::unordered_map<std::string, std::string> made;
            for (const fs::NodeChange& change : *checked)
                if (change.action != change::FileAction::Delete && is_folder(change.to))
                    made.emplace(change.path.lowercase(), change.path.as_str());
            if (made.empty()) return true;
            std::vector<std::string> left;
            for (const fs::NodeChange& change : *changes) {
                if (change.action != change::FileAction::Delete || !is_folder(change.from)) continue;
                if (!util::path::to_checked_absolute_path(change.path, root)) continue;
                left.push_back(respelled_below(std::string(change.path.as_str()), renamed));
            }
            // The outer first: joining it joins what is below it.
            std::sort(left.begin(), left.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
            bool joined_all = true;
            for (const std::string& path : left) {
                const auto target = made.find(util::path::to_lowercase(path));
                if (target == made.end() || target->second == path) continue;
                const std::filesystem::path from = root / std::filesystem::path(path);
                std::error_code error;
                if (!std::filesystem::is_directory(std::filesystem::symlink_status(from, error))) continue;
                auto joined = util::fs::join_folder_into(from, root / std::filesystem::path(target->second));
                if (!joined) {
                    DRAV_LOG_WARN(kTarget, "Switching working directory: the folder " + path + " could not take the spelling " +
                                               target->second + " the target gives it: " + joined.error().message());
                    joined_all = false;
                    continue;
                }
                DRAV_LOG_DEBUG(kTarget, "Switching working directory: what is left of the folder " + path +
                                            " joins the target's " + target->second);
                for (const util::fs::NameClash& clash : joined.value())
                    DRAV_LOG_WARN(kTarget, "Switching working directory: the untracked " +
                                               clash.from.lexically_relative(root).generic_string() + " stays where it is, since " +
                                               clash.to.lexically_relative(root).generic_string() +
                                               " holds that name already; rename or remove one of the two");
            }
            return joined_all;
        },
        false);
}

// The changes below folders that `renamed` (from `case_renamed_folders`) names, each by its
// place in `changes`, with its path spelled as the current revision spells those folders.
std::vector<std::pair<std::size_t, fs::NodeChange>> spelled_below(
    const std::vector<fs::NodeChange>& changes, const std::vector<std::pair<std::string, std::string>>& renamed) {
    std::vector<std::pair<std::size_t, fs::NodeChange>> out;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const std::string path(changes[i].path.as_str());
        for (const auto& [to, from] : renamed) {
            if (path.size() <= to.size() || path.compare(0, to.size(), to) != 0 || path[to.size()] != '/') continue;
            fs::NodeChange spelled = changes[i];
            spelled.path = util::path::RelativePath::parse(from + path.substr(to.size()));
            out.emplace_back(i, std::move(spelled));
            break;
        }
    }
    return out;
}

std::shared_ptr<const std::vector<fs::NodeChange>> below_case_renamed_folders(const std::vector<fs::NodeChange>& changes) {
    const std::vector<std::pair<std::string, std::string>> renamed = case_renamed_folders(changes);
    if (renamed.empty()) return nullptr;
    auto out = std::make_shared<std::vector<fs::NodeChange>>();
    for (auto& [index, spelled] : spelled_below(changes, renamed)) out->push_back(std::move(spelled));
    if (out->empty()) return nullptr;
    return out;
}

// The changes of `changes` that keep the user's work, where some lie below folders renamed in
// letter case: those (other than such renames of their own) are decided where their files
// stand, under the current spelling (at the new one nothing is there yet, which would read as
// the user's deletion, and a deletion or an addition there would go ahead over the user's
// work), the others as they are.
fs::SyncTask<ChangeList> kept_beside_case_renamed_folders(RepositoryRef repository, fs::OperationRef operation,
                                                          std::shared_ptr<state::State> current, ChangeList changes,
                                                          std::shared_ptr<fs::SyncOptions> options) {
    // A folder renamed in case below another stays with the outer one: the check of the user's
    // folder beside that one looks for it in the same list.
    std::vector<std::pair<std::size_t, fs::NodeChange>> below = spelled_below(*changes, case_renamed_folders(*changes));
    std::erase_if(below, [&](const auto& entry) { return fs::renames_folder_in_case((*changes)[entry.first]); });
    auto spelled = std::make_shared<std::vector<fs::NodeChange>>();
    auto rest = std::make_shared<std::vector<fs::NodeChange>>();
    std::vector<bool> is_below(changes->size(), false);
    for (const auto& [index, change] : below) {
        is_below[index] = true;
        spelled->push_back(change);
    }
    for (std::size_t i = 0; i < changes->size(); ++i)
        if (!is_below[i]) rest->push_back((*changes)[i]);
    auto verifying_rest = fs::verify_filesystem_for_changes(std::move(rest), repository, operation, current, options);
    auto verified_rest = co_await std::move(verifying_rest);
    if (!verified_rest) co_return Err(std::move(verified_rest).error());
    auto verifying_below = fs::verify_filesystem_for_changes(std::move(spelled), repository, operation, current, options);
    auto verified_below = co_await std::move(verifying_below);
    if (!verified_below) co_return Err(std::move(verified_below).error());
    std::unordered_set<std::string> kept;
    for (const fs::NodeChange& change : *verified_below.value()) kept.emplace(change.path.as_str());
    auto out = std::make_shared<std::vector<fs::NodeChange>>(*verified_rest.value());
    for (const auto& [index, change] : below)
        if (kept.contains(std::string(change.path.as_str()))) out->push_back((*changes)[index]);
    util::path::sort_by_path(*out);
    co_return ChangeList(std::move(out));
}

// The changes with the moves that leave a place another change writes (a file moved away from
// where the target has a folder, a folder moved away from where it has a file, a file moved
// away from where another file moves in) ahead of the rest: the changes are applied in path
// order, where the new entry would meet the old one still in its place. Among those moves, one
// that leaves the place another of them moves into goes before it. The order is otherwise kept;
// the same list when no move leaves such a place.
std::shared_ptr<const std::vector<fs::NodeChange>> moves_out_of_the_way_first(
    std::shared_ptr<const std::vector<fs::NodeChange>> changes) {
    std::unordered_set<std::string> written;  // lower-cased: a name is one node whatever its case
    for (const fs::NodeChange& change : *changes) {
        if (change.action == change::FileAction::Delete) continue;
        std::string path(change.path.lowercase());
        while (!path.empty() && written.insert(path).second) {
            const std::size_t slash = path.rfind('/');
            path.resize(slash == std::string::npos ? 0 : slash);
        }
    }
    const auto leaves_a_written_place = [&](const fs::NodeChange& change) {
        if (change.action != change::FileAction::Move || !change.from_path) return false;
        const std::string_view from = change.from_path->lowercase();
        // A rename of case stays in its place.
        return from != change.path.lowercase() && written.count(std::string(from)) != 0;
    };
    if (std::none_of(changes->begin(), changes->end(), leaves_a_written_place)) return changes;
    std::vector<fs::NodeChange> leaving, rest;
    for (const fs::NodeChange& change : *changes) (leaves_a_written_place(change) ? leaving : rest).push_back(change);
    auto ordered = std::make_shared<std::vector<fs::NodeChange>>();
    ordered->reserve(changes->size());
    while (!leaving.empty()) {
        // The moves whose new place no other waiting move still has to leave.
        const auto blocked = [&](const fs::NodeChange& change) {
            return std::any_of(leaving.begin(), leaving.end(), [&](const fs::NodeChange& other) {
                return &other != &change && other.from_path->lowercase() == change.path.lowercase();
            });
        };
        std::vector<fs::NodeChange> waiting;
        const std::size_t before = ordered->size();
        for (fs::NodeChange& change : leaving) {
            if (blocked(change)) waiting.push_back(change);
            else ordered->push_back(change);
        }
        // Moves that leave each other's places in a ring keep their order.
        if (ordered->size() == before) {
            ordered->insert(ordered->end(), waiting.begin(), waiting.end());
            break;
        }
        leaving = std::move(waiting);
    }
    ordered->insert(ordered->end(), rest.begin(), rest.end());
    return ordered;
}

// The changes with, added, those that give back what the user changed in tracked entries the
// list leaves alone: a file edited, a file or a folder deleted. Moving the tree so overwrites the
// user's work in all of it, as the revision's content is written wherever the tree differs from
// it; the user's entries no revision has stay (a later switch of either kind keeps them too).
fs::SyncTask<ChangeList> with_the_users_edits_undone(RepositoryRef repository, std::shared_ptr<state::State> current,
                                                     ChangeList changes) {
    auto operation = fs::begin_working_copy_operation(repository);
    auto scanning = operation->changes_from_filesystem_to_state(repository, current, current, util::path::RelativePath(),
                                                                0, 0, fs::SyncOptions{}.diff_flags | 1);
    auto scanned = co_await std::move(scanning);
    if (!scanned) {
        co_return Err(drav_error_set::forward_error<fs::SyncError>(
            std::move(scanned).error(), "Failed to calculate delta changes between file system and target state"));
    }
    std::vector<fs::NodeChange> undoing = std::move(scanned).value();
    change::reverse(undoing);
    // A path the list writes, removes or moves away, or one below it, is the list's.
    std::unordered_set<std::string> listed;
    for (const fs::NodeChange& change : *changes) {
        listed.emplace(change.path.lowercase());
        if (change.from_path) listed.emplace(change.from_path->lowercase());
    }
    const auto the_lists = [&](std::string_view path) {
        for (std::string at(path);;) {
            if (listed.contains(at)) return true;
            const std::size_t slash = at.rfind('/');
            if (slash == std::string::npos) return false;
            at.resize(slash);
        }
    };
    // Only what the current state tracks is written back: the user's own entries (turned into
    // deletions by the reversal) stay, and a move on disk stays where the user put it.
    std::erase_if(undoing, [&](const fs::NodeChange& change) {
        return change.action == change::FileAction::Delete || change.action == change::FileAction::Move ||
               !change.to.holds_node() || the_lists(change.path.lowercase());
    });
    if (undoing.empty()) co_return ChangeList(std::move(changes));
    DRAV_LOG_DEBUG(kTarget, "Switching working directory: " + std::to_string(undoing.size()) +
                                " of the user's changes to tracked entries the target leaves alone are undone");
    auto out = std::make_shared<std::vector<fs::NodeChange>>(*changes);
    out->insert(out->end(), std::make_move_iterator(undoing.begin()), std::make_move_iterator(undoing.end()));
    util::path::sort_by_path(*out);
    co_return ChangeList(std::move(out));
}

}  // namespace

fs::SyncTask<ChangeList> working_directory_changes(RepositoryRef repository, std::shared_ptr<state::State> current,
                                                   std::shared_ptr<state::State> target) {
    // One revision is one tree: there is nothing to compare.
    if (!current->revision().is_zero() && current->revision() == target->revision()) {
        DRAV_LOG_DEBUG(kTarget, "Switching working directory: already at " + target->revision().to_string());
        co_return ChangeList(std::make_shared<const std::vector<fs::NodeChange>>());
    }
    auto diffing = state::diff_collect(repository, current, repository, target, std::nullopt,
                                       fs::SyncOptions{}.diff_flags | state::kRefuseInvalidNames);
    auto diffed = co_await std::move(diffing);
    if (!diffed) {
        co_return Err(drav_error_set::forward_error<fs::SyncError>(std::move(diffed).error(),
                                                                  "Failed to calculate delta changes between states"));
    }
    auto list = std::make_shared<const std::vector<fs::NodeChange>>(std::move(diffed).value());
    DRAV_LOG_DEBUG(kTarget, "Switching working directory: " + std::to_string(list->size()) + " changes from " +
                                current->revision().to_string() + " to " + target->revision().to_string());
    co_return ChangeList(std::move(list));
}

fs::SyncTask<ChangeList> check_working_directory(RepositoryRef repository, std::shared_ptr<state::State> current,
                                                 ChangeList changes, WorkingDirectoryMove how) {
    if (how.overwrite) {
        auto undoing = with_the_users_edits_undone(repository, std::move(current), std::move(changes));
        co_return co_await std::move(undoing);
    }
    if (changes->empty()) co_return ChangeList(std::move(changes));
    auto operation = fs::begin_working_copy_operation(repository);
    auto options = std::make_shared<fs::SyncOptions>();
    options->keep_local_changes = how.keep_local_changes;
    if (how.keep_local_changes && below_case_renamed_folders(*changes)) {
        auto keeping = kept_beside_case_renamed_folders(repository, operation, current, std::move(changes), options);
        co_return co_await std::move(keeping);
    }
    // A folder renamed in case between the two revisions still has the current spelling on
    // disk: what the changes below it write or delete is checked there, under that spelling, so
    // that the user's edits in it stop the switch as anywhere else.
    if (!how.keep_local_changes) {
        if (auto spelled = below_case_renamed_folders(*changes)) {
            auto checking = fs::verify_filesystem_for_changes(std::move(spelled), repository, operation, current, options);
            auto checked = co_await std::move(checking);
            if (!checked) co_return Err(std::move(checked).error());
        }
    }
    auto verifying = fs::verify_filesystem_for_changes(std::move(changes), repository, operation, current, options);
    auto verified = co_await std::move(verifying);
    if (!verified) co_return Err(std::move(verified).error());
    co_return ChangeList(std::move(verified).value());
}

fs::SyncTask<ChangeList> check_leftovers_of_interrupted_move(RepositoryRef repository, ChangeList changes) {
    if (changes->empty()) co_return ChangeList(std::move(changes));
    auto operation = fs::begin_working_copy_operation(repository);
    auto sorting_moves = fs::moves_beside_the_users_files(std::move(changes), repository, operation, true);
    auto moves = co_await std::move(sorting_moves);
    if (!moves) co_return Err(std::move(moves).error());
    auto checking = fs::changes_over_own_leftovers(std::move(moves).value(), repository, operation);
    auto checked = co_await std::move(checking);
    if (!checked) co_return Err(std::move(checked).error());
    auto sorting = fs::changes_not_yet_in_place(std::move(checked).value(), repository, operation);
    auto sorted = co_await std::move(sorting);
    if (!sorted) co_return Err(std::move(sorted).error());
    co_return ChangeList(std::move(sorted).value());
}

fs::SyncTask<ChangeList> check_overwriting_way_out(RepositoryRef repository, std::shared_ptr<state::State> current,
                                                   ChangeList changes, WorkingDirectoryMove how) {
    auto checking = check_working_directory(repository, std::move(current), std::move(changes), how);
    auto checked = co_await std::move(checking);
    if (!checked) co_return Err(std::move(checked).error());
    if (checked.value()->empty()) co_return ChangeList(std::move(checked).value());
    auto operation = fs::begin_working_copy_operation(repository);
    auto sorting = fs::changes_not_yet_in_place(std::move(checked).value(), repository, operation);
    auto sorted = co_await std::move(sorting);
    if (!sorted) co_return Err(std::move(sorted).error());
    co_return ChangeList(std::move(sorted).value());
}

fs::SyncTask<MovedWorkingDirectory> move_working_directory(RepositoryRef repository, ChangeList changes,
                                                           ChangeList checked, WorkingDirectoryMove how) {
    const auto root = repository->require_path();
    if (!root) co_return Err(fs::SyncError(kinds::InvalidArguments{"repository context has no working-tree path"}));
    if (changes->empty() && checked->empty()) co_return MovedWorkingDirectory{};
    MovedWorkingDirectory moved;
    moved.changed.reserve(changes->size());
    for (const fs::NodeChange& change : *changes) moved.changed.push_back(change.path);
    if (how.overwrite) {
        // What an overwriting move gives back of the user's edits holds the target's content too.
        std::unordered_set<std::string> listed;
        for (const fs::NodeChange& change : *changes) listed.emplace(change.path.as_str());
        for (const fs::NodeChange& change : *checked)
            if (!listed.contains(std::string(change.path.as_str()))) moved.changed.push_back(change.path);
    }
    if (!how.state_only) {
        // Also when nothing is left to write: the way back from a move that stopped on a file
        // finds the file at the revision it goes back to, with the stopped write's temporary
        // beside it.
        auto removing = remove_stale_temporaries(root.value(), changes, checked);
        if (!co_await std::move(removing)) DRAV_LOG_WARN(kTarget, "Failed to look for temporary files of an earlier switch");
    }
    if (checked->empty()) co_return moved;
    auto operation = fs::begin_working_copy_operation(repository);
    const std::shared_ptr<fs::WrittenFiles> written = fs::WrittenFiles::listen(root.value());
    if (!how.state_only) {
        // The user's folders of a case rename's new spelling join the tracked ones while the
        // list still names every folder as the disk spells it: one below another so renamed is
        // found where the outer merge put it. A name the user's folder shares with the tracked
        // one goes to the revision's entry when the move overwrites, to the user's when it keeps
        // the user's work (its checks made sure the tracked one is the revision's file).
        std::optional<util::fs::ClashKept> settle;
        if (how.overwrite) settle = util::fs::ClashKept::to;
        else if (how.keep_local_changes) settle = util::fs::ClashKept::from;
        auto merging = fs::merge_users_folders_into_case_renames(*checked, operation, settle);
        if (auto merged = co_await std::move(merging); !merged) co_return Err(std::move(merged).error());
    }
    if (how.overwrite && !how.state_only) {
        auto removing = remove_users_entries_in_the_way(root.value(), checked);
        auto removed = co_await std::move(removing);
        if (!removed) co_return Err(fs::SyncError::internal(std::move(removed).error()));
    }
    auto progress = std::make_shared<fs::SyncProgress>();
    checked = moves_out_of_the_way_first(std::move(checked));
    // A folder renamed in case takes its new spelling before the moves out of it are made: a
    // move's earlier place below it is found under that spelling.
    const std::vector<std::pair<std::string, std::string>> renamed = case_renamed_folders(*checked);
    if (!renamed.empty()) {
        auto respelled = std::make_shared<std::vector<fs::NodeChange>>(*checked);
        for (fs::NodeChange& change : *respelled) {
            if (change.action != change::FileAction::Move || !change.from_path) continue;
            const std::string from(change.from_path->as_str());
            for (const auto& [to, was] : renamed) {
                if (from.size() <= was.size() || from.compare(0, was.size(), was) != 0 || from[was.size()] != '/')
                    continue;
                change.from_path = util::path::RelativePath::parse(to + from.substr(was.size()));
                break;
            }
        }
        // Those renames come first, the outer before the inner: a move out of such a folder, a
        // file added in it, found the folder still under its old spelling otherwise.
        const auto renames_case = [&](const fs::NodeChange& change) {
            if (change.action != change::FileAction::Move || !change.from_path) return false;
            return std::any_of(renamed.begin(), renamed.end(), [&](const auto& folder) {
                return folder.first == change.path.as_str();
            });
        };
        const auto first = std::stable_partition(respelled->begin(), respelled->end(), renames_case);
        std::stable_sort(respelled->begin(), first, [](const fs::NodeChange& a, const fs::NodeChange& b) {
            return std::count(a.path.as_str().begin(), a.path.as_str().end(), '/') <
                   std::count(b.path.as_str().begin(), b.path.as_str().end(), '/');
        });
        checked = std::move(respelled);
    }
    auto applying = fs::realize_changes(nullptr, repository, operation, checked, progress, how.state_only, false);
    auto applied = co_await std::move(applying);
    if (!applied) co_return Err(std::move(applied).error());
    if (!renamed.empty() && !how.state_only) {
        // The folders deleted below a folder renamed in case still held what moved out of them
        // when the deletions came: emptied now, they go under the new spelling.
        std::vector<std::string> emptied;
        for (const fs::NodeChange& change : *checked) {
            if (change.action != change::FileAction::Delete || change.from.flags.intersects(node::NodeFlags::File) ||
                change.from.flags.intersects(node::NodeFlags::Link))
                continue;
            const std::string path(change.path.as_str());
            if (std::string spelled = respelled_below(path, renamed); spelled != path) emptied.push_back(std::move(spelled));
        }
        std::sort(emptied.begin(), emptied.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        for (const std::string& path : emptied) {
            // Only an empty folder goes: a file the target has at that path, written just now
            // where the folder was, stays.
            (void)drav_storage::local::file_io().rmdir((root.value() / std::filesystem::path(path)).c_str());
        }
    }
    if (how.keep_local_changes && !how.state_only) {
        // A folder the target deletes is kept while it holds work of the user's; once the
        // changes took away what was tracked in it, one left empty goes as it does in a plain
        // move (an empty folder is no work of the user's, and the status would list it as one).
        std::unordered_set<std::string> applied_paths;
        for (const fs::NodeChange& change : *checked) applied_paths.emplace(change.path.as_str());
        std::vector<std::string> kept_folders;
        for (const fs::NodeChange& change : *changes) {
            if (change.action != change::FileAction::Delete || change.from.flags.intersects(node::NodeFlags::File) ||
                change.from.flags.intersects(node::NodeFlags::Link) || applied_paths.contains(std::string(change.path.as_str())))
                continue;
            if (!util::path::to_checked_absolute_path(change.path, root.value())) continue;
            // Below a folder renamed in case, the disk spells it as the target does by now.
            kept_folders.push_back(respelled_below(std::string(change.path.as_str()), renamed));
        }
        std::sort(kept_folders.begin(), kept_folders.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        // One that still holds anything stays: the removal of a folder that is not empty fails.
        for (const std::string& path : kept_folders)
            (void)drav_storage::local::file_io().rmdir((root.value() / std::filesystem::path(path)).c_str());
    }
    if (!how.state_only) {
        auto joining = join_left_folders_into_targets_spelling(root.value(), changes, checked, renamed);
        if (!co_await std::move(joining))
            DRAV_LOG_WARN(kTarget, "Failed to give the target's spelling to the folders kept for the user's entries");
    }
    moved.written = written->take();
    co_return moved;
}

}  // namespace drav_revision::repository::switching
