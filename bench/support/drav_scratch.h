#pragma once
// What a benchmark of libdrav beside git sets up for both: a scratch folder with a working tree
// for each (`ours`, `git`), globals naming ours and offline, and the first error event of our
// calls, kept for the message of the step that failed. The folder goes with the object.
// DRAV_BENCH_DIR names the scratch folder (default: the system temporary folder).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "drav.h"

namespace bench_support {

inline DravString text(const std::string& s) { return DravString{s.data(), s.size()}; }

struct DravScratch {
    std::filesystem::path base, ours, git;
    std::string ours_path;
    drav_globals_t globals{};
    std::string error;

    explicit DravScratch(const std::string& name) {
        const char* dir = std::getenv("DRAV_BENCH_DIR");
        const std::filesystem::path scratch = dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
        base = scratch / (name + "-" + std::to_string(getpid()));
        ours = base / "ours";
        git = base / "git";
        std::filesystem::create_directories(ours);
        std::filesystem::create_directories(git);
        ours_path = ours.string();
        globals.repository_path = text(ours_path);
        globals.offline = 1;
    }
    ~DravScratch() {
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
    DravScratch(const DravScratch&) = delete;
    DravScratch& operator=(const DravScratch&) = delete;

    // The event callback of our calls; `me()` is its user data.
    static void callback(const DravEvent* event, std::uint64_t user_data) {
        auto* self = reinterpret_cast<DravScratch*>(user_data);
        if (event->kind == DRAV_EVENT_ERROR && self->error.empty())
            self->error.assign(event->data.error.message.ptr, event->data.error.message.len);
    }
    std::uint64_t me() { return reinterpret_cast<std::uint64_t>(this); }
    std::string failed(const char* step) {
        std::string message = std::string(step) + " failed: " + error;
        error.clear();
        return message;
    }
};

}  // namespace bench_support
