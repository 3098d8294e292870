// The recursive immutable-store query (drav_repository_store_immutable_query with `recurse`)
// through drav.h, on the local store alone, for a committed file whose fragment list has some
// thousands of children: every child is looked up, read and reported as an event. No peer
// answers this question; the figure to compare is the same program built before and after a
// change of how the children are spread over tasks.
//
// DRAV_STORE_QUERY_BENCH_MIB sets the file's size (256 MiB by default, about 4,000 children),
// DRAV_BENCH_DIR the scratch folder (default /dev/shm).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "../support/outcome.h"
#include "../support/peer_process.h"
#include "drav.h"

namespace {

namespace fs = std::filesystem;
using bench_support::env_size;

const std::size_t kMiB = env_size("DRAV_STORE_QUERY_BENCH_MIB", 256);

DravString text(const std::string& s) { return DravString{s.data(), s.size()}; }

struct Seen {
  std::string error;
  std::atomic<std::uint64_t> children{0};
  std::string address;
};

void on_event(const DravEvent* event, std::uint64_t user_data) {
  auto* seen = reinterpret_cast<Seen*>(user_data);
  if (event->kind == DRAV_EVENT_ERROR) seen->error.assign(event->data.error.message.ptr, event->data.error.message.len);
  if (event->kind == DRAV_EVENT_IMMUTABLE_QUERY && event->data.immutable_query.is_subfragment) ++seen->children;
  if (event->kind == DRAV_EVENT_FILE_INFO) {
    static const char digits[] = "0123456789abcdef";
    const DravFileInfoEventData& info = event->data.file_info;
    std::string hash, context;
    for (std::uint8_t b : info.hash) (hash += digits[b >> 4]) += digits[b & 15];
    for (std::uint8_t b : info.context) (context += digits[b >> 4]) += digits[b & 15];
    seen->address = hash + "-" + context;
  }
}

fs::path scratch() {
  const fs::path base = std::getenv("DRAV_BENCH_DIR") ? fs::path(std::getenv("DRAV_BENCH_DIR"))
                        : fs::exists("/dev/shm")     ? fs::path("/dev/shm")
                                                     : fs::temp_directory_path();
  return base / ("drav-store-query-bench-" + std::to_string(getpid()));
}

struct Repository {
  fs::path root = scratch();
  std::string root_text = root.string(), address;
  drav_globals_t globals{};
  std::string failure;

  Repository() {
    fs::remove_all(root);
    fs::create_directories(root);
    globals.repository_path = text(root_text);
    globals.offline = 1;
    globals.local = 1;
    Seen seen;
    static const std::string url = "store-query-bench";
    DravRepositoryCreateArgs create{};
    create.repository_url = text(url);
    if (drav_repository_create(&globals, &create, reinterpret_cast<std::uint64_t>(&seen), &on_event) != 0) {
      failure = "create: " + seen.error;
      return;
    }
    const std::string file = (root / "big.bin").string();
    {
      std::mt19937_64 rng(11);
      std::ofstream out(file, std::ios::binary);
      std::vector<std::uint64_t> block(1 << 17);
      for (std::size_t i = 0; i < kMiB; ++i) {
        for (auto& w : block) w = rng();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    DravString everything = text(root_text);
    DravFileStageArgs stage{};
    stage.paths = DravStringArray{&everything, 1};
    stage.scan = 1;
    static const std::string message = "big";
    DravRevisionCommitArgs commit{};
    commit.message = text(message);
    if (drav_file_stage(&globals, &stage, reinterpret_cast<std::uint64_t>(&seen), &on_event) != 0 ||
        drav_revision_commit(&globals, &commit, reinterpret_cast<std::uint64_t>(&seen), &on_event) != 0) {
      failure = "stage and commit: " + seen.error;
      return;
    }
    DravString path = text(file);
    DravFileInfoArgs info{};
    info.paths = DravStringArray{&path, 1};
    if (drav_file_info(&globals, &info, reinterpret_cast<std::uint64_t>(&seen), &on_event) != 0 || seen.address.empty()) {
      failure = "file info: " + seen.error;
      return;
    }
    address = seen.address;
  }
  ~Repository() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

void BM_RecursiveQuery(benchmark::State& state) {
  static Repository repository;
  if (!repository.failure.empty()) {
    state.SkipWithError(repository.failure.c_str());
    return;
  }
  double total_ms = 0;
  std::uint64_t children = 0;
  for (auto _ : state) {
    Seen seen;
    DravRepositoryStoreImmutableQueryArgs args{};
    args.address = text(repository.address);
    args.recurse = 1;
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t status = drav_repository_store_immutable_query(&repository.globals, &args,
                                                                       reinterpret_cast<std::uint64_t>(&seen), &on_event);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) {
      state.SkipWithError(("query: " + seen.error).c_str());
      return;
    }
    state.SetIterationTime(ms / 1000.0);
    total_ms += ms;
    children = seen.children.load();
  }
  std::printf("recursive query of a %zu MiB file (%llu children): %.1f ms a call\n", kMiB,
              static_cast<unsigned long long>(children), total_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RecursiveQuery)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) { return bench_support::benchmark_main(argc, argv); }
