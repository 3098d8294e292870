// Ingest of 1 GiB through the write path (chunk, hash, compress, store), beside `b3sum` and
// `zstd -T0` at the level the write path compresses at, on the same bytes in the same run. Two inputs: random bytes (incompressible)
// and a tar of /usr/include, repeated with every copy XOR-ed by its own byte so that no chunk
// of one copy repeats in another (still text-like, still compressible).
//
// Goals: cutting alone at least 1 GB/s on one core; the whole ingest of incompressible data at
// least 1 GB/s with all cores; the ingest of the compressible input at least as fast as zstd at
// the same level. The zstd level is DRAV_COMPRESSION_LEVEL's (6 when unset), for both.
//
// The comparison that decides the goal runs both back to back, round after round in
// alternating order, and takes the ratio pair by pair (ingest_beside_zstd): on a shared
// machine the load changes between runs seconds apart. The CPU seconds each side spends per
// GiB are printed beside the rates.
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

#include <algorithm>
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

// One ingest of `in` into a new store (the sink, or a local store in the scratch folder that
// is removed afterwards): seconds of wall time, CPU seconds of the process, seconds of the
// final flush, payload bytes a sink received; an empty failure when it worked.
struct IngestRun {
    double seconds = 0, cpu = 0, flush_seconds = 0;
    std::uint64_t stored = 0;
    std::string failure;
};

