// What a power cut leaves: a repository's calls (create, stage, commit on a branch and on a new
// branch, switch, merge, reset) are made one per process, as a tool built on drav.h makes them,
// with every file operation of the library's file seam journalled. The journal is then replayed
// into every state the disk may hold after a cut (crash_model.h), under the strict model and the
// ext4-like one, and each state is checked in fresh processes: the repository opens and tells
// its status, every revision acknowledged before the cut is in its branch's history and reads
// back byte for byte, and a new commit works, without any repair.
//
// The scenarios of the working tree's own operations (a clean merge, a merge with conflicts, a
// switch, a file reset, a branch create, a create that makes its folder) journal the folder that
// holds the working tree, and each state is also checked for a tree other than the one status
// names while no interruption is reported, and, where one is reported, for both ways out its
// message names (finishing and undoing), each leaving the tree it promises.
//
// A few states of each model run by default; DRAV_CRASH_STATES=all (or a number) sweeps more,
// on DRAV_CRASH_JOBS processes at a time, and prints the figures; DRAV_CRASH_MODEL names one
// model to sweep alone, DRAV_CRASH_CALL one call (by its label) whose cuts alone are swept,
// DRAV_CRASH_SCENARIO a part of the name of the scenarios (of those made on a repository made
// beforehand) to run alone, and DRAV_CRASH_KEEP a folder that keeps what the checks of each
// finding left, beside the state as the cut left it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/remote_fixture.h"
#include "child_run.h"
#include "crash_model.h"
#include "drav_test/temp_dir.h"

// The resolver and TLS libraries of the remote's sign-in keep a few allocations to the end of
// the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\nleak:libcares.so\n";
}

extern char** environ;

namespace {

namespace fs = std::filesystem;
using crash::Kind;
using crash::Model;
using crash::Op;
using campaign::slurp;
using campaign::spill;
using Tree = std::map<std::string, std::string>;

// A run of the child, whose errors, when it printed none, say so in the findings, with how the
// child ended when it did not return from its call: a child that could not start or died of a
// signal prints nothing, and its finding would otherwise look like a call that failed silently.
struct CallRun : campaign::CallRun {
    bool started = false;
    int wait_status = 0;
    std::string errors() const {
        const std::string out = campaign::CallRun::errors();
        if (!out.empty()) return out;
        if (!started) return "(no error event: the child could not be started)";
        if (!returned && !killed && WIFSIGNALED(wait_status))
            return "(no error event: the child died of signal " + std::to_string(WTERMSIG(wait_status)) + ")";
        if (!returned && WIFEXITED(wait_status))
            return "(no error event: the child exited with status " + std::to_string(WEXITSTATUS(wait_status)) +
                   " before its call returned)";
        return "(no error event)";
    }
};

// When a run of the child is killed: never, the moment its call has returned (before the
// process closes its stores and exits), or in the middle of its work: once the journal named
// here has grown by `journalled` bytes since the call began, so that the kill meets writes made
// and writes still to come.
struct Kill {
    enum When { never, on_return, during } when = never;
    std::size_t journalled = 0;
    fs::path journal = {};
};

// Runs the child to its end (or to the kill) with `extra` added to the environment.
CallRun run_child(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}, Kill kill = {}) {
    static const std::string child = std::getenv("DRAV_CRASH_CHILD") ? std::getenv("DRAV_CRASH_CHILD") : CRASH_CHILD_PATH;
    std::vector<std::string> argv_text = {child};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    CallRun run;
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return run;
    }
    run.started = true;
    std::string text;
    char buffer[4096];
    std::optional<std::uintmax_t> watched_from;
    bool sent = false;
    auto send_kill = [&] {
        if (sent) return;
        ::kill(pid, SIGKILL);
        sent = true;
        run.killed = true;
    };
    auto journal_size = [&] {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(kill.journal, ec);
        return ec ? std::uintmax_t{0} : size;
    };
    for (;;) {
        if (watched_from && !sent && journal_size() >= *watched_from + kill.journalled) send_kill();
        pollfd readable{out[0], POLLIN, 0};
        if (::poll(&readable, 1, watched_from && !sent ? 1 : -1) == 0) continue;
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (kill.when == Kill::during && !watched_from && text.find("begin\n") != std::string::npos) {
            watched_from = journal_size();
        }
        if (kill.when == Kill::on_return) {
            const std::size_t done = text.find("\ndone ");
            if (done != std::string::npos && text.find('\n', done + 1) != std::string::npos) send_kill();
        }
    }
    ::close(out[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    run.wait_status = wstatus;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        run.lines.push_back(line);
        if (line.rfind("done ", 0) == 0) {
            run.returned = true;
            run.status = static_cast<std::uint32_t>(std::stoul(line.substr(5)));
        }
    }
    return run;
}

// A file of the tree as a Tree holds it: its bytes, marked when it is executable.
std::string file_value(const fs::path& path) {
    struct stat st {};
    const bool executable = ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
    return executable ? crash::executable(slurp(path)) : slurp(path);
}

// Writes a file as the user does: its bytes, and its mode as the value tells it (an executable
// file stays one only where the value is marked so).
void write_as_user(const fs::path& path, const std::string& value) {
    spill(path, crash::bytes_of(value));
    const fs::perms exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    fs::permissions(path, exec, crash::is_executable(value) ? fs::perm_options::add : fs::perm_options::remove);
}

// The working tree's files, the repository's folder and leftover temporary files left out.
Tree working_tree(const fs::path& root) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(root).generic_string();
        if (relative == ".drav") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && relative.find(".~dravtemp") == std::string::npos) tree[relative] = file_value(it->path());
    }
    return tree;
}

// The first path at which two trees differ, told as what `seen` lacks or holds.
std::string difference(const Tree& seen, const Tree& wanted) {
    for (const auto& [path, bytes] : wanted) {
        auto it = seen.find(path);
        if (it == seen.end()) return path + " missing";
        if (crash::bytes_of(it->second) != crash::bytes_of(bytes))
            return path + " holds " + std::to_string(crash::bytes_of(it->second).size()) + " bytes, not its " +
                   std::to_string(crash::bytes_of(bytes).size());
        if (it->second != bytes) return path + (crash::is_executable(bytes) ? " is not executable" : " is executable");
    }
    for (const auto& [path, bytes] : seen) {
        if (!wanted.count(path)) return path + " is there";
    }
    return {};
}

std::string content(const std::string& seed, std::size_t size) {
    std::string out(size, '\0');
    const std::string stamp = seed + " ";
    for (std::size_t i = 0; i < size; ++i) out[i] = (i % 64 == 63) ? '\n' : stamp[(i * 7 + i / 64) % stamp.size()];
    return out;
}

// A revision the library acknowledged: on its branch, holding `tree`, from the journal position
// `at` on (the call that made it had returned).
struct Ack {
    std::string revision, branch, call;
    Tree tree;
    std::size_t at = 0;
    Tree not_held = {};  // the user's bytes at paths the revision must not hold them at (unstaged edits)
};

// One call of a scenario, with the user's edits to the working tree made before it.
struct Step {
    std::string label;
    std::vector<std::string> args;
    // Path to bytes; empty bytes remove the file. A path ending in a slash is a folder the user
    // makes empty (any bytes) or removes (none).
    std::map<std::string, std::string> edits;
    bool damage_list = false;                  // flips a bit of the store's list of unsynced groups first
    std::vector<std::string> env = {};         // added to the call's environment
    bool may_fail = false;
    Kill kill = {};  // a killed call acknowledges nothing unless it returned first
    bool refused = false;  // the user's edits must refuse the call, which then leaves them as they are
    std::vector<std::string> keeps = {};  // the user's files the call leaves as they wrote them
    // Edits (as `edits`) the user makes after a cut in this call, before the way out they take:
    // each way out is refused for them or keeps them, and a commit finishing the call without
    // a stage takes none of them.
    std::map<std::string, std::string> after_cut = {};
    // Names (in lowercase) that, from this call on, each folder of the tree holds in one
    // spelling at most, files and folders alike, empty ones too, wherever no interruption is
    // reported and after each way out: a spelling left beside the other stops the next stage.
    std::set<std::string> one_spelling = {};
    // From this call on, the user's files follow the spelling a call gives their folder (a merge
    // writing it in another letter case, an abort giving this side's back): each is theirs under
    // its name or another spelling of it, with their bytes, and, wherever no interruption is
    // reported and after each way out, never under both, nor in a folder standing in two.
    bool users_follow_case = false;
};

bool refused_for_users_edits(const CallRun& run, const std::set<std::string>& pending);
Tree outside_users(const Tree& tree, const std::set<std::string>& pending);
std::set<std::string> said_conflicts(const CallRun& status);
std::set<std::string> left_unstaged(const CallRun& status, const std::set<std::string>& pending);
std::string lowercase(std::string text);
bool is_case_stage(const std::string& call);
bool is_users(const std::set<std::string>& pending, const std::string& path);

// Of `names` (in lowercase), the first that the working tree at `root` holds in two spellings,
// told as both, the files and folders of the user's own edits aside: a folder emptied beside a
// file of its name in another case counts as the file's other spelling.
std::optional<std::string> spelled_twice(const fs::path& root, const std::set<std::string>& names,
                                         const std::set<std::string>& pending) {
    if (names.empty()) return std::nullopt;
    std::map<std::string, std::string> seen;  // lowercased, to the first spelling met
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(root).generic_string();
        if (relative == ".drav") {
            it.disable_recursion_pending();
            continue;
        }
        if (relative.find(".~dravtemp") != std::string::npos || is_users(pending, relative)) continue;
        const std::string lower = lowercase(relative);
        if (!names.count(lower)) continue;
        const auto [first, fresh] = seen.emplace(lower, relative);
        if (!fresh && first->second != relative) return first->second + " and " + relative;
    }
    return std::nullopt;
}

// Of the user's files `pending`, the first that `tree` holds in two spellings, or whose folder
// it holds in two, told as both: the next stage would refuse the two names.
std::optional<std::string> users_spelled_twice(const Tree& tree, const std::set<std::string>& pending) {
    std::map<std::string, std::set<std::string>> spellings;  // lowercased file or folder, to its spellings in `tree`
    for (const auto& [path, bytes] : tree) {
        const std::string name = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
        spellings[lowercase(name)].insert(name);
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            spellings[lowercase(name.substr(0, slash))].insert(name.substr(0, slash));
    }
    for (const std::string& path : pending) {
        for (std::string name = path.back() == '/' ? path.substr(0, path.size() - 1) : path; !name.empty();) {
            const auto found = spellings.find(lowercase(name));
            if (found != spellings.end() && found->second.size() > 1)
                return *found->second.begin() + " and " + *std::next(found->second.begin());
            const std::size_t slash = name.rfind('/');
            name.resize(slash == std::string::npos ? 0 : slash);
        }
    }
    return std::nullopt;
}

constexpr const char* kFeatureId = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";

// A switch of the working tree: the plain one, one that keeps the user's work, or one that
// overwrites it.
bool is_switch(const std::string& call) { return call == "switch" || call == "switch-keep" || call == "switch-reset"; }

std::vector<Step> full_scenario() {
    return {
        {"create", {"create"}, {{"shared/a.txt", content("a", 3000)}, {"main/m.txt", content("m", 5000)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"stage", {"stage"}, {{"main/m.txt", content("m2", 6000)}, {"main/n.bin", content("n", 40000)}}},
        {"commit", {"commit", "two"}, {}},
        {"branch", {"branch", "feature", kFeatureId}, {}},
        {"stage", {"stage"}, {{"feature/f.txt", content("f", 2000)}}},
        {"commit on a new branch", {"commit", "three"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"merge", {"merge", "feature"}, {}},
        {"reset", {"reset", "main/m.txt"}, {{"main/m.txt", content("local", 100)}}},
    };
}

constexpr const char* kCaseId = "ca5eca5eca5eca5eca5eca5eca5eca5e";
constexpr const char* kShapeId = "5ba95ba95ba95ba95ba95ba95ba95ba9";
constexpr const char* kMoveId = "3003300330033003300330033003300e";

// The calls of the working tree's harder shapes, made after the full scenario on main: a merge
// of a folder renamed in letter case on one side into an edit under its old spelling; a merge
// that stops at a file against a folder, the user's edits of what it merged refusing the abort
// until they give the merge's bytes back; a move across folders staged and committed on a
// branch, then switched away from.
std::vector<Step> harder_shapes() {
    const std::string theirs = content("theirs", 9000), added = content("added", 1200);
    return {
        {"branch", {"branch", "cases", kCaseId}, {}},
        {"stage a folder renamed in case", {"stage-case"}, {{"shared/a.txt", ""}, {"Shared/a.txt", content("a", 3000)}}},
        {"commit", {"commit", "folder renamed in case"}, {}},
        {"switch undoing a rename in case", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"shared/a.txt", content("a3", 3200)}}},
        {"commit", {"commit", "edit under the old spelling"}, {}},
        {"merge of a folder renamed in case", {"merge", "cases"}, {}},
        {"branch", {"branch", "shapes", kShapeId}, {}},
        {"stage", {"stage"}, {{"p/q.txt", content("q", 700)}, {"main/n.bin", theirs}, {"t.txt", added}}},
        {"commit", {"commit", "a folder p"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"p", content("p", 500)}}},
        {"commit", {"commit", "a file p"}, {}},
        {"merge of a file against a folder", {"merge", "shapes"}, {}},
        {"abort refused for the user's edits", {"abort"}, {{"main/n.bin", content("mine", 100)}, {"t.txt", content("mine", 50)}},
         false, {}, false, {}, true},
        {"abort", {"abort"}, {{"main/n.bin", theirs}, {"t.txt", added}}},
        {"branch", {"branch", "moves", kMoveId}, {}},
        {"staged move across folders", {"move", "main/m.txt", "k/m.txt"}, {{"main/m.txt", ""}, {"k/m.txt", content("m2", 6000)}}},
        {"commit", {"commit", "moved across folders"}, {}},
        {"switch undoing a move across folders", {"switch", "main"}, {}},
    };
}

constexpr const char* kTextId = "7e777e777e777e777e777e777e777e77";

// `text` (in lines of 64 bytes, as `content` makes it) with its line `at` written anew from
// `seed`.
std::string with_line(std::string text, std::size_t at, const std::string& seed) {
    return text.replace(at * 64, 63, content(seed, 63));
}

const std::string kBoth = content("both", 4096), kClash = content("clash", 1280), kLower = content("lower", 900);

// The repository the merge of text starts from: the two texts and a folder on main.
std::vector<Step> text_merge_base() {
    return {
        {"create", {"create"}, {{"main/t.txt", kBoth}, {"c.txt", kClash}, {"lower/l.txt", kLower}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "texts to merge"}, {}},
    };
}

// The calls of a merge that writes merged text: a file edited on both sides in lines apart (its
// three-way merge is clean) and one edited on both sides in the same line (a conflict, the merge
// stops), while the other side added files, one of them in a folder it renamed in case; the
// abort then takes all of it back. Last, a stage that keeps a folder's staged spelling when the
// user renamed it in case on disk, renaming it back.
std::vector<Step> text_merge_shapes() {
    const std::string& both = kBoth;
    const std::string& clash = kClash;
    const std::string& lower = kLower;
    return {
        {"branch", {"branch", "texts", kTextId}, {}},
        {"stage", {"stage-case"},
         {{"main/t.txt", with_line(both, 63, "theirs")}, {"c.txt", with_line(clash, 3, "theirs")},
          {"added/x.txt", content("x", 700)}, {"lower/l.txt", ""}, {"Lower/l.txt", lower},
          {"Lower/y.txt", content("y", 800)}}},
        {"commit", {"commit", "texts edited, a folder renamed in case"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"main/t.txt", with_line(both, 0, "mine")}, {"c.txt", with_line(clash, 3, "mine")}}},
        {"commit", {"commit", "texts edited here"}, {}},
        {"merge of text edited on both sides", {"merge", "texts"}, {}},
        {"abort of a merge that added files and renamed a folder in case", {"abort"}, {}},
        {"stage keeping a folder's spelling", {"stage-keep-case"}, {{"lower/l.txt", ""}, {"LOWER/l.txt", lower}}},
        // One path below a new folder in another spelling beside the tracked one, which holds a
        // file of its own: the stage merges the new folder into the tracked one before it stages.
        {"stage of one path below a folder spelled anew", {"stage-keep-case", "Lower/m.txt"},
         {{"Lower/m.txt", content("m", 900)}}},
    };
}

constexpr const char* kCasedId = "ca5ed0ca5ed0ca5ed0ca5ed0ca5ed0ca";
const std::string kNamed = content("named", 1500);

// The repository the next calls start from: on a branch, a folder renamed in letter case with a
// folder below it removed, and two texts edited; on main the same texts edited in other lines
// of one (a clean three-way merge) and the same line of the other (a conflict).
std::vector<Step> settle_and_reset_base() {
    return {
        {"create", {"create"},
         {{"c.txt", kClash}, {"t.txt", kBoth}, {"k/n.txt", kNamed}, {"lower/l.txt", kLower},
          {"lower/sub/s.txt", content("s", 600)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "a tree to switch, merge and reset"}, {}},
        {"branch", {"branch", "cased", kCasedId}, {}},
        {"stage", {"stage-case"},
         {{"lower/l.txt", ""}, {"lower/sub/s.txt", ""}, {"Lower/l.txt", kLower}, {"c.txt", with_line(kClash, 3, "theirs")},
          {"t.txt", with_line(kBoth, 63, "theirs")}}},
        {"commit", {"commit", "a folder renamed in case and emptied, texts edited"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"c.txt", with_line(kClash, 3, "mine")}, {"t.txt", with_line(kBoth, 0, "mine")}}},
        {"commit", {"commit", "texts edited here"}, {}},
    };
}

