// A revision state of 1,000,000 files in 10,000 folders: built node by node, written into a
// local immutable store, then opened and loaded (every block with its names) and walked, each
// step in nanoseconds per node; with the peak memory of the loaded state per node. Beside it,
// in the same run, git does the same with the same tree: `git update-index --index-info`
// (build), `git write-tree` (write) and `git ls-tree -r -t` (load), and the summary prints
// each step as a ratio of git's.
//
// Goals: loading under 150 ns per node, writing under 300 ns per node, at most 120 bytes of
// memory per loaded node.
//
// The build and the write run in a child process, so that the load is measured in a process
// that holds nothing else. DRAV_STATE_BENCH_FILES and DRAV_STATE_BENCH_FOLDERS change the
// shape; DRAV_BENCH_DIR the scratch folder (default /dev/shm).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/outcome.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/state/children.h"
#include "drav_revision/state/state.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/local/immutable_store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace rt = drav_base::runtime;
namespace iface = drav_revision::interface;
using drav_base::Hash;
using drav_revision::node::Node;
using drav_revision::node::NodeFlags;
using drav_revision::state::RepositoryRef;
using drav_revision::state::State;

std::size_t env_size(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}
const std::size_t kFiles = env_size("DRAV_STATE_BENCH_FILES", 1'000'000);
const std::size_t kFolders = env_size("DRAV_STATE_BENCH_FOLDERS", 10'000);
const std::size_t kNodes = 1 + kFolders + kFiles;

fs::path bench_dir() {
    if (const char* dir = std::getenv("DRAV_BENCH_DIR")) return dir;
    return fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}
fs::path scratch() { return bench_dir() / ("drav-state-bench-" + std::to_string(getpid())); }

std::string folder_name(std::size_t f) { return "folder-" + std::to_string(f); }
std::string file_name(std::size_t i) { return "file-" + std::to_string(i) + ".bin"; }

// A repository over a local immutable store: no remote, nothing uploaded.
class BenchRepository final : public drav_revision::state::StateRepository {
public:
    explicit BenchRepository(std::shared_ptr<drav_storage::ImmutableStore> store) : store_(std::move(store)) {}
    std::shared_ptr<drav_storage::ImmutableStore> immutable_store() const override { return store_; }
    drav_base::Context id() const override { return {}; }
    drav_revision::immutable::RepositoryRuntimeSettings runtime_settings() const override { return {}; }
    rt::Task<drav_base::Result<std::shared_ptr<drav_revision::immutable::RemoteConnection>, drav_storage::ProtocolError>>
    remote() override {
        co_return drav_base::Err(drav_storage::ProtocolError(drav_base::error::NoRemote{}));
    }
    rt::Task<RepositoryRef> to_link_context(drav_base::Context) override { co_return nullptr; }
    drav_revision::instance::WorkingCopy* working_copy() override { return nullptr; }

private:
    std::shared_ptr<drav_storage::ImmutableStore> store_;
};

template <class T>
T in_call(rt::Task<T> task) {
    return rt::block_on(rt::with_context(iface::context_ref(iface::ExecutionContext::make_default()), std::move(task)));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The processor time of the whole process (all threads, user and system) so far: on a busy
// machine it tells the work apart from the wait for a processor.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The peak anonymous resident memory of the process while it lives, sampled every 2 ms.
class PeakMemory {
public:
    PeakMemory() : base_(anon_kib()), peak_(base_) {
        thread_ = std::thread([this] {
            while (!stop_) {
                peak_ = std::max(peak_.load(), anon_kib());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~PeakMemory() { stop(); }
    void stop() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
            peak_ = std::max(peak_.load(), anon_kib());
        }
    }
    double peak_bytes() const { return static_cast<double>(peak_ - base_) * 1024.0; }
    static std::uint64_t anon_kib() {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("RssAnon:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10);
        return 0;
    }

private:
    std::uint64_t base_;
    std::atomic<std::uint64_t> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- the writer process ------------------------------------------------------------------

rt::Task<void> build(std::shared_ptr<State> state, RepositoryRef repository) {
    const std::size_t per_folder = (kFiles + kFolders - 1) / kFolders;
    std::size_t file = 0;
    for (std::size_t f = 0; f < kFolders; ++f) {
        const std::string folder = folder_name(f);
        Node dir;
        dir.name_hash = drav_storage::hash::hash_string(folder);
        auto making = state->node_add(repository, 0, folder, dir);
        auto made = co_await std::move(making);
        if (!made) throw std::runtime_error(made.error().message());
        for (std::size_t k = 0; k < per_folder && file < kFiles; ++k, ++file) {
            const std::string name = file_name(file);
            Node node;
            node.flags = NodeFlags::File.bits();
            node.name_hash = drav_storage::hash::hash_string(name);
            node.size = file;
            node.address.hash.bytes[0] = static_cast<std::uint8_t>(file);
            node.address.hash.bytes[1] = static_cast<std::uint8_t>(file >> 8);
            node.address.hash.bytes[2] = static_cast<std::uint8_t>(file >> 16);
            auto adding = state->node_add(repository, made.value(), name, node);
            auto added = co_await std::move(adding);
            if (!added) throw std::runtime_error(added.error().message());
        }
    }
}

// Builds and writes the state into the store folder; prints the two durations and the hash.
int run_writer(const fs::path& store_dir) {
    auto opened = drav_storage::local::create(store_dir, drav_storage::local::ImmutableStoreOptions{}, false);
    if (!opened) {
        std::fprintf(stderr, "cannot make the store: %s\n", opened.error().display().c_str());
        return 1;
    }
    auto repository = std::make_shared<BenchRepository>(std::move(opened).value());
    auto state = State::make();
    auto start = std::chrono::steady_clock::now();
    double cpu = cpu_seconds();
    in_call(build(state, repository));
    const double build_seconds = seconds_since(start);
    const double build_cpu = cpu_seconds() - cpu;
    start = std::chrono::steady_clock::now();
    cpu = cpu_seconds();
    auto written = in_call(state->serialize(repository));
    if (!written) {
        std::fprintf(stderr, "write failed: %s\n", written.error().message().c_str());
        return 1;
    }
    (void)repository->immutable_store()->flush(false);
    const double write_seconds = seconds_since(start);
    const double write_cpu = cpu_seconds() - cpu;
    std::printf("%.9f %.9f %.9f %.9f %s\n", build_seconds, write_seconds, build_cpu, write_cpu,
                written.value().to_string().c_str());
    return 0;
}

// ---- the measuring process ---------------------------------------------------------------

struct Figures {
    std::map<std::string, double> ns_per_node;
    double load_peak_bytes_per_node = 0;
    double loaded_heap_bytes_per_node = 0;
    double held_bytes_per_node = 0;
    double loaded_resident_bytes_per_node = 0;
};
Figures& figures() {
    static Figures f;
    return f;
}

// Runs a program with its output to a file (or /dev/null); the exit status.
int run(const std::vector<std::string>& args, const fs::path& cwd, const std::string& in = "",
        const std::string& out = "/dev/null", double* cpu = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (!in.empty()) posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (cpu)
        *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

rt::Task<std::size_t> load_all_blocks(std::shared_ptr<State> state, RepositoryRef repository) {
    auto reading = state->tree(repository);
    auto tree = co_await std::move(reading);
    if (!tree) throw std::runtime_error(tree.error().message());
    rt::JoinSet<drav_revision::state::StateResult<drav_revision::state::BlockRef>> loads;
    for (std::uint32_t b = 0; b < tree.value().block_count; ++b) loads.spawn(state->block_with_nametable(repository, b));
    std::size_t loaded = 0;
    while (auto finished = co_await loads.join_next()) {
        auto block = finished->get();
        if (!block) throw std::runtime_error(block.error().message());
        ++loaded;
    }
    co_return loaded;
}

// Every folder's children with their names, as a listing of the whole tree would read them.
rt::Task<std::size_t> walk(std::shared_ptr<State> state, RepositoryRef repository) {
    std::size_t seen = 0;
    std::vector<std::uint32_t> folders;
    {
        auto making = drav_revision::state::StateNodeChildrenWithNameIterator::make(state, repository, 0);
        auto it = std::move(co_await std::move(making)).value();
        while (true) {
            auto stepping = it.next();
            auto next = co_await std::move(stepping);
            if (!next || !next.value()) break;
            folders.push_back(std::get<0>(*next.value()));
            ++seen;
        }
    }
    for (const std::uint32_t folder : folders) {
        auto making = drav_revision::state::StateNodeChildrenWithNameIterator::make(state, repository, folder);
        auto it = std::move(co_await std::move(making)).value();
        while (true) {
            auto stepping = it.next();
            auto next = co_await std::move(stepping);
            if (!next || !next.value()) break;
            benchmark::DoNotOptimize(std::get<2>(*next.value()).str().size());
            ++seen;
        }
    }
    co_return seen;
}

void BM_StateOneMillionFiles(benchmark::State& bench) {
    const fs::path dir = scratch();
    fs::create_directories(dir);
    const fs::path store_dir = dir / "store";
    for (auto _ : bench) {
        // Build and write in a process of their own.
        const std::string result_file = (dir / "writer.out").string();
        if (run({"/proc/self/exe", "--state-bench-writer", store_dir.string()}, dir, "", result_file) != 0)
            return bench.SkipWithError("the writer failed");
        std::ifstream result(result_file);
        double build_seconds = 0, write_seconds = 0, build_cpu = 0, write_cpu = 0;
        std::string hash_text;
        result >> build_seconds >> write_seconds >> build_cpu >> write_cpu >> hash_text;
        const Hash hash = Hash::from_str(hash_text).value();
        figures().ns_per_node["build"] = build_seconds * 1e9 / static_cast<double>(kNodes);
        figures().ns_per_node["write"] = write_seconds * 1e9 / static_cast<double>(kNodes);
        figures().ns_per_node["build cpu"] = build_cpu * 1e9 / static_cast<double>(kNodes);
        figures().ns_per_node["write cpu"] = write_cpu * 1e9 / static_cast<double>(kNodes);

        auto opened = drav_storage::local::create(store_dir, drav_storage::local::ImmutableStoreOptions{}, false);
        if (!opened) return bench.SkipWithError(opened.error().display().c_str());
        auto repository = std::make_shared<BenchRepository>(std::move(opened).value());
        rt::block_on([]() -> rt::Task<void> { co_return; }());  // the runtime is up before measuring
        malloc_trim(0);
        const std::size_t heap_before = mallinfo2().uordblks + mallinfo2().hblkhd;
        const std::uint64_t resident_before = PeakMemory::anon_kib();
        PeakMemory peak;
        auto start = std::chrono::steady_clock::now();
        const double cpu = cpu_seconds();
        auto state = in_call(State::deserialize(repository, hash)).value();
        const std::size_t blocks = in_call(load_all_blocks(state, repository));
        const double load_seconds = seconds_since(start);
        figures().ns_per_node["load cpu"] = (cpu_seconds() - cpu) * 1e9 / static_cast<double>(kNodes);
        peak.stop();
        const std::size_t heap_after = mallinfo2().uordblks + mallinfo2().hblkhd;
        figures().ns_per_node["load"] = load_seconds * 1e9 / static_cast<double>(kNodes);
        figures().load_peak_bytes_per_node = peak.peak_bytes() / static_cast<double>(kNodes);
        figures().loaded_heap_bytes_per_node = static_cast<double>(heap_after - heap_before) / static_cast<double>(kNodes);
        // What the loaded blocks hold, counted from the blocks themselves: the images and the
        // name buffers (which the host allocator may hold outside the C heap counted above).
        std::size_t held = 0;
        for (std::uint32_t b = 0; b < blocks; ++b)
            if (const auto block = state->live_block(b))
                held += sizeof(drav_revision::node::NodeBlockData) + block->read().names().size();
        figures().held_bytes_per_node = static_cast<double>(held) / static_cast<double>(kNodes);
        figures().loaded_resident_bytes_per_node =
            static_cast<double>(PeakMemory::anon_kib() - resident_before) * 1024.0 / static_cast<double>(kNodes);
        start = std::chrono::steady_clock::now();
        const std::size_t seen = in_call(walk(state, repository));
        figures().ns_per_node["walk"] = seconds_since(start) * 1e9 / static_cast<double>(kNodes);
        if (seen != kNodes - 1) return bench.SkipWithError("the walk missed nodes");
        bench.counters["blocks"] = static_cast<double>(blocks);
    }
    for (const auto& [step, ns] : figures().ns_per_node) bench.counters[step + " ns/node"] = ns;
    bench.counters["load peak B/node"] = figures().load_peak_bytes_per_node;
    fs::remove_all(dir);
}

// git with the same tree: an index of the same paths (all naming the empty blob), its trees
// written, then every tree read back.
void BM_GitOneMillionFiles(benchmark::State& bench) {
    const fs::path dir = scratch() / "git";
    for (auto _ : bench) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (run({"git", "init", "-q", "."}, dir) != 0) return bench.SkipWithError("git init failed");
        const std::string blob_file = (dir / "blob").string();
        if (run({"git", "hash-object", "-w", "/dev/null"}, dir, "", blob_file) != 0)
            return bench.SkipWithError("git hash-object failed");
        std::string empty_blob;
        std::ifstream(blob_file) >> empty_blob;
        const fs::path info = dir / "index-info";
        {
            std::ofstream out(info);
            const std::size_t per_folder = (kFiles + kFolders - 1) / kFolders;
            std::size_t file = 0;
            for (std::size_t f = 0; f < kFolders; ++f)
                for (std::size_t k = 0; k < per_folder && file < kFiles; ++k, ++file)
                    out << "100644 " << empty_blob << "\t" << folder_name(f) << "/" << file_name(file) << "\n";
        }
        auto start = std::chrono::steady_clock::now();
        const double n = static_cast<double>(kNodes);
        double cpu = 0;
        if (run({"git", "update-index", "--index-info"}, dir, info.string(), "/dev/null", &cpu) != 0)
            return bench.SkipWithError("git update-index failed");
        figures().ns_per_node["git build"] = seconds_since(start) * 1e9 / n;
        figures().ns_per_node["git build cpu"] = cpu * 1e9 / n;
        start = std::chrono::steady_clock::now();
        const std::string tree_file = (dir / "tree").string();
        if (run({"git", "write-tree"}, dir, "", tree_file, &cpu) != 0) return bench.SkipWithError("git write-tree failed");
        figures().ns_per_node["git write"] = seconds_since(start) * 1e9 / n;
        figures().ns_per_node["git write cpu"] = cpu * 1e9 / n;
        std::string tree;
        std::ifstream(tree_file) >> tree;
        start = std::chrono::steady_clock::now();
        if (run({"git", "ls-tree", "-r", "-t", tree}, dir, "", "/dev/null", &cpu) != 0)
            return bench.SkipWithError("git ls-tree failed");
        figures().ns_per_node["git load"] = seconds_since(start) * 1e9 / n;
        figures().ns_per_node["git load cpu"] = cpu * 1e9 / n;
    }
    fs::remove_all(dir);
}

BENCHMARK(BM_StateOneMillionFiles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitOneMillionFiles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// How fast this machine hands out memory it never touched before (a fresh mapping filled once),
// in MB/s. Loading a state is mostly making its blocks resident, so on a machine whose page
// faults are slow (some virtual machines) this bounds the load figures more than the code does.
double fresh_memory_fill_mb_per_s() {
    constexpr std::size_t bytes = 256u << 20;
    const auto start = std::chrono::steady_clock::now();
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return 0;
    std::memset(memory, 1, bytes);
    benchmark::DoNotOptimize(memory);
    benchmark::ClobberMemory();
    const double seconds = seconds_since(start);
    munmap(memory, bytes);
    return static_cast<double>(bytes) / 1e6 / seconds;
}

void print_summary() {
    const auto& f = figures().ns_per_node;
    auto at = [&](const std::string& key) {
        auto it = f.find(key);
        return it == f.end() ? 0.0 : it->second;
    };
    // Only what was measured: a step without its figure is left out, git's side and the ratio
    // only beside a measured git step.
    std::printf("\nState of %zu files in %zu folders (%zu nodes)\n", kFiles, kFolders, kNodes);
    for (const char* step : {"build", "write", "load"}) {
        if (!f.count(step)) continue;
        const double ours = at(step), git = at(std::string("git ") + step);
        const double ours_cpu = at(std::string(step) + " cpu"), git_cpu = at(std::string("git ") + step + " cpu");
        std::printf("  %-6s %8.1f ns/node", step, ours);
        if (git > 0) std::printf("   git %8.1f ns/node   ratio %5.2f", git, ours / git);
        if (ours_cpu > 0) {
            std::printf(" | processor time %8.1f", ours_cpu);
            if (git_cpu > 0) std::printf(" vs git %8.1f ns/node, ratio %5.2f", git_cpu, ours_cpu / git_cpu);
            else std::printf(" ns/node");
        }
        std::printf("\n");
    }
    if (!f.empty()) std::printf("  goals: load < 150 ns/node, write < 300 ns/node, <= 120 B per loaded node\n");
    if (f.count("walk")) std::printf("  walk   %8.1f ns/node (every name read through the listing)\n", at("walk"));
    if (figures().held_bytes_per_node > 0) {
        std::printf("  memory: loaded blocks hold %.1f B/node (images and names); %.1f B/node of C heap, %.1f B/node "
                    "resident; peak while loading %.1f B/node\n",
                    figures().held_bytes_per_node, figures().loaded_heap_bytes_per_node,
                    figures().loaded_resident_bytes_per_node, figures().load_peak_bytes_per_node);
        const double fill = fresh_memory_fill_mb_per_s();
        std::printf("  machine: filling fresh memory %.0f MB/s, so making %.1f B/node resident costs %.1f ns/node alone\n",
                    fill, figures().held_bytes_per_node, fill > 0 ? figures().held_bytes_per_node / fill * 1e3 : 0.0);
    }
}

// Loads a written state once (for profiling the load alone).
int run_loader(const fs::path& store_dir, const std::string& hash_text) {
    auto opened = drav_storage::local::create(store_dir, drav_storage::local::ImmutableStoreOptions{}, false);
    if (!opened) return 1;
    auto repository = std::make_shared<BenchRepository>(std::move(opened).value());
    const auto start = std::chrono::steady_clock::now();
    const double cpu = cpu_seconds();
    auto state = in_call(State::deserialize(repository, Hash::from_str(hash_text).value())).value();
    const std::size_t blocks = in_call(load_all_blocks(state, repository));
    std::printf("%zu blocks in %.3f s (%.3f s of processor time)\n", blocks, seconds_since(start), cpu_seconds() - cpu);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--state-bench-writer") return run_writer(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--state-bench-loader") return run_loader(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    const bench_support::Outcome outcome = bench_support::run_benchmarks();
    benchmark::Shutdown();
    print_summary();
    // The git run leaves the (emptied) scratch folder it made its own folder in.
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
    return outcome.exit_status();
}