IngestRun ingest_once(const Input& in, bool local_store) {
    IngestRun run;
    std::shared_ptr<ImmutableStore> store;
    std::shared_ptr<SinkStore> sink;
    const fs::path dir = scratch("store");
    if (local_store) {
        auto opened = local::create(dir, local::ImmutableStoreOptions{}, false);
        if (!opened) {
            run.failure = opened.error().display();
            return run;
        }
        store = std::move(opened).value();
    } else {
        sink = std::make_shared<SinkStore>();
        store = sink;
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    auto result = rt::block_on(write_content(WriteOptions{}, store, in.bytes, Context(), Context(), nullptr, nullptr));
    const auto flush_start = std::chrono::steady_clock::now();
    if (result && local_store) {
        if (auto flushed = store->flush(false); !flushed) run.failure = "flush: " + flushed.error().display();
    }
    const auto end = std::chrono::steady_clock::now();
    run.seconds = std::chrono::duration<double>(end - start).count();
    run.flush_seconds = std::chrono::duration<double>(end - flush_start).count();
    run.cpu = process_cpu_seconds() - cpu_start;
    if (!result) run.failure = result.error().message();
    if (sink) run.stored = sink->stored_payload;
    store.reset();
    sink.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return run;
}

void ingest(benchmark::State& state, bool local_store, const std::string& what) {
    const Input& in = input_of(state);
    if (in.bytes.empty()) return state.SkipWithError("no input");
    double seconds = 0, cpu = 0, flush_seconds = 0;
    std::uint64_t stored = 0;
    for (auto _ : state) {
        const IngestRun run = ingest_once(in, local_store);
        if (!run.failure.empty()) {
            state.SkipWithError(run.failure.c_str());
            break;
        }
        // The store's creation and removal around the ingest are not part of it.
        state.SetIterationTime(run.seconds);
        seconds += run.seconds;
        cpu += run.cpu;
        flush_seconds += run.flush_seconds;
        stored = run.stored;
    }
    if (state.error_occurred()) return;
    report(state, seconds);
    report_cpu(state, cpu);
    rates[{what, state.range(0)}] = static_cast<double>(kSize) * static_cast<double>(state.iterations()) / 1e6 / seconds;
    if (local_store) state.counters["flush_ms"] = 1e3 * flush_seconds / static_cast<double>(state.iterations());
    if (!local_store) state.counters["stored %"] = 100.0 * static_cast<double>(stored) / static_cast<double>(kSize);
    label(state);
}

void ingest_sink(benchmark::State& state) { ingest(state, false, "ingest into a sink"); }
// The same with compression switched off: chunking, hashing and storing alone.
void ingest_sink_uncompressed(benchmark::State& state) {
    COMPRESSION_MODE = ModeNone;
    ingest(state, false, "ingest into a sink, uncompressed");
    COMPRESSION_MODE = ModeDefault;
}
void ingest_local_store(benchmark::State& state) { ingest(state, true, "ingest into the local store"); }

// Compression alone on the compute pool, every chunk the ingest cuts the input into at once:
// the ceiling that the ingest's compression step can reach (the chunks' lengths decide the
// codec's parameters, and so its cost per byte).
void compress_chunks_on_pool(benchmark::State& state) {
    const Input& in = input_of(state);
    if (in.bytes.empty()) return state.SkipWithError("no input");
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    for (std::size_t at = 0; at < in.bytes.size();) {
        const std::size_t n =
            chunking::find_cut(chunking::CONTENT_CHUNK_SIZES, in.bytes.data() + at, in.bytes.size() - at);
        chunks.emplace_back(at, n);
        at += n;
    }
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        rt::block_on([&]() -> rt::Task<void> {
            rt::JoinSet<Result<CompressedPayload, FragmentError>> set;
            for (const auto& [at, n] : chunks)
                set.spawn(pool::compress_async(Fragment{0, static_cast<std::uint32_t>(n), n}, in.bytes.slice(at, n),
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

// CPU time of the children that ended so far (all their threads), in seconds.
double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void tool(benchmark::State& state, std::vector<std::string> args) {
    const Input& in = input_of(state);
    if (in.bytes.empty()) return state.SkipWithError("no input");
    args.push_back(in.file.string());
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = children_cpu_seconds();
        if (run_tool(args) != 0) return state.SkipWithError(("failed: " + args[0]).c_str());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += children_cpu_seconds() - cpu_start;
    }
    report(state, seconds);
    report_cpu(state, cpu);
    rates[{args[0], state.range(0)}] = static_cast<double>(kSize) * static_cast<double>(state.iterations()) / 1e6 / seconds;
    label(state);
}

void b3sum_all_cores(benchmark::State& state) { tool(state, {"b3sum", "--no-names"}); }
// zstd at the level the write path compresses at, so that the two do the same work.
void zstd_all_cores(benchmark::State& state) {
    tool(state, {"zstd", "-q", "-" + std::to_string(compression_level()), "-T0", "-c"});
}

// The ingest into the local store and zstd at the same level, one after the other on the same
// bytes, in alternating order, round after round: on a machine whose load changes from one
// second to the next, only the ratio of a pair run back to back says how the two compare.
// Reports the median ratio with its range, and each side's median rate and CPU cost.
struct Paired {
    std::vector<double> ratios, ours, theirs, our_cpu, their_cpu;
};
std::map<std::int64_t, Paired> pairs;

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void ingest_beside_zstd(benchmark::State& state) {
    const Input& in = input_of(state);
    if (in.bytes.empty()) return state.SkipWithError("no input");
    std::vector<std::string> args = {"zstd", "-q", "-" + std::to_string(compression_level()), "-T0", "-c",
                                     in.file.string()};
    Paired paired;
    for (auto _ : state) {
        double ours = 0, theirs = 0, our_cpu = 0, their_cpu = 0;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (paired.ratios.size() % 2 == 0)) {
                const IngestRun run = ingest_once(in, true);
                if (!run.failure.empty()) return state.SkipWithError(run.failure.c_str());
                ours = static_cast<double>(kSize) / 1e6 / run.seconds;
                our_cpu = run.cpu;
            } else {
                const auto start = std::chrono::steady_clock::now();
                const double cpu_start = children_cpu_seconds();
                if (run_tool(args) != 0) return state.SkipWithError("failed: zstd");
                theirs = static_cast<double>(kSize) / 1e6 /
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                their_cpu = children_cpu_seconds() - cpu_start;
            }
        }
        paired.ratios.push_back(ours / theirs);
        paired.ours.push_back(ours);
        paired.theirs.push_back(theirs);
        paired.our_cpu.push_back(our_cpu);
        paired.their_cpu.push_back(their_cpu);
    }
    const auto [low, high] = std::minmax_element(paired.ratios.begin(), paired.ratios.end());
    state.counters["ratio"] = median_of(paired.ratios);
    state.counters["ratio min"] = *low;
    state.counters["ratio max"] = *high;
    state.counters["ours MB/s"] = median_of(paired.ours);
    state.counters["zstd MB/s"] = median_of(paired.theirs);
    state.counters["ours cpu_s/GiB"] = median_of(paired.our_cpu);
    state.counters["zstd cpu_s/GiB"] = median_of(paired.their_cpu);
    pairs[state.range(0)] = std::move(paired);
    label(state);
}

}  // namespace

BENCHMARK(cutting_one_core)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ingest_sink)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(ingest_sink_uncompressed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(compress_chunks_on_pool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(ingest_local_store)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(b3sum_all_cores)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(zstd_all_cores)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(ingest_beside_zstd)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();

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
    for (const auto& [input, paired] : pairs) {
        const auto [low, high] = std::minmax_element(paired.ratios.begin(), paired.ratios.end());
        std::printf("ingest into the local store  %-16s beside %s, %zu pairs in alternating order: speed ratio "
                    "median %.2f (%.2f-%.2f), %.0f vs %.0f MB/s, CPU %.1f vs %.1f s/GiB   goal >= 1: %s\n",
                    input == 0 ? "random" : "tar /usr/include", zstd.c_str(), paired.ratios.size(),
                    median_of(paired.ratios), *low, *high, median_of(paired.ours), median_of(paired.theirs),
                    median_of(paired.our_cpu), median_of(paired.their_cpu),
                    median_of(paired.ratios) >= 1 ? "met" : "missed");
    }
    for (std::int64_t input : {0, 1}) {
        const auto peer = rates.find({"zstd", input});
        if (peer == rates.end()) continue;
        for (const char* what : {"ingest into a sink", "ingest into the local store"}) {
            const auto ours = rates.find({what, input});
            if (ours == rates.end()) continue;
            std::printf("%-28s %-16s %8.0f MB/s   %s %8.0f MB/s   speed ratio %.2f", what,
                        input == 0 ? "random" : "tar /usr/include", ours->second, zstd.c_str(), peer->second,
                        ours->second / peer->second);
            // The verdict comes from the pairs when they ran: runs far apart in time meet
            // different loads.
            if (input == 1 && !pairs.count(input))
                std::printf("   goal >= 1: %s", ours->second >= peer->second ? "met" : "missed");
            std::printf("\n");
        }
    }
    return outcome.exit_status();
}
