// Realizing a state into an empty working folder, beside `git switch` writing the same tree
// from an empty branch, in the same run and on the same data:
//   - 100,000 small files in 2,000 folders (goal: at least as fast as git),
//   - a tree of large random binaries, 4 GiB in 64 MiB files by default (goal: 3x faster).
// Each side's folder is emptied before every timed run (git by switching to an empty
// branch); the stores are warm. The summary prints our time as a ratio of git's.
//
// DRAV_REALIZE_BENCH_FILES changes the small-file count, DRAV_REALIZE_BENCH_BINARY_MIB and
// DRAV_REALIZE_BENCH_BINARY_FILE_MIB the binary tree; DRAV_BENCH_DIR the scratch folder
// (default: the system temporary folder, since the binary tree does not belong in memory);
// DRAV_REALIZE_BENCH_ROUNDS the timed runs of each case (default 3 small, 2 binary), more on
// a busy machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
#include "drav_base/runtime/runtime.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/repository/create.h"
#include "drav_revision/repository/open.h"
#include "drav_revision/stage/stage_paths.h"
#include "drav_storage/content_hash/hash.h"

namespace {

namespace fs = std::filesystem;
namespace rt = drav_base::runtime;
namespace iface = drav_revision::interface;
namespace repo = drav_revision::repository;
namespace fsr = drav_revision::fs;
using drav_revision::node::Node;
using drav_revision::node::NodeFlags;
using drav_revision::state::State;

using bench_support::env_size;
using bench_support::run;
const std::size_t kFiles = env_size("DRAV_REALIZE_BENCH_FILES", 100'000);
// Fixed, so DRAV_REALIZE_BENCH_FILES changes how full the folders are: the default 100,000 files
// make 50 a folder. Below 2,000 files, only as many folders as files are made.
const std::size_t kFolders = 2'000;
const std::size_t kBinaryMiB = env_size("DRAV_REALIZE_BENCH_BINARY_MIB", 4096);
// At least 1, because binary_tree divides the total by it.
const std::size_t kBinaryFileMiB = std::max<std::size_t>(1, env_size("DRAV_REALIZE_BENCH_BINARY_FILE_MIB", 64));

template <class T>
T in_call(std::shared_ptr<iface::ExecutionContext> context, rt::Task<T> task) {
    // Blocks the calling thread until the task has finished, with the context in place while it
    // runs. The coroutines below can therefore take a raw Tree pointer: the tree outlives the
    // call.
    return rt::block_on(rt::with_context(iface::context_ref(context), std::move(task)));
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Looks at the top level only: an entry called `keep` stays with all it holds, and every other
// entry goes with its whole subtree.
void empty_folder(const fs::path& root, const char* keep) {
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename() != keep) fs::remove_all(entry.path());
}

// One tree, twice: in a git repository (committed on branch "tree", with an empty branch to
// switch from) and in our repository (content stored, the state kept in memory).
struct Tree {
    fs::path base, ours, git;
    std::shared_ptr<iface::ExecutionContext> context;
    std::shared_ptr<repo::RepositoryContext> repository;
    std::shared_ptr<State> state;
    // Empty means success. The first failure stays here: later setup steps are skipped once it is
    // set, and timed() reports it instead of measuring a half-built tree.
    std::string error;

    // `files`: (relative path, bytes) pairs written into both folders.
    template <class Fill>
    Tree(const std::string& name, Fill fill) {
        const fs::path scratch = std::getenv("DRAV_BENCH_DIR") ? fs::path(std::getenv("DRAV_BENCH_DIR")) : fs::temp_directory_path();
        // The process id keeps two runs at the same time out of each other's folders, which
        // matters because the destructor removes the whole base folder.
        base = scratch / ("drav-realize-bench-" + name + "-" + std::to_string(getpid()));
        ours = base / "ours";
        git = base / "git";
        fs::create_directories(ours);
        fs::create_directories(git);
        drav_globals_t globals{};
        globals.offline = 1;
        context = iface::ExecutionContext::new_client(iface::Owned<drav_globals_t>(globals), drav_revision::relay::EventDispatcher());
        // open_repository sets `repository` and `state`, which add() needs, so it must come before
        // fill. It needs `context` itself, hence the line above.
        error = in_call(context, open_repository(this));
        if (!error.empty()) return;
        // After a failed add the filler still runs its loop to the end, but each further add
        // returns at once.
        fill([this](const std::string& relative, const std::string& bytes) { add(relative, bytes); });
        if (!error.empty()) return;
        if (run({"git", "init", "-q", "-b", "tree", "."}, git) != 0) error = "git init failed";
        if (error.empty() && run({"git", "add", "-A"}, git) != 0) error = "git add failed";
        // The identity goes with the command, so the commits do not depend on a git configuration
        // on the machine.
        const std::vector<std::string> ident = {"git", "-c", "user.name=bench", "-c", "user.email=bench@localhost"};
        auto with = [&](std::vector<std::string> tail) {
            std::vector<std::string> all = ident;
            all.insert(all.end(), tail.begin(), tail.end());
            return all;
        };
        if (error.empty() && run(with({"commit", "-q", "-m", "tree"}), git) != 0) error = "git commit failed";
        // Switching to an orphan branch takes the tracked files out of the working tree. The
        // branch exists only once it has a commit, so the empty commit below is what lets theirs()
        // switch back to it before each round. The constructor leaves git standing on "empty".
        if (error.empty() && run({"git", "switch", "-q", "--orphan", "empty"}, git) != 0) error = "git orphan failed";
        if (error.empty() && run(with({"commit", "-q", "--allow-empty", "-m", "empty"}), git) != 0) error = "git empty commit failed";
        // Runs last, once every node has been added. The state object stays in memory afterwards,
        // and realize() works from that object rather than reading it back.
        if (error.empty()) error = in_call(context, serialize(this));
    }
    ~Tree() {
        // Gives up this tree's hold on the repository before the folder under it is removed. The
        // error_code form of remove_all reports a failed removal without throwing, since an
        // exception leaving a destructor would end the program.
        repository.reset();
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    static rt::Task<std::string> open_repository(Tree* self) {
        repo::CreateRequest request;
        request.repository_path = self->ours;
        request.repository_url = "realize-bench";
        auto creating = repo::create_with_metadata(std::move(request));
        auto created = co_await std::move(creating);
        if (!created) co_return "create: " + created.error().message();
        auto token = co_await repo::RepositoryWriteToken::acquire(self->ours);
        auto opening = repo::load_and_connect_with_token(std::make_shared<repo::RepositoryWriteToken>(std::move(token)),
                                                         self->ours, repo::AccessMode::write);
        auto opened = co_await std::move(opening);
        if (!opened) co_return "open: " + opened.error().message();
        self->repository = opened.value();
        // Starts as an empty state, which store() fills node by node.
        self->state = State::make();
        co_return std::string();
    }

    // Node number of each folder added so far, by its path. The empty path stands for the root,
    // node 0, so a file without a folder needs no special case. The initializer takes effect
    // before the constructor's body, although it is declared below it.
    std::map<std::string, std::uint32_t> folders{{"", 0}};

    // The git side gets an ordinary file. Our side gets the content written to the repository and
    // a node in the state, one blocking call per file.
    void add(const std::string& relative, const std::string& bytes) {
        if (!error.empty()) return;
        fs::create_directories((git / relative).parent_path());
        std::ofstream(git / relative, std::ios::binary) << bytes;
        error = in_call(context, store(this, relative, bytes));
    }

    // The strings are taken by value so that the coroutine owns them across its suspensions. Paths
    // may have one folder level at most, as both fillers keep to: the whole folder part becomes
    // the name of a single node under the root.
    static rt::Task<std::string> store(Tree* self, std::string relative, std::string bytes) {
        // "folder-7/file-7.txt" has its slash at 8, giving folder "folder-7" and name
        // "file-7.txt". Without a slash the folder is empty and the name is the whole path.
        const std::size_t slash = relative.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : relative.substr(0, slash);
        const std::string name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
        auto found = self->folders.find(folder);
        // The first file of a folder adds the folder's node; later ones find its number in the
        // map. Without this, each file would add its folder again.
        if (found == self->folders.end()) {
            Node dir;
            dir.name_hash = drav_storage::hash::hash_string(folder);
            auto adding = self->state->node_add(self->repository, 0, folder, dir);
            auto added = co_await std::move(adding);
            if (!added) co_return "add folder: " + added.error().message();
            found = self->folders.emplace(folder, added.value()).first;
        }
        Node file;
        file.flags = NodeFlags::File.bits();
        file.name_hash = drav_storage::hash::hash_string(name);
        file.size = bytes.size();
        auto writing = drav_revision::immutable::write_with_tracker(
            self->repository, drav_storage::SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())),
            drav_revision::stage::new_file_id(), drav_revision::immutable::write_options_from_repository(*self->repository),
            nullptr);
        auto written = co_await std::move(writing);
        if (!written) co_return "store: " + written.error().message();
        // The node needs the address the write returned, so the content is written before the node
        // is added.
        file.address = written.value().first;
        auto adding = self->state->node_add(self->repository, found->second, name, file);
        auto added = co_await std::move(adding);
        if (!added) co_return "add file: " + added.error().message();
        co_return std::string();
    }

    static rt::Task<std::string> serialize(Tree* self) {
        auto writing = self->state->serialize(self->repository);
        auto written = co_await std::move(writing);
        if (!written) co_return "serialize: " + written.error().message();
        auto flushing = self->repository->flush(false);
        co_await std::move(flushing);
        co_return std::string();
    }

    std::string realize() {
        return in_call(context, [](Tree* self) -> rt::Task<std::string> {
            auto operation = fsr::begin_working_copy_operation(self->repository);
            // The starting point is a new empty state, so the step to `state` covers the complete
            // tree. That matches the disk only if the folder has been emptied first, which ours()
            // does before each round.
            auto realizing = fsr::realize_state(self->repository, operation, State::make(), self->state, fsr::SyncOptions{});
            auto realized = co_await std::move(realizing);
            co_return realized ? std::string() : realized.error().message();
        }(this));
    }
};

// Made on first use; main removes them (and their scratch folders, gigabytes for the binary
// tree) once the benchmarks are done.
Tree* g_small = nullptr;
// Both stay null when a filter leaves their benchmarks out, and deleting null in main does
// nothing.
Tree* g_binary = nullptr;

Tree& small_tree() {
    // Built once, on the first call, and shared by both sides' benchmarks. The call is an argument
    // of ours() or theirs(), so the building ends before the timed loop begins. A tree whose setup
    // failed is kept too, and both benchmarks then skip with its error.
    static Tree* tree = g_small = new Tree("small", [](auto add) {
        // Neighbouring numbers land in different folders: file 2001 goes to folder-1, beside file
        // 1. The number in the text makes every file's content different, so no two files can
        // share one stored copy.
        for (std::size_t i = 0; i < kFiles; ++i)
            add("folder-" + std::to_string(i % kFolders) + "/file-" + std::to_string(i) + ".txt",
                std::string(64, 'a') + " content of file " + std::to_string(i) + "\n");
    });
    return *tree;
}

Tree& binary_tree() {
    static Tree* tree = g_binary = new Tree("binary", [](auto add) {
        // The fixed seed gives the same bytes in every run. One generator runs on through all the
        // files, so they differ from each other, and random bytes leave compression nothing to
        // gain.
        std::mt19937_64 random(42);
        // The division rounds down: 4096 / 64 makes 64 files, eight in each of the eight folders,
        // while a total of 100 makes one file of 64 MiB.
        const std::size_t count = std::max<std::size_t>(1, kBinaryMiB / kBinaryFileMiB);
        for (std::size_t i = 0; i < count; ++i) {
            std::string bytes(kBinaryFileMiB << 20, '\0');
            // Fills eight bytes at a time. The size is a whole number of MiB, so no tail is left
            // over.
            for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
                const std::uint64_t word = random();
                std::memcpy(bytes.data() + at, &word, 8);
            }
            add("assets-" + std::to_string(i % 8) + "/blob-" + std::to_string(i) + ".bin", bytes);
        }
    });
    return *tree;
}

