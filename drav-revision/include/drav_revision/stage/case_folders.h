#pragma once
// Folders of one directory whose names differ only in letter case are one node here: before a
// stage takes either, it merges them on disk into one spelling, unless something of one would
// come under a name the other holds. The checks, the merge and the messages that name them in
// the working copy, shared by the walk of a directory and the stage of one path in it.

#include <filesystem>
#include <optional>
#include <string>

#include "drav_revision/stage/stage.h"
#include "drav_revision/util/fs/folder_merge.h"

namespace drav_revision::stage {

// Why the entry `from` of `folder` (the working copy's `shown`) cannot be merged into its entry
// `to`: the two entries below them that would come under one name, or the error that kept one
// of them from being read. None when nothing stands in the way. `one`: the folders below that
// are to become one (see `util::fs::folder_merge_clash`).
drav_base::runtime::Task<std::optional<std::string>> case_folder_merge_blocker(std::filesystem::path folder,
                                                                               RelativePath shown, std::string from,
                                                                               std::string to,
                                                                               util::fs::BecomingOne one = {});

// The refusal of entries in two spellings that cannot be one node (a file among them): logged
// with `names` and told in a detail naming `paths` (the entries, quoted).
StageError refuse_case_variants(const std::string& names, const std::string& paths);

// The refusal of a merge that `why` stands in the way of: logged with `names` (the spellings met
// in `folder`) and told in a detail naming `pair` (the folders, quoted) and `into` (the spelling
// the merge would keep).
StageError refuse_case_folder_merge(const std::string& names, const std::filesystem::path& folder,
                                    const std::string& pair, const std::string& into, const std::string& why);

// Merges the entry `from` of `folder` into its entry `to` (util::fs::merge_folder_into); a failure
// is logged, told in a detail naming both in the working copy, and returned.
StageTask<void> merge_case_folder(std::filesystem::path folder, RelativePath shown, std::string from, std::string to);

}  // namespace drav_revision::stage