// The calls that remove or rename what a write of the working tree left: a switch that renames a
// folder in case and removes the folder emptied below it, and back; a merge that fails on an I/O
// error at its first write of the cleanly merged text, and is made again, writing the merged
// text over what the first one left; a restart of the merge for the conflicted file, which
// writes its merged text anew; the conflict settled and committed, which removes its side files;
// and a reset that gives a file renamed in case on disk its stored name back.
std::vector<Step> settle_and_reset_shapes() {
    std::vector<Step> steps = {
        {"switch to a folder renamed in case and emptied", {"switch", "cased"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"merge failing part way", {"merge", "cased"}, {}, false, {}, true},
        {"merge made again", {"merge", "cased"}, {}},
        {"merge restarted for the conflicted file", {"restart", "c.txt"}, {}},
        {"resolve", {"resolve", "c.txt"}, {{"c.txt", with_line(kClash, 3, "settled")}}},
        {"commit of a settled conflict", {"commit", "settled"}, {}},
        {"reset of a file renamed in case on disk", {"reset", "k/N.txt"}, {{"k/n.txt", ""}, {"k/N.txt", kNamed}}},
    };
    steps[2].env = {"DRAV_CRASH_FAIL_ON=repo/t.txt"};
    return steps;
}

// The list of unsynced groups damaged between a stage and the commit that follows it.
std::vector<Step> damaged_list_scenario() {
    return {
        {"create", {"create"}, {{"shared/a.txt", content("a", 3000)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"stage", {"stage"}, {{"main/m.txt", content("m2", 6000)}, {"main/n.bin", content("n", 40000)}}},
        {"commit after a damaged list", {"commit", "two"}, {}, true},
        {"stage", {"stage"}, {{"main/o.txt", content("o", 7000)}}},
        {"commit after a damaged list", {"commit", "three"}, {}, true},
    };
}

// Stages killed the moment they returned, before their process closed the stores, and in the
// middle of their work, each followed by a commit in a fresh process.
// (The repository is made beforehand, outside the recording: its creation's thousands of syncs
// would only add cuts that the other scenarios already try.)
std::vector<Step> killed_stage_scenario() {
    const std::map<std::string, std::string> later = {{"main/o.txt", content("o", 7000)},
                                                      {"main/p.bin", content("p", 60000)}};
    return {
        {"stage killed as it returned", {"stage"}, {{"main/m.txt", content("m2", 6000)}, {"main/n.bin", content("n", 40000)}},
         false, {}, false, {Kill::on_return}},
        {"commit after a killed stage", {"commit", "two"}, {}},
        {"stage killed while it works", {"stage"}, later, false, {}, false, {Kill::during, 4000}},
        {"stage", {"stage"}, {}},
        {"commit after a killed stage", {"commit", "three"}, {}},
    };
}

class Recording {
public:
    // The journal covers the folder that holds the working tree (`tree`), so that the working
    // tree's own name, and a create that makes it, are journalled with everything in it. Without
    // `make_root` the working tree is left for the first call to make.
    explicit Recording(fs::path dir, bool make_root = true) : dir_(std::move(dir)), journal_(dir_ / "journal") {
        fs::create_directories(dir_ / "tree");
        tree_ = fs::canonical(dir_ / "tree");
        root_ = tree_ / "repo";
        if (make_root) fs::create_directories(root_);
    }

    void run(const std::vector<Step>& steps) {
        replay_.emplace(tree_);
        for (const Step& step : steps) {
            // A call made again after it failed starts from the tree the failed one started from:
            // what the failure left is that call's own work, which undoing it takes back too.
            const bool again = failed_ && failed_->first == step.args[0];
            const Tree before = again ? failed_->second : fs::exists(root_) ? working_tree(root_) : Tree();
            failed_.reset();
            const std::size_t edits_at = journal_size_;
            for (const auto& [path, bytes] : step.edits) {
                if (path.back() == '/') {
                    if (bytes.empty()) fs::remove_all(root_ / path);
                    else fs::create_directories(root_ / path);
                    pending_.insert(path);
                    continue;
                }
                if (bytes.empty()) {
                    remove_as_a_user_does(path);
                    edited_.erase(path);
                } else {
                    write_as_user(root_ / path, bytes);
                    edited_[path] = bytes;
                }
                pending_.insert(path);
            }
            if (step.damage_list) damage_unsynced_list();
            reconcile(true);
            Op mark{Kind::call};
            mark.path = step.label;
            append(mark);
            labels_.push_back({journal_size_, step.label});
            // The tree the call starts from holds the user's edits made just before it: where
            // one of them gives a file its committed bytes back and the call then stops at a
            // conflict there, undoing the call gives those bytes.
            windows_.push_back(Window{edits_at, step.label, step.args[0], pending_, edited_, with_edits(before, step.edits), {}});
            windows_.back().args = step.args;
            windows_.back().conflicts = conflicts_;
            windows_.back().after_cut = step.after_cut;
            windows_.back().respelled_by_stage = respelled_by_stage_;
            one_spelling_.insert(step.one_spelling.begin(), step.one_spelling.end());
            windows_.back().one_spelling = one_spelling_;
            users_follow_case_ = users_follow_case_ || step.users_follow_case;
            windows_.back().users_follow_case = users_follow_case_;
            const CallRun run = run_child([&] {
                std::vector<std::string> a = {root_.string()};
                a.insert(a.end(), step.args.begin(), step.args.end());
                return a;
            }(), [&] {
                std::vector<std::string> env = {"DRAV_CRASH_JOURNAL=" + journal_.string(), "DRAV_CRASH_ROOT=" + tree_.string()};
                env.insert(env.end(), step.env.begin(), step.env.end());
                return env;
            }(), [&] {
                Kill kill = step.kill;
                kill.journal = journal_;
                return kill;
            }());
            take_journal();
            reconcile(false);
            last_ = run;
            if (step.kill.when != Kill::never) {
                std::printf("%s: %s\n", step.label.c_str(),
                            run.returned ? (run.killed ? "killed after it returned" : "returned before the kill")
                                         : "killed before it returned");
            }
            if (step.refused) {
                ASSERT_TRUE(refused_for_users_edits(run, pending_)) << step.label << ": " << run.errors();
                ASSERT_EQ(working_tree(root_), with_edits(before, step.edits)) << step.label;
                continue;
            }
            if ((step.may_fail || step.kill.when == Kill::during) && (!run.returned || run.status != 0)) {
                failed_.emplace(step.args[0], before);
                continue;
            }
            ASSERT_TRUE(run.returned && run.status == 0) << step.label << ": " << run.errors();
            const Tree after = working_tree(root_);
            if (const auto twice = spelled_twice(root_, one_spelling_, pending_))
                ADD_FAILURE() << step.label << " left " << *twice << " on the disk";
            if (const auto twice = users_spelled_twice(after, pending_); twice && users_follow_case_)
                ADD_FAILURE() << step.label << " left " << *twice << " on the disk";
            for (const std::string& path : step.keeps) {
                const auto now = after.find(path);
                EXPECT_TRUE(now != after.end() && now->second == edited_[path])
                    << step.label << ": the user's " << path << (now == after.end() ? " is gone" : " holds other bytes");
            }
            // What the call wrote to the working tree is durable once it returns: the state a
            // cut keeps with nothing pending holds the tree as the disk shows it. (A write the
            // journal does not see, made beside the file seam, is never durable here.)
            EXPECT_EQ(difference(durable_tree(), after), "") << step.label << ": the working tree it left is not durable"
                                                             << (outside_seam_.empty() ? "" : "; changed outside the seam: " + outside_seam_paths());
            // What the user edited stays theirs until a commit takes it or a reset gives it back.
            // A commit takes what the staged state holds: an edit no call staged or marked
            // changed (the folders a user's removal of a file took with it, where a move call
            // staged the file's move alone) is still theirs, as status names it. Status is asked
            // of a copy: its scan marks what it finds changed, and what it writes to the stores
            // stays off the disk the states are built from.
            if (step.args[0] == "commit") {
                const fs::path copy = dir_ / "after-commit";
                fs::remove_all(copy);
                fs::copy(root_, copy, fs::copy_options::recursive);
                const CallRun status = run_child({copy.string(), "status"});
                fs::remove_all(copy);
                ASSERT_TRUE(status.returned && status.status == 0) << step.label << ", then status: " << status.errors();
                pending_ = left_unstaged(status, pending_);
            }
            if (step.args[0] == "reset") {
                for (std::size_t i = 1; i < step.args.size(); ++i) pending_.erase(step.args[i]);
            }
            // A stage that merges a folder of the user's into the tracked one of another spelling
            // gives their file there its new name, with their bytes: it is still theirs, under
            // that name, and what the stage stages of it is their own staging.
            // So does a call that writes the folder of a user's file in another spelling, where
            // their files follow it.
            if (is_case_stage(step.args[0]) || users_follow_case_) {
                std::map<std::string, std::string> respelled;  // the user's path, to its name now
                for (const std::string& path : pending_) {
                    const auto was = edited_.find(path);
                    if (was == edited_.end() || after.count(path)) continue;
                    for (const auto& [other, bytes] : after) {
                        if (lowercase(other) == lowercase(path) && bytes == was->second && !pending_.count(other)) {
                            respelled.emplace(path, other);
                            break;
                        }
                    }
                }
                for (const auto& [path, other] : respelled) {
                    pending_.insert(other);
                    edited_[other] = edited_[path];
                    respelled_by_stage_.insert(other);
                }
            }
            // An edit the call wrote over (a reset, an abort giving the merge's bytes back) is the
            // call's from then on.
            for (auto it = pending_.begin(); it != pending_.end();) {
                const auto was = edited_.find(*it);
                const auto now = after.find(*it);
                const bool same = was == edited_.end() ? now == after.end() : now != after.end() && now->second == was->second;
                it = same ? std::next(it) : pending_.erase(it);
            }
            for (auto it = edited_.begin(); it != edited_.end();) it = pending_.count(it->first) ? std::next(it) : edited_.erase(it);
            std::erase_if(respelled_by_stage_, [&](const std::string& path) { return !pending_.count(path); });
            // Every path the call reported in conflict is one status lists, settled or not, until
            // a commit or an abort ends the merge.
            const std::vector<std::string> reported = run.of("conflict");
            if (!reported.empty()) {
                const CallRun status = run_child({root_.string(), "status"});
                ASSERT_TRUE(status.returned && status.status == 0) << step.label << ", then status: " << status.errors();
                const std::set<std::string> listed = said_conflicts(status);
                for (const std::string& path : reported)
                    EXPECT_TRUE(listed.count(path)) << step.label << " reported " << path << " in conflict, which status does not list";
                // A restart lays out again the paths it was given, the others standing as they were.
                if (step.args[0] != "restart") conflicts_.clear();
                conflicts_.insert(reported.begin(), reported.end());
            }
            if (step.args[0] == "commit" || step.args[0] == "abort" || step.args[0] == "revert-abort") conflicts_.clear();
            windows_.back().after = after;
            windows_.back().done = true;
            windows_.back().conflicts = conflicts_;
            windows_.push_back(Window{journal_size_, step.label, "", pending_, edited_, after, {}});
            windows_.back().conflicts = conflicts_;
            windows_.back().respelled_by_stage = respelled_by_stage_;
            windows_.back().one_spelling = one_spelling_;
            windows_.back().users_follow_case = users_follow_case_;
            if (step.args[0] == "branch") branch_ = step.args[1];
            if (is_switch(step.args[0])) branch_ = step.args[1];
            // A revision a call commits of its own (a merge, a revert) leaves out what the user
            // has not committed yet.
            for (const std::string& revision : run.of("revision")) {
                acks_.push_back(Ack{revision, branch_, step.label, outside_users(working_tree(root_), pending_), journal_size_});
                // Nor does a revert's revision take the edits the user made just before it,
                // which they never staged.
                if (step.args[0] == "revert") {
                    for (const auto& [path, bytes] : step.edits) {
                        if (!bytes.empty() && path.back() != '/' && edited_.count(path)) acks_.back().not_held[path] = bytes;
                    }
                }
            }
            if (step.args[0] == "branch") branches_.push_back({step.args[1], journal_size_});
            if (step.args[0] == "create" || step.args[0] == "clone") {
                created_at_ = journal_size_;
                made_by_ = step.args;
                made_with_ = step.env;
            }
        }
    }

    // Starts from a copy of another recording's repository (which then counts as durable).
    void adopt(const fs::path& from) {
        fs::remove_all(root_);
        fs::copy(from, root_, fs::copy_options::recursive);
        created_at_ = 0;
    }
    // The repository `from` made, with the edits its user had not committed yet: they stay
    // theirs, from before the first call on.
    void adopt(const Recording& from) {
        adopt(from.root());
        pending_ = from.pending_;
        edited_ = from.edited_;
        windows_.push_back(Window{0, "", "", pending_, edited_, {}, {}});
    }
    const fs::path& root() const { return root_; }
    // A stretch of the journal: a call under way (`call` its operation), or the time after one
    // returned (`call` empty), with the paths the user had edited and not yet committed (and the
    // bytes of those not removed), and the working tree before and after the call (`done`: the
    // call succeeded, and `after` is what it left).
    struct Window {
        std::size_t from = 0;
        std::string label, call;
        std::set<std::string> pending;
        Tree edited;
        Tree before, after;
        bool done = false;
        std::vector<std::string> args = {};  // the call's arguments, for a way out that makes it again
        // The paths the last merge or revert reported in conflict, while it stands stopped at
        // them (once the call of the window is done, where it made them).
        std::set<std::string> conflicts = {};
        std::map<std::string, std::string> after_cut = {};  // the user's edits after a cut in the call
        // The user's files their own stage, cut short, had staged already (in each spelling): an
        // abort may take them away with the merge, or refuse over them.
        std::set<std::string> staged_by_user = {};
        // The user's files a stage of theirs that returned gave another spelling (`pending` names
        // them so), staged by it, or that a call carried into their folder's new spelling, once a
        // stage of theirs has staged them: as those above, an abort may take them away or refuse
        // over them.
        std::set<std::string> respelled_by_stage = {};
        std::set<std::string> one_spelling = {};  // as the calls up to this one named them
        bool users_follow_case = false;           // as the calls up to this one had it
    };
    // The stretch a cut falls in.
    const Window& window_at(std::size_t cut) const {
        static const Window none;
        const Window* found = &none;
        // A cut where a call's stretch begins keeps nothing of the call (its edits included); one
        // where the stretch after a call begins keeps all of the call.
        for (const Window& w : windows_) {
            if (w.from < cut || (w.call.empty() && w.from == cut)) found = &w;
        }
        return *found;
    }
    const CallRun& last() const { return last_; }
    const crash::Replay& replay() const { return *replay_; }
    std::size_t journal_size() const { return journal_size_; }
    // The operations the seam journalled in the working tree (not in `.drav`) since the mark of
    // the last call, by their count from it: the places where an injected fault meets the tree.
    std::vector<std::size_t> tree_operations_of_last_call() const {
        const std::vector<Op> ops = crash::read_journal(journal_.string());
        std::size_t mark = 0;
        for (std::size_t i = 0; i < ops.size(); ++i) {
            if (ops[i].kind == Kind::call) mark = i;
        }
        const std::string repo = root_.lexically_relative(tree_).generic_string() + "/";
        std::vector<std::size_t> out;
        for (std::size_t i = mark + 1; i < ops.size(); ++i) {
            const std::string& path = ops[i].path;
            if (!ops[i].settled && path.compare(0, repo.size(), repo) == 0 && path.compare(repo.size(), 5, ".drav") != 0) {
                out.push_back(i - mark);
            }
        }
        return out;
    }
    const std::vector<Ack>& acks() const { return acks_; }
    // The journal position from which the repository's create (or clone) had returned, and the
    // call that made it, which a cut before then makes again.
    std::size_t created_at() const { return created_at_; }
    const std::vector<std::string>& made_by() const { return made_by_; }
    const std::vector<std::string>& made_with() const { return made_with_; }
    const std::vector<std::pair<std::string, std::size_t>>& branches() const { return branches_; }
    std::size_t outside_seam() const { return outside_seam_.size(); }
    std::string outside_seam_paths() const {
        std::string out;
        for (const std::string& p : outside_seam_) out += (out.empty() ? "" : ", ") + p;
        return out;
    }
    // For each time the call labelled `label` was made, the last two cuts before its first write
    // to the working tree (outside `.drav`): the moments it makes durable the last of what it
    // records of what it is about to write, and has written nothing of it yet. (Two: a state
    // the later cut keeps may equal one of the earlier, and is then counted there.) Writes that
    // `passed_over` matches are not taken for the first.
    std::vector<std::size_t> cuts_before_tree_writes(const std::string& label,
                                                     const std::function<bool(const Op&)>& passed_over = {}) const {
        const std::vector<Op> ops = crash::read_journal(journal_.string());
        const std::vector<std::size_t> cuts = replay_->cut_points(journal_size_);
        const std::string repo = root_.lexically_relative(tree_).generic_string() + "/";
        std::vector<std::size_t> out;
        for (const auto& [at, name] : labels_) {
            if (name != label) continue;
            for (std::size_t i = at; i < ops.size() && ops[i].kind != Kind::call; ++i) {
                const Op& op = ops[i];
                const bool writes = op.kind != Kind::fsync && op.kind != Kind::fdatasync && op.kind != Kind::syncfs;
                if (!writes || op.settled || op.path.rfind(repo, 0) != 0 || op.path.compare(repo.size(), 5, ".drav") == 0 ||
                    (passed_over && passed_over(op))) {
                    continue;
                }
                auto last = std::upper_bound(cuts.begin(), cuts.end(), i);
                for (int n = 0; n < 2 && last != cuts.begin(); ++n) out.push_back(*--last);
                break;
            }
        }
        return out;
    }
    // Where a file the call labelled `label` writes may stand on the disk under its name without
    // all of its bytes: each time the call gives the working tree's `path` bytes of its own
    // (written at another name and renamed there, or written in place), the journal positions of
    // the first write of those bytes and of the sync after it that makes them durable (the
    // journal's end where none does, in that call or a later one), and the bytes. A folder's sync
    // between the two makes the name durable on a disk that commits names together (ext4-like),
    // the bytes still to come.
    struct Unsynced {
        std::string path;  // as the states' trees name it
        std::string bytes;
        std::size_t written = 0, synced = 0;
    };
    std::vector<Unsynced> unsynced_writes(const std::string& label, const std::string& path) const {
        const std::vector<Op> ops = crash::read_journal(journal_.string());
        const std::string named = root_.lexically_relative(tree_).generic_string() + "/" + path;
        std::vector<Unsynced> out;
        for (const auto& [at, name] : labels_) {
            if (name != label) continue;
            std::map<std::uint64_t, std::pair<std::string, std::optional<std::size_t>>> files;  // inode: bytes, first write
            std::optional<std::uint64_t> given;  // the inode the path came to name last
            for (std::size_t i = at; i < ops.size() && ops[i].kind != Kind::call; ++i) {
                const Op& op = ops[i];
                if (op.kind == Kind::create) files[op.ino] = {"", std::nullopt};
                if (op.kind == Kind::truncate) files[op.ino].first.resize(static_cast<std::size_t>(op.offset));
                if (op.kind == Kind::write) {
                    auto& [bytes, first] = files[op.ino];
                    const std::size_t offset = static_cast<std::size_t>(op.offset);
                    if (bytes.size() < offset + op.data.size()) bytes.resize(offset + op.data.size());
                    bytes.replace(offset, op.data.size(), op.data);
                    if (!first) first = i;
                }
                const bool renamed_there = (op.kind == Kind::rename || op.kind == Kind::exchange) && op.path2 == named;
                if (renamed_there || (op.kind == Kind::create && op.path == named)) given = op.ino;
            }
            if (!given || !files.count(*given) || !files[*given].second) continue;
            Unsynced write{named, files[*given].first, *files[*given].second, ops.size()};
            for (std::size_t i = write.written + 1; i < ops.size(); ++i) {
                const Op& op = ops[i];
                if (op.kind == Kind::syncfs || ((op.kind == Kind::fsync || op.kind == Kind::fdatasync) && op.ino == *given)) {
                    write.synced = i;
                    break;
                }
            }
            out.push_back(std::move(write));
        }
        return out;
    }
    // For each time the call labelled `label` was made, the first cut after it removed a
    // conflict's side file (`~mine`, `~theirs`, `~base`) from the working tree: the moment the
    // removal may be on the disk, which it may only be once the state that no longer needs the
    // file is.
    std::vector<std::size_t> cuts_after_side_files_go(const std::string& label) const {
        const auto side_file = [](const std::string& path) {
            for (const std::string suffix : {"~mine", "~theirs", "~base"}) {
                if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
                    return true;
            }
            return false;
        };
        return first_cuts_after(label, [&side_file](const Op& op) { return op.kind == Kind::unlink && side_file(op.path); });
    }
    // The first cut after each time the call labelled `label` removes something of the working
    // tree (a file or a folder; not of the repository's own store in `.drav`, which a call may
    // remove from before it writes the tree at all).
    std::vector<std::size_t> cuts_after_first_removal(const std::string& label) const {
        const std::string store = root_.lexically_relative(tree_).generic_string() + "/.drav/";
        return first_cuts_after(label, [store](const Op& op) { return op.kind == Kind::unlink && op.path.rfind(store, 0) != 0; });
    }
    // The first cut after each time the call labelled `label` (a commit) stores its revision: with
    // only what the calls before it left in the tree on the disk.
    std::vector<std::size_t> cuts_after_revision_stored(const std::string& label) const {
        return first_cuts_after(label, [](const Op& op) {
            return op.kind == Kind::create && op.path.ends_with("/.drav/immutable/durable");
        });
    }
    // The journal positions, each time the call labelled `label` was made, of its first rename of
    // a file of the working tree to a temporary name (set aside, to be taken on from there later
    // in the call) and of its next rename: a process killed right after either leaves that file
    // at neither of its names, and the one moving into its place maybe not there yet.
    std::vector<std::size_t> renames_from_setting_aside(const std::string& label) const {
        const auto temporary = [](const std::string& path) { return path.find(".~dravtemp") != std::string::npos; };
        const std::vector<Op> ops = crash::read_journal(journal_.string());
        const std::vector<std::size_t> renames =
            operations_of(label, [&temporary](const Op& op) { return op.kind == Kind::rename && !temporary(op.path); });
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < renames.size(); ++i) {
            if (!temporary(ops[renames[i]].path2)) continue;
            out.push_back(renames[i]);
            if (i + 1 < renames.size()) out.push_back(renames[i + 1]);
            break;
        }
        return out;
    }
    // The first `n` cuts after each time the call labelled `label` makes an operation in the
    // working tree that `matches`.
    std::vector<std::size_t> first_cuts_after(const std::string& label, const std::function<bool(const Op&)>& matches,
                                              std::size_t n = 1) const {
        const std::vector<Op> ops = crash::read_journal(journal_.string());
        const std::vector<std::size_t> cuts = replay_->cut_points(journal_size_);
        const std::string repo = root_.lexically_relative(tree_).generic_string() + "/";
        std::vector<std::size_t> out;
        for (const auto& [at, name] : labels_) {
            if (name != label) continue;
            for (std::size_t i = at; i < ops.size() && ops[i].kind != Kind::call; ++i) {
                if (ops[i].path.rfind(repo, 0) != 0 || !matches(ops[i])) continue;
                auto next = std::upper_bound(cuts.begin(), cuts.end(), i);
                for (std::size_t k = 0; k < n && next != cuts.end(); ++k) out.push_back(*next++);
                break;
            }
        }
        return out;
    }
    // The journal positions of the operations in the working tree that `matches`, each time the
    // call labelled `label` was made.
    std::vector<std::size_t> operations_of(const std::string& label, const std::function<bool(const Op&)>& matches) const {
        const std::vector<Op> ops = crash::read_journal(journal_.string());
        const std::string repo = root_.lexically_relative(tree_).generic_string() + "/";
        std::vector<std::size_t> out;
        for (const auto& [at, name] : labels_) {
            if (name != label) continue;
            for (std::size_t i = at; i < ops.size() && ops[i].kind != Kind::call; ++i) {
                if (ops[i].path.rfind(repo, 0) == 0 && matches(ops[i])) out.push_back(i);
            }
        }
        return out;
    }
    // The call whose operations begin at `at`: where they end (the next call, or the journal's
    // end), and its last operation in the working tree outside `.drav`, if it made one.
    std::pair<std::size_t, std::optional<std::size_t>> call_span(const std::vector<Op>& ops, std::size_t at) const {
        const std::string repo = root_.lexically_relative(tree_).generic_string() + "/";
        std::optional<std::size_t> last;
        std::size_t end = at;
        for (; end < ops.size() && ops[end].kind != Kind::call; ++end) {
            const Op& op = ops[end];
            if (!op.settled && op.path.rfind(repo, 0) == 0 && op.path.compare(repo.size(), 5, ".drav") != 0) last = end;
        }
        return {end, last};
    }
    // For each time a call labelled one of `labels` was made, the first cut after its last
    // operation in the working tree (outside `.drav`), its syncs included: the moment the tree may
    // hold all of what the call writes while the records that it landed are still to come.
    std::vector<std::size_t> cuts_after_last_tree_operation(const std::vector<std::string>& labels) const {
        const std::vector<Op> ops = crash::read_journal(journal_.string());
        const std::vector<std::size_t> cuts = replay_->cut_points(journal_size_);
        std::vector<std::size_t> out;
        for (const std::string& label : labels) {
            for (const auto& [at, name] : labels_) {
                if (name != label) continue;
                const std::optional<std::size_t> last = call_span(ops, at).second;
                if (!last) continue;
                if (auto next = std::upper_bound(cuts.begin(), cuts.end(), *last); next != cuts.end()) out.push_back(*next);
            }
        }
        return out;
    }
    std::vector<std::size_t> cuts_after_last_tree_operation(const std::string& label) const {
        return cuts_after_last_tree_operation(std::vector<std::string>{label});
    }
    // For each time the call labelled `label` was made, the cut right after each sync of a bucket
    // folder of the mutable store once the call's last operation in the working tree (outside
    // `.drav`) is made: the moments one more of the buckets that record where the call left the
    // tree (the branch's latest, the anchors) has landed, and the others may not have.
    std::vector<std::size_t> cuts_after_records_land(const std::string& label) const {
        const std::vector<Op> ops = crash::read_journal(journal_.string());
        const std::vector<std::size_t> cuts = replay_->cut_points(journal_size_);
        const std::string buckets = root_.lexically_relative(tree_).generic_string() + "/.drav/mutable/index/";
        std::vector<std::size_t> out;
        for (const auto& [at, name] : labels_) {
            if (name != label) continue;
            const auto [end, last] = call_span(ops, at);
            for (std::size_t i = last.value_or(at) + 1; i < end; ++i) {
                const Op& op = ops[i];
                const bool bucket_folder = op.path.rfind(buckets, 0) == 0 && op.path.find('/', buckets.size()) == std::string::npos;
                if (op.kind != Kind::fsync || !bucket_folder) continue;
                if (auto next = std::upper_bound(cuts.begin(), cuts.end(), i); next != cuts.end() && *next <= end) out.push_back(*next);
            }
        }
        return out;
    }
    // Every cut inside each time the call labelled `label` was made.
    std::vector<std::size_t> cuts_of(const std::string& label) const {
        std::vector<std::size_t> out;
        for (const std::size_t cut : replay_->cut_points(journal_size_)) {
            if (label_at(cut) == label) out.push_back(cut);
        }
        return out;
    }
    // The first `n` cuts after each time the call labelled `label` began.
    std::vector<std::size_t> first_cuts_of(const std::string& label, std::size_t n) const {
        const std::vector<std::size_t> cuts = replay_->cut_points(journal_size_);
        std::vector<std::size_t> out;
        for (const auto& [at, name] : labels_) {
            if (name != label) continue;
            auto it = std::upper_bound(cuts.begin(), cuts.end(), at);
            for (std::size_t k = 0; k < n && it != cuts.end(); ++k) out.push_back(*it++);
        }
        return out;
    }
    // The call a cut falls in: the last one that began before it.
    std::string label_at(std::size_t cut) const {
        std::string label = "before any call";
        for (const auto& [at, name] : labels_) {
            if (at < cut) label = name;
        }
        return label;
    }

private:
    void append(Op op) {
        const int fd = ::open(journal_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        crash::write_op(fd, op);
        ::close(fd);
        take_journal();
    }

    void take_journal() {
        const std::vector<Op> ops = crash::read_journal(journal_.string());
        for (std::size_t i = journal_size_; i < ops.size(); ++i) replay_->add(ops[i], i);
        journal_size_ = ops.size();
    }

    // The working tree in the strict model's state of a cut here with nothing pending.
    Tree durable_tree() const {
        Tree out;
        const std::string repo = root_.lexically_relative(tree_).generic_string() + "/";
        const crash::Replay::State settled{journal_size_, 0, 0};
        for (const auto& [path, bytes] : crash::Replay::tree_of(replay_->image_of(Model::strict, settled))) {
            if (path.rfind(repo, 0) != 0 || path.back() == '/' || path.rfind(repo + ".drav/", 0) == 0) continue;
            if (path.find(".~dravtemp") == std::string::npos) out[path.substr(repo.size())] = bytes;
        }
        return out;
    }

    // `tree` with `edits` made to it.
    static Tree with_edits(Tree tree, const std::map<std::string, std::string>& edits) {
        for (const auto& [path, bytes] : edits) {
            if (path.back() == '/') continue;  // a folder: no file of the tree
            if (bytes.empty()) tree.erase(path);
            else tree[path] = bytes;
        }
        return tree;
    }

    // A file removed, and the folders it leaves empty with it, as a user's move or delete of a
    // file leaves the tree.
    void remove_as_a_user_does(const std::string& path) {
        fs::remove(root_ / path);
        for (fs::path folder = (root_ / path).parent_path(); folder != root_ && fs::is_empty(folder);
             folder = folder.parent_path()) {
            fs::remove(folder);
        }
    }

    // The list's first group bit flipped in place, as a failing disk or a stray write would.
    void damage_unsynced_list() {
        for (const auto& entry : fs::recursive_directory_iterator(root_ / ".drav")) {
            if (entry.path().filename() != "unsynced" || !entry.is_regular_file()) continue;
            std::string bytes = slurp(entry.path());
            if (bytes.size() <= 8) continue;
            bytes[8 + (bytes.size() - 8) / 2] ^= 0x10;
            std::fstream out(entry.path(), std::ios::binary | std::ios::in | std::ios::out);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }

    // Brings the model up to what is on disk where the seam did not see a change: the user's
    // edits (durable at once) or the library's writes that bypass the seam (never synced).
    void reconcile(bool settled) {
        auto emit = [&](Op op) {
            op.settled = settled;
            if (!settled) outside_seam_.insert(op.path);
            append(std::move(op));
        };
        std::set<std::string> on_disk;
        const Tree before = replay_->live_tree();
        for (auto it = fs::recursive_directory_iterator(tree_); it != fs::recursive_directory_iterator(); ++it) {
            const std::string path = it->path().lexically_relative(tree_).generic_string();
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                on_disk.insert(path + "/");
                if (replay_->live_node(path) == 0) {
                    Op op{Kind::mkdir};
                    op.path = path;
                    op.ino = st.st_ino;
                    emit(op);
                }
                continue;
            }
            on_disk.insert(path);
            const std::string value = file_value(it->path());
            const std::string bytes = crash::bytes_of(value);
            const std::uint64_t node = replay_->live_node(path);
            const bool same_file = node != 0 && replay_->node_of_inode(st.st_ino) == node;
            if (same_file && before.count(path) && before.at(path) == value) continue;
            // The mode alone turned: the file's bytes stay as they are.
            auto turned = [&] {
                Op mode{Kind::chmod};
                mode.path = path;
                mode.ino = st.st_ino;
                mode.offset = crash::is_executable(value) ? 1 : 0;
                emit(mode);
            };
            if (same_file && before.count(path) && crash::bytes_of(before.at(path)) == bytes) {
                turned();
                continue;
            }
            if (!same_file) {
                if (node != 0) {
                    Op gone{Kind::unlink};
                    gone.path = path;
                    emit(gone);
                }
                Op made{Kind::create};
                made.path = path;
                made.ino = st.st_ino;
                emit(made);
            } else {
                Op cut{Kind::truncate};
                cut.path = path;
                cut.ino = st.st_ino;
                emit(cut);
            }
            Op wrote{Kind::write};
            wrote.path = path;
            wrote.ino = st.st_ino;
            wrote.data = bytes;
            emit(wrote);
            if (crash::is_executable(value) != (same_file && before.count(path) && crash::is_executable(before.at(path))))
                turned();
        }
        const Tree live = replay_->live_tree();
        for (auto it = live.rbegin(); it != live.rend(); ++it) {
            if (on_disk.count(it->first)) continue;
            Op gone{Kind::unlink};
            gone.path = it->first.back() == '/' ? it->first.substr(0, it->first.size() - 1) : it->first;
            emit(gone);
        }
    }

    fs::path dir_, tree_, root_, journal_;
    std::set<std::string> pending_;
    Tree edited_;
    std::set<std::string> respelled_by_stage_;  // of `pending_`, the files a stage of the user's (or a call) respelled
    std::set<std::string> one_spelling_;        // what the calls so far named to stand in one spelling
    bool users_follow_case_ = false;            // whether a call so far had the user's files follow case
    std::vector<Window> windows_;
    std::optional<crash::Replay> replay_;
    std::size_t journal_size_ = 0;
    std::vector<std::pair<std::size_t, std::string>> labels_;
    std::vector<Ack> acks_;
    std::vector<std::pair<std::string, std::size_t>> branches_;
    std::set<std::string> outside_seam_;
    std::optional<std::pair<std::string, Tree>> failed_;  // the call that just failed, and its tree before
    std::set<std::string> conflicts_;  // what the merge or revert standing stopped reported in conflict
    std::string branch_ = "main";
    std::size_t created_at_ = 0;
    std::vector<std::string> made_by_ = {"create"}, made_with_;
    CallRun last_;
};

// What a crash state showed: nothing wrong; an acknowledged revision lost; wrong bytes (an
// acknowledged revision read back wrong, or a way out that left a tree other than the one it
// promises: the operation finished, or undone); the working copy stuck (a call that must work
// failed, also after the way out a message named); or the tree differing from what status
// names while no interruption is reported.
enum class Verdict { passed, lost, wedged, misnamed, wrong };

struct Checked {
    Verdict verdict = Verdict::passed;
    std::string why;
};

// What a status run says of the working tree.
struct Said {
    std::optional<std::string> interrupted_switch, interrupted_merge;
    bool conflicts = false;  // a merge in progress stopped at conflicts
    std::set<std::string> conflicted;  // the paths it lists in conflict, settled or not
    std::set<std::string> open;        // those of them not settled (all of them, where the status says no more)
    std::vector<std::string> unexplained;  // unstaged changes outside the user's own edits
    std::string interruption;  // the warning that names what was interrupted, and its ways out
};

std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether `path` (a file, or a folder written without its slash) is one of the user's pending
// edits or a folder holding one. A folder the user made empty (written with its slash) is
// theirs in whichever letter case it stands: a call writing the same name in another case gives
// it that spelling.
bool is_users(const std::set<std::string>& pending, const std::string& path) {
    for (const std::string& p : pending) {
        if (p == path || p.rfind(path + "/", 0) == 0) return true;
        if (p.back() == '/' && lowercase(p).rfind(lowercase(path) + "/", 0) == 0) return true;
    }
    return path.rfind("probe", 0) == 0;
}

Said said_by(const CallRun& status, const std::set<std::string>& pending) {
    Said out;
    for (const std::string& line : status.of("interrupted")) {
        if (line.rfind("switch ", 0) == 0) out.interrupted_switch = line.substr(7);
        if (line.rfind("merge ", 0) == 0) out.interrupted_merge = line.substr(6);
    }
    for (const std::string& line : status.of("warning"))
        if (line.find(" was interrupted") != std::string::npos) out.interruption = line;
    // "<staged> <conflict> <action> <kind> <path>": staged changes and conflicts are named, and
    // so is what stands at or below a path in conflict (the other side's folder against this
    // side's file, laid there for the user to settle).
    struct Change {
        int staged = 0, conflict = 0, action = 0;
        std::string path;
    };
    std::vector<Change> changes;
    std::set<std::string> conflicted;
    for (const std::string& line : status.of("change")) {
        std::istringstream fields(line);
        Change c;
        int kind = 0;
        fields >> c.staged >> c.conflict >> c.action >> kind;
        std::getline(fields >> std::ws, c.path);
        if (c.conflict) {
            out.conflicts = true;
            conflicted.insert(c.path);
            out.conflicted.insert(c.path);
            if (c.conflict != 2) out.open.insert(c.path);
        }
        changes.push_back(std::move(c));
    }
    for (const Change& c : changes) {
        const bool under_conflict = std::any_of(conflicted.begin(), conflicted.end(), [&c](const std::string& at) {
            return c.path == at || c.path.rfind(at + "/", 0) == 0;
        });
        if (c.staged || c.conflict || under_conflict || is_users(pending, c.path)) continue;
        out.unexplained.push_back(std::to_string(c.action) + " " + c.path);
    }
    return out;
}

// The paths a status lists in conflict, settled or not.
std::set<std::string> said_conflicts(const CallRun& status) { return said_by(status, {}).conflicted; }

// What status lists unstaged of the user's edits `pending` (the paths they edited, a folder
// written with its slash): each path it lists at one of them, at a folder of one, or below a
// folder of theirs, as status names it.
std::set<std::string> left_unstaged(const CallRun& status, const std::set<std::string>& pending) {
    std::set<std::string> out;
    for (const std::string& line : status.of("change")) {
        std::istringstream fields(line);
        int staged = 0, conflict = 0, action = 0, kind = 0;
        std::string path;
        fields >> staged >> conflict >> action >> kind;
        std::getline(fields >> std::ws, path);
        if (staged || conflict) continue;
        const bool theirs = std::any_of(pending.begin(), pending.end(), [&path](const std::string& p) {
            return p == path || p.rfind(path + "/", 0) == 0 || (p.back() == '/' && path.rfind(p, 0) == 0);
        });
        if (theirs) out.insert(path);
    }
    return out;
}

// The first of `reported` (paths a merge or revert reported in conflict) that status does not
// list in conflict: settling what it lists would let the commit go with that one unsettled.
std::optional<std::string> conflict_unlisted(const std::set<std::string>& reported, const Said& said) {
    for (const std::string& path : reported) {
        if (!said.conflicted.count(path)) return path;
    }
    return std::nullopt;
}

// The files of `tree` but the probe written after the cut.
Tree without_probe(const Tree& tree) {
    Tree out;
    for (const auto& [path, bytes] : tree) {
        if (path.rfind("probe/", 0) != 0) out[path] = bytes;
    }
    return out;
}

// The files of `tree` that are neither the user's pending edits nor the probe.
Tree outside_users(const Tree& tree, const std::set<std::string>& pending) {
    Tree out;
    for (const auto& [path, bytes] : tree) {
        if (!is_users(pending, path)) out[path] = bytes;
    }
    return out;
}

// A stage that may merge folders whose names differ in letter case (a plain stage refuses them).
bool is_case_stage(const std::string& call) { return call == "stage-case" || call == "stage-keep-case"; }

// The path of `tree` in another letter case than the user's file `path` that holds the bytes
// they wrote there, if any (beside `path` itself, where a cut left one file under both).
std::optional<std::string> respelled(const Tree& tree, const Recording::Window& window, const std::string& path) {
    const auto wrote = window.edited.find(path);
    if (wrote == window.edited.end()) return std::nullopt;
    for (const auto& [other, bytes] : tree) {
        if (other != path && lowercase(other) == lowercase(path) && bytes == wrote->second) return other;
    }
    return std::nullopt;
}

// The window as the user sees it after a cut in a stage: each of their files the stage's
// folder merge put under the tracked spelling is theirs there, as it is where they wrote it, and
// so is each folder they made for one, in whichever spelling the merge has it standing. So in
// any window where the user's files follow the spelling a call gives their folder.
Recording::Window as_respelled(const Tree& tree, const Recording::Window& window) {
    Recording::Window out = window;
    if (!is_case_stage(window.call) && !window.users_follow_case) return out;
    for (const std::string& path : window.pending) {
        if (const auto other = respelled(tree, window, path)) {
            out.pending.insert(*other);
            out.edited[*other] = window.edited.at(path);
        }
        for (fs::path folder = fs::path(path).parent_path(); !folder.empty(); folder = folder.parent_path()) {
            const std::string below = lowercase(folder.generic_string()) + "/";
            const bool made = std::none_of(window.before.begin(), window.before.end(), [&](const auto& entry) {
                return lowercase(entry.first).rfind(below, 0) == 0 && !window.pending.count(entry.first);
            });
            if (made) out.pending.insert(folder.generic_string() + "/");
        }
    }
    return out;
}

// What became of the user's edits not yet committed, `tree` being the working tree: each must
// hold the bytes the user wrote (a removed file stays away), unless the call of the window took
// it as its own (a reset giving the revision's bytes back) and it holds what the call left.
std::string users_edit_lost(const Tree& tree, const Recording::Window& window) {
    auto holds = [&tree](const std::string& path, const Tree& from) {
        const auto wanted = from.find(path);
        const auto seen = tree.find(path);
        return wanted == from.end() ? seen == tree.end() : seen != tree.end() && seen->second == wanted->second;
    };
    // A reset takes back the user's renames of letter case: a file of theirs may stand at its
    // stored spelling with their bytes, its new spelling gone, until the reset writes the
    // revision's bytes there.
    auto renamed_back = [&](const std::string& path) {
        if (window.call != "reset") return false;
        const auto seen = tree.find(path);
        if (seen == tree.end()) return false;
        for (const auto& [other, bytes] : window.edited) {
            if (other != path && lowercase(other) == lowercase(path) && bytes == seen->second && !tree.count(other))
                return true;
        }
        return false;
    };
    // A stage writes no bytes: the user's file stands where they wrote it, or, below a folder of
    // theirs a stage changing case merged into the folder of another spelling, under that one.
    // (A path the stage left empty after it returned is no licence: a file gone from both
    // spellings is as gone as the stage made it look.)
    // So may a call that gives their folder another spelling, where their files follow it.
    const bool stage = is_case_stage(window.call);
    const bool follows = stage || window.users_follow_case;
    for (const std::string& path : window.pending) {
        const bool as_after = window.done && holds(path, window.after) && (!stage || window.after.count(path));
        if (holds(path, window.edited) || as_after || renamed_back(path) || (follows && respelled(tree, window, path)))
            continue;
        const auto seen = tree.find(path);
        return path + (seen == tree.end() ? " is gone" : " holds " + std::to_string(seen->second.size()) + " bytes") +
               ", not the user's " + (window.edited.count(path) ? std::to_string(window.edited.at(path).size()) + " bytes" : "removal");
    }
    // Nor is such a file gone from both spellings.
    if (window.call == "reset") {
        for (const auto& [renamed, bytes] : window.edited) {
            for (const std::string& stored : window.pending) {
                if (stored != renamed && lowercase(stored) == lowercase(renamed) && !window.edited.count(stored) &&
                    !tree.count(stored) && !tree.count(renamed))
                    return renamed + " is gone, and so is " + stored;
            }
        }
    }
    return {};
}

// A refusal because the user's own work stands in the way: the details name the paths, and each
// is one the user edited.
bool refused_for_users_edits(const CallRun& run, const std::set<std::string>& pending) {
    if (run.errors().find("Local modifications prevent synchronization") == std::string::npos) return false;
    const std::string said = "Local modifications at ";
    bool named = false;
    for (const std::string& detail : run.of("detail")) {
        if (detail.rfind(said, 0) != 0) continue;
        std::string list = detail.substr(said.size());
        if (const std::size_t colon = list.find(" paths: "); colon != std::string::npos) list = list.substr(colon + 8);
        std::istringstream paths(list);
        for (std::string path; std::getline(paths >> std::ws, path, ',');) {
            if (!is_users(pending, path)) return false;
            named = true;
        }
    }
    return named;
}

// What a commit made after a cut stores: the working tree as it stands, every file of it and no
// other, each read back byte for byte, with status then listing no change.
Checked stores_the_tree(const fs::path& root, const CallRun& commit, const fs::path& read_dir, const std::string& after) {
    const std::string revision = commit.of("revision").front();
    const Tree tree = working_tree(root);
    // The revision's files are listed from its own tree: a file the commit keeps though the disk
    // lost it (a switch would bring it back), or one it leaves out though the disk holds it (an
    // empty file read back from nothing reads the same), shows only there.
    const CallRun listed = run_child({root.string(), "files", revision});
    if (!listed.returned || listed.status != 0) {
        return {Verdict::wedged, "listing the files of the commit " + after + ": " + listed.errors()};
    }
    const std::vector<std::string> listed_files = listed.of("file");
    const std::set<std::string> stored_files(listed_files.begin(), listed_files.end());
    for (const std::string& path : stored_files) {
        if (!tree.count(path)) return {Verdict::wrong, "the commit " + after + " stores " + path + ", which the tree does not hold"};
    }
    const std::vector<std::string> listed_executable = listed.of("executable");
    const std::set<std::string> stored_executable(listed_executable.begin(), listed_executable.end());
    for (const auto& [path, bytes] : tree) {
        if (!stored_files.count(path)) return {Verdict::wrong, "the commit " + after + " leaves out " + path + ", which the tree holds"};
        if (stored_executable.count(path) != (crash::is_executable(bytes) ? 1u : 0u)) {
            return {Verdict::wrong, "the commit " + after + " stores " + path +
                                        (crash::is_executable(bytes) ? " not executable, as the tree holds it"
                                                                     : " executable, which the tree does not hold it")};
        }
    }
    fs::create_directories(read_dir);
    std::vector<std::string> args = {root.string(), "read", revision, read_dir.string()};
    for (const auto& [path, bytes] : tree) args.push_back((root / path).string());
    const CallRun read = run_child(args);
    std::size_t i = 2;
    for (const auto& [path, bytes] : tree) {
        const std::string stored = slurp(read_dir / std::to_string(i++));
        if (stored != crash::bytes_of(bytes)) {
            return {Verdict::wrong, "the commit " + after + " stores " + path + " as " + std::to_string(stored.size()) +
                                        " bytes, not the tree's " + std::to_string(crash::bytes_of(bytes).size()) + ": " +
                                        read.errors()};
        }
    }
    const CallRun status = run_child({root.string(), "status"});
    if (!status.returned || status.status != 0) return {Verdict::wedged, "status after the commit " + after + ": " + status.errors()};
    if (const std::vector<std::string> changes = status.of("change"); !changes.empty()) {
        return {Verdict::wrong, "after the commit " + after + " status lists " + changes.front()};
    }
    return {};
}

// The stage a user makes after a cut: the whole tree, and, where a rename of letter case the
// user staged did not outlive the cut, the stage that refusal names to take the rename again
// (case_change 2, as the user's own stage had it).
CallRun stage_after_cut(const std::string& r, bool after_a_switch = false) {
    const CallRun stage = run_child({r, "stage"});
    if (stage.returned && stage.status == 0) return stage;
    if (stage.errors().find("A name case mismatch was detected") == std::string::npos) return stage;
    for (const std::string& detail : stage.of("detail")) {
        if (detail.find("or to 2 to stage the rename to") != std::string::npos) return run_child({r, "stage-case"});
        // Two folders whose names differ in letter case, which a cut stage left standing: the
        // stage keeping the tracked spelling merges them, as the user asked before the cut. A
        // switch made to its end leaves one revision's tree, one spelling of each folder.
        if (!after_a_switch && detail.find("case_change 1 merges them into the tracked spelling") != std::string::npos)
            return run_child({r, "stage-keep-case"});
    }
    return stage;
}

// A way out of an interrupted operation, as its message names it: the call, and the tree it
// promises (the user's pending edits aside).
// A resolve that settles paths with one side's version, writing it to the working tree.
bool is_side_resolve(const std::string& call) { return call == "resolve-mine" || call == "resolve-theirs"; }

struct WayOut {
    std::vector<std::string> args;
    const Tree* promised = nullptr;
    const char* name = "";
};

// Runs `way`, then checks what the working copy is left with: status names the tree, the tree
// is the promised one, and a stage and a commit work.
Checked take_way_out(const std::string& r, const WayOut& way, const Recording::Window& window) {
    std::vector<std::string> args = {r};
    args.insert(args.end(), way.args.begin(), way.args.end());
    CallRun ran = run_child(args);
    if (way.args.front() == "abort" && ran.errors().find("Invalid merge type") != std::string::npos) {
        // What stopped at its conflicts is a revert, given up by its own abort.
        ran = run_child({r, "revert-abort"});
    }
    std::set<std::string> users = window.pending;
    users.insert(window.staged_by_user.begin(), window.staged_by_user.end());
    // Where the user's files follow their folder's spelling, a refusal names them in the spelling
    // the folder has on the disk now (a side taken cut after it wrote the folder in its own).
    const std::set<std::string> respelled_users = as_respelled(working_tree(fs::path(r)), window).pending;
    users.insert(respelled_users.begin(), respelled_users.end());
    if ((!ran.returned || ran.status != 0) && refused_for_users_edits(ran, users)) {
        // The user's edits refuse it, as they do uncut: the call wrote nothing of theirs away.
        if (const std::string lost = users_edit_lost(working_tree(fs::path(r)), window); !lost.empty()) {
            return {Verdict::wrong, std::string(way.name) + " was refused for the user's edits, yet " + lost};
        }
        return {};
    }
    if (!ran.returned || ran.status != 0) {
        std::string said;
        for (const std::string& line : run_child({r, "status"}).lines) said += " | " + line;
        return {Verdict::wedged, std::string(way.name) + ": " + ran.errors() + "; status then:" + said};
    }
    if (const auto twice = spelled_twice(fs::path(r), window.one_spelling, window.pending))
        return {Verdict::wrong, std::string(way.name) + " left " + *twice + " on the disk"};
    // Where the user's files follow their folder's spelling, the way out may have given them
    // another: they are theirs there, and stand under one spelling.
    const Recording::Window seen_window = as_respelled(working_tree(fs::path(r)), window);
    if (const auto twice = users_spelled_twice(working_tree(fs::path(r)), seen_window.pending); twice && window.users_follow_case)
        return {Verdict::wrong, std::string(way.name) + " left the user's " + *twice + " on the disk"};
    // A commit finishing the call stores what was staged: none of what the user edited since the cut.
    if (const std::vector<std::string> made = ran.of("revision"); !made.empty() && !window.after_cut.empty()) {
        const fs::path read_dir = fs::path(r).parent_path() / "finished";
        fs::create_directories(read_dir);
        std::vector<std::string> args = {r, "read", made.front(), read_dir.string()};
        for (const auto& [path, bytes] : window.after_cut) args.push_back((fs::path(r) / path).string());
        const CallRun read = run_child(args);
        std::size_t i = 2;
        for (const auto& [path, bytes] : window.after_cut) {
            if (slurp(read_dir / std::to_string(i++)) == crash::bytes_of(bytes)) {
                return {Verdict::wrong, std::string(way.name) + " stored the user's edit of " + path + ", made after the cut and never staged"};
            }
        }
    }
    const CallRun status = run_child({r, "status"});
    if (!status.returned || status.status != 0) return {Verdict::wedged, std::string(way.name) + ", then status: " + status.errors()};
    const Said said = said_by(status, seen_window.pending);
    if (said.interrupted_merge || said.interrupted_switch) {
        return {Verdict::wedged, std::string(way.name) + " left the interruption standing"};
    }
    if (!said.unexplained.empty()) {
        return {Verdict::misnamed, std::string(way.name) + ", then status lists " + said.unexplained.front()};
    }
    const std::vector<std::string> reported = ran.of("conflict");
    if (const auto unlisted = conflict_unlisted({reported.begin(), reported.end()}, said)) {
        return {Verdict::misnamed, std::string(way.name) + " reported " + *unlisted + " in conflict, which status then does not list"};
    }
    if (way.promised) {
        const Tree seen = outside_users(without_probe(working_tree(fs::path(r))), seen_window.pending);
        if (const std::string d = difference(seen, outside_users(*way.promised, seen_window.pending)); !d.empty()) {
            return {Verdict::wrong, std::string(way.name) + " left " + d};
        }
    }
    if (const std::string lost = users_edit_lost(working_tree(fs::path(r)), window); !lost.empty()) {
        return {Verdict::wrong, std::string(way.name) + " left the user's edit: " + lost};
    }
    // A merge finished at last stops at its conflicts, as an uncut one does: settling them is the
    // user's part (the abort from the interrupted state is tried on a copy of its own).
    if (said.conflicts) return {};
    const CallRun stage = stage_after_cut(r, is_switch(way.args.front()));
    if (!stage.returned || stage.status != 0) return {Verdict::wedged, std::string(way.name) + ", then stage: " + stage.errors()};
    const CallRun commit = run_child({r, "commit", "after the way out"});
    if (!commit.returned || commit.status != 0 || commit.of("revision").empty()) {
        return {Verdict::wedged, std::string(way.name) + ", then commit: " + commit.errors()};
    }
    return stores_the_tree(fs::path(r), commit, fs::path(r).parent_path() / "stored", std::string("after ") + way.name);
}

// The other way on from a merge stopped at its conflicts: each conflicted path settled as the
// disk holds it (a file still holding conflict markers written anew by the user first), then the
// whole tree staged and committed, which stores the tree as it stands.
Checked settle_as_it_stands(const std::string& r, const std::set<std::string>& conflicted) {
    for (const std::string& path : conflicted) {
        const fs::path file = fs::path(r) / path;
        if (fs::is_regular_file(file) && slurp(file).find("<<<<<<< ours") != std::string::npos)
            spill(file, content("settled " + path, 700));
    }
    std::vector<std::string> args = {r, "resolve"};
    args.insert(args.end(), conflicted.begin(), conflicted.end());
    CallRun resolve = run_child(args);
    if (resolve.errors().find("Invalid merge type") != std::string::npos) {
        args[1] = "revert-resolve";
        resolve = run_child(args);
    }
    if (!resolve.returned || resolve.status != 0) return {Verdict::wedged, "resolve: " + resolve.errors()};
    const CallRun stage = stage_after_cut(r);
    if (!stage.returned || stage.status != 0) return {Verdict::wedged, "resolve, then stage: " + stage.errors()};
    const CallRun commit = run_child({r, "commit", "settled after the cut"});
    if (!commit.returned || commit.status != 0 || commit.of("revision").empty()) {
        return {Verdict::wedged, "resolve, then commit: " + commit.errors()};
    }
    return stores_the_tree(fs::path(r), commit, fs::path(r).parent_path() / "stored", "of the settled conflicts");
}

// The branch the way back of an interrupted switch goes to: "or switch back to NAME to undo it".
std::optional<std::string> switch_back_branch(const CallRun& status) {
    const std::string said = "switch back to ";
    for (const std::string& line : status.lines) {
        const std::size_t at = line.find(said);
        const std::size_t end = line.find(" to undo it", at == std::string::npos ? 0 : at + said.size());
        if (at != std::string::npos && end != std::string::npos) return line.substr(at + said.size(), end - at - said.size());
    }
    return std::nullopt;
}

// Checks one crash state, materialized below `dir`.
Checked check_state(const crash::Image& image, const crash::Replay::State& state, const Recording& recording,
                    const fs::path& dir) {
    crash::Replay::materialize(image, dir / "tree");
    const fs::path root = dir / "tree" / "repo";
    const std::string r = root.string();
    Recording::Window window = recording.window_at(state.cut);
    Checked out;
    auto lose = [&](std::string why) {
        if (out.verdict == Verdict::passed) out = {Verdict::lost, std::move(why)};
    };
    std::string created_again;
    if (state.cut < recording.created_at()) {
        // A create (or a clone) cut short: the repository may be missing or half made, and the
        // call made again must set it up; or it had made it whole, and it opens as it is.
        std::vector<std::string> again = {r};
        again.insert(again.end(), recording.made_by().begin(), recording.made_by().end());
        const CallRun create = run_child(again, recording.made_with());
        if (!create.returned || create.status != 0)
            created_again = recording.made_by().front() + " again: " + create.errors() + "; ";
    }
    const CallRun status = run_child({r, "status"});
    if (!status.returned || status.status != 0) return {Verdict::wedged, created_again + "status: " + status.errors()};

    std::map<std::string, std::set<std::string>> histories;
    auto history = [&](const std::string& branch) -> const std::set<std::string>* {
        if (!histories.count(branch)) {
            const CallRun h = run_child({r, "history", branch});
            if (!h.returned || h.status != 0) {
                lose("history of " + branch + ": " + h.errors());
                return nullptr;
            }
            const auto entries = h.of("entry");
            histories[branch] = {entries.begin(), entries.end()};
        }
        return &histories[branch];
    };
    // A branch is looked for where a revision on it was acknowledged: its creation alone is
    // made durable by the flush the caller asks for after the call (`post_command_flush`),
    // which these calls leave off, as a stage's is.
    for (const Ack& ack : recording.acks()) {
        if (ack.at > state.cut) continue;
        const std::set<std::string>* entries = history(ack.branch);
        if (!entries) continue;
        if (!entries->count(ack.revision)) {
            lose("revision of \"" + ack.call + "\" missing from the history of " + ack.branch);
            continue;
        }
        const fs::path read_dir = dir / ("read-" + ack.revision.substr(0, 8));
        fs::create_directories(read_dir);
        std::vector<std::string> args = {r, "read", ack.revision, read_dir.string()};
        for (const auto& [path, bytes] : ack.tree) args.push_back((root / path).string());
        for (const auto& [path, bytes] : ack.not_held) args.push_back((root / path).string());
        const CallRun read = run_child(args);
        const std::vector<std::string> executable = read.of("executable");
        std::size_t i = 2;
        for (const auto& [path, bytes] : ack.tree) {
            const bool mode_held = (std::find(executable.begin(), executable.end(), path) != executable.end()) ==
                                   crash::is_executable(bytes);
            if (slurp(read_dir / std::to_string(i++)) != crash::bytes_of(bytes) || !mode_held) {
                if (out.verdict == Verdict::passed) {
                    out = {Verdict::wrong, "revision of \"" + ack.call + "\" reads " + path + (mode_held ? "" : "'s mode") +
                                               " wrong: " + read.errors()};
                }
                break;
            }
        }
        i = 2 + ack.tree.size();
        for (const auto& [path, bytes] : ack.not_held) {
            if (slurp(read_dir / std::to_string(i++)) == crash::bytes_of(bytes) && out.verdict == Verdict::passed)
                out = {Verdict::wrong, "revision of \"" + ack.call + "\" holds the user's unstaged edit of " + path};
        }
    }
    if (out.verdict != Verdict::passed) return out;

    // The working copy stands on a revision of the branch it names: never on one branch at a
    // revision only another holds, from where a commit would put the work on the wrong line. (A
    // branch whose history cannot be read is left to the checks of what was acknowledged.)
    for (const std::string& line : status.of("standing")) {
        std::istringstream fields(line);
        std::string branch, revision;
        fields >> branch >> revision;
        if (revision.empty() || revision == std::string(64, '0')) continue;
        const CallRun h = run_child({r, "history", branch});
        if (!h.returned || h.status != 0) continue;
        const std::vector<std::string> entries = h.of("entry");
        if (std::find(entries.begin(), entries.end(), revision) == entries.end()) {
            return {Verdict::wrong, "status stands on branch " + branch + " at " + revision + ", which its history does not hold"};
        }
    }

    // Without an interruption reported, the tree is what status names: the only changes it
    // lists are the user's own edits.
    const Tree on_disk = working_tree(root);
    const Recording::Window seen_window = as_respelled(on_disk, window);
    const Said said = said_by(status, seen_window.pending);
    const bool interrupted = said.interrupted_switch || said.interrupted_merge;
    // A sync or a branch reset cut short while it writes the tree records nothing of itself: the
    // call made again starts from the anchors it left, finding the files already written equal.
    // That is its way on (below), which leaves the tree the call gives, the user's work in it,
    // and the next commit stores that.
    const bool made_again = (window.call == "sync" || window.call == "reset-branch") && !interrupted && !said.conflicts;
    const std::vector<std::string>& unexplained = said.unexplained;
    if (!interrupted && !made_again && !unexplained.empty()) {
        return {Verdict::misnamed, "status names no interruption but lists " + unexplained.front() +
                                       (unexplained.size() > 1 ? " and " + std::to_string(unexplained.size() - 1) + " more" : "")};
    }
    if (!interrupted && !made_again) {
        if (const auto twice = spelled_twice(root, window.one_spelling, seen_window.pending))
            return {Verdict::misnamed, "status names no interruption but the tree holds " + *twice};
        if (const auto twice = users_spelled_twice(on_disk, seen_window.pending); twice && window.users_follow_case)
            return {Verdict::misnamed, "status names no interruption but the tree holds the user's " + *twice};
    }
    // The tree as the disk holds it: the user's edits as they wrote them, and, with no
    // interruption reported, the rest as it was before the call or as the call left it.
    if (const std::string lost = users_edit_lost(on_disk, window); !lost.empty()) {
        return {Verdict::wrong, "the user's edit: " + lost};
    }
    if (!interrupted && !made_again && !window.label.empty()) {
        Tree seen = outside_users(on_disk, seen_window.pending);
        Tree before = window.before;
        if (window.call == "commit" && window.done) {
            // A commit removes a settled conflict's side files as it commits the file beside
            // them, before its revision lands: a cut in it may find some of those gone already.
            for (const auto& [path, bytes] : window.before) {
                const bool side = path.ends_with("~mine") || path.ends_with("~theirs") || path.ends_with("~base");
                if (side && !window.after.count(path) && !seen.count(path)) before.erase(path);
            }
        }
        if (window.call == "resolve" && window.done) {
            // A path settled as a whole loses its side files once the state that settles it is
            // on the disk for good: a cut between finds the conflict settled and some of them
            // still there, unseen (their names are among those no stage or status ever takes),
            // with the choice the user made kept. Never while status lists the path open.
            for (const auto& [path, bytes] : window.before) {
                const std::size_t tilde = path.rfind('~');
                const bool side = path.ends_with("~mine") || path.ends_with("~theirs") || path.ends_with("~base");
                if (!side || window.after.count(path) || said.open.count(path.substr(0, tilde))) continue;
                if (const auto at = seen.find(path); at != seen.end() && at->second == bytes) seen.erase(at);
            }
        }
        const Tree& after = window.after;
        const std::string from_before = difference(seen, outside_users(before, seen_window.pending));
        const bool as_after = window.done && difference(seen, outside_users(after, seen_window.pending)).empty();
        if (!from_before.empty() && !as_after) {
            return {Verdict::misnamed, "status names no interruption but the tree is neither the one before \"" + window.label +
                                           "\" nor the one after it: " + from_before};
        }
    }

    spill(root / "probe" / "after-the-cut.txt", content("probe", 1000));
    // What the user edits after the cut, before the way out, is theirs as what they edited before.
    for (const auto& [path, bytes] : window.after_cut) {
        write_as_user(root / path, bytes);
        window.pending.insert(path);
        window.edited[path] = bytes;
    }
    if (made_again) return take_way_out(r, WayOut{window.args, window.done ? &window.after : nullptr, "the call made again"}, window);
    // The user's edit of a file the merge left in conflict is their settling of it, which an
    // abort takes back with the rest of the merge, as it does uncut.
    Recording::Window unsettled = window;
    for (const std::string& path : said.conflicted) {
        unsettled.pending.erase(path);
        unsettled.edited.erase(path);
    }
    // So may a file of the user's that their own stage, cut short, has staged already (status
    // lists it staged, in any spelling): the abort takes a new file staged during the merge
    // away, as git's does, and as it does once that stage has returned; or it refuses over it.
    // So may one their stage gave another spelling, once that stage has returned, and one a call
    // carried into their folder's new spelling, once a stage of theirs has staged it.
    const bool in_stage = window.call == "stage" || is_case_stage(window.call);
    if (in_stage || !window.respelled_by_stage.empty()) {
        std::map<std::string, std::string> staged;  // lowercased, to the spelling status gives
        for (const std::string& line : status.of("change")) {
            std::istringstream fields(line);
            int is_staged = 0, conflict = 0, action = 0, kind = 0;
            std::string path;
            fields >> is_staged >> conflict >> action >> kind;
            std::getline(fields >> std::ws, path);
            if (is_staged && !conflict) staged[lowercase(path)] = path;
        }
        for (auto it = unsettled.pending.begin(); it != unsettled.pending.end();) {
            const auto listed = staged.find(lowercase(*it));
            if (listed == staged.end() || (!in_stage && !window.respelled_by_stage.count(*it))) {
                ++it;
                continue;
            }
            unsettled.staged_by_user.insert({*it, listed->second});
            unsettled.edited.erase(*it);
            it = unsettled.pending.erase(it);
        }
    }
    // An abort records its own writes before its first one: an interruption reported in its
    // window is the abort's, and says so, whose ways out are the merge's.
    if (said.interrupted_merge && window.call == "abort" && said.interruption.rfind("An abort of the merge", 0) != 0) {
        return {Verdict::misnamed, "the abort was cut, and status says: " + said.interruption};
    }
    // A stop after the call's last write, before its record is cleared, leaves all of its tree:
    // status may not say that the tree holds only part of it.
    if (said.interrupted_merge && window.done && said.interruption.find("holds only part of it") != std::string::npos &&
        difference(outside_users(on_disk, window.pending), outside_users(window.after, window.pending)).empty()) {
        return {Verdict::misnamed, "the tree holds all of \"" + window.label + "\", and status says: " + said.interruption};
    }
    if (said.interrupted_switch || said.interrupted_merge) {
        // Both ways out the message names work, each on a copy of its own: finishing gives the
        // tree the interrupted call would have, undoing the one from before it.
        std::vector<WayOut> ways;
        const bool merging = said.interrupted_merge.has_value();
        const bool own_call = merging ? window.call == "merge" : is_switch(window.call);
        const bool reverting = merging && said.interruption.find(" revert") != std::string::npos;
        if (reverting) {
            // A revert is finished by a commit once its tree is all written, and undone, or an
            // abort of it finished, by its own abort.
            const bool own_revert = window.call == "revert";
            if (said.interruption.find("before its commit") != std::string::npos) {
                ways.push_back({{"commit", "the revert finished"}, own_revert && window.done ? &window.after : nullptr, "commit"});
            }
            ways.push_back({{"revert-abort"},
                            own_revert                                   ? &window.before
                            : window.call == "revert-abort" && window.done ? &window.after
                                                                           : nullptr,
                            "abort the revert"});
        } else if (merging && said.interruption.rfind("A resolve ", 0) == 0) {
            // A resolve taking one side cut short is finished by the same resolve made again,
            // which leaves the tree it gives uncut, and undone with the whole merge by an abort;
            // so is a resolve of the user's settling, cut while it takes away the old places of
            // the moves it completes.
            const bool taking = said.interruption.rfind("A resolve taking", 0) == 0;
            if (taking ? !is_side_resolve(window.call) : window.call != "resolve") {
                return {Verdict::misnamed, "\"" + window.label + "\" was cut, and status says: " + said.interruption};
            }
            ways.push_back({window.args, window.done ? &window.after : nullptr, "the resolve made again"});
            ways.push_back({{"abort"}, nullptr, "abort"});
        } else if (merging) {
            // An abort cut short is finished by aborting again, which leaves what it would have.
            const bool aborting = window.call == "abort" && window.done;
            // (A call that failed left no tree of its own to promise.)
            // A restart cut short is finished by applying the merge to its paths again: by the
            // restart made again, or by merging the branch again.
            const bool restarting = window.call == "restart" && window.done;
            ways.push_back({{"merge", *said.interrupted_merge}, (own_call || restarting) && window.done ? &window.after : nullptr,
                            "merge again"});
            if (restarting) ways.push_back({window.args, &window.after, "restart again"});
            ways.push_back({{"abort"}, own_call ? &window.before : aborting ? &window.after : nullptr, "abort"});
        } else {
            // A switch that kept the user's work is finished or undone keeping it too.
            const std::string switching = own_call ? window.call : "switch";
            ways.push_back({{switching, *said.interrupted_switch}, own_call && window.done ? &window.after : nullptr, "switch again"});
            if (const auto back = switch_back_branch(status)) {
                ways.push_back({{switching, *back}, own_call ? &window.before : nullptr, "switch back"});
            }
        }
        // A file the user took away that the cut abort had already written back, with this
        // side's bytes, is this side's file again, as the abort gives it back uncut (so does
        // git's): the merge taken up again carries it as the merge's own, as a merge made after
        // the whole abort does. A removal the abort had not yet given back stays the user's.
        Recording::Window taken_up = window;
        if (window.call == "abort") {
            for (const std::string& path : window.pending) {
                if (window.edited.count(path) || on_disk.count(path)) continue;
                const bool given_back = std::any_of(window.after.begin(), window.after.end(), [&](const auto& file) {
                    const auto seen = on_disk.find(file.first);
                    return lowercase(file.first) == lowercase(path) && seen != on_disk.end() && seen->second == file.second;
                });
                if (given_back) taken_up.pending.erase(path);
            }
        }
        for (std::size_t i = 0; i < ways.size(); ++i) {
            fs::path copy = dir / ("way-" + std::to_string(i));
            crash::copy_state(dir / "tree", copy);
            const bool aborts = ways[i].args.front() == "abort";
            const Checked taken = take_way_out((copy / "repo").string(), ways[i], aborts ? unsettled : taken_up);
            if (taken.verdict != Verdict::passed) return taken;
        }
        return out;
    }
    if (said.conflicts) {
        if (const auto unlisted = conflict_unlisted(window.conflicts, said)) {
            return {Verdict::misnamed, "status lists the merge stopped at its conflicts, but not " + *unlisted +
                                           ", which \"" + window.label + "\" reported"};
        }
    }
    if (said.conflicts && is_side_resolve(window.call)) {
        // Cut short, a resolve taking one side is finished by making it again, which leaves the
        // tree it gives uncut; the commit then stores that tree.
        const fs::path again = dir / "made-again";
        crash::copy_state(dir / "tree", again);
        const std::string ra = (again / "repo").string();
        if (const Checked made = take_way_out(ra, WayOut{window.args, window.done ? &window.after : nullptr, "the resolve made again"}, window);
            made.verdict != Verdict::passed)
            return made;
        const CallRun stage = stage_after_cut(ra);
        if (!stage.returned || stage.status != 0) return {Verdict::wedged, "the resolve made again, then stage: " + stage.errors()};
        const CallRun commit = run_child({ra, "commit", "after the resolve made again"});
        if (!commit.returned || commit.status != 0 || commit.of("revision").empty()) {
            return {Verdict::wedged, "the resolve made again, then commit: " + commit.errors()};
        }
        if (const Checked stored = stores_the_tree(fs::path(ra), commit, again / "stored", "after the resolve made again");
            stored.verdict != Verdict::passed)
            return stored;
    }
    if (said.conflicts) {
        // A merge that stopped at its conflicts, as it does uncut: the user's way on is to
        // settle them; aborting gives the tree from before the merge back.
        const Tree* undone = window.call == "merge" || window.call == "revert" ? &window.before
                             : (window.call == "abort" || window.call == "revert-abort") && window.done ? &window.after
                                                                                                         : nullptr;
        // Settling them as they stand works too, on a copy of its own.
        const fs::path settled = dir / "settled";
        crash::copy_state(dir / "tree", settled);
        if (const Checked on = settle_as_it_stands((settled / "repo").string(), said.conflicted);
            on.verdict != Verdict::passed)
            return on;
        return take_way_out(r, WayOut{{"abort"}, undone, "abort"}, unsettled);
    }
    const CallRun stage = stage_after_cut(r);
    if (!stage.returned || stage.status != 0) return {Verdict::wedged, "stage: " + stage.errors()};
    const CallRun commit = run_child({r, "commit", "after the cut"});
    if (!commit.returned || commit.status != 0 || commit.of("revision").empty()) {
        return {Verdict::wedged, "commit: " + commit.errors()};
    }
    return stores_the_tree(root, commit, dir / "stored", "after the cut");
}

struct Tally {
    int tried = 0, passed = 0, lost = 0, wedged = 0, misnamed = 0, wrong = 0;
    std::vector<std::string> findings;
};

// Checks the states of each model (all of them, or `limit` spread evenly over the sequence, and
// every state of the strict model at the cuts `in_full`: the stricter model keeps the more
// orders of writes to different folders; and every state of both models at the cuts
// `in_full_both`; and, at the cuts `as_left`, the strict state keeping the most of what was
// still pending, the disk as the process left it; and the state of each model that keeps what
// was pending up to and with one of the operations `kept_through`, the disk as a process killed
// right after it leaves it) and prints the figures by model and by the call the cut fell in.
// Given `calls`, only those of the states so chosen that fall in the calls of these labels are
// checked: a case too long for one test sweeps its calls in parts, which together check the
// states it would. And, for each write `held_short`, the first state of each model that holds
// its file under its name with only part of its bytes (none, or some) at a cut before the sync
// that makes them durable: what the calls after such a cut take for a file, which no evenly
// spread choice is sure to meet.
void sweep(const std::string& scenario, const Recording& recording, std::size_t by_default = 4,
           const std::set<std::size_t>& in_full = {}, const std::set<std::size_t>& in_full_both = {},
           const std::set<std::size_t>& as_left = {}, const std::set<std::size_t>& kept_through = {},
           const std::set<std::string>& calls = {}, const std::vector<Recording::Unsynced>& held_short = {}) {
    const char* asked = std::getenv("DRAV_CRASH_STATES");
    const bool all = asked && std::string(asked) == "all";
    const std::size_t limit = all ? SIZE_MAX : (asked && std::atoi(asked) > 0 ? std::atoi(asked) : by_default);
    const char* jobs_text = std::getenv("DRAV_CRASH_JOBS");
    const unsigned jobs = jobs_text && std::atoi(jobs_text) > 0 ? static_cast<unsigned>(std::atoi(jobs_text)) : 2;
    std::printf("%s: %zu changes, %zu syncs\n", scenario.c_str(), recording.replay().piece_count(),
                recording.replay().sync_count());
    std::fflush(stdout);
    std::printf("%s: %zu journalled operations, %zu acknowledged revisions, %zu paths changed outside the seam%s%s\n",
                scenario.c_str(), recording.journal_size(), recording.acks().size(), recording.outside_seam(),
                recording.outside_seam() ? ": " : "", recording.outside_seam_paths().c_str());
    // DRAV_CRASH_MODEL=strict or ext4 sweeps that model alone, so that a long sweep by hand can
    // run its two halves side by side.
    const char* only = std::getenv("DRAV_CRASH_MODEL");
    std::vector<bool> short_met(held_short.size(), false);
    for (Model model : {Model::strict, Model::ext4}) {
        if (only && std::string(only) != (model == Model::strict ? "strict" : "ext4")) continue;
        // A state is checked anew for each set of acknowledged revisions it stands after.
        const auto acknowledged = [&recording](std::size_t cut) {
            std::uint64_t count = cut >= recording.created_at() ? 1 : 0;
            for (const Ack& ack : recording.acks()) count += ack.at <= cut ? 1 : 0;
            return count * 0x9e3779b97f4a7c15ull;
        };
        const std::vector<crash::Replay::State> states =
            recording.replay().states(model, recording.replay().cut_points(recording.journal_size()), acknowledged);
        std::set<std::size_t> short_states;
        for (std::size_t w = 0; w < held_short.size(); ++w) {
            const Recording::Unsynced& write = held_short[w];
            for (std::size_t i = 0; i < states.size(); ++i) {
                if (states[i].cut <= write.written || states[i].cut > write.synced) continue;
                const auto tree = crash::Replay::tree_of(recording.replay().image_of(model, states[i]));
                const auto held = tree.find(write.path);
                if (held == tree.end()) continue;
                const std::string bytes = crash::bytes_of(held->second);
                if (bytes.size() >= write.bytes.size() || write.bytes.compare(0, bytes.size(), bytes) != 0) continue;
                short_states.insert(i);
                short_met[w] = true;
                std::printf("%s, %s: %s holds %zu of its %zu bytes at cut %zu (%zu pending kept)\n", scenario.c_str(),
                            crash::model_name(model), write.path.c_str(), bytes.size(), write.bytes.size(), states[i].cut,
                            states[i].kept_pending);
                break;
            }
        }
        const char* call = std::getenv("DRAV_CRASH_CALL");
        std::vector<std::size_t> chosen;
        for (std::size_t i = 0; i < states.size(); ++i) {
            if (call && recording.label_at(states[i].cut) != call) continue;
            if (!calls.empty() && !calls.count(recording.label_at(states[i].cut))) continue;
            // The states of one cut come in a row, each keeping more of what was pending.
            const bool last_of_its_cut = i + 1 == states.size() || states[i + 1].cut != states[i].cut;
            if (states.size() <= limit || (i * limit) / states.size() != ((i + 1) * limit) / states.size() ||
                (model == Model::strict && in_full.count(states[i].cut)) || in_full_both.count(states[i].cut) ||
                (model == Model::strict && last_of_its_cut && as_left.count(states[i].cut)) ||
                (states[i].kept_pending > 0 && kept_through.count(states[i].kept_through)) || short_states.count(i)) {
                chosen.push_back(i);
            }
        }
        drav_test::TempDir scratch("crash-states");
        std::mutex mu;
        std::map<std::string, Tally> by_call;
        Tally total;
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        for (unsigned w = 0; w < jobs; ++w) {
            workers.emplace_back([&] {
                for (std::size_t k; (k = next++) < chosen.size();) {
                    const crash::Replay::State& state = states[chosen[k]];
                    const fs::path dir = scratch.path() / std::to_string(k);
                    const Checked checked = check_state(recording.replay().image_of(model, state), state, recording, dir);
                    std::error_code ignored;
                    // DRAV_CRASH_KEEP=<folder> keeps what each finding's checks left, to look at by hand.
                    if (const char* keep = std::getenv("DRAV_CRASH_KEEP"); keep && *keep && checked.verdict != Verdict::passed) {
                        const fs::path kept = fs::path(keep) / (std::string(crash::model_name(model)) + "-cut-" +
                                                                std::to_string(state.cut) + "-" + std::to_string(k));
                        fs::create_directories(kept.parent_path(), ignored);
                        try {
                            crash::copy_state(dir, kept);
                            // And the state itself, as the cut left it, to take the checks' steps by hand.
                            crash::Replay::materialize(recording.replay().image_of(model, state), kept / "as-cut");
                        } catch (const fs::filesystem_error&) {
                            // What could be kept is kept; the finding is reported all the same.
                        }
                    }
                    fs::remove_all(dir, ignored);
                    std::lock_guard guard(mu);
                    for (Tally* t : {&by_call[recording.label_at(state.cut)], &total}) {
                        ++t->tried;
                        if (checked.verdict == Verdict::passed) ++t->passed;
                        if (checked.verdict == Verdict::lost) ++t->lost;
                        if (checked.verdict == Verdict::wedged) ++t->wedged;
                        if (checked.verdict == Verdict::misnamed) ++t->misnamed;
                        if (checked.verdict == Verdict::wrong) ++t->wrong;
                        if (checked.verdict != Verdict::passed && t == &total) {
                            t->findings.push_back(recording.label_at(state.cut) + " (cut " + std::to_string(state.cut) +
                                                  ", " + std::to_string(state.kept_pending) + " pending kept): " + checked.why);
                            // Told as it is found, so that a long sweep by hand shows it at once.
                            std::printf("  finding, %s: %s\n", crash::model_name(model), t->findings.back().c_str());
                            std::fflush(stdout);
                        }
                    }
                }
            });
        }
        for (auto& w : workers) w.join();
        std::printf("%s, %s: %zu cuts (%zu with their prefixes taken at even steps)\n", scenario.c_str(),
                    crash::model_name(model), recording.replay().cut_points(recording.journal_size()).size(),
                    recording.replay().thinned_cuts());
        std::printf("%s, %s: %zu distinct states, %d tried, %d passed, %d lost an acknowledged revision, %d with "
                    "wrong bytes, %d wedged, %d with a tree other than status names and no interruption reported\n",
                    scenario.c_str(), crash::model_name(model), states.size(), total.tried, total.passed, total.lost,
                    total.wrong, total.wedged, total.misnamed);
        for (const auto& [call, t] : by_call) {
            std::printf("  cut in %-28s %4d tried %4d passed %4d lost %4d wrong %4d wedged %4d misnamed\n",
                        (call + ":").c_str(), t.tried, t.passed, t.lost, t.wrong, t.wedged, t.misnamed);
        }
        std::fflush(stdout);
        EXPECT_EQ(total.lost, 0) << scenario << ", " << crash::model_name(model);
        EXPECT_EQ(total.wedged, 0) << scenario << ", " << crash::model_name(model);
        EXPECT_EQ(total.misnamed, 0) << scenario << ", " << crash::model_name(model);
        EXPECT_EQ(total.wrong, 0) << scenario << ", " << crash::model_name(model);
    }
    // The case is there for such a state: where neither model has one any more, the file's bytes
    // are durable before its name, and what the case was for can no longer happen.
    for (std::size_t w = 0; w < held_short.size() && !only; ++w) {
        EXPECT_TRUE(short_met[w]) << scenario << ": no state holds " << held_short[w].path << " with only part of its bytes";
    }
}

// The file system gives a freed inode number to the next file or folder it makes. A folder made
// outside the seam (its mkdir is inferred, with no number) and synced under the number of a file
// that went is that folder, not the file: the file it names is durable once both folders are
// synced.
TEST(CrashModel, AFolderSyncedUnderAFreedInodeNumberIsTheFolder) {
    struct Case {
        const char* name;
        std::vector<Op> freeing;  // ops that free the number of "gone"
        bool gone_folder = false;  // "gone" an empty folder, not a file
    };
    auto op = [](Kind kind, std::string path, std::uint64_t ino, std::string path2 = {}, std::string data = {}) {
        Op o{kind};
        o.path = std::move(path);
        o.path2 = std::move(path2);
        o.ino = ino;
        o.data = std::move(data);
        return o;
    };
    constexpr std::uint64_t kNew = 900001, kTemp = 900002, kRoot = 900003;
    const std::vector<Case> cases = {
        {"unlinked", {op(Kind::unlink, "gone", 0)}},
        {"renamed over", {op(Kind::create, "gone.tmp", kTemp), op(Kind::rename, "gone.tmp", kTemp, "gone")}},
        // Removed beside the seam, which the journal learns of only once the call has ended:
        // the number still names it when the new folder is synced under it.
        {"removed beside the seam", {}},
        {"a folder removed beside the seam", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drav_test::TempDir dir("crash-model");
        if (c.gone_folder) fs::create_directories(dir.path() / "gone");
        else spill(dir.path() / "gone", "old bytes");
        struct stat st {};
        ASSERT_EQ(::stat((dir.path() / "gone").c_str(), &st), 0);
        crash::Replay replay(dir.path());
        std::vector<Op> ops = c.freeing;
        for (Op& o : ops) {
            if (o.path == "gone") o.ino = st.st_ino;
        }
        ops.push_back(op(Kind::create, "made/new", kNew));
        ops.push_back(op(Kind::write, "made/new", kNew, {}, "new bytes"));
        ops.push_back(op(Kind::fsync, "made/new", kNew));
        ops.push_back(op(Kind::fsync, "made", st.st_ino));
        ops.push_back(op(Kind::fsync, "", kRoot));
        for (std::size_t i = 0; i < ops.size(); ++i) replay.add(ops[i], i);
        const crash::Replay::State settled{ops.size(), 0, 0};
        const Tree tree = crash::Replay::tree_of(replay.image_of(Model::strict, settled));
        EXPECT_EQ(tree.count("made/new") ? tree.at("made/new") : "(missing)", "new bytes");
    }
}

// A file given a second name in another folder, that folder synced, and then its first name
// removed: no state of either model is without the file, a state keeping both names is one
// file under both once written out, and a write after the first name went still reaches it.
TEST(CrashModel, AFileLinkedIntoAnotherFolderHasOneNameOrBothInEveryState) {
    drav_test::TempDir dir("crash-model");
    spill(dir.path() / "a" / "f", "bytes");
    fs::create_directories(dir.path() / "b");
    struct stat file {}, a {}, b {};
    ASSERT_EQ(::stat((dir.path() / "a" / "f").c_str(), &file), 0);
    ASSERT_EQ(::stat((dir.path() / "a").c_str(), &a), 0);
    ASSERT_EQ(::stat((dir.path() / "b").c_str(), &b), 0);
    crash::Replay replay(dir.path());
    auto op = [](Kind kind, std::string path, std::uint64_t ino, std::string path2 = {}) {
        Op o{kind};
        o.path = std::move(path);
        o.path2 = std::move(path2);
        o.ino = ino;
        return o;
    };
    std::vector<Op> ops = {op(Kind::link, "a/f", file.st_ino, "b/f"), op(Kind::fsync, "b", b.st_ino),
                           op(Kind::unlink, "a/f", file.st_ino), op(Kind::write, "b/f", file.st_ino),
                           op(Kind::fsync, "b/f", file.st_ino), op(Kind::fsync, "a", a.st_ino)};
    ops[3].offset = 5;
    ops[3].data = " more";
    for (std::size_t i = 0; i < ops.size(); ++i) replay.add(ops[i], i);
    bool both_seen = false;
    int written = 0;
    for (Model model : {Model::strict, Model::ext4}) {
        for (const crash::Replay::State& state : replay.states(model, replay.cut_points(ops.size()))) {
            const Tree tree = crash::Replay::tree_of(replay.image_of(model, state));
            SCOPED_TRACE(std::string(crash::model_name(model)) + ", cut " + std::to_string(state.cut) + ", " +
                         std::to_string(state.kept_pending) + " pending kept");
            EXPECT_TRUE(tree.count("a/f") || tree.count("b/f"));
            if (!tree.count("a/f") || !tree.count("b/f")) continue;
            both_seen = true;
            const fs::path out = dir.path() / ("state-" + std::to_string(written++));
            crash::Replay::materialize(replay.image_of(model, state), out);
            EXPECT_TRUE(fs::equivalent(out / "a" / "f", out / "b" / "f"));
        }
    }
    EXPECT_TRUE(both_seen);
    const Tree settled = crash::Replay::tree_of(replay.image_of(Model::strict, {ops.size(), 0, 0}));
    EXPECT_EQ(settled.count("a/f"), 0u);
    EXPECT_EQ(settled.count("b/f") ? settled.at("b/f") : "(missing)", "bytes more");
}

// A file's executable bit turned is metadata: a state of either model may lose it until a sync
// covers it, the file's fsync in the strict model (not its fdatasync), any fsync in the
// ext4-like one; a state that keeps it writes the file out executable.
TEST(CrashModel, AFilesExecutableBitIsKeptOnceASyncCoversIt) {
    struct Case {
        const char* name;
        Kind sync;           // of the file, after the mode is turned
        bool other_folder;   // the sync is one of another file instead
        bool strict_keeps, ext4_keeps;
    };
    const Case cases[] = {
        {"the file's fsync", Kind::fsync, false, true, true},
        {"the file's fdatasync", Kind::fdatasync, false, false, true},
        {"another file's fsync", Kind::fsync, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drav_test::TempDir dir("crash-model");
        spill(dir.path() / "run.sh", "echo\n");
        spill(dir.path() / "other", "o");
        struct stat file {}, other {};
        ASSERT_EQ(::stat((dir.path() / "run.sh").c_str(), &file), 0);
        ASSERT_EQ(::stat((dir.path() / "other").c_str(), &other), 0);
        crash::Replay replay(dir.path());
        Op turned{Kind::chmod};
        turned.path = "run.sh";
        turned.ino = file.st_ino;
        turned.offset = 1;
        Op synced{c.sync};
        synced.path = c.other_folder ? "other" : "run.sh";
        synced.ino = c.other_folder ? other.st_ino : file.st_ino;
        const std::vector<Op> ops = {turned, synced, Op{Kind::call}};
        for (std::size_t i = 0; i < ops.size(); ++i) replay.add(ops[i], i);
        for (const auto& [model, keeps] : {std::pair{Model::strict, c.strict_keeps}, std::pair{Model::ext4, c.ext4_keeps}}) {
            bool lost = false, kept = false;
            for (const crash::Replay::State& state : replay.states(model, {ops.size() - 1})) {
                const crash::Image image = replay.image_of(model, state);
                const Tree tree = crash::Replay::tree_of(image);
                ASSERT_EQ(crash::bytes_of(tree.at("run.sh")), "echo\n");
                (crash::is_executable(tree.at("run.sh")) ? kept : lost) = true;
                if (crash::is_executable(tree.at("run.sh"))) {
                    const fs::path out = dir.path() / (std::string("state-") + crash::model_name(model));
                    crash::Replay::materialize(image, out);
                    EXPECT_EQ(file_value(out / "run.sh"), tree.at("run.sh"));
                }
            }
            EXPECT_TRUE(kept) << crash::model_name(model);
            EXPECT_EQ(lost, !keeps) << crash::model_name(model);
        }
    }
}

// Once create has returned, a cut keeps the repository's folder under its own name, with
// nothing pending: the rename that puts it in place is made durable by the sync of the working
// copy's root folder, which the journal must see like any other.
TEST(CrashStates, ARepositoryIsInPlaceOnceItsCreateReturns) {
    drav_test::TempDir dir("crash-record");
    Recording recording(dir.path());
    recording.run({{"create", {"create"}, {{"a.txt", content("a", 100)}}}});
    if (HasFatalFailure()) return;
    for (Model model : {Model::strict, Model::ext4}) {
        const crash::Replay::State settled{recording.journal_size(), 0, 0};
        const Tree tree = crash::Replay::tree_of(recording.replay().image_of(model, settled));
        EXPECT_EQ(tree.count("repo/.drav/"), 1u) << crash::model_name(model);
        EXPECT_EQ(tree.count("repo/.drav.creating/"), 0u) << crash::model_name(model);
    }
}

// Every cut of a create leaves no repository (and the create made again sets one up) or the
// repository whole: it opens, tells its status and takes a first commit.
TEST(CrashStates, EveryCutOfACreateLeavesTheRepositoryWholeOrNone) {
    drav_test::TempDir dir("crash-record");
    Recording recording(dir.path());
    recording.run({{"create", {"create"}, {{"a.txt", content("a", 3000)}}}});
    if (HasFatalFailure()) return;
    sweep("create", recording);
}

// Every cut of a call that moves the working copy between branches leaves it on a branch the
// repository has, ready for a status: a branch create that makes the new branch current (the
// old branch, or the new one with its records), and a switch with nothing to move (a branch at
// the same revision: the tree stays as it is, on either branch).
TEST(CrashStates, ABranchCreateOrSwitchCutAnywhereLeavesTheWorkingCopyOnABranchItHas) {
    const std::vector<Step> made = {
        {"create", {"create"}, {{"a.txt", content("a", 3000)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
    };
    std::vector<Step> branched = made;
    branched.push_back({"branch", {"branch", "feature", kFeatureId}, {}});
    const struct {
        const char* call;
        std::vector<Step> base;
        Step cut;
    } cases[] = {
        {"branch create", made, {"branch", {"branch", "feature", kFeatureId}, {}}},
        {"switch with nothing to move", branched, {"switch", {"switch", "main"}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        drav_test::TempDir dir("crash-record");
        Recording base(dir.path() / "base");
        base.run(c.base);
        if (HasFatalFailure()) return;
        Recording recording(dir.path() / "cut");
        recording.adopt(base.root());
        recording.run({c.cut});
        if (HasFatalFailure()) return;
        for (Model model : {Model::strict, Model::ext4}) {
            const auto states = recording.replay().states(model, recording.replay().cut_points(recording.journal_size()));
            int tried = 0;
            std::vector<std::string> findings;
            for (std::size_t i = 0; i < states.size(); ++i) {
                const fs::path image = dir.path() / ("state-" + std::to_string(i));
                crash::Replay::materialize(recording.replay().image_of(model, states[i]), image);
                const CallRun status = run_child({(image / "repo").string(), "status"});
                ++tried;
                if (!status.returned || status.status != 0) {
                    findings.push_back("cut " + std::to_string(states[i].cut) + ", " +
                                       std::to_string(states[i].kept_pending) + " pending kept: " + status.errors());
                }
                std::error_code ignored;
                fs::remove_all(image, ignored);
            }
            EXPECT_TRUE(findings.empty()) << crash::model_name(model) << ", " << findings.size() << " of " << tried
                                          << " states: " << findings.front();
        }
    }
}

TEST(CrashStates, EveryCutOfTheCallsKeepsWhatWasAcknowledgedAndTheRepositoryWorking) {
    drav_test::TempDir dir("crash-record");
    Recording recording(dir.path());
    std::vector<Step> calls = full_scenario();
    const std::vector<Step> harder = harder_shapes();
    calls.insert(calls.end(), harder.begin(), harder.end());
    recording.run(calls);
    if (HasFatalFailure()) return;
    // Two states of each model with the suite, as the series is long; the sweep of every cut by
    // hand. Beside them, every state of the moments when a merge has recorded what it is about
    // to write and written nothing yet, where a cut must leave no merge begun or one reported as
    // interrupted, whichever of its records reached the disk (the records lie in files of the
    // store, whose order on the disk differs from run to run: the merge of text in the test
    // beside this one meets it anew, which keeps each short).
    const std::vector<std::size_t> cuts = recording.cuts_before_tree_writes("merge of a folder renamed in case");
    EXPECT_FALSE(cuts.empty()) << "the merge wrote nothing to the working tree";
    sweep("create, stage, commit, new branch, switch, merge, reset, and the harder shapes", recording, 2,
          {cuts.begin(), cuts.end()});
}

// The merge of text, its abort and the stage keeping a folder's spelling, on a repository made
// beforehand: a test of its own beside the series, so that the suite runs the two side by side.
// (Its sweep by hand: DRAV_CRASH_STATES=all with this test's name as the filter.)
TEST(CrashStates, AMergeOfTextItsAbortAndAStageKeepingCaseKeepWhatWasAcknowledgedAndTheRepositoryWorking) {
    drav_test::TempDir dir("crash-record");
    Recording base(dir.path() / "base");
    base.run(text_merge_base());
    if (HasFatalFailure()) return;
    Recording recording(dir.path() / "cut");
    recording.adopt(base.root());
    recording.run(text_merge_shapes());
    if (HasFatalFailure()) return;
    const std::vector<std::size_t> cuts = recording.cuts_before_tree_writes("merge of text edited on both sides");
    EXPECT_FALSE(cuts.empty()) << "the merge wrote nothing to the working tree";
    sweep("merge of text, its abort, a stage keeping case", recording, 2, {cuts.begin(), cuts.end()});
}

// A switch, a merge made again after it failed part way and restarted for its conflict, the
// commit of the settled conflict and a reset of a file renamed in case, on a repository made
// beforehand. What each of them writes, removes or renames in the working tree (the merged text,
// an emptied folder, a conflict's side files, a file's name) goes through the file seam, and what
// they leave is durable once they return.
TEST(CrashStates, WhatASwitchAMergeMadeAgainASettledConflictAndAResetRemoveOrRenameStaysSo) {
    drav_test::TempDir dir("crash-record");
    Recording base(dir.path() / "base");
    base.run(settle_and_reset_base());
    if (HasFatalFailure()) return;
    Recording recording(dir.path() / "cut");
    recording.adopt(base.root());
    recording.run(settle_and_reset_shapes());
    if (HasFatalFailure()) return;
    // Beside them, every strict state of the first cuts after the user settled the conflict in
    // the file the restart had just written: the user's bytes must outlive a cut that keeps
    // nothing of the restart still pending. And every state of both models of the restart's own
    // cuts: it records no interruption, so each must leave the tree before it or after it, no
    // file it wrote named on the disk before its bytes are.
    const std::vector<std::size_t> cuts = recording.first_cuts_of("resolve", 2);
    const std::vector<std::size_t> restart = recording.cuts_of("merge restarted for the conflicted file");
    EXPECT_FALSE(restart.empty()) << "the restart has no cut";
    sweep("a switch, a merge made again, a settled conflict, a reset", recording, 2, {cuts.begin(), cuts.end()},
          {restart.begin(), restart.end()});
}

TEST(CrashStates, ADamagedListOfUnsyncedGroupsLosesNothing) {
    drav_test::TempDir dir("crash-record");
    Recording recording(dir.path());
    recording.run(damaged_list_scenario());
    if (HasFatalFailure()) return;
    sweep("damaged unsynced list", recording);
}

TEST(CrashStates, AKilledStageLosesNothing) {
    drav_test::TempDir dir("crash-record");
    Recording base(dir.path() / "base");
    base.run({
        {"create", {"create"}, {{"shared/a.txt", content("a", 3000)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
    });
    if (HasFatalFailure()) return;
    Recording recording(dir.path() / "killed");
    recording.adopt(base.root());
    recording.run(killed_stage_scenario());
    if (HasFatalFailure()) return;
    sweep("killed stage", recording);
}

// An I/O error at each file operation of a commit in turn (all of them with DRAV_CRASH_STATES
// set, a few spread over the call otherwise): a commit that reports success has its revision
// durable (the crash state that keeps nothing pending holds it), and one that fails has
// committed nothing (its branch's history is as before, and the commit made again succeeds).
TEST(CrashStates, ACommitFailingAtAnyFileOperationLandsOnlyWhenItSucceeds) {
    drav_test::TempDir dir("crash-eio");
    Recording base(dir.path() / "base");
    base.run({
        {"create", {"create"}, {{"shared/a.txt", content("a", 3000)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"stage", {"stage"}, {{"main/m.txt", content("m2", 6000)}, {"main/n.bin", content("n", 40000)}}},
    });
    if (HasFatalFailure()) return;
    const CallRun before = run_child({base.root().string(), "history", "main"});
    ASSERT_TRUE(before.returned && before.status == 0) << before.errors();
    const std::vector<std::string> history_before = before.of("entry");

    Recording counting(dir.path() / "count");
    counting.adopt(base.root());
    counting.run({{"commit", {"commit", "two"}, {}}});
    if (HasFatalFailure()) return;
    // Every operation the seam journalled, the mark of the call aside, is one the fault can meet.
    const std::size_t points = counting.journal_size() - 1;

    const char* asked = std::getenv("DRAV_CRASH_STATES");
    const std::size_t limit = asked ? SIZE_MAX : 6;
    int succeeded = 0, failed = 0, landed_after_failure = 0, lost = 0, wedged = 0;
    std::vector<std::string> findings;
    for (std::size_t at = 1; at <= points; ++at) {
        if (points > limit && (at * limit) / points == ((at - 1) * limit) / points) continue;
        const fs::path round = dir.path() / ("fault-" + std::to_string(at));
        Recording faulted(round);
        faulted.adopt(base.root());
        faulted.run({{"commit", {"commit", "two"}, {}, false, {"DRAV_CRASH_FAIL_AT=" + std::to_string(at)}, true}});
        if (HasFatalFailure()) return;
        const CallRun& run = faulted.last();
        const std::vector<std::string> met = run.of("fault");
        const std::string where = "I/O error at operation " + std::to_string(at) + " of " + std::to_string(points) +
                                  (met.empty() ? std::string() : " (" + met.front() + ")");
        if (run.returned && run.status == 0) {
            ++succeeded;
            crash::Replay::State settled{faulted.journal_size(), 0, 0};
            const Checked checked = check_state(faulted.replay().image_of(Model::strict, settled), settled, faulted,
                                                round / "settled");
            if (checked.verdict == Verdict::lost) ++lost;
            if (checked.verdict == Verdict::wedged) ++wedged;
            if (checked.verdict != Verdict::passed) findings.push_back(where + ", commit succeeded: " + checked.why);
        } else {
            ++failed;
            const std::string r = faulted.root().string();
            const CallRun history = run_child({r, "history", "main"});
            if (!history.returned || history.status != 0 || history.of("entry") != history_before) {
                ++landed_after_failure;
                findings.push_back(where + ", commit failed (" + run.errors() + ") yet its branch moved: " + history.errors());
                continue;
            }
            const CallRun again = run_child({r, "commit", "two"});
            if (!again.returned || again.status != 0 || again.of("revision").empty()) {
                ++wedged;
                findings.push_back(where + ", commit failed (" + run.errors() + "), and again: " + again.errors());
            }
        }
        std::error_code ignored;
        fs::remove_all(round, ignored);
    }
    std::printf("commit under an I/O error: %zu operations, %d tried, %d succeeded, %d failed, %d landed after failing, "
                "%d successes not durable, %d wedged\n",
                points, succeeded + failed, succeeded, failed, landed_after_failure, lost, wedged);
    for (const std::string& f : findings) std::printf("  finding: %s\n", f.c_str());
    EXPECT_EQ(landed_after_failure, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(wedged, 0);
}

// ---- the working tree's own operations, each cut anywhere -------------------------------------

// A repository with a committed tree of `files` files in a few folders, recorded once (outside
// the sweep) for the scenarios to start from.
std::vector<Step> committed_tree(std::size_t files, const std::string& seed) {
    std::map<std::string, std::string> edits;
    for (std::size_t i = 0; i < files; ++i) {
        edits["d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt"] = content(seed + std::to_string(i), 800 + 37 * i);
    }
    return {{"create", {"create"}, edits}, {"stage", {"stage"}, {}}, {"commit", {"commit", "one"}, {}}};
}

// Files of the tree above edited (`every`-th of them, from `first`), as a branch's change.
std::map<std::string, std::string> edits_of(std::size_t files, std::size_t first, std::size_t every, const std::string& seed) {
    std::map<std::string, std::string> edits;
    for (std::size_t i = first; i < files; i += every) {
        edits["d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt"] = content(seed + std::to_string(i), 900 + 41 * i);
    }
    return edits;
}

constexpr std::size_t kTreeFiles = 40;

// Two branches grown from the committed tree: "feature" changes some files and adds one,
// main changes others; `conflicting` makes both change the same lines of one text file.
std::vector<Step> two_branches(bool conflicting) {
    std::vector<Step> steps = committed_tree(kTreeFiles, "t");
    steps.push_back({"branch", {"branch", "feature", kFeatureId}, {}});
    auto feature = edits_of(kTreeFiles, 1, 3, "feature");
    feature["new/added.txt"] = content("added", 3000);
    if (conflicting) feature["d0/f0.txt"] = "shared line\nfeature's line\nend\n";
    steps.push_back({"stage", {"stage"}, feature});
    steps.push_back({"commit", {"commit", "on feature"}, {}});
    steps.push_back({"switch", {"switch", "main"}, {}});
    auto main = edits_of(kTreeFiles, 2, 3, "main");
    if (conflicting) main["d0/f0.txt"] = "shared line\nmain's line\nend\n";
    steps.push_back({"stage", {"stage"}, main});
    steps.push_back({"commit", {"commit", "on main"}, {}});
    return steps;
}

// Runs `base` unswept, then `cut` on a copy of its repository, and sweeps every cut of `cut`
// (`by_default` states of each model with the suite, every strict state of the cuts `in_full`
// names in the recording, the strict state of each cut `as_left` names that keeps what the
// process left, and the state of each model that keeps what was pending up to and with one of
// the operations `kept_through` names, and the first state of each model holding a file
// `held_short` names with only part of its bytes).
void sweep_calls(const std::string& scenario, const std::vector<Step>& base, const std::vector<Step>& cut,
                 std::size_t by_default = 2,
                 const std::function<std::vector<std::size_t>(const Recording&)>& in_full = {},
                 const std::function<std::vector<std::size_t>(const Recording&)>& as_left = {},
                 const std::function<std::vector<std::size_t>(const Recording&)>& kept_through = {},
                 const std::function<std::vector<Recording::Unsynced>(const Recording&)>& held_short = {}) {
    if (const char* only = std::getenv("DRAV_CRASH_SCENARIO"); only && *only && scenario.find(only) == std::string::npos) return;
    drav_test::TempDir dir("crash-record");
    Recording made(dir.path() / "base");
    made.run(base);
    if (::testing::Test::HasFatalFailure()) return;
    Recording recording(dir.path() / "cut");
    recording.adopt(made);
    recording.run(cut);
    if (::testing::Test::HasFatalFailure()) return;
    // With DRAV_CRASH_KEEP set, the journal the states are built from is kept there too, to read
    // beside what the findings left.
    if (const char* keep = std::getenv("DRAV_CRASH_KEEP"); keep && *keep) {
        std::error_code ignored;
        fs::create_directories(keep, ignored);
        fs::copy_file(dir.path() / "cut" / "journal", fs::path(keep) / (scenario + ".journal"),
                      fs::copy_options::overwrite_existing, ignored);
    }
    // A few states of each model with the suite; the sweep of every cut by hand.
    std::set<std::size_t> full;
    if (in_full) {
        const std::vector<std::size_t> cuts = in_full(recording);
        full.insert(cuts.begin(), cuts.end());
    }
    std::set<std::size_t> left;
    if (as_left) {
        const std::vector<std::size_t> cuts = as_left(recording);
        left.insert(cuts.begin(), cuts.end());
    }
    std::set<std::size_t> through;
    if (kept_through) {
        const std::vector<std::size_t> ops = kept_through(recording);
        through.insert(ops.begin(), ops.end());
    }
    const std::vector<Recording::Unsynced> writes = held_short ? held_short(recording) : std::vector<Recording::Unsynced>{};
    // A case asking for such states that finds no write to look for them after has lost its aim.
    if (held_short) {
        EXPECT_FALSE(writes.empty()) << scenario << ": the write to hold short is not in the journal";
    }
    sweep(scenario, recording, by_default, full, {}, left, through, {}, writes);
}

// A stage keeping the tracked spelling of a folder the user wrote anew beside it, a file in it
// and a folder the tracked one lacks with another, merges the two folders on disk before it
// stages; then the commit of what it staged. Every state of the first cuts after the merge
// begins moving the user's files: each file stands under one spelling or both with the bytes the
// user wrote (they have no other copy), status lists them as the user's, and the stage made
// again finishes the merge and stages them.
TEST(CrashStates, AStageMergingAFolderSpelledAnewIntoTheTrackedOneKeepsTheUsersFiles) {
    const std::string label = "stage of a folder spelled anew beside the tracked one";
    sweep_calls("a stage merging a folder spelled anew, and its commit",
                {
                    {"create", {"create"}, {{"lower/l.txt", kLower}}},
                    {"stage", {"stage"}, {}},
                    {"commit", {"commit", "a folder"}, {}},
                },
                {
                    {label, {"stage-keep-case"},
                     {{"Lower/m.txt", content("m", 900)}, {"Lower/deep/n.txt", content("n", 700)}}},
                    {"commit", {"commit", "the new files"}, {}},
                },
                2, [&label](const Recording& r) {
                    const auto moving = [](const Op& op) {
                        return (op.kind == Kind::link || op.kind == Kind::rename) &&
                               op.path.find("/Lower/") != std::string::npos;
                    };
                    return r.first_cuts_after(label, moving, 3);
                });
}

TEST(CrashStates, ACleanMergeCutAnywhereIsReportedOrDoneAndBothWaysOutWork) {
    sweep_calls("clean merge", two_branches(false), {{"merge", {"merge", "feature"}, {}}});
}

TEST(CrashStates, AMergeWithConflictsCutAnywhereIsReportedOrDoneAndBothWaysOutWork) {
    sweep_calls("merge with conflicts", two_branches(true), {{"merge", {"merge", "feature"}, {}}});
}

// A switch to a branch that writes a file where the user has an untracked folder holding a file
// of theirs is refused, leaving it as it was; the calls the user makes next: the folder staged
// and committed, the switch made again (the target's file now in place of a tracked folder),
// and back. Cut anywhere, each is reported or done, and both ways out work.
TEST(CrashStates, ASwitchRefusedForTheUsersFolderAndTheCallsAfterItCutAnywhereAreReportedOrDone) {
    const std::string n = content("n", 900), mine = content("mine", 400);
    const std::vector<Step> base = {
        {"create", {"create"}, {{"a.txt", content("a", 500)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "feature", kFeatureId}, {}},
        {"stage", {"stage"}, {{"x/n", n}}},
        {"commit", {"commit", "a file x/n"}, {}},
        {"switch", {"switch", "main"}, {}},
    };
    sweep_calls("a switch refused for the user's folder, and the calls after it", base,
                {{"switch refused for the user's folder", {"switch", "feature"}, {{"x/n/mine.txt", mine}}, false, {}, false, {},
                  true},
                 {"stage", {"stage"}, {}},
                 {"commit", {"commit", "the user's folder"}, {}},
                 {"switch writing a file over a tracked folder", {"switch", "feature"}, {}},
                 {"switch back", {"switch", "main"}, {}}},
                2, {},
                // And the disk as each switch left it once it wrote all of its tree, its landing
                // still to come: the switch made again finds the folder that replaced the file in
                // place, holding the user's file.
                [](const Recording& r) {
                    return r.cuts_after_last_tree_operation(
                        std::vector<std::string>{"switch back", "switch writing a file over a tracked folder"});
                });
}

// A branch reset to the first revision, the one before the head, which writes its tree: what it
// wrote is durable before the records name the revision, and a cut before then is finished by
// the reset made again.
TEST(CrashStates, ABranchResetCutAnywhereIsDoneOrFinishedByMakingItAgain) {
    std::vector<Step> base = committed_tree(kTreeFiles, "t");
    base.push_back({"stage", {"stage"}, edits_of(kTreeFiles, 1, 3, "two")});
    base.push_back({"commit", {"commit", "two"}, {}});
    sweep_calls("branch reset", base, {{"reset-branch", {"reset-branch", "main@1"}, {}}});
}

TEST(CrashStates, ASwitchCutAnywhereIsReportedOrDoneAndBothWaysOutWork) {
    std::vector<Step> base = two_branches(false);
    sweep_calls("switch", base, {{"switch", {"switch", "feature"}, {}}});
}

// An I/O error at each file operation of a switch in turn (all with DRAV_CRASH_STATES, a few
// spread over the call otherwise), the process ending with the call as a one-call tool's does:
// a switch that reports success leaves no interruption for the next process to report, and one
// that fails either left the working copy as it was or is reported interrupted, its error saying
// so; either way the switch made again succeeds and leaves nothing interrupted.
TEST(CrashStates, ASwitchFailingAtAnyFileOperationIsReportedOrDone) {
    drav_test::TempDir dir("crash-eio");
    Recording base(dir.path() / "base");
    base.run(two_branches(false));
    if (HasFatalFailure()) return;
    Recording counting(dir.path() / "count");
    counting.adopt(base.root());
    counting.run({{"switch", {"switch", "feature"}, {}}});
    if (HasFatalFailure()) return;
    const std::size_t points = counting.journal_size() - 1;

    const char* asked = std::getenv("DRAV_CRASH_STATES");
    const std::size_t limit = asked ? SIZE_MAX : 6;
    int tried = 0;
    std::vector<std::string> findings;
    for (std::size_t at = 1; at <= points; ++at) {
        if (points > limit && (at * limit) / points == ((at - 1) * limit) / points) continue;
        const fs::path round = dir.path() / ("fault-" + std::to_string(at));
        Recording faulted(round);
        faulted.adopt(base.root());
        faulted.run({{"switch", {"switch", "feature"}, {}, false, {"DRAV_CRASH_FAIL_AT=" + std::to_string(at)}, true}});
        if (HasFatalFailure()) return;
        ++tried;
        const CallRun& run = faulted.last();
        const std::vector<std::string> met = run.of("fault");
        const std::string where = "I/O error at operation " + std::to_string(at) + " of " + std::to_string(points) +
                                  (met.empty() ? std::string() : " (" + met.front() + ")");
        const std::string r = faulted.root().string();
        const CallRun status = run_child({r, "status"});
        const bool interrupted = !status.of("interrupted").empty();
        if (run.returned && run.status == 0) {
            if (interrupted) findings.push_back(where + ": the switch succeeded, yet the next status reports it interrupted");
        } else if (interrupted && run.errors().find("switch to it again") == std::string::npos) {
            findings.push_back(where + ": the switch failed (" + run.errors() + ") and is reported interrupted, "
                               "which its error did not say");
        }
        const CallRun again = run_child({r, "switch", "feature"});
        const CallRun after = run_child({r, "status"});
        if (!again.returned || again.status != 0 || !after.of("interrupted").empty()) {
            findings.push_back(where + ": the switch made again: " + again.errors() + " " + after.errors());
        }
        std::error_code ignored;
        fs::remove_all(round, ignored);
    }
    std::printf("switch under an I/O error: %zu operations, %d tried\n", points, tried);
    for (const std::string& f : findings) std::printf("  finding: %s\n", f.c_str());
    EXPECT_TRUE(findings.empty());
}

TEST(CrashStates, AFileResetCutAnywhereLeavesTheEditsOrTheRevision) {
    std::vector<std::string> reset = {"reset"};
    std::map<std::string, std::string> edits = edits_of(kTreeFiles, 0, 5, "the user's");
    for (const auto& [path, bytes] : edits) reset.push_back(path);
    sweep_calls("file reset", committed_tree(kTreeFiles, "t"), {{"reset", reset, edits}});
}

// The user renamed files and a folder in letter case on disk, some of the files edited too, and
// resets the folders: the reset renames each back to its stored name and writes the revision's
// bytes. Cut anywhere, each of the user's files is at its old spelling or its new one, never
// both nor neither, and the working copy stages and commits.
TEST(CrashStates, AFileResetTakingBackRenamesOfCaseCutAnywhereKeepsTheUsersBytes) {
    const auto committed = [](std::size_t i) { return content("t" + std::to_string(i), 800 + 37 * i); };
    std::map<std::string, std::string> edits = {
        {"d0/f0.txt", ""}, {"d0/F0.txt", committed(0)}, {"d0/f5.txt", ""}, {"d0/F5.txt", content("the user's f5", 1300)}};
    // The folder d1 (files 1, 6, ... 36) renamed D1, one of its files edited.
    for (std::size_t i = 1; i < kTreeFiles; i += 5) {
        const std::string name = "/f" + std::to_string(i) + ".txt";
        edits["d1" + name] = "";
        edits["D1" + name] = i == 6 ? content("the user's f6", 2100) : committed(i);
    }
    sweep_calls("file reset of renames of case", committed_tree(kTreeFiles, "t"), {{"reset", {"reset", "d0", "d1"}, edits}});
}

// A branch where the folder holding a file was moved with the move call below a new folder of
// the file's name (`src/Data.bin` becoming `src/Data.bin/Data.bin`): the switch to it moves the
// file aside, makes the folder and moves the file in; the switch back moves it out again. Cut
// anywhere, each is reported or done, and both ways out work.
TEST(CrashStates, ASwitchMovingAFileIntoAFolderOfItsOwnNameCutAnywhereIsReportedOrDone) {
    const std::string data = content("data", 3000), run = content("run", 700);
    std::vector<Step> base = {
        {"create", {"create"}, {{"src/Data.bin", data}, {"src/run.sh", run}, {"a.txt", content("a", 500)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "nested", kFeatureId}, {}},
        {"move", {"move", "src", "moved"}, {{"src/Data.bin", ""}, {"src/run.sh", ""}, {"moved/Data.bin", data}, {"moved/run.sh", run}}},
        {"move", {"move", "moved", "src/Data.bin"},
         {{"moved/Data.bin", ""}, {"moved/run.sh", ""}, {"src/Data.bin/Data.bin", data}, {"src/Data.bin/run.sh", run}}},
        {"commit", {"commit", "moved below"}, {}},
        {"switch", {"switch", "main"}, {}},
    };
    // Besides the few states of the suite, the disk as the process left it once the switch back
    // wrote all of main's tree, its landing still to come: the switch made again finds main's
    // file in its place, where the folder it replaces was.
    sweep_calls("switch into a folder of a file's own name", base,
                {{"switch", {"switch", "nested"}, {}}, {"switch back", {"switch", "main"}, {}}}, 2, {},
                [](const Recording& r) { return r.cuts_after_last_tree_operation("switch back"); });
}

// Merges that stop at conflicts laid out around a file moved away with a folder made in its
// old name or into a folder of its own name, and at a conflict beside or inside a rename of
// letter case: each merge is cut anywhere, then
// aborted, made again (some applied again to their conflicts by a restart) and settled as it
// stands, and committed. Besides the abort, every state that stops at the conflicts is settled
// and committed on a copy.
// A name of 250 bytes, and one name in its two Unicode spellings: decomposed (NFD) and composed
// (NFC), which a file system without normalization holds as two names.
const std::string kLongName = "deep/" + std::string(246, 'n') + ".txt";
const std::string kDecomposed = "notes/re\u0301sume\u0301.txt", kComposed = "notes/r\u00e9sum\u00e9.txt";

TEST(CrashStates, AMergeStoppingAtConflictsCutAnywhereIsAbortedOrSettled) {
    const std::string text = content("text", 2600), here = content("here", 2700), there = content("there", 2800);
    const std::string run = content("run", 600), g = content("g", 400), lower = content("lower", 900);
    const std::string clash = content("clash", 1280), named = content("named", 1500);
    struct Case {
        const char* name;
        std::vector<Step> base;  // ends on main, the other side on the branch "other"
        std::vector<std::string> conflicted;
        std::vector<std::string> with_markers;  // settled by the user's own bytes before the resolve
        bool restarted = false;                 // the merge applied again to the conflicts before that
    };
    const std::vector<Case> cases = {
        // The conflicts: the other side's version where it moved it, its folder at the old name,
        // this side's file beside the folder (`d~mine`).
        {"a file moved away there with a folder made in its name, edited here",
         {{"create", {"create"}, {{"d", text}, {"g", g}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"move", {"move", "d", "P"}, {{"d", ""}, {"P", text}}},
          {"stage", {"stage"}, {{"P", there}, {"d/run.sh", run}}},
          {"commit", {"commit", "moved, edited, a folder in its name"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{"d", here}}},
          {"commit", {"commit", "edited in place"}, {}}},
         {"P", "d"}, {}, true},
        // The conflict at the moved file, both versions beside it; this side's folder stays.
        {"a file moved away here with a folder made in its name, edited there",
         {{"create", {"create"}, {{"d", text}, {"g", g}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"stage", {"stage"}, {{"d", there}}},
          {"commit", {"commit", "edited in place"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"move", {"move", "d", "P"}, {{"d", ""}, {"P", text}}},
          {"stage", {"stage"}, {{"P", here}, {"d/run.sh", run}}},
          {"commit", {"commit", "moved, edited, a folder in its name"}, {}}},
         {"P"}, {"P"}, true},
        // The other side renamed a file and a folder in letter case only; both sides changed one
        // line of another file.
        {"a rename of letter case brought beside a conflict",
         {{"create", {"create"}, {{"c.txt", clash}, {"k/n.txt", named}, {"lower/l.txt", lower}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kCasedId}, {}},
          {"stage", {"stage-case"},
           {{"k/n.txt", ""}, {"k/N.txt", named}, {"lower/l.txt", ""}, {"Lower/l.txt", lower},
            {"c.txt", with_line(clash, 3, "theirs")}}},
          {"commit", {"commit", "renamed in case, a line edited"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{"c.txt", with_line(clash, 3, "mine")}, {"lower/l.txt", with_line(lower, 2, "mine")}}},
          {"commit", {"commit", "lines edited here"}, {}}},
         {"c.txt"}, {"c.txt"}, true},
        // The conflict at a file inside a folder the other side renamed in letter case: both
        // sides changed one line of it.
        {"a conflict inside a folder renamed in letter case",
         {{"create", {"create"}, {{"lower/l.txt", lower}, {"g", g}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kCasedId}, {}},
          {"stage", {"stage-case"}, {{"lower/l.txt", ""}, {"Lower/l.txt", with_line(lower, 2, "theirs")}}},
          {"commit", {"commit", "renamed in case, a line edited"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{"lower/l.txt", with_line(lower, 2, "mine")}}},
          {"commit", {"commit", "the line edited here"}, {}}},
         {"Lower/l.txt"}, {"Lower/l.txt"}, true},
        // The other side moved a file into a folder of its own name and edited it; this side
        // edited it in place: the folder laid in the file's name, this side's file beside it
        // (`k/Readme.txt~mine`).
        {"a file moved into a folder of its own name there, edited here",
         {{"create", {"create"}, {{"k/Readme.txt", text}, {"k/g", g}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"move", {"move", "k/Readme.txt", "aside"}, {{"k/Readme.txt", ""}, {"aside", text}}},
          {"move", {"move", "aside", "k/Readme.txt/Readme.txt"}, {{"aside", ""}, {"k/Readme.txt/Readme.txt", text}}},
          {"stage", {"stage"}, {{"k/Readme.txt/Readme.txt", there}}},
          {"commit", {"commit", "moved into a folder of its name, edited"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{"k/Readme.txt", here}}},
          {"commit", {"commit", "edited in place"}, {}}},
         {"k/Readme.txt"}, {}, true},
        // The other side moved a file away and another into a folder made in its name; this side
        // renamed their folder in letter case (moving the first file with it), deleted the second
        // and made a folder where the first went: the other side's folder laid out whole at the
        // first file's name, this side's file beside it, and the other side's file beside this
        // side's folder.
        {"a file moved into a folder made in the name of one moved away there, the folder renamed in case here",
         {{"create", {"create"}, {{"notes/Box/main.c", run}, {"notes/Box/r\u00e9sum\u00e9.txt", text}, {"g", g}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"move", {"move", "notes/Box/r\u00e9sum\u00e9.txt", "U.txt"}, {{"notes/Box/r\u00e9sum\u00e9.txt", ""}, {"U.txt", text}}},
          {"move", {"move", "notes/Box/main.c", "notes/Box/r\u00e9sum\u00e9.txt/main.c"},
           {{"notes/Box/main.c", ""}, {"notes/Box/r\u00e9sum\u00e9.txt/main.c", run}}},
          {"commit", {"commit", "moved away, another moved into a folder in its name"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage-case"},
           {{"notes/Box/r\u00e9sum\u00e9.txt", ""}, {"notes/Box/main.c", ""}, {"Notes/Box/r\u00e9sum\u00e9.txt", text}}},
          {"commit", {"commit", "renamed in case"}, {}},
          {"stage", {"stage"}, {{"U.txt/inner.txt", g}}},
          {"commit", {"commit", "a folder where the file went"}, {}}},
         {"Notes/Box/r\u00e9sum\u00e9.txt", "U.txt"}, {}, false},
        // The other side removed a folder and moved a file into its name; this side deleted that
        // file, edited a file below the folder and added one: the folder stays, the other side's
        // file beside it (`d~theirs`), and status lists the conflict at the folder.
        {"a folder replaced there by a file moved into its name, deleted here, edited and added to below here",
         {{"create", {"create"}, {{"d/x.txt", text}, {"d/y.txt", g}, {"f.txt", run}, {"g", g}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"stage", {"stage"}, {{"d/", ""}}},
          {"move", {"move", "f.txt", "d"}, {{"f.txt", ""}, {"d", run}}},
          {"commit", {"commit", "a folder replaced by a file moved into its name"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{"d/x.txt", here}, {"d/new.txt", named}, {"f.txt", ""}}},
          {"commit", {"commit", "edited and added below the folder, the file deleted"}, {}}},
         {"d"}, {}, true},
        // The same the other way round: this side replaced the folder, the other side edited and
        // added below it; the other side's folder is laid out at the name, this side's file
        // beside it (`d~mine`).
        {"a folder replaced here by a file moved into its name, edited and added to below there",
         {{"create", {"create"}, {{"d/x.txt", text}, {"d/y.txt", g}, {"f.txt", run}, {"g", g}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"stage", {"stage"}, {{"d/x.txt", there}, {"d/new.txt", named}}},
          {"commit", {"commit", "edited and added below the folder"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{"d/", ""}}},
          {"move", {"move", "f.txt", "d"}, {{"f.txt", ""}, {"d", run}}},
          {"commit", {"commit", "a folder replaced by a file moved into its name"}, {}}},
         {"d"}, {}, true},
        // The other side replaced a file by another moved into its name; this side made a folder
        // of that name and moved into it a file the other side edited where it was: the folder's
        // conflict, and the moved file's of its own, the other side's version where it was.
        {"a file replaced there by one moved into its name, a folder made here holding a file moved in, edited there",
         {{"create", {"create"}, {{"d", g}, {"k/x.txt", text}, {"f.txt", run}, {"g", g}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"stage", {"stage"}, {{"k/x.txt", there}, {"d", ""}}},
          {"move", {"move", "f.txt", "d"}, {{"f.txt", ""}, {"d", run}}},
          {"commit", {"commit", "a file replaced by a file moved into its name, one edited"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{"d", ""}, {"f.txt", ""}}},
          {"stage", {"stage"}, {{"d/a.txt", named}}},
          {"move", {"move", "k/x.txt", "d/x.txt"}, {{"k/x.txt", ""}, {"d/x.txt", text}}},
          {"stage", {"stage"}, {{"d/x.txt", here}}},
          {"commit", {"commit", "a folder in the file's name, a file moved into it"}, {}}},
         {"d", "k/x.txt"}, {}, true},
        // The other side replaced a file by a folder of its name and moved another file into it
        // with an edit; this side deleted the replaced file and renamed the moved one in case with
        // other bytes: the two versions meet as one conflict, both kept on disk.
        {"a file replaced there by a folder holding another moved in and edited, renamed in case here with other bytes",
         {{"create", {"create"}, {{"docs/data.bin", g}, {"docs/w.txt", text}, {"g", g}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"stage", {"stage"}, {{"docs/data.bin", ""}}},
          {"move", {"move", "docs/w.txt", "docs/data.bin/W.txt"}, {{"docs/w.txt", ""}, {"docs/data.bin/W.txt", text}}},
          {"stage", {"stage"}, {{"docs/data.bin/W.txt", there}}},
          {"commit", {"commit", "a file replaced by a folder, another moved into it and edited"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{"docs/data.bin", ""}}},
          {"stage-case", {"stage-case"}, {{"docs/w.txt", ""}, {"docs/W.txt", here}}},
          {"commit", {"commit", "the file deleted, the other renamed in case with other bytes"}, {}}},
         {"docs/data.bin/W.txt"}, {}, true},
        // The same with only the executable bit turned here: the bytes stay as they were.
        {"a file replaced there by a folder holding another moved in and edited, renamed in case here with another mode",
         {{"create", {"create"}, {{"docs/data.bin", g}, {"docs/w.txt", text}, {"g", g}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"stage", {"stage"}, {{"docs/data.bin", ""}}},
          {"move", {"move", "docs/w.txt", "docs/data.bin/W.txt"}, {{"docs/w.txt", ""}, {"docs/data.bin/W.txt", text}}},
          {"stage", {"stage"}, {{"docs/data.bin/W.txt", there}}},
          {"commit", {"commit", "a file replaced by a folder, another moved into it and edited"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{"docs/data.bin", ""}}},
          {"stage-case", {"stage-case"}, {{"docs/w.txt", ""}, {"docs/W.txt", crash::executable(text)}}},
          {"commit", {"commit", "the file deleted, the other renamed in case and made executable"}, {}}},
         {"docs/data.bin/W.txt"}, {}, true},
        // The other way round: the other side renamed the file in case with other bytes and made
        // it executable, this side moved it into the folder that replaced the other file and
        // edited it: the conflict at the renamed file, both versions kept on disk.
        {"a file replaced here by a folder holding another moved in and edited, renamed in case there with other bytes "
         "and another mode",
         {{"create", {"create"}, {{"docs/data.bin", g}, {"docs/w.txt", text}, {"g", g}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"stage", {"stage"}, {{"docs/data.bin", ""}}},
          {"stage-case", {"stage-case"}, {{"docs/w.txt", ""}, {"docs/W.txt", crash::executable(there)}}},
          {"commit", {"commit", "the file deleted, the other renamed in case, edited and made executable"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{"docs/data.bin", ""}}},
          {"move", {"move", "docs/w.txt", "docs/data.bin/W.txt"}, {{"docs/w.txt", ""}, {"docs/data.bin/W.txt", text}}},
          {"stage", {"stage"}, {{"docs/data.bin/W.txt", here}}},
          {"commit", {"commit", "a file replaced by a folder, another moved into it and edited"}, {}}},
         {"docs/W.txt"}, {}, true},
        // Both sides changed one line of a file whose name is 250 bytes long (no side file fits
        // beside it under the longest name a folder takes) and of one whose name is in NFD, beside
        // a file of the same name in NFC that only the other side edited.
        {"a conflict at a file of a 250-byte name and at one of a name in NFD beside its NFC spelling",
         {{"create", {"create"}, {{kLongName, clash}, {kDecomposed, named}, {kComposed, lower}, {"g", g}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"stage", {"stage"},
           {{kLongName, with_line(clash, 3, "theirs")}, {kDecomposed, with_line(named, 2, "theirs")},
            {kComposed, with_line(lower, 1, "theirs")}}},
          {"commit", {"commit", "lines edited there"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{kLongName, with_line(clash, 3, "mine")}, {kDecomposed, with_line(named, 2, "mine")}}},
          {"commit", {"commit", "the same lines edited here"}, {}}},
         {kLongName, kDecomposed}, {kLongName, kDecomposed}, true},
        // The other side moved two files each into the other's old place through a third name,
        // one of them into a folder made in the other's old name; both sides changed one line of
        // a third file. Neither rename of the ring may go first and take the other's file: the
        // first sets the file in its way aside, and the later one takes it from there.
        {"moves into each other's old places there, one into a folder made in the other's old name",
         {{"create", {"create"}, {{"n/d", text}, {"n/u", named}, {"c.txt", clash}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"move", {"move", "n/u", "t"}, {{"n/u", ""}, {"t", named}}},
          {"move", {"move", "n/d", "n/u"}, {{"n/d", ""}, {"n/u", text}}},
          {"move", {"move", "t", "n/d/u"}, {{"t", ""}, {"n/d/u", named}}},
          {"stage", {"stage"}, {{"c.txt", with_line(clash, 3, "theirs")}}},
          {"commit", {"commit", "moved into each other's old places, a line edited"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{"n/m", g}, {"c.txt", with_line(clash, 3, "mine")}}},
          {"commit", {"commit", "a file added beside them, the line edited here"}, {}}},
         {"c.txt"}, {"c.txt"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> resolve = {"resolve"};
        resolve.insert(resolve.end(), c.conflicted.begin(), c.conflicted.end());
        // The text conflicts settled by the user; the rest taken as the merge laid it out.
        std::map<std::string, std::string> settled;
        for (const std::string& path : c.with_markers) settled[path] = content("settled " + path, 800);
        std::vector<Step> calls = {{"merge stopping at conflicts", {"merge", "other"}, {}},
                                   {"abort", {"abort"}, {}},
                                   {"merge made again", {"merge", "other"}, {}}};
        if (c.restarted) {
            std::vector<std::string> restart = {"restart"};
            restart.insert(restart.end(), c.conflicted.begin(), c.conflicted.end());
            calls.push_back({"merge restarted for the conflicts", restart, {}});
        }
        calls.push_back({"resolve", resolve, settled});
        calls.push_back({"commit of the settled conflicts", {"commit", "settled"}, {}});
        sweep_calls(c.name, c.base, calls,
                    4,
                    // Every strict state where the resolve's removal of the side files may have
                    // reached the disk: a cut there must find the conflicts settled, or open with
                    // their side files (this side's version among them) still beside them. And
                    // every strict state where the restart has taken the first thing away to lay
                    // the conflicts out again: a cut there must be told, or find them laid out.
                    [](const Recording& r) {
                        std::vector<std::size_t> cuts = r.cuts_after_side_files_go("resolve");
                        for (const std::size_t cut : r.cuts_after_first_removal("merge restarted for the conflicts"))
                            cuts.push_back(cut);
                        return cuts;
                    },
                    {},
                    // And the disk as a merge killed right after it set a file aside to move
                    // another into its place leaves it, or right after the rename that follows.
                    [](const Recording& r) { return r.renames_from_setting_aside("merge stopping at conflicts"); });
        if (HasFatalFailure()) return;
    }
}

// Merges where the other side moved a file into a folder it made in the name of a file this side
// added (or made in a folder's place), a conflict of the whole path that holds the move back: the
// other side's folder is laid out at the name with the moved file in it, this side's file beside
// it (`~mine`), and the moved file stays in its old name until the user settles the folder. The
// other side also put another file in that old name spelled in another case, which meets the
// file kept there as a conflict of the name. Each merge is cut anywhere, and so is each way on
// from it: settled as it stands after an abort and the merge made again, this side's or the other
// side's version taken for the whole working copy, and the abort beside the user's edit of the
// laid folder's file and their new file in it, which refuse it until they are given back.
TEST(CrashStates, AMergeHoldingAMoveBackForAFolderInAFilesNameCutAnywhereIsAbortedOrSettled) {
    const std::string docs = content("docs", 1300), data = content("data", 1100), ours = content("ours", 900);
    const std::string g = content("g", 400), notes = content("notes", 1200), edited = with_line(notes, 2, "ours");
    const std::string main_c = content("main", 800), inner = content("inner", 600), user = content("user", 700);
    struct Shape {
        const char* name;
        std::vector<Step> base;  // ends on main, the other side on the branch "other"
        std::vector<std::string> conflicted;
        std::vector<std::string> with_markers;  // settled by the user's own bytes before the resolve
        // The laid folder's file the user edits before the abort, the bytes the merge wrote
        // there, and a new file of theirs in that folder.
        std::string laid_file, laid_bytes, new_file;
        // Whether the laid file is one the merge settled: the abort refuses over the user's edit
        // there. An edit of a conflicted file goes with the abort, as git's abort takes it too.
        bool laid_file_settled = true;
    };
    const std::vector<Shape> shapes = {
        {"a file moved there into a folder in the name of a file added here, another moved there into its name in "
         "another case",
         {{"create", {"create"}, {{"Docs", docs}, {"n d/data.bin", data}, {"g", g}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"move", {"move", "Docs", "src/run.sh"}, {{"Docs", ""}, {"src/run.sh", docs}}},
          {"commit", {"commit", "moved into a new folder"}, {}},
          {"move", {"move", "n d/data.bin", "docs"}, {{"n d/data.bin", ""}, {"docs", data}}},
          {"commit", {"commit", "another moved into its name in another case"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{"src", ours}}},
          {"commit", {"commit", "a file in the folder's name"}, {}}},
         {"Docs", "src"},
         {"Docs"},
         "src/run.sh",
         docs,
         "src/mine.txt"},
        // The same where this side put a file in a folder's place and edited the file the other
        // side moves: the move carries the edit, and is held back the same way.
        {"a file moved there into a folder in the name of a file made here in a folder's place, edited here, "
         "another moved there into its name in another case",
         {{"create", {"create"}, {{"src/notes.txt", notes}, {"main.c", main_c}, {"deep/a/x", inner}, {"g", g}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"move", {"move", "src/notes.txt", "deep/a/b/main.c"}, {{"src/notes.txt", ""}, {"deep/a/b/main.c", notes}}},
          {"move", {"move", "main.c", "src/Notes.txt"}, {{"main.c", ""}, {"src/Notes.txt", main_c}}},
          {"commit", {"commit", "moved into a folder, another moved into its name in another case"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{"deep/a/", ""}}},
          {"stage", {"stage"}, {{"deep/a", content("a file now", 300)}, {"src/notes.txt", edited}}},
          {"commit", {"commit", "a file in the folder's place, the moved file edited"}, {}}},
         {"deep/a", "src/notes.txt"},
         {"src/notes.txt"},
         "deep/a/x",
         inner,
         "deep/a/mine.txt"},
        // The other side renamed the folder in case, moved the edited file out of it and another
        // file into its name; this side edited the file there and deleted the other: the arrival
        // meets the kept file in its name, one spelling of it, never written over it.
        {"a file moved there out of a folder renamed in case, edited on both sides, another moved there into its "
         "name, deleted here",
         {{"create", {"create"}, {{"d/k", notes}, {"s/m", main_c}, {"g", g}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"stage", {"stage-case"}, {{"d/k", ""}, {"D/k", notes}}},
          {"commit", {"commit", "folder renamed in case"}, {}},
          {"stage", {"stage"}, {{"D/k", with_line(notes, 1, "there")}}},
          {"move", {"move", "D/k", "n/x"}, {{"D/k", ""}, {"n/x", with_line(notes, 1, "there")}}},
          {"move", {"move", "s/m", "D/k"}, {{"s/m", ""}, {"D/k", main_c}}},
          {"commit", {"commit", "moved away, another moved into its name"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{"d/k", edited}, {"s/m", ""}}},
          {"commit", {"commit", "edited here, the other deleted"}, {}}},
         {"D/k", "n/x"},
         {},
         "n/x",
         with_line(notes, 1, "there"),
         "n/mine.txt",
         false},
        // The other side moved this side's file away and another file into the name this side
        // moved the first to: that move is held back, the other file kept at its old name, and
        // the conflict in the name is settled by hand, aborted or a side taken.
        {"a file moved here into the name another was moved into there, the first moved away there",
         {{"create", {"create"}, {{"a.txt", docs}, {"x.txt", data}, {"g", g}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"move", {"move", "a.txt", "c.txt"}, {{"a.txt", ""}, {"c.txt", docs}}},
          {"move", {"move", "x.txt", "b.txt"}, {{"x.txt", ""}, {"b.txt", data}}},
          {"commit", {"commit", "one moved away, another into the name"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"move", {"move", "a.txt", "b.txt"}, {{"a.txt", ""}, {"b.txt", docs}}},
          {"commit", {"commit", "moved into the name"}, {}}},
         {"b.txt"},
         {"b.txt"},
         "",
         "",
         "",
         false},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::vector<std::string> resolve = {"resolve"}, restart = {"restart"};
        resolve.insert(resolve.end(), shape.conflicted.begin(), shape.conflicted.end());
        restart.insert(restart.end(), shape.conflicted.begin(), shape.conflicted.end());
        std::map<std::string, std::string> settled;
        for (const std::string& path : shape.with_markers) settled[path] = content("settled " + path, 800);
        const Step merge = {"merge stopping at conflicts", {"merge", "other"}, {}};
        const struct {
            const char* name;
            std::vector<Step> calls;
        } ways[] = {
            {"settled as it stands",
             {merge,
              {"abort", {"abort"}, {}},
              {"merge made again", {"merge", "other"}, {}},
              {"merge restarted for the conflicts", restart, {}},
              {"resolve", resolve, settled},
              {"commit of the settled conflicts", {"commit", "settled"}, {}}}},
            {"this side taken for the whole working copy",
             {merge, {"resolve with this side", {"resolve-mine"}, {}}, {"commit of this side", {"commit", "mine"}, {}}}},
            {"the other side taken for the whole working copy",
             {merge, {"resolve with the other side", {"resolve-theirs"}, {}}, {"commit of the other side", {"commit", "theirs"}, {}}}},
            {"aborted beside the user's work in the laid folder",
             {merge,
              {"abort refused for the user's work in the laid folder", {"abort"},
               {{shape.laid_file, user}, {shape.new_file, notes}}, false, {}, false, {}, true},
              {"abort once the user's work there is given back", {"abort"}, {{shape.laid_file, shape.laid_bytes}, {shape.new_file, ""}}}}},
        };
        for (const auto& way : ways) {
            if (!shape.laid_file_settled && std::string_view(way.name) == "aborted beside the user's work in the laid folder")
                continue;
            const std::string name = std::string(shape.name) + ", " + way.name;
            SCOPED_TRACE(way.name);
            sweep_calls(name, shape.base, way.calls, 2, [](const Recording& r) {
                // Where the resolve's removal of the side files may have reached the disk, and
                // where the restart has taken the first thing away to lay the conflicts out again.
                std::vector<std::size_t> cuts;
                for (const char* label : {"resolve", "resolve with this side", "resolve with the other side"}) {
                    for (const std::size_t cut : r.cuts_after_side_files_go(label)) cuts.push_back(cut);
                }
                for (const std::size_t cut : r.cuts_after_first_removal("merge restarted for the conflicts")) cuts.push_back(cut);
                // And where the abort has begun taking the laid folder away, beside the user's
                // work given back.
                for (const std::size_t cut : r.cuts_after_first_removal("abort once the user's work there is given back"))
                    cuts.push_back(cut);
                // And the end of the commit of a side taken, its revision stored, with only what
                // the side's resolve left in the tree: the folders it emptied and took away are
                // not brought back by the cut.
                for (const char* label : {"commit of this side", "commit of the other side"}) {
                    for (const std::size_t cut : r.cuts_after_revision_stored(label)) cuts.push_back(cut);
                }
                return cuts;
            });
            if (HasFatalFailure()) return;
        }
    }
}

// A merge that wrote a file merged from both sides' edits and stopped at a conflict in another:
// taking a side for the whole working copy writes that side's version over the merged file
// before the state that settles it. Cut anywhere, the resolve is reported or done, and both ways
// out work: the resolve made again, and the abort, which takes the side's bytes it wrote for its
// own, not the user's; so does an abort once the resolve has finished, cut anywhere too.
TEST(CrashStates, AResolveTakingASideOverAFileMergedFromBothSidesCutAnywhereIsReportedOrDone) {
    const std::string text = content("text", 1500);
    const std::vector<Step> base = {
        {"create", {"create"}, {{"a.txt", text}, {"b.txt", kClash}, {"g.txt", content("g", 500)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "feature", kFeatureId}, {}},
        {"stage", {"stage"}, {{"a.txt", with_line(text, 20, "theirs")}, {"b.txt", with_line(kClash, 3, "theirs")}}},
        {"commit", {"commit", "theirs"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"a.txt", with_line(text, 2, "ours")}, {"b.txt", with_line(kClash, 3, "ours")}}},
        {"commit", {"commit", "ours"}, {}},
    };
    const Step merge = {"merge stopping at conflicts", {"merge", "feature"}, {}};
    const struct {
        std::string label, call;
    } sides[] = {{"resolve with the other side", "resolve-theirs"}, {"resolve with this side", "resolve-mine"}};
    for (const auto& side : sides) {
        const std::string label = side.label, call = side.call;
        // The side taken is then committed, or the merge given up: the abort takes the side's
        // version it finds in the merged file for the resolve's write and gives this side's back.
        const Step then[] = {{"commit of the side taken", {"commit", "taken"}, {}},
                             {"abort after the side taken", {"abort"}, {}}};
        for (const Step& last : then) {
            SCOPED_TRACE(label + ", then " + last.label);
            sweep_calls(std::string("a side taken over a file merged from both sides, ") + label + ", then " + last.label,
                        base, {merge, {label, {call}, {}}, last}, 2, [label](const Recording& r) {
                            // Where the resolve has written the side's version over the merged file.
                            return r.cuts_after_side_files_go(label);
                        });
            if (HasFatalFailure()) return;
        }
    }
}

// A side taken for a folder holding a conflict beside files the merge settled itself (one
// side's edit, a file one side added), or for the conflict and then for such a file, or for the
// conflict beside the user's edit of such a file, and the commit: cut anywhere, the side taken
// is reported or done, and once done the commit stores it (the folders above the conflict
// settled, not standing in conflict); the user's edit keeps their bytes.
TEST(CrashStates, ASideTakenForAFolderBesideCleanMergesAndTheCommitCutAnywhereAreReportedOrDone) {
    const std::vector<Step> base = {
        {"create", {"create"}, {{"notes/a.txt", content("a", 900)}, {"notes/b.txt", content("b", 700)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "feature", kFeatureId}, {}},
        {"stage", {"stage"},
         {{"notes/a.txt", content("a feature", 900)}, {"notes/n.txt", content("n", 600)}, {"notes/z.txt", kClash}}},
        {"commit", {"commit", "theirs"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"notes/b.txt", content("b main", 700)}, {"notes/z.txt", with_line(kClash, 3, "ours")}}},
        {"commit", {"commit", "ours"}, {}},
    };
    const Step merge = {"merge stopping at conflicts", {"merge", "feature"}, {}};
    const Step commit = {"commit of the side taken", {"commit", "taken"}, {}};
    const struct {
        std::string label;
        std::vector<Step> takes;
    } cases[] = {
        {"theirs for the folder", {{"theirs for the folder", {"resolve-theirs", "notes"}, {}}}},
        {"mine for the folder", {{"mine for the folder", {"resolve-mine", "notes"}, {}}}},
        {"theirs for the conflict, then for a file beside it",
         {{"theirs for the conflict", {"resolve-theirs", "notes/z.txt"}, {}},
          {"theirs for a file beside it", {"resolve-theirs", "notes/n.txt"}, {}}}},
        // The user's edit of a file the merge wrote beside the conflict, and a new file of theirs:
        // the side taken for the conflict writes neither, and an abort after a cut in it is
        // refused for the edit, as it is uncut.
        {"theirs for the conflict beside the user's edit of a file merged cleanly",
         {{"theirs for the conflict beside the user's edits", {"resolve-theirs", "notes/z.txt"},
           {{"notes/a.txt", content("the user's a", 800)}, {"notes/u.txt", content("the user's", 300)}}, false, {}, false, {},
           false, {"notes/a.txt", "notes/u.txt"}, {{"notes/a.txt", content("after the cut", 450)}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Step> cut = {merge};
        cut.insert(cut.end(), c.takes.begin(), c.takes.end());
        cut.push_back(commit);
        const std::string first = c.takes.front().label;
        sweep_calls("a side taken beside clean merges, " + c.label + ", and the commit", base, cut, 2,
                    [first](const Recording& r) { return r.cuts_after_side_files_go(first); });
        if (HasFatalFailure()) return;
    }
}

// The other side deleted a file and made a folder of its name in another case, a file in it,
// while both sides wrote one line of another file anew: the merge stops at that one, and a side is
// taken over the whole working copy, then committed, then the tree staged. This side's file
// comes back in place of the other's folder, which goes with its file; or the other side's
// folder stays, this side's file gone. Cut anywhere, the side taken is reported or done, the
// ways out work, one spelling of the name stands, and the stage after the commit goes through.
TEST(CrashStates, ASideTakenOverTheWholeCopyBesideAFolderMadeInAFilesNameInAnotherCaseCutAnywhereIsReportedOrDone) {
    const std::string text = content("text", 1200);
    const std::vector<Step> base = {
        {"create", {"create"}, {{"r/Inner.txt", content("inner", 700)}, {"a.txt", text}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "feature", kFeatureId}, {}},
        {"stage", {"stage"},
         {{"r/Inner.txt", ""}, {"r/inner.txt/inner.txt", content("folder file", 800)}, {"a.txt", with_line(text, 3, "theirs")}}},
        {"commit", {"commit", "a folder in the file's name in another case"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"a.txt", with_line(text, 3, "ours")}}},
        {"commit", {"commit", "ours"}, {}},
    };
    Step merge = {"merge stopping at conflicts", {"merge", "feature"}, {}};
    merge.one_spelling = {"r/inner.txt"};
    const Step commit = {"commit of the side taken", {"commit", "taken"}, {}};
    const Step stage = {"stage after the commit", {"stage"}, {}};
    const struct {
        std::string label, call;
    } sides[] = {{"resolve with this side", "resolve-mine"}, {"resolve with the other side", "resolve-theirs"}};
    for (const auto& side : sides) {
        SCOPED_TRACE(side.label);
        const std::string label = side.label;
        sweep_calls("a side taken over the whole copy beside a folder in a file's name in another case, " + label, base,
                    {merge, {label, {side.call}, {}}, commit, stage}, 2, [label](const Recording& r) {
                        // Where the resolve has begun taking away the side files or the side not
                        // taken, and where the commit's revision is stored, the resolve's
                        // removals before it maybe not yet on the disk.
                        std::vector<std::size_t> cuts = r.cuts_after_side_files_go(label);
                        for (const std::size_t cut : r.cuts_after_first_removal(label)) cuts.push_back(cut);
                        for (const std::size_t cut : r.cuts_after_revision_stored("commit of the side taken"))
                            cuts.push_back(cut);
                        return cuts;
                    });
        if (HasFatalFailure()) return;
    }
}

// A side taken over a folder in conflict as a whole (the other side deleted it, this side renamed
// it in case) that holds a file of the user's, never staged: cut anywhere in the resolve and the
// commit, the user's file is on the disk as they wrote it, and the commit stores none of it.
TEST(CrashStates, ASideTakenOverAFolderInConflictHoldingTheUsersFileCutAnywhereKeepsIt) {
    const std::vector<Step> base = {
        {"create", {"create"}, {{"d/a.txt", content("a", 900)}, {"d/inner.txt", content("inner", 700)}, {"g.txt", content("g", 300)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "feature", kFeatureId}, {}},
        {"stage", {"stage"}, {{"d/a.txt", ""}, {"d/inner.txt", ""}}},
        {"commit", {"commit", "the folder deleted"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage-case"},
         {{"d/a.txt", ""}, {"d/inner.txt", ""}, {"D/a.txt", content("a", 900)}, {"D/inner.txt", content("inner", 700)}}},
        {"commit", {"commit", "the folder renamed in case"}, {}},
    };
    const Step merge = {"merge stopping at the folder", {"merge", "feature"}, {}};
    const Step commit = {"commit of the side taken", {"commit", "taken"}, {}};
    const struct {
        std::string label, call;
    } sides[] = {{"resolve with this side", "resolve-mine"}, {"resolve with the other side", "resolve-theirs"}};
    for (const auto& side : sides) {
        SCOPED_TRACE(side.label);
        const std::string label = side.label;
        Step taking = {label, {side.call}, {{"D/notes.txt", content("the user's", 400)}}};
        taking.keeps = {"D/notes.txt"};
        sweep_calls("a side taken over a folder in conflict holding the user's file, " + label, base, {merge, taking, commit}, 2,
                    [label](const Recording& r) {
                        std::vector<std::size_t> cuts = r.cuts_after_first_removal(label);
                        for (const std::size_t cut : r.cuts_after_revision_stored("commit of the side taken"))
                            cuts.push_back(cut);
                        return cuts;
                    });
        if (HasFatalFailure()) return;
    }
}

// The other side's file where this side's folder stands, into which the user put a file of their
// own: taking the other side is refused before it writes anything, and the user takes this side
// instead, then commits. The refusal leaves nothing of itself that would stop the side taken;
// cut anywhere in that and the commit, the user's file is on the disk as written, and the tree
// is what status names.
TEST(CrashStates, ASideRefusedOverTheUsersFileThenTheOtherSideTakenCutAnywhereKeepsIt) {
    std::vector<Step> base = {
        {"create", {"create"}, {{"docs/e", content("e", 900)}, {"x.h", content("x", 300)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "feature", kFeatureId}, {}},
        {"stage", {"stage"}, {{"docs/e", content("e there", 950)}}},
        {"commit", {"commit", "the file edited"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"docs/e", ""}}},
        {"commit", {"commit", "the file deleted"}, {}},
        {"stage", {"stage"}, {{"docs/e/inner.txt", content("inner", 700)}}},
        {"commit", {"commit", "a folder in its name"}, {}},
    };
    // The merge and the refused call are made before the cuts: a refused call is made again as
    // refused, which is no way out of anything.
    base.push_back({"merge stopping at the folder", {"merge", "feature"}, {}});
    Step refused = {"the other side refused", {"resolve-theirs", "docs/e"}, {{"docs/e/users.txt", content("the user's", 400)}}};
    refused.may_fail = true;
    refused.keeps = {"docs/e/users.txt"};
    base.push_back(refused);
    Step taking = {"this side taken", {"resolve-mine", "docs/e"}, {}};
    taking.keeps = {"docs/e/users.txt"};
    const Step commit = {"commit of the side taken", {"commit", "taken"}, {}};
    sweep_calls("a side refused over the user's file, then the other side taken", base, {taking, commit}, 2,
                [](const Recording& r) {
                    std::vector<std::size_t> cuts = r.cuts_after_first_removal("this side taken");
                    for (const std::size_t cut : r.cuts_after_revision_stored("commit of the side taken")) cuts.push_back(cut);
                    return cuts;
                });
}

// The other side deletes this side's folder `notes/a.txt` and moves `L.md` with the move call
// into `notes/A.txt`, the folder's name in another case; this side deletes `L.md`. The merge
// takes the folder away and stops at the moved file alone; then the abort. Cut anywhere in
// either, status works and each way out named works.
TEST(CrashStates, AMergeTakingAFolderAwayBesideAFileMovedIntoItsNameAndTheAbortCutAnywhereAreReportedOrDone) {
    const std::string leaf = content("leaf", 600);
    const std::vector<Step> base = {
        {"create", {"create"}, {{"notes/a.txt/f", content("f", 500)}, {"notes/keep.txt", content("k", 400)}, {"L.md", leaf}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "other", kMoveId}, {}},
        {"stage", {"stage"}, {{"notes/a.txt/f", ""}}},
        {"move", {"move", "L.md", "notes/A.txt"}, {{"L.md", ""}, {"notes/A.txt", leaf}}},
        {"commit", {"commit", "the folder away, the file moved into its name"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"L.md", ""}}},
        {"commit", {"commit", "L.md deleted"}, {}},
    };
    sweep_calls("a merge taking a folder away beside a file moved into its name, then the abort", base,
                {{"merge stopping at notes/A.txt", {"merge", "other"}, {}}, {"the abort", {"abort"}, {}}});
}

// The other side makes this side's folder `d` a file, which the merge writes beside a conflict
// at `k/b.txt`; the user deletes that file and puts it back, a status scan seeing each (the
// second records it as a new file of the user's beside the merge's node). Mine for the whole
// copy, then the abort: cut anywhere in either, status works and each way out named works.
TEST(CrashStates, ASideForTheWholeCopyOverAFileOfTheMergesPutBackAndTheAbortCutAnywhereAreReportedOrDone) {
    const std::string unfolded = content("unfolded", 700);
    const std::vector<Step> base = {
        {"create", {"create"}, {{"d/x.h", content("x", 500)}, {"k/b.txt", content("b", 600)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "other", kMoveId}, {}},
        {"stage", {"stage"}, {{"d/x.h", ""}}},
        {"stage", {"stage"}, {{"d", ""}}},
        {"stage", {"stage"}, {{"d", unfolded}, {"k/b.txt", with_line(content("b", 600), 2, "there")}}},
        {"commit", {"commit", "the folder made a file"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"k/b.txt", ""}}},
        {"stage", {"stage"}, {{"k", ""}}},
        {"commit", {"commit", "k deleted"}, {}},
        {"merge stopping at k/b.txt", {"merge", "other"}, {}},
        {"status with the file gone", {"status"}, {{"d", ""}}},
        {"status with the file back", {"status"}, {{"d", unfolded}}},
    };
    sweep_calls("a side for the whole copy over a file put back, then the abort", base,
                {{"mine for the whole copy", {"resolve-mine"}, {}}, {"the abort", {"abort"}, {}}});
}

// A merge stopped at a conflict of this side's folder against the other side's file, which the
// user settles by hand: a file of their own written in the folder (neither side has it), the
// folder above the path resolved, then the abort. Cut anywhere in the resolve and the abort, the user's file is
// on the disk with their bytes, status works, and each way out named works and keeps it.
TEST(CrashStates, AResolveByHandBesideTheUsersFileAndTheAbortAfterItCutAnywhereKeepIt) {
    const std::string inner = content("inner", 900);
    const std::vector<Step> base = {
        {"create", {"create"}, {{"docs/d", inner}, {"docs/x.h", content("x", 300)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "other", kMoveId}, {}},
        {"stage", {"stage"}, {{"docs/d", with_line(inner, 2, "there")}}},
        {"commit", {"commit", "the file edited"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"docs/d", ""}}},
        {"stage", {"stage"}, {{"docs/d/inner.txt", content("folder file", 800)}}},
        {"commit", {"commit", "the file made a folder"}, {}},
        {"merge stopping at the folder", {"merge", "other"}, {}},
    };
    Step resolving = {"the folder above resolved by hand", {"resolve", "docs"},
                      {{"docs/d/users.txt", content("the user's", 450)}}};
    resolving.keeps = {"docs/d/users.txt"};
    Step aborting = {"the abort", {"abort"}, {}};
    aborting.keeps = {"docs/d/users.txt"};
    sweep_calls("a resolve by hand beside the user's file, then the abort", base, {resolving, aborting});
}

// A merge stopped at a conflict of a file against a folder, the other side taken so that its
// folder stands at the path, and the user puts a file of their own in that folder (neither side
// has it): the abort, or the restart of the path, is refused for it before it writes anything;
// once the user moves it out of the folder, the call goes (the abort gives this side's file
// back, the restart lays the conflict out again). Cut anywhere in the side taken, the refusal
// and the call that goes, the user's file is on the disk with their bytes (in the folder, under
// either spelling of it, or where they moved it), status works, and each way out named works
// and keeps it.
TEST(CrashStates, AnAbortOrRestartOverTheUsersFileInATakenFolderCutAnywhereKeepsIt) {
    const std::string inner = content("inner", 900), user = content("the user's", 450);
    struct Shape {
        const char* name;
        std::vector<Step> base;  // ends on main, the other side on the branch "other"
        std::string conflicted;  // the path the merge stops at
        std::string written;     // the user's file, as they write it in the laid folder
        std::string taken;       // where it stands once the other side's folder is written
        std::string moved_to;    // where the user moves it out of the folder
        bool respelled = false;  // the side taken writes the folder in another letter case
    };
    const std::vector<Shape> shapes = {
        // The other side replaced a file by a folder of its name; this side edited the file.
        {"a file replaced there by a folder, edited here",
         {{"create", {"create"}, {{"docs/inner", inner}, {"docs/x.h", content("x", 300)}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"stage", {"stage"}, {{"docs/inner", ""}}},
          {"stage", {"stage"}, {{"docs/inner/inner.txt", content("folder file", 800)}}},
          {"commit", {"commit", "the file replaced by a folder"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{"docs/inner", with_line(inner, 2, "here")}}},
          {"commit", {"commit", "the file edited"}, {}}},
         "docs/inner",
         "docs/inner/during.txt",
         "docs/inner/during.txt",
         "docs/during.txt"},
        // The other side made a file of a folder executable; this side deleted the folder and
        // wrote a file in its name in another case: the other side's folder is laid at `K`,
        // this side's file beside it (`K~mine`), and taking the other side writes the folder as
        // `k`, the user's file in it.
        {"a folder's file made executable there, the folder replaced here by a file of its name in another case",
         {{"create", {"create"}, {{"k/inner", inner}, {"k/b.txt", content("b", 500)}, {"d", content("d", 300)}}},
          {"stage", {"stage"}, {}},
          {"commit", {"commit", "one"}, {}},
          {"branch", {"branch", "other", kMoveId}, {}},
          {"stage", {"stage"}, {{"k/inner", crash::executable(inner)}}},
          {"commit", {"commit", "made executable"}, {}},
          {"switch", {"switch", "main"}, {}},
          {"stage", {"stage"}, {{"k/", ""}}},
          {"stage", {"stage"}, {{"K", content("a file", 600)}}},
          {"commit", {"commit", "the folder replaced by a file in another case"}, {}}},
         "K",
         "K/during.txt",
         "k/during.txt",
         "during.txt",
         true},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        Step merge = {"merge stopping at the folder", {"merge", "other"}, {}};
        merge.one_spelling = {lowercase(shape.conflicted)};
        Step taking = {"the other side taken", {"resolve-theirs", shape.conflicted}, {{shape.written, user}}};
        taking.users_follow_case = shape.respelled;
        if (!shape.respelled) taking.keeps = {shape.written};
        const struct {
            std::string call, named;
            std::vector<std::string> args;
        } endings[] = {{"abort", "an abort", {"abort"}}, {"restart", "a restart", {"restart", shape.conflicted}}};
        for (const auto& ending : endings) {
            SCOPED_TRACE(ending.call);
            Step refused = {ending.call + " refused for the user's file", ending.args, {}};
            refused.refused = true;
            const std::string going = ending.call + " once the user's file is moved out of the folder";
            const Step goes = {going, ending.args, {{shape.taken, ""}, {shape.moved_to, user}}};
            sweep_calls(ending.named + " over the user's file in a taken folder, " + shape.name, shape.base,
                        {merge, taking, refused, goes}, 2, [going, first = &ending == endings](const Recording& r) {
                            // Where the call that goes begins taking things away, the user's file
                            // where they moved it.
                            std::vector<std::size_t> cuts = r.cuts_after_first_removal(going);
                            // And, once for each shape (the calls before the refusal are the same
                            // for both), where the side taken begins taking things away and where
                            // its records land one by one once it has written its folder, the
                            // user's file in it: the abort it names is refused for the user's
                            // file there, in the spelling the folder has now.
                            if (!first) return cuts;
                            for (const std::size_t cut : r.cuts_after_first_removal("the other side taken")) cuts.push_back(cut);
                            for (const std::size_t cut : r.cuts_after_records_land("the other side taken")) cuts.push_back(cut);
                            return cuts;
                        });
            if (HasFatalFailure()) return;
        }
    }
}

// A folder renamed in letter case on one side, a file moved into it there with the move call,
// and the folder deleted on the other: the merge stops at the folder, and the deleting side is
// taken, which takes the folder away and writes the moved file back at its old place, as that
// side holds it; then the merge is committed. Cut anywhere in the side taken and the commit:
// each state is reported or done, and the file is in the tree the ways out leave and in the
// revision they commit, where the uncut run has it; a resolve made again after a cut that had
// written the file already stages it. Where the other side is taken, the file written back is
// one neither the staged state nor this side's revision holds until the taking stores its
// state: an abort after a cut there leaves no file of it behind for status to list.
TEST(CrashStates, ASideTakenOverAFolderItDeletedGivingAMovedFileBackCutAnywhereKeepsTheFile) {
    const std::string moved = content("moved", 1300), b = content("b", 500), c = content("c", 400);
    const std::vector<Step> start = {
        {"create", {"create"}, {{"e/a", moved}, {"k/b.txt", b}, {"k/c.md", c}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "other", kMoveId}, {}},
    };
    const std::vector<Step> deleted = {{"stage", {"stage"}, {{"k/", ""}}},
                                       {"commit", {"commit", "the folder deleted"}, {}}};
    const std::vector<Step> moved_in = {
        {"stage", {"stage-case"}, {{"k/b.txt", ""}, {"k/c.md", ""}, {"K/b.txt", b}, {"K/c.md", c}}},
        {"commit", {"commit", "the folder renamed in case"}, {}},
        {"move", {"move", "e/a", "K/a2"}, {{"e/a", ""}, {"K/a2", moved}}},
        {"commit", {"commit", "a file moved into it"}, {}},
    };
    // The user's new file in the folder the file is given back into, made before the side is
    // taken: the abort taking the given-back file away leaves the folder to it.
    const std::map<std::string, std::string> notes = {{"e/notes.txt", content("the user's", 450)}};
    const struct {
        const char* name;
        bool theirs_deleted;  // else this side deleted the folder, the other side moved the file in
        std::map<std::string, std::string> users = {};
    } shapes[] = {{"this side deleted the folder", false},
                  {"the other side deleted the folder", true},
                  {"the other side deleted the folder, the user's file where it is given back", true, notes}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::vector<Step> base = start;
        const std::vector<Step>& there = shape.theirs_deleted ? deleted : moved_in;
        const std::vector<Step>& here = shape.theirs_deleted ? moved_in : deleted;
        base.insert(base.end(), there.begin(), there.end());
        base.push_back({"switch", {"switch", "main"}, {}});
        base.insert(base.end(), here.begin(), here.end());
        Step taking = {"the deleting side taken", {shape.theirs_deleted ? "resolve-theirs" : "resolve-mine", "K"}, shape.users};
        for (const auto& [path, bytes] : shape.users) taking.keeps.push_back(path);
        sweep_calls(std::string("a side taken over a folder it deleted, a moved file given back: ") + shape.name, base,
                    {{"merge stopping at the folder", {"merge", "other"}, {}}, taking,
                     {"commit of the merge", {"commit", "settled"}, {}}},
                    2, [](const Recording& r) {
                        // Where the side taken begins taking the folder away, where its records
                        // land once it has written the file back, and where the commit stores
                        // its revision.
                        std::vector<std::size_t> cuts = r.cuts_after_first_removal("the deleting side taken");
                        for (const std::size_t cut : r.cuts_after_records_land("the deleting side taken")) cuts.push_back(cut);
                        for (const std::size_t cut : r.cuts_after_revision_stored("commit of the merge")) cuts.push_back(cut);
                        return cuts;
                    });
        if (HasFatalFailure()) return;
    }
}

// The same shape, the other side deleting the folder, this side moving two files into it: taking
// the other side writes them back at their old places with that side's bytes, and fails on an
// I/O error at the second, the first on the disk under no state. Made again, the taking rewrites
// its record first: cut anywhere in it and the commit after it, each state is reported or done,
// and an abort leaves no file of the failed taking behind. The failed taking never synced that
// file: a disk that makes names durable together with the record's (ext4-like) may keep it
// empty or in part, which the abort takes away as the taking's too, and the taking made again
// writes whole.
TEST(CrashStates, ASideTakenAgainAfterItFailedHavingWrittenAMovedFileBackCutAnywhereLeavesNoneOfIt) {
    const std::string a = content("moved", 1300), f = content("moved too", 1200), b = content("b", 500);
    const std::vector<Step> base = {
        {"create", {"create"}, {{"e/a", a}, {"g/f", f}, {"k/b.txt", b}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "other", kMoveId}, {}},
        {"stage", {"stage"}, {{"k/", ""}}},
        {"commit", {"commit", "the folder deleted"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage-case"}, {{"k/b.txt", ""}, {"K/b.txt", b}}},
        {"commit", {"commit", "the folder renamed in case"}, {}},
        {"move", {"move", "e/a", "K/a2"}, {{"e/a", ""}, {"K/a2", a}}},
        {"move", {"move", "g/f", "K/f2"}, {{"g/f", ""}, {"K/f2", f}}},
        {"commit", {"commit", "two files moved into it"}, {}},
        {"merge stopping at the folder", {"merge", "other"}, {}},
    };
    const std::vector<std::string> taking = {"resolve-theirs", "K"};
    Step failing = {"the other side taken, failing at its second file", taking, {}};
    failing.env = {"DRAV_CRASH_FAIL_ON=repo/g/"};
    failing.may_fail = true;
    {
        drav_test::TempDir dir("crash-taken-failing");
        Recording faulted(dir.path() / "faulted");
        faulted.run(base);
        if (HasFatalFailure()) return;
        faulted.run({failing});
        if (HasFatalFailure()) return;
        ASSERT_FALSE(faulted.last().returned && faulted.last().status == 0) << "the fault missed the taking";
        ASSERT_TRUE(fs::is_regular_file(faulted.root() / "e/a")) << "the failed taking wrote no e/a";
        ASSERT_FALSE(fs::exists(faulted.root() / "g/f")) << "the failed taking wrote g/f";
    }
    const std::string again = "the other side taken again";
    // Alone, and beside a new file of the user's in the folder the file is given back into, made
    // before the first taking: an abort taking that file away leaves the folder to the user's.
    const std::map<std::string, std::string> alone, notes = {{"e/notes.txt", content("the user's", 450)}};
    for (const auto* users : {&alone, &notes}) {
        const std::string beside = users->empty() ? "" : ", beside the user's file in its folder";
        SCOPED_TRACE(beside);
        Step first = failing;
        first.edits = *users;
        for (const auto& [path, bytes] : *users) first.keeps.push_back(path);
        Step made_again = {again, taking, {}};
        made_again.keeps = first.keeps;
        Step commit = {"commit of the merge", {"commit", "settled"}, {}};
        commit.keeps = first.keeps;
        sweep_calls("a side taken again after it failed having written a moved file back" + beside, base,
                    {first, made_again, commit}, 2,
                    [again](const Recording& r) {
                        // Where the taking made again has stored its record and written nothing yet
                        // (the first bucket of the mutable store it syncs), and where its records
                        // land once it has written the files.
                        const std::string buckets = "/.drav/mutable/index/";
                        std::vector<std::size_t> cuts = r.first_cuts_after(again, [&buckets](const Op& op) {
                            const std::size_t at = op.path.find(buckets);
                            return op.kind == Kind::fsync && at != std::string::npos &&
                                   op.path.find('/', at + buckets.size()) == std::string::npos;
                        }, 2);
                        for (const std::size_t cut : r.cuts_after_records_land(again)) cuts.push_back(cut);
                        return cuts;
                    },
                    {}, {}, [&failing](const Recording& r) { return r.unsynced_writes(failing.label, "e/a"); });
        if (HasFatalFailure()) return;
    }
}

// A side taken where the other side renamed a folder in letter case (`k` to `K`) and this side
// put a file in its name: taking theirs renames the folder the merge laid out under this side's
// spelling to theirs' and stages it there, taking mine afterwards takes it away again. Cut
// anywhere in the two and the commit, each state is reported or done, and the name stands in
// one spelling wherever nothing is reported and after each way out.
TEST(CrashStates, ASideTakenOverAFolderRenamedInCaseAgainstAFileCutAnywhereIsReportedOrDone) {
    const std::vector<Step> base = {
        {"create", {"create"}, {{"k/x.txt", content("x", 900)}, {"g.txt", content("g", 300)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "feature", kFeatureId}, {}},
        {"stage", {"stage-case"}, {{"k/x.txt", ""}, {"K/x.txt", content("x", 900)}}},
        {"commit", {"commit", "the folder renamed in case"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"k/", ""}}},
        {"stage", {"stage"}, {{"k", content("a file", 500)}}},
        {"commit", {"commit", "the folder replaced by a file"}, {}},
    };
    Step merge = {"merge stopping at the name", {"merge", "feature"}, {}};
    merge.one_spelling = {"k"};
    const Step theirs = {"resolve with the other side", {"resolve-theirs"}, {}};
    const Step mine = {"resolve with this side", {"resolve-mine"}, {}};
    const Step commit = {"commit of the side taken", {"commit", "taken"}, {}};
    sweep_calls("a side taken over a folder renamed in case against a file", base, {merge, theirs, mine, commit}, 2,
                [](const Recording& r) {
                    // The laid folder renamed to theirs' spelling, and what each taking removes.
                    std::vector<std::size_t> cuts = r.first_cuts_after("resolve with the other side", [](const Op& op) {
                        return op.kind == Kind::rename && op.path.ends_with("/k") && op.path2.ends_with("/K");
                    }, 3);
                    for (const char* label : {"resolve with the other side", "resolve with this side"}) {
                        for (const std::size_t cut : r.cuts_after_first_removal(label)) cuts.push_back(cut);
                    }
                    return cuts;
                });
}

// A folder that reached main through a merge, renamed in letter case on the branch it came
// from while main edited its file: the two branches hold it as two folders of one name, and a
// switch moves the file from the one spelling's folder into the other's, then removes the
// emptied folders. Cut anywhere, each switch is reported or done, and both ways out work.
TEST(CrashStates, ASwitchMovingAFileIntoItsFolderSpelledInAnotherCaseCutAnywhereIsReportedOrDone) {
    const std::string r = content("r", 1800), edited = content("edited", 1900);
    const std::vector<Step> base = {
        {"create", {"create"}, {{"readme.txt", content("readme", 500)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "docs", kCaseId}, {}},
        {"stage", {"stage"}, {{"deep/a/b/r.txt", r}, {"z.txt", content("z", 300)}}},
        {"commit", {"commit", "a deep folder"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"merge", {"merge", "docs"}, {}},
        {"stage", {"stage"}, {{"deep/a/b/r.txt", edited}}},
        {"commit", {"commit", "edited here"}, {}},
        {"switch", {"switch", "docs"}, {}},
        {"stage", {"stage-case"}, {{"deep/a/b/r.txt", ""}, {"Deep/a/b/r.txt", r}}},
        {"commit", {"commit", "the folder renamed in case"}, {}},
    };
    // And in each switch, the disk a kill leaves once the file's temporary is written under the
    // target's spelling, and once it has taken the file's place, holding the old bytes: the way
    // back names that file under the other spelling.
    sweep_calls("switch into a folder spelled in another case", base,
                {{"switch", {"switch", "main"}, {}}, {"switch back", {"switch", "docs"}, {}}}, 2, {}, {},
                [](const Recording& r) {
                    const auto temporary = [](const Op& op) {
                        return (op.kind == Kind::write || op.kind == Kind::exchange) &&
                               op.path.ends_with("/r.txt.~dravtemp");
                    };
                    std::vector<std::size_t> ops = r.operations_of("switch", temporary);
                    for (const std::size_t op : r.operations_of("switch back", temporary)) ops.push_back(op);
                    return ops;
                });
}

// A folder of the user's holding no file, named in another letter case than a folder the other
// branch writes, takes the written spelling by a rename before the first write into it: a switch
// and a merge doing so, and a switch writing a file in the folder's place, cut anywhere, are
// reported or done and leave the user's folder in one spelling or the other. And the abort of a
// merge stopped at a conflict after the user edited a file the merge wrote (which refuses it)
// and one it left alone (which it keeps): cut anywhere, the tree is the merged one with the
// merge still reported, or this side's, the user's edit in it either way.
TEST(CrashStates, AnEmptyFolderRespelledOrAnAbortKeepingTheUsersEditCutAnywhereIsReportedOrDone) {
    const std::string x = content("x", 1100), y = content("y", 700), f = content("f", 1300), theirs = content("theirs", 1400);
    const std::vector<Step> made = {
        {"create", {"create"}, {{"a.txt", content("a", 500)}, {"k/f.txt", f}, {"g.txt", content("g", 600)}, {"c.txt", kClash}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "feature", kFeatureId}, {}},
        {"stage", {"stage"},
         {{"Src/x.txt", x}, {"Src/lib/y.txt", y}, {"k/f.txt", theirs}, {"n", content("n", 900)},
          {"c.txt", with_line(kClash, 3, "theirs")}}},
        {"commit", {"commit", "a folder Src"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"m.txt", content("m", 800)}}},
        {"commit", {"commit", "main's own"}, {}},
    };
    // The merge stops at its conflict in c.txt, having written the rest.
    std::vector<Step> merged = made;
    merged.push_back({"stage", {"stage"}, {{"c.txt", with_line(kClash, 3, "mine")}}});
    merged.push_back({"commit", {"commit", "the same line edited here"}, {}});
    merged.push_back({"merge", {"merge", "feature"}, {}});
    // Theirs renames a file and the folder above where mine moves it in case; mine moves the file
    // into that folder and makes a folder of its old name. The merge stops at the file renamed
    // two ways, writing the folder's new spelling over mine's move. Cut before its writes are
    // all durable, the merge is finished (or undone) from what is stored, where mine's side of
    // the conflict is that folder: it has no text to merge with theirs.
    const std::string u = content("u", 700), moved = content("moved", 900);
    const std::vector<Step> renamed_two_ways = {
        {"create", {"create"}, {{"util.h", u}, {"notes/n.txt", content("n", 400)}, {"g.txt", content("g", 600)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "feature", kFeatureId}, {}},
        {"stage", {"stage-case"},
         {{"util.h", ""}, {"Util.h", u}, {"notes/", ""}, {"Notes/n.txt", content("n", 400)}}},
        {"commit", {"commit", "renamed in case"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"move", {"move", "util.h", "notes/D2/r.txt"}, {{"util.h", ""}, {"notes/D2/r.txt", u}}},
        {"stage", {"stage"}, {{"notes/D2/r.txt", moved}, {"util.h/data.bin", content("d", 300)}}},
        {"commit", {"commit", "moved into the folder"}, {}},
    };
    // Theirs deletes a file and moves another into its name spelled in another case; mine edits
    // the file. The merge stops at one conflict of the name under theirs' spelling, moving the
    // file in away from its old place: cut anywhere, nothing of the two spellings is left beside
    // the other once the merge is finished or undone. Cut after it renamed mine's file to theirs'
    // spelling, finishing it meets that rename made already.
    const std::string im = content("im", 800), od = content("od", 600);
    const std::vector<Step> replaced_in_case = {
        {"create", {"create"}, {{"n d/image.bin", im}, {"od/y", od}, {"g.txt", content("g", 600)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "feature", kFeatureId}, {}},
        {"stage", {"stage"}, {{"n d/image.bin", ""}}},
        {"commit", {"commit", "deleted"}, {}},
        {"move", {"move", "od/y", "n d/Image.bin"}, {{"od/y", ""}, {"n d/Image.bin", od}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "moved into its name in another case"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"n d/image.bin", content("mine", 500)}}},
        {"commit", {"commit", "edited here"}, {}},
    };
    // Theirs deletes a folder and makes it anew with a new file in the name of one of its old
    // files spelled in another case; mine moves that file away with the move call and puts a
    // file in the folder's place. The merge stops at the move against theirs' deletion, with
    // mine's moved bytes at the new place, and at the file against theirs' new folder: cut
    // anywhere, finishing or undoing it leaves mine's moved bytes where a user can see them.
    const std::string data = content("data", 900), there = content("there", 700);
    const std::vector<Step> moved_and_made_anew = {
        {"create", {"create"}, {{"k/Data.bin", data}, {"k/leaf.md", content("l", 400)}, {"g.txt", content("g", 600)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "feature", kFeatureId}, {}},
        {"stage", {"stage"}, {{"k/", ""}}},
        {"commit", {"commit", "folder deleted"}, {}},
        {"stage", {"stage"}, {{"k/data.bin", there}}},
        {"commit", {"commit", "folder made anew"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"move", {"move", "k/Data.bin", "Deep"}, {{"k/Data.bin", ""}, {"Deep", data}}},
        {"stage", {"stage"}, {{"k/", ""}}},
        {"stage", {"stage"}, {{"k", content("mine k", 300)}}},
        {"commit", {"commit", "moved away, a file in the folder's place"}, {}},
    };
    const struct {
        const char* name;
        std::vector<Step> base;
        std::vector<Step> cut;
        // The call whose cuts around its respelling of the folder (or of the file) are swept in
        // full: the first after the rename, the last before its first write of the tree, when it
        // has recorded what it is about to write (for the abort, the cuts where that record may
        // stand), and the first after it swaps a file in for the folder.
        const char* in_full;
    } cases[] = {
        {"a switch respelling an empty folder",
         made,
         {{"switch respelling an empty folder", {"switch", "feature"}, {{"src/lib/", "made"}}},
          {"switch back", {"switch", "main"}, {}}},
         "switch respelling an empty folder"},
        {"a switch writing a file where an empty folder in another case is",
         made,
         {{"switch writing a file over an empty folder", {"switch", "feature"}, {{"N/lib/", "made"}}}},
         "switch writing a file over an empty folder"},
        {"a merge respelling an empty folder",
         made,
         {{"merge respelling an empty folder", {"merge", "feature"}, {{"src/", "made"}}}},
         "merge respelling an empty folder"},
        {"a merge stopping at a file renamed two ways, the folder above it respelled",
         renamed_two_ways,
         {{"merge respelling the folder of a moved file", {"merge", "feature"}, {}}},
         "merge respelling the folder of a moved file"},
        {"a merge stopping at a file replaced in its name in another case",
         replaced_in_case,
         {{"merge replacing a file in its name in another case", {"merge", "feature"}, {}}},
         "merge replacing a file in its name in another case"},
        {"a merge stopping where a moved file's folder was made anew with its name in another case",
         moved_and_made_anew,
         {{"merge meeting a moved file's name made anew", {"merge", "feature"}, {}}},
         nullptr},
        {"an abort keeping the user's edit of a file the merge left alone",
         merged,
         {{"abort refused for the user's edits", {"abort"}, {{"k/f.txt", content("mine", 300)}, {"g.txt", content("mine", 200)}},
           false, {}, false, {}, true},
          {"abort keeping the user's edit", {"abort"}, {{"k/f.txt", theirs}}}},
         "abort keeping the user's edit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string label = c.in_full ? c.in_full : "";
        sweep_calls(c.name, c.base, c.cut, 2, [&label](const Recording& r) {
            if (label.empty()) return std::vector<std::size_t>();
            const auto respelling = [](const Op& op) {
                return op.kind == Kind::rename && (op.path.ends_with("/src") || op.path.ends_with("/N") ||
                                                   op.path.ends_with("/notes") || op.path.ends_with("/n d/image.bin"));
            };
            std::vector<std::size_t> cuts = r.cuts_before_tree_writes(label, respelling);
            for (const std::size_t cut : r.first_cuts_after(label, respelling)) cuts.push_back(cut);
            // And the first after the file n is swapped into the place of the folder.
            const auto swapped = [](const Op& op) { return op.kind == Kind::exchange && op.path2.ends_with("/n"); };
            for (const std::size_t cut : r.first_cuts_after(label, swapped)) cuts.push_back(cut);
            return cuts;
        });
        if (HasFatalFailure()) return;
    }
}

// The user's work beside calls that write around it, each cut anywhere. A branch moves two files
// of one folder into other folders with the move call (one into a folder that exists, one into a
// new one), emptying it but for an untracked file of the user's: the switch to it and back move
// the files, leaving the user's file where it was. And a merge stopped at a conflict after it
// merged one file cleanly and added a folder: the user's edits of both refuse the abort, and
// once they give the merge's bytes back the abort goes through, leaving the file the user made
// in the added folder. And the revert of a clean merge that added a folder, the user's file in
// it, once clean and once stopping at a file edited since and then given up. And a merge where
// the other side moved a file out of its folder and deleted the folder, while this side wrote a
// new file in the moved file's name in another case, which keeps the folder: it stops beside a
// file the user made in that folder, and is aborted. Cut anywhere, each call is reported or
// done, and the user's files keep their bytes.
TEST(CrashStates, MovesAcrossFoldersAndAnAbortBesideTheUsersFilesCutAnywhereKeepThem) {
    const std::string f = content("f", 1200), h = content("h", 900), notes = content("notes", 400);
    const std::vector<Step> moved = {
        {"create", {"create"}, {{"a/b/f", f}, {"a/b/h", h}, {"k/x.txt", content("x", 500)}, {"g.txt", content("g", 600)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "moves", kMoveId}, {}},
        {"move", {"move", "a/b/f", "k/moved"}, {{"a/b/f", ""}, {"k/moved", f}}},
        {"move", {"move", "a/b/h", "n/new/moved"}, {{"a/b/h", ""}, {"n/new/moved", h}}},
        {"commit", {"commit", "moved across folders"}, {}},
        {"switch", {"switch", "main"}, {}},
    };
    const std::string m = content("m", 1500), theirs = content("theirs", 1600), t = content("t", 700);
    const std::vector<Step> merged = {
        {"create", {"create"}, {{"c.txt", kClash}, {"m.txt", m}, {"g.txt", content("g", 600)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "feature", kFeatureId}, {}},
        {"stage", {"stage"},
         {{"c.txt", with_line(kClash, 3, "theirs")}, {"m.txt", theirs}, {"new/t.txt", t}, {"new/deep/u.txt", content("u", 800)}}},
        {"commit", {"commit", "a file edited, a folder added"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"c.txt", with_line(kClash, 3, "mine")}}},
        {"commit", {"commit", "the same line edited here"}, {}},
        {"merge", {"merge", "feature"}, {}},
    };
    // A clean merge committed, which added a folder; the revert of it takes the folder away
    // beside a file the user made in it, and an edit of theirs to a file neither side changed.
    std::vector<Step> merged_in = two_branches(false);
    merged_in.push_back({"merge", {"merge", "feature"}, {}});
    // Then a file the merge brought edited anew here: the revert of the merge stops at it, and
    // is given up, beside a file the user made in the folder the merge added.
    std::vector<Step> edited_after = merged_in;
    edited_after.push_back({"stage", {"stage"}, {{"d1/f1.txt", content("after the merge", 1700)}}});
    edited_after.push_back({"commit", {"commit", "edited after the merge"}, {}});
    // The branch merged in moves a file out of its folder and deletes the folder; here the file is
    // deleted and a new one written in its name in another case, which keeps the folder. The
    // merge stops at the move against the deletion, beside a file the user made in that folder.
    const std::string inner = content("inner", 1100);
    const std::vector<Step> left = {
        {"create", {"create"}, {{"u/inner.txt", inner}, {"k.txt", content("k", 600)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "feature", kFeatureId}, {}},
        {"move", {"move", "u/inner.txt", "inner.txt moved"}, {{"u/inner.txt", ""}, {"inner.txt moved", inner}}},
        {"stage", {"stage"}, {{"u/", ""}}},
        {"commit", {"commit", "moved out of its folder, the folder deleted"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"u/inner.txt", ""}}},
        {"commit", {"commit", "deleted"}, {}},
        {"stage", {"stage"}, {{"u/Inner.txt", content("anew", 900)}}},
        {"commit", {"commit", "written anew in another case"}, {}},
    };
    const struct {
        const char* name;
        std::vector<Step> base;
        std::vector<Step> cut;
    } cases[] = {
        {"a revert of a merge beside the user's files",
         merged_in,
         {{"revert of a merge", {"revert", "main@latest"}, {{"new/mine.txt", notes}, {"d0/f0.txt", content("the user's", 500)}},
           false, {}, false, {}, false, {"new/mine.txt", "d0/f0.txt"}}}},
        {"a revert of a merge stopping at a conflict, given up beside the user's file",
         edited_after,
         {{"revert of a merge stopping at a conflict", {"revert", "main@latest~"}, {{"new/mine.txt", notes}}, false, {}, false,
           {}, false, {"new/mine.txt"}},
          {"revert given up", {"revert-abort"}, {}, false, {}, false, {}, false, {"new/mine.txt"}}}},
        {"a switch moving files out of a folder holding the user's file, and back",
         moved,
         {{"switch moving files across folders", {"switch", "moves"}, {{"a/b/notes.txt", notes}}, false, {}, false, {}, false,
           {"a/b/notes.txt"}},
          {"switch moving them back", {"switch", "main"}, {}, false, {}, false, {}, false, {"a/b/notes.txt"}}}},
        {"an abort refused for the user's edits of what the merge wrote, then made",
         merged,
         {{"abort refused for the user's edits", {"abort"},
           {{"m.txt", content("mine", 300)}, {"new/t.txt", content("mine", 200)}, {"new/mine.txt", notes}}, false, {}, false, {},
           true},
          {"abort beside the user's file", {"abort"}, {{"m.txt", theirs}, {"new/t.txt", t}}, false, {}, false, {}, false,
           {"new/mine.txt"}}}},
        {"a merge stopping at a file moved out of a folder deleted there, and its abort, beside the user's file",
         left,
         {{"merge beside a file of the user's in a folder deleted there", {"merge", "feature"}, {{"u/notes.txt", notes}},
           false, {}, false, {}, false, {"u/notes.txt"}},
          {"abort beside the user's file in the kept folder", {"abort"}, {}, false, {}, false, {}, false, {"u/notes.txt"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sweep_calls(c.name, c.base, c.cut);
        if (HasFatalFailure()) return;
    }
}

// A revert of a revision that moved a file across folders moves it back. The user's edit of
// that file refuses it, and so does one of a file it writes, each leaving the edit as it was;
// once those are given back it goes through beside the user's edit of a file it leaves alone
// and their new file in the folder the move made: once clean, once stopping at a file edited
// since. Cut anywhere, and the user editing that file again before the way out, each way out
// named works and keeps the user's bytes, which neither the revert's revision nor a commit
// finishing it without a stage takes.
TEST(CrashStates, ARevertMovingAFileBackBesideTheUsersEditsCutAnywhereKeepsThemOutOfItsRevision) {
    const std::string m = content("m", 1400), w = content("w", 600), w2 = content("w2", 650), g = content("g", 500);
    const std::vector<Step> moved = {
        {"create", {"create"}, {{"a/m.txt", m}, {"w.txt", w}, {"g.txt", g}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"move", {"move", "a/m.txt", "b/m.txt"}, {{"a/m.txt", ""}, {"b/m.txt", m}}},
        {"stage", {"stage"}, {{"w.txt", w2}}},
        {"commit", {"commit", "moved across folders, a file edited"}, {}},
    };
    // The file the revert writes back edited again since: the revert stops at it.
    const std::string w3 = content("w3", 700);
    std::vector<Step> edited_since = moved;
    edited_since.push_back({"stage", {"stage"}, {{"w.txt", w3}}});
    edited_since.push_back({"commit", {"commit", "edited since"}, {}});
    const struct {
        const char* name;
        std::vector<Step> base;
        const char* revision;
        std::string written;  // what the working copy's revision holds in the file the revert writes
    } cases[] = {
        {"a revert moving a file back beside the user's edits", moved, "main@latest", w2},
        {"a revert moving a file back and stopping at a conflict beside the user's edits", edited_since, "main@latest~", w3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sweep_calls(c.name, c.base,
                    {{"revert refused for the user's edit of the file it moves back", {"revert", c.revision},
                      {{"b/m.txt", content("mine", 900)}}, false, {}, false, {}, true},
                     {"revert refused for the user's edit of a file it writes", {"revert", c.revision},
                      {{"b/m.txt", m}, {"w.txt", content("mine w", 300)}}, false, {}, false, {}, true},
                     {"revert moving a file back beside the user's edits", {"revert", c.revision},
                      {{"w.txt", c.written},
                       {"g.txt", content("mine g", 400)}, {"b/new.txt", content("new", 300)}},
                      false, {}, false, {}, false, {"g.txt", "b/new.txt"}, {{"g.txt", content("after the cut", 450)}}}});
        if (HasFatalFailure()) return;
    }
}

// The user's edits and new files beside calls that write other paths: a reset of one file while
// the user edited another, a resolve of a conflict while the user edited a file the merge left
// alone, a side taken for the conflict, its restart and the merge's abort beside such edits (one
// staged during the merge, and a new file staged and unstaged again, which refused the abort
// while staged), and a switch to a branch that deletes a folder holding the user's new files,
// and back.
// Cut anywhere, and the user editing one of those files again before the way out, the files
// keep the user's bytes, each way out named works, and the next commit stores the tree as it
// stands.
TEST(CrashStates, AResetAResolveAndASwitchBesideTheUsersEditsCutAnywhereKeepThem) {
    const std::string a = content("a", 900), b = content("b", 1100), g = content("g", 500), n = content("n", 300);
    const std::string after = content("after the cut", 450), notes = content("notes", 400);
    const std::vector<Step> committed = {
        {"create", {"create"}, {{"d/a.txt", a}, {"d/b.txt", b}, {"g.txt", g}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
    };
    const std::vector<Step> clashing = {
        {"create", {"create"}, {{"c.txt", kClash}, {"g.txt", g}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "other", kMoveId}, {}},
        {"stage", {"stage"}, {{"c.txt", with_line(kClash, 3, "theirs")}}},
        {"commit", {"commit", "a line edited"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"c.txt", with_line(kClash, 3, "mine")}}},
        {"commit", {"commit", "the same line edited here"}, {}},
    };
    // The merge stopped there, and the user's edit of a file it left alone staged.
    std::vector<Step> stopped_staging_g = clashing;
    stopped_staging_g.push_back({"merge stopping at a conflict", {"merge", "other"}, {}});
    stopped_staging_g.push_back({"the user's edit staged", {"stage", "g.txt"}, {{"g.txt", content("mine g", 400)}}});
    // Or this side taken for the conflict, which the restart lays out again.
    std::vector<Step> mine_taken = clashing;
    mine_taken.push_back({"merge stopping at a conflict", {"merge", "other"}, {}});
    mine_taken.push_back({"this side taken", {"resolve-mine", "c.txt"}, {}});
    // Or a new file of the user's staged during the merge, which refuses the abort until they
    // unstage it; and their edit staged.
    std::vector<Step> refused_then_unstaged = stopped_staging_g;
    refused_then_unstaged.push_back({"the user's new file staged", {"stage", "staged/s.txt"}, {{"staged/s.txt", content("staged", 350)}}});
    Step refused = {"abort refused for the user's staged file", {"abort"}, {}};
    refused.refused = true;
    refused_then_unstaged.push_back(refused);
    refused_then_unstaged.push_back({"the user's new file unstaged", {"unstage", "staged/s.txt"}, {}});
    const std::vector<Step> folder_deleted = {
        {"create", {"create"}, {{"x/t.txt", a}, {"x/deep/u.txt", b}, {"g.txt", g}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "other", kMoveId}, {}},
        {"stage", {"stage"}, {{"x/", ""}}},
        {"commit", {"commit", "a folder deleted"}, {}},
        {"switch", {"switch", "main"}, {}},
    };
    const struct {
        const char* name;
        std::vector<Step> base;
        std::vector<Step> cut;
    } cases[] = {
        {"a reset of a file beside the user's edits",
         committed,
         {{"reset of a file beside the user's edits", {"reset", "d/a.txt"},
           {{"d/a.txt", content("mine a", 700)}, {"d/b.txt", content("mine b", 800)}, {"new/n.txt", n}}, false, {}, false, {},
           false, {"d/b.txt", "new/n.txt"}, {{"d/b.txt", after}}}}},
        {"a resolve beside the user's edits",
         clashing,
         {{"merge stopping at a conflict", {"merge", "other"}, {}},
          {"resolve beside the user's edits", {"resolve", "c.txt"},
           {{"c.txt", content("settled", 800)}, {"g.txt", content("mine g", 400)}, {"new/n.txt", n}}, false, {}, false, {},
           false, {"g.txt", "new/n.txt"}, {{"g.txt", after}}}}},
        {"a side taken beside the user's edits, one of them staged",
         stopped_staging_g,
         {{"the other side taken beside the user's edits", {"resolve-theirs", "c.txt"}, {{"new/n.txt", n}}, false, {}, false,
           {}, false, {"g.txt", "new/n.txt"}, {{"g.txt", after}}}}},
        {"a restart beside the user's edits",
         mine_taken,
         {{"restart beside the user's edits", {"restart", "c.txt"}, {{"g.txt", content("mine g", 400)}, {"new/n.txt", n}},
           false, {}, false, {}, false, {"g.txt", "new/n.txt"}, {{"g.txt", after}}}}},
        {"an abort beside the user's edits, one of them staged, and a new file they staged and unstaged",
         refused_then_unstaged,
         {{"abort beside the user's edits", {"abort"}, {{"new/n.txt", n}}, false, {}, false, {}, false,
           {"g.txt", "new/n.txt", "staged/s.txt"}, {{"g.txt", after}}}}},
        {"a switch to a branch deleting a folder holding the user's files, and back",
         folder_deleted,
         {{"switch deleting a folder holding the user's files", {"switch", "other"},
           {{"x/mine.txt", notes}, {"x/deep/new.txt", n}}, false, {}, false, {}, false, {"x/mine.txt", "x/deep/new.txt"},
           {{"x/mine.txt", after}}},
          {"switch back", {"switch", "main"}, {}, false, {}, false, {}, false, {"x/mine.txt", "x/deep/new.txt"},
           {{"x/mine.txt", after}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sweep_calls(c.name, c.base, c.cut);
        if (HasFatalFailure()) return;
    }
}

// A switch keeping the user's work where the user's own file stands at the place the target
// moves a file to, in a folder the target adds: the user's file stays as their edit of the
// target's, and the file leaves its earlier place. Cut anywhere, the switch is reported or
// done, the user's bytes stay, both ways out work (keeping the user's work as the switch did),
// and the next commit stores the tree as it stands.
TEST(CrashStates, ASwitchKeepingTheUsersFileWhereTheTargetMovesOneInCutAnywhereKeepsIt) {
    const std::string moved = content("moved", 2500), mine = content("mine", 800);
    const std::vector<Step> base = {
        {"create", {"create"}, {{"src/i.bin", moved}, {"src/s.txt", content("s", 600)}, {"a.txt", content("a", 500)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "moves", kMoveId}, {}},
        {"move", {"move", "src/i.bin", "n d/w.txt"}, {{"src/i.bin", ""}, {"n d/w.txt", moved}}},
        {"commit", {"commit", "moved into a new folder"}, {}},
        {"switch", {"switch", "main"}, {}},
    };
    sweep_calls("switch keeping the user's file at a move's new place", base,
                {{"switch keeping the user's file at a move's new place", {"switch-keep", "moves"}, {{"n d/w.txt", mine}},
                  false, {}, false, {}, false, {"n d/w.txt"}}});
}

// Folders a replacement cut short left under a file's temporary name (an empty folder swapped
// out of the file's place, as an earlier version swapped one before it found the folder in the
// way) give way to the file when a switch writes it; a file among them keeps them there.
TEST(CrashStates, FoldersLeftAtAFilesTemporaryNameGiveWayToTheFile) {
    const std::string n = content("n", 900);
    const std::vector<Step> base = {
        {"create", {"create"}, {{"a.txt", content("a", 500)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "feature", kFeatureId}, {}},
        {"stage", {"stage"}, {{"n", n}}},
        {"commit", {"commit", "a file n"}, {}},
        {"switch", {"switch", "main"}, {}},
    };
    const struct {
        const char* name;
        std::map<std::string, std::string> left;  // what stands at the temporary's name
        bool written;
    } cases[] = {
        {"empty folders", {{"n..~dravtemp/lib/", "made"}}, true},
        {"a folder holding a file", {{"n..~dravtemp/lib/kept.txt", content("kept", 300)}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drav_test::TempDir dir("crash-record");
        Recording made(dir.path() / "base");
        made.run(base);
        if (HasFatalFailure()) return;
        for (const auto& [path, bytes] : c.left) {
            if (path.back() == '/') fs::create_directories(made.root() / path);
            else spill(made.root() / path, bytes);
        }
        const CallRun run = run_child({made.root().string(), "switch", "feature"});
        EXPECT_EQ(run.returned && run.status == 0, c.written) << run.errors();
        const Tree tree = working_tree(made.root());
        EXPECT_EQ(tree.count("n") ? tree.at("n") : "(missing)", c.written ? n : "(missing)");
        EXPECT_EQ(fs::exists(made.root() / "n..~dravtemp"), !c.written);
        for (const auto& [path, bytes] : c.left) {
            if (path.back() != '/') {
                EXPECT_EQ(slurp(made.root() / path), bytes);
            }
        }
    }
}

TEST(CrashStates, ABranchCreateCutAnywhereKeepsTheWorkingCopyWorking) {
    sweep_calls("branch create", committed_tree(kTreeFiles, "t"), {{"branch", {"branch", "feature", kFeatureId}, {}}});
}

// The create makes the working tree's folder itself: the folder that holds it must name it
// durably, or a cut after the first commits can lose all of it.
TEST(CrashStates, ACreateThatMakesItsFolderKeepsItThroughTheFirstCommits) {
    drav_test::TempDir dir("crash-record");
    Recording recording(dir.path(), false);
    recording.run({{"create", {"create"}, {}},
                   {"stage", {"stage"}, {{"a.txt", content("a", 3000)}, {"d/b.txt", content("b", 5000)}}},
                   {"commit", {"commit", "one"}, {}},
                   {"stage", {"stage"}, {{"a.txt", content("a2", 3500)}}},
                   {"commit", {"commit", "two"}, {}}});
    if (HasFatalFailure()) return;
    sweep("create in a new folder", recording, 2);
}

// The working copy's calls with the test remote, each cut anywhere: a clone of an earlier
// revision of the remote's branch (into a folder it makes), the sync that brings it to the
// branch's latest beside the user's uncommitted edit and new file, and the push of a commit made
// after it on a new branch. A clone cut short is made again; after each cut the tree is the one status names
// (the user's work kept), every way out named works, and the next commit stores the tree.
// Swept whole, the case takes most of a test's time on a loaded machine, so it is swept in parts,
// each the cuts of some of its calls: each part makes the calls anew and checks, of the states
// the whole case chooses, those its calls hold.
struct RemoteCallsPart {
    const char* name;
    std::set<std::string> calls;
};

const std::vector<RemoteCallsPart> kRemoteCallsParts = {
    {"InTheClone", {"before any call", "clone"}},
    {"InTheSync", {"sync beside the user's work"}},
    {"InTheCommitAndThePushAfterIt", {"branch", "stage", "commit", "push"}},
};

void PrintTo(const RemoteCallsPart& part, std::ostream* out) { *out << part.name; }

class ACloneASyncAndAPushCutAnywhere : public ::testing::TestWithParam<RemoteCallsPart> {};

TEST_P(ACloneASyncAndAPushCutAnywhere, LeaveTheWorkingCopyWorking) {
    remote_fixture::Remote remote;
    const std::string identity = "u-alice";
    remote.sign_in(identity, "alice");
    const std::vector<std::string> acting = {"DRAV_CAMPAIGN_IDENTITY=" + identity};
    const std::string url = remote.url() + "/cut";
    drav_test::TempDir dir("crash-record");
    const fs::path origin = dir.path() / "origin";
    fs::create_directories(origin);
    const std::string o = origin.string();
    auto at_origin = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all = {o};
        all.insert(all.end(), args.begin(), args.end());
        const CallRun run = run_child(all, acting);
        return run.returned && run.status == 0 ? std::string() : args.front() + ": " + run.errors();
    };
    ASSERT_EQ(at_origin({"create", url}), "");
    for (std::size_t i = 0; i < 12; ++i) write_as_user(origin / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), content("one" + std::to_string(i), 700 + 31 * i));
    write_as_user(origin / "run.sh", content("run", 300));
    for (const auto& args : std::vector<std::vector<std::string>>{{"stage"}, {"commit", "one"}, {"push"}}) ASSERT_EQ(at_origin(args), "");
    // The branch's latest: files edited, one removed, one made executable, a folder added.
    for (std::size_t i = 0; i < 12; i += 2) write_as_user(origin / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), content("two" + std::to_string(i), 800 + 29 * i));
    fs::remove(origin / "d1" / "f1");
    write_as_user(origin / "run.sh", crash::executable(content("run", 300)));
    write_as_user(origin / "new" / "n.txt", content("n", 900));
    for (const auto& args : std::vector<std::vector<std::string>>{{"stage"}, {"commit", "two"}, {"push"}}) ASSERT_EQ(at_origin(args), "");

    // The copy acts as the user towards the remote in every call after the cut too: what it has
    // not fetched yet is the remote's to give.
    ::setenv("DRAV_CAMPAIGN_IDENTITY", identity.c_str(), 1);
    struct Offline {
        ~Offline() { ::unsetenv("DRAV_CAMPAIGN_IDENTITY"); }
    } offline_again;
    Recording recording(dir.path() / "cut", false);
    recording.run({
        {"clone", {"clone", url, "main@1"}, {}, false, acting},
        {"sync beside the user's work", {"sync"}, {{"d1/f7", content("mine", 400)}, {"mine.txt", content("mine", 300)}}, false,
         acting, false, {}, false, {"d1/f7", "mine.txt"}},
        // The push goes to a branch of its own: the remote's main stays where the sync found
        // it, for a sync made again after a cut in the sync.
        {"branch", {"branch", "feature", kFeatureId}, {}},
        {"stage", {"stage"}, {{"d2/f5", content("local", 500)}}},
        {"commit", {"commit", "local"}, {}},
        {"push", {"push"}, {}, false, acting},
    });
    if (HasFatalFailure()) return;
    // Every strict state of the moment the clone returned: with nothing pending kept, only what
    // the clone made durable is there, and its records must all be (a folder of the store named
    // by no synced parent takes the working copy's anchors with it).
    const std::vector<std::size_t> cuts = recording.replay().cut_points(recording.journal_size());
    const auto returned = std::lower_bound(cuts.begin(), cuts.end(), recording.created_at());
    ASSERT_NE(returned, cuts.end());
    std::set<std::size_t> in_full = {*returned};
    // And every strict state of the moments the sync's records land once its tree is written: the
    // branch's latest is in other buckets of the store than the anchors that stand on it, and an
    // anchor landed alone would stand on a revision the branch's history lacks.
    const std::vector<std::size_t> recorded = recording.cuts_after_records_land("sync beside the user's work");
    ASSERT_FALSE(recorded.empty());
    in_full.insert(recorded.begin(), recorded.end());
    // So do the last of the clone's, where its anchors land beside the branch's latest: an anchor
    // landed before it stands on a revision the branch's history lacks, in a folder the clone
    // made again refuses. (Its earlier ones, where the fetched revisions land, take the case past
    // a test's time in full; DRAV_CRASH_STATES=all tries every state of each.)
    const std::vector<std::size_t> cloned = recording.cuts_after_records_land("clone");
    ASSERT_FALSE(cloned.empty());
    in_full.insert(cloned.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(cloned.size(), 4)), cloned.end());
    // The parts together sweep every call: a call added to the case and left out of them would
    // go unswept.
    for (const std::size_t cut : cuts) {
        const std::string label = recording.label_at(cut);
        ASSERT_TRUE(std::any_of(kRemoteCallsParts.begin(), kRemoteCallsParts.end(),
                                [&](const RemoteCallsPart& part) { return part.calls.count(label) > 0; }))
            << "no part sweeps the cuts in " << label;
    }
    sweep(std::string("a clone, a sync and a push, ") + GetParam().name, recording, 4, in_full, {}, {}, {}, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(CrashStates, ACloneASyncAndAPushCutAnywhere, ::testing::ValuesIn(kRemoteCallsParts),
                         [](const ::testing::TestParamInfo<RemoteCallsPart>& info) { return std::string(info.param.name); });

// A merge whose working-tree writes fail on an I/O error (not a kill) at each of its file
// operations in the tree in turn (all of them with DRAV_CRASH_STATES set, a few spread over the
// call otherwise): the commit that follows is refused, or stores exactly the merge; merging the
// branch again leaves the merged tree, and aborting leaves the tree as it was before the merge.
TEST(CrashStates, AMergeFailingAtAnyFileOperationIsNeverCommittedAsAnotherMerge) {
    drav_test::TempDir dir("crash-merge-eio");
    Recording base(dir.path() / "base");
    base.run(two_branches(false));
    if (HasFatalFailure()) return;
    const Tree before = working_tree(base.root());

    Recording whole(dir.path() / "whole");
    whole.adopt(base.root());
    whole.run({{"merge", {"merge", "feature"}, {}}});
    if (HasFatalFailure()) return;
    const Tree merged = working_tree(whole.root());
    const std::vector<std::size_t> in_tree = whole.tree_operations_of_last_call();
    ASSERT_FALSE(in_tree.empty());
    const std::size_t points = in_tree.size();

    const char* asked = std::getenv("DRAV_CRASH_STATES");
    const std::size_t limit = asked ? SIZE_MAX : 8;
    int failed = 0, committed_wrong = 0, wedged = 0, wrong_way_out = 0, unnamed = 0;
    std::vector<std::string> findings;
    for (std::size_t n = 1; n <= points; ++n) {
        if (points > limit && (n * limit) / points == ((n - 1) * limit) / points) continue;
        const std::size_t at = in_tree[n - 1];
        const fs::path round = dir.path() / ("fault-" + std::to_string(at));
        Recording faulted(round);
        faulted.adopt(base.root());
        faulted.run({{"merge", {"merge", "feature"}, {}, false, {"DRAV_CRASH_FAIL_AT=" + std::to_string(at)}, true}});
        if (HasFatalFailure()) return;
        const CallRun& run = faulted.last();
        const std::vector<std::string> met = run.of("fault");
        const std::string where = "I/O error at operation " + std::to_string(at) + " (" + std::to_string(n) + " of " +
                                  std::to_string(points) + " in the working tree" +
                                  (met.empty() ? std::string() : ", " + met.front()) + ")";
        const fs::path root = faulted.root();
        if (run.returned && run.status == 0) {
            if (working_tree(root) != merged) findings.push_back(where + ": the merge succeeded with another tree");
            continue;
        }
        ++failed;
        // The error names the path the fault met (a temporary by the file it stands for).
        if (!met.empty()) {
            std::string path = met.front().substr(met.front().find(' ') + 1);
            if (path.rfind("repo/", 0) == 0) path = path.substr(5);
            if (const std::size_t temporary = path.find(".~dravtemp"); temporary != std::string::npos) path.resize(temporary);
            if (run.errors().find(path) == std::string::npos) {
                ++unnamed;
                findings.push_back(where + ": the error does not name " + path + ": " + run.errors());
            }
        }
        // Each way out on a copy of what the failed merge left.
        const fs::path copy = round / "copy";
        crash::copy_state(root, copy);
        const CallRun commit = run_child({root.string(), "commit", "the merge"});
        if (commit.returned && commit.status == 0 && working_tree(root) != merged) {
            ++committed_wrong;
            findings.push_back(where + ": the merge failed (" + run.errors() + "), and a commit stored another tree");
        }
        if (!commit.returned || commit.status != 0) {
            const CallRun again = run_child({root.string(), "merge", "feature"});
            if (!again.returned || again.status != 0) {
                ++wedged;
                findings.push_back(where + ": merging again failed: " + again.errors());
            } else if (working_tree(root) != merged) {
                ++wrong_way_out;
                findings.push_back(where + ": merging again left another tree than the merge");
            }
        }
        const CallRun abort = run_child({copy.string(), "abort"});
        const CallRun after = run_child({copy.string(), "commit", "after the abort"});
        const bool none_in_progress = abort.errors().find("No merge is in progress") != std::string::npos;
        if ((!abort.returned || abort.status != 0) && !(none_in_progress && working_tree(copy) == before)) {
            ++wedged;
            findings.push_back(where + ": the abort failed: " + abort.errors());
        } else if (working_tree(copy) != before) {
            ++wrong_way_out;
            findings.push_back(where + ": the abort left another tree than the one before the merge");
        } else if (after.returned && after.status == 0) {
            findings.push_back(where + ": a commit after the abort stored something");
            ++wrong_way_out;
        }
        std::error_code ignored;
        fs::remove_all(round, ignored);
    }
    std::printf("merge under an I/O error: %zu operations in the working tree, %d failed, %d not naming the path, %d "
                "committed as another merge, %d wedged, %d ways out leaving another tree\n",
                points, failed, unnamed, committed_wrong, wedged, wrong_way_out);
    for (const std::string& f : findings) std::printf("  finding: %s\n", f.c_str());
    EXPECT_GT(failed, 0);
    EXPECT_TRUE(findings.empty());
}

// A switch whose record cannot be taken away once it has landed: the disk fails, and stays
// failing for the rest of the process, at the store files that hold the switch's record, from
// each time the switch writes them after it wrote the tree (its landing, then the record's
// removal). The process ends with the call, as a one-call tool's does, so nothing of it writes
// the record's removal later. A switch that reports success leaves nothing interrupted for the
// next process, nor once a commit has moved the anchors the record named; one that fails is
// reported interrupted only as its error said, and switching again finishes it.
TEST(CrashStates, ASwitchWhoseRecordCannotBeRemovedIsDoneForTheNextCalls) {
    drav_test::TempDir dir("crash-eio-record");
    Recording base(dir.path() / "base");
    base.run(two_branches(false));
    if (HasFatalFailure()) return;
    Recording counting(dir.path() / "count");
    counting.adopt(base.root());
    counting.run({{"switch", {"switch", "feature"}, {}}});
    if (HasFatalFailure()) return;

    // The switch stores its landing record with the anchors in one flush once the tree is
    // written, and then its removal in the next: the record's store group is one that the
    // switch writes more than once after the tree (the anchors' groups too, when a later key of
    // the call lands in one of them). A key lands in the same group in every copy of the
    // repository, and one group's writes follow one another in the same order in every run, so
    // the Nth operation on a group's files is the same one each time.
    const std::vector<Op> ops = crash::read_journal((dir.path() / "count" / "journal").string());
    const std::string stores = "repo/.drav/mutable/index/";
    struct Group {
        std::size_t operations = 0;
        std::vector<std::size_t> creates, renames;  // after the tree, by their number on the group
    };
    std::map<std::string, Group> groups;
    bool tree_written = false;
    for (const Op& op : ops) {
        if (op.kind == Kind::call || op.settled) continue;
        if (op.path.compare(0, 5, "repo/") == 0 && op.path.compare(0, 10, "repo/.drav") != 0) tree_written = true;
        if (op.path.compare(0, stores.size(), stores) != 0) continue;
        const std::size_t slash = op.path.find('/', stores.size());
        if (slash == std::string::npos) continue;  // a group's folder itself
        Group& group = groups[op.path.substr(0, slash + 1)];
        ++group.operations;
        if (!tree_written) continue;
        if (op.kind == Kind::create) group.creates.push_back(group.operations);
        if (op.kind == Kind::rename) group.renames.push_back(group.operations);
    }
    // From its landing's first write (the switch then fails), and from its removal's first write
    // and its removal's rename (the switch has landed).
    std::vector<std::pair<std::string, std::size_t>> starts;
    for (const auto& [name, group] : groups) {
        if (group.creates.size() < 2 || group.renames.empty()) continue;
        starts.emplace_back(name, group.creates.front());
        starts.emplace_back(name, group.creates.back());
        starts.emplace_back(name, group.renames.back());
    }
    ASSERT_FALSE(starts.empty()) << "the switch wrote no store group twice after the tree";

    std::vector<std::string> findings;
    int succeeded = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const auto& [group, from] = starts[i];
        const fs::path round = dir.path() / ("fault-" + std::to_string(i));
        Recording faulted(round);
        faulted.adopt(base.root());
        faulted.run({{"switch", {"switch", "feature"}, {}, false,
                      {"DRAV_CRASH_FAIL_ON=" + group, "DRAV_CRASH_FAIL_NTH=" + std::to_string(from) + "+"}, true}});
        if (HasFatalFailure()) return;
        const CallRun& run = faulted.last();
        const std::vector<std::string> met = run.of("fault");
        const std::string where = "I/O errors on " + group + " from its operation " + std::to_string(from) +
                                  (met.empty() ? std::string() : " (" + met.front() + ")");
        const std::string r = faulted.root().string();
        const CallRun status = run_child({r, "status"});
        const bool interrupted = !status.of("interrupted").empty();
        if (run.returned && run.status == 0) {
            ++succeeded;
            if (interrupted) findings.push_back(where + ": the switch succeeded, yet the next status reports it interrupted");
        } else {
            if (interrupted && run.errors().find("switch to it again") == std::string::npos) {
                findings.push_back(where + ": the switch failed (" + run.errors() + ") and is reported interrupted, "
                                   "which its error did not say");
            }
            // What the error says the tree holds is what status then says of it.
            const std::vector<std::string> warned = status.of("warning");
            if (interrupted && !warned.empty() && run.errors().find(warned.front()) == std::string::npos) {
                findings.push_back(where + ": the switch failed (" + run.errors() + "), and status tells the tree "
                                   "otherwise: " + warned.front());
            }
            const CallRun again = run_child({r, "switch", "feature"});
            if (!again.returned || again.status != 0) findings.push_back(where + ": the switch made again: " + again.errors());
        }
        spill(faulted.root() / "after.txt", content("after", 500));
        const CallRun staged = run_child({r, "stage"});
        const CallRun committed = run_child({r, "commit", "after the switch"});
        const CallRun after = run_child({r, "status"});
        if (!committed.returned || committed.status != 0 || committed.of("revision").empty()) {
            findings.push_back(where + ": a commit on the branch switched to: " + staged.errors() + " " +
                               committed.errors());
        } else if (!after.of("interrupted").empty()) {
            findings.push_back(where + ": after a commit on the branch switched to, status reports the switch interrupted");
        }
        std::error_code ignored;
        fs::remove_all(round, ignored);
    }
    std::printf("switch with its record's store failing: %zu starting points, %d succeeded\n", starts.size(), succeeded);
    for (const std::string& f : findings) std::printf("  finding: %s\n", f.c_str());
    EXPECT_GT(succeeded, 0);
    EXPECT_TRUE(findings.empty());
}

// A merge where the other side moved a folder away, with its file, below a folder whose name a
// file of this side takes in another case, then made a new folder in the old one's name in
// another case with a file of the moved file's name in another case, and this side edited that
// file: the moved folder waits in the conflict at this side's file, and this side's edit, in
// conflict with the other side's new file, is renamed into the new folder's spelling, the old
// folder removed once it has emptied; a file the user keeps in it joins the new folder under its
// spelling, as a rename in case carries it along, and the abort gives it back in this side's
// spelling with the folder. Each merge is cut anywhere, and so is each way on from it: settled as
// it stands after an abort, the merge made again and restarted for its conflicts, then committed;
// and this side's or the other side's version taken for the whole working copy, then committed.
// Every cut is reported or done, the abort gives this side's edit back with its bytes under its
// own spelling, and the user's file is kept with its bytes under one spelling, its folder in one.
TEST(CrashStates, AMergeRespellingAnEditedFileIntoAFolderMadeAnewInAnotherCaseCutAnywhereIsAbortedOrSettled) {
    const std::string text = content("text", 1400), here = with_line(text, 3, "here"), there = content("there", 700);
    const std::string g = content("g", 400), src = content("src", 500), user = content("user", 600);
    const std::vector<Step> base = {
        {"create", {"create"}, {{"Docs/x", text}, {"g", g}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "other", kMoveId}, {}},
        {"move", {"move", "Docs", "Src/m"}, {{"Docs/x", ""}, {"Src/m/x", text}}},
        {"commit", {"commit", "the folder moved away"}, {}},
        {"stage", {"stage"}, {{"docs/X", there}}},
        {"commit", {"commit", "a new folder in the old one's name in another case"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"Docs/x", here}, {"src", src}}},
        {"commit", {"commit", "the file edited, a file in the moved folder's name"}, {}},
    };
    const std::vector<std::string> conflicted = {"docs/x", "src"};
    const struct {
        const char* name;
        std::map<std::string, std::string> users;  // the user's own files, made before the merge
    } shapes[] = {
        {"the old folder emptied", {}},
        {"the old folder holding a file of the user's", {{"Docs/u.txt", user}}},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::vector<std::string> resolve = {"resolve"}, restart = {"restart"};
        resolve.insert(resolve.end(), conflicted.begin(), conflicted.end());
        restart.insert(restart.end(), conflicted.begin(), conflicted.end());
        Step merge = {"merge respelling the edited file", {"merge", "other"}, shape.users};
        merge.users_follow_case = true;
        const struct {
            const char* name;
            std::vector<Step> calls;
        } ways[] = {
            {"settled as it stands",
             {merge,
              {"abort", {"abort"}, {}},
              {"merge made again", {"merge", "other"}, {}},
              {"merge restarted for the conflicts", restart, {}},
              {"resolve", resolve, {{"docs/x", content("settled", 800)}}},
              {"commit of the settled conflicts", {"commit", "settled"}, {}}}},
            {"this side taken for the whole working copy",
             {merge, {"resolve with this side", {"resolve-mine"}, {}}, {"commit of this side", {"commit", "mine"}, {}}}},
            {"the other side taken for the whole working copy",
             {merge, {"resolve with the other side", {"resolve-theirs"}, {}}, {"commit of the other side", {"commit", "theirs"}, {}}}},
        };
        for (auto way : ways) {
            SCOPED_TRACE(way.name);
            // The user's file goes into the commit by their stage (a commit takes only what is
            // staged): a plain one, since the merge left the file's folder in one spelling.
            if (!shape.users.empty())
                way.calls.insert(way.calls.end() - 1, {"stage of the user's file", {"stage"}, {}});
            sweep_calls(std::string("a merge respelling an edited file into a folder made anew, ") + shape.name + ", " +
                            way.name,
                        base, way.calls, 2,
                        // Every strict state of the first cuts after each merge renames this
                        // side's file into the new folder's spelling, gives the user's file its
                        // name there and takes the old folder away, where the abort and the merge
                        // made again meet either file under either spelling, and where a
                        // resolve's removal of the side files may have reached the disk.
                        [](const Recording& r) {
                            const auto respelling = [](const Op& op) {
                                const bool renamed = op.kind == Kind::rename && op.path.ends_with("/Docs/x") &&
                                                     op.path2.ends_with("/docs/x");
                                const bool joined = op.kind == Kind::link && op.path2.ends_with("/docs/u.txt");
                                return renamed || joined || (op.kind == Kind::unlink && op.path.ends_with("/Docs"));
                            };
                            std::vector<std::size_t> cuts;
                            for (const char* label : {"merge respelling the edited file", "merge made again",
                                                      "merge restarted for the conflicts"}) {
                                for (const std::size_t cut : r.first_cuts_after(label, respelling, 3))
                                    cuts.push_back(cut);
                            }
                            for (const char* label :
                                 {"resolve", "resolve with this side", "resolve with the other side"}) {
                                for (const std::size_t cut : r.cuts_after_side_files_go(label))
                                    cuts.push_back(cut);
                            }
                            return cuts;
                        },
                        {},
                        // And the disk as a merge killed right after the rename, or right after
                        // the old folder's removal, or right after it gave the user's file its name
                        // in the new folder, the old name still standing, leaves it; and as the
                        // user's stage leaves it killed right after it stored the state that stages
                        // the file, before it returned.
                        [](const Recording& r) {
                            std::vector<std::size_t> ops = r.operations_of("merge respelling the edited file", [](const Op& op) {
                                return (op.kind == Kind::rename && op.path.ends_with("/Docs/x")) ||
                                       (op.kind == Kind::unlink && op.path.ends_with("/Docs")) ||
                                       (op.kind == Kind::link && op.path2.ends_with("/docs/u.txt"));
                            });
                            for (const std::size_t op : r.operations_of("stage of the user's file", [](const Op& op) {
                                     return op.kind == Kind::rename && op.path2.find("/.drav/mutable/index/") != std::string::npos;
                                 }))
                                ops.push_back(op);
                            return ops;
                        });
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace

// A merge that takes the other side's renaming of a folder in letter case, with a conflict
// elsewhere; the user then removes a file the renaming carried and aborts, which writes that file
// back under this side's spelling. The merge and the abort are each cut anywhere: every cut is
// reported or done, and the ways on give this side's tree back.
TEST(CrashStates, AnAbortGivingBackAFileOfAFolderTheMergeRespelledCutAnywhereIsReportedOrDone) {
    const std::string a = content("a", 1200), c = content("c", 600);
    const std::vector<Step> base = {
        {"create", {"create"}, {{"Docs/a.txt", a}, {"c", c}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "other", kFeatureId}, {}},
        {"stage", {"stage-case"}, {{"Docs/a.txt", ""}, {"docs/a.txt", a}, {"c", with_line(c, 2, "theirs")}}},
        {"commit", {"commit", "the folder respelled"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage"}, {{"c", with_line(c, 2, "mine")}}},
        {"commit", {"commit", "c edited"}, {}},
    };
    sweep_calls("an abort giving back a file of a folder the merge respelled", base,
                {{"merge taking the folder's renaming", {"merge", "other"}, {}},
                 {"abort after the user removed a file the renaming carried", {"abort"}, {{"docs/a.txt", ""}}}},
                2,
                // Every strict state of the first cuts after the abort gives the folder its
                // spelling back and after it writes the file back into it, where the abort made
                // again meets the folder without the file, or with it.
                [](const Recording& r) {
                    const std::string label = "abort after the user removed a file the renaming carried";
                    std::vector<std::size_t> cuts = r.first_cuts_after(
                        label,
                        [](const Op& op) {
                            return op.kind == Kind::rename && op.path.ends_with("/docs") && op.path2.ends_with("/Docs");
                        },
                        3);
                    for (const std::size_t cut : r.first_cuts_after(
                             label, [](const Op& op) { return op.kind == Kind::rename && op.path2.ends_with("/Docs/a.txt"); }, 2))
                        cuts.push_back(cut);
                    return cuts;
                });
}

// A merge where the other side deleted a file, renamed its folder in letter case and wrote the
// file anew there, while this side moved the file out with the move call: the merge stops at the
// file moved two ways. The user's removal of the file took its emptied folders with it, which the
// move call leaves unstaged: status lists them before the merge, as the user's own. The merge and
// the abort after it, cut anywhere, are reported or done, and the ways on give this side's tree
// back or the merge's.
TEST(CrashStates, AMergeOfAFileWrittenAnewInAFolderRespelledThereAndMovedOutHereCutAnywhereIsReportedOrDone) {
    const std::string s = content("s", 1400), anew = content("anew", 1100);
    const std::vector<Step> base = {
        {"create", {"create"}, {{"deep/a/b/s.txt", s}, {"keep.txt", content("keep", 300)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "other", kFeatureId}, {}},
        {"stage", {"stage"}, {{"deep/a/b/s.txt", ""}}},
        {"commit", {"commit", "the file deleted"}, {}},
        {"stage", {"stage-case"}, {{"deep/", ""}, {"Deep/a/b/s.txt", anew}}},
        {"commit", {"commit", "the folder respelled and the file written anew"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"move", {"move", "deep/a/b/s.txt", "n/notes/s.txt"}, {{"deep/a/b/s.txt", ""}, {"n/notes/s.txt", s}}},
        {"commit", {"commit", "the file moved out"}, {}},
    };
    sweep_calls("a merge of a file written anew in a folder respelled there and moved out here", base,
                {{"merge stopping at the file moved two ways", {"merge", "other"}, {}}, {"abort", {"abort"}, {}}});
}

// A merge where the other side deleted a file, wrote it anew, moved its folder away with the move
// call and made a folder of the old name anew in another case with a new file below it, while
// this side renamed the folder below in case: the new file goes into this side's spelling of that
// folder. The merge, cut anywhere while it writes the tree, is reported or done, and the ways on
// give this side's tree back or the merge's, in one spelling.
TEST(CrashStates, AMergeOfAFileMadeAnewBelowAFolderMadeAnewThereAndRespelledHereCutAnywhereIsReportedOrDone) {
    const std::string a = content("a", 1300), b = content("b", 1200);
    const std::vector<Step> base = {
        {"create", {"create"}, {{"docs/Docs/Data.bin", a}, {"src/x.txt", content("x", 300)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "other", kFeatureId}, {}},
        {"stage", {"stage"}, {{"docs/Docs/Data.bin", ""}}},
        {"commit", {"commit", "the file deleted"}, {}},
        {"stage", {"stage"}, {{"docs/Docs/Data.bin", a}}},
        {"commit", {"commit", "the file written anew"}, {}},
        {"move", {"move", "docs", "src/aside"}, {{"docs/", ""}, {"src/aside/Docs/Data.bin", a}}},
        {"commit", {"commit", "the folder moved away"}, {}},
        {"stage", {"stage"}, {{"Docs/Docs/Data.bin", b}}},
        {"commit", {"commit", "a folder made anew in another case"}, {}},
        {"switch", {"switch", "main"}, {}},
        {"stage", {"stage-case"}, {{"docs/Docs/", ""}, {"docs/docs/Data.bin", a}}},
        {"commit", {"commit", "the folder below renamed in case"}, {}},
    };
    sweep_calls("a merge of a file made anew below a folder made anew there and respelled here", base,
                {{"merge writing the new file into this side's spelling", {"merge", "other"}, {}}});
}

// A switch to a branch that deletes two tracked folders, one below the other, where the user has
// an untracked file in the inner one, and writes a folder where this side has a tracked file,
// while the user has an edit of their own in a file both branches hold alike; then the switch
// back. Made plainly, keeping the user's work, and overwriting it (which writes the revision's
// bytes over the user's edit, as a reset does, takes away the user's own file where the target
// writes a folder, and keeps what no revision holds), each switch is cut anywhere: every cut is
// reported or done, what the switch keeps of the user's stays as they wrote it (no file of the
// target's half written in its place), and both ways out the message names work.
TEST(CrashStates, ASwitchDeletingFoldersBesideTheUsersWorkCutAnywhereIsReportedOrDoneAndKeepsIt) {
    const std::string mine = content("mine", 700), edit = content("the user's edit", 900);
    const std::vector<Step> base = {
        {"create", {"create"},
         {{"gone/a.txt", content("a", 800)}, {"gone/deep/b.txt", content("b", 1100)}, {"p", content("p", 600)},
          {"keep.txt", content("keep", 500)}}},
        {"stage", {"stage"}, {}},
        {"commit", {"commit", "one"}, {}},
        {"branch", {"branch", "other", kMoveId}, {}},
        {"stage", {"stage"}, {{"gone/", ""}, {"p", ""}}},
        {"stage", {"stage"}, {{"p/q.txt", content("q", 1300)}, {"n/r.txt", content("r", 400)}}},
        {"commit", {"commit", "the folders deleted, a file replaced by a folder, a folder added"}, {}},
        {"switch", {"switch", "main"}, {}},
    };
    const std::map<std::string, std::string> users = {{"gone/deep/mine.txt", mine}, {"keep.txt", edit}};
    std::map<std::string, std::string> in_the_way = users;
    in_the_way["n"] = content("the user's n", 300);
    const struct {
        const char* name;
        const char* call;
        std::map<std::string, std::string> edits;  // the user's, made before the switch
        std::vector<std::string> keeps;            // the user's files the switch leaves as they wrote them
    } forms[] = {
        {"plain", "switch", users, {"gone/deep/mine.txt", "keep.txt"}},
        {"keeping the user's work", "switch-keep", users, {"gone/deep/mine.txt", "keep.txt"}},
        {"overwriting the user's work", "switch-reset", users, {"gone/deep/mine.txt"}},
        {"overwriting the user's file where the target writes a folder", "switch-reset", in_the_way, {"gone/deep/mine.txt"}},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        sweep_calls(std::string("a switch deleting folders beside the user's work, ") + form.name, base,
                    {{"switch deleting folders beside the user's work", {form.call, "other"}, form.edits, false, {}, false, {},
                      false, form.keeps},
                     {"switch back", {form.call, "main"}, {}, false, {}, false, {}, false, form.keeps}},
                    2, {},
                    // And the disk as each switch left it once it wrote all of its tree, its
                    // record still to go.
                    [](const Recording& r) {
                        return r.cuts_after_last_tree_operation(
                            std::vector<std::string>{"switch back", "switch deleting folders beside the user's work"});
                    });
        if (HasFatalFailure()) return;
    }
}
