#pragma once
// A folder renamed in letter case carries what it holds, which a change list names nothing of.
// On a disk that tells letter cases apart the user may have made a folder of the new spelling
// beside the tracked one: it joins the tracked folder just before the list is written, so that
// the rename carries the user's entries along, unless one of them would come under a name the
// tracked folder holds, which refuses the change list while it is checked. A list that keeps the
// user's work or overwrites it settles such a name instead: the user's entry takes the place of
// a tracked file as it stands in the revision, or the tracked entry stays and the user's goes.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "drav_revision/realize/realize.h"
#include "drav_revision/util/fs/folder_merge.h"

namespace drav_revision::fs {

// Whether `change` moves a folder to a spelling that differs only in letter case.
bool renames_folder_in_case(const NodeChange& change);

// The folders a change list renames in letter case: by the lower-cased path of each, its name
// before and the name it takes (a list may spell a folder below another with either spelling of
// the outer one). A folder of the user's that meets one of them below another such rename, under
// the name it takes, is the same folder to be: the two are merged, not refused.
struct CaseRename {
    std::string was;
    std::string becomes;
};
using CaseRenames = std::unordered_map<std::string, CaseRename>;
CaseRenames case_renames_of(const std::vector<NodeChange>& changes);

// For a folder that `change` renames in letter case, the first entry of the user's folder of
// the new spelling that would come under a name the tracked folder holds, by its path in the
// working copy (the user's folder itself when either cannot be read). None when the change is
// no such rename, no such folder of the user's stands beside the tracked one, or nothing of it
// is in the way. `renames`: the list's renames in case, when it has others.
drav_base::runtime::Task<std::optional<std::string>> users_folder_in_the_way_of_case_rename(
    OperationRef operation, NodeChange change, std::shared_ptr<const CaseRenames> renames = nullptr);

// The entries of the user's folder of the new spelling beside a folder that `change` renames in
// letter case that come under a name the tracked folder holds, each by its path in the working
// copy beside the tracked entry's (old spelling). `unreadable`: the path of the user's folder
// when either folder cannot be read. Nothing when the change is no such rename or no such
// folder stands beside the tracked one.
struct UsersEntriesMet {
    struct Met {
        std::string users;
        RelativePath tracked;
    };
    std::vector<Met> met;
    std::optional<std::string> unreadable;
};
drav_base::runtime::Task<UsersEntriesMet> users_entries_meeting_case_rename(
    OperationRef operation, NodeChange change, std::shared_ptr<const CaseRenames> renames = nullptr);

// Moves the entries of each user's folder of the new spelling into the tracked folder that
// `changes` renames in letter case, outer folders first. Called where the list starts being
// written, once every check that may refuse it has passed: a refused list writes nothing. A
// folder whose entries would come under a name the tracked one holds stays as it is, unless
// `settle` says which of the two is kept (see `util::fs::merge_folder_settling`).
SyncTask<void> merge_users_folders_into_case_renames(const std::vector<NodeChange>& changes, OperationRef operation,
                                                     std::optional<util::fs::ClashKept> settle = std::nullopt);

}  // namespace drav_revision::fs
