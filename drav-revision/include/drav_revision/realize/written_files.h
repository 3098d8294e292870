#pragma once
// The files written whole from the store under one working-tree root while a caller listens,
// each with the modification time the write left on it (read from the open file before it was
// closed). A caller that moves the working copy to a new state listens for the length of the
// move and, once that state is in place, records the times, so that the next comparison of
// each file with its node stops at the time instead of hashing the file again. Files written
// through a mapping are not noted: their times may still move after the write returns.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "drav_revision/state/repository.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::fs {

struct WrittenFile {
    state::RepositoryRef repository;  // whose content it is
    util::path::RelativePath path;
    std::uint64_t mtime = 0;  // milliseconds since the epoch
};

class WrittenFiles {
public:
    // Notes the writes under `root` until the returned listener goes. Only the holder of the
    // working copy's write access writes there, so one listener per root is enough; a second
    // one replaces the first.
    static std::shared_ptr<WrittenFiles> listen(const std::filesystem::path& root);
    // Called by the file writer after each whole write; nothing happens while nobody listens.
    static void note(const std::filesystem::path& root, WrittenFile file);

    std::vector<WrittenFile> take();
    ~WrittenFiles();

private:
    std::filesystem::path root_;
    std::mutex mu_;
    std::vector<WrittenFile> files_;
};

// Records the times the writes of `written` left, so that the next comparison of each file with
// its node stops at the time instead of hashing the file again. Only for a working copy that now
// stands on the state the files were written from: a record taken before that could pass a file
// holding the new content as unchanged against the old state. Only the times that lie before a
// moment taken here, after the writes, are kept, as a status keeps the times of what it read: a
// time in the tick of that moment may be left again by the user's next write, right after.
// Needs write access.
void record_written_times(const state::RepositoryRef& repository, const std::vector<WrittenFile>& written);

}  // namespace drav_revision::fs
