#include "drav_storage/local/fan_out.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "drav_storage/local/file_io.h"
#include "drav_storage/local/store_log.h"

namespace drav_storage::local {
namespace fs = std::filesystem;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes v's two lower-case hexadecimal digits at out.
char* put_hex2(char* out, std::uint8_t v) {
    out[0] = kHexDigits[v >> 4];
    out[1] = kHexDigits[v & 0xf];
    return out + 2;
}

std::string hex2(std::uint8_t v) { return group_folder_name(v).c_str(); }

InnerError invalid_data(std::string text) {
    return InnerError::message(std::move(text));
}

Status<InnerError> write_marker_file(const fs::path& path, std::uint32_t value, bool sync) {
    std::uint8_t bytes[16] = {};
    std::uint32_t words[4] = {level_magic, level_version, value, 0};
    std::memcpy(bytes, words, sizeof bytes);
    if (std::error_code ec = replace_file(path, bytes, sync)) return Err{InnerError::io(ec)};
    return {};
}

}  // namespace

bool is_valid_bucket_count(std::uint64_t count) {
    return count >= 1 && count <= 256 && (count & (count - 1)) == 0;
}

std::size_t route_bucket(std::uint8_t h1, std::uint64_t fan_out) {
    if (fan_out < 2) return 0;
    int shift = 0;
    for (std::uint64_t span = 256 / fan_out; span > 1; span >>= 1) ++shift;
    return static_cast<std::size_t>(h1 >> shift);
}

std::uint64_t grown_bucket_count(std::uint64_t fan_out, std::uint64_t largest, std::uint64_t capacity) {
    std::uint64_t product;
    if (__builtin_mul_overflow(fan_out, largest, &product)) product = UINT64_MAX;
    std::uint64_t need = capacity == 0 ? UINT64_MAX : product / capacity + (product % capacity != 0 ? 1 : 0);
    if (need < 2) return 1;
    if (need <= 32) return 32;
    if (need <= 64) return 64;
    if (need <= 128) return 128;
    return 256;
}

fs::path format_group_path(const fs::path& root, std::uint8_t group) { return root / "index" / hex2(group); }

void create_group_directory(const fs::path& group_dir, std::error_code& error) {
    error.clear();
    const fs::path root = group_dir.parent_path().parent_path();
    if (!fs::is_directory(root, error)) {
        if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
        return;
    }
    fs::create_directories(group_dir, error);
}

int hex_pair(char high, char low) {
    auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    const int h = hex(high), l = hex(low);
    return h < 0 || l < 0 ? -1 : h * 16 + l;
}

// Read by the entries' names alone: a directory iterator makes a whole path of each entry,
// and for the 200-odd groups of a small tree that took a million instructions.
std::optional<std::bitset<256>> listed_groups(const fs::path& index_directory) {
    std::bitset<256> groups;
    DIR* folder = ::opendir(index_directory.c_str());
    if (!folder) {
        if (errno == ENOENT) return groups;
        return std::nullopt;
    }
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(folder);
        if (!entry) break;
        const char* name = entry->d_name;
        if (name[0] == '\0' || name[1] == '\0' || name[2] != '\0') continue;
        if (const int g = hex_pair(name[0], name[1]); g >= 0) groups.set(static_cast<std::size_t>(g));
    }
    const int listing_error = errno;
    ::closedir(folder);
    if (listing_error != 0) return std::nullopt;
    return groups;
}

fs::path format_bucket_path(const fs::path& root, std::uint8_t group, std::uint8_t bucket) {
    return format_group_path(root, group) / ("index_" + hex2(bucket));
}

GroupFolderName group_folder_name(std::uint8_t group) {
    GroupFolderName name;
    put_hex2(name.text, group);
    name.text[2] = '\0';
    return name;
}

// A file name longer than the room left is cut, as a bounded format would cut it.
GroupFileName group_file_name(std::uint8_t group, const char* file) {
    GroupFileName name;
    char* at = put_hex2(name.text, group);
    *at++ = '/';
    const std::size_t room = sizeof name.text - 1 - static_cast<std::size_t>(at - name.text);
    const std::size_t length = ::strnlen(file, room);
    std::memcpy(at, file, length);
    at[length] = '\0';
    return name;
}

