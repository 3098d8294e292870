// Lock resources and the one order lock operations report in: resources name a path on a
// branch by the path's BLAKE3 hash (checked against b3sum), letter case included, and records
// sort by the bytes of their paths, keeping the order of equal ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "drav_revision/lock/resource.h"

namespace {

namespace lock = drav_revision::lock;

drav_base::Context branch(std::uint8_t b) {
    drav_base::Context c;
    c.bytes.fill(b);
    return c;
}

std::string b3sum_of(const std::string& text) {
    const std::string command = "printf '%s' '" + text + "' | " B3SUM_PATH " --no-names";
    FILE* pipe = popen(command.c_str(), "r");
    char out[80] = {};
    const std::size_t n = std::fread(out, 1, 64, pipe);
    pclose(pipe);
    return std::string(out, n);
}

TEST(LockResource, NamesAPathOnABranchByTheHashOfItsText) {
    const auto a = lock::assemble_resource_for_path("dir/File.txt", branch(1));
    EXPECT_EQ(a.description, "dir/File.txt");
    EXPECT_EQ(a.branch, branch(1));
    EXPECT_EQ(a.hash.to_string(), b3sum_of("dir/File.txt"));
    EXPECT_EQ(lock::assemble_resource_for_path("", branch(1)).hash.to_string(), b3sum_of(""));

    struct Case {
        std::string path;
        std::uint8_t branch;
        bool same_hash, same_resource;
    } cases[] = {
        {"dir/File.txt", 1, true, true},
        {"dir/File.txt", 2, true, false},   // another branch: same hash, another resource
        {"dir/file.txt", 1, false, false},  // letter case is not folded
        {"dir/File.txt ", 1, false, false},
    };
    for (const auto& c : cases) {
        const auto b = lock::assemble_resource_for_path(c.path, branch(c.branch));
        EXPECT_EQ(a.hash == b.hash, c.same_hash) << c.path;
        EXPECT_EQ(lock::same_resource(a, b), c.same_resource) << c.path;
    }
}

TEST(LockResource, PathOrderIsByteOrderAndStable) {
    std::vector<lock::LockData> locks;
    for (const char* path : {"b", "a/b", "\xc3\xa9", "B", "a", "a/b", "ab"}) {
        lock::LockData d;
        d.resource.description = path;
        d.owner = "owner-" + std::to_string(locks.size());
        locks.push_back(d);
    }
    lock::sort_by_path(locks);
    std::vector<std::string> order;
    for (const auto& d : locks) order.push_back(d.resource.description + "/" + d.owner);
    EXPECT_EQ(order, (std::vector<std::string>{"B/owner-3", "a/owner-4", "a/b/owner-1", "a/b/owner-5", "ab/owner-6",
                                               "b/owner-0", "\xc3\xa9/owner-2"}));
}

}  // namespace
