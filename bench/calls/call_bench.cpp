// The calls a user meets every day, measured the way a tool built on drav.h runs them: one
// blocking call per process (the drav_call program, started once per measured call, links only
// the library and includes only drav.h; globals `offline` and `local`), and the same calls made
// in this long-lived process, beside git on identical trees, in the same loop. Each round
// measures the three sides in turn, the order alternating between rounds (process, git,
// in-process; then in-process, git, process), and each side's ratio to git is taken pair by
// pair within the round. Every row prints min / median / max of each side in milliseconds and
// the median of the ratios (ours / git: below 1 is faster than git), and its goal verdict,
// only for rows that were measured.
//
// What each row pairs (ours: drav_call operations, one process each; git: its commands):
//   create                      create NAME                    git init -q -b main
//   first stage + commit        stage ROOT; commit             git add -A; git commit -q
//   status, clean               status (staged + scan)         git status --porcelain
//   status, 1 % changed         status (staged + scan)         git status --porcelain
//   second commit, 1 % changed  stage ROOT; commit             git add -A; git commit -q
//   branch create               branch NAME (made current)     git switch -q -c NAME
//   switch, identical tree      switch NAME                    git switch -q NAME
//   switch, trees apart         switch NAME                    git switch -q NAME
//   history, first page         history 100                    git log -n 100
//   history, whole chain        history 0 (no limit)           git log
//   merge                       merge NAME MESSAGE (commits)   git merge -q --no-edit NAME
//   whole-tree realize          realize (reset of the root)    git reset -q --hard
//   newcomer's program          create; stage; commit; edit; stage; commit; history 100
//                               git init; add -A; commit; edit; add -A; commit; log -n 100
//   start: version              version (drav_version alone)   git --version
//   start: create, status clean, branch create, history on a project of 10 small texts: what
//                               a process costs before its call has anything to do
// Store growth is the disk use (allocated blocks) of our library folder against git's
// .git/objects, before and after each second commit.
//
// Before each measured call the untimed preparation sets both trees alike: the same 1 % change,
// files deleted before a realize, a merged revision reset away after a merge (ours: branch
// reset to "@latest~1"; git: reset --hard HEAD~1). The second commits of a round change the
// same files on every side, each side with bytes of its own, so from there on the trees are
// alike in shape and differ in the bytes of those files. The history rows first build a chain
// of commits that each rewrite one small file, notes.txt.
//
// Shapes (all data drawn from VESK_BENCH_SEED, default 1):
//   small     100,000 text files of 1-8 KiB in 1,000 folders; 1 % changed = one file in each
//             folder; trees apart = 1.5 % of the files
//   bin       16 random files of 128 MiB; 1 % changed = 1 MiB rewritten inside 4 files; trees
//             apart = 1 MiB inside 3 files
//   game      2,000 files: 400 random textures of 50 KiB-20 MiB (sizes even on a log scale)
//             and 1,600 texts of 1-8 KiB; 1 % changed = 1 % of the textures and of the texts
//             rewritten whole; trees apart = 1.5 %
//   newcomer  the newcomer's program on a project of 10 small texts, each round in a fresh
//             folder
//   start     the fixed cost of one call per process: drav_version() beside git --version, and
//             create, status, branch create and history on 10 small texts (one process each;
//             15 rounds)
//   few, spread, folder, many (together: status)
//             status and a scanning stage with nothing changed on 500 text files in 100
//             folders, 5,000 in 100 folders, 5,000 in one folder and 50,000 in 100 folders:
//             status, clean (status; git status --porcelain) and stage, nothing changed (stage
//             ROOT; git add -A), one call per process and in one process (goals 1.2x and 1x);
//             then the first status after a commit against the next one, ours in one process
//             beside git's (goal: the first within 1.5x of the next), after the first commit of
//             the whole tree just written and after commits of 1 % of the files; at least 11
//             rounds, and the load average at the start and the end
// Usage: call_bench [small] [bin] [game] [newcomer] [start] [few] [spread] [folder] [many]
// [status] (default: the first four, one after the other).
// VESK_BENCH_SCALE (default 1) scales the data (0.1: a tenth of the files, of the binaries'
// sizes); VESK_BENCH_ROUNDS (default 5) the rounds of each row; VESK_BENCH_CHAIN (default 200)
// the commits the history rows walk; DRAV_BENCH_DIR the scratch folder (default: the system's
// temporary folder). Every tree is made under one folder that a supervising parent process
// removes when the run ends, fails, crashes or is interrupted.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/peer_process.h"
#include "../support/spread.h"
#include "drav.h"

extern "C" int drav_call_run(int argc, char** argv);

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kChildVariable = "DRAV_CALL_BENCH_FOLDER";
constexpr std::size_t kPage = 100;

double env_number(const char* name, double fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtod(text, nullptr) : fallback;
}

const double kScale = env_number("VESK_BENCH_SCALE", 1.0);
const std::uint64_t kSeed = static_cast<std::uint64_t>(env_number("VESK_BENCH_SEED", 1));
const unsigned kRounds = std::max(1u, static_cast<unsigned>(env_number("VESK_BENCH_ROUNDS", 5)));
const unsigned kChain = static_cast<unsigned>(env_number("VESK_BENCH_CHAIN", 200));

std::size_t scaled(double count) { return std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(count * kScale))); }

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// ---- data ------------------------------------------------------------------------------------

std::mt19937_64 rng_for(std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0) {
    std::seed_seq seq{kSeed, a, b, c};
    return std::mt19937_64(seq);
}

std::string random_bytes(std::mt19937_64& rng, std::size_t size) {
    std::string out(size, '\0');
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    for (; i < size; ++i) out[i] = static_cast<char>(rng());
    return out;
}

