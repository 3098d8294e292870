#pragma once
// What the benchmarks that measure beside a command-line peer (git) share: sizes taken from the
// environment, the run's scratch folder, and running the peer in a folder with its output
// discarded.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace bench_support {

// The environment variable's number, or `fallback` when it is not set.
inline std::size_t env_size(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}

// The run's folder `<name>-<pid>` under DRAV_BENCH_DIR, or under the system's temporary folder
// when that is not set.
inline std::filesystem::path scratch_dir(const std::string& name) {
    const char* chosen = std::getenv("DRAV_BENCH_DIR");
    const std::filesystem::path base = chosen ? std::filesystem::path(chosen) : std::filesystem::temp_directory_path();
    return base / (name + "-" + std::to_string(getpid()));
}

// Runs `args` (looked up on PATH) in `cwd` with its standard output discarded; the exit
// status, or -1 when it could not start or did not exit.
inline int run(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace bench_support
