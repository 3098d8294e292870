#pragma once
// The record of the side files a merge left beside its conflicts ("~mine", "~theirs",
// "~base"), each with the hash of the bytes it wrote there. An abort deletes the side files; one
// that no longer holds what the merge wrote holds the user's bytes, which only this record can
// tell for every side file: the versions they were made from are not all in one state. A
// working copy whose merge left no record (a repository of an earlier release, a merge
// without side files) has none, and its abort tells the side files apart as before.
//
// Beside them, the record keeps the hash of each conflicted file whose text the merge settled
// itself: the staged node still names this side's version there, and the merged text, made from
// versions moves may have scattered across the revisions, is otherwise only worked out again.
// An abort gives this side's version back over that file, and must not over the user's edit.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/merge/apply.h"

namespace drav_revision::merge {

struct SideFileRecord {
  // The merge's two parents: the record stands while the staged state is a merge of these two.
  drav_base::Hash target, source;
  // The hash of each side file's bytes, by its path in lower case (names are one node
  // whatever their case, and a conflict's paths may be spelled as either side spells them).
  std::map<std::string, drav_base::Hash> files;
  // The hash of each conflicted file the merge settled, by its path in lower case.
  std::map<std::string, drav_base::Hash> settled;
};

// Hashes the side files that stand beside the paths of `conflicts` once the merge has written
// them, and the files of those conflicts whose text the merge settled (as `staged` marks them),
// and stores the record, made durable before it returns. Stored for a branch merge only.
MergeTask<void> record_merge_side_files(ContextRef repository, std::shared_ptr<State> staged,
                                        const std::vector<ConflictPair>& conflicts);

// The record of the merge `staged` holds, when that merge stored one.
drav_base::runtime::Task<std::optional<SideFileRecord>> load_merge_side_files(ContextRef repository,
                                                                              const State& staged);

// Whether the merge that `record` describes wrote the versions of the conflict at `path`
// beside it and left its text to the user to settle.
bool left_to_the_user(const SideFileRecord& record, std::string_view path);

// Drops the record; the caller's next flush makes that durable.
MergeTask<void> clear_merge_side_files(ContextRef repository);

// The hash of the bytes of the file at `absolute` as the record keeps it, or nothing when no
// regular file stands there.
MergeTask<std::optional<drav_base::Hash>> hash_side_file(ContextRef repository, std::filesystem::path absolute);

}  // namespace drav_revision::merge
