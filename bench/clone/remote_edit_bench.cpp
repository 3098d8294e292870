// A 1 MiB change inside a 64 MiB file of a working copy backed by the gRPC peer on loopback,
// through drav.h: the stage and commit of the change, its push, and the sync of a second
// working copy, each by wall time and by the bytes that crossed the wire (both directions,
// counted by a relay between the library and the peer). Beside it git on the same file and
// the same change in the same run: `git add` + `git commit`, and the thin pack that a push
// (and the other clone's fetch) carries, made by `git pack-objects --thin` over the new
// commit. Goal: at most 4 MiB over the wire for each step of the change.
//
// DRAV_EDIT_BENCH_FILE_MIB (64) and DRAV_EDIT_BENCH_CHANGE_MIB (1) change the shape;
// DRAV_BENCH_DIR the scratch folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../support/outcome.h"
#include "../support/peer_process.h"
#include "remote_copy.h"
#include "remote_fixture.h"
#include "tcp_proxy.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_support::env_size;
using bench_support::run;
using remote_copy::noise;
using remote_fixture::Recorder;

const std::size_t kFileMib = env_size("DRAV_EDIT_BENCH_FILE_MIB", 64);
const std::size_t kChangeMib = env_size("DRAV_EDIT_BENCH_CHANGE_MIB", 1);

fs::path scratch() { return bench_support::scratch_dir("drav-edit-bench"); }

// The file before and after the change: the middle kChangeMib MiB replaced.
std::string original() { return noise(11, kFileMib << 20); }
std::string changed() {
    std::string bytes = original();
    const std::string middle = noise(12, kChangeMib << 20);
    bytes.replace(bytes.size() / 2, middle.size(), middle);
    return bytes;
}

struct Step {
    double seconds = 0;
    std::uint64_t bytes = 0;
};
std::map<std::string, Step> g_steps;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::uint64_t size_of(const fs::path& p) {
    std::error_code e;
    const auto n = fs::file_size(p, e);
    return e ? 0 : n;
}

// git on the same file: the commit of the change, and the thin pack of the new commit over
// the old one, which is what its push and the other clone's fetch carry.
bool git_side(const fs::path& base) {
    const fs::path tree = base / "git";
    fs::create_directories(tree);
    const std::vector<std::string> ident = {"git", "-c", "user.name=bench", "-c", "user.email=bench@localhost"};
    auto commit = [&](const char* message) {
        std::vector<std::string> c = ident;
        c.insert(c.end(), {"commit", "-q", "-m", message});
        return run(c, tree) == 0;
    };
    remote_copy::write(tree / "assets" / "big.bin", original());
    if (run({"git", "init", "-q", "."}, tree) != 0 || run({"git", "add", "-A"}, tree) != 0 || !commit("first"))
        return false;
    remote_copy::write(tree / "assets" / "big.bin", changed());
    auto start = Clock::now();
    if (run({"git", "add", "-A"}, tree) != 0 || !commit("change")) return false;
    g_steps["git stage+commit"].seconds = seconds_since(start);
    start = Clock::now();
    const fs::path pack = base / "git-push.pack";
    const std::string command = "printf 'HEAD\\n^HEAD~1\\n' | git pack-objects --revs --thin --stdout -q > '" +
                                pack.string() + "'";
    if (run({"sh", "-c", command}, tree) != 0) return false;
    g_steps["git push"] = {seconds_since(start), size_of(pack)};
    g_steps["git stage+commit"].bytes = 0;
    return true;
}

void measure(benchmark::State& state) {
    remote_fixture::Remote peer;
    peer.sign_in("u-bench", "bench");
    tcp_proxy::TcpProxy relay(peer.port());
    const std::string url = "grpcs://localhost:" + std::to_string(relay.port()) + "/edit";
    const fs::path base = scratch();
    const fs::path a_root = base / "a", b_root = base / "b";
    // Working copies that keep what they fetched: reads go through their local caches.
    remote_copy::Copy a(a_root, "u-bench", true), b(b_root, "u-bench", true);
    Recorder ra, rb;
    remote_copy::write(a_root / "assets" / "big.bin", original());
    if (a.create(ra, url) != 0 || a.stage(ra) != 0 || a.commit(ra, "change") != 0 || a.push(ra) != 0 ||
        b.clone(rb, url) != 0) {
        state.SkipWithError(("preparing the working copies failed: " + ra.error() + rb.error()).c_str());
        for (auto _ : state) {
        }
        return;
    }
    for (auto _ : state) {
        remote_copy::write(a_root / "assets" / "big.bin", changed());
        auto timed = [&](const char* name, auto&& step) {
            const std::uint64_t before = relay.bytes();
            const auto start = Clock::now();
            const bool ok = step() == 0;
            g_steps[name] = {seconds_since(start), relay.bytes() - before};
            return ok;
        };
        if (!timed("drav stage", [&] { return a.stage(ra); }) ||
            !timed("drav commit", [&] { return a.commit(ra, "change"); }) ||
            !timed("drav push", [&] { return a.push(ra); }) || !timed("drav sync", [&] { return b.sync(rb); })) {
            state.SkipWithError(("a step failed: " + ra.error() + rb.error()).c_str());
            break;
        }
        g_steps["drav stage+commit"] = {g_steps["drav stage"].seconds + g_steps["drav commit"].seconds,
                                        g_steps["drav stage"].bytes + g_steps["drav commit"].bytes};
        state.counters["commit_MiB"] = g_steps["drav stage+commit"].bytes / 1048576.0;
        state.counters["push_MiB"] = g_steps["drav push"].bytes / 1048576.0;
        state.counters["sync_MiB"] = g_steps["drav sync"].bytes / 1048576.0;
    }
    if (!git_side(base)) state.SkipWithError("the git side failed");
    std::error_code ignored;
    fs::remove_all(base, ignored);
}

void BM_ChangeInsideALargeFile(benchmark::State& state) { measure(state); }
BENCHMARK(BM_ChangeInsideALargeFile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bench_support::Outcome outcome = bench_support::run_benchmarks();
    benchmark::Shutdown();
    std::printf("\na %zu MiB change inside a %zu MiB file, drav.h against the gRPC peer on loopback beside git "
                "(wall seconds; MiB over the wire, both directions; goal: at most 4 MiB a step):\n",
                kChangeMib, kFileMib);
    for (const char* name : {"drav stage", "drav commit", "drav stage+commit", "drav push", "drav sync", "git stage+commit",
                             "git push"}) {
        const auto it = g_steps.find(name);
        if (it == g_steps.end()) continue;
        std::printf("  %-18s %8.3f s  %9.2f MiB\n", name, it->second.seconds, it->second.bytes / 1048576.0);
    }
    const auto ours = g_steps.find("drav push"), git = g_steps.find("git push");
    if (ours != g_steps.end() && git != g_steps.end() && git->second.bytes > 0)
        std::printf("  push bytes ratio drav / git pack: %.2f\n",
                    static_cast<double>(ours->second.bytes) / static_cast<double>(git->second.bytes));
    drav_shutdown();
    return outcome.exit_status();
}