// Mean milliseconds by case, such as "ours small". A key appears only when all rounds of its case
// succeeded, which main relies on to leave out unmeasured cases.
std::map<std::string, double> ms;

// Times `body` after `prepare` empties the folder, over the benchmark's iterations.
template <class Prepare, class Body>
void timed(benchmark::State& bench, Tree& tree, const std::string& key, Prepare prepare, Body body) {
    if (!tree.error.empty()) return bench.SkipWithError(tree.error.c_str());
    double total = 0;
    std::size_t runs = 0;
    for (auto _ : bench) {
        // Emptying the folder is kept out of the framework's time as well as out of `total`, which
        // covers the body alone.
        bench.PauseTiming();
        if (std::string failed = prepare(); !failed.empty()) return bench.SkipWithError(failed.c_str());
        bench.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const std::string failed = body();
        total += elapsed_ms(start);
        ++runs;
        if (!failed.empty()) return bench.SkipWithError(failed.c_str());
    }
    // `runs` is at least 1 here, because the round counts below are.
    ms[key] = total / static_cast<double>(runs);
    bench.counters["ms"] = ms[key];
}

void ours(benchmark::State& bench, Tree& tree, const std::string& key) {
    // The ".drav" folder has to survive the emptying, since it belongs to the repository that
    // realize() reads from.
    timed(bench, tree, key, [&] { empty_folder(tree.ours, ".drav"); return std::string(); },
          [&] { return tree.realize(); });
}
void theirs(benchmark::State& bench, Tree& tree, const std::string& key) {
    // Switching to "empty" makes git delete the tree's files, and switching back writes them
    // again. The timed part includes starting the git process.
    timed(bench, tree, key,
          [&] { return run({"git", "switch", "-q", "empty"}, tree.git) == 0 ? std::string() : "git switch empty failed"; },
          [&] { return run({"git", "switch", "-q", "tree"}, tree.git) == 0 ? std::string() : "git switch failed"; });
}

