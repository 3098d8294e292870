#pragma once
// The journal of file operations that the crash-state child records and the crash-state test
// replays: one record per operation, a fixed header and then the paths and the written bytes.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace crash {

enum class Kind : std::uint32_t {
    create = 1,  // a regular file made by an open (`path`, its inode `ino`; `offset` 1 if executable)
    truncate,    // cut to `offset` bytes
    write,       // `data` at `offset`
    fsync,
    fdatasync,
    syncfs,
    rename,    // `path` to `path2`
    exchange,  // `path` and `path2` swapped
    unlink,
    mkdir,
    call,  // the test's mark: a call starts (`path` names it)
    link,  // `path2` made a second name of the entry at `path`
    chmod, // the file at `path` (its inode `ino`) made executable (`offset` 1) or not (0)
};

struct Op {
    explicit Op(Kind k = Kind::create) : kind(k) {}
    Kind kind;
    std::string path, path2;
    std::uint64_t ino = 0, ino2 = 0;
    std::int64_t offset = 0;
    std::string data;
    // Durable the moment it is made: the user's own edits to the working tree between calls.
    bool settled = false;
};

namespace detail {
struct Header {
    std::uint32_t kind;
    std::uint32_t settled;
    std::uint32_t path_length;
    std::uint32_t path2_length;
    std::uint64_t ino;
    std::uint64_t ino2;
    std::int64_t offset;
    std::uint64_t data_length;
};
}  // namespace detail

// One write(2) per record on a descriptor opened for appending, so that records of several
// threads never interleave.
inline void write_op(int fd, const Op& op) {
    detail::Header h{static_cast<std::uint32_t>(op.kind),
                     op.settled ? 1u : 0u,
                     static_cast<std::uint32_t>(op.path.size()),
                     static_cast<std::uint32_t>(op.path2.size()),
                     op.ino,
                     op.ino2,
                     op.offset,
                     op.data.size()};
    std::string record(sizeof h, '\0');
    std::memcpy(record.data(), &h, sizeof h);
    record += op.path;
    record += op.path2;
    record += op.data;
    std::size_t done = 0;
    while (done < record.size()) {
        const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

inline std::vector<Op> read_journal(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<Op> ops;
    for (;;) {
        detail::Header h{};
        if (!in.read(reinterpret_cast<char*>(&h), sizeof h)) break;
        Op op;
        op.kind = static_cast<Kind>(h.kind);
        op.settled = h.settled != 0;
        op.ino = h.ino;
        op.ino2 = h.ino2;
        op.offset = h.offset;
        op.path.resize(h.path_length);
        op.path2.resize(h.path2_length);
        op.data.resize(h.data_length);
        if (!in.read(op.path.data(), h.path_length) || !in.read(op.path2.data(), h.path2_length) ||
            !in.read(op.data.data(), static_cast<std::streamsize>(h.data_length))) {
            break;
        }
        ops.push_back(std::move(op));
    }
    return ops;
}

}  // namespace crash
