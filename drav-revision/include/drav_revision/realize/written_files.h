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

}  // namespace drav_revision::fs
