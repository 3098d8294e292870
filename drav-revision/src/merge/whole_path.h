#pragma once
// A path in conflict as a whole (a file on one side, a folder on the other) brought back to
// one state's version when the user left the other kind of entry there.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drav_revision/merge/apply.h"

namespace drav_revision::merge {

// When the working tree holds a file at `path` where `state` has a folder, or a folder where
// it has a file, clears it; a folder of `state` is then written there with everything below
// it, a file is left to the caller's realization. The same kind, or nothing on either side,
// leaves the path alone. `path` is relative to the working tree at `root` and already checked.
MergeTask<void> restore_whole_path(ContextRef repository, std::shared_ptr<State> state, fs::OperationRef operation,
                                   fs::ProgressRef progress, std::filesystem::path root, std::string path);

// Where the working tree holds nothing at `path` but the name under another spelling, an entry
// of the other kind than `state` has at `path` that `staged` tracks under that spelling (taking
// the other side of the conflict wrote its version under that side's spelling of the name),
// clears it and writes a folder of `state` at the path with everything below it (a file is left
// to the caller's realization), so that the name has one spelling on disk. `path` is relative to
// the working tree at `root`.
MergeTask<void> clear_respelled_whole_path(ContextRef repository, std::shared_ptr<State> state,
                                           std::shared_ptr<State> staged, fs::OperationRef operation,
                                           fs::ProgressRef progress, std::filesystem::path root, std::string path);

// Where the working tree holds nothing at `path` but the name under another spelling, an entry
// of the other kind than `state` has at `path` (a side taken over the conflict, cut short,
// wrote the entry the merge laid there under that side's spelling), renames it back to `path`,
// the user's own files in a folder going along. `path` is relative to the working tree at `root`.
MergeTask<void> spell_back_whole_path(ContextRef repository, std::shared_ptr<State> state, std::filesystem::path root,
                                      std::string path);

// The files below the folder on disk at `path` that none of `sides` holds, sorted: the user's own,
// which restore_whole_path would take away with the folder to give `state` its file back there;
// where nothing stands at `path`, the same below the folder clear_respelled_whole_path would clear
// for `staged`. Nothing when neither would clear a folder; the merge's own entries (conflict side
// files, temporary names) are never the user's. `path` is relative to the working tree at `root`.
MergeTask<std::vector<std::string>> users_files_cleared_by_restore(ContextRef repository, std::shared_ptr<State> state,
                                                                   std::shared_ptr<State> staged,
                                                                   std::vector<std::shared_ptr<State>> sides,
                                                                   std::filesystem::path root, std::string path);

// Where one side of a conflict has a folder and the working tree the local file: the file goes
// beside the path under its side-file name ("~mine"), and the folder (node `index` of `state`)
// is written at the path with everything below it, so that both versions are in the tree.
// `path` is relative to the working tree at `root` and already checked.
MergeTask<void> lay_folder_beside_file(ContextRef repository, std::shared_ptr<State> state, fs::OperationRef operation,
                                       fs::ProgressRef progress, std::filesystem::path root, std::string path,
                                       std::uint32_t index);

}  // namespace drav_revision::merge
