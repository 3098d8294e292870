// Throughput of the local immutable store with 64 KiB payloads (1 GiB in all): put without and
// with a durable flush, get from the page cache, beside the raw sequential write speed of the
// same disk (the same bytes written to one file with one fdatasync at the end).
//
// The store goes to $DRAV_BENCH_DIR when set, else the system temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "../support/outcome.h"
#include "drav_storage/local/immutable_store.h"

using namespace drav_storage;
using namespace drav_storage::local;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPayloadSize = 64 * 1024;
constexpr std::size_t kTotal = std::size_t(1) << 30;
constexpr std::size_t kCount = kTotal / kPayloadSize;

fs::path bench_root() {
    const char* dir = std::getenv("DRAV_BENCH_DIR");
    fs::path base = dir ? fs::path(dir) : fs::temp_directory_path();
    return base / ("drav-storage-bench-" + std::to_string(::getpid()));
}

// One 1 GiB buffer of random bytes, handed out as 64 KiB slices without copying.
const SharedBytes& pool() {
    static const SharedBytes bytes = [] {
        std::vector<std::uint8_t> v(kTotal);
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i < v.size(); i += 8) {
            std::uint64_t x = rng();
            std::memcpy(v.data() + i, &x, 8);
        }
        return SharedBytes(std::move(v));
    }();
    return bytes;
}

Address address_of(std::size_t i) {
    std::array<std::uint8_t, 32> h{};
    std::uint64_t mixed = (i + 1) * 0x9e3779b97f4a7c15ull;
    std::memcpy(h.data(), &mixed, 8);
    std::memcpy(h.data() + 8, &i, 8);
    return Address(drav_base::Hash(h), Context());
}

constexpr Fragment kFragment{0, kPayloadSize, kPayloadSize};

// The raw speed of the disk, measured first in the same run (the mean of its iterations).
double raw_mb_per_s = 0;

// Each counter is the mean over the iterations; writes are also shown as a share of the raw speed.
void report(benchmark::State& state, std::chrono::duration<double> elapsed, bool write = false) {
    state.SetIterationTime(elapsed.count());
    const double mb_per_s = double(kTotal) / 1e6 / elapsed.count();
    auto add = [&](const char* name, double value) {
        auto& counter = state.counters[name];
        counter.flags = benchmark::Counter::kAvgIterations;
        counter.value += value;
    };
    add("MB/s", mb_per_s);
    add("ops/s", double(kCount) / elapsed.count());
    if (write && raw_mb_per_s > 0) add("%raw", 100 * mb_per_s / raw_mb_per_s);
}

void BM_RawSequentialWrite(benchmark::State& state) {
    const auto& bytes = pool();
    for (auto _ : state) {
        fs::path dir = bench_root();
        fs::create_directories(dir);
        fs::path file = dir / "raw";
        auto start = std::chrono::steady_clock::now();
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (std::size_t i = 0; i < kCount; ++i) {
            if (::write(fd, bytes.data() + i * kPayloadSize, kPayloadSize) != ssize_t(kPayloadSize)) state.SkipWithError("write failed");
        }
        if (::fdatasync(fd) != 0) state.SkipWithError("fdatasync failed");
        ::close(fd);
        report(state, std::chrono::steady_clock::now() - start);
        fs::remove_all(dir);
    }
    raw_mb_per_s = state.counters["MB/s"].value / double(state.iterations());
}

void put_all(benchmark::State& state, bool durable) {
    const auto& bytes = pool();
    for (auto _ : state) {
        fs::path dir = bench_root();
        auto store = LocalImmutableStore::open(dir, {}).value();
        auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kCount; ++i) {
            if (!store->put(Context(), address_of(i), kFragment, bytes.slice(i * kPayloadSize, kPayloadSize), false)) {
                state.SkipWithError("put failed");
            }
        }
        if (!store->flush(durable)) state.SkipWithError("flush failed");
        report(state, std::chrono::steady_clock::now() - start, true);
        store.reset();
        fs::remove_all(dir);
    }
}

void BM_PutNotDurable(benchmark::State& state) { put_all(state, false); }
void BM_PutDurable(benchmark::State& state) { put_all(state, true); }

void BM_GetFromPageCache(benchmark::State& state) {
    const auto& bytes = pool();
    fs::path dir = bench_root();
    auto store = LocalImmutableStore::open(dir, {}).value();
    for (std::size_t i = 0; i < kCount; ++i) {
        (void)store->put(Context(), address_of(i), kFragment, bytes.slice(i * kPayloadSize, kPayloadSize), false);
    }
    (void)store->flush(false);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::size_t read = 0;
        for (std::size_t i = 0; i < kCount; ++i) {
            auto got = store->get(Context(), address_of(i), StoreMatch::MatchFull);
            if (!got) state.SkipWithError("get failed");
            else read += got.value().second.size();
        }
        benchmark::DoNotOptimize(read);
        report(state, std::chrono::steady_clock::now() - start);
    }
    store.reset();
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_RawSequentialWrite)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutNotDurable)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutDurable)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetFromPageCache)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// A benchmark that fails ends the program with a nonzero status.
int main(int argc, char** argv) { return bench_support::benchmark_main(argc, argv); }
