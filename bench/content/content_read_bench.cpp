// Read-back of 1 GiB from the local immutable store, verification included: the write
// benchmark's two inputs (bench_inputs.h) stored once, then read into memory and into a file,
// beside `cat FILE > /dev/null` and `b3sum FILE` on the same bytes in the same run; a summary
// at the end prints each read's rate as a ratio of the tools'. Every read is checked byte for
// byte against what was stored, in a pass of its own before the timed runs.
//
// Goal: read-back into memory at least 2 GB/s with all cores.
//
// Memory: an object far larger than the pipeline's limits (DRAV_BENCH_LARGE_GIB, default 8;
// mostly zeros with a random block every 64 MiB, stored in a few MiB) is defragmented as a
// stream and into a file; the peak resident memory of the process (anonymous and in all)
// while it runs, above what it held before, is reported. The pipeline's own bound is the
// fragment limiter (1 GiB of loads in flight) plus 128 loaded leaves waiting per pipeline. Its files go to $DRAV_BENCH_LARGE_DIR (default the temporary
// folder: the output must not fill a memory-backed folder).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "../support/outcome.h"
#include "bench_inputs.h"
#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/compute_pool.h"
#include "drav_base/runtime/runtime.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/read/read_into_file.h"
#include "drav_storage/read/read_object.h"
#include "drav_storage/write/write_content.h"

namespace {

using namespace drav_storage;
using namespace content_bench;
namespace rt = drav_base::runtime;

// MB/s of each benchmark and input, for the summary.
std::map<std::string, double>& rates() {
    static std::map<std::string, double> table;
    return table;
}

// Whether `n` bytes read at `offset` are the ones stored there.
using Expected = std::function<bool(const std::uint8_t* data, std::size_t n, std::uint64_t offset)>;

// Drains a content stream, checking its bytes in order when `expected` is given; the bytes it
// carried, or the failure that ended it.
rt::Task<std::pair<std::uint64_t, std::string>> drain(rt::Receiver<read::StreamItem> receiver, Expected expected) {
    std::uint64_t total = 0;
    while (auto item = co_await receiver.recv()) {
        if (!*item) co_return std::pair<std::uint64_t, std::string>{total, item->error().message()};
        const SharedBytes& bytes = item->value();
        if (expected && !expected(bytes.data(), bytes.size(), total))
            co_return std::pair<std::uint64_t, std::string>{total, "the stream's bytes differ from the stored ones at " + std::to_string(total)};
        total += bytes.size();
    }
    co_return std::pair<std::uint64_t, std::string>{total, std::string()};
}

// Checks a file's bytes against `expected`, 8 MiB at a time; empty when they agree.
std::string check_file(const fs::path& path, std::uint64_t size, const Expected& expected) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> buffer(8 << 20);
    std::uint64_t at = 0;
    while (in) {
        in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        if (!expected(buffer.data(), got, at)) return "the file's bytes differ from the stored ones near " + std::to_string(at);
        at += got;
    }
    return at == size ? std::string() : "the file holds " + std::to_string(at) + " bytes instead of " + std::to_string(size);
}

// The bytes of an input of the write benchmark, as stored.
Expected expected_input(const Input& in) {
    return [bytes = in.bytes](const std::uint8_t* data, std::size_t n, std::uint64_t offset) {
        return offset + n <= bytes.size() && std::memcmp(data, bytes.data() + offset, n) == 0;
    };
}

void record_rate(benchmark::State& state, const std::string& what, double seconds) {
    const double rate = static_cast<double>(kSize) * static_cast<double>(state.iterations()) / 1e6 / seconds;
    state.counters["MB/s"] = rate;
    rates()[what + (state.range(0) == 0 ? " random" : " tar")] = rate;
    label(state);
}

struct StoredInput {
    std::shared_ptr<ImmutableStore> store;
    drav_base::Address address;
};

// Each input written once through the write path into a store of its own.
const StoredInput& stored_input(benchmark::State& state) {
    static std::map<std::int64_t, StoredInput> stored;
    static std::mutex mu;
    std::lock_guard lock(mu);
    auto found = stored.find(state.range(0));
    if (found != stored.end()) return found->second;
    const Input& in = input_of(state);
    StoredInput out;
    auto opened = local::create(scratch("read-store-" + std::to_string(state.range(0))),
                                local::ImmutableStoreOptions{}, false);
    if (!opened || in.bytes.empty()) return stored[state.range(0)];
    out.store = std::move(opened).value();
    auto written = rt::block_on(write_content(WriteOptions{}, out.store, in.bytes, drav_base::Context(),
                                              drav_base::Context(), nullptr, nullptr));
    if (!written) return stored[state.range(0)];
    (void)out.store->flush(false);
    out.address = written.value().first;
    return stored[state.range(0)] = out;
}

