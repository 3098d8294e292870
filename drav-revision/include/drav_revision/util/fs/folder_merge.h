#pragma once
// Two folders of one directory whose names differ only in letter case, on a disk that tells
// them apart: the repository holds one node for both, so their entries come under one name.

#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "drav_base/error/result.h"

namespace drav_revision::util::fs {

// Two entries, one below each folder at the same place, that a merge would have to put under
// one name.
struct NameClash {
    std::filesystem::path from;
    std::filesystem::path to;
};

// Whether the folder `from`, somewhere below the folder merged, and the folder `to` below the
// one merged into, whose names differ in letter case only, are to become one folder of `from`'s
// spelling (the tracked one is renamed so): such two are searched in turn, as two folders of the
// very same name are, and the merge puts the first beside the second, where that rename finds it.
using BecomingOne = std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)>;

// The first two entries of `from` and `to` whose names are one name to the repository (equal
// name hashes), other than two folders of the very same name (or of `one`), which are searched
// in turn, and one file under the very same name in both (a merge cut short left it): none
// when moving the entries of `from` into `to` replaces nothing (`to` missing included). A
// folder that cannot be listed gives its error. Blocking; nothing is changed.
drav_base::Result<std::optional<NameClash>, std::error_code> folder_merge_clash(const std::filesystem::path& from,
                                                                                const std::filesystem::path& to,
                                                                                const BecomingOne& one = {});

// Every two entries `folder_merge_clash` could give, in the order it meets them (each entry of
// `from` beside each entry of `to` it is one name with). Blocking; nothing is changed.
drav_base::Result<std::vector<NameClash>, std::error_code> folder_merge_clashes(const std::filesystem::path& from,
                                                                                const std::filesystem::path& to,
                                                                                const BecomingOne& one = {});

// Moves every entry of `from` into `to` (two folders of the very same name merged in turn),
// never over an entry already there, and removes the emptied `from`; with no `to`, renames
// `from` to it. Each folder it changes is synced. Blocking. Stops at the first failure with
// every entry under one of the two names, where it stood or where it went; a power cut may
// leave a file under both, one file the next merge takes as moved.
std::error_code merge_folder_into(const std::filesystem::path& from, const std::filesystem::path& to);

// Which of two entries that are one name (a `NameClash`) a settling merge keeps.
enum class ClashKept {
    // The entry of `from`: the one of `to` is removed first, which only a file, a link or an
    // empty folder can be (anything else stops the merge with its error).
    from,
    // The entry of `to`: one of `from` of the very same name is removed with all below it; one
    // spelled otherwise is moved in beside it, as it would be written so in `to` anyway.
    to,
};

// As `merge_folder_into`, with the two entries of each clash settled as `kept` says instead of
// the caller making sure there is none. Blocking; each folder it changes is synced.
std::error_code merge_folder_settling(const std::filesystem::path& from, const std::filesystem::path& to,
                                      ClashKept kept, const BecomingOne& one = {});

// Whether the entry `to_entry` below the folder joined into is one that is about to be written
// over anyway, so that an entry of another kind or spelling in the way of it may go.
using WrittenOver = std::function<bool(const std::filesystem::path& to_entry)>;

// Joins the folder `from` into `to`, two folders of the user's whose names differ in letter
// case only, as far as that loses nothing: an entry of `from` that no entry of `to` shares a
// name with (in any case) is moved in; a folder that meets a folder of its name in any case is
// joined into it in turn, under `to`'s spelling; an entry that meets any other entry of its
// name stays where it is, unless `written_over` tells that the entry it meets is about to be
// replaced, in which case it is removed as that one will be. `from` is removed once emptied;
// with no `to`, it is renamed to it. Gives each two entries that could not be joined. Each
// folder it changes is synced; a file always keeps a name a power cut leaves, as in
// `merge_folder_into`. Blocking.
drav_base::Result<std::vector<NameClash>, std::error_code> join_folder_into(const std::filesystem::path& from,
                                                                           const std::filesystem::path& to,
                                                                           const WrittenOver& written_over = {});

}  // namespace drav_revision::util::fs
