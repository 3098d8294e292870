// Switching a working copy between two branches whose trees differ in 10,000 of their 100,000
// small files (in 2,000 folders), beside `git switch` between the same two trees, in the same
// run and on the same data. Both tools build their branches the same way: commit the main tree,
// create "feature", switch to it, rewrite the changed files and commit (ours through drav.h).
// Each timed run switches one way; runs alternate between the two branches, so every run moves
// the 10,000 files. The stores are warm. The summary prints our time as a ratio of git's (goal:
// at most 1).
//
// DRAV_SWITCH_BENCH_FILES and DRAV_SWITCH_BENCH_CHANGED change the sizes; DRAV_BENCH_DIR the
// scratch folder (default: the system temporary folder).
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
const std::size_t kFiles = env_size("DRAV_SWITCH_BENCH_FILES", 100'000);
const std::size_t kChanged = std::min(kFiles, env_size("DRAV_SWITCH_BENCH_CHANGED", 10'000));
const std::size_t kFolders = 2'000;

std::string path_of(std::size_t i) {
    return "folder-" + std::to_string(i % kFolders) + "/file-" + std::to_string(i) + ".txt";
}
// Every kFiles/kChanged-th file differs between the branches.
bool changed(std::size_t i) { return i % (kFiles / kChanged) == 0; }
std::string content_of(std::size_t i, bool feature) {
    return std::string(64, 'a') + " content of file " + std::to_string(i) + (feature && changed(i) ? " on feature\n" : "\n");
}
// Writes the whole tree (feature: only the files that differ on the feature branch).
void write_tree(const fs::path& root, bool feature) {
    for (std::size_t i = 0; i < kFiles; ++i) {
        if (feature && !changed(i)) continue;
        fs::create_directories((root / path_of(i)).parent_path());
        std::ofstream(root / path_of(i), std::ios::binary) << content_of(i, feature);
    }
}

using bench_support::text;

struct Bench : bench_support::DravScratch {
    Bench() : DravScratch("drav-switch-bench") {
        error = prepare_ours();
        if (error.empty()) error = prepare_git();
    }

    std::string stage_and_commit(const std::string& message) {
        DravString paths[] = {text(ours_path)};
        DravFileStageArgs stage{};
        stage.paths = DravStringArray{paths, 1};
        stage.scan = 1;
        if (drav_file_stage(&globals, &stage, me(), &callback) != 0) return failed("stage");
        DravRevisionCommitArgs commit{};
        commit.message = text(message);
        if (drav_revision_commit(&globals, &commit, me(), &callback) != 0) return failed("commit");
        return std::string();
    }

    std::string prepare_ours() {
        DravRepositoryCreateArgs create{};
        const std::string url = "switch-bench";
        create.repository_url = text(url);
        if (drav_repository_create(&globals, &create, me(), &callback) != 0) return failed("create");
        write_tree(ours, false);
        if (std::string f = stage_and_commit("main"); !f.empty()) return f;
        DravBranchCreateArgs branch{};
        const std::string feature = "feature";
        branch.branch = text(feature);
        if (drav_branch_create(&globals, &branch, me(), &callback) != 0) return failed("branch create");
        if (std::string f = switch_ours("feature"); !f.empty()) return f;
        write_tree(ours, true);
        if (std::string f = stage_and_commit("feature"); !f.empty()) return f;
        return switch_ours("main");
    }

    std::string prepare_git() {
        const std::vector<std::string> ident = {"git", "-c", "user.name=bench", "-c", "user.email=bench@localhost"};
        auto with = [&](std::vector<std::string> tail) {
            std::vector<std::string> all = ident;
            all.insert(all.end(), tail.begin(), tail.end());
            return all;
        };
        if (run({"git", "init", "-q", "-b", "main", "."}, git) != 0) return "git init failed";
        write_tree(git, false);
        if (run({"git", "add", "-A"}, git) != 0) return "git add failed";
        if (run(with({"commit", "-q", "-m", "main"}), git) != 0) return "git commit failed";
        if (run({"git", "switch", "-q", "-c", "feature"}, git) != 0) return "git branch failed";
        write_tree(git, true);
        if (run({"git", "add", "-A"}, git) != 0) return "git add failed";
        if (run(with({"commit", "-q", "-m", "feature"}), git) != 0) return "git commit failed";
        if (run({"git", "switch", "-q", "main"}, git) != 0) return "git switch failed";
        return std::string();
    }

    std::string switch_ours(const std::string& branch) {
        DravBranchSwitchArgs args{};
        args.branch = text(branch);
        if (drav_branch_switch(&globals, &args, me(), &callback) != 0) return failed(("switch to " + branch).c_str());
        return std::string();
    }
};

Bench& bench_data() {
    static Bench data;
    return data;
}

std::map<std::string, double> ms;

template <class Body>
void timed(benchmark::State& state, const std::string& key, Body body) {
    Bench& data = bench_data();
    if (!data.error.empty()) return state.SkipWithError(data.error.c_str());
    double total = 0;
    std::size_t runs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string failed = body();
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++runs;
        if (!failed.empty()) return state.SkipWithError(failed.c_str());
    }
    ms[key] = total / static_cast<double>(runs);
    state.counters["ms"] = ms[key];
}

bool ours_on_main = true, git_on_main = true;

void BM_SwitchBranch(benchmark::State& state) {
    timed(state, "ours", [] {
        ours_on_main = !ours_on_main;
        Bench& data = bench_data();
        std::string failed = data.switch_ours(ours_on_main ? "main" : "feature");
        // The switch must really have moved the files.
        std::ifstream in(data.ours / path_of(0), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (failed.empty() && text != content_of(0, !ours_on_main)) failed = "a changed file was not switched";
        return failed;
    });
}
void BM_GitSwitchBranch(benchmark::State& state) {
    timed(state, "git", [] {
        git_on_main = !git_on_main;
        return run({"git", "switch", "-q", git_on_main ? "main" : "feature"}, bench_data().git) == 0 ? std::string()
                                                                                                   : "git switch failed";
    });
}

BENCHMARK(BM_SwitchBranch)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_GitSwitchBranch)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bench_support::Outcome outcome = bench_support::run_benchmarks();
    benchmark::Shutdown();
    // The ratio and its verdict only when both sides were measured.
    std::printf("switching between branches differing in %zu of %zu files, beside git switch:\n", kChanged, kFiles);
    if (ms.count("ours") && ms.count("git") && ms["git"] > 0) {
        const double ratio = ms["ours"] / ms["git"];
        std::printf("  ours %9.1f ms   git %9.1f ms   ratio %5.2f   goal <= 1: %s\n", ms["ours"], ms["git"], ratio,
                    ratio <= 1 ? "met" : "missed");
    }
    return outcome.exit_status();
}
