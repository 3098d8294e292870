#pragma once
// What the fuzz harnesses share: how a harness reports what must not happen, and a scratch
// folder for harnesses whose decoder reads files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vesk::fuzz {

// Ends the run on a broken promise, so the fuzzer keeps the input.
[[noreturn]] inline void finding(const char* what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::abort();
}

// A folder of this process's own, removed when the process ends.
struct ScratchFolder {
    std::filesystem::path path;
    explicit ScratchFolder(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + std::to_string(getpid()))) {
        std::filesystem::create_directories(path);
    }
    ~ScratchFolder() {
        std::error_code left;  // a folder that cannot be removed stays behind in the temporary folder
        std::filesystem::remove_all(path, left);
    }
};

}  // namespace vesk::fuzz