// Lines of words, so that texts compress the way source and data files do.
const std::vector<std::string>& line_pool() {
    static const std::vector<std::string> pool = [] {
        static const char* const words[] = {"value", "count", "name", "index", "player", "mesh", "update", "frame",
                                            "return", "struct", "float", "vector", "level", "state", "light", "the",
                                            "if", "for", "while", "texture", "sound", "entity", "world", "node"};
        auto rng = rng_for(0x11e5);
        std::vector<std::string> lines;
        for (int i = 0; i < 4096; ++i) {
            std::string line;
            const int n = 3 + static_cast<int>(rng() % 10);
            for (int w = 0; w < n; ++w) line += std::string(w ? " " : "") + words[rng() % std::size(words)];
            line += " " + std::to_string(rng() % 100000) + "\n";
            lines.push_back(line);
        }
        return lines;
    }();
    return pool;
}

std::string text_of(std::mt19937_64& rng, std::size_t size) {
    std::string out;
    const auto& pool = line_pool();
    while (out.size() < size) out += pool[rng() % pool.size()];
    out.resize(size);
    out.back() = '\n';
    return out;
}

std::size_t text_size(std::mt19937_64& rng) { return 1024 + rng() % (7 * 1024 + 1); }

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + path.string());
}

// Rewrites `bytes.size()` bytes at `offset` inside an existing file, leaving the rest.
void patch_file(const fs::path& path, std::size_t offset, const std::string& bytes) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot patch " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Removes everything under `root` (and `root` itself unless `keep_root`), leaving out the top
// entries `keep` names. The files go several at once: where the file system discards freed
// blocks as each file is unlinked, removing 100,000 files one after the other takes minutes.
void remove_tree(const fs::path& root, bool keep_root = false, const std::function<bool(const fs::path&)>& keep = {}) {
    std::vector<fs::path> files, tops;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it.depth() == 0) {
            if (keep && keep(it->path())) {
                it.disable_recursion_pending();
                continue;
            }
            tops.push_back(it->path());
        }
        std::error_code probe;
        if (!it->is_directory(probe) || it->is_symlink(probe)) files.push_back(it->path());
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < 8; ++w) {
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < files.size();) ::unlink(files[i].c_str());
        });
    }
    for (auto& worker : workers) worker.join();
    for (const auto& top : tops) fs::remove_all(top, ec);
    if (!keep_root) fs::remove_all(root, ec);
}

// Allocated bytes under a folder, as du counts them.
std::uint64_t disk_use(const fs::path& root) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return total;
}

// ---- the two working trees -----------------------------------------------------------------

// Both trees, or one of them (`only`), as the writes of a change reach them.
struct Trees {
    fs::path ours, git;
    enum { Both, Ours, Git } only = Both;
    void write(const std::string& relative, const std::string& bytes) const {
        if (only != Git) write_file(ours / relative, bytes);
        if (only != Ours) write_file(git / relative, bytes);
    }
    void patch(const std::string& relative, std::size_t offset, const std::string& bytes) const {
        if (only != Git) patch_file(ours / relative, offset, bytes);
        if (only != Ours) patch_file(git / relative, offset, bytes);
    }
    Trees one(bool git_side) const {
        Trees side = *this;
        side.only = git_side ? Git : Ours;
        return side;
    }
};

// What a change touches: the files of one of the sets below, drawn afresh for each serial.
enum class Set { Commit, Apart, MergeTheirs, MergeMine };

struct Shape {
    std::string name, description;
    std::vector<std::string> paths;
    std::vector<std::size_t> sizes;
    std::vector<bool> binary;
    // Binaries of the bin shape change by a 1 MiB patch; every other change rewrites the file.
    bool patches = false;
    std::function<std::vector<std::size_t>(Set, unsigned)> pick;

    std::string content(std::size_t i, unsigned generation) const {
        auto rng = rng_for(i, generation, 1);
        return binary[i] ? random_bytes(rng, sizes[i]) : text_of(rng, generation == 0 ? sizes[i] : text_size(rng));
    }
    void write_all(const Trees& trees) const {
        for (std::size_t i = 0; i < paths.size(); ++i) trees.write(paths[i], content(i, 0));
    }
    // Applies a change to both trees alike: the files of `set` for `serial` get new content
    // drawn for `generation`.
    void change(const Trees& trees, Set set, unsigned serial, unsigned generation) const {
        for (std::size_t i : pick(set, serial)) {
            if (patches) {
                auto rng = rng_for(i, generation, 2);
                const std::size_t span = std::min<std::size_t>(sizes[i], 1 << 20);
                const std::size_t offset = (rng() % (sizes[i] - span + 1)) & ~std::size_t{4095};
                trees.patch(paths[i], offset, random_bytes(rng, span));
            } else {
                trees.write(paths[i], content(i, generation + 1));
            }
        }
    }
};

std::string numbered(const char* format, std::size_t n) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, n);
    return buffer;
}

Shape small_shape() {
    Shape shape;
    const std::size_t files = scaled(100'000), folders = scaled(1'000);
    const std::size_t per_folder = std::max<std::size_t>(5, files / folders);
    shape.name = "small";
    shape.description = std::to_string(per_folder * folders) + " text files of 1-8 KiB in " + std::to_string(folders) + " folders";
    for (std::size_t slot = 0; slot < per_folder; ++slot) {
        for (std::size_t folder = 0; folder < folders; ++folder) {
            const std::size_t i = shape.paths.size();
            shape.paths.push_back((numbered("dir-%04zu/", folder)) + numbered("file-%06zu.txt", i));
            auto rng = rng_for(i);
            shape.sizes.push_back(text_size(rng));
            shape.binary.push_back(false);
        }
    }
    // File i lies in folder i % folders and slot i / folders: one slot is one file in each folder.
    shape.pick = [folders, per_folder](Set set, unsigned serial) {
        std::vector<std::size_t> out;
        auto slot = [&](std::size_t s, std::size_t step) {
            for (std::size_t f = 0; f < folders; f += step) out.push_back(s * folders + f);
        };
        switch (set) {
            case Set::Commit: slot(serial % (per_folder - 4), 1); break;
            case Set::Apart: slot(per_folder - 4, 1); slot(per_folder - 3, 2); break;
            case Set::MergeTheirs: slot(per_folder - 2, 1); break;
            case Set::MergeMine: slot(per_folder - 1, 1); break;
        }
        return out;
    };
    return shape;
}