// Runs `step` once untimed with its bytes checked, then timed without the check.
template <class Step>
void timed(benchmark::State& state, const std::string& what, Step step) {
    const StoredInput& in = stored_input(state);
    if (!in.store) return state.SkipWithError("no input");
    if (std::string failure = step(in, expected_input(input_of(state))); !failure.empty())
        return state.SkipWithError(failure.c_str());
    double seconds = 0, cpu = 0;
    std::vector<double> each;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        std::string failure = step(in, Expected());
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += process_cpu_seconds() - cpu_start;
        seconds += took;
        each.push_back(static_cast<double>(kSize) / 1e6 / took);
        if (!failure.empty()) return state.SkipWithError(failure.c_str());
    }
    record_rate(state, what, seconds);
    // The load of a shared machine moves single runs far apart: the spread, and the CPU
    // seconds all threads spent per GiB, which the load moves much less.
    std::sort(each.begin(), each.end());
    state.counters["median MB/s"] = each[each.size() / 2];
    state.counters["min MB/s"] = each.front();
    state.counters["max MB/s"] = each.back();
    report_cpu(state, cpu);
}

void read_into_memory(benchmark::State& state) {
    timed(state, "read into memory", [&](const StoredInput& in, const Expected& expected) -> std::string {
        auto bytes = rt::block_on(read::read(in.store, drav_base::Context(), in.address, ReadOptions{}, nullptr));
        if (!bytes) return bytes.error().message();
        if (bytes.value().size() != kSize) return "short read";
        if (expected && !expected(bytes.value().data(), kSize, 0)) return "the bytes read differ from the stored ones";
        benchmark::DoNotOptimize(bytes.value().data());
        return {};
    });
}

void read_into_file(benchmark::State& state, bool file_writes) {
    const fs::path target = scratch("read-out");
    timed(state, file_writes ? "read into file (writes)" : "read into file (mapped)",
          [&](const StoredInput& in, const Expected& expected) -> std::string {
              ReadOptions options;
              options.file_writes = file_writes;
              auto done = rt::block_on(read::read_into_file(in.store, drav_base::Context(), in.address, options,
                                                            nullptr, target, ".~dravtemp"));
              const std::string failure = !done ? done.error().message() : expected ? check_file(target, kSize, expected) : "";
              std::error_code ignored;
              fs::remove(target, ignored);
              return failure;
          });
}
void read_into_file_mapped(benchmark::State& state) { read_into_file(state, false); }
void read_into_file_writes(benchmark::State& state) { read_into_file(state, true); }

void read_as_stream(benchmark::State& state) {
    timed(state, "read as stream", [&](const StoredInput& in, const Expected& expected) -> std::string {
        auto [sender, receiver] = rt::bounded_channel<read::StreamItem>(16);
        auto drained = rt::spawn(drain(std::move(receiver), expected));
        auto started = rt::block_on(
            read::read_stream(in.store, drav_base::Context(), in.address, ReadOptions{}, nullptr, std::move(sender)));
        auto [total, failure] = rt::block_on(std::move(drained));
        if (!started) return started.error().message();
        if (!failure.empty()) return failure;
        return total == kSize ? std::string() : "short stream";
    });
}

void tool(benchmark::State& state, const std::string& what, std::vector<std::string> args) {
    const Input& in = input_of(state);
    if (in.bytes.empty()) return state.SkipWithError("no input");
    args.push_back(in.file.string());
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (run_tool(args) != 0) return state.SkipWithError(("failed: " + args[0]).c_str());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    record_rate(state, what, seconds);
}
void cat_to_null(benchmark::State& state) { tool(state, "cat", {"cat"}); }

// The machine's own bound on any read into new memory or a new file: filling 1 GiB of memory
// never touched before, with all cores. (On a virtual machine that backs guest memory lazily,
// this alone can be slower than reading and hashing.)
void fill_fresh_memory(benchmark::State& state) {
    const std::size_t threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        void* region = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) return state.SkipWithError("mmap");
        std::vector<std::thread> fillers;
        for (std::size_t i = 0; i < threads; ++i)
            fillers.emplace_back([=] { std::memset(static_cast<char*>(region) + i * (kSize / threads), 1, kSize / threads); });
        for (auto& filler : fillers) filler.join();
        munmap(region, kSize);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    record_rate(state, "fill fresh memory", seconds);
}
void b3sum_all_cores(benchmark::State& state) { tool(state, "b3sum", {"b3sum", "--no-names"}); }

