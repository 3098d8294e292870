// A repository written in the earlier layout of its stores, where every group of both stores
// has a folder and a level marker from the create on (groups now get their folders when first
// written), works with this library: it opens, tells its status, reads back the revision it
// holds, and takes a new stage and commit whose revision reads back too, each call in a process
// of its own through drav.h. The repository is kept as a fixture: a create, a stage of two
// files and a commit, made by the earlier code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_run.h"
#include "drav_test/run_and_kill.h"
#include "drav_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using campaign::CallRun;
using campaign::slurp;
using campaign::spill;

CallRun call(const fs::path& root, std::vector<std::string> args) {
    args.insert(args.begin(), {CAMPAIGN_CHILD_PATH, root.string()});
    drav_test::KillPoint point;
    point.after_lines = static_cast<std::size_t>(-1);
    point.may_end = true;
    const drav_test::KilledRun ran = drav_test::run_and_kill(args, point);
    CallRun run;
    run.lines = ran.lines;
    for (const std::string& line : ran.lines) {
        if (line.rfind("done ", 0) != 0) continue;
        run.returned = true;
        run.status = static_cast<std::uint32_t>(std::stoul(line.substr(5)));
    }
    return run;
}

// A call that must succeed.
CallRun succeeded(const fs::path& root, const std::vector<std::string>& args) {
    CallRun run = call(root, args);
    EXPECT_TRUE(run.returned && run.status == 0) << args.front() << ": " << run.errors();
    return run;
}

// Each path of `revision`, read back below `out` (the child names each file by the position of
// its path among its arguments, from 2), holds what `tree` holds at that path.
void expect_reads_back(const fs::path& root, const std::string& revision, const fs::path& out,
                       const std::vector<std::string>& paths, const fs::path& tree) {
    fs::create_directories(out);
    std::vector<std::string> args = {"read", revision, out.string()};
    // A relative path is taken from the process's folder: each is given whole.
    for (const std::string& path : paths) args.push_back((root / path).string());
    succeeded(root, args);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string bytes = slurp(out / std::to_string(i + 2));
        EXPECT_FALSE(bytes.empty()) << revision << " " << paths[i];
        EXPECT_EQ(bytes, slurp(tree / paths[i])) << revision << " " << paths[i];
    }
}

TEST(EarlierLayout, ARepositoryOfTheEarlierLayoutOpensStagesCommitsAndReads) {
    drav_test::TempDir dir("earlier-layout");
    const fs::path root = dir.path() / "repo";
    fs::create_directories(root);
    const std::string unpack = "tar -xzf '" + std::string(EARLIER_LAYOUT_FIXTURE) + "' -C '" + root.string() + "'";
    ASSERT_EQ(std::system(unpack.c_str()), 0) << unpack;
    // The earlier layout: every group has its folder and marker.
    ASSERT_TRUE(fs::exists(root / ".drav" / "immutable" / "index" / "ff" / "level"));
    ASSERT_TRUE(fs::exists(root / ".drav" / "mutable" / "index" / "ff" / "level"));

    succeeded(root, {"status"});
    const CallRun before = succeeded(root, {"history", "main"});
    ASSERT_EQ(before.of("entry").size(), 1u);
    const std::string first = before.of("entry").front();
    // The working tree is as the first revision left it.
    expect_reads_back(root, first, dir.path() / "first", {"a.txt", "docs/b.txt"}, root);

    const fs::path kept = dir.path() / "kept";
    spill(kept / "a.txt", slurp(root / "a.txt"));
    spill(root / "a.txt", "changed by this library\n");
    std::string binary;
    for (int i = 0; i < 40000; ++i) binary.push_back(static_cast<char>((i * 7919) % 251));
    spill(root / "bin" / "c.bin", binary);
    succeeded(root, {"stage"});
    const CallRun commit = succeeded(root, {"commit", "second"});
    ASSERT_EQ(commit.of("revision").size(), 1u);
    const std::string second = commit.of("revision").front();

    const CallRun after = succeeded(root, {"history", "main"});
    EXPECT_EQ(after.of("entry"), (std::vector<std::string>{second, first}));
    expect_reads_back(root, second, dir.path() / "second", {"a.txt", "docs/b.txt", "bin/c.bin"}, root);
    expect_reads_back(root, first, dir.path() / "first-again", {"a.txt"}, kept);
}

}  // namespace
