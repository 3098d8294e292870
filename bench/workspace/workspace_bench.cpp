// A project of 10,000 files in 100 folders with 100 workspaces on the test remote:
//   BM_ListWorkspaces      listing with the branch index cached (what the picker does);
//   BM_RefreshWorkspaces   listing that asks the remote for its branches now;
//   BM_SwitchWorkspace     resolving the scene of another, already materialized workspace;
//   BM_FirstSwitch         resolving a workspace never opened in this process (clone, switch
//                          and sync of the whole 10,000-file tree into its checkout).
// Goals: listing under 50 ms, switching under 1 s.
// Run: build/rel/bench/workspace_bench (release tree).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "../support/outcome.h"
#include "nalvo/project/new_project_repository.h"
#include "nalvo/workspace/project_workspace.h"
#include "nalvo/workspace/workspace_lifecycle.h"
#include "nalvo/workspace/workspace_listing.h"
#include "nalvo/workspace/workspace_scene.h"
#include "remote_fixture.h"

namespace {

namespace fs = std::filesystem;
using remote_fixture::str;

// This total includes project.json and Main.usda, so the set-up loop writes only 9,998 asset
// files.
constexpr int kFiles = 10000;
// Main is not counted here, which is why the listings are checked against kWorkspaces + 1, or 101
// entries.
constexpr int kWorkspaces = 100;

// The parent folders come first because an output stream does not create them. The stream is a
// temporary, so the file is flushed and closed by the time the function returns.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// All set-up happens in the constructor, in an order that matters: sign in, write the tree, commit
// it, create workspaces, save their index, list, then open two. The project root lies inside the
// remote's folder, so the two share a lifetime.
struct Fixture {
  remote_fixture::Remote remote;
  fs::path root;
  std::vector<std::string> workspace_ids;
  // Index into workspace_ids. Entries 0 and 1 are opened during set-up, so the first one still
  // unopened is 2. It lives in the fixture so that a repeated run carries on with fresh
  // workspaces.
  int next_unopened = 2;