Shape bin_shape() {
    Shape shape;
    const std::size_t size = scaled(128.0 * 1024 * 1024) & ~std::size_t{4095};
    shape.name = "bin";
    shape.description = "16 random files of " + std::to_string(size >> 20) + " MiB";
    shape.patches = true;
    for (std::size_t i = 0; i < 16; ++i) {
        shape.paths.push_back(numbered("bin-%02zu.dat", i));
        shape.sizes.push_back(size);
        shape.binary.push_back(true);
    }
    shape.pick = [](Set set, unsigned serial) -> std::vector<std::size_t> {
        switch (set) {
            case Set::Commit: {
                std::vector<std::size_t> out;
                for (std::size_t k = 0; k < 4; ++k) out.push_back((serial * 4 + k) % 12);
                return out;
            }
            case Set::Apart: return {1, 5, 9};
            case Set::MergeTheirs: return {12, 13};
            case Set::MergeMine: return {14, 15};
        }
        return {};
    };
    return shape;
}

Shape game_shape() {
    Shape shape;
    const std::size_t textures = scaled(400), texts = scaled(1'600);
    shape.name = "game";
    shape.description = std::to_string(textures + texts) + " files: " + std::to_string(textures) +
                        " textures of 50 KiB-20 MiB and " + std::to_string(texts) + " small texts";
    for (std::size_t t = 0; t < textures; ++t) {
        auto rng = rng_for(t, 0, 3);
        const double low = std::log(50.0 * 1024), high = std::log(20.0 * 1024 * 1024);
        const double at = std::uniform_real_distribution<double>(low, high)(rng);
        shape.paths.push_back((numbered("textures/set-%02zu/", t % 20)) + numbered("texture-%04zu.dds", t));
        shape.sizes.push_back(static_cast<std::size_t>(std::exp(at)));
        shape.binary.push_back(true);
    }
    for (std::size_t x = 0; x < texts; ++x) {
        const std::size_t i = shape.paths.size();
        shape.paths.push_back((numbered("scripts/part-%02zu/", x % 40)) + numbered("script-%04zu.txt", x));
        auto rng = rng_for(i);
        shape.sizes.push_back(text_size(rng));
        shape.binary.push_back(false);
    }
    // 1 % of each kind; the merge sets take the last ones of each kind, the others the rest.
    shape.pick = [textures, texts](Set set, unsigned serial) {
        std::vector<std::size_t> out;
        auto take = [&](std::size_t first, std::size_t count, std::size_t kind_count, double share, std::size_t start) {
            const std::size_t k = std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(kind_count * share)));
            const std::size_t reserved = 2 * std::max<std::size_t>(1, kind_count / 100);
            const std::size_t free = kind_count > reserved ? kind_count - reserved : 1;
            for (std::size_t j = 0; j < std::min(k, count); ++j) out.push_back(first + (start + j) % free);
        };
        auto tail = [&](std::size_t first, std::size_t kind_count, std::size_t which) {
            const std::size_t k = std::max<std::size_t>(1, kind_count / 100);
            for (std::size_t j = 0; j < k && (which + 1) * k <= kind_count; ++j) out.push_back(first + kind_count - (which + 1) * k + j);
        };
        switch (set) {
            case Set::Commit:
                take(0, textures, textures, 0.01, serial * 7);
                take(textures, texts, texts, 0.01, serial * 17);
                break;
            case Set::Apart:
                take(0, textures, textures, 0.015, 3);
                take(textures, texts, texts, 0.015, 5);
                break;
            case Set::MergeTheirs: tail(0, textures, 0); tail(textures, texts, 0); break;
            case Set::MergeMine: tail(0, textures, 1); tail(textures, texts, 1); break;
        }
        return out;
    };
    return shape;
}

// The trees of the status rows: text files of 1-8 KiB, `files` of them in `folders` folders (one
// folder: all of them side by side, as a game keeps its textures and sounds); 1 % changed = 1 %
// of the files, spread over the folders.
Shape status_shape(const std::string& name, std::size_t files, std::size_t folders) {
    Shape shape;
    files = scaled(static_cast<double>(files));
    shape.name = name;
    shape.description = std::to_string(files) + " text files of 1-8 KiB " +
                        (folders == 1 ? std::string("in one folder") : "in " + std::to_string(folders) + " folders");
    for (std::size_t i = 0; i < files; ++i) {
        shape.paths.push_back(folders == 1 ? numbered("assets/asset-%06zu.txt", i)
                                           : numbered("dir-%03zu/", i % folders) + numbered("file-%06zu.txt", i));
        auto rng = rng_for(i, 0, 7);
        shape.sizes.push_back(text_size(rng));
        shape.binary.push_back(false);
    }
    shape.pick = [files](Set, unsigned serial) {
        std::vector<std::size_t> out;
        const std::size_t count = std::max<std::size_t>(1, files / 100);
        for (std::size_t k = 0; k < count; ++k) out.push_back((serial * 7 + k * 100) % files);
        return out;
    };
    return shape;
}

// ---- running the sides ---------------------------------------------------------------------

fs::path g_client;

enum Side { Process = 0, InProcess = 1, Git = 2 };

