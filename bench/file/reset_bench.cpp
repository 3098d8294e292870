// A user's file reset through drav.h beside `git checkout -- .` on the same tree, in the same run
// and on the same data: 10,000 small files in 100 folders, all edited before each timed run, then
// restored to the committed revision by one reset of the working tree's root. The edits are made
// outside the timed part. The summary prints our time as a ratio of git's.
//
// Goal: no slower than git. (Our reset makes what it wrote durable before it returns, with one
// sync of the file system; git does not sync the working tree.)
//
// DRAV_RESET_BENCH_FILES changes the file count; DRAV_BENCH_DIR the scratch folder (default: the
// system temporary folder).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../support/outcome.h"
#include "../support/drav_scratch.h"
#include "../support/peer_process.h"
#include "drav.h"

namespace {

namespace fs = std::filesystem;

using bench_support::env_size;
using bench_support::run;
const std::size_t kFiles = env_size("DRAV_RESET_BENCH_FILES", 10'000);
constexpr std::size_t kFolders = 100;

std::string path_of(std::size_t i) {
    return "folder-" + std::to_string(i % kFolders) + "/file-" + std::to_string(i) + ".txt";
}
std::string content_of(std::size_t i, bool edited) {
    return std::string(64, 'a') + " content of file " + std::to_string(i) + (edited ? " edited by the user\n" : "\n");
}
void write_tree(const fs::path& root, bool edited) {
    for (std::size_t i = 0; i < kFiles; ++i) {
        fs::create_directories((root / path_of(i)).parent_path());
        std::ofstream(root / path_of(i), std::ios::binary) << content_of(i, edited);
    }
}

using bench_support::text;

struct Bench : bench_support::DravScratch {
    Bench() : DravScratch("drav-reset-bench") {
        error = prepare_ours();
        if (error.empty()) error = prepare_git();
    }

    std::string prepare_ours() {
        DravRepositoryCreateArgs create{};
        const std::string url = "reset-bench";
        create.repository_url = text(url);
        if (drav_repository_create(&globals, &create, me(), &callback) != 0) return failed("create");
        write_tree(ours, false);
        DravString paths[] = {text(ours_path)};
        DravFileStageArgs stage{};
        stage.paths = DravStringArray{paths, 1};
        stage.scan = 1;
        if (drav_file_stage(&globals, &stage, me(), &callback) != 0) return failed("stage");
        const std::string message = "tree";
        DravRevisionCommitArgs commit{};
        commit.message = text(message);
        if (drav_revision_commit(&globals, &commit, me(), &callback) != 0) return failed("commit");
        return std::string();
    }

    std::string prepare_git() {
        if (run({"git", "init", "-q", "-b", "main", "."}, git) != 0) return "git init failed";
        write_tree(git, false);
        if (run({"git", "add", "-A"}, git) != 0) return "git add failed";
        if (run({"git", "-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit", "-q", "-m", "tree"}, git) != 0)
            return "git commit failed";
        return std::string();
    }

    std::string reset_ours() {
        DravString paths[] = {text(ours_path)};
        DravFileResetArgs args{};
        args.paths = DravStringArray{paths, 1};
        if (drav_file_reset(&globals, &args, me(), &callback) != 0) return failed("reset");
        return std::string();
    }
};

Bench& bench_data() {
    static Bench data;
    return data;
}

std::map<std::string, double> ms;

// Each run edits every file (untimed), then times `reset`, then checks that it restored them.
template <class Reset>
void timed(benchmark::State& state, const std::string& key, const fs::path& root, Reset reset) {
    Bench& data = bench_data();
    if (!data.error.empty()) return state.SkipWithError(data.error.c_str());
    double total = 0;
    std::size_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        write_tree(root, true);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::string failed = reset();
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++runs;
        std::ifstream in(root / path_of(kFiles - 1), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (failed.empty() && text != content_of(kFiles - 1, false)) failed = "an edited file was not restored";
        if (!failed.empty()) return state.SkipWithError(failed.c_str());
    }
    ms[key] = total / static_cast<double>(runs);
    state.counters["ms"] = ms[key];
}

void BM_ResetTree(benchmark::State& state) {
    timed(state, "ours", bench_data().ours, [] { return bench_data().reset_ours(); });
}
void BM_GitCheckoutTree(benchmark::State& state) {
    timed(state, "git", bench_data().git, [] {
        return run({"git", "checkout", "-q", "--", "."}, bench_data().git) == 0 ? std::string() : "git checkout failed";
    });
}

BENCHMARK(BM_ResetTree)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_GitCheckoutTree)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bench_support::Outcome outcome = bench_support::run_benchmarks();
    benchmark::Shutdown();
    std::printf("resetting %zu edited files, beside git checkout -- . (git does not sync the working tree):\n", kFiles);
    if (ms.count("ours") && ms.count("git") && ms["git"] > 0) {
        const double ratio = ms["ours"] / ms["git"];
        std::printf("  ours %9.1f ms   git %9.1f ms   ratio %5.2f   goal <= 1: %s\n", ms["ours"], ms["git"], ratio,
                    ratio <= 1 ? "met" : "missed");
    }
    return outcome.exit_status();
}
