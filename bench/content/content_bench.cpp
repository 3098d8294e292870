// Ingest of 1 GiB through the write path (chunk, hash, compress, store), beside `b3sum` and
// `zstd -3 -T0` on the same bytes in the same run. Two inputs: random bytes (incompressible)
// and a tar of /usr/include, repeated with every copy XOR-ed by its own byte so that no chunk
// of one copy repeats in another (still text-like, still compressible).
//
// Goals: cutting alone at least 1 GB/s on one core; the whole ingest of incompressible data at
// least 1 GB/s with all cores. The zstd level is DRAV_COMPRESSION_LEVEL's (6 when unset).
//
// The stores: a sink that records headers and drops payloads (the pipeline's own speed), and
// the local immutable store in $DRAV_BENCH_DIR (default /dev/shm, else the temporary folder).
// The input files for the tools sit in the same folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "drav_base/runtime/compute_pool.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/runtime.h"
#include "drav_storage/chunking/fastcdc.h"
#include "drav_storage/compression/compress.h"
#include "drav_storage/compression/pool.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/write/write_content.h"

extern char** environ;

namespace {

using namespace drav_storage;
namespace fs = std::filesystem;
namespace rt = drav_base::runtime;

constexpr std::size_t kSize = std::size_t{1} << 30;

fs::path bench_dir() {
    if (const char* dir = std::getenv("DRAV_BENCH_DIR")) return dir;
    return fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

fs::path scratch(const std::string& name) {
    return bench_dir() / ("drav-content-bench-" + std::to_string(getpid()) + "-" + name);
}

int run_tool(std::vector<std::string> args, const std::string& output = "/dev/null") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Input {
    SharedBytes bytes;
    fs::path file;
};

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

const Input& incompressible() {
    static const Input input = [] {
        std::vector<std::uint8_t> v(kSize);
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i < v.size(); i += 8) {
            std::uint64_t x = rng();
            std::memcpy(v.data() + i, &x, 8);
        }
        Input in{SharedBytes(), scratch("random")};
        write_file(in.file, v);
        in.bytes = SharedBytes(std::move(v));
        return in;
    }();
    return input;
}

const Input& compressible() {
    static const Input input = [] {
        const fs::path tar = scratch("include.tar");
        std::vector<std::uint8_t> v;
        if (run_tool({"tar", "-cf", "-", "-C", "/usr", "include"}, tar.string()) == 0) {
            std::ifstream in(tar, std::ios::binary);
            v.assign(std::istreambuf_iterator<char>(in), {});
        }
        fs::remove(tar);
        if (v.empty()) return Input{};
        const std::size_t one = v.size();
        v.resize(kSize);
        for (std::size_t at = one, copy = 1; at < kSize; at += one, ++copy) {
            const auto key = static_cast<std::uint8_t>(copy * 0x3B + 1);
            const std::size_t n = std::min(one, kSize - at);
            for (std::size_t i = 0; i < n; ++i) v[at + i] = static_cast<std::uint8_t>(v[i] ^ key);
        }
        Input in{SharedBytes(), scratch("include-tar")};
        write_file(in.file, v);
        in.bytes = SharedBytes(std::move(v));
        return in;
    }();
    return input;
}

const Input& input_of(benchmark::State& state) { return state.range(0) == 0 ? incompressible() : compressible(); }

void label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "random" : "tar /usr/include"); }

// CPU time of the whole process (all threads), in seconds.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// On a shared machine wall time says little; the CPU seconds all threads spent per GiB show
// the cost, and the rate one core sustains.
void report_cpu(benchmark::State& state, double cpu_total) {
    const double per_gib = cpu_total / static_cast<double>(state.iterations());
    state.counters["cpu_s/GiB"] = per_gib;
    state.counters["MB/s/core"] = static_cast<double>(kSize) / 1e6 / per_gib;
}

void report(benchmark::State& state, double seconds_total) {
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kSize) * static_cast<double>(state.iterations()) /
                                                1e6 / seconds_total);
}

// Records headers, drops payloads: what the pipeline itself costs.
class SinkStore final : public ImmutableStore {
public:
    std::atomic<std::uint64_t> stored_payload{0};
    bool is_local() const override { return true; }
    bool is_available(std::chrono::nanoseconds) override { return true; }
    Result<StoreMatch, StoreError> exist(const Context&, const Address&, StoreMatch) override {
        return StoreMatch::MatchNone;
    }
    Result<std::vector<StoreMatch>, StoreError> exist_batch(const Context&, std::span<const Address> a,
                                                            StoreMatch) override {
        return std::vector<StoreMatch>(a.size(), StoreMatch::MatchNone);
    }
    Result<std::pair<Fragment, StoreMatch>, StoreError> query(const Context&, const Address&, StoreMatch) override {
        return std::pair<Fragment, StoreMatch>{Fragment{}, StoreMatch::MatchNone};
    }
    Result<std::pair<Fragment, SharedBytes>, StoreError> get(const Context&, const Address& a, StoreMatch) override {
        return Err(StoreError::address_not_found(a));
    }
    Status<StoreError> put(const Context&, const Address&, Fragment, std::optional<SharedBytes> payload,
                           bool) override {
        if (payload) stored_payload += payload->size();
        return {};
    }
    std::optional<std::size_t> max_query_batch() const override { return std::nullopt; }
    Status<StoreError> flush(bool) override { return {}; }
    std::optional<std::uint64_t> fragment_count() override { return std::nullopt; }
    Status<StoreError> copy(const Context&, const Address&, const Context&, const Context&, bool) override {
        return {};
    }
};

