#pragma once
// Reading a local mutable store's groups ahead of a call that is about to look up records in
// nearly all of them.

#include <memory>

namespace drav_storage::local {

class LocalMutableStore;

// A scan of the whole working tree looks up a record per file, and the files' keys fall in
// every group: each first lookup of a group would wait for the group's level markers and
// bucket files, a few hundred times in a call, on whichever thread met it. A read-ahead sets up
// every group with a folder, and reads its bucket files, on a few of the stores' helper threads
// beside the caller, so that the lookups mostly find them read. Nobody waits for a group it
// reads: a failure is left to the lookup that meets it again.
//
// Its end (or `stop`) lets no helper start another group and waits for the groups under way,
// so that the store is never last let go of on a helper: the caller's hold on the store must
// outlast the read-ahead.
class MutableReadAhead {
public:
    MutableReadAhead() = default;
    explicit MutableReadAhead(LocalMutableStore& store);
    MutableReadAhead(MutableReadAhead&&) noexcept = default;
    MutableReadAhead& operator=(MutableReadAhead&& other) noexcept;
    MutableReadAhead(const MutableReadAhead&) = delete;
    MutableReadAhead& operator=(const MutableReadAhead&) = delete;
    ~MutableReadAhead();

    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace drav_storage::local
