// Hash of one 256 MiB buffer: our single-threaded and multi-threaded digests, and b3sum
// (single-threaded and default) on a file holding the same bytes, in the same run. The
// goal is single-threaded within 10% of `b3sum --num-threads 1`.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/outcome.h"
#include "drav_base/types/hash.h"

extern char** environ;

namespace {

constexpr std::size_t kSize = std::size_t{256} << 20;

const std::vector<std::uint8_t>& buffer() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(kSize);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& b : d) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    return d;
  }();
  return data;
}

// The same bytes in a file for b3sum, in memory-backed storage when there is some, so
// both sides read from RAM. The file goes with the object that names it, when the program
// ends.
class BufferFile {
 public:
  BufferFile() {
    const std::filesystem::path dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    path = (dir / ("drav-hash-bench-" + std::to_string(getpid()))).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(buffer().data()), kSize);
  }
  ~BufferFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  BufferFile(const BufferFile&) = delete;
  BufferFile& operator=(const BufferFile&) = delete;
  std::string path;
};

const std::string& buffer_file() {
  static const BufferFile file;
  return file.path;
}

struct B3sumRun {
  std::string digest;
  double cpu_seconds = 0;  // user + system time of the b3sum process
};

enum class B3sumMode { SingleThread, Default, SingleThreadNoMmap };

B3sumRun run_b3sum(B3sumMode mode) {
  std::vector<std::string> args = {B3SUM_PATH, "--no-names"};
  if (mode != B3sumMode::Default) args.insert(args.end(), {"--num-threads", "1"});
  if (mode == B3sumMode::SingleThreadNoMmap) args.push_back("--no-mmap");
  args.push_back(buffer_file());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  const int rc = posix_spawn(&pid, B3SUM_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  close(out[0]);
  if (rc != 0) return {};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {text, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSize / 1e9,
                                             benchmark::Counter::kIsRate);
}

void hash_single_threaded(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(drav_base::Hash::hash_buffer(data));
  report(state);
}

void hash_multi_threaded(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(drav_base::Hash::hash_buffer_parallel(data));
  report(state);
}

void b3sum(benchmark::State& state, B3sumMode mode) {
  const std::string expected = drav_base::Hash::hash_buffer(buffer()).to_string();
  if (run_b3sum(mode).digest != expected) {
    state.SkipWithError("b3sum missing or printed a different digest");
    return;
  }
  double cpu = 0;
  for (auto _ : state) cpu += run_b3sum(mode).cpu_seconds;
  report(state);
  // On a busy machine wall time says little; b3sum's own CPU time is a steadier yardstick
  // for the single-threaded comparison (compare with our CPU time per iteration).
  state.counters["b3sum_cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
}

void b3sum_single_threaded(benchmark::State& state) { b3sum(state, B3sumMode::SingleThread); }
void b3sum_default_threads(benchmark::State& state) { b3sum(state, B3sumMode::Default); }
// b3sum maps its input; faulting in 256 MiB of fresh mappings costs it more than the
// hashing itself, so the read-based run shows the hashing speed alone.
void b3sum_single_threaded_no_mmap(benchmark::State& state) { b3sum(state, B3sumMode::SingleThreadNoMmap); }

}  // namespace

BENCHMARK(hash_single_threaded)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(b3sum_single_threaded)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(b3sum_single_threaded_no_mmap)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(hash_multi_threaded)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(b3sum_default_threads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) { return bench_support::benchmark_main(argc, argv); }