  Fixture() {
    remote.sign_in("u-bench", "bench");
    // Storing the address in a volatile keeps a real reference to this function, so the linker has
    // to bring in its definition.
    volatile auto keep = &nalvo::initialize_project_drav_repository;
    (void)keep;
    ::unsetenv("VESK_DRAV_REMOTE_URL");
    ::unsetenv("NALVO_DRAV_REMOTE_URL");
    root = remote.dir.path() / "Bench.nalvoproject";
    const std::string id = "benchproject0001";
    write_file(root / "project.json",
               "{\n  \"version\": 1,\n  \"id\": \"" + id + "\",\n  \"name\": \"Bench\",\n  \"mainScene\": "
               "\"Scenes/Main.usda\",\n  \"dravRemoteURL\": \"" + remote.url() + "\",\n  \"dravRepositoryURL\": \"" +
               remote.url() + "/" + id + "\",\n  \"contentStore\": \"drav\"\n}\n");
    write_file(root / "Scenes" / "Main.usda", "#usda 1.0\n");
    // The remainder spreads the files over folder0 to folder99: asset205 goes to folder5. With
    // 9,998 files, folder98 and folder99 get 99 each and the others 100.
    for (int i = 0; i < kFiles - 2; ++i) {
      write_file(root / "Assets" / ("folder" + std::to_string(i % 100)) / ("asset" + std::to_string(i) + ".txt"),
                 "asset " + std::to_string(i) + "\n");
    }
    auto start = std::chrono::steady_clock::now();
    nalvo::initialize_new_project_drav_repository(root);
    std::fprintf(stderr, "set-up: repository of %d files committed and pushed in %.1f s\n", kFiles, seconds_since(start));

    // Two workspaces through the workspace manager, the other 98 as workspace branches made
    // directly, with their index records: the listing and switching see 100 either way.
    start = std::chrono::steady_clock::now();
    for (const char* name : {"Alpha", "Beta"}) {
      workspace_ids.push_back(nalvo::create_project_workspace(root, "", "main", name, "bench").id);
    }
    const fs::path operations = root / ".derived" / "drav-workspaces" / ".branch-ops";
    const std::string folder = operations.string();
    // Read after Alpha and Beta exist, so that their records are still there when the whole index
    // is written back below.
    std::vector<nalvo::ProjectWorkspace> index = nalvo::read_workspaces_without_main(root);
    // Starting at 2 makes each number match its position in workspace_ids: bench-2 is entry 2 and
    // bench-99 is entry 99.
    for (int i = 2; i < kWorkspaces; ++i) {
      const std::string name = "bench-" + std::to_string(i);
      drav_globals_t globals{};
      globals.repository_path = str(folder);
      remote_fixture::Recorder made;
      const std::string category = "nalvo-workspace";
      DravBranchCreateArgs create{};
      create.branch = str(name);
      create.category = str(category);
      if (drav_branch_create(&globals, &create, made.data(), &remote_fixture::Recorder::callback) != 0)
        throw std::runtime_error("branch create failed: " + made.error());
      remote_fixture::Recorder pushed;
      DravBranchPushArgs push{};
      push.branch = str(name);
      push.fast_forward_merge = 1;
      if (drav_branch_push(&globals, &push, pushed.data(), &remote_fixture::Recorder::callback) != 0)
        throw std::runtime_error("push failed: " + pushed.error());
      nalvo::ProjectWorkspace w;
      // The id must equal the branch name, since it is what ties this record to the branch just
      // pushed.
      w.id = name;
      w.name = "Bench " + std::to_string(i);
      w.parent_id = "main";
      w.base_scene = "Scenes/Main.usda";
      // Adding i gives each record its own rising time: 1700000000002 for i = 2, up to
      // 1700000000099.
      w.created_at = w.updated_at = std::to_string(1700000000000LL + i);
      index.push_back(w);
      workspace_ids.push_back(name);
    }
    nalvo::write_workspaces_without_main(root, index);
    std::fprintf(stderr, "set-up: %d workspaces in %.1f s\n", kWorkspaces, seconds_since(start));
    start = std::chrono::steady_clock::now();
    const auto listed = nalvo::refresh_project_workspaces(root, false);
    std::fprintf(stderr, "set-up: first listing from the remote: %zu workspaces in %.0f ms\n", listed.size(),
                 1000 * seconds_since(start));
    // Stops the run early, since timings over fewer workspaces would not be comparable.
    if (listed.size() != kWorkspaces + 1) throw std::runtime_error("the listing misses workspaces");
    // The two workspaces that the switch benchmark alternates between, materialized once.
    for (int i = 0; i < 2; ++i) {
      start = std::chrono::steady_clock::now();
      nalvo::resolve_project_workspace_scene(root, "", workspace_ids[static_cast<std::size_t>(i)]);
      std::fprintf(stderr, "set-up: first open of %s: %.0f ms\n", workspace_ids[static_cast<std::size_t>(i)].c_str(),
                   1000 * seconds_since(start));
    }
  }
};

Fixture* made = nullptr;
// Builds the fixture on first use. Benchmarks call this before their timed loop, so set-up is not
// measured. If the constructor throws, the pointer stays null and a later call starts again.
Fixture& fixture() {
  if (!made) made = new Fixture();
  return *made;
}

void BM_ListWorkspaces(benchmark::State& state) {
  Fixture& f = fixture();
  // Done outside the timed loop, so that the iterations find a branch index already cached.
  nalvo::refresh_project_workspaces(f.root, false);
  for (auto _ : state) {
    auto listed = nalvo::list_project_workspaces(f.root, false);
    if (listed.size() != kWorkspaces + 1) state.SkipWithError("listing lost workspaces");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListWorkspaces)->Unit(benchmark::kMillisecond);

void BM_RefreshWorkspaces(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(nalvo::refresh_project_workspaces(f.root, false));
}
// Fixed at ten because each iteration asks the remote; otherwise the library would pick the count
// itself.
BENCHMARK(BM_RefreshWorkspaces)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SwitchWorkspace(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    // Alternates entries 0, 1, 0, 1, so each iteration resolves a different workspace from the one
    // before. Set-up ended on entry 1, so even the first is a change.
    const auto resolved = nalvo::resolve_project_workspace_scene(f.root, "", f.workspace_ids[i++ % 2]);
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_SwitchWorkspace)->Unit(benchmark::kMillisecond);

// Each iteration uses up one workspace for good, because a second resolve of the same id would no
// longer be a first open.
void BM_FirstSwitch(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const auto resolved =
        nalvo::resolve_project_workspace_scene(f.root, "", f.workspace_ids[static_cast<std::size_t>(f.next_unopened++)]);
    benchmark::DoNotOptimize(resolved);
  }
}
// The fixed count bounds how many ids are consumed: one run takes entries 2, 3 and 4. A count
// chosen by the library could run past the end of workspace_ids.
BENCHMARK(BM_FirstSwitch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The fixture's folder (the project, its checkouts and the remote's stores) is removed when
// the run ends.
int main(int argc, char** argv) {
  // Removes the library's own flags from argv, so whatever remains is reported as unrecognized on
  // the next line.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bench_support::Outcome outcome = bench_support::run_benchmarks();
  benchmark::Shutdown();
  // Nothing else frees the fixture, and its destructor is what cleans up the folder. If no
  // benchmark asked for it the pointer is null and this does nothing.
  delete made;
  return outcome.exit_status();
}
