// Staging a whole working tree through drav.h (drav_file_stage with a scan of the root) beside
// `git add -A` on the same tree, in the same run. Each timed run starts from a fresh
// repository of each kind (made untimed), so both stage everything: the tree of the status
// benchmark (100,000 files in 2,000 folders), and 40 binary files of mixed compressibility
// (random, half-random, repeated text) totalling 4 GiB. The summary prints our time as a ratio
// of git's.
//
// Goals: (a) faster than git, (b) at least 5x faster than git.
//
// DRAV_STAGE_BENCH_FILES and DRAV_STAGE_BENCH_FOLDERS change tree (a); DRAV_STAGE_BENCH_MIB
// the total size of tree (b); DRAV_BENCH_DIR the scratch folder (default: the system's
// temporary folder, since tree (b) does not belong in memory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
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

using bench_support::env_size;
using bench_support::run;
const std::size_t kFiles = env_size("DRAV_STAGE_BENCH_FILES", 100'000);
const std::size_t kFolders = env_size("DRAV_STAGE_BENCH_FOLDERS", 2'000);
const std::size_t kLargeMib = env_size("DRAV_STAGE_BENCH_MIB", 4096);
constexpr std::size_t kLargeFiles = 40;

fs::path scratch(const char* what) {
    const fs::path base = std::getenv("DRAV_BENCH_DIR") ? fs::path(std::getenv("DRAV_BENCH_DIR")) : fs::temp_directory_path();
    return base / ("drav-stage-bench-" + std::string(what) + "-" + std::to_string(getpid()));
}

struct Errors {
    std::string first;
    static void callback(const DravEvent* event, std::uint64_t user_data) {
        auto* self = reinterpret_cast<Errors*>(user_data);
        if (event->kind == DRAV_EVENT_ERROR && self->first.empty()) {
            self->first.assign(event->data.error.message.ptr, event->data.error.message.len);
        }
    }
};

// One working tree with a git repository and one of ours, both made afresh before each run.
struct Tree {
    fs::path root;
    std::string error;

    explicit Tree(fs::path at) : root(std::move(at)), base(root) {}
    ~Tree() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
        for (int g = 0; g <= generation; ++g) fs::remove_all(generation_path(g), ignored);
    }

    drav_globals_t globals() const {
        drav_globals_t g{};
        g.repository_path = DravString{root_text.c_str(), root_text.size()};
        g.offline = 1;
        return g;
    }

    // A background flush of the previous run's repository may still write into its `.drav`
    // after it was removed, so each run moves the tree to a new path first.
    std::string fresh() {
        std::error_code ignored;
        const fs::path next = generation_path(++generation);
        fs::rename(root, next, ignored);
        if (ignored) return "moving the tree: " + ignored.message();
        root = next;
        fs::remove_all(root / ".git", ignored);
        fs::remove_all(root / ".drav", ignored);
        if (run({"git", "init", "-q", "."}, root) != 0) return "git init failed";
        std::ofstream(root / ".git" / "info" / "exclude", std::ios::app) << ".drav\n";
        root_text = root.string();
        drav_globals_t g = globals();
        DravRepositoryCreateArgs args{};
        const std::string url = "bench";
        args.repository_url = DravString{url.data(), url.size()};
        Errors errors;
        if (drav_repository_create(&g, &args, reinterpret_cast<std::uint64_t>(&errors), &Errors::callback) != 0) {
            return "create: " + errors.first;
        }
        return {};
    }

    std::string stage() const {
        drav_globals_t g = globals();
        DravString path{root_text.c_str(), root_text.size()};
        DravFileStageArgs args{};
        args.paths = DravStringArray{&path, 1};
        args.scan = 1;
        Errors errors;
        if (drav_file_stage(&g, &args, reinterpret_cast<std::uint64_t>(&errors), &Errors::callback) != 0) {
            return "stage: " + errors.first;
        }
        return {};
    }
    std::string git_add() const { return run({"git", "add", "-A"}, root) == 0 ? std::string() : "git add failed"; }

    std::string root_text;
    fs::path base;
    int generation = 0;
    fs::path generation_path(int g) const { return fs::path(base.string() + "-" + std::to_string(g)); }
};

// The trees made so far, removed at the end of main (after the library's background work).
Tree* g_small = nullptr;
Tree* g_large = nullptr;

Tree& small_tree() {
    static Tree* tree = g_small = [] {
        auto* t = new Tree(scratch("small"));
        for (std::size_t f = 0; f < kFolders; ++f) fs::create_directories(t->root / ("folder-" + std::to_string(f)));
        for (std::size_t i = 0; i < kFiles; ++i) {
            std::ofstream(t->root / ("folder-" + std::to_string(i % kFolders)) / ("file-" + std::to_string(i) + ".txt"),
                          std::ios::binary)
                << std::string(64, 'a') << " content of file " << i << "\n";
        }
        return t;
    }();
    return *tree;
}

// A third of the files random bytes, a third half random and half zeros, a third repeated
// text: what compresses not at all, half and nearly wholly.
Tree& large_tree() {
    static Tree* tree = g_large = [] {
        auto* t = new Tree(scratch("large"));
        fs::create_directories(t->root / "assets");
        const std::size_t bytes = kLargeMib * 1024 * 1024 / kLargeFiles;
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
        const std::string text = "a line of level data that repeats, with a number 1234567890\n";
        for (std::size_t f = 0; f < kLargeFiles; ++f) {
            std::ofstream out(t->root / "assets" / ("asset-" + std::to_string(f) + ".bin"), std::ios::binary);
            for (std::size_t written = 0; written < bytes;) {
                for (std::size_t i = 0; i < block.size(); ++i) {
                    switch (f % 3) {
                        case 0: block[i] = random(); break;
                        case 1: block[i] = (i % 2) ? random() : 0; break;
                        default: {
                            std::uint64_t word = 0;
                            std::memcpy(&word, text.data() + (i * 8) % (text.size() - 8), 8);
                            block[i] = word;
                        }
                    }
                }
                const std::size_t n = std::min(bytes - written, block.size() * sizeof(std::uint64_t));
                out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
                written += n;
            }
        }
        return t;
    }();
    return *tree;
}

std::map<std::string, double> ms;

// Each run: a fresh repository of both kinds (untimed), then the timed body.
template <class Body>
void timed(benchmark::State& bench, Tree& tree, const std::string& key, Body body) {
    double total = 0;
    std::size_t runs = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        if (std::string failed = tree.fresh(); !failed.empty()) return bench.SkipWithError(failed.c_str());
        bench.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const std::string failed = body(tree);
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++runs;
        if (!failed.empty()) return bench.SkipWithError(failed.c_str());
    }
    ms[key] = total / static_cast<double>(runs);
    bench.counters["ms"] = ms[key];
}

