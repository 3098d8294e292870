// The file lock calls through drav.h against a gRPC remote: two users signed in, a working
// copy whose state holds the files, and the remote's lock service, which refuses a lock held
// by somebody else and lets a user release only its own locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/remote_fixture.h"

// The gRPC library's resolver and TLS threads keep per-thread OpenSSL error state and c-ares
// buffers that live until the process ends.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

namespace {

using namespace remote_fixture;
namespace fs = std::filesystem;

const std::vector<std::string> kFiles = {"b.txt", "a.txt", "dir/c.txt", "dir/sub/d.txt", "B.txt"};

struct World {
  Remote remote;
  fs::path tree;
  std::vector<std::string> files = kFiles;  // those of the current state
  World() {
    remote.sign_in("u-alice", "alice");
    remote.sign_in("u-bob", "bob");
    tree = remote.dir.path() / "tree";
    fs::create_directories(tree);
    // Relative paths name files under the current directory, as a user in the tree gives them.
    fs::current_path(tree);
    drav_globals_t globals{};
    const std::string path = tree.string();
    globals.repository_path = str(path);
    globals.offline = 1;
    DravRepositoryCreateArgs args{};
    const std::string url = remote.url() + "/locks";
    args.repository_url = str(url);
    Recorder r;
    if (drav_repository_create(&globals, &args, r.data(), &Recorder::callback) != 0)
      throw std::runtime_error("create failed: " + r.error());
    for (int i = 0; i < 250; ++i) files.push_back("many/f" + std::to_string(i));
    write_state("current", files);
  }
  void write_state(const std::string& which, const std::vector<std::string>& files) {
    std::string command = std::string(STATE_WRITER_PATH) + " '" + tree.string() + "' " + which;
    for (const auto& f : files) command += " '" + f + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("writing the state failed");
  }
};
World& world() {
  return drav_test::kept_for_program<World>();
}

class LockCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    world();
    peer().clear_calls();
    // Every test starts with no lock held.
    for (const std::string user : {"u-alice", "u-bob"}) {
      Recorder r;
      drav_globals_t g = globals(user);
      g.force = 1;
      DravLockFileReleaseArgs args{};
      drav_lock_file_release(&g, &args, r.data(), &Recorder::callback);
    }
    peer().clear_calls();
  }
  Remote& peer() { return world().remote; }
  drav_globals_t globals(const std::string& identity) {
    identities.push_back(std::make_unique<std::string>(identity));
    drav_globals_t g{};
    g.repository_path = str(path);
    g.identity = str(*identities.back());
    return g;
  }
  DravStringArray array(const std::vector<std::string>& items) {
    held.push_back(std::make_unique<std::vector<std::string>>(items));
    strings.push_back(std::make_unique<std::vector<DravString>>());
    for (const auto& s : *held.back()) strings.back()->push_back(str(s));
    return DravStringArray{strings.back()->empty() ? nullptr : strings.back()->data(), strings.back()->size()};
  }
  std::uint32_t acquire(Recorder& r, const std::string& user, const std::vector<std::string>& paths) {
    drav_globals_t g = globals(user);
    DravLockFileAcquireArgs args{};
    args.paths = array(paths);
    return drav_lock_file_acquire(&g, &args, r.data(), &Recorder::callback);
  }
  std::uint32_t release(Recorder& r, const std::string& user, const std::vector<std::string>& paths,
                        bool force = false, const std::string& owner = "") {
    drav_globals_t g = globals(user);
    g.force = force ? 1 : 0;
    DravLockFileReleaseArgs args{};
    args.paths = array(paths);
    held.push_back(std::make_unique<std::vector<std::string>>(std::vector<std::string>{owner}));
    args.owner = str(held.back()->front());
    return drav_lock_file_release(&g, &args, r.data(), &Recorder::callback);
  }
  std::uint32_t status(Recorder& r, const std::string& user, const std::vector<std::string>& paths) {
    drav_globals_t g = globals(user);
    DravLockFileStatusArgs args{};
    args.paths = array(paths);
    return drav_lock_file_status(&g, &args, r.data(), &Recorder::callback);
  }
  std::uint32_t query(Recorder& r, const std::string& user, const std::string& owner, const std::string& path) {
    drav_globals_t g = globals(user);
    DravLockFileQueryArgs args{};
    held.push_back(std::make_unique<std::vector<std::string>>(std::vector<std::string>{owner, path}));
    args.owner = str((*held.back())[0]);
    args.path = str((*held.back())[1]);
    return drav_lock_file_query(&g, &args, r.data(), &Recorder::callback);
  }
  // The holders of the given paths, as "path=owner".
  std::vector<std::string> holders(const std::vector<std::string>& paths) {
    Recorder r;
    EXPECT_EQ(status(r, "u-alice", paths), 0u) << r.error();
    std::vector<std::string> out;
    for (const auto& e : r.of(DRAV_EVENT_LOCK_STATUS)) out.push_back(e.texts[0] + "=" + e.texts[1]);
    return out;
  }

  std::string path = world().tree.string();
  std::vector<std::unique_ptr<std::string>> identities;
  std::vector<std::unique_ptr<std::vector<std::string>>> held;
  std::vector<std::unique_ptr<std::vector<DravString>>> strings;
};