using Call = std::vector<std::string>;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Our calls on `repo`, each in a process of its own or all in this one.
void ours(Side side, const fs::path& repo, const std::vector<Call>& calls) {
    for (const Call& call : calls) {
        std::vector<std::string> args = {repo.string()};
        args.insert(args.end(), call.begin(), call.end());
        int status;
        if (side == Process) {
            args.insert(args.begin(), g_client.string());
            status = bench_support::run(args, repo);
        } else {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            status = drav_call_run(static_cast<int>(args.size()), argv.data());
        }
        if (status != 0) fail("our " + call.front() + (side == Process ? " (one process)" : " (in process)") + " failed");
    }
}

void git(const fs::path& repo, const std::vector<Call>& commands) {
    for (const Call& command : commands) {
        Call args = {"git"};
        args.insert(args.end(), command.begin(), command.end());
        if (bench_support::run(args, repo) != 0) fail("git " + command.front() + " failed");
    }
}

struct Step {
    std::function<void()> prepare = [] {};
    std::function<void()> measured;
    std::function<void()> after = [] {};
};

using bench_support::Stats;
using bench_support::stats_of;

struct Verdicts {
    bool all_met = true;
    bool any = false;
} g_verdicts;

void print_header() {
    std::printf("  %-30s %26s   %26s   %26s   %-15s\n", "", "one call per process (ms)", "in one process (ms)", "git (ms)",
                "ours / git");
    std::printf("  %-30s %8s %8s %8s   %8s %8s %8s   %8s %8s %8s   %7s %7s\n", "row", "min", "median", "max", "min", "median",
                "max", "min", "median", "max", "process", "in-proc");
}

// Judged on the ratio as printed, so that a printed 1.00 never reads "missed" against 1x.
void print_verdict(double ratio, double goal, const char* label = "goal") {
    const bool met = std::round(ratio * 100) / 100 <= goal;
    g_verdicts.any = true;
    g_verdicts.all_met = g_verdicts.all_met && met;
    std::printf("  %s <= %gx: %s", label, goal, met ? "met" : "missed");
}

// Measures one row: `rounds` rounds of the three sides, the order alternating, and prints it.
// The one-call-per-process ratio is judged against `goal`, the in-process one against
// `in_process_goal` when that is given.
void row(const std::string& name, double goal, unsigned rounds, const std::function<Step(Side, unsigned)>& make,
         bool in_process = true, double in_process_goal = 0) {
    std::vector<double> times[3], ratios[2];
    for (unsigned r = 0; r < rounds; ++r) {
        std::vector<Side> order = r % 2 == 0 ? std::vector<Side>{Process, Git, InProcess} : std::vector<Side>{InProcess, Git, Process};
        if (!in_process) order.erase(std::find(order.begin(), order.end(), InProcess));
        double round_ms[3] = {0, 0, 0};
        for (Side side : order) {
            Step step = make(side, r);
            step.prepare();
            const auto start = Clock::now();
            step.measured();
            round_ms[side] = ms_since(start);
            step.after();
            times[side].push_back(round_ms[side]);
        }
        if (round_ms[Git] > 0) {
            ratios[Process].push_back(round_ms[Process] / round_ms[Git]);
            if (in_process) ratios[InProcess].push_back(round_ms[InProcess] / round_ms[Git]);
        }
    }
    const Stats p = stats_of(times[Process]), g = stats_of(times[Git]);
    const double ratio = stats_of(ratios[Process]).median;
    std::printf("  %-30s %8.1f %8.1f %8.1f   ", name.c_str(), p.min, p.median, p.max);
    if (in_process) {
        const Stats i = stats_of(times[InProcess]);
        std::printf("%8.1f %8.1f %8.1f   ", i.min, i.median, i.max);
    } else {
        std::printf("%8s %8s %8s   ", "-", "-", "-");
    }
    std::printf("%8.1f %8.1f %8.1f   %7.2f ", g.min, g.median, g.max, ratio);
    if (in_process) std::printf("%7.2f", stats_of(ratios[InProcess]).median);
    else std::printf("%7s", "-");
    print_verdict(ratio, goal);
    if (in_process && in_process_goal > 0) print_verdict(stats_of(ratios[InProcess]).median, in_process_goal, "in-process");
    std::printf("\n");
    std::fflush(stdout);
}

// ---- the rows of one shape -------------------------------------------------------------------

std::string library_folder(const fs::path& repo) {
    for (const char* name : {".drav", ".zorq"})
        if (fs::exists(repo / name)) return name;
    fail("no library folder in " + repo.string());
}

bool library_entry(const fs::path& entry) {
    const std::string name = entry.filename().string();
    return name == ".drav" || name == ".zorq" || name == ".git";
}

std::size_t count_working_files(const fs::path& repo) {
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
        if (it.depth() == 0 && library_entry(it->path())) it.disable_recursion_pending();
        else if (it->is_regular_file()) ++files;
    }
    return files;
}

void remove_working_files(const fs::path& repo) { remove_tree(repo, true, library_entry); }

void git_init(const fs::path& repo) {
    git(repo, {{"init", "-q", "-b", "main"}, {"config", "gc.auto", "0"}});
}

void create_row(const fs::path& base) {
    row("create vs git init", 3, kRounds, [&](Side side, unsigned r) {
        const fs::path folder = base / ("create-" + std::to_string(side) + "-" + std::to_string(r));
        Step step;
        step.prepare = [folder] { fs::create_directories(folder); };
        if (side == Git) step.measured = [folder] { git(folder, {{"init", "-q", "-b", "main"}}); };
        else step.measured = [folder, side] { ours(side, folder, {{"create", "bench"}}); };
        step.after = [folder] { remove_tree(folder); };
        return step;
    });
}

