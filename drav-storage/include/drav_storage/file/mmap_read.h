#pragma once
// A whole file as one immutable buffer: mapped read-only when larger than 4 MiB, read into
// memory otherwise. A mapped file that another process shortens while it is mapped does not
// crash the reader: the lost pages read as zeros and the buffer reports that it shrank.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "drav_base/runtime/task.h"
#include "drav_storage/result.h"
#include "drav_storage/shared_bytes.h"
#include "drav_storage/write/content_view.h"

namespace drav_storage {

inline constexpr std::uint64_t MMAP_THRESHOLD = 4194304;

class MappedFile;

class FileBytes {
public:
    static FileBytes read(SharedBytes bytes);
    static FileBytes mapped(std::shared_ptr<MappedFile> mapping);

    bool is_mapped() const { return mapping_ != nullptr; }
    std::span<const std::uint8_t> span() const;
    std::size_t size() const { return span().size(); }
    ContentView view() const;
    // True once the file was found shorter than its mapping while being read.
    bool shrunk() const;

private:
    SharedBytes bytes_;
    std::shared_ptr<MappedFile> mapping_;
};

drav_base::runtime::Task<Result<FileBytes, std::error_code>> open_mmap_read(std::filesystem::path path);

// The first `length` bytes of the open file `fd` mapped read-only, watched as above (the
// descriptor may be closed afterwards); nothing when they cannot be mapped and watched, and the
// caller then reads the file instead.
std::optional<FileBytes> map_open_file(int fd, std::uint64_t length);

}  // namespace drav_storage
