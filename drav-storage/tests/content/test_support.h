#pragma once
// Shared pieces of the content tests: running a task to completion, temporary folders,
// running a command-line tool, random bytes, the reference hash of bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "drav_base/runtime/runtime.h"
#include "drav_test/temp_dir.h"

namespace content_test {

template <class A>
auto run(A&& awaitable) {
    return drav_base::runtime::block_on(std::forward<A>(awaitable));
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937_64 generator(seed);
    std::vector<std::uint8_t> out(n);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v = generator();
        for (int k = 0; k < 8; ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(generator());
    return out;
}

// Text-like bytes that compress well.
inline std::vector<std::uint8_t> compressible_bytes(std::size_t n, std::uint32_t seed) {
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "vertex ", "normal ", "index\n", "mesh "};
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> out;
    out.reserve(n);
    while (out.size() < n) {
        const char* w = words[generator() % 8];
        for (const char* p = w; *p && out.size() < n; ++p) out.push_back(static_cast<std::uint8_t>(*p));
    }
    return out;
}

using drav_test::TempDir;

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command; gives its standard output and exit status.
inline std::pair<std::string, int> run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {"", -1};
    std::array<char, 4096> buffer;
    while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    int status = pclose(pipe);
    return {out, status};
}

// The hex hash of `bytes` as the reference command-line tool computes it.
inline std::string b3sum_of(const std::vector<std::uint8_t>& bytes) {
    TempDir dir;
    auto path = dir.path() / "object";
    write_file(path, bytes);
    auto [out, status] = run_command(std::string(B3SUM_PATH) + " --no-names '" + path.string() + "'");
    EXPECT_EQ(status, 0);
    return out.substr(0, 64);
}

}  // namespace content_test