void run_shape(const Shape& shape, const fs::path& base) {
    const Trees trees{base / "ours", base / "git"};
    fs::create_directories(trees.ours);
    fs::create_directories(trees.git);
    std::printf("\n%s: %s (scale %g, seed %llu, %u rounds)\n", shape.name.c_str(), shape.description.c_str(), kScale,
                static_cast<unsigned long long>(kSeed), kRounds);
    std::printf("  writing both trees...\n");
    std::fflush(stdout);
    shape.write_all(trees);
    print_header();
    create_row(base);

    const std::string root = trees.ours.string();
    const std::vector<Call> stage_commit = {{"stage", root}, {"commit", "change"}};
    const std::vector<Call> git_stage_commit = {{"add", "-A"}, {"commit", "-q", "-m", "change"}};
    auto ours_in = [&](const std::vector<Call>& calls) { ours(InProcess, trees.ours, calls); };
    auto git_in = [&](const std::vector<Call>& commands) { git(trees.git, commands); };

    // The first commit of the whole tree, once: one sample of each side, no in-process side.
    ours_in({{"create", "bench"}});
    git_init(trees.git);
    row("first stage + commit", 1, 1, [&](Side side, unsigned) {
        Step step;
        if (side == Git) step.measured = [&] { git_in({{"add", "-A"}, {"commit", "-q", "-m", "first"}}); };
        else step.measured = [&] { ours(Process, trees.ours, {{"stage", root}, {"commit", "first"}}); };
        return step;
    }, false);

    auto status_row = [&](const std::string& name) {
        row(name, 1, kRounds, [&](Side side, unsigned) {
            Step step;
            if (side == Git) step.measured = [&] { git_in({{"status", "--porcelain"}}); };
            else step.measured = [&, side] { ours(side, trees.ours, {{"status"}}); };
            return step;
        });
    };
    status_row("status, clean");
    unsigned generation = 0;
    shape.change(trees, Set::Commit, 0, generation++);
    status_row("status, 1 % changed");
    ours_in(stage_commit);
    git_in(git_stage_commit);

    // Each side commits a change of its own, to the same files within a round; the store
    // growth of ours (one process) and git's is taken around each.
    std::vector<double> ours_growth, git_growth;
    const fs::path store = trees.ours / library_folder(trees.ours);
    const fs::path objects = trees.git / ".git" / "objects";
    row("second commit, 1 % changed", 1, kRounds, [&](Side side, unsigned r) {
        Step step;
        auto before = std::make_shared<std::uint64_t>(0);
        const unsigned mine = generation++;
        // Within a round every side changes the same files, each with bytes of its own (giving
        // each change to both sides would have git store every binary change three times over:
        // 7.5 GiB for the bin shape). Git gets an empty commit untimed beside our second one,
        // so that both histories stay as long.
        step.prepare = [&, r, mine, before, side] {
            shape.change(trees.one(side == Git), Set::Commit, r, mine);
            if (side == InProcess) git_in({{"commit", "-q", "--allow-empty", "-m", "even"}});
            *before = disk_use(side == Git ? objects : store);
        };
        if (side == Git) step.measured = [&] { git_in(git_stage_commit); };
        else step.measured = [&, side] { ours(side, trees.ours, stage_commit); };
        step.after = [&, before, side] {
            if (side == Git) git_growth.push_back(static_cast<double>(disk_use(objects) - *before));
            else if (side == Process) ours_growth.push_back(static_cast<double>(disk_use(store) - *before));
        };
        return step;
    });

    row("branch create", 1, kRounds, [&](Side side, unsigned r) {
        Step step;
        const std::string name = std::string(side == Git ? "bg" : side == Process ? "bp" : "bi") + std::to_string(r);
        if (side == Git) step.measured = [&, name] { git_in({{"switch", "-q", "-c", name}}); };
        else step.measured = [&, side, name] { ours(side, trees.ours, {{"branch", name}}); };
        return step;
    });

    // Switching between two branches: ours and git each keep where they stand.
    auto switch_row = [&](const std::string& name, const std::string& ours_other, const std::string& git_other,
                          const std::function<void(const std::string&)>& check) {
        auto ours_on = std::make_shared<std::string>("main");
        auto git_on = std::make_shared<std::string>("main");
        ours_in({{"switch", "main"}});
        git_in({{"switch", "-q", "main"}});
        row(name, 1, kRounds, [&, ours_on, git_on](Side side, unsigned) {
            Step step;
            if (side == Git) {
                *git_on = *git_on == "main" ? git_other : "main";
                const std::string to = *git_on;
                step.measured = [&, to] { git_in({{"switch", "-q", to}}); };
            } else {
                *ours_on = *ours_on == "main" ? ours_other : "main";
                const std::string to = *ours_on;
                step.measured = [&, side, to] { ours(side, trees.ours, {{"switch", to}}); };
                step.after = [&, to] { check(to); };
            }
            return step;
        });
        if (*ours_on != "main") ours_in({{"switch", "main"}});
        if (*git_on != "main") git_in({{"switch", "-q", "main"}});
    };
    switch_row("switch, identical tree", "bp0", "bg0", [](const std::string&) {});

    // The other branch differs by the apart set; one of its files tells where ours stands.
    ours_in({{"branch", "apart"}});
    git_in({{"switch", "-q", "-c", "apart"}});
    const std::string sample = shape.paths[shape.pick(Set::Apart, 0).front()];
    const std::string on_main = read_file(trees.ours / sample);
    shape.change(trees, Set::Apart, 0, 1000);
    ours_in(stage_commit);
    git_in(git_stage_commit);
    const std::string on_apart = read_file(trees.ours / sample);
    switch_row("switch, trees 1-2 % apart", "apart", "apart", [&](const std::string& to) {
        if (read_file(trees.ours / sample) != (to == "main" ? on_main : on_apart)) fail("our switch to " + to + " left " + sample + " wrong");
    });

    // A chain of small commits for the history to walk.
    std::printf("  committing a chain of %u revisions...\n", kChain);
    std::fflush(stdout);
    for (unsigned c = 0; c < kChain; ++c) {
        auto rng = rng_for(c, 0, 4);
        trees.write("notes.txt", text_of(rng, 2048));
        ours_in({{"stage", (trees.ours / "notes.txt").string()}, {"commit", "note " + std::to_string(c)}});
        git_in({{"add", "notes.txt"}, {"commit", "-q", "-m", "note " + std::to_string(c)}});
    }
    row("history, first page", 1.5, kRounds, [&](Side side, unsigned) {
        Step step;
        if (side == Git) step.measured = [&] { git_in({{"log", "-n", std::to_string(kPage)}}); };
        else step.measured = [&, side] { ours(side, trees.ours, {{"history", std::to_string(kPage)}}); };
        return step;
    });
    row("history, whole chain", 1.5, kRounds, [&](Side side, unsigned) {
        Step step;
        if (side == Git) step.measured = [&] { git_in({{"log"}}); };
        else step.measured = [&, side] { ours(side, trees.ours, {{"history", "0"}}); };
        return step;
    });

    // Merge a branch whose changes touch other files than the current branch's own.
    ours_in({{"branch", "theirs"}});
    git_in({{"switch", "-q", "-c", "theirs"}});
    shape.change(trees, Set::MergeTheirs, 0, 2000);
    ours_in(stage_commit);
    git_in(git_stage_commit);
    const std::string merged_sample = shape.paths[shape.pick(Set::MergeTheirs, 0).front()];
    const std::string theirs_sample = read_file(trees.ours / merged_sample);
    ours_in({{"switch", "main"}});
    git_in({{"switch", "-q", "main"}});
    shape.change(trees, Set::MergeMine, 0, 3000);
    ours_in(stage_commit);
    git_in(git_stage_commit);
    row("merge", 1, kRounds, [&](Side side, unsigned) {
        Step step;
        if (side == Git) {
            step.measured = [&] { git_in({{"merge", "-q", "--no-edit", "theirs"}}); };
            step.after = [&] { git_in({{"reset", "-q", "--hard", "HEAD~1"}}); };
        } else {
            step.measured = [&, side] { ours(side, trees.ours, {{"merge", "theirs", "merge"}}); };
            step.after = [&] {
                if (read_file(trees.ours / merged_sample) != theirs_sample) fail("our merge did not bring in " + merged_sample);
                ours_in({{"reset", "@latest~1"}});
            };
        }
        return step;
    });

    // Every file is deleted before each realize, and every one must be back after it.
    row("whole-tree realize", 1, kRounds, [&](Side side, unsigned) {
        Step step;
        const fs::path tree = side == Git ? trees.git : trees.ours;
        auto files = std::make_shared<std::size_t>(0);
        step.prepare = [tree, files] {
            *files = count_working_files(tree);
            remove_working_files(tree);
        };
        if (side == Git) step.measured = [&] { git_in({{"reset", "-q", "--hard"}}); };
        else step.measured = [&, side] { ours(side, trees.ours, {{"realize"}}); };
        step.after = [tree, files] {
            const std::size_t back = count_working_files(tree);
            if (back != *files) fail("realize brought back " + std::to_string(back) + " of " + std::to_string(*files) + " files");
        };
        return step;
    });

    const double ours_mib = stats_of(ours_growth).median / (1 << 20), git_mib = stats_of(git_growth).median / (1 << 20);
    std::printf("  %-30s ours +%.2f MiB, git +%.2f MiB (medians), ratio %.2f", "store growth, 1 % commit", ours_mib, git_mib,
                git_mib > 0 ? ours_mib / git_mib : 0.0);
    if (git_mib > 0) print_verdict(ours_mib / git_mib, 2);
    std::printf("\n");
    remove_tree(trees.ours);
    remove_tree(trees.git);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return in ? one + " " + five + " " + fifteen : std::string("unknown");
}

