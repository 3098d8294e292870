// Stage and commit through drav.h beside `git add -A && git commit` on the same trees, in the
// same run, by wall time:
//   - 100,000 small files in 1,000 folders (first commit);
//   - a second commit after rewriting 1% of those files;
//   - a tree of large binaries (first commit).
// Each side commits its own copy of the same tree. The summary prints our time as a ratio of
// git's. Goals: no slower than git on the small files, at least 5x faster on the binaries, a
// second commit under 2x git's.
//
// DRAV_COMMIT_BENCH_FILES (100,000), DRAV_COMMIT_BENCH_BINARY_MIB (512; 4096 is the run by
// hand) and DRAV_COMMIT_BENCH_BINARY_FILES (8) change the shape; DRAV_BENCH_DIR the scratch
// folder (default the system's temporary folder).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../support/outcome.h"
#include "../support/peer_process.h"
#include "drav.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench_support::env_size;
using bench_support::run;
// Read during static initialization, before main runs, so the cases in one run share the same
// shape.
const std::size_t kFiles = env_size("DRAV_COMMIT_BENCH_FILES", 100'000);
const std::size_t kBinaryMib = env_size("DRAV_COMMIT_BENCH_BINARY_MIB", 512);
// Divides the total size in write_binary_tree: 512 MiB over 8 files gives blobs of 64 MiB.
const std::size_t kBinaryFiles = env_size("DRAV_COMMIT_BENCH_BINARY_FILES", 8);

fs::path scratch() { return bench_support::scratch_dir("drav-commit-bench"); }

// Creates missing parent folders and truncates what is there, so the same call serves the first
// write and the later rewrite. The temporary stream closes at the end of its statement, before the
// function returns.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The index makes each file's content unique, so no two files of a tree are duplicates. The tag
// changes the bytes but not the length: file 0 is 67 bytes with 'a' and with 'b', so a rewrite
// can't be noticed by size alone.
std::string small_content(std::size_t i, char tag) {
    return std::string(48, tag) + " content of file " + std::to_string(i) + "\n";
}

void write_small_tree(const fs::path& root) {
    for (std::size_t i = 0; i < kFiles; ++i) {
        // The remainder spreads the files evenly: file 1234 goes to folder-234, and 100,000 files
        // make 100 per folder.
        write_file(root / ("folder-" + std::to_string(i % 1000)) / ("file-" + std::to_string(i) + ".txt"),
                   small_content(i, 'a'));
    }
}

// Must build the same paths as write_small_tree, so that files are replaced and not added. Steps
// of 100 only reach folder-0, folder-100 and so on to folder-900: with 100,000 files, the 1,000
// rewritten ones fill ten folders completely and the other 990 folders stay untouched.
void touch_one_percent(const fs::path& root) {
    for (std::size_t i = 0; i < kFiles; i += 100) {
        write_file(root / ("folder-" + std::to_string(i % 1000)) / ("file-" + std::to_string(i) + ".txt"),
                   small_content(i, 'b'));
    }
}

// Large files of incompressible bytes, each written once.
void write_binary_tree(const fs::path& root) {
    const std::size_t per_file = (kBinaryMib << 20) / kBinaryFiles;
    // The fixed seed restarts with each call, so both tools get identical blobs. The generator
    // runs on from one file to the next, so the blobs of one tree differ.
    std::mt19937_64 random(7);
    // 2^17 words of 8 bytes make a 1 MiB block, refilled before each write.
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t f = 0; f < kBinaryFiles; ++f) {
        fs::create_directories(root / "assets");
        FILE* out = std::fopen((root / "assets" / ("blob-" + std::to_string(f) + ".bin")).c_str(), "wb");
        for (std::size_t written = 0; written < per_file; written += block.size() * 8) {
            for (auto& word : block) word = random();
            // The last write is cut to what remains when the file size is not a multiple of the
            // block.
            std::fwrite(block.data(), 1, std::min(block.size() * 8, per_file - written), out);
        }
        std::fclose(out);
    }
}

// One repository driven through the C interface. The globals hold a pointer into path, and the
// calls pass this object's address as user data, so it has to stay where it was built and must not
// be copied or moved.
struct Drav {
    std::string path;
    drav_globals_t globals{};
    std::string error;
    explicit Drav(const fs::path& root) : path(root.string()) {
        globals.repository_path = DravString{path.data(), path.size()};
        globals.offline = 1;
    }
    // Static, because the interface takes a plain function pointer; the integer carries the
    // object's address back. The message is copied by pointer and length, and a later error
    // replaces an earlier one.
    static void callback(const DravEvent* event, std::uint64_t user_data) {
        if (event->kind == DRAV_EVENT_ERROR) {
            reinterpret_cast<Drav*>(user_data)->error.assign(event->data.error.message.ptr, event->data.error.message.len);
        }
    }
    bool create() {
        DravRepositoryCreateArgs args{};
        args.repository_url = DravString{"bench", 5};
        return drav_repository_create(&globals, &args, reinterpret_cast<std::uint64_t>(this), &callback) == 0;
    }
    // Seconds the stage step took in the last stage_and_commit: the rest is the commit.
    double stage_seconds = 0;
    // Stages the repository root as a single path, then commits. A failed stage returns early and
    // leaves stage_seconds at its previous value.
    bool stage_and_commit(const std::string& message) {
        const auto start = std::chrono::steady_clock::now();
        DravString everything{path.data(), path.size()};
        DravFileStageArgs stage{};
        stage.paths = DravStringArray{&everything, 1};
        stage.scan = 1;
        if (drav_file_stage(&globals, &stage, reinterpret_cast<std::uint64_t>(this), &callback) != 0) return false;
        // Taken before the commit begins, so that subtracting it from the total leaves the
        // commit's share.
        stage_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        DravRevisionCommitArgs commit{};
        commit.message = DravString{message.data(), message.size()};
        return drav_revision_commit(&globals, &commit, reinterpret_cast<std::uint64_t>(this), &callback) == 0;
    }
};

