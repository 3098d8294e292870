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
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/outcome.h"
#include "../support/peer_process.h"
#include "remote_fixture.h"

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\nleak:libcares.so\n";
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench_support::env_size;
using bench_support::run;
const std::size_t kFiles = env_size("DRAV_CLONE_BENCH_FILES", 100'000);
const std::size_t kBinaryMib = env_size("DRAV_CLONE_BENCH_BINARY_MIB", 4096);
const std::size_t kBinaryFiles = std::max<std::size_t>(1, env_size("DRAV_CLONE_BENCH_BINARY_FILES", 8));

fs::path scratch() {
    const fs::path base = std::getenv("DRAV_BENCH_DIR") ? fs::path(std::getenv("DRAV_BENCH_DIR")) : fs::temp_directory_path();
    return base / ("drav-clone-bench-" + std::to_string(getpid()));
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void write_small_tree(const fs::path& root) {
    for (std::size_t i = 0; i < kFiles; ++i) {
        write_file(root / ("folder-" + std::to_string(i % 1000)) / ("file-" + std::to_string(i) + ".txt"),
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

struct Drav {
    std::string path;
    const std::string identity = "u-bench";
    drav_globals_t globals{};
    std::string error;
    explicit Drav(const fs::path& root) : path(root.string()) {
        globals.repository_path = DravString{path.data(), path.size()};
        globals.identity = DravString{identity.data(), identity.size()};
    }
    static void callback(const DravEvent* event, std::uint64_t user_data) {
        if (event->kind == DRAV_EVENT_ERROR) {
            reinterpret_cast<Drav*>(user_data)->error.assign(event->data.error.message.ptr, event->data.error.message.len);
        }
    }
    std::uint64_t data() { return reinterpret_cast<std::uint64_t>(this); }
    bool create(const std::string& url) {
        DravRepositoryCreateArgs args{};
        args.repository_url = DravString{url.data(), url.size()};
        return drav_repository_create(&globals, &args, data(), &callback) == 0;
    }
    bool commit_and_push() {
        DravString everything{path.data(), path.size()};
        DravFileStageArgs stage{};
        stage.paths = DravStringArray{&everything, 1};
        stage.scan = 1;
        if (drav_file_stage(&globals, &stage, data(), &callback) != 0) return false;
        static const std::string message = "tree";
        DravRevisionCommitArgs commit{};
        commit.message = DravString{message.data(), message.size()};
        if (drav_revision_commit(&globals, &commit, data(), &callback) != 0) return false;
        DravBranchPushArgs push{};
        return drav_branch_push(&globals, &push, data(), &callback) == 0;
    }
    bool clone(const std::string& url) {
        DravRepositoryCloneArgs args{};
        args.repository_url = DravString{url.data(), url.size()};
        return drav_repository_clone(&globals, &args, data(), &callback) == 0;
    }
};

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
    Drav drav(ours);
    if (!drav.create(sources.url) || !drav.commit_and_push()) {
        sources.error = "our source: " + drav.error;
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
        Drav drav(ours);
        auto start = Clock::now();
        const bool cloned = drav.clone(sources.url);
        const double ours_seconds = seconds_since(start);
        state.PauseTiming();
        fs::remove_all(ours);  // one clone on disk at a time
        state.ResumeTiming();
        start = Clock::now();
        const bool git_cloned = run({"git", "clone", "-q", "--no-local", sources.bare.string(), theirs.string()},
                                    scratch()) == 0;
        const double git_seconds = seconds_since(start);
        if (!cloned || !git_cloned) {
            state.SkipWithError(("clone failed: " + drav.error).c_str());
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
