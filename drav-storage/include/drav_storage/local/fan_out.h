#pragma once
// Level markers: the 16-byte files "level" and "level.pending" of a group directory that record
// the group's bucket count ("LVNO", version 1, the count, a zero word), and the recovery of a
// level change that a crash interrupted.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "drav_storage/result.h"
#include "drav_storage/traced_error.h"

namespace drav_storage::local {

class Folder;

inline constexpr std::uint32_t level_magic = 0x4f4e564c;  // "LVNO"
inline constexpr std::uint32_t level_version = 1;

// A bucket count a group can have: a power of two from 1 to 256.
bool is_valid_bucket_count(std::uint64_t count);

// The bucket that the second byte of a hash or key selects at a bucket count: its top
// log2(count) bits.
std::size_t route_bucket(std::uint8_t h1, std::uint64_t fan_out);

// The bucket count a group of `fan_out` buckets grows to when its fullest changed bucket holds
// `largest` entries and a bucket should hold at most `capacity`: 1, 32, 64, 128 or 256.
std::uint64_t grown_bucket_count(std::uint64_t fan_out, std::uint64_t largest, std::uint64_t capacity);

// The bucket file path: root/"index"/gg/"index_"bb.
std::filesystem::path format_bucket_path(const std::filesystem::path& root, std::uint8_t group, std::uint8_t bucket);
std::filesystem::path format_group_path(const std::filesystem::path& root, std::uint8_t group);
// A file of a group named relative to the store's "index" folder ("3a/level", "3a/index_07"),
// made without an allocation.
struct GroupFileName {
    char text[48];
    const char* c_str() const { return text; }
};
GroupFileName group_file_name(std::uint8_t group, const char* file);
GroupFileName bucket_file_name(std::uint8_t group, std::uint8_t bucket);
// A group's folder name in the index folder ("3a"). Spelled by hand, as the file names above
// are: a status of a tree of a few hundred files names its groups' folders and files over a
// thousand times, and formatting each through the C library took about as many instructions
// as the rest of the store's set-up of those groups.
struct GroupFolderName {
    char text[3];
    const char* c_str() const { return text; }
};
GroupFolderName group_folder_name(std::uint8_t group);
// Whether a bucket write syncs the bucket's directory itself, or leaves it to a caller that
// writes many buckets of one directory and syncs it once after the last (one directory sync
// makes every rename in it durable at once).
enum class DirectorySync { each_write, by_caller };
// Creates a group directory (root/index/gg) and its "index" parent, but never the store root:
// a flush that runs after the repository was removed must fail rather than bring the store
// back at a path where no repository lives any more.
void create_group_directory(const std::filesystem::path& group_dir, std::error_code& error);

// The number two lower-case hexadecimal digits spell (as in "3a" or "index_07"), or -1.
int hex_pair(char high, char low);

// The groups whose entry ("00" to "ff", of any kind) the store's index folder holds, read with
// one listing; none when the folder is missing. Nothing when it cannot be listed: the groups
// are then looked at one by one.
std::optional<std::bitset<256>> listed_groups(const std::filesystem::path& index_directory);

// The groups to set up by a look at their files: those with an entry in the index folder (every
// group when it cannot be listed). `without_folder(g)` is called for each of the others.
template <class WithoutFolder>
std::vector<std::uint8_t> groups_with_folders(const std::filesystem::path& index_directory, WithoutFolder&& without_folder) {
    const std::optional<std::bitset<256>> listed = listed_groups(index_directory);
    std::vector<std::uint8_t> found;
    for (unsigned g = 0; g < 256; ++g) {
        if (!listed || (*listed)[g]) {
            found.push_back(static_cast<std::uint8_t>(g));
        } else {
            without_folder(static_cast<std::uint8_t>(g));
        }
    }
    return found;
}

// Nothing when the file does not exist; an invalid-data error for a wrong magic, version or a
// count that no group can have.
Result<std::optional<std::uint32_t>, InnerError> read_level_header_file(const std::filesystem::path& path);
Result<std::optional<std::uint32_t>, InnerError> read_level_marker(const std::filesystem::path& group_dir);
// read_level_header_file of `name` relative to `folder`.
Result<std::optional<std::uint32_t>, InnerError> read_level_header_file_in(const Folder& folder, const char* name);
// Both write under a temporary name and rename it into place, so a crash never leaves a short
// marker; with `sync` the file and the directory are synced.
Status<InnerError> write_level_marker(const std::filesystem::path& group_dir, std::uint32_t value, bool sync);
Status<InnerError> write_level_pending(const std::filesystem::path& group_dir, std::uint32_t value, bool sync);
Status<InnerError> delete_level_pending(const std::filesystem::path& group_dir);
// Completes a level change recorded by "level.pending"; nothing when there is none.
Result<std::optional<std::uint32_t>, InnerError> recover_level_transition(const std::filesystem::path& group_dir,
                                                                          bool sync);

}  // namespace drav_storage::local