// --- memory while defragmenting an object far larger than the limits -----------------------

std::uint64_t large_size() {
    std::uint64_t gib = 8;
    if (const char* text = std::getenv("DRAV_BENCH_LARGE_GIB")) gib = std::max<std::uint64_t>(1, std::strtoull(text, nullptr, 10));
    return gib << 30;
}

fs::path large_dir() {
    if (const char* dir = std::getenv("DRAV_BENCH_LARGE_DIR")) return dir;
    return fs::temp_directory_path();
}

fs::path large_path(const std::string& name) {
    return large_dir() / ("drav-read-bench-" + std::to_string(getpid()) + "-" + name);
}

struct LargeObject {
    std::shared_ptr<ImmutableStore> store;
    drav_base::Address address;
};

const LargeObject& large_object() {
    static const LargeObject object = [] {
        LargeObject out;
        const fs::path source = large_path("source");
        {
            // Sparse: zeros cost no disk, and the random blocks keep the chunks from being one.
            int fd = open(source.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ftruncate(fd, static_cast<off_t>(large_size())) != 0) return out;
            std::mt19937_64 rng(7);
            std::vector<std::uint8_t> block(1 << 20);
            for (std::uint64_t at = 0; at < large_size(); at += 64ull << 20) {
                for (std::size_t i = 0; i < block.size(); i += 8) {
                    const std::uint64_t v = rng();
                    std::memcpy(block.data() + i, &v, 8);
                }
                if (pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) < 0) break;
            }
            close(fd);
        }
        auto opened = local::create(large_path("store"), local::ImmutableStoreOptions{}, false);
        if (!opened) return out;
        out.store = std::move(opened).value();
        auto written = rt::block_on(write_from_file(WriteOptions{}, out.store, source, drav_base::Context(),
                                                    drav_base::Context(), nullptr, nullptr));
        fs::remove(source);
        if (!written) {
            out.store.reset();
            return out;
        }
        (void)out.store->flush(false);
        out.address = written.value().first;
        return out;
    }();
    return object;
}