void BM_StageSmallFiles(benchmark::State& b) { timed(b, small_tree(), "ours small", [](Tree& t) { return t.stage(); }); }
void BM_GitAddSmallFiles(benchmark::State& b) { timed(b, small_tree(), "git small", [](Tree& t) { return t.git_add(); }); }
void BM_StageLargeFiles(benchmark::State& b) { timed(b, large_tree(), "ours large", [](Tree& t) { return t.stage(); }); }
void BM_GitAddLargeFiles(benchmark::State& b) { timed(b, large_tree(), "git large", [](Tree& t) { return t.git_add(); }); }

BENCHMARK(BM_StageSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GitAddSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_StageLargeFiles)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_GitAddLargeFiles)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bench_support::Outcome outcome = bench_support::run_benchmarks();
    benchmark::Shutdown();
    // A line for each tree whose two sides were both measured.
    auto line = [&](const char* what, const char* ours, const char* git, const char* ours_key, const char* git_key,
                    double goal) {
        if (!outcome.measured(ours) || !outcome.measured(git) || ms[ours_key] <= 0) return;
        const double ratio = ms[git_key] / ms[ours_key];
        std::printf("  %-26s %9.1f ms   git add -A %9.1f ms   git/ours %6.2f   goal %s %g: %s\n", what, ms[ours_key],
                    ms[git_key], ratio, goal > 1 ? ">=" : ">", goal, (goal > 1 ? ratio >= goal : ratio > goal) ? "met" : "missed");
    };
    std::printf("staging a whole tree, fresh repositories:\n");
    line((std::to_string(kFiles) + " files in " + std::to_string(kFolders) + " folders:").c_str(), "BM_StageSmallFiles",
         "BM_GitAddSmallFiles", "ours small", "git small", 1);
    line((std::to_string(kLargeFiles) + " files, " + std::to_string(kLargeMib) + " MiB:").c_str(), "BM_StageLargeFiles",
         "BM_GitAddLargeFiles", "ours large", "git large", 5);
    // The library's background flushes end before the trees go.
    drav_shutdown();
    delete g_small;
    delete g_large;
    return outcome.exit_status();
}