GroupFileName bucket_file_name(std::uint8_t group, std::uint8_t bucket) {
    GroupFileName name;
    char* at = put_hex2(name.text, group);
    std::memcpy(at, "/index_", 7);
    at = put_hex2(at + 7, bucket);
    *at = '\0';
    return name;
}

namespace {

// The marker in an opened level file (see read_level_header_file).
Result<std::optional<std::uint32_t>, InnerError> read_opened_level_file(File& file, std::error_code ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::uint32_t>();
    if (ec) return Err{InnerError::io(ec)};
    std::uint32_t words[4];
    if ((ec = file.read_exact(words, sizeof words))) return Err{InnerError::io(ec)};
    char text[160];
    if (words[0] != level_magic) {
        std::snprintf(text, sizeof text, "level header file has invalid magic 0x%08x, expected 0x%08x", words[0], level_magic);
        return Err{invalid_data(text)};
    }
    if (words[1] != level_version) {
        std::snprintf(text, sizeof text, "level header file has unsupported version %u, expected %u", words[1], level_version);
        return Err{invalid_data(text)};
    }
    // A count that is not a power of two from 1 to 256 would route outside the 256 bucket slots.
    if (!is_valid_bucket_count(words[2])) {
        std::snprintf(text, sizeof text, "level header file has invalid bucket count %u, expected a power of two from 1 to 256",
                      words[2]);
        return Err{invalid_data(text)};
    }
    return std::optional<std::uint32_t>(words[2]);
}

}  // namespace

Result<std::optional<std::uint32_t>, InnerError> read_level_header_file(const fs::path& path) {
    std::error_code ec;
    File file = File::open(path, O_RDONLY, 0, ec);
    return read_opened_level_file(file, ec);
}

Result<std::optional<std::uint32_t>, InnerError> read_level_header_file_in(const Folder& folder, const char* name) {
    std::error_code ec;
    File file = File::open_in(folder, name, O_RDONLY, 0, ec);
    return read_opened_level_file(file, ec);
}

Result<std::optional<std::uint32_t>, InnerError> read_level_marker(const fs::path& group_dir) {
    return read_level_header_file(group_dir / "level");
}

Status<InnerError> write_level_marker(const fs::path& group_dir, std::uint32_t value, bool sync) {
    return write_marker_file(group_dir / "level", value, sync);
}

Status<InnerError> write_level_pending(const fs::path& group_dir, std::uint32_t value, bool sync) {
    return write_marker_file(group_dir / "level.pending", value, sync);
}

Status<InnerError> delete_level_pending(const fs::path& group_dir) {
    std::error_code ec = remove_file(group_dir / "level.pending");
    if (ec && ec != std::errc::no_such_file_or_directory) return Err{InnerError::io(ec)};
    return {};
}

Result<std::optional<std::uint32_t>, InnerError> recover_level_transition(const fs::path& group_dir, bool sync) {
    auto pending = read_level_header_file(group_dir / "level.pending");
    if (!pending) return Err{std::move(pending).error()};
    if (!pending.value()) return std::optional<std::uint32_t>();
    std::uint32_t m = *pending.value();
    for (std::uint32_t i = 0; i < m; ++i) {
        fs::path target = group_dir / ("index_" + hex2(static_cast<std::uint8_t>(i)));
        const fs::path from = with_suffix(target, ".new");
        std::error_code ec = rename_path(from, target);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            store_log(LogLevel::Warn, fan_out_log_target,
                      "Recovery rename " + from.string() + " -> " + target.string() + " failed: " + ec.message());
        }
    }
    if (auto r = write_level_marker(group_dir, m, sync); !r) return Err{std::move(r).error()};
    if (auto r = delete_level_pending(group_dir); !r) return Err{std::move(r).error()};
    return std::optional<std::uint32_t>(m);
}

}  // namespace drav_storage::local