void print_spread(const char* side, const std::vector<double>& ms) {
    const Stats s = stats_of(ms);
    std::printf("  %-8s %8.1f %8.1f %8.1f", side, s.min, s.median, s.max);
}

// The status rows of one tree: a clean status and a scanning stage with nothing changed, one
// call per process and in one process, beside git; then the first status after a commit against
// the next one, in one process (ours) and git's.
void run_status_shape(const Shape& shape, const fs::path& base) {
    const Trees trees{base / "ours", base / "git"};
    fs::create_directories(trees.ours);
    fs::create_directories(trees.git);
    // Status takes milliseconds on a machine that others share: more rounds than the others.
    const unsigned rounds = std::max(kRounds, 11u);
    std::printf("\n%s: %s (scale %g, seed %llu, %u rounds; load average %s)\n", shape.name.c_str(),
                shape.description.c_str(), kScale, static_cast<unsigned long long>(kSeed), rounds, load_average().c_str());
    std::printf("  writing both trees...\n");
    std::fflush(stdout);
    shape.write_all(trees);
    // Every row runs on the whole tree: a figure for fewer files than the row names is wrong.
    for (const fs::path& tree : {trees.ours, trees.git})
        if (const std::size_t written = count_working_files(tree); written != shape.paths.size())
            fail(tree.string() + " holds " + std::to_string(written) + " files, not " + std::to_string(shape.paths.size()));
    const std::string root = trees.ours.string();
    const std::vector<Call> stage_commit = {{"stage", root}, {"commit", "change"}};
    const std::vector<Call> git_stage_commit = {{"add", "-A"}, {"commit", "-q", "-m", "change"}};
    auto ours_in = [&](const std::vector<Call>& calls) { ours(InProcess, trees.ours, calls); };
    auto git_in = [&](const std::vector<Call>& commands) { git(trees.git, commands); };

    // The first status after a commit and the one after it, each side committing its own change
    // (written just before, as a user's edits are) untimed; ours runs in this process. Sides
    // alternate in order from round to round.
    unsigned generation = 0;
    auto first_status = [&](const std::string& name, unsigned samples, const std::function<void(unsigned)>& change) {
        std::vector<double> first[2], next[2], ratio;
        for (unsigned r = 0; r < samples; ++r) {
            change(r);
            double round_first[2] = {0, 0}, round_next[2] = {0, 0};
            for (const bool git_side : r % 2 == 0 ? std::vector<bool>{false, true} : std::vector<bool>{true, false}) {
                const int k = git_side ? 1 : 0;
                if (git_side) git_in(git_stage_commit);
                else ours_in(stage_commit);
                for (double* out : {&round_first[k], &round_next[k]}) {
                    const auto start = Clock::now();
                    if (git_side) git_in({{"status", "--porcelain"}});
                    else ours_in({{"status"}});
                    *out = ms_since(start);
                }
                first[k].push_back(round_first[k]);
                next[k].push_back(round_next[k]);
            }
            ratio.push_back(round_first[0] / round_next[0]);
        }
        std::printf("  %s (%u %s; min / median / max ms)\n", name.c_str(), samples, samples == 1 ? "round" : "rounds");
        std::printf("    ours first");
        print_spread("", first[0]);
        std::printf("   next");
        print_spread("", next[0]);
        std::printf("   first / next %.2f", stats_of(ratio).median);
        print_verdict(stats_of(ratio).median, 1.5);
        std::printf("\n    git  first");
        print_spread("", first[1]);
        std::printf("   next");
        print_spread("", next[1]);
        std::printf("   ours / git, first %.2f\n", stats_of(first[0]).median / stats_of(first[1]).median);
        std::fflush(stdout);
    };

    ours_in({{"create", "bench"}});
    git_init(trees.git);
    // The whole tree was written a moment ago, as a checkout or an unpacked project is.
    first_status("first status after the first commit of the whole tree", 1, [](unsigned) {});
    // From here on both sides see a settled tree, as a user's is: git's index written in the
    // same second as the files holds them as racily clean and rereads them at every status
    // until it is written again, which its reset does; ours records their times in a status.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    git_in({{"reset", "-q"}});
    ours_in({{"status"}});

    print_header();
    row("status, clean", 1.2, rounds, [&](Side side, unsigned) {
        Step step;
        if (side == Git) step.measured = [&] { git_in({{"status", "--porcelain"}}); };
        else step.measured = [&, side] { ours(side, trees.ours, {{"status"}}); };
        return step;
    }, true, 1.0);
    row("stage, nothing changed", 1.2, rounds, [&](Side side, unsigned) {
        Step step;
        if (side == Git) step.measured = [&] { git_in({{"add", "-A"}}); };
        else step.measured = [&, side] { ours(side, trees.ours, {{"stage", root}}); };
        return step;
    }, true, 1.0);
    first_status("first status after a commit of 1 % of the files", rounds,
                 [&](unsigned r) { shape.change(trees, Set::Commit, r, generation++); });
    std::printf("  load average at the end: %s\n", load_average().c_str());
    remove_tree(trees.ours);
    remove_tree(trees.git);
}