void cutting_one_core(benchmark::State& state) {
    const Input& in = input_of(state);
    if (in.bytes.empty()) return state.SkipWithError("no input");
    std::size_t chunks = 0;
    for (auto _ : state) {
        chunks = 0;
        for (std::size_t at = 0; at < in.bytes.size(); ++chunks)
            at += chunking::find_cut(chunking::CONTENT_CHUNK_SIZES, in.bytes.data() + at, in.bytes.size() - at);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
    state.counters["chunks"] = static_cast<double>(chunks);
    label(state);
}

void ingest(benchmark::State& state, bool local_store) {
    const Input& in = input_of(state);
    if (in.bytes.empty()) return state.SkipWithError("no input");
    double seconds = 0, cpu = 0;
    std::uint64_t stored = 0;
    Address top;
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<ImmutableStore> store;
        std::shared_ptr<SinkStore> sink;
        const fs::path dir = scratch("store");
        if (local_store) {
            auto opened = local::create(dir, local::ImmutableStoreOptions{}, false);
            if (!opened) return state.SkipWithError(opened.error().display().c_str());
            store = std::move(opened).value();
        } else {
            sink = std::make_shared<SinkStore>();
            store = sink;
        }
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        auto result = rt::block_on(write_content(WriteOptions{}, store, in.bytes, Context(), Context(), nullptr, nullptr));
        if (local_store) (void)store->flush(false);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += process_cpu_seconds() - cpu_start;
        state.PauseTiming();
        if (!result) return state.SkipWithError(result.error().message().c_str());
        top = result.value().first;
        if (sink) stored = sink->stored_payload;
        store.reset();
        sink.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        state.ResumeTiming();
    }
    report(state, seconds);
    report_cpu(state, cpu);
    if (!local_store) state.counters["stored %"] = 100.0 * static_cast<double>(stored) / static_cast<double>(kSize);
    label(state);
}

void ingest_sink(benchmark::State& state) { ingest(state, false); }
// The same with compression switched off: chunking, hashing and storing alone.
void ingest_sink_uncompressed(benchmark::State& state) {
    COMPRESSION_MODE = ModeNone;
    ingest(state, false);
    COMPRESSION_MODE = ModeDefault;
}
void ingest_local_store(benchmark::State& state) { ingest(state, true); }

// Compression alone on the compute pool, every 64 KiB piece of the input at once: the ceiling
// that the ingest's compression step can reach.
void compress_pieces_on_pool(benchmark::State& state) {
    const Input& in = input_of(state);
    if (in.bytes.empty()) return state.SkipWithError("no input");
    constexpr std::size_t kPiece = 65536;
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        rt::block_on([&]() -> rt::Task<void> {
            rt::JoinSet<Result<CompressedPayload, FragmentError>> set;
            for (std::size_t at = 0; at < in.bytes.size(); at += kPiece)
                set.spawn(pool::compress_async(Fragment{0, kPiece, kPiece}, in.bytes.slice(at, kPiece),
                                               compression_mode()));
            while (auto done = co_await set.join_next()) benchmark::DoNotOptimize(done->get());
        }());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += process_cpu_seconds() - cpu_start;
    }
    report(state, seconds);
    report_cpu(state, cpu);
    label(state);
}

void tool(benchmark::State& state, std::vector<std::string> args) {
    const Input& in = input_of(state);
    if (in.bytes.empty()) return state.SkipWithError("no input");
    args.push_back(in.file.string());
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (run_tool(args) != 0) return state.SkipWithError(("failed: " + args[0]).c_str());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, seconds);
    label(state);
}

void b3sum_all_cores(benchmark::State& state) { tool(state, {"b3sum", "--no-names"}); }
void zstd_3_all_cores(benchmark::State& state) { tool(state, {"zstd", "-q", "-3", "-T0", "-c"}); }

void remove_inputs() {
    std::error_code ignored;
    for (const char* name : {"random", "include-tar"}) fs::remove(scratch(name), ignored);
}

}  // namespace

BENCHMARK(cutting_one_core)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ingest_sink)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ingest_sink_uncompressed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(compress_pieces_on_pool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(ingest_local_store)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(b3sum_all_cores)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(zstd_3_all_cores)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::atexit(remove_inputs);
    std::printf("compute threads: %zu, zstd level %d\n", drav_base::runtime::compute_pool().thread_count(),
                compression_level());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
