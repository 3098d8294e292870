// Cloning a repository from the gRPC peer on loopback through drav.h, beside `git clone
// --no-local` of the same history from a local bare repository, in the same run and on the
// same trees, by wall time:
//   - 100,000 small files in 1,000 folders (goal: no slower than git);
//   - a tree of large random binaries, 4 GiB in 8 files by default (goal: at least 3x faster).
// Both sources are prepared outside the timing (our tree committed and pushed to the peer, git's
// committed and cloned bare); each timed clone goes into an empty folder, which is removed
// afterwards. The summary prints our time as a ratio of git's.
//
// DRAV_CLONE_BENCH_FILES (100,000), DRAV_CLONE_BENCH_BINARY_MIB (4096) and
// DRAV_CLONE_BENCH_BINARY_FILES (8) change the shape; DRAV_BENCH_DIR the scratch folder
// (default the system's temporary folder: the binary tree does not belong in memory).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/outcome.h"
#include "../support/peer_process.h"
#include "remote_copy.h"
#include "remote_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench_support::env_size;
using bench_support::run;
const std::size_t kFiles = env_size("DRAV_CLONE_BENCH_FILES", 100'000);
const std::size_t kBinaryMib = env_size("DRAV_CLONE_BENCH_BINARY_MIB", 4096);
const std::size_t kBinaryFiles = std::max<std::size_t>(1, env_size("DRAV_CLONE_BENCH_BINARY_FILES", 8));

fs::path scratch() { return bench_support::scratch_dir("drav-clone-bench"); }

void write_small_tree(const fs::path& root) {
    for (std::size_t i = 0; i < kFiles; ++i) {
        remote_copy::write(root / ("folder-" + std::to_string(i % 1000)) / ("file-" + std::to_string(i) + ".txt"),
                           std::string(48, 'a') + " content of file " + std::to_string(i) + "\n");
    }
}

// Large files of incompressible bytes, the same bytes on both sides.
void write_binary_tree(const fs::path& root) {
    const std::size_t per_file = (kBinaryMib << 20) / kBinaryFiles;
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);
    fs::create_directories(root / "assets");
    for (std::size_t f = 0; f < kBinaryFiles; ++f) {
        FILE* out = std::fopen((root / "assets" / ("blob-" + std::to_string(f) + ".bin")).c_str(), "wb");
        for (std::size_t written = 0; written < per_file; written += block.size() * 8) {
            for (auto& word : block) word = random();
            std::fwrite(block.data(), 1, std::min(block.size() * 8, per_file - written), out);
        }
        std::fclose(out);
    }
}

// The peer, started once for the whole run, with one user signed in; stopped by main.
std::unique_ptr<remote_fixture::Remote> g_peer;
remote_fixture::Remote& peer() {
    if (!g_peer) {
        g_peer = std::make_unique<remote_fixture::Remote>();
        g_peer->sign_in("u-bench", "bench");
    }
    return *g_peer;
}

std::map<std::string, double> g_seconds;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Both sources of one tree, made outside the timing: our repository pushed to the peer (the
// working copy it came from removed), and a bare git repository (its working tree removed).
struct Sources {
    std::string url;
    fs::path bare;
    std::string error;
};

void progress(const std::string& name, const char* step) {
    std::fprintf(stderr, "[clone_bench] %s: %s\n", name.c_str(), step);
}

Sources prepare(const std::string& name, bool binaries) {
    Sources sources;
    const fs::path base = scratch() / name;
    const fs::path ours = base / "source-drav";
    const fs::path theirs = base / "source-git";
    fs::create_directories(ours);
    fs::create_directories(theirs);
    sources.url = peer().url() + "/" + name;
    sources.bare = base / "bare.git";
    progress(name, "writing our source tree");
    binaries ? write_binary_tree(ours) : write_small_tree(ours);
    progress(name, "committing and pushing it to the peer");
    remote_copy::Copy drav(ours, "u-bench");
    remote_fixture::Recorder events;
    if (drav.create(events, sources.url) != 0 || drav.stage(events) != 0 || drav.commit(events, "tree") != 0 ||
        drav.push(events) != 0) {
        sources.error = "our source: " + events.error();
        return sources;
    }
    fs::remove_all(ours);
    progress(name, "making the bare git repository");
    binaries ? write_binary_tree(theirs) : write_small_tree(theirs);
    const std::vector<std::string> ident = {"git", "-c", "user.name=bench", "-c", "user.email=bench@localhost"};
    if (run({"git", "init", "-q", "."}, theirs) != 0 || run({"git", "add", "-A"}, theirs) != 0) {
        sources.error = "git source";
        return sources;
    }
    std::vector<std::string> commit = ident;
    commit.insert(commit.end(), {"commit", "-q", "-m", "tree"});
    if (run(commit, theirs) != 0 || run({"git", "clone", "-q", "--bare", theirs.string(), sources.bare.string()}, base) != 0) {
        sources.error = "git source";
        return sources;
    }
    fs::remove_all(theirs);
    progress(name, "sources ready");
    return sources;
}

void measure(benchmark::State& state, const std::string& name, bool binaries) {
    const Sources sources = prepare(name, binaries);
    if (!sources.error.empty()) {
        state.SkipWithError(("could not prepare the sources: " + sources.error).c_str());
        for (auto _ : state) {
        }
        return;
    }
    const fs::path ours = scratch() / name / "clone-drav";
    const fs::path theirs = scratch() / name / "clone-git";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(ours);
        fs::remove_all(theirs);
        state.ResumeTiming();
        remote_copy::Copy drav(ours, "u-bench");
        remote_fixture::Recorder events;
        auto start = Clock::now();
        const bool cloned = drav.clone(events, sources.url) == 0;
        const double ours_seconds = seconds_since(start);
        state.PauseTiming();
        fs::remove_all(ours);  // one clone on disk at a time
        state.ResumeTiming();
        start = Clock::now();
        const bool git_cloned = run({"git", "clone", "-q", "--no-local", sources.bare.string(), theirs.string()},
                                    scratch()) == 0;
        const double git_seconds = seconds_since(start);
        if (!cloned || !git_cloned) {
            state.SkipWithError(("clone failed: " + events.error()).c_str());
            break;
        }
        state.counters["drav_s"] = ours_seconds;
        state.counters["git_s"] = git_seconds;
        g_seconds[name + " drav"] = ours_seconds;
        g_seconds[name + " git"] = git_seconds;
    }
    fs::remove_all(scratch() / name);
}

void BM_SmallFilesClone(benchmark::State& state) { measure(state, "small", false); }
void BM_BinaryClone(benchmark::State& state) { measure(state, "binary", true); }

BENCHMARK(BM_SmallFilesClone)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryClone)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bench_support::Outcome outcome = bench_support::run_benchmarks();
    benchmark::Shutdown();
    std::printf("\nclone, drav.h from the gRPC peer on loopback beside git clone --no-local (wall seconds; ratio = drav / git):\n");
    std::printf("  shape: %zu small files; %zu MiB of binaries in %zu files\n", kFiles, kBinaryMib, kBinaryFiles);
    for (const char* name : {"small", "binary"}) {
        const auto ours = g_seconds.find(std::string(name) + " drav");
        const auto git = g_seconds.find(std::string(name) + " git");
        if (ours == g_seconds.end() || git == g_seconds.end()) continue;
        std::printf("  %-7s drav %8.3f s  git %8.3f s  ratio %.2f\n", name, ours->second, git->second,
                    ours->second / git->second);
    }
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
    drav_shutdown();
    g_peer.reset();
    return outcome.exit_status();
}
