// Repository status on a generated working tree of 100,000 files in 2,000 folders, beside
// `git status --porcelain` on the same tree committed in a git repository, in the same run:
// with nothing changed, and with 1% of the files rewritten (same size, new content and time).
// Both run warm: the tree was read once before any run is timed. The summary prints our time
// as a ratio of git's.
//
// Goals: no slower than git with nothing changed, at most 2x git with 1% changed.
//
// DRAV_STATUS_BENCH_FILES and DRAV_STATUS_BENCH_FOLDERS change the shape (1,000,000 files is
// the run by hand); DRAV_BENCH_DIR the scratch folder (default /dev/shm).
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
#include <string>
#include <vector>

#include "../support/outcome.h"
#include "../support/peer_process.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/immutable/hash_file.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/repository/create.h"
#include "drav_revision/repository/open.h"
#include "drav_revision/repository/status.h"
#include "drav_storage/content_hash/hash.h"

namespace {

namespace fs = std::filesystem;
namespace rt = drav_base::runtime;
namespace iface = drav_revision::interface;
namespace repo = drav_revision::repository;
using drav_revision::node::Node;
using drav_revision::node::NodeFlags;
using drav_revision::state::State;

using bench_support::env_size;
using bench_support::run;
const std::size_t kFiles = env_size("DRAV_STATUS_BENCH_FILES", 100'000);
const std::size_t kFolders = env_size("DRAV_STATUS_BENCH_FOLDERS", 2'000);

fs::path scratch() {
    const fs::path base = std::getenv("DRAV_BENCH_DIR") ? fs::path(std::getenv("DRAV_BENCH_DIR"))
                          : fs::exists("/dev/shm")     ? fs::path("/dev/shm")
                                                       : fs::temp_directory_path();
    return base / ("drav-status-bench-" + std::to_string(getpid()));
}
fs::path file_path(const fs::path& root, std::size_t i) {
    return root / ("folder-" + std::to_string(i % kFolders)) / ("file-" + std::to_string(i) + ".txt");
}
std::string content(std::size_t i, char tag) {
    return std::string(64, tag) + " content of file " + std::to_string(i) + "\n";
}

template <class T>
T in_call(std::shared_ptr<iface::ExecutionContext> context, rt::Task<T> task) {
    return rt::block_on(rt::with_context(iface::context_ref(context), std::move(task)));
}

// The tree, its git repository and our repository with the tree as its current state.
struct Setup {
    fs::path root;
    std::shared_ptr<iface::ExecutionContext> context;
    std::shared_ptr<repo::RepositoryContext> repository;
    std::string error;
    std::map<std::string, double> ms;

    Setup() : root(scratch()) {
        drav_globals_t globals{};
        globals.offline = 1;  // a repository of this machine alone: no remote to reach
        context = iface::ExecutionContext::new_client(iface::Owned<drav_globals_t>(globals), drav_revision::relay::EventDispatcher());
        for (std::size_t f = 0; f < kFolders; ++f) fs::create_directories(root / ("folder-" + std::to_string(f)));
        for (std::size_t i = 0; i < kFiles; ++i) std::ofstream(file_path(root, i), std::ios::binary) << content(i, 'a');
        // git keeps its objects outside the tree, as our store is outside git's view: neither
        // tool then walks the other's hundred thousand objects as untracked files.
        if (run({"git", "init", "-q", "--separate-git-dir", git_dir().string(), "."}, root) != 0) error = "git init failed";
        std::ofstream(git_dir() / "info" / "exclude", std::ios::app) << ".drav\n";
        if (error.empty() && run({"git", "add", "-A"}, root) != 0) error = "git add failed";
        if (error.empty() &&
            run({"git", "-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit", "-q", "-m", "tree"}, root) != 0)
            error = "git commit failed";
        if (error.empty()) error = in_call(context, make_repository(this));
    }
    ~Setup() {
        repository.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
        fs::remove_all(git_dir(), ignored);
    }
    fs::path git_dir() const { return fs::path(root.string() + "-git"); }

    static rt::Task<std::string> make_repository(Setup* self) {
        repo::CreateRequest request;
        request.repository_path = self->root;
        request.repository_url = "status-bench";
        auto creating = repo::create_with_metadata(std::move(request));
        auto created = co_await std::move(creating);
        if (!created) co_return "create: " + created.error().message();
        auto token = co_await repo::RepositoryWriteToken::acquire(self->root);
        auto opening = repo::load_and_connect_with_token(std::make_shared<repo::RepositoryWriteToken>(std::move(token)),
                                                         self->root, repo::AccessMode::write);
        auto opened = co_await std::move(opening);
        if (!opened) co_return "open: " + opened.error().message();
        self->repository = opened.value();
        // The committed tree: one node per folder and file, each file with its content hash.
        auto state = State::make();
        std::vector<std::uint32_t> folders(kFolders);
        for (std::size_t f = 0; f < kFolders; ++f) {
            const std::string name = "folder-" + std::to_string(f);
            Node dir;
            dir.name_hash = drav_storage::hash::hash_string(name);
            auto adding = state->node_add(self->repository, 0, name, dir);
            auto added = co_await std::move(adding);
            if (!added) co_return "add folder: " + added.error().message();
            folders[f] = added.value();
        }
        for (std::size_t i = 0; i < kFiles; ++i) {
            const fs::path path = file_path(self->root, i);
            const std::string name = path.filename().string();
            auto hashing = drav_revision::immutable::hash_file(std::nullopt, self->repository, path, std::nullopt);
            auto hash = co_await std::move(hashing);
            if (!hash) co_return "hash: " + hash.error().message();
            Node file;
            file.flags = NodeFlags::File.bits();
            file.name_hash = drav_storage::hash::hash_string(name);
            file.size = fs::file_size(path);
            file.address.hash = hash.value();
            auto adding = state->node_add(self->repository, folders[i % kFolders], name, file);
            auto added = co_await std::move(adding);
            if (!added) co_return "add file: " + added.error().message();
        }
        auto writing = state->serialize(self->repository);
        auto written = co_await std::move(writing);
        if (!written) co_return "serialize: " + written.error().message();
        auto storing = drav_revision::anchor::store_current_anchor(*self->repository->working_copy(), written.value());
        auto stored = co_await std::move(storing);
        if (!stored) co_return "anchor: " + stored.error().message();
        co_return std::string();
    }

    std::string status() {
        return in_call(context, [](std::shared_ptr<repo::RepositoryContext> r) -> rt::Task<std::string> {
            repo::status::StatusFlags flags;
            flags.scan = true;
            auto running = repo::status::status(r, std::nullopt, flags);
            auto outcome = co_await std::move(running);
            co_return outcome ? std::string() : outcome.error().message();
        }(repository));
    }
    void touch_one_percent() {
        for (std::size_t i = 0; i < kFiles; i += 100) std::ofstream(file_path(root, i), std::ios::binary) << content(i, 'b');
    }
};

// Made on first use and removed at the end of main, with the scratch tree.
Setup* g_setup = nullptr;
Setup& setup() {
    if (!g_setup) g_setup = new Setup;
    return *g_setup;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Times `body` over the benchmark's iterations after one untimed warm run.
template <class Body>
void timed(benchmark::State& bench, const std::string& key, Body body) {
    Setup& s = setup();
    if (!s.error.empty()) return bench.SkipWithError(s.error.c_str());
    if (std::string warm = body(); !warm.empty()) return bench.SkipWithError(warm.c_str());
    double total = 0;
    std::size_t runs = 0;
    for (auto _ : bench) {
        const auto start = std::chrono::steady_clock::now();
        const std::string failed = body();
        total += elapsed_ms(start);
        ++runs;
        if (!failed.empty()) return bench.SkipWithError(failed.c_str());
    }
    s.ms[key] = total / static_cast<double>(runs);
    bench.counters["ms"] = s.ms[key];
}

std::string git_status() {
    return run({"git", "status", "--porcelain"}, setup().root) == 0 ? std::string() : "git status failed";
}

void BM_StatusClean(benchmark::State& bench) { timed(bench, "ours clean", [] { return setup().status(); }); }
void BM_GitStatusClean(benchmark::State& bench) { timed(bench, "git clean", git_status); }
void BM_StatusTouched(benchmark::State& bench) {
    setup().touch_one_percent();
    timed(bench, "ours touched", [] { return setup().status(); });
}
void BM_GitStatusTouched(benchmark::State& bench) { timed(bench, "git touched", git_status); }

BENCHMARK(BM_StatusClean)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_GitStatusClean)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_StatusTouched)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_GitStatusTouched)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bench_support::Outcome outcome = bench_support::run_benchmarks();
    benchmark::Shutdown();
    auto& ms = setup().ms;
    // A line, with its verdict, only for a case whose two sides were both measured.
    auto line = [&](const char* what, const std::string& kind, double goal) {
        const std::string ours = "ours " + kind, git = "git " + kind;
        if (!ms.count(ours) || !ms.count(git) || ms[git] <= 0) return;
        const double ratio = ms[ours] / ms[git];
        std::printf("  %-16s %8.1f ms   git %8.1f ms   ratio %5.2f   goal <= %g: %s\n", what, ms[ours], ms[git], ratio, goal,
                    ratio <= goal ? "met" : "missed");
    };
    std::printf("status of %zu files in %zu folders (warm):\n", kFiles, kFolders);
    line("nothing changed:", "clean", 1);
    line("1% changed:", "touched", 2);
    delete g_setup;
    return outcome.exit_status();
}
