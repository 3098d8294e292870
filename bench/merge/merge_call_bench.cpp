// A user's branch merge through drav.h on a real working tree, beside `git merge` on the same
// histories in the same run, by wall time. The base holds 2,100 text files of 60 lines in
// folders; the current branch changes 1,000 of them, the merged branch 1,000 others, and both
// change the same 100 files on different lines, so every one merges cleanly. Ours is the merge
// call (the three-way comparison, the line merges, the staged state and the working tree
// written) followed by the commit of the merge; git's is `git merge -q --no-edit --no-stat`,
// which merges, writes the working tree and commits. Once a run both merged trees are compared
// file by file. The summary prints our time as a ratio of git's.
//
// Goal: no slower than git.
//
// DRAV_MERGE_CALL_BENCH_OWN (files each branch changes alone, default 1,000),
// DRAV_MERGE_CALL_BENCH_COMMON (files both change, default 100), DRAV_MERGE_CALL_BENCH_LINES
// (lines per file, default 60) and DRAV_MERGE_CALL_BENCH_EXTRA (files neither branch changes,
// default 0) change the shape; DRAV_BENCH_DIR the scratch folder (default the system's
// temporary folder).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

const std::size_t kOwn = env_size("DRAV_MERGE_CALL_BENCH_OWN", 1'000);
const std::size_t kCommon = env_size("DRAV_MERGE_CALL_BENCH_COMMON", 100);
const std::size_t kLines = env_size("DRAV_MERGE_CALL_BENCH_LINES", 60);
const std::size_t kExtra = env_size("DRAV_MERGE_CALL_BENCH_EXTRA", 0);
const std::size_t kChanging = 2 * kOwn + kCommon;
const std::size_t kFiles = kChanging + kExtra;

fs::path scratch() { return bench_support::scratch_dir("drav-merge-call-bench"); }

// Files 0..kCommon-1 change on both branches, the next kOwn on the merged branch, the next kOwn
// on the current one, the rest on neither. The merged branch edits line 2 of a file, the
// current one line kLines-3.
enum class Side { Base, Merged, Current };

fs::path relative_of(std::size_t i) {
    return fs::path("d" + std::to_string(i / 100)) / ("file-" + std::to_string(i) + ".txt");
}

bool changes(std::size_t i, Side side) {
    if (i < kCommon) return side != Side::Base;
    if (i < kCommon + kOwn) return side == Side::Merged;
    if (i < kChanging) return side == Side::Current;
    return false;
}

std::string content(std::size_t i, bool merged_edit, bool current_edit) {
    const std::string file = std::to_string(i);
    std::string text;
    for (std::size_t line = 0; line < kLines; ++line) {
        if (line == 2 && merged_edit) {
            text.append("merged branch's edit of file ").append(file);
        } else if (line == kLines - 3 && current_edit) {
            text.append("current branch's edit of file ").append(file);
        } else {
            text.append("line ").append(std::to_string(line)).append(" of file ").append(file).append(" with some words");
        }
        text += '\n';
    }
    return text;
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes the files `side` changes (every file for the base) with that side's edit.
void write_side(const fs::path& root, Side side) {
    for (std::size_t i = 0; i < kFiles; ++i) {
        if (side != Side::Base && !changes(i, side)) continue;
        write_file(root / relative_of(i), content(i, side == Side::Merged, side == Side::Current));
    }
}

struct Drav {
    std::string path;
    drav_globals_t globals{};
    std::string error;
    bool conflict = false;
    explicit Drav(const fs::path& root) : path(root.string()) {
        globals.repository_path = DravString{path.data(), path.size()};
        globals.offline = 1;
    }
    static void callback(const DravEvent* event, std::uint64_t user_data) {
        auto* self = reinterpret_cast<Drav*>(user_data);
        if (event->kind == DRAV_EVENT_ERROR && self->error.empty()) {
            self->error.assign(event->data.error.message.ptr, event->data.error.message.len);
        }
        if (event->kind == DRAV_EVENT_BRANCH_MERGE_CONFLICT) self->conflict = true;
    }
    std::uint64_t me() { return reinterpret_cast<std::uint64_t>(this); }
    bool create() {
        DravRepositoryCreateArgs args{};
        args.repository_url = DravString{"bench", 5};
        return drav_repository_create(&globals, &args, me(), &callback) == 0;
    }
    bool stage_and_commit(const std::string& message) {
        DravString everything{path.data(), path.size()};
        DravFileStageArgs stage{};
        stage.paths = DravStringArray{&everything, 1};
        stage.scan = 1;
        if (drav_file_stage(&globals, &stage, me(), &callback) != 0) return false;
        return commit(message);
    }
    bool commit(const std::string& message) {
        DravRevisionCommitArgs commit{};
        commit.message = DravString{message.data(), message.size()};
        return drav_revision_commit(&globals, &commit, me(), &callback) == 0;
    }
    bool branch(const std::string& name) {
        DravBranchCreateArgs args{};
        args.branch = DravString{name.data(), name.size()};
        return drav_branch_create(&globals, &args, me(), &callback) == 0;
    }
    bool switch_to(const std::string& name) {
        DravBranchSwitchArgs args{};
        args.branch = DravString{name.data(), name.size()};
        return drav_branch_switch(&globals, &args, me(), &callback) == 0;
    }
    // The merge staged without its own commit, so that the commit call is timed as the user
    // makes it.
    bool merge_staged(const std::string& name) {
        DravBranchMergeStartArgs args{};
        args.branch = DravString{name.data(), name.size()};
        args.no_commit = 1;
        return drav_branch_merge_start(&globals, &args, me(), &callback) == 0 && !conflict;
    }
};

bool git_init(const fs::path& root) {
    return run({"git", "init", "-q", "-b", "main"}, root) == 0 &&
           run({"git", "config", "user.email", "bench@example.com"}, root) == 0 &&
           run({"git", "config", "user.name", "bench"}, root) == 0 && run({"git", "config", "gc.auto", "0"}, root) == 0;
}
bool git_commit(const fs::path& root, const std::string& message) {
    return run({"git", "add", "-A"}, root) == 0 && run({"git", "commit", "-q", "-m", message}, root) == 0;
}

// Both histories: the base, the merged branch's commit, then the current branch's commit, with
// the working tree standing on the current branch.
std::string prepare(Drav& drav, const fs::path& ours, const fs::path& theirs) {
    if (!drav.create()) return "create: " + drav.error;
    if (!git_init(theirs)) return "git init failed";
    write_side(ours, Side::Base);
    write_side(theirs, Side::Base);
    if (!drav.stage_and_commit("base")) return "base commit: " + drav.error;
    if (!git_commit(theirs, "base")) return "git base commit failed";

    if (!drav.branch("merged")) return "branch: " + drav.error;
    if (run({"git", "checkout", "-q", "-b", "merged"}, theirs) != 0) return "git checkout -b failed";
    write_side(ours, Side::Merged);
    write_side(theirs, Side::Merged);
    if (!drav.stage_and_commit("merged branch's edits")) return "merged branch's commit: " + drav.error;
    if (!git_commit(theirs, "merged branch's edits")) return "git commit failed";

    if (!drav.switch_to("main")) return "switch: " + drav.error;
    if (run({"git", "checkout", "-q", "main"}, theirs) != 0) return "git checkout failed";
    write_side(ours, Side::Current);
    write_side(theirs, Side::Current);
    if (!drav.stage_and_commit("current branch's edits")) return "current branch's commit: " + drav.error;
    if (!git_commit(theirs, "current branch's edits")) return "git commit failed";
    return {};
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Empty when every file of the merged trees agrees on both sides and holds both edits where
// its branches made them; otherwise the first difference.
std::string compare_trees(const fs::path& ours, const fs::path& theirs) {
    for (std::size_t i = 0; i < kFiles; ++i) {
        const fs::path relative = relative_of(i);
        const std::string expected = content(i, changes(i, Side::Merged), changes(i, Side::Current));
        const std::string mine = read_all(ours / relative);
        const std::string git = read_all(theirs / relative);
        if (mine != git) return relative.string() + " differs from git's merge";
        if (mine != expected) return relative.string() + " does not hold both branches' edits";
    }
    std::size_t ours_files = 0, git_files = 0;
    for (auto it = fs::recursive_directory_iterator(ours); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && it->path().filename().string().front() == '.') it.disable_recursion_pending();
        else if (it->is_regular_file()) ++ours_files;
    }
    for (auto it = fs::recursive_directory_iterator(theirs); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && it->path().filename() == ".git") it.disable_recursion_pending();
        else if (it->is_regular_file()) ++git_files;
    }
    if (ours_files != kFiles || git_files != kFiles) {
        return "the merged trees hold " + std::to_string(ours_files) + " and " + std::to_string(git_files) +
               " files instead of " + std::to_string(kFiles);
    }
    return {};
}

std::map<std::string, double> g_seconds;
bool g_compared = false;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processor time (user and system) this process has used so far, in seconds.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_MergeCall(benchmark::State& state) {
    const fs::path base = scratch() / "merge";
    const fs::path ours = base / "drav";
    const fs::path theirs = base / "git";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(base);
        fs::create_directories(ours);
        fs::create_directories(theirs);
        Drav drav(ours);
        if (const std::string failed = prepare(drav, ours, theirs); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            break;
        }
        state.ResumeTiming();
        const double cpu_start = cpu_seconds();
        auto start = Clock::now();
        const bool merged = drav.merge_staged("merged");
        const double merge_seconds = seconds_since(start);
        const bool committed = merged && drav.commit("merge");
        const double ours_seconds = seconds_since(start);
        const double ours_cpu = cpu_seconds() - cpu_start;
        start = Clock::now();
        const bool git_merged = run({"git", "merge", "-q", "--no-edit", "--no-stat", "merged"}, theirs) == 0;
        const double git_seconds = seconds_since(start);
        state.PauseTiming();
        if (!merged || !committed || !git_merged) {
            const std::string failed = !merged ? (drav.conflict ? "the merge left conflicts" : "merge: " + drav.error)
                                       : !committed ? "merge commit: " + drav.error
                                                    : "git merge failed";
            state.SkipWithError(failed.c_str());
            break;
        }
        if (!g_compared) {
            if (const std::string differs = compare_trees(ours, theirs); !differs.empty()) {
                state.SkipWithError(differs.c_str());
                break;
            }
            g_compared = true;
        }
        state.ResumeTiming();
        state.counters["drav_s"] = ours_seconds;
        state.counters["drav_merge_s"] = merge_seconds;
        state.counters["git_s"] = git_seconds;
        state.counters["drav_cpu_s"] = ours_cpu;
        g_seconds["drav"] = ours_seconds;
        g_seconds["drav merge"] = merge_seconds;
        g_seconds["git"] = git_seconds;
        g_seconds["drav cpu"] = ours_cpu;
    }
    fs::remove_all(base);
}

BENCHMARK(BM_MergeCall)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bench_support::Outcome outcome = bench_support::run_benchmarks();
    benchmark::Shutdown();
    if (g_seconds.count("drav") && g_seconds.count("git")) {
        std::printf("\nmerge of %zu+%zu own and %zu common files (%zu in all), drav.h merge + commit beside git merge"
                    " (wall seconds; ratio = drav / git):\n",
                    kOwn, kOwn, kCommon, kFiles);
        std::printf("  drav %8.3f s (merge %.3f s, commit %.3f s; processor %.3f s)  git %8.3f s  ratio %.2f  trees %s\n",
                    g_seconds["drav"], g_seconds["drav merge"], g_seconds["drav"] - g_seconds["drav merge"],
                    g_seconds["drav cpu"], g_seconds["git"], g_seconds["drav"] / g_seconds["git"],
                    g_compared ? "agree" : "not compared");
    }
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
    return outcome.exit_status();
}