TEST_F(LockCalls, AcquireConflictStatusQueryAndRelease) {
  {
    // Absolute and relative forms of one file are requested once; granted locks come in byte
    // order of their paths ("B.txt" before "a.txt").
    Recorder r;
    ASSERT_EQ(acquire(r, "u-alice", {"b.txt", (world().tree / "a.txt").string(), "a.txt", "B.txt", "dir/c.txt"}), 0u)
        << r.error();
    EXPECT_EQ(r.texts(DRAV_EVENT_LOCK_ACQUIRED), (std::vector<std::string>{"B.txt", "a.txt", "b.txt", "dir/c.txt"}));
    EXPECT_TRUE(r.of(DRAV_EVENT_LOCK_NOT_ACQUIRED).empty());
    EXPECT_EQ(peer().count("Lock"), 1u);
  }
  {
    // Somebody else's lock: the whole request is refused, and the refusal names the holder.
    Recorder r;
    EXPECT_EQ(acquire(r, "u-bob", {"a.txt", "dir/sub/d.txt"}), 1u);
    EXPECT_EQ(r.error(), "Failed to acquire the lock: a.txt is held by u-alice");
    EXPECT_EQ(r.of(DRAV_EVENT_ERROR).back().number, -1);
    EXPECT_TRUE(r.of(DRAV_EVENT_LOCK_ACQUIRED).empty());
  }
  {
    // Status: a path outside the state is reported and skipped; the count comes first.
    Recorder r;
    ASSERT_EQ(status(r, "u-bob", {"dir/c.txt", "missing.txt", "a.txt", "dir/sub/d.txt"}), 0u) << r.error();
    EXPECT_EQ(r.texts(DRAV_EVENT_PATH_IGNORED), (std::vector<std::string>{"missing.txt"}));
    ASSERT_EQ(r.of(DRAV_EVENT_LOCK_STATUS_COUNT).size(), 1u);
    EXPECT_EQ(r.of(DRAV_EVENT_LOCK_STATUS_COUNT)[0].number, 2);
    auto locks = r.of(DRAV_EVENT_LOCK_STATUS);
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks[0].texts, (std::vector<std::string>{"a.txt", "u-alice"}));
    EXPECT_EQ(locks[1].texts, (std::vector<std::string>{"dir/c.txt", "u-alice"}));
    EXPECT_EQ(locks[0].number, 1700000000250);
  }
  {
    // Query by owner name (resolved to the user id) and by path.
    struct Case {
      std::string owner, path;
      std::vector<std::string> paths;
    } cases[] = {
        {"", "", {"B.txt", "a.txt", "b.txt", "dir/c.txt"}},
        {"alice", "", {"B.txt", "a.txt", "b.txt", "dir/c.txt"}},
        {"bob", "", {}},
        {"", "dir/c.txt", {"dir/c.txt"}},
    };
    for (const auto& c : cases) {
      Recorder r;
      ASSERT_EQ(query(r, "u-bob", c.owner, c.path), 0u) << r.error();
      EXPECT_EQ(r.of(DRAV_EVENT_LOCK_QUERY_COUNT).at(0).number, static_cast<std::int64_t>(c.paths.size()));
      EXPECT_EQ(r.texts(DRAV_EVENT_LOCK_QUERY), c.paths) << c.owner << c.path;
      for (const auto& e : r.of(DRAV_EVENT_LOCK_QUERY)) {
        EXPECT_EQ(e.texts[1], "u-alice");
        EXPECT_EQ(e.id.size(), 16u);
      }
    }
    // A branch id stands in the first 16 payload bytes: all of them name one branch.
    Recorder r;
    ASSERT_EQ(query(r, "u-bob", "", ""), 0u);
    auto found = r.of(DRAV_EVENT_LOCK_QUERY);
    ASSERT_FALSE(found.empty());
    for (const auto& e : found) EXPECT_EQ(e.id, found[0].id);
    EXPECT_NE(found[0].id, std::vector<std::uint8_t>(16, 0));
  }
  {
    // Bob cannot release Alice's lock: it stays held and is not reported as released.
    Recorder r;
    ASSERT_EQ(release(r, "u-bob", {"a.txt"}), 0u) << r.error();
    EXPECT_TRUE(r.of(DRAV_EVENT_LOCK_RELEASED).empty());
    EXPECT_EQ(r.of(DRAV_EVENT_LOCK_RELEASED_NONE).size(), 1u);
    EXPECT_EQ(holders({"a.txt"}), (std::vector<std::string>{"a.txt=u-alice"}));
  }
  {
    // A forced release without paths gives up the caller's own locks only.
    Recorder bob;
    ASSERT_EQ(acquire(bob, "u-bob", {"dir/sub/d.txt"}), 0u) << bob.error();
    Recorder r;
    ASSERT_EQ(release(r, "u-alice", {}, true), 0u) << r.error();
    EXPECT_EQ(r.texts(DRAV_EVENT_LOCK_RELEASED), (std::vector<std::string>{"B.txt", "a.txt", "b.txt", "dir/c.txt"}));
    EXPECT_EQ(holders({"a.txt", "dir/sub/d.txt"}), (std::vector<std::string>{"dir/sub/d.txt=u-bob"}));
  }
}