void BM_RealizeSmallFiles(benchmark::State& bench) { ours(bench, small_tree(), "ours small"); }
void BM_GitSwitchSmallFiles(benchmark::State& bench) { theirs(bench, small_tree(), "git small"); }
void BM_RealizeBinaries(benchmark::State& bench) { ours(bench, binary_tree(), "ours binary"); }
void BM_GitSwitchBinaries(benchmark::State& bench) { theirs(bench, binary_tree(), "git binary"); }

// These must stand above the BENCHMARK lines: registration happens during static initialization,
// which runs from top to bottom, and reads them. The lower bound of 1 keeps a setting of 0 from
// asking for no iterations.
const std::size_t kSmallRounds = std::max<std::size_t>(1, env_size("DRAV_REALIZE_BENCH_ROUNDS", 3));
const std::size_t kBinaryRounds = std::max<std::size_t>(1, env_size("DRAV_REALIZE_BENCH_ROUNDS", 2));

// Wall time, because git works in a process of its own, whose processor time would not show in
// this one's.
BENCHMARK(BM_RealizeSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(kSmallRounds)->UseRealTime();
BENCHMARK(BM_GitSwitchSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(kSmallRounds)->UseRealTime();
BENCHMARK(BM_RealizeBinaries)->Unit(benchmark::kMillisecond)->Iterations(kBinaryRounds)->UseRealTime();
BENCHMARK(BM_GitSwitchBinaries)->Unit(benchmark::kMillisecond)->Iterations(kBinaryRounds)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bench_support::Outcome outcome = bench_support::run_benchmarks();
    benchmark::Shutdown();
    // A line, with its verdict, only for a case whose two sides were both measured.
    auto line = [&](const std::string& what, const std::string& kind, double goal) {
        const std::string ours = "ours " + kind, git = "git " + kind;
        // count() comes first because operator[] would insert a missing key as 0. The last test
        // keeps the division below from a zero.
        if (!ms.count(ours) || !ms.count(git) || ms[git] <= 0) return;
        // Below 1 means ours is faster: 300 ms against git's 1,000 ms gives 0.30, which meets the
        // binary goal of 0.33.
        const double ratio = ms[ours] / ms[git];
        std::printf("  %-18s %9.1f ms   git %9.1f ms   ratio %5.2f   goal <= %g: %s\n", what.c_str(), ms[ours], ms[git], ratio,
                    goal, ratio <= goal ? "met" : "missed");
    };
    std::printf("realizing into an empty folder, beside git switch from an empty branch:\n");
    line(std::to_string(kFiles) + " small files:", "small", 1);
    line(std::to_string(kBinaryMiB) + " MiB binaries:", "binary", 0.33);
    // The function statics are plain pointers, so nothing runs these destructors at exit; without
    // the deletes the scratch folders would stay on disk.
    delete g_small;
    delete g_binary;
    return outcome.exit_status();
}