// The highest resident memory seen while alive, sampled every few milliseconds, above what
// the process held when it started (the inputs of the other benchmarks stay resident).
class PeakMemory {
public:
    PeakMemory() {
        sample();
        base_anon_kib_ = anon_kib_.load();
        base_total_kib_ = total_kib_.load();
        thread_ = std::thread([this] {
            while (!stop_) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~PeakMemory() {
        stop_ = true;
        thread_.join();
    }
    double anon_mib() const { return static_cast<double>(anon_kib_ - base_anon_kib_) / 1024.0; }
    double total_mib() const { return static_cast<double>(total_kib_ - base_total_kib_) / 1024.0; }

private:
    void sample() {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            const auto value = [&line] { return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10); };
            if (line.rfind("RssAnon:", 0) == 0) anon_kib_ = std::max<std::uint64_t>(anon_kib_, value());
            if (line.rfind("VmRSS:", 0) == 0) total_kib_ = std::max<std::uint64_t>(total_kib_, value());
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> anon_kib_{0};
    std::atomic<std::uint64_t> total_kib_{0};
    std::uint64_t base_anon_kib_ = 0;
    std::uint64_t base_total_kib_ = 0;
    std::thread thread_;
};

// The large object's bytes: zeros, and at every 64 MiB a 1 MiB block drawn in order from the
// generator that made them. Offsets must be checked in increasing order.
class LargeExpected {
public:
    bool operator()(const std::uint8_t* data, std::size_t n, std::uint64_t offset) {
        for (std::size_t i = 0; i < n;) {
            const std::uint64_t at = offset + i;
            const std::uint64_t index = at / kStride, within = at % kStride;
            const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(n - i, (within < kBlock ? kBlock : kStride) - within));
            if (within < kBlock) {
                while (made_ <= index) make_block();
                if (std::memcmp(data + i, block_.data() + within, run) != 0) return false;
            } else if (std::any_of(data + i, data + i + run, [](std::uint8_t b) { return b != 0; })) {
                return false;
            }
            i += run;
        }
        return true;
    }

private:
    static constexpr std::uint64_t kStride = 64ull << 20, kBlock = 1 << 20;
    void make_block() {
        for (std::size_t i = 0; i < block_.size(); i += 8) {
            const std::uint64_t v = rng_();
            std::memcpy(block_.data() + i, &v, 8);
        }
        ++made_;
    }
    std::mt19937_64 rng_{7};
    std::vector<std::uint8_t> block_ = std::vector<std::uint8_t>(kBlock);
    std::uint64_t made_ = 0;
};

// Runs `step` once untimed with its bytes checked, then timed (memory watched) without.
template <class Step>
void large_read(benchmark::State& state, Step step) {
    const LargeObject& object = large_object();
    if (!object.store) return state.SkipWithError("no large object");
    if (std::string failure = step(object, Expected(LargeExpected())); !failure.empty())
        return state.SkipWithError(failure.c_str());
    double seconds = 0;
    std::unique_ptr<PeakMemory> peak;
    for (auto _ : state) {
        peak = std::make_unique<PeakMemory>();
        const auto start = std::chrono::steady_clock::now();
        std::string failure = step(object, Expected());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!failure.empty()) return state.SkipWithError(failure.c_str());
    }
    state.counters["GiB"] = static_cast<double>(large_size() >> 30);
    state.counters["MB/s"] =
        static_cast<double>(large_size()) * static_cast<double>(state.iterations()) / 1e6 / seconds;
    state.counters["peak anon MiB over start"] = peak->anon_mib();
    state.counters["peak RSS MiB over start"] = peak->total_mib();
}

void large_as_stream(benchmark::State& state) {
    large_read(state, [](const LargeObject& object, const Expected& expected) -> std::string {
        auto [sender, receiver] = rt::bounded_channel<read::StreamItem>(4);
        auto drained = rt::spawn(drain(std::move(receiver), expected));
        auto started = rt::block_on(read::read_stream(object.store, drav_base::Context(), object.address,
                                                      ReadOptions{}, nullptr, std::move(sender)));
        auto [total, failure] = rt::block_on(std::move(drained));
        if (!started) return started.error().message();
        if (!failure.empty()) return failure;
        return total == large_size() ? std::string() : "short stream";
    });
}

void large_into_file(benchmark::State& state) {
    const bool file_writes = state.range(0) == 1;
    state.SetLabel(file_writes ? "positioned writes" : "mapped");
    large_read(state, [file_writes](const LargeObject& object, const Expected& expected) -> std::string {
        ReadOptions options;
        options.file_writes = file_writes;
        const fs::path target = large_path("out");
        auto done = rt::block_on(read::read_into_file(object.store, drav_base::Context(), object.address, options,
                                                      nullptr, target, ".~dravtemp"));
        const std::string failure = !done ? done.error().message() : expected ? check_file(target, large_size(), expected) : "";
        std::error_code ignored;
        fs::remove(target, ignored);
        return failure;
    });
}

void remove_all() {
    remove_inputs();
    std::error_code ignored;
    for (const char* name : {"read-store-0", "read-store-1", "read-out"}) fs::remove_all(scratch(name), ignored);
    fs::remove_all(large_path("store"), ignored);
}

// Each measured read beside each measured tool on the same input; nothing for what was not run.
void print_summary() {
    bool header = false;
    for (const char* input : {" random", " tar"}) {
        auto rate_of = [&](const std::string& what) {
            const auto found = rates().find(what + input);
            return found == rates().end() ? 0.0 : found->second;
        };
        for (const char* what : {"read into memory", "read as stream", "read into file (mapped)",
                                 "read into file (writes)"}) {
            const double rate = rate_of(what);
            if (rate == 0) continue;
            if (!header) std::printf("\nread-back as a share of the tools on the same bytes:\n");
            header = true;
            std::printf("  %-24s%-8s %8.0f MB/s", what, input, rate);
            for (const char* peer : {"cat", "b3sum", "fill fresh memory"}) {
                const double theirs = rate_of(peer);
                if (theirs > 0) std::printf("  %.2f x %s (%.0f MB/s)", rate / theirs, peer, theirs);
            }
            if (std::string(what) == "read into memory") std::printf("  goal >= 2000 MB/s: %s", rate >= 2000 ? "met" : "missed");
            std::printf("\n");
        }
    }
}

}  // namespace

BENCHMARK(read_into_memory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
BENCHMARK(read_as_stream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(read_into_file_mapped)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(read_into_file_writes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(cat_to_null)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(b3sum_all_cores)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(fill_fresh_memory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(large_as_stream)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(large_into_file)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::atexit(remove_all);
    std::printf("compute threads: %zu, runtime workers: %zu\n", drav_base::runtime::compute_pool().thread_count(),
                drav_base::runtime::runtime()->worker_count());
    const bench_support::Outcome outcome = bench_support::run_benchmarks();
    benchmark::Shutdown();
    print_summary();
    return outcome.exit_status();
}