TEST_F(LockCalls, RefusalsAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<std::uint32_t(Recorder&)> run;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"acquire of a path outside the state",
       [this](Recorder& r) { return acquire(r, "u-alice", {"a.txt", "missing.txt"}); },
       "Invalid path: missing.txt"},
      {"release of a path outside the state",
       [this](Recorder& r) { return release(r, "u-alice", {"missing.txt"}); },
       "Invalid path: missing.txt"},
      {"query for a user the service does not know",
       [this](Recorder& r) { return query(r, "u-alice", "nobody", ""); },
       "Failed to resolve user id from user name: Not found"},
      {"release for a user the service does not know",
       [this](Recorder& r) { return release(r, "u-alice", {}, true, "nobody"); },
       "Failed to resolve user id from user name: Not found"},
  };
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(c.run(r), 1u) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(r.of(DRAV_EVENT_COMPLETION).at(0).number, 1) << c.name;
  }
  // Nothing reached the lock service, and nothing is locked.
  EXPECT_EQ(peer().count("Lock"), 0u);
  EXPECT_EQ(peer().count("Unlock"), 0u);
  EXPECT_TRUE(holders({"a.txt"}).empty());

  // Offline: the remote is not reached and its absence is the error.
  Recorder offline;
  drav_globals_t g = globals("u-alice");
  g.offline = 1;
  DravLockFileAcquireArgs args{};
  args.paths = array({"a.txt"});
  EXPECT_EQ(drav_lock_file_acquire(&g, &args, offline.data(), &Recorder::callback), 1u);
  EXPECT_EQ(offline.error(), "No remote configured");
}

TEST_F(LockCalls, BatchesOfAHundredAndThePartlyGrantedAcquireGivesItsLocksBack) {
  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back("many/f" + std::to_string(i));
  {
    Recorder r;
    ASSERT_EQ(acquire(r, "u-alice", many), 0u) << r.error();
    EXPECT_EQ(peer().count("Lock"), 3u);
    auto granted = r.texts(DRAV_EVENT_LOCK_ACQUIRED);
    EXPECT_EQ(granted.size(), 250u);
    EXPECT_TRUE(std::is_sorted(granted.begin(), granted.end()));
    Recorder released;
    ASSERT_EQ(release(released, "u-alice", many), 0u) << released.error();
    EXPECT_EQ(peer().count("Unlock"), 3u);
    EXPECT_EQ(released.texts(DRAV_EVENT_LOCK_RELEASED).size(), 250u);
  }
  // A lock Alice held before the call is not given up by the roll-back of a failed one.
  Recorder before;
  ASSERT_EQ(acquire(before, "u-alice", {"a.txt"}), 0u) << before.error();
  peer().clear_calls();
  peer().fail_next("Lock", 9);  // failed precondition: not retried
  std::vector<std::string> with_held = many;
  with_held.push_back("a.txt");
  Recorder r;
  EXPECT_EQ(acquire(r, "u-alice", with_held), 1u);
  EXPECT_EQ(r.error(), "Failed to acquire the lock");
  EXPECT_TRUE(r.of(DRAV_EVENT_LOCK_ACQUIRED).empty());
  EXPECT_EQ(peer().count("Lock"), 3u);
  // The two granted batches were given back, and only they: Alice's earlier lock stays.
  auto released = r.texts(DRAV_EVENT_LOCK_RELEASED);
  EXPECT_GE(released.size(), 149u);
  EXPECT_LE(released.size(), 200u);
  EXPECT_EQ(std::count(released.begin(), released.end(), "a.txt"), 0);
  EXPECT_EQ(holders(with_held), (std::vector<std::string>{"a.txt=u-alice"}));
}

