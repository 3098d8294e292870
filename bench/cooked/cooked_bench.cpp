// The costs of cooked content, each beside a real program doing the same work on the same
// bytes in the same run, compared by CPU seconds (the machine is shared, so wall time says
// little): the content key of a payload beside `sha256sum`, payload compression (zlib level 1)
// beside `gzip -1`, inflation beside `gzip -d`, and reading a package scene whose payloads sit
// in the local content store beside `sha256sum` of the same blob files. Each run prints the
// ratio ours / peer (below 1 is faster than the peer).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/outcome.h"
#include "nalvo/content/content_key.h"
#include "nalvo/content/local_content_store.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/project/package_scene.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSize = std::size_t{64} << 20;
constexpr int kPeerRuns = 3;

// Files for the peers, in memory-backed storage when there is some; removed at exit.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = base / ("nalvo-cooked-bench-" + std::to_string(getpid()));
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& scratch_dir() {
  static const ScratchDir dir;
  return dir.path;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Vertex-like records: slowly changing floats with some noise, about as compressible as the
// geometry payloads the packages carry.
const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> data(kSize);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const float value = static_cast<float>(i % 4096) * 0.01f + static_cast<float>(x & 0xff) * 1e-4f;
      std::memcpy(&data[i], &value, 4);
    }
    return data;
  }();
  return bytes;
}

const fs::path& payload_file() {
  static const fs::path path = [] {
    fs::path p = scratch_dir() / "payload.bin";
    write_file(p, payload());
    return p;
  }();
  return path;
}

const std::vector<std::uint8_t>& compressed() {
  static const std::vector<std::uint8_t> bytes = nalvo::compress_cooked_asset_payload(payload());
  return bytes;
}

double cpu_seconds(const rusage& usage) {
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double self_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

// Runs the program with stdin and stdout on the given files; the CPU seconds it used, or a
// negative number when it failed.
double peer_cpu_seconds(std::vector<std::string> args, const fs::path& input, const fs::path& output) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return cpu_seconds(usage);
}

// The peer's best CPU time over a few runs.
double best_peer(std::vector<std::string> args, const fs::path& input) {
  double best = -1;
  for (int i = 0; i < kPeerRuns; ++i) {
    const double s = peer_cpu_seconds(args, input, scratch_dir() / "peer.out");
    if (s >= 0 && (best < 0 || s < best)) best = s;
  }
  return best;
}

void report(benchmark::State& state, double ours_total, double peer) {
  const double ours = ours_total / static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = ours * 1e3;
  state.counters["MB/s/core"] = static_cast<double>(kSize) / 1e6 / ours;
  if (peer > 0) {
    state.counters["peer_cpu_ms"] = peer * 1e3;
    state.counters["ours/peer"] = ours / peer;
  } else {
    state.SetLabel("peer not available");
  }
}

void BM_ContentKeyVsSha256sum(benchmark::State& state) {
  const double peer = best_peer({"sha256sum"}, payload_file());
  double cpu = 0;
  for (auto _ : state) {
    const double start = self_cpu_seconds();
    benchmark::DoNotOptimize(nalvo::sha256_content_key(payload()));
    cpu += self_cpu_seconds() - start;
  }
  report(state, cpu, peer);
}

void BM_CompressVsGzip1(benchmark::State& state) {
  const double peer = best_peer({"gzip", "-1", "-c"}, payload_file());
  double cpu = 0;
  for (auto _ : state) {
    const double start = self_cpu_seconds();
    benchmark::DoNotOptimize(nalvo::compress_cooked_asset_payload(payload()));
    cpu += self_cpu_seconds() - start;
  }
  report(state, cpu, peer);
  state.counters["ratio"] = static_cast<double>(compressed().size()) / static_cast<double>(kSize);
}

void BM_InflateVsGzipD(benchmark::State& state) {
  const fs::path gz = scratch_dir() / "payload.gz";
  if (peer_cpu_seconds({"gzip", "-1", "-c"}, payload_file(), gz) < 0) state.SkipWithError("gzip failed");
  const double peer = best_peer({"gzip", "-d", "-c"}, gz);
  nalvo::CookedAssetBlob blob;
  blob.uncompressed_size = kSize;
  blob.compressed_payload = compressed();
  double cpu = 0;
  for (auto _ : state) {
    const double start = self_cpu_seconds();
    benchmark::DoNotOptimize(nalvo::decompress_cooked_asset_payload(blob));
    cpu += self_cpu_seconds() - start;
  }
  report(state, cpu, peer);
}

// A scene of 64 assets of 1 MiB each whose payloads are in the store: reading it back (file
// reads into fresh memory the world keeps, and the key check of every blob) beside
// `sha256sum` of the same blob files, which reads and hashes them into one reused buffer.
void BM_PackageSceneReadVsSha256sum(benchmark::State& state) {
  const fs::path root = scratch_dir() / "package";
  nalvo::LocalContentStore store(root / "Content", "");
  nalvo::CookedSceneSnapshot snapshot;
  std::vector<std::string> sums{"sha256sum"};
  for (int i = 0; i < 64; ++i) {
    nalvo::CookedAssetBlob asset;
    asset.asset_id = nalvo::make_stable_asset_id("asset-" + std::to_string(i));
    asset.name = "asset-" + std::to_string(i);
    asset.kind = nalvo::AssetKind::Mesh;
    const auto begin = payload().begin() + static_cast<std::ptrdiff_t>(i) * (1 << 20);
    asset.compressed_payload.assign(begin, begin + (1 << 20));
    asset.compressed_payload[0] = static_cast<std::uint8_t>(i);  // 64 different blobs
    sums.push_back(store.path_for_key(nalvo::sha256_content_key(asset.compressed_payload)).string());
    snapshot.assets.push_back(std::move(asset));
  }
  const fs::path scene = root / "Main.usda";
  nalvo::write_package_scene(scene, snapshot, store);
  const double peer = best_peer(sums, "/dev/null");
  double cpu = 0;
  for (auto _ : state) {
    const double start = self_cpu_seconds();
    benchmark::DoNotOptimize(nalvo::read_package_scene(scene, store));
    cpu += self_cpu_seconds() - start;
  }
  report(state, cpu, peer);
}

}  // namespace

BENCHMARK(BM_ContentKeyVsSha256sum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressVsGzip1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateVsGzipD)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageSceneReadVsSha256sum)->Unit(benchmark::kMillisecond);
// A benchmark that fails ends the program with a nonzero status.
int main(int argc, char** argv) { return bench_support::benchmark_main(argc, argv); }
