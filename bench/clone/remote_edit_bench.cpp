// A 1 MiB change inside a 64 MiB file of a working copy backed by the gRPC peer on loopback,
// through drav.h with zero-filled globals (as a tool that sets nothing passes them): the stage
// and commit of the change, its push, and the sync of a second working copy, each by wall time
// and by the bytes that crossed the wire each way (counted by a relay between the library and
// the peer). Beside it git on the same file and the same change in the same run: `git add` +
// `git commit`, and the thin pack that a push (and the other clone's fetch) carries, made by
// `git pack-objects --thin` over the new commit. Goal: at most 4 MiB each way for each step.
//
// DRAV_EDIT_BENCH_FILE_MIB (64) and DRAV_EDIT_BENCH_CHANGE_MIB (1) change the shape;
// DRAV_EDIT_BENCH_CACHE=1 sets the cache switch of the globals on every call;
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
const bool kCache = env_size("DRAV_EDIT_BENCH_CACHE", 0) != 0;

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
    std::uint64_t up = 0, down = 0;  // bytes from the library to the remote, and back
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
    const std::uint64_t thin = size_of(pack);
    g_steps["git push"] = {seconds_since(start), thin, 0};
    // The other clone's fetch receives the same thin pack.
    g_steps["git fetch"] = {0, 0, thin};
    return true;
}

void measure(benchmark::State& state) {
    remote_fixture::Remote peer;
    peer.sign_in("u-bench", "bench");
    tcp_proxy::TcpProxy relay(peer.port());
    const std::string url = "grpcs://localhost:" + std::to_string(relay.port()) + "/edit";
    const fs::path base = scratch();
    const fs::path a_root = base / "a", b_root = base / "b";
    remote_copy::Copy a(a_root, "u-bench", kCache), b(b_root, "u-bench", kCache);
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
            const std::uint64_t up = relay.bytes_up(), down = relay.bytes_down();
            const auto start = Clock::now();
            const bool ok = step() == 0;
            g_steps[name] = {seconds_since(start), relay.bytes_up() - up, relay.bytes_down() - down};
            return ok;
        };
        if (!timed("drav stage", [&] { return a.stage(ra); }) ||
            !timed("drav commit", [&] { return a.commit(ra, "change"); }) ||
            !timed("drav push", [&] { return a.push(ra); }) || !timed("drav sync", [&] { return b.sync(rb); })) {
            state.SkipWithError(("a step failed: " + ra.error() + rb.error()).c_str());
            break;
        }
        const Step& staged = g_steps["drav stage"];
        const Step& committed = g_steps["drav commit"];
        g_steps["drav stage+commit"] = {staged.seconds + committed.seconds, staged.up + committed.up,
                                        staged.down + committed.down};
        // A commit uploads the new content and the push only moves the branch: what git's push
        // carries is what these two send together.
        const Step& pushed = g_steps["drav push"];
        g_steps["drav commit+push"] = {committed.seconds + pushed.seconds, committed.up + pushed.up,
                                       committed.down + pushed.down};
        state.counters["stage_down_MiB"] = staged.down / 1048576.0;
        state.counters["commit_up_MiB"] = committed.up / 1048576.0;
        state.counters["push_up_MiB"] = g_steps["drav push"].up / 1048576.0;
        state.counters["sync_down_MiB"] = g_steps["drav sync"].down / 1048576.0;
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
    std::printf("\na %zu MiB change inside a %zu MiB file, drav.h (globals zero-filled%s) against the gRPC peer on "
                "loopback beside git (wall seconds; MiB over the wire each way; goal: at most 4 MiB each way a step):\n",
                kChangeMib, kFileMib, kCache ? ", cache switch on" : "");
    std::printf("  %-18s %10s %12s %12s\n", "step", "seconds", "MiB up", "MiB down");
    for (const char* name : {"drav stage", "drav commit", "drav stage+commit", "drav push", "drav commit+push",
                             "drav sync", "git stage+commit", "git push", "git fetch"}) {
        const auto it = g_steps.find(name);
        if (it == g_steps.end()) continue;
        std::printf("  %-18s %10.3f %12.2f %12.2f\n", name, it->second.seconds, it->second.up / 1048576.0,
                    it->second.down / 1048576.0);
    }
    const auto ratio = [](const char* ours, const char* theirs, std::uint64_t Step::*way, const char* what) {
        const auto a = g_steps.find(ours), b = g_steps.find(theirs);
        if (a == g_steps.end() || b == g_steps.end() || b->second.*way == 0) return;
        std::printf("  %s bytes ratio drav / git thin pack: %.2f\n", what,
                    static_cast<double>(a->second.*way) / static_cast<double>(b->second.*way));
    };
    ratio("drav commit+push", "git push", &Step::up, "commit and push against push (up)");
    ratio("drav sync", "git fetch", &Step::down, "sync against fetch (down)");
    drav_shutdown();
    return outcome.exit_status();
}
