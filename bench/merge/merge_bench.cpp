// Computing a branch merge: the merge base from the branch stacks, the three-way comparison of
// 2,100 files and the line merge of the 100 files both branches edited (different lines, so
// every one merges cleanly), beside `git merge-tree --write-tree` on the same histories, which
// also finds the base, compares both sides and merges the common files' contents without
// touching a working tree. Ours keeps its states in the memory store the state tests use.
// The summary prints our time as a ratio of git's.
//
// Goal: no slower than git.
//
// DRAV_MERGE_BENCH_OWN (files each branch changes alone, default 1,000), DRAV_MERGE_BENCH_COMMON
// (files both change, default 100) and DRAV_MERGE_BENCH_LINES (lines per file, default 60)
// change the shape; DRAV_BENCH_DIR the scratch folder of the git repository (default /dev/shm).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../support/outcome.h"
#include "../support/peer_process.h"
#include "drav_revision/merge/branch_diff3.h"
// The state tests' memory repository reports failed operations through the test framework.
#include <gtest/gtest.h>

#include "state_support.h"

namespace {

namespace fs = std::filesystem;
namespace merge = drav_revision::merge;
using namespace state_test;
using bench_support::env_size;
using drav_revision::branch::Stack;
using drav_revision::branch::StackEntry;

const std::size_t kOwn = env_size("DRAV_MERGE_BENCH_OWN", 1'000);
const std::size_t kCommon = env_size("DRAV_MERGE_BENCH_COMMON", 100);
const std::size_t kLines = env_size("DRAV_MERGE_BENCH_LINES", 60);
const std::size_t kFiles = 2 * kOwn + kCommon;

// Files 0..kCommon-1 change on both branches, the next kOwn on the source, the rest on the
// target. The source edits line 2 of a file, the target line kLines-3.
enum class Side { Base, Source, Target };

std::string folder_of(std::size_t i) {
  std::string name = "d";
  name += std::to_string(i / 100);
  return name;
}
std::string name_of(std::size_t i) {
  std::string name = "file-";
  name += std::to_string(i);
  name += ".txt";
  return name;
}

std::string content(std::size_t i, Side side) {
  const bool common = i < kCommon;
  const bool source_only = !common && i < kCommon + kOwn;
  const bool edits_top = side == Side::Source && (common || source_only);
  const bool edits_bottom = side == Side::Target && (common || (!common && !source_only));
  const std::string file = std::to_string(i);
  std::string text;
  for (std::size_t line = 0; line < kLines; ++line) {
    if (line == 2 && edits_top) {
      text.append("source edit of file ").append(file);
    } else if (line == kLines - 3 && edits_bottom) {
      text.append("target edit of file ").append(file);
    } else {
      text.append("line ").append(std::to_string(line)).append(" of file ").append(file).append(" with some words");
    }
    text += '\n';
  }
  return text;
}

rt::Task<Hash> make_revision(RepositoryRef r, Side side, std::uint64_t number, Hash parent) {
  auto state = State::make();
  std::map<std::string, std::uint32_t> folders;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string folder = folder_of(i);
    if (!folders.count(folder)) {
      // Folder records carry a hash of what they hold; the comparison skips folders whose
      // hashes agree, and every folder differs between the three revisions here.
      Node record = dir_record(folder);
      record.address.hash.bytes.fill(static_cast<std::uint8_t>(static_cast<int>(side) + 1));
      folders[folder] = co_await add(state, r, 0, folder, record);
    }
    const std::string text = content(i, side);
    Node record = file_record(name_of(i), text.size());
    auto storing = put_object(r, std::vector<std::uint8_t>(text.begin(), text.end()));
    record.address = drav_base::Address(co_await std::move(storing), drav_base::Context());
    co_await add(state, r, folders[folder], name_of(i), record);
  }
  state->set_revision_number(number);
  state->set_parent_self(parent);
  auto storing = state->serialize(r);
  co_return ok(co_await std::move(storing));
}

struct OurHistories {
  std::shared_ptr<TestRepository> repository = std::make_shared<TestRepository>();
  Hash base, source, target;
  drav_base::Context main_branch = id_of(1), feature = id_of(2);
};

OurHistories& ours() {
  static OurHistories h = [] {
    OurHistories made;
    auto run = [](RepositoryRef r, OurHistories* h) -> rt::Task<void> {
      h->base = co_await make_revision(r, Side::Base, 1, Hash());
      h->source = co_await make_revision(r, Side::Source, 2, h->base);
      h->target = co_await make_revision(r, Side::Target, 2, h->base);
    };
    in_call(run(made.repository, &made));
    return made;
  }();
  return h;
}

fs::path scratch() {
  const fs::path base = std::getenv("DRAV_BENCH_DIR") ? fs::path(std::getenv("DRAV_BENCH_DIR"))
                        : fs::exists("/dev/shm")     ? fs::path("/dev/shm")
                                                     : fs::temp_directory_path();
  return base / ("drav-merge-bench-" + std::to_string(getpid()));
}

void write_tree(const fs::path& root, Side side) {
  for (std::size_t i = 0; i < kFiles; ++i) {
    fs::create_directories(root / folder_of(i));
    std::ofstream(root / folder_of(i) / name_of(i), std::ios::binary | std::ios::trunc) << content(i, side);
  }
}

int git(const fs::path& root, std::vector<std::string> args) {
  std::vector<std::string> full = {"git", "-c", "user.name=bench", "-c", "user.email=bench@localhost",
                                   "-c", "commit.gpgsign=false"};
  full.insert(full.end(), args.begin(), args.end());
  return bench_support::run(full, root);
}

const fs::path& git_histories() {
  static const fs::path root = [] {
    const fs::path dir = scratch();
    fs::remove_all(dir);
    fs::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    write_tree(dir, Side::Base);
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "base"});
    git(dir, {"checkout", "-q", "-b", "feature"});
    write_tree(dir, Side::Source);
    git(dir, {"commit", "-q", "-a", "-m", "source"});
    git(dir, {"checkout", "-q", "main"});
    write_tree(dir, Side::Target);
    git(dir, {"commit", "-q", "-a", "-m", "target"});
    return dir;
  }();
  return root;
}

