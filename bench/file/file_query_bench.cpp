// One file's history and the diff of one large text file through drav.h beside git on the same
// data, in the same run, by wall time:
//   - a chain of 10,000 revisions, each rewriting the same file: the file's whole history,
//     beside `git log --follow --oneline -- file`;
//   - a 10 MB text file with 1% of its lines changed in the working tree: the file diff against
//     the committed revision, beside `git diff -- file`.
// Both tools build the same data; git's chain is written with fast-import, ours through stage
// and commit calls (outside the timing). The summary prints our time as a ratio of git's.
// Goal: no slower than git.
//
// DRAV_FILE_BENCH_REVISIONS (10,000) and DRAV_FILE_BENCH_MB (10) change the shape;
// DRAV_BENCH_DIR the scratch folder (default the system's temporary folder);
// DRAV_BENCH_KEEP_DATA a folder where the data is built once and kept for later runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../support/outcome.h"
#include "../support/kept_data.h"
#include "../support/peer_process.h"
#include "drav.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench_support::env_size;
using bench_support::run;
const std::size_t kRevisions = env_size("DRAV_FILE_BENCH_REVISIONS", 10'000);
const std::size_t kMegabytes = env_size("DRAV_FILE_BENCH_MB", 10);

fs::path scratch() { return bench_support::scratch_dir("drav-file-bench"); }

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string version(std::size_t i) { return "version " + std::to_string(i) + " of the tracked file\n"; }

struct Drav {
    std::string path;
    drav_globals_t globals{};
    std::string error;
    std::size_t entries = 0, diffs = 0, diff_bytes = 0;
    explicit Drav(const fs::path& root) : path(root.string()) {
        globals.repository_path = DravString{path.data(), path.size()};
        globals.offline = 1;
    }
    static void callback(const DravEvent* event, std::uint64_t user_data) {
        auto* self = reinterpret_cast<Drav*>(user_data);
        if (event->kind == DRAV_EVENT_ERROR) self->error.assign(event->data.error.message.ptr, event->data.error.message.len);
        if (event->kind == DRAV_EVENT_FILE_HISTORY) ++self->entries;
        if (event->kind == DRAV_EVENT_FILE_DIFF) {
            ++self->diffs;
            self->diff_bytes += event->data.file_diff.diff.len;
        }
    }
    std::uint64_t me() { return reinterpret_cast<std::uint64_t>(this); }
    bool create() {
        DravRepositoryCreateArgs args{};
        args.repository_url = DravString{"bench", 5};
        return drav_repository_create(&globals, &args, me(), &callback) == 0;
    }
    bool stage_and_commit(const std::string& file, const std::string& message) {
        DravString one{file.data(), file.size()};
        DravFileStageArgs stage{};
        stage.paths = DravStringArray{&one, 1};
        stage.scan = 1;
        if (drav_file_stage(&globals, &stage, me(), &callback) != 0) return false;
        DravRevisionCommitArgs commit{};
        commit.message = DravString{message.data(), message.size()};
        return drav_revision_commit(&globals, &commit, me(), &callback) == 0;
    }
    bool history(const std::string& file) {
        entries = 0;
        DravFileHistoryArgs args{};
        args.path = DravString{file.data(), file.size()};
        args.length = static_cast<std::uint32_t>(kRevisions);
        args.depth = 1;
        return drav_file_history(&globals, &args, me(), &callback) == 0;
    }
    bool diff(const std::string& file) {
        diffs = diff_bytes = 0;
        DravString one{file.data(), file.size()};
        DravFileDiffArgs args{};
        args.paths = DravStringArray{&one, 1};
        args.context_lines = 3;
        return drav_file_diff(&globals, &args, me(), &callback) == 0;
    }
};

bool git_init(const fs::path& root) {
    return run({"git", "init", "-q"}, root) == 0 && run({"git", "config", "user.email", "bench@example.com"}, root) == 0 &&
           run({"git", "config", "user.name", "bench"}, root) == 0 && run({"git", "config", "gc.auto", "0"}, root) == 0;
}

std::map<std::string, double> g_seconds;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Where a data set is built: the kept folder when asked for, else the scratch folder.
fs::path data_folder(const std::string& name) {
    const auto kept = bench_support::kept_data_root();
    return kept ? *kept / ("file-" + name) : scratch() / name;
}

// The chain of `kRevisions` revisions of one file, in both tools.
bool build_history_data(const fs::path& base, Drav& drav, benchmark::State& state) {
    const fs::path ours = base / "drav", theirs = base / "git";
    fs::remove_all(base);
    fs::create_directories(ours);
    fs::create_directories(theirs);
    if (!drav.create() || !git_init(theirs)) {
        state.SkipWithError("could not set up the repositories");
        return false;
    }
    {
        std::ofstream out(base / "chain.fi", std::ios::binary);
        for (std::size_t i = 0; i < kRevisions; ++i) {
            const std::string content = version(i), message = "revision " + std::to_string(i);
            out << "commit refs/heads/main\ncommitter bench <bench@example.com> " << (1700000000 + i) << " +0000\n"
                << "data " << message.size() << "\n" << message << "\n"
                << "M 100644 inline tracked.txt\ndata " << content.size() << "\n" << content << "\n";
        }
    }
    if (run({"sh", "-c", "git fast-import --quiet < ../chain.fi && git checkout -q main"}, theirs) != 0) {
        state.SkipWithError("git fast-import failed");
        return false;
    }
    const std::string file = (ours / "tracked.txt").string();
    for (std::size_t i = 0; i < kRevisions; ++i) {
        write_file(file, version(i));
        if (!drav.stage_and_commit(file, "revision " + std::to_string(i))) {
            state.SkipWithError(("commit failed: " + drav.error).c_str());
            return false;
        }
    }
    return true;
}

void BM_FileHistory(benchmark::State& state) {
    const fs::path base = data_folder("history");
    const fs::path ours = base / "drav", theirs = base / "git";
    const bool kept = bench_support::kept_data_root().has_value();
    Drav drav(ours);
    if (!kept || !bench_support::kept_data_ready(base)) {
        if (!build_history_data(base, drav, state)) return;
        if (kept) bench_support::mark_kept_data_ready(base);
    }
    const std::string file = (ours / "tracked.txt").string();
    for (auto _ : state) {
        auto start = Clock::now();
        const bool listed = drav.history(file);
        const double ours_seconds = seconds_since(start);
        start = Clock::now();
        const bool git_listed = run({"git", "log", "--follow", "--oneline", "--", "tracked.txt"}, theirs) == 0;
        const double git_seconds = seconds_since(start);
        if (!listed || !git_listed) {
            state.SkipWithError(("history failed: " + drav.error).c_str());
            break;
        }
        state.counters["entries"] = static_cast<double>(drav.entries);
        state.counters["drav_s"] = ours_seconds;
        state.counters["git_s"] = git_seconds;
        g_seconds["history drav"] = ours_seconds;
        g_seconds["history git"] = git_seconds;
    }
    if (!kept) fs::remove_all(base);
}

// The committed 10 MB file and its working copy with 1% of the lines rewritten, in both tools.
bool build_diff_data(const fs::path& base, Drav& drav, benchmark::State& state) {
    const fs::path ours = base / "drav", theirs = base / "git";
    fs::remove_all(base);
    fs::create_directories(ours);
    fs::create_directories(theirs);
    if (!drav.create() || !git_init(theirs)) {
        state.SkipWithError("could not set up the repositories");
        return false;
    }
    // Lines of about 64 bytes up to the size asked for; then every hundredth line rewritten.
    std::vector<std::string> lines;
    std::size_t size = 0;
    for (std::size_t i = 0; size < kMegabytes * 1024 * 1024; ++i) {
        lines.push_back("line " + std::to_string(i) + " of the large text file, with some words to diff\n");
        size += lines.back().size();
    }
    auto join = [&] {
        std::string out;
        out.reserve(size + lines.size());
        for (const auto& l : lines) out += l;
        return out;
    };
    const std::string before = join();
    for (const fs::path& root : {ours, theirs}) write_file(root / "large.txt", before);
    if (!drav.stage_and_commit((ours / "large.txt").string(), "base") || run({"git", "add", "-A"}, theirs) != 0 ||
        run({"git", "commit", "-q", "-m", "base"}, theirs) != 0) {
        state.SkipWithError(("base commit failed: " + drav.error).c_str());
        return false;
    }
    for (std::size_t i = 0; i < lines.size(); i += 100) lines[i] = "changed line " + std::to_string(i) + "\n";
    const std::string after = join();
    for (const fs::path& root : {ours, theirs}) write_file(root / "large.txt", after);
    return true;
}

void BM_LargeTextDiff(benchmark::State& state) {
    const fs::path base = data_folder("diff");
    const fs::path ours = base / "drav", theirs = base / "git";
    const bool kept = bench_support::kept_data_root().has_value();
    Drav drav(ours);
    if (!kept || !bench_support::kept_data_ready(base)) {
        if (!build_diff_data(base, drav, state)) return;
        if (kept) bench_support::mark_kept_data_ready(base);
    }
    const std::string file = (ours / "large.txt").string();
    for (auto _ : state) {
        auto start = Clock::now();
        const bool compared = drav.diff(file);
        const double ours_seconds = seconds_since(start);
        start = Clock::now();
        const bool git_compared = run({"git", "diff", "--", "large.txt"}, theirs) <= 1;
        const double git_seconds = seconds_since(start);
        if (!compared || !git_compared || drav.diffs != 1) {
            state.SkipWithError(("diff failed: " + drav.error).c_str());
            break;
        }
        state.counters["diff_bytes"] = static_cast<double>(drav.diff_bytes);
        state.counters["drav_s"] = ours_seconds;
        state.counters["git_s"] = git_seconds;
        g_seconds["diff-10MB drav"] = ours_seconds;
        g_seconds["diff-10MB git"] = git_seconds;
    }
    if (!kept) fs::remove_all(base);
}

BENCHMARK(BM_FileHistory)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeTextDiff)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bench_support::Outcome outcome = bench_support::run_benchmarks();
    benchmark::Shutdown();
    std::printf("\nfile history and diff, drav.h beside git log --follow / git diff (wall seconds of the last "
                "iteration; ratio = drav / git):\n");
    for (const char* name : {"history", "diff-10MB"}) {
        const auto ours = g_seconds.find(std::string(name) + " drav");
        const auto git = g_seconds.find(std::string(name) + " git");
        if (ours == g_seconds.end() || git == g_seconds.end()) continue;
        std::printf("  %-10s drav %8.4f s  git %8.4f s  ratio %.2f\n", name, ours->second, git->second,
                    ours->second / git->second);
    }
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
    return outcome.exit_status();
}