void run_newcomer(const fs::path& base) {
    std::printf("\nnewcomer: create, stage, commit, edit, stage, commit, history on 10 small texts (%u rounds)\n", kRounds);
    print_header();
    row("newcomer's program", 2, kRounds, [&](Side side, unsigned r) {
        const fs::path folder = base / ("newcomer-" + std::to_string(side) + "-" + std::to_string(r));
        Step step;
        step.prepare = [folder] {
            for (std::size_t i = 0; i < 10; ++i) {
                auto rng = rng_for(i, 0, 5);
                write_file(folder / numbered("src/part-%zu.txt", i), text_of(rng, text_size(rng)));
            }
        };
        auto edit = [folder] { write_file(folder / "src/part-0.txt", "edited\n"); };
        if (side == Git) {
            step.measured = [folder, edit] {
                git(folder, {{"init", "-q", "-b", "main"}, {"add", "-A"}, {"commit", "-q", "-m", "first"}});
                edit();
                git(folder, {{"add", "-A"}, {"commit", "-q", "-m", "second"}, {"log", "-n", std::to_string(kPage)}});
            };
        } else {
            step.measured = [folder, edit, side] {
                ours(side, folder, {{"create", "project"}, {"stage", folder.string()}, {"commit", "first"}});
                edit();
                ours(side, folder, {{"stage", folder.string()}, {"commit", "second"}, {"history", std::to_string(kPage)}});
            };
        }
        step.after = [folder] { remove_tree(folder); };
        return step;
    });
}

