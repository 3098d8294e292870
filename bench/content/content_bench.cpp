// Ingest of 1 GiB through the write path (chunk, hash, compress, store), beside `b3sum` and
// `zstd -T0` at the level the write path compresses at, on the same bytes in the same run. Two inputs: random bytes (incompressible)
// and a tar of /usr/include, repeated with every copy XOR-ed by its own byte so that no chunk
// of one copy repeats in another (still text-like, still compressible).
//
// Goals: cutting alone at least 1 GB/s on one core; the whole ingest of incompressible data at
// least 1 GB/s with all cores; the ingest of the compressible input at least as fast as zstd at
// the same level. The zstd level is DRAV_COMPRESSION_LEVEL's (6 when unset), for both.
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
#include <map>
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
#include "../support/outcome.h"
#include "bench_inputs.h"

extern char** environ;

namespace {

using namespace drav_storage;
using namespace content_bench;
namespace fs = std::filesystem;
namespace rt = drav_base::runtime;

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

// MB/s of each measured run, by what ran and on which input (0 random, 1 tar), for the summary.
std::map<std::pair<std::string, std::int64_t>, double> rates;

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
    rates[{local_store ? "ingest into the local store" : "ingest into a sink", state.range(0)}] =
        static_cast<double>(kSize) * static_cast<double>(state.iterations()) / 1e6 / seconds;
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
    rates[{args[0], state.range(0)}] = static_cast<double>(kSize) * static_cast<double>(state.iterations()) / 1e6 / seconds;
    label(state);
}

void b3sum_all_cores(benchmark::State& state) { tool(state, {"b3sum", "--no-names"}); }
// zstd at the level the write path compresses at, so that the two do the same work.
void zstd_all_cores(benchmark::State& state) {
    tool(state, {"zstd", "-q", "-" + std::to_string(compression_level()), "-T0", "-c"});
}

}  // namespace

BENCHMARK(cutting_one_core)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ingest_sink)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ingest_sink_uncompressed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(compress_pieces_on_pool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(ingest_local_store)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(b3sum_all_cores)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(zstd_all_cores)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::atexit(remove_inputs);
    std::printf("compute threads: %zu, zstd level %d\n", drav_base::runtime::compute_pool().thread_count(),
                compression_level());
    const bench_support::Outcome outcome = bench_support::run_benchmarks();
    benchmark::Shutdown();
    // Each ingest beside zstd at the same level, for what was measured on both sides.
    const std::string zstd = "zstd -" + std::to_string(compression_level()) + " -T0";
    for (std::int64_t input : {0, 1}) {
        const auto peer = rates.find({"zstd", input});
        if (peer == rates.end()) continue;
        for (const char* what : {"ingest into a sink", "ingest into the local store"}) {
            const auto ours = rates.find({what, input});
            if (ours == rates.end()) continue;
            std::printf("%-28s %-16s %8.0f MB/s   %s %8.0f MB/s   speed ratio %.2f", what,
                        input == 0 ? "random" : "tar /usr/include", ours->second, zstd.c_str(), peer->second,
                        ours->second / peer->second);
            if (input == 1) std::printf("   goal >= 1: %s", ours->second >= peer->second ? "met" : "missed");
            std::printf("\n");
        }
    }
    return outcome.exit_status();
}
