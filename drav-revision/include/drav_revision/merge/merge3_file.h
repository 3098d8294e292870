#pragma once
// The three-way text merge of files: the three versions are read at once, merged as text, and
// the result optionally written into a working copy. A version that is not UTF-8 throughout is
// never merged or rewritten: the merge reports that conflicts remain and writes nothing, so
// the file stays as the user had it.
#include <filesystem>
#include <optional>
#include <system_error>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_revision/merge/merge3.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::merge {

struct Merge3Target {
  std::filesystem::path root;
  util::path::RelativePath path;
  bool sync = true;  // the merged text synced to disk before its rename
};

// Whether conflict blocks remain after merging the three files; writes nothing.
drav_base::runtime::Task<drav_base::Result<bool, std::error_code>> merge3_text_by_pathbuf(
    std::filesystem::path base, std::filesystem::path mine, std::filesystem::path theirs);

// As merge3_text_by_pathbuf; with a target, the merged text (clean or with conflict blocks) is
// written to the root joined with the target path, which must stay inside the root.
drav_base::runtime::Task<drav_base::Result<bool, std::error_code>> merge3_text_by_path(
    std::filesystem::path base, std::filesystem::path mine, std::filesystem::path theirs,
    std::optional<Merge3Target> target);

// The merge of three versions already read, as merge3_text_by_path merges the files that hold
// them; none when a version is not UTF-8 throughout.
std::optional<Merge3Text> merge3_text_if_utf8(std::string_view base, std::string_view mine, std::string_view theirs);

// Writes `text` over the file at the root joined with the target path, which must stay inside
// the root, as merge3_text_by_path writes its output: under a temporary name, renamed into
// place, keeping the replaced file's permissions; synced to disk before the rename when `sync`
// is set.
drav_base::runtime::Task<std::error_code> write_merged_text(Merge3Target target, std::string text, bool sync);

}  // namespace drav_revision::merge
