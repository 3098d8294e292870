#pragma once
// The inputs of the content benchmarks, shared by the write and read benchmarks so that both
// measure the same bytes: 1 GiB of random bytes (incompressible) and a tar of /usr/include,
// repeated with every copy XOR-ed by its own byte so that no chunk of one copy repeats in
// another (still text-like, still compressible). Each is kept in memory and as a file in
// $DRAV_BENCH_DIR (default /dev/shm, else the temporary folder) for the tools run beside.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "drav_storage/shared_bytes.h"

extern char** environ;

namespace content_bench {

using drav_storage::SharedBytes;
namespace fs = std::filesystem;

constexpr std::size_t kSize = std::size_t{1} << 30;

inline fs::path bench_dir() {
    if (const char* dir = std::getenv("DRAV_BENCH_DIR")) return dir;
    return fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

inline fs::path scratch(const std::string& name) {
    return bench_dir() / ("drav-content-bench-" + std::to_string(getpid()) + "-" + name);
}

inline int run_tool(std::vector<std::string> args, const std::string& output = "/dev/null") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Input {
    SharedBytes bytes;
    fs::path file;
};

inline void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

inline const Input& incompressible() {
    static const Input input = [] {
        std::vector<std::uint8_t> v(kSize);
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i < v.size(); i += 8) {
            std::uint64_t x = rng();
            std::memcpy(v.data() + i, &x, 8);
        }
        Input in{SharedBytes(), scratch("random")};
        write_file(in.file, v);
        in.bytes = SharedBytes(std::move(v));
        return in;
    }();
    return input;
}

inline const Input& compressible() {
    static const Input input = [] {
        const fs::path tar = scratch("include.tar");
        std::vector<std::uint8_t> v;
        if (run_tool({"tar", "-cf", "-", "-C", "/usr", "include"}, tar.string()) == 0) {
            std::ifstream in(tar, std::ios::binary);
            v.assign(std::istreambuf_iterator<char>(in), {});
        }
        fs::remove(tar);
        if (v.empty()) return Input{};
        const std::size_t one = v.size();
        v.resize(kSize);
        for (std::size_t at = one, copy = 1; at < kSize; at += one, ++copy) {
            const auto key = static_cast<std::uint8_t>(copy * 0x3B + 1);
            const std::size_t n = std::min(one, kSize - at);
            for (std::size_t i = 0; i < n; ++i) v[at + i] = static_cast<std::uint8_t>(v[i] ^ key);
        }
        Input in{SharedBytes(), scratch("include-tar")};
        write_file(in.file, v);
        in.bytes = SharedBytes(std::move(v));
        return in;
    }();
    return input;
}

inline const Input& input_of(benchmark::State& state) { return state.range(0) == 0 ? incompressible() : compressible(); }

inline void label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "random" : "tar /usr/include"); }

// CPU time of the whole process (all threads), in seconds.
inline double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// On a shared machine wall time says little; the CPU seconds all threads spent per GiB show
// the cost, and the rate one core sustains.
inline void report_cpu(benchmark::State& state, double cpu_total) {
    const double per_gib = cpu_total / static_cast<double>(state.iterations());
    state.counters["cpu_s/GiB"] = per_gib;
    state.counters["MB/s/core"] = static_cast<double>(kSize) / 1e6 / per_gib;
}

inline void report(benchmark::State& state, double seconds_total) {
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kSize) * static_cast<double>(state.iterations()) /
                                                1e6 / seconds_total);
}

inline void remove_inputs() {
    std::error_code ignored;
    for (const char* name : {"random", "include-tar"}) fs::remove(scratch(name), ignored);
}

}  // namespace content_bench
