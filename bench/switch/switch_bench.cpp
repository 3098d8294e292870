// Switching a working copy between two branches whose trees differ in 10,000 of their 100,000
// small files (in 2,000 folders), beside `git switch` between the same two trees, in the same
// run and on the same data. Each timed run switches one way; runs alternate between the two
// branches, so every run moves the 10,000 files. The stores are warm. The summary prints our
// time as a ratio of git's (goal: at most 1).
//
// DRAV_SWITCH_BENCH_FILES and DRAV_SWITCH_BENCH_CHANGED change the sizes; DRAV_BENCH_DIR the
// scratch folder (default: the system temporary folder).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../support/peer_process.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/create.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/repository/create.h"
#include "drav_revision/repository/open.h"
#include "drav_revision/stage/stage_paths.h"
#include "drav_revision/switch/branch_switch.h"
#include "drav_storage/content_hash/hash.h"

namespace {

namespace fs = std::filesystem;
namespace rt = drav_base::runtime;
namespace iface = drav_revision::interface;
namespace repo = drav_revision::repository;
using drav_base::Context;
using drav_base::Hash;
using drav_revision::node::Node;
using drav_revision::node::NodeFlags;
using drav_revision::state::State;

using bench_support::env_size;
using bench_support::run;
const std::size_t kFiles = env_size("DRAV_SWITCH_BENCH_FILES", 100'000);
const std::size_t kChanged = std::min(kFiles, env_size("DRAV_SWITCH_BENCH_CHANGED", 10'000));
const std::size_t kFolders = 2'000;
const char* kFeatureId = "5e1f0c0ffee0b0a710000000000000a1";

template <class T>
T in_call(const std::shared_ptr<iface::ExecutionContext>& context, rt::Task<T> task) {
    return rt::block_on(rt::with_context(iface::context_ref(context), std::move(task)));
}

std::string path_of(std::size_t i) {
    return "folder-" + std::to_string(i % kFolders) + "/file-" + std::to_string(i) + ".txt";
}
// Every kFiles/kChanged-th file differs between the branches.
bool changed(std::size_t i) { return i % (kFiles / kChanged) == 0; }
std::string content_of(std::size_t i, bool feature) {
    return std::string(64, 'a') + " content of file " + std::to_string(i) + (feature && changed(i) ? " on feature\n" : "\n");
}

struct Bench {
    fs::path base, ours, git;
    std::shared_ptr<iface::ExecutionContext> context;
    std::shared_ptr<repo::RepositoryContext> repository;
    std::string error;
    Hash main_head, feature_head;
    bool on_main = true;

    Bench() {
        const fs::path scratch = std::getenv("DRAV_BENCH_DIR") ? fs::path(std::getenv("DRAV_BENCH_DIR")) : fs::temp_directory_path();
        base = scratch / ("drav-switch-bench-" + std::to_string(getpid()));
        ours = base / "ours";
        git = base / "git";
        fs::create_directories(ours);
        fs::create_directories(git);
        drav_globals_t globals{};
        globals.offline = 1;
        context = iface::ExecutionContext::new_client(iface::Owned<drav_globals_t>(globals), drav_revision::relay::EventDispatcher());
        error = in_call(context, prepare(this));
        if (error.empty()) error = prepare_git();
    }
    ~Bench() {
        repository.reset();
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    std::string prepare_git() {
        const std::vector<std::string> ident = {"git", "-c", "user.name=bench", "-c", "user.email=bench@localhost"};
        auto with = [&](std::vector<std::string> tail) {
            std::vector<std::string> all = ident;
            all.insert(all.end(), tail.begin(), tail.end());
            return all;
        };
        auto write_all = [&](bool feature) {
            for (std::size_t i = 0; i < kFiles; ++i) {
                if (feature && !changed(i)) continue;
                fs::create_directories((git / path_of(i)).parent_path());
                std::ofstream(git / path_of(i), std::ios::binary) << content_of(i, feature);
            }
        };
        if (run({"git", "init", "-q", "-b", "main", "."}, git) != 0) return "git init failed";
        write_all(false);
        if (run({"git", "add", "-A"}, git) != 0) return "git add failed";
        if (run(with({"commit", "-q", "-m", "main"}), git) != 0) return "git commit failed";
        if (run({"git", "switch", "-q", "-c", "feature"}, git) != 0) return "git branch failed";
        write_all(true);
        if (run({"git", "add", "-A"}, git) != 0) return "git add failed";
        if (run(with({"commit", "-q", "-m", "feature"}), git) != 0) return "git commit failed";
        if (run({"git", "switch", "-q", "main"}, git) != 0) return "git switch failed";
        return std::string();
    }

    // One state per branch, built from the content both trees share; the feature branch's
    // records as a branch creation leaves them; the working copy left standing on nothing.
    static rt::Task<std::string> prepare(Bench* self) {
        repo::CreateRequest request;
        request.repository_path = self->ours;
        request.repository_url = "switch-bench";
        auto creating = repo::create_with_metadata(std::move(request));
        auto created = co_await std::move(creating);
        if (!created) co_return "create: " + created.error().message();
        auto token = co_await repo::RepositoryWriteToken::acquire(self->ours);
        auto opening = repo::load_and_connect_with_token(std::make_shared<repo::RepositoryWriteToken>(std::move(token)),
                                                         self->ours, repo::AccessMode::write);
        auto opened = co_await std::move(opening);
        if (!opened) co_return "open: " + opened.error().message();
        self->repository = opened.value();
        std::vector<Node> files(kFiles);
        for (std::size_t i = 0; i < kFiles; ++i) {
            auto storing = store(self, i, false, files[i]);
            if (std::string failed = co_await std::move(storing); !failed.empty()) co_return failed;
        }
        auto building = build(self, files, Hash(), 1);
        auto main = co_await std::move(building);
        if (main.is_zero()) co_return "building the main state failed";
        for (std::size_t i = 0; i < kFiles; ++i) {
            if (!changed(i)) continue;
            auto storing = store(self, i, true, files[i]);
            if (std::string failed = co_await std::move(storing); !failed.empty()) co_return failed;
        }
        // No parent link: a state built here has no delta record of what changed from its parent,
        // so the switch compares the two trees in full (a commit's delta record would let it skip
        // the unchanged folders).
        auto building_feature = build(self, files, Hash(), 2);
        auto feature = co_await std::move(building_feature);
        if (feature.is_zero()) co_return "building the feature state failed";
        self->main_head = main;
        self->feature_head = feature;
        const Context main_id = repo::default_branch_id();
        const Context feature_id = Context::from_str(kFeatureId).value();
        auto heading = drav_revision::branch::store_latest(self->repository, main_id, main, false);
        if (!(co_await std::move(heading))) co_return "main head";
        auto making = drav_revision::branch::create({}, self->repository, "feature", "", "", feature_id, 0, false, false);
        if (!(co_await std::move(making))) co_return "feature branch";
        auto feature_heading = drav_revision::branch::store_latest(self->repository, feature_id, feature, false);
        if (!(co_await std::move(feature_heading))) co_return "feature head";
        auto flushing = self->repository->flush(false);
        co_await std::move(flushing);
        co_return std::string();
    }

    static rt::Task<std::string> store(Bench* self, std::size_t i, bool feature, Node& file) {
        const std::string bytes = content_of(i, feature);
        file = Node();
        file.flags = NodeFlags::File.bits();
        file.size = bytes.size();
        auto writing = drav_revision::immutable::write_with_tracker(
            self->repository, drav_storage::SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())),
            drav_revision::stage::new_file_id(), drav_revision::immutable::write_options_from_repository(*self->repository),
            nullptr);
        auto written = co_await std::move(writing);
        if (!written) co_return "store: " + written.error().message();
        file.address = written.value().first;
        co_return std::string();
    }

    static rt::Task<Hash> build(Bench* self, const std::vector<Node>& files, Hash parent, std::uint64_t number) {
        auto state = State::make();
        std::map<std::string, std::uint32_t> folders;
        for (std::size_t i = 0; i < kFiles; ++i) {
            const std::string relative = path_of(i);
            const std::size_t slash = relative.rfind('/');
            const std::string folder = relative.substr(0, slash), name = relative.substr(slash + 1);
            auto found = folders.find(folder);
            if (found == folders.end()) {
                Node dir;
                dir.name_hash = drav_storage::hash::hash_string(folder);
                auto adding = state->node_add(self->repository, 0, folder, dir);
                auto added = co_await std::move(adding);
                if (!added) co_return Hash();
                found = folders.emplace(folder, added.value()).first;
            }
            Node file = files[i];
            file.name_hash = drav_storage::hash::hash_string(name);
            auto adding = state->node_add(self->repository, found->second, name, file);
            if (!(co_await std::move(adding))) co_return Hash();
        }
        state->set_parent_self(parent);
        state->set_revision_number(number);
        auto writing = state->serialize(self->repository);
        auto written = co_await std::move(writing);
        co_return written ? written.value() : Hash();
    }

    std::string switch_ours(const std::string& branch) {
        return in_call(context, [](Bench* self, std::string branch) -> rt::Task<std::string> {
            repo::BranchSwitchOptions options;
            options.branch = branch;
            options.local_only = true;
            auto switching = repo::branch_switch(std::move(options), self->repository);
            auto switched = co_await std::move(switching);
            co_return switched ? std::string() : switched.error().message();
        }(this, branch));
    }
};

Bench& bench_data() {
    static Bench* data = [] {
        auto* made = new Bench();
        // The working copy is brought onto main once, untimed.
        if (made->error.empty()) made->error = made->switch_ours("main");
        return made;
    }();
    return *data;
}

std::map<std::string, double> ms;

template <class Body>
void timed(benchmark::State& state, const std::string& key, Body body) {
    Bench& data = bench_data();
    if (!data.error.empty()) return state.SkipWithError(data.error.c_str());
    double total = 0;
    std::size_t runs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string failed = body();
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++runs;
        if (!failed.empty()) return state.SkipWithError(failed.c_str());
    }
    ms[key] = total / static_cast<double>(runs);
    state.counters["ms"] = ms[key];
}

bool ours_on_main = true, git_on_main = true;

void BM_SwitchBranch(benchmark::State& state) {
    timed(state, "ours", [] {
        ours_on_main = !ours_on_main;
        Bench& data = bench_data();
        std::string failed = data.switch_ours(ours_on_main ? "main" : kFeatureId);
        // The switch must really have moved the files.
        std::ifstream in(data.ours / path_of(0), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (failed.empty() && text != content_of(0, !ours_on_main)) failed = "a changed file was not switched";
        return failed;
    });
}
void BM_GitSwitchBranch(benchmark::State& state) {
    timed(state, "git", [] {
        git_on_main = !git_on_main;
        return run({"git", "switch", "-q", git_on_main ? "main" : "feature"}, bench_data().git) == 0 ? std::string()
                                                                                                   : "git switch failed";
    });
}

BENCHMARK(BM_SwitchBranch)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_GitSwitchBranch)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double ratio = ms.count("ours") && ms.count("git") && ms["git"] > 0 ? ms["ours"] / ms["git"] : 0.0;
    std::printf("switching between branches differing in %zu of %zu files, beside git switch:\n", kChanged, kFiles);
    std::printf("  ours %9.1f ms   git %9.1f ms   ratio %5.2f (goal <= 1)\n", ms["ours"], ms["git"], ratio);
    return 0;
}
