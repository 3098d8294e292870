#pragma once
// Branch merges that reach into linked repositories: every link whose pin needs it is merged
// in its own repository first, one after the other, with the progress recorded in the staged
// state after each link so that an interrupted run resumes; then the working copy's own merge
// takes the new pins. The abort undoes such a merge link by link from the recorded pre-merge
// pins.
#include <memory>
#include <optional>
#include <string>

#include "drav_revision/commit/commit.h"
#include "drav_revision/merge/merge.h"

namespace drav_revision::merge {

// The merge of the working copy and all its eligible links. `staged_state` is given only when
// an interrupted linked merge resumes (its link merge state names the links already merged).
// The revision the merge ended in: the merge commit; the staged state when conflicts remain,
// `no_commit` is set or the call is a dry run; or, when a link merge ended in conflicts, the
// stored conflict state (the working copy itself is then not merged).
MergeTask<drav_base::Hash> merge_start_all(ContextRef repository, std::string message, bool no_commit,
                                           drav_base::Context source_branch, std::shared_ptr<State> current_state,
                                           drav_base::Context current_branch, std::shared_ptr<State> staged_state);

// The last step of a merge across links whose working-copy writes were cut short, once the
// working copy is written: the links whose directories still stand at their pre-merge pins are
// brought to their merged pins, and the staged state stored with them. Nothing for a merge
// without links.
MergeTask<void> finish_link_directories(ContextRef repository, const std::shared_ptr<State>& staged);

// The merge of the one linked repository whose link sits at `path`; its new pin is staged into
// `base_state`.
MergeTask<drav_base::Hash> merge_start_link(ContextRef repository, std::shared_ptr<State> base_state, std::string path,
                                            drav_base::Context source_branch, drav_base::Context current_branch,
                                            MergeStartOptions options);

// A merge that reaches into links, stopped before it was done, as the working copy's staged
// state records it: a merge of one link alone, or a merge across links cut off before the
// working copy's own merge (which keeps a record of its own once it starts).
struct UnfinishedLinkMerge {
  std::string path;       // the link's path in the working tree
  drav_base::Hash staged;  // the staged state that records it
  // The link's directory was written whole and only the merge's commit was left; otherwise the
  // directory may still hold only part of the merge (or none of it).
  bool laid_out = false;
  bool across_links = false;  // a merge of the branch into every link and the working copy
};

// The merge into links that the working copy's staged state records as stopped before it was
// done; none when it records none. The record of a working copy's merge, where there is one,
// tells of the merge first.
MergeTask<std::optional<UnfinishedLinkMerge>> load_unfinished_link_merge(ContextRef repository);

// "A merge into link {path} was interrupted ...": what status and a refused commit say of it.
std::string unfinished_link_merge_text(const UnfinishedLinkMerge& unfinished);

// Of the files a merge wrote in the directories of the links that the staged state records as
// merged (each written whole), those the user changed or took away since: the merge's commit
// takes the merge's version of them, not the disk's, and leaves them as the user has them.
MergeTask<commit::KeptFiles> link_files_changed_since_merge(ContextRef repository);

}  // namespace drav_revision::merge