void run_start(const fs::path& base) {
    constexpr unsigned kStartRounds = 15;
    std::printf("\nstart: the fixed cost of one call per process, on 10 small texts (%u rounds)\n", kStartRounds);
    print_header();
    row("version", 3, kStartRounds, [&](Side side, unsigned) {
        Step step;
        if (side == Git) step.measured = [&] { git(base, {{"--version"}}); };
        else step.measured = [&] {
            if (bench_support::run({g_client.string(), "-", "version"}, base) != 0) fail("our version failed");
        };
        return step;
    }, false);
    // One project on each side, committed once; the rows below run on it in turn.
    const fs::path ours_tree = base / "ours", git_tree = base / "git";
    for (const fs::path& tree : {ours_tree, git_tree})
        for (std::size_t i = 0; i < 10; ++i) {
            auto rng = rng_for(i, 0, 6);
            write_file(tree / numbered("src/part-%zu.txt", i), text_of(rng, text_size(rng)));
        }
    ours(Process, ours_tree, {{"create", "project"}, {"stage", ours_tree.string()}, {"commit", "first"}});
    git(git_tree, {{"init", "-q", "-b", "main"}, {"add", "-A"}, {"commit", "-q", "-m", "first"}});
    row("create", 8, kStartRounds, [&](Side side, unsigned r) {
        const fs::path folder = base / ("create-" + std::to_string(side) + "-" + std::to_string(r));
        Step step;
        step.prepare = [folder] { fs::create_directories(folder); };
        if (side == Git) step.measured = [folder] { git(folder, {{"init", "-q", "-b", "main"}}); };
        else step.measured = [folder, side] { ours(side, folder, {{"create", "project"}}); };
        step.after = [folder] { remove_tree(folder); };
        return step;
    });
    row("status, clean", 1.5, kStartRounds, [&](Side side, unsigned) {
        Step step;
        if (side == Git) step.measured = [&] { git(git_tree, {{"status", "--porcelain"}}); };
        else step.measured = [&, side] { ours(side, ours_tree, {{"status"}}); };
        return step;
    });
    row("branch create", 1.5, kStartRounds, [&](Side side, unsigned r) {
        const std::string name = "b-" + std::to_string(side) + "-" + std::to_string(r);
        Step step;
        if (side == Git) step.measured = [&, name] { git(git_tree, {{"switch", "-q", "-c", name}}); };
        else step.measured = [&, side, name] { ours(side, ours_tree, {{"branch", name}}); };
        return step;
    });
    row("history, first page", 1.5, kStartRounds, [&](Side side, unsigned) {
        Step step;
        if (side == Git) step.measured = [&] { git(git_tree, {{"log", "-n", std::to_string(kPage)}}); };
        else step.measured = [&, side] { ours(side, ours_tree, {{"history", std::to_string(kPage)}}); };
        return step;
    });
    remove_tree(ours_tree);
    remove_tree(git_tree);
}

int run_child(const fs::path& base, int argc, char** argv) {
    g_client = fs::read_symlink("/proc/self/exe").parent_path() / "calls" / "drav_call";
    if (!fs::exists(g_client)) {
        std::fprintf(stderr, "call_bench: %s is missing\n", g_client.c_str());
        return 1;
    }
    // The same identity and no user or system configuration for every git command.
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    setenv("GIT_AUTHOR_NAME", "bench", 1);
    setenv("GIT_AUTHOR_EMAIL", "bench@localhost", 1);
    setenv("GIT_COMMITTER_NAME", "bench", 1);
    setenv("GIT_COMMITTER_EMAIL", "bench@localhost", 1);
    setenv("GIT_PAGER", "cat", 1);
    std::vector<std::string> shapes;
    for (int i = 1; i < argc; ++i) shapes.push_back(argv[i]);
    if (shapes.empty()) shapes = {"small", "bin", "game", "newcomer"};
    if (auto it = std::find(shapes.begin(), shapes.end(), "status"); it != shapes.end()) {
        it = shapes.erase(it);
        shapes.insert(it, {"few", "spread", "folder", "many"});
    }
    int status = 0;
    for (const std::string& name : shapes) {
        try {
            const fs::path folder = base / name;
            fs::create_directories(folder);
            if (name == "small") run_shape(small_shape(), folder);
            else if (name == "bin") run_shape(bin_shape(), folder);
            else if (name == "game") run_shape(game_shape(), folder);
            else if (name == "newcomer") run_newcomer(folder);
            else if (name == "start") run_start(folder);
            else if (name == "few") run_status_shape(status_shape(name, 500, 100), folder);
            else if (name == "spread") run_status_shape(status_shape(name, 5'000, 100), folder);
            else if (name == "folder") run_status_shape(status_shape(name, 5'000, 1), folder);
            else if (name == "many") run_status_shape(status_shape(name, 50'000, 100), folder);
            else fail("unknown shape " + name + " (small, bin, game, newcomer, start, few, spread, folder, many)");
            remove_tree(folder);
        } catch (const std::exception& e) {
            std::fflush(stdout);
            std::fprintf(stderr, "call_bench: %s: %s\n", name.c_str(), e.what());
            status = 1;
        }
    }
    if (g_verdicts.any) std::printf("\nevery goal measured here: %s\n", g_verdicts.all_met ? "met" : "not all met");
    return status;
}

pid_t g_child = 0;
void forward(int signal_number) {
    if (g_child > 0) kill(g_child, signal_number);
}

}  // namespace

// The parent makes the scratch folder, runs the benchmark in a child process and removes the
// folder whatever became of the child, so that no tree is left behind on failure or Ctrl-C.
int main(int argc, char** argv) {
    if (const char* folder = std::getenv(kChildVariable)) return run_child(folder, argc, argv);
    const fs::path scratch = std::getenv("DRAV_BENCH_DIR") ? fs::path(std::getenv("DRAV_BENCH_DIR")) : fs::temp_directory_path();
    const fs::path base = scratch / ("drav-call-bench-" + std::to_string(getpid()));
    fs::create_directories(base);
    setenv(kChildVariable, base.c_str(), 1);
    // Ctrl-C reaches the child with the terminal's process group; the parent outlives it.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, forward);
    signal(SIGHUP, forward);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int spawned = posix_spawn(&g_child, "/proc/self/exe", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    int status = 0;
    if (spawned == 0) {
        while (waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    remove_tree(base);
    if (spawned != 0) {
        std::fprintf(stderr, "call_bench: cannot start: %s\n", std::strerror(spawned));
        return 1;
    }
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "call_bench: stopped by signal %d; its trees are removed\n", WTERMSIG(status));
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