TEST_F(LockCalls, ABranchGivenByIdAndAStagedFile) {
  // A staged state is the one inspected: a file only it holds can be locked. It keeps the
  // current state's files, which the program's later tests lock.
  std::vector<std::string> staged = world().files;
  staged.push_back("staged-only.txt");
  world().write_state("staged", staged);
  const std::string other = "00112233445566778899aabbccddeeff";
  Recorder r;
  drav_globals_t g = globals("u-alice");
  DravLockFileAcquireArgs args{};
  args.paths = array({"staged-only.txt", "a.txt"});
  args.branch = str(other);
  ASSERT_EQ(drav_lock_file_acquire(&g, &args, r.data(), &Recorder::callback), 0u) << r.error();
  EXPECT_EQ(r.texts(DRAV_EVENT_LOCK_ACQUIRED), (std::vector<std::string>{"a.txt", "staged-only.txt"}));
  // The locks are on that branch: the working copy's own branch has none, the query by
  // branch finds them with the branch's id.
  EXPECT_TRUE(holders({"a.txt"}).empty());
  Recorder found;
  DravLockFileQueryArgs query{};
  query.branch = str(other);
  ASSERT_EQ(drav_lock_file_query(&g, &query, found.data(), &Recorder::callback), 0u) << found.error();
  auto locks = found.of(DRAV_EVENT_LOCK_QUERY);
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[0].id, (std::vector<std::uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                                    0xbb, 0xcc, 0xdd, 0xee, 0xff}));
  Recorder released;
  DravLockFileReleaseArgs release_args{};
  release_args.paths = array({"staged-only.txt", "a.txt"});
  release_args.branch = str(other);
  ASSERT_EQ(drav_lock_file_release(&g, &release_args, released.data(), &Recorder::callback), 0u) << released.error();
  EXPECT_EQ(released.texts(DRAV_EVENT_LOCK_RELEASED), (std::vector<std::string>{"a.txt", "staged-only.txt"}));
}

TEST_F(LockCalls, UserInformationOfTheRepositorysUsers) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> events;  // "id=name" in order
    std::size_t service_requests;
  } cases[] = {
      {{}, {}, 0},
      // The caller itself comes from its stored token, without asking the service.
      {{"u-alice"}, {"u-alice=alice"}, 0},
      {{"u-alice", "u-bob", "u-alice"}, {"u-alice=alice", "u-bob=bob"}, 1},
  };
  for (const auto& c : cases) {
    peer().clear_calls();
    Recorder r;
    drav_globals_t g = globals("u-alice");
    DravAuthUserInfoArgs args{};
    args.user_ids = array(c.ids);
    ASSERT_EQ(drav_auth_user_info(&g, &args, r.data(), &Recorder::callback), 0u) << r.error();
    std::vector<std::string> got;
    for (const auto& e : r.of(DRAV_EVENT_AUTH_USER_INFO)) got.push_back(e.texts[0] + "=" + e.texts[1]);
    EXPECT_EQ(got, c.events) << c.ids.size();
    EXPECT_EQ(peer().count("GetUserInfo"), c.service_requests) << c.ids.size();
  }
}

TEST_F(LockCalls, AFailedBatchFailsStatusAndReleaseAfterReportingWhatWasReleased) {
  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back("many/f" + std::to_string(i));
  Recorder taken;
  ASSERT_EQ(acquire(taken, "u-alice", many), 0u) << taken.error();
  {
    // Status reports nothing partial.
    peer().fail_next("Status", 9);
    Recorder r;
    EXPECT_EQ(status(r, "u-alice", many), 1u);
    EXPECT_EQ(r.error(), "Failed to fetch lock status");
    EXPECT_TRUE(r.of(DRAV_EVENT_LOCK_STATUS_COUNT).empty());
    EXPECT_TRUE(r.of(DRAV_EVENT_LOCK_STATUS).empty());
  }
  // A release whose batch failed tells what it did release, then fails: the rest is held.
  peer().fail_next("Unlock", 9);
  Recorder r;
  EXPECT_EQ(release(r, "u-alice", many), 1u);
  EXPECT_EQ(r.error(), "Failed to release the lock");
  // The batches run together, so the failed one is any of the three (100, 100 or 50 paths).
  auto released = r.texts(DRAV_EVENT_LOCK_RELEASED);
  EXPECT_TRUE(released.size() == 150u || released.size() == 200u) << released.size();
  EXPECT_TRUE(std::is_sorted(released.begin(), released.end()));
  EXPECT_EQ(holders(many).size(), 250u - released.size());
}

}  // namespace
