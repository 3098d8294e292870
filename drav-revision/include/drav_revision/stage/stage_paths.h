#pragma once
// Staging what the working directory holds: one entry under its staged parent, a directory's
// contents (one task per subdirectory), a path with the chain of directories leading to it
// (or the deletion of what the repository holds there when the disk has nothing), and the
// staging of a list of user paths into the working copy's staged state.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "drav_revision/stage/stage.h"

namespace drav_revision::stage {

// Whether an entry of that name is the library's own (its folder, a temporary, a merge's side
// file), which staging leaves alone.
bool is_reserved_name(std::string_view name);

// The files and links on disk at and below the folder at `path` (relative to the working tree at
// `root`), each as `path`/its path below, the merge's own names (the library's reserved names and
// this side's "~mine" side files) left out: what a merge may find there of the user's. A folder
// that cannot be listed sets `error`; a missing one gives nothing.
std::vector<std::string> files_on_disk_below(const std::filesystem::path& root, std::string_view path,
                                             std::error_code& error);

// A new time-ordered (version 7) identity for a file node.
drav_base::Context new_file_id();

// The mark for a node staged again that carries a conflict settled before: its settled bit
// stays unless `mark` brings a conflict of its own, and the side it was settled by unless
// `mark` names a side. A node's mark takes those bits from the mark alone, so a node over a
// settled conflict marked again for a move or for a path the merge settled itself would
// otherwise stand in conflict and refuse the commit.
NodeFlags keeping_settled(NodeFlags mark, NodeFlags own);

// The child of a directory node that has an entry's name, as its caller found it among the
// node's children (none: the node has no child of that name).
struct KnownChild {
    std::optional<std::uint32_t> index;
};

// Stages the entry `name` of `directory` from its metadata, under the node `parent`. Without
// `known`, the child of that name is looked for among the parent's children.
StageTask<state::NodeLink> stage_node_from_metadata(std::string name, RepositoryRef repository,
                                                    std::shared_ptr<State> state, std::filesystem::path directory,
                                                    RelativePath relative_path, CountsRef counts,
                                                    struct stat metadata, StageOptions options, std::uint32_t parent,
                                                    std::optional<KnownChild> known = std::nullopt);

// `in_place`: whether the folder is listed on the walk's own thread, when the parent's listing
// told (see util::fs::lists_in_place); else the folder is looked at for it.
StageTask<void> stage_directory(RepositoryRef repository, std::shared_ptr<State> state, std::filesystem::path path,
                                RelativePath relative_path, std::uint32_t node, StageOptions options,
                                CountsRef counts, std::optional<bool> in_place = std::nullopt);

// `path` lies below `prefix`, a directory of the working tree at `root`, and its walk starts at
// node `start` of `state`: the root with an empty prefix, or, for a layer, the directory of the
// layer's repository that the layer shows at `prefix`.
StageTask<state::NodeLink> stage_filesystem_path(std::filesystem::path root, RepositoryRef repository,
                                                 std::shared_ptr<State> state, RelativePath path, CountsRef counts,
                                                 StageOptions options, std::uint32_t start = 0,
                                                 RelativePath prefix = RelativePath());

// The files below `node` (at `path`) that carry a merge result, depth first in child order.
// A link anywhere below fails the collection. With `whole_folders`, a folder below `node` in
// conflict of its own (the other side has a file at its path) is listed itself, in place of
// the files below it: taking a side settles such a folder as a whole. With `settled_folders`
// too, a folder whose conflict is settled goes there instead, unlisted and not walked: staging
// a file marks each folder above it with the file's mark, a settled conflict's too, so such a
// folder may hold no conflict of its own, which only the sides' trees tell.
StageTask<std::vector<RelativePath>> collect_staged_merge_files(RepositoryRef repository, std::shared_ptr<State> state,
                                                                std::uint32_t node, RelativePath path,
                                                                bool whole_folders = false,
                                                                std::vector<RelativePath>* settled_folders = nullptr);

// The same collection from each entry of the folder `node` (at `path`), whatever marks the folder
// itself carries.
StageTask<std::vector<RelativePath>> collect_staged_merge_files_below(RepositoryRef repository,
                                                                      std::shared_ptr<State> state, std::uint32_t node,
                                                                      RelativePath path, bool whole_folders = false,
                                                                      std::vector<RelativePath>* settled_folders = nullptr);

// The merge results below `path` marked from what the working directory holds: conflicted
// while a file has side files beside it or conflict-marker lines in it, merged otherwise.
// Marks already conflicted stay conflicted.
// `root` is the working tree's root. A path inside a link (or naming a link) is marked in the
// linked state that `link_tracker` holds for the link, which the caller writes and re-pins.
StageTask<void> stage_merge_path(std::filesystem::path root, RepositoryRef repository, std::shared_ptr<State> staged,
                                 RelativePath path, std::shared_ptr<link::LinkTracker> link_tracker = nullptr);

}  // namespace drav_revision::stage
