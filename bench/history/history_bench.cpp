// Revision history and revision diff through drav.h beside git on the same histories, in the
// same run, by wall time:
//   - a chain of 10,000 revisions, each changing one file: the first page of history (100
//     entries) and the whole chain, beside `git log --oneline -100` and `git log --oneline`;
//   - a tree of 100,000 small files and a second revision rewriting 1% of them: the diff of
//     the two revisions, beside `git diff --stat HEAD~1 HEAD`.
// Both tools build the same histories; git's chain is written with fast-import, ours through
// stage and commit calls (outside the timing). The summary prints our median time over the
// iterations as a ratio of git's. Goal: no slower than git.
//
// DRAV_HISTORY_BENCH_REVISIONS (10,000) and DRAV_HISTORY_BENCH_FILES (100,000) change the
// shape; DRAV_BENCH_DIR the scratch folder (default the system's temporary folder);
// DRAV_BENCH_KEEP_DATA a folder where the histories are built once and kept for later runs.
#include <benchmark/benchmark.h>

#include <algorithm>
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
// Both sizes are read from the environment during static initialisation, before main runs, so they
// stay fixed for the whole run and the two tools always build the same shape.
const std::size_t kRevisions = env_size("DRAV_HISTORY_BENCH_REVISIONS", 10'000);
const std::size_t kFiles = env_size("DRAV_HISTORY_BENCH_FILES", 100'000);

// Used when a data set is built, and again by main to delete the folder, so it has to give the
// same path throughout a run.
fs::path scratch() { return bench_support::scratch_dir("drav-history-bench"); }

// Creates missing parent folders and truncates, so it serves first writes and rewrites alike. The
// stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before a stage call or git reads it.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The number makes contents distinct and the tag marks the version. For i = 7 the result is 67
// bytes: 48 tag characters, 17 of text, one digit and the newline. Tags 'a' and 'b' give equal
// lengths for the same i, so a rewritten file keeps its size and differs only in content.
std::string small_content(std::size_t i, char tag) {
    return std::string(48, tag) + " content of file " + std::to_string(i) + "\n";
}

// One repository driven through the C interface. globals points into path, and every call passes
// the object's own address as user data, so an instance must stay where it was constructed: a
// copy's globals would still point at the first object's string.
struct Drav {
    std::string path;
    drav_globals_t globals{};
    std::string error;
    std::size_t entries = 0, changes = 0;
    explicit Drav(const fs::path& root) : path(root.string()) {
        globals.repository_path = DravString{path.data(), path.size()};
        globals.offline = 1;
    }
    // The C interface takes a plain function pointer, so this is static and gets its object back
    // from the number that me() produced. Messages come as pointer and length and are copied into
    // error, where a later error event replaces them. Nothing clears error between calls; history
    // and diff reset only their own counters.
    static void callback(const DravEvent* event, std::uint64_t user_data) {
        auto* self = reinterpret_cast<Drav*>(user_data);
        if (event->kind == DRAV_EVENT_ERROR) self->error.assign(event->data.error.message.ptr, event->data.error.message.len);
        if (event->kind == DRAV_EVENT_REVISION_HISTORY_ENTRY) ++self->entries;
        if (event->kind == DRAV_EVENT_REVISION_DIFF_FILE) ++self->changes;
    }
    std::uint64_t me() { return reinterpret_cast<std::uint64_t>(this); }
    bool create() {
        DravRepositoryCreateArgs args{};
        args.repository_url = DravString{"bench", 5};
        return drav_repository_create(&globals, &args, me(), &callback) == 0;
    }
    // Stages, then commits, and stops at the first failure, so a failed stage is never followed by
    // a commit. The DravString entries are views into paths and message, and list holds the array
    // itself, so all three have to live until the calls return.
    bool stage_and_commit(const std::vector<std::string>& paths, bool scan, const std::string& message) {
        std::vector<DravString> list;
        for (const auto& p : paths) list.push_back(DravString{p.data(), p.size()});
        DravFileStageArgs stage{};
        stage.paths = DravStringArray{list.data(), list.size()};
        stage.scan = scan;
        if (drav_file_stage(&globals, &stage, me(), &callback) != 0) return false;
        DravRevisionCommitArgs commit{};
        commit.message = DravString{message.data(), message.size()};
        return drav_revision_commit(&globals, &commit, me(), &callback) == 0;
    }
    // The counter is reset first, so entries afterwards holds the count of this call alone, not a
    // sum over the iterations.
    bool history(std::uint32_t length) {
        entries = 0;
        DravRevisionHistoryArgs args{};
        args.length = length;
        return drav_revision_history(&globals, &args, me(), &callback) == 0;
    }
    bool diff(const std::string& from, const std::string& to) {
        changes = 0;
        DravRevisionDiffArgs args{};
        args.revision_source = DravString{from.data(), from.size()};
        args.revision_target = DravString{to.data(), to.size()};
        return drav_revision_diff(&globals, &args, me(), &callback) == 0;
    }
};

bool git_init(const fs::path& root) {
    // The identity is set in the repository so that commits work on a machine without a global git
    // configuration. gc.auto 0 turns off automatic garbage collection, which could otherwise
    // repack objects during the run and disturb the timings.
    return run({"git", "init", "-q"}, root) == 0 && run({"git", "config", "user.email", "bench@example.com"}, root) == 0 &&
           run({"git", "config", "user.name", "bench"}, root) == 0 && run({"git", "config", "gc.auto", "0"}, root) == 0;
}

// Git's chain of `kRevisions` commits, each rewriting one file, through fast-import.
bool git_chain(const fs::path& root) {
    const fs::path stream = root.parent_path() / "chain.fi";
    {
        // The enclosing block closes the stream file, flushing it, before fast-import reads it
        // below.
        std::ofstream out(stream, std::ios::binary);
        for (std::size_t i = 0; i < kRevisions; ++i) {
            const std::string content = small_content(i, 'a');
            const std::string message = "revision " + std::to_string(i);
            // With no "from" line, fast-import takes the branch's current tip as the parent, which
            // makes the commits one chain. Committer times rise by a second per commit, so date
            // order agrees with chain order. Each "data" count must equal the exact byte length
            // that follows, hence size() of the very string written.
            out << "commit refs/heads/main\ncommitter bench <bench@example.com> " << (1700000000 + i) << " +0000\n"
                << "data " << message.size() << "\n" << message << "\n";
            // A hundred file names are reused in turn: revision 250 rewrites file-50.txt. Its
            // content carries the number 250, so it differs from what revision 150 left there and
            // each commit holds a real change.
            out << "M 100644 inline file-" << (i % 100) << ".txt\ndata " << content.size() << "\n" << content << "\n";
        }
    }
    // fast-import writes objects and the branch but no working tree; the checkout fills that in.
    // The shell is there for the input redirection.
    const std::string command = "git fast-import --quiet < '" + stream.string() + "' && git checkout -q main";
    return run({"sh", "-c", command}, root) == 0;
}

// Every iteration's wall seconds by "<measure> <tool>"; the summary gives their medians, as a
// single iteration of a call of a few milliseconds swings by a factor of two on a loaded machine.
std::map<std::string, std::vector<double>> g_seconds;

// Takes a copy because it sorts. {3, 1, 2} gives 2 and {4, 1, 3, 2} gives 2.5. The list must not
// be empty, which holds for those in g_seconds, as an entry appears there only when a time is
// pushed.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Where a data set is built: the kept folder when asked for, else the scratch folder.
fs::path data_folder(const std::string& name) {
    const auto kept = bench_support::kept_data_root();
    return kept ? *kept / ("history-" + name) : scratch() / name;
}

// Builds or reopens the chain in its constructor. When ready is false, error says which step
// failed, and the benchmarks report it instead of measuring.
struct Chain {
    fs::path base = data_folder("chain");
    std::unique_ptr<Drav> drav;
    bool ready = false;
    std::string error;
    Chain() {
        if (bench_support::kept_data_ready(base)) {
            drav = std::make_unique<Drav>(base / "drav");
            ready = true;
            return;
        }
        // Without the ready mark the folder may hold a build that was cut short, so it is cleared
        // and both repositories start from nothing.
        fs::remove_all(base);
        fs::create_directories(base / "drav");
        fs::create_directories(base / "git");
        drav = std::make_unique<Drav>(base / "drav");
        if (!drav->create() || !git_init(base / "git") || !git_chain(base / "git")) {
            error = "could not set up the repositories: " + drav->error;
            return;
        }
        // Same file names, contents and messages as in git_chain, so both tools list the same
        // history.
        for (std::size_t i = 0; i < kRevisions; ++i) {
            const fs::path file = base / "drav" / ("file-" + std::to_string(i % 100) + ".txt");
            write_file(file, small_content(i, 'a'));
            if (!drav->stage_and_commit({file.string()}, true, "revision " + std::to_string(i))) {
                error = "commit failed: " + drav->error;
                return;
            }
        }
        // Marked only after the last commit, so an interrupted build is never taken for a finished
        // one.
        if (bench_support::kept_data_root()) bench_support::mark_kept_data_ready(base);
        ready = true;
    }
};

// Built on first use and shared by both history benchmarks, so the commits are made once and
// before either timed loop. A failed build is kept as well, and both then skip with the same
// error.
Chain& chain() {
    static Chain built;
    return built;
}

// A length of 0 asks for the whole chain: our call then gets kRevisions as its length, while git
// gets no limit. A length of 100 becomes "-100" for git.
void measure_history(benchmark::State& state, const std::string& name, std::uint32_t length) {
    Chain& c = chain();
    if (!c.ready) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    const std::string git_length = length == 0 ? std::string() : std::to_string(length);
    for (auto _ : state) {
        // Both tools run back to back in each iteration, so load on the machine falls on both. The
        // time the framework reports covers the pair; the separate times are in the counters and
        // g_seconds.
        auto start = Clock::now();
        const bool listed = c.drav->history(length == 0 ? static_cast<std::uint32_t>(kRevisions) : length);
        const double ours = seconds_since(start);
        std::vector<std::string> git = {"git", "log", "--oneline"};
        if (length != 0) git.push_back("-" + git_length);
        start = Clock::now();
        const bool git_listed = run(git, c.base / "git") == 0;
        const double theirs = seconds_since(start);
        if (!listed || !git_listed) {
            state.SkipWithError(("history failed: " + c.drav->error).c_str());
            break;
        }
        // Counters are overwritten in each pass and end up showing the last iteration; g_seconds
        // keeps all of them for the medians.
        state.counters["entries"] = static_cast<double>(c.drav->entries);
        state.counters["drav_s"] = ours;
        state.counters["git_s"] = theirs;
        g_seconds[name + " drav"].push_back(ours);
        g_seconds[name + " git"].push_back(theirs);
    }
}

void BM_HistoryFirstPage(benchmark::State& state) { measure_history(state, "history-page", 100); }
void BM_HistoryWhole(benchmark::State& state) { measure_history(state, "history-all", 0); }

// The tree of `kFiles` files and the revision rewriting 1% of them, in both tools.
bool build_diff_data(const fs::path& ours, const fs::path& theirs, Drav& drav, benchmark::State& state) {
    if (!drav.create() || !git_init(theirs)) {
        state.SkipWithError("could not set up the repositories");
        return false;
    }
    for (const fs::path& root : {ours, theirs}) {
        // Files are spread over 1,000 folders by remainder: file 12345 goes to folder-345. With
        // 100,000 files each folder holds 100.
        for (std::size_t i = 0; i < kFiles; ++i)
            write_file(root / ("folder-" + std::to_string(i % 1000)) / ("file-" + std::to_string(i) + ".txt"),
                       small_content(i, 'a'));
    }
    auto commit_both = [&](const std::string& message) {
        return drav.stage_and_commit({ours.string()}, true, message) && run({"git", "add", "-A"}, theirs) == 0 &&
               run({"git", "commit", "-q", "-m", message}, theirs) == 0;
    };
    if (!commit_both("base")) {
        state.SkipWithError(("base commit failed: " + drav.error).c_str());
        return false;
    }
    for (const fs::path& root : {ours, theirs}) {
        // Every hundredth file is rewritten. Because 100 divides 1,000, these fall only in
        // folder-0, folder-100 up to folder-900: with the default size, 1,000 changes that fill
        // ten folders completely and leave the other 990 untouched.
        for (std::size_t i = 0; i < kFiles; i += 100)
            write_file(root / ("folder-" + std::to_string(i % 1000)) / ("file-" + std::to_string(i) + ".txt"),
                       small_content(i, 'b'));
    }
    if (!commit_both("one percent")) {
        state.SkipWithError(("second commit failed: " + drav.error).c_str());
        return false;
    }
    return true;
}

void BM_DiffOnePercent(benchmark::State& state) {
    const fs::path base = data_folder("diff");
    const fs::path ours = base / "drav", theirs = base / "git";
    const bool kept = bench_support::kept_data_root().has_value();
    Drav drav(ours);
    // A kept data set is reused only with its ready mark; in every other case both trees are built
    // afresh, outside the timed loop.
    if (!kept || !bench_support::kept_data_ready(base)) {
        fs::remove_all(base);
        fs::create_directories(ours);
        fs::create_directories(theirs);
        if (!build_diff_data(ours, theirs, drav, state)) return;
        if (kept) bench_support::mark_kept_data_ready(base);
    }
    for (auto _ : state) {
        auto start = Clock::now();
        // The build makes two commits, base and rewrite, which are HEAD~1 and HEAD on git's side.
        const bool compared = drav.diff("@1", "@2");
        const double ours_seconds = seconds_since(start);
        start = Clock::now();
        const bool git_compared = run({"git", "diff", "--stat", "HEAD~1", "HEAD"}, theirs) == 0;
        const double git_seconds = seconds_since(start);
        if (!compared || !git_compared) {
            state.SkipWithError(("diff failed: " + drav.error).c_str());
            break;
        }
        state.counters["changes"] = static_cast<double>(drav.changes);
        state.counters["drav_s"] = ours_seconds;
        state.counters["git_s"] = git_seconds;
        g_seconds["diff-1% drav"].push_back(ours_seconds);
        g_seconds["diff-1% git"].push_back(git_seconds);
    }
    if (!kept) fs::remove_all(base);
}

// Fixed iteration counts keep the framework from calling a function again to find a count, which
// would rebuild the diff data when it is not kept. All three counts are odd, so each median is a
// time that was measured.
BENCHMARK(BM_HistoryFirstPage)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryWhole)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffOnePercent)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bench_support::Outcome outcome = bench_support::run_benchmarks();
    benchmark::Shutdown();
    std::printf("\nhistory and diff, drav.h beside git log --oneline / git diff --stat (median wall seconds of the "
                "iterations; ratio = drav / git):\n");
    for (const char* name : {"history-page", "history-all", "diff-1%"}) {
        const auto ours = g_seconds.find(std::string(name) + " drav");
        const auto git = g_seconds.find(std::string(name) + " git");
        // A measure has no entry when a filter left it out or its first iteration failed; its line
        // is then dropped. The names here must match those given to g_seconds.
        if (ours == g_seconds.end() || git == g_seconds.end()) continue;
        const double ours_median = median(ours->second), git_median = median(git->second);
        std::printf("  %-13s drav %8.4f s  git %8.4f s  ratio %.2f\n", name, ours_median, git_median,
                    ours_median / git_median);
    }
    std::error_code ignored;
    // The error_code overload does not throw on a file system error, so a failed clean-up leaves
    // the exit status to the benchmarks.
    fs::remove_all(scratch(), ignored);
    return outcome.exit_status();
}
