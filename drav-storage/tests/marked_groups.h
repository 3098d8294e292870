#pragma once
// A store folder whose 256 groups all have a folder and a level marker, as stores written by
// earlier releases have them (every group got its marker at the first flush).

#include <filesystem>

#include "drav_storage/local/fan_out.h"

namespace drav_storage_test {

inline void mark_every_group(const std::filesystem::path& store_root, std::uint32_t fan_out) {
    for (unsigned g = 0; g < 256; ++g) {
        const auto dir = drav_storage::local::format_group_path(store_root, static_cast<std::uint8_t>(g));
        std::filesystem::create_directories(dir);
        (void)drav_storage::local::write_level_marker(dir, fan_out, false);
    }
}

}  // namespace drav_storage_test
