#pragma once
// Realizing the paths a merge (cherry-pick, revert) changed on both sides: the incoming
// version is written beside the local file as "~theirs", the base as "~base", and text is
// merged three ways into the local file ("~mine" keeps the local copy); the path is then
// recorded in the staged state as a conflict, or as resolved when the text merged cleanly.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drav_revision/realize/realize.h"

namespace drav_revision::fs {

// The incoming change (base to theirs) and the local change (base to mine) of one path.
using MergeConflict = std::pair<NodeChange, NodeChange>;
using MergeConflicts = std::shared_ptr<const std::vector<MergeConflict>>;

// Which conflict mark the staged state gets: 1 merge, 2 cherry-pick, 3 and above revert; 0
// (none) refuses to record a conflict.
using MergeKind = std::uint8_t;

// A merge that records its staged state before it touches the working tree realizes its
// conflicts in two passes sharing one plan. The recording pass merges each path in memory
// (nothing is written) and stages the outcome; the writing pass then writes each path as
// recorded, staging nothing and merging nothing again.
struct FileMergeOutcome {
    bool text = false;                  // the local file read as text: the three-way text merge ran
    bool clean = false;                 // merged without conflict: the text, or one side's bytes
    std::optional<std::string> merged;  // what goes over the local file, when anything does
    std::optional<std::uint16_t> mode;  // the merged file's mode, when both sides hold a file
    // Only the incoming side changed the bytes, which merged as no text: its version is written
    // over the local file whole (where only the local side changed them, the local file stays).
    bool theirs_whole = false;
    // Two moves of one file to different places, where the incoming place lies below a file of
    // the local side: the conflict is the local path's, the incoming version beside it.
    bool beside_local = false;
    // The conflict is kept as the user has it (bytes written there since the merge was cut):
    // the writing pass lays only the side files it leaves beside the path, those that are
    // missing, and writes nothing over the path itself.
    bool sides_only = false;
    // The path as the staged state spells it, where that is the conflict's path in another
    // case: one name in two spellings is one node, which another conflict of the name holds
    // under this spelling. This side deleted the file: the incoming version waits beside the
    // name as the working tree and the staged state spell it, where settling, committing or
    // abandoning the merge looks for it.
    std::optional<RelativePath> staged_spelling;
};

struct FileMergePlan {
    enum class Pass { Record, Write };
    Pass pass = Pass::Record;
    std::vector<FileMergeOutcome> outcomes;  // one per conflict, in the list's order
    // The local version is read from the store (the local node's content) instead of the working
    // file, and "~mine" written from it: for a tree that a merge stopped part way may have
    // written already.
    bool local_from_store = false;
};
using FileMergePlanRef = std::shared_ptr<FileMergePlan>;

// Realizes one conflicted path. `staged`, when given, records the result; `state_only`
// leaves the working directory as it was (no merged output, no side files).
SyncTask<void> realize_file_merge(RepositoryRef repository, OperationRef operation, std::shared_ptr<State> base,
                                  std::shared_ptr<State> incoming, std::shared_ptr<State> staged,
                                  NodeChange incoming_change, NodeChange local_change, ProgressRef progress,
                                  bool state_only, MergeKind merge_kind);

// Realizes every conflict, each path in a task of its own with at most 1000 outstanding;
// the first failure is the result, after every started task has ended. With a plan, its pass
// decides instead of `state_only`: the recording pass needs `staged` and fills the plan's
// outcomes (sized here), the writing pass takes no `staged` and writes what they hold.
SyncTask<void> realize_changes_merge(RepositoryRef repository, OperationRef operation, std::shared_ptr<State> base,
                                     std::shared_ptr<State> incoming, std::shared_ptr<State> staged,
                                     MergeConflicts conflicts, ProgressRef progress, bool state_only,
                                     MergeKind merge_kind, FileMergePlanRef plan = nullptr);

// Whether a folder on the way to `path` is a file or a link in `state`: the path can be neither
// held there nor written into a working tree that holds that file. Two moves of one file meet
// as a conflict at the incoming path, unless it lies so; then the conflict is the local path's.
SyncTask<bool> file_on_the_way(RepositoryRef repository, std::shared_ptr<State> state, RelativePath path);

// Where the working tree holds the local version of the conflicted path `local` until the merge
// writes it: under the local state's spelling of the file's name, which a rename of letter case
// on the other side leaves as it was; with the conflicted path's folders once the merge's other
// changes are written (`folders_written`), else with the local ones.
SyncTask<RelativePath> local_file_place(const NodeChange& local, bool folders_written);

// Whether the side file `path` + `suffix` ("~mine", "~theirs", "~base") can exist: its last
// name within the file system's 255 bytes. A conflict on a longer name is laid out without it.
bool side_file_fits(std::string_view path, std::string_view suffix);

// Whether any of path~mine, path~theirs, path~base is a regular file.
bool exist_merge_mine_theirs_base(const std::filesystem::path& path);
// Removes the three side files of a path; failures are ignored.
void unlink_merge_mine_theirs_base(const std::filesystem::path& path);
// Removes the temporary files a merge writes beside a path and its side files before renaming
// them into place, and the one it sets a file aside under while another moves into its place
// (what a merge killed part way leaves); failures are ignored.
void unlink_merge_temporaries(const std::filesystem::path& path);

}  // namespace drav_revision::fs