// The identity is set per repository so that commits work on a machine with no git configuration.
// Automatic garbage collection is turned off to keep it out of the timed commit.
bool git_init(const fs::path& root) {
    return run({"git", "init", "-q"}, root) == 0 && run({"git", "config", "user.email", "bench@example.com"}, root) == 0 &&
           run({"git", "config", "user.name", "bench"}, root) == 0 &&
           run({"git", "config", "gc.auto", "0"}, root) == 0;
}
bool git_commit(const fs::path& root, const std::string& message) {
    return run({"git", "add", "-A"}, root) == 0 && run({"git", "commit", "-q", "-m", message}, root) == 0;
}

// Filled by measure under keys such as "small-first drav" and read by main. A case that fails adds
// no entries.
std::map<std::string, double> g_seconds;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One measured case: the same tree for both tools, prepared outside the timing.
void measure(benchmark::State& state, const std::string& name, bool binaries, bool second) {
    const fs::path base = scratch() / name;
    const fs::path ours = base / "drav";
    const fs::path theirs = base / "git";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(base);
        fs::create_directories(ours);
        fs::create_directories(theirs);
        // Built anew in each iteration, after its folder exists.
        Drav drav(ours);
        if (!drav.create() || !git_init(theirs)) {
            state.SkipWithError("could not set up the repositories");
            break;
        }
        for (const fs::path& root : {ours, theirs}) binaries ? write_binary_tree(root) : write_small_tree(root);
        if (second) {
            // The base commit runs while timing is paused, so only the commit of the rewritten
            // files is measured.
            if (!drav.stage_and_commit("base") || !git_commit(theirs, "base")) {
                state.SkipWithError(("base commit failed: " + drav.error).c_str());
                break;
            }
            touch_one_percent(ours);
            touch_one_percent(theirs);
        }
        state.ResumeTiming();
        // The two sides run one after the other, each with its own clock. The benchmark's own time
        // covers both together, so the counters below are what tell them apart.
        auto start = Clock::now();
        const bool committed = drav.stage_and_commit("measured");
        const double ours_seconds = seconds_since(start);
        start = Clock::now();
        const bool git_committed = git_commit(theirs, "measured");
        const double git_seconds = seconds_since(start);
        if (!committed || !git_committed) {
            state.SkipWithError(("commit failed: " + drav.error).c_str());
            break;
        }
        state.counters["drav_s"] = ours_seconds;
        state.counters["drav_stage_s"] = drav.stage_seconds;
        state.counters["git_s"] = git_seconds;
        g_seconds[name + " drav"] = ours_seconds;
        g_seconds[name + " git"] = git_seconds;
        g_seconds[name + " stage"] = drav.stage_seconds;
    }
    fs::remove_all(base);
}

void BM_SmallFilesFirstCommit(benchmark::State& state) { measure(state, "small-first", false, false); }
void BM_SmallFilesSecondCommit(benchmark::State& state) { measure(state, "small-second", false, true); }
void BM_BinaryFirstCommit(benchmark::State& state) { measure(state, "binary-first", true, false); }

// A single iteration, since each one rebuilds both trees and the counters keep only the last
// values.
BENCHMARK(BM_SmallFilesFirstCommit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallFilesSecondCommit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryFirstCommit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bench_support::Outcome outcome = bench_support::run_benchmarks();
    benchmark::Shutdown();
    std::printf("\nstage+commit, drav.h beside git add -A && git commit (wall seconds; ratio = drav / git):\n");
    // These names must match the ones passed to measure, or the row is left out.
    for (const char* name : {"small-first", "small-second", "binary-first"}) {
        const auto ours = g_seconds.find(std::string(name) + " drav");
        const auto git = g_seconds.find(std::string(name) + " git");
        // Skips cases that were filtered out or failed.
        if (ours == g_seconds.end() || git == g_seconds.end()) continue;
        const double stage = g_seconds[std::string(name) + " stage"];
        // A ratio below 1 means drav was faster: 1 s against git's 5 s prints 0.20, which is the
        // binary goal of 5x.
        std::printf("  %-13s drav %8.3f s (stage %.3f, commit %.3f)  git %8.3f s  ratio %.2f\n", name, ours->second,
                    stage, ours->second - stage, git->second, ours->second / git->second);
    }
    // With an error code, a failed cleanup doesn't throw and the exit status still comes from the
    // benchmarks.
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
    return outcome.exit_status();
}
