#pragma once
// Data a benchmark may keep between runs: with DRAV_BENCH_KEEP_DATA naming a folder, each
// data set is built there once and measured again by later runs (of this build or another),
// so that two builds are compared on the very same repositories and a profile shows only the
// measured calls. Without it every run builds its data in its scratch folder and removes it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace bench_support {

// The folder of kept data sets, when asked for.
inline std::optional<std::filesystem::path> kept_data_root() {
    const char* text = std::getenv("DRAV_BENCH_KEEP_DATA");
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::filesystem::path(text);
}

// Whether the data set in `folder` was built completely by an earlier run.
inline bool kept_data_ready(const std::filesystem::path& folder) {
    return std::filesystem::exists(folder / ".built");
}

// Marks the data set in `folder` as complete.
inline void mark_kept_data_ready(const std::filesystem::path& folder) { std::ofstream(folder / ".built") << "built\n"; }

}  // namespace bench_support
