// A sync whose branch parted from the server's merges the server's head in, and a file both
// sides edited is left in conflict. The working copy stood on its own revision before the merge,
// so "mine" is that revision's side and "theirs" the server's, as the conflict blocks and side
// files label them: settling the file with either side, or laying the conflict out again, keeps
// to those labels, and an abort after settling gives the working copy's side back.
#include <gtest/gtest.h>

#include "../support/remote_copy.h"
#include "../support/remote_fixture.h"

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

namespace {

using namespace remote_fixture;
using remote_copy::Copy;
using remote_copy::read;
using remote_copy::write;
namespace fs = std::filesystem;

const std::string kIdentity = "u-alice";
const std::string kBase = "one\ntwo\nthree\n", kServers = "one\nSERVER\nthree\n", kMine = "one\nMINE\nthree\n";

enum class Settle { Mine, Theirs, Restart };

std::uint32_t settle(Copy& copy, Recorder& r, Settle how, const std::string& path) {
  drav_globals_t g = copy.globals();
  std::vector<DravString> paths = {str(path)};
  const DravStringArray list{paths.data(), paths.size()};
  switch (how) {
    case Settle::Mine: {
      DravBranchMergeResolveMineArgs args{};
      args.paths = list;
      return drav_branch_merge_resolve_mine(&g, &args, r.data(), &Recorder::callback);
    }
    case Settle::Theirs: {
      DravBranchMergeResolveTheirsArgs args{};
      args.paths = list;
      return drav_branch_merge_resolve_theirs(&g, &args, r.data(), &Recorder::callback);
    }
    case Settle::Restart: {
      DravBranchMergeRestartArgs args{};
      args.paths = list;
      return drav_branch_merge_restart(&g, &args, r.data(), &Recorder::callback);
    }
  }
  return 1;
}

TEST(SyncMergeSides, MineIsTheWorkingCopysOwnRevisionAndTheirsTheServers) {
  Remote remote;
  remote.sign_in(kIdentity, "alice");
  struct Case {
    const char* name;
    Settle how;
    bool conflict_left;  // the file keeps its conflict blocks and side files
    const std::string* settled;  // the file's content once settled with a side
    bool abort;  // the merge is aborted after it
  };
  const Case cases[] = {
      {"resolved with mine", Settle::Mine, false, &kMine, false},
      {"resolved with theirs", Settle::Theirs, false, &kServers, false},
      {"laid out again", Settle::Restart, true, nullptr, false},
      {"resolved with theirs, then aborted", Settle::Theirs, false, &kServers, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = remote.url() + "/sides-" + std::to_string(n);
    const fs::path dir = remote.dir.path() / ("case" + std::to_string(n++));
    Recorder r;
    Copy server(dir / "a", kIdentity);
    ASSERT_EQ(server.create(r, url), 0u) << r.error();
    write(server.root / "c.txt", kBase);
    ASSERT_EQ(server.stage(r), 0u) << r.error();
    ASSERT_EQ(server.commit(r, "base"), 0u) << r.error();
    ASSERT_EQ(server.push(r), 0u) << r.error();
    Copy user(dir / "b", kIdentity);
    fs::create_directories(user.root);
    ASSERT_EQ(user.clone(r, url), 0u) << r.error();
    write(server.root / "c.txt", kServers);
    ASSERT_EQ(server.stage(r), 0u) << r.error();
    ASSERT_EQ(server.commit(r, "server"), 0u) << r.error();
    ASSERT_EQ(server.push(r), 0u) << r.error();
    write(user.root / "c.txt", kMine);
    ASSERT_EQ(user.stage(r), 0u) << r.error();
    ASSERT_EQ(user.commit(r, "mine", true), 0u) << r.error();

    ASSERT_EQ(user.sync(r), 0u) << r.error();
    const std::string laid_out = read(user.root / "c.txt");
    ASSERT_NE(laid_out.find("<<<<<<< ours\nMINE\n"), std::string::npos) << laid_out;
    ASSERT_EQ(read(user.root / "c.txt~mine"), kMine);
    ASSERT_EQ(read(user.root / "c.txt~theirs"), kServers);

    Recorder settled;
    ASSERT_EQ(settle(user, settled, c.how, (user.root / "c.txt").string()), 0u) << settled.error();
    if (c.conflict_left) {
      EXPECT_EQ(read(user.root / "c.txt"), laid_out);
      EXPECT_EQ(read(user.root / "c.txt~mine"), kMine);
      EXPECT_EQ(read(user.root / "c.txt~theirs"), kServers);
    } else if (c.abort) {
      EXPECT_EQ(read(user.root / "c.txt"), *c.settled);
      drav_globals_t g = user.globals();
      DravBranchMergeAbortArgs args{};
      Recorder aborted;
      ASSERT_EQ(drav_branch_merge_abort(&g, &args, aborted.data(), &Recorder::callback), 0u) << aborted.error();
      EXPECT_EQ(read(user.root / "c.txt"), kMine);
      EXPECT_FALSE(fs::exists(user.root / "c.txt~theirs"));
    } else {
      EXPECT_EQ(read(user.root / "c.txt"), *c.settled);
      // The settled side is what the merge commits.
      ASSERT_EQ(user.commit(r, "merged"), 0u) << r.error();
      ASSERT_EQ(user.push(r), 0u) << r.error();
      Copy fresh(dir / "c", kIdentity);
      fs::create_directories(fresh.root);
      ASSERT_EQ(fresh.clone(r, url), 0u) << r.error();
      EXPECT_EQ(read(fresh.root / "c.txt"), *c.settled);
    }
  }
}

}  // namespace