std::map<std::string, double> g_ms;

template <class Body>
void timed(benchmark::State& state, const char* key, Body body) {
  body();  // warm
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1000.0);
    total += ms;
  }
  g_ms[key] = total / static_cast<double>(state.iterations());
}

void BM_MergeOurs(benchmark::State& state) {
  OurHistories& h = ours();
  timed(state, "ours", [&] {
    auto run = [](OurHistories* h) -> rt::Task<std::size_t> {
      merge::StackLoader stacks = [h](drav_base::Context branch, bool) -> rt::Task<Stack> {
        co_return branch == h->feature ? Stack{StackEntry{h->base, h->main_branch}} : Stack{};
      };
      merge::Diff3Options options;
      options.include_identical = true;
      auto comparing = merge::diff3_branches(h->repository, {h->feature, h->source}, {h->main_branch, h->target},
                                             options, true, stacks);
      auto compared = co_await std::move(comparing);
      if (!compared || !compared.value().conflicts.empty()) throw std::runtime_error("merge did not settle");
      co_return compared.value().changes.size();
    };
    const std::size_t changes = in_call(run(&h));
    // The source's own files and the merged common ones; the target's own edits stay where
    // they are.
    if (changes != kOwn + kCommon) throw std::runtime_error("unexpected change count");
  });
}

void BM_MergeGit(benchmark::State& state) {
  const fs::path& root = git_histories();
  timed(state, "git", [&] {
    if (git(root, {"merge-tree", "--write-tree", "main", "feature"}) != 0)
      throw std::runtime_error("git merge-tree did not merge cleanly");
  });
}

BENCHMARK(BM_MergeOurs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_MergeGit)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bench_support::Outcome outcome = bench_support::run_benchmarks();
  benchmark::Shutdown();
  if (g_ms.count("ours") && g_ms.count("git")) {
    std::printf("merge of %zu files (%zu edited on both sides): ours %8.1f ms   git %8.1f ms   ratio %5.2f (goal <= 1)\n",
                kFiles, kCommon, g_ms["ours"], g_ms["git"], g_ms["ours"] / g_ms["git"]);
  }
  std::error_code ignored;
  fs::remove_all(scratch(), ignored);
  return outcome.exit_status();
}
