// Remote calls through drav.h whose remote dies (killed with SIGKILL), whose connections are
// reset, or whose connections turn what the remote sends into noise while data moves: a
// commit's upload, a clone, a push, a sync (also one that merges across a link) and a lock.
// Every call ends within the bound stated here, with its work done or with an error event and a
// nonzero status; once the remote is back, the call run again succeeds, also in the same process
// under the same client id, as a program that keeps the library loaded makes its calls; and
// nothing the remote acknowledged is lost: a fresh clone holds every committed file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "../support/remote_copy.h"
#include "../support/remote_fixture.h"
#include "../support/tcp_proxy.h"

namespace {

using namespace remote_fixture;
using remote_copy::noise;
using remote_copy::read;
using remote_copy::write;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a call may take once its remote has gone. A lost storage stream fails its call at
// once; a service call (the lock) reconnects first, waiting 1 s doubling to 30 s between ten
// refused attempts (181 s and a tenth for jitter), so with its remote gone for good it ends
// within the longer bound. The rest is slack for a loaded machine.
constexpr auto kBound = std::chrono::seconds(60);
constexpr auto kReconnectBound = std::chrono::seconds(240);

// A killed remote comes back after this long while the lock call reconnects; with
// DRAV_REMOTE_LOSS_DEAD=1 it stays away until the call has ended (a run of four minutes).
bool remote_stays_dead() {
  const char* v = std::getenv("DRAV_REMOTE_LOSS_DEAD");
  return v && std::string(v) == "1";
}
const std::string kIdentity = "u-alice";

struct World {
  Remote remote{true};
  tcp_proxy::TcpProxy proxy{remote.port()};
  World() { remote.sign_in(kIdentity, "alice"); }
};
World& world() { return drav_test::kept_for_program<World>(); }

// The client id of every call of the case running; empty: a fresh one for each call.
std::string& case_client() {
  static std::string client;
  return client;
}

struct Copy : remote_copy::Copy {
  explicit Copy(fs::path where) : remote_copy::Copy(std::move(where), kIdentity) { client = case_client(); }
};

enum class Fault { Kill, Reset, Garble };

struct Case {
  const char* name;
  Fault fault;
  // Every call names itself so, as a program that keeps the library loaded does: its calls
  // share their storage sessions, and a call run again after the fault runs in this process.
  const char* client = "";
};

// What shows that a call's data moves: requests read from a storage stream ("Get", "Put"),
// or calls of a method; each is held at the remote this long.
struct Moving {
  const char* what;
  int delay_ms;
  std::size_t enough;  // requests seen before the fault strikes
  bool reconnects;     // a service call: a killed remote is waited for (see kReconnectBound)
};
const Moving kUploads{"Put", 40, 3, false}, kDownloads{"Get", 40, 3, false}, kLocking{"Lock", 3000, 1, true};
// A sync that merges across a link asks the service for the linked branch's head after its
// downloads, and waits for a killed remote as the lock does.
const Moving kMergingDownloads{"Get", 40, 3, true};

class RemoteLoss : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!world().remote.running()) world().remote.start_again();
    case_client() = GetParam().client;
    static int made = 0;
    const std::string name = std::string(GetParam().name) + std::to_string(++made);
    base = world().remote.dir.path() / name;
    // A reset or noise is made by the relay, so those copies reach the remote through it.
    const int port = GetParam().fault == Fault::Kill ? world().remote.port() : world().proxy.port();
    url = "grpcs://localhost:" + std::to_string(port) + "/" + name;
  }
  void TearDown() override {
    case_client().clear();
    if (!world().remote.running()) world().remote.start_again();
    world().remote.command("calm");
  }

  // A first copy with one small file committed and pushed.
  void start(Copy& a) {
    Recorder r;
    ASSERT_EQ(a.create(r, url), 0u) << r.error();
    write(a.root / "readme.txt", "first");
    ASSERT_EQ(a.stage(r), 0u) << r.error();
    ASSERT_EQ(a.commit(r, "first"), 0u) << r.error();
    ASSERT_EQ(a.push(r), 0u) << r.error();
  }

  // Runs `call` on a thread of its own, strikes once its data moves, and waits for its end.
  // A call that outlives the bound ends the test program: its thread cannot be taken back.
  void strike_during(const Moving& moving, const std::function<std::uint32_t(Recorder&)>& call, Recorder& r,
                     std::uint32_t& status) {
    World& w = world();
    const Case& c = GetParam();
    const std::size_t before = moved(moving);
    w.remote.command(std::string("delay ") + moving.what + " " + std::to_string(moving.delay_ms));
    auto running = std::async(std::launch::async, [&] { return call(r); });
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (moved(moving) < before + moving.enough && Clock::now() < give_up &&
           running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    ASSERT_NE(running.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the call ended before its data moved";
    const auto struck = Clock::now();
    if (c.fault == Fault::Kill)
      w.remote.kill();
    else if (c.fault == Fault::Reset)
      w.proxy.reset_all();
    else
      w.proxy.garble_all();
    auto bound = kBound;
    if (c.fault == Fault::Kill && moving.reconnects) {
      if (remote_stays_dead()) {
        bound = kReconnectBound;
      } else if (running.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        w.remote.start_again();
      }
    }
    if (running.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the call was still running " << bound.count() << " s after the remote went";
      std::fflush(stdout);
      std::_Exit(1);
    }
    status = running.get();
    took = std::chrono::duration<double>(Clock::now() - struck).count();
    std::printf("[ %s ] ended %.2f s after the fault with status %u%s%s\n", c.name, took, status,
                status ? ": " : "", r.error().c_str());
    if (status != 0) {
      EXPECT_FALSE(r.of(DRAV_EVENT_ERROR).empty()) << "a failed call sends its error";
    }
    if (!w.remote.running()) w.remote.start_again();
    w.remote.command("calm");
  }

  static std::size_t moved(const Moving& moving) {
    const std::string what = moving.what;
    return what == "Lock" ? world().remote.count(what) : world().remote.requests(what);
  }

  // A fresh clone has every file as `expected` holds it.
  void expect_on_remote(const std::map<std::string, std::string>& expected) {
    static int fresh = 0;
    Copy c(base / ("fresh" + std::to_string(++fresh)));
    Recorder r;
    ASSERT_EQ(c.clone(r, url), 0u) << r.error();
    for (const auto& [file, content] : expected) EXPECT_EQ(read(c.root / file), content) << file;
  }

  fs::path base;
  std::string url;
  double took = 0;
};

TEST_P(RemoteLoss, ACommitWhoseUploadLosesTheRemoteEndsAndItsPushLandsIt) {
  Copy a(base / "a");
  ASSERT_NO_FATAL_FAILURE(start(a));
  const std::string big = noise(1, 6 << 20);
  write(a.root / "big.bin", big);
  Recorder staged;
  ASSERT_EQ(a.stage(staged), 0u) << staged.error();
  Recorder r;
  std::uint32_t status = 0;
  ASSERT_NO_FATAL_FAILURE(strike_during(kUploads, [&](Recorder& rec) { return a.commit(rec, "big"); }, r, status));
  if (status != 0) {
    Recorder again;
    ASSERT_EQ(a.commit(again, "big"), 0u) << again.error();
  }
  // What the commit kept locally while the remote was away goes up with the push.
  Recorder pushed;
  ASSERT_EQ(a.push(pushed), 0u) << pushed.error();
  expect_on_remote({{"readme.txt", "first"}, {"big.bin", big}});
}

TEST_P(RemoteLoss, ACloneThatLosesTheRemoteEndsAndACloneAgainCompletesIt) {
  Copy a(base / "a");
  ASSERT_NO_FATAL_FAILURE(start(a));
  const std::string big = noise(2, 6 << 20);
  write(a.root / "big.bin", big);
  Recorder r;
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  ASSERT_EQ(a.commit(r, "big"), 0u) << r.error();
  ASSERT_EQ(a.push(r), 0u) << r.error();
  Copy b(base / "b");
  Recorder cloning;
  std::uint32_t status = 0;
  ASSERT_NO_FATAL_FAILURE(strike_during(kDownloads, [&](Recorder& rec) { return b.clone(rec, url); }, cloning, status));
  if (status != 0) {
    Recorder again;
    ASSERT_EQ(b.clone(again, url), 0u) << again.error();
  }
  EXPECT_EQ(read(b.root / "big.bin"), big);
  EXPECT_EQ(read(b.root / "readme.txt"), "first");
}

TEST_P(RemoteLoss, APushThatLosesTheRemoteFailsAndItsRerunLandsEverything) {
  Copy a(base / "a");
  ASSERT_NO_FATAL_FAILURE(start(a));
  const std::string big = noise(3, 6 << 20);
  write(a.root / "big.bin", big);
  Recorder r;
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  ASSERT_EQ(a.commit(r, "big", /*local=*/true), 0u) << r.error();
  Recorder pushing;
  std::uint32_t status = 0;
  ASSERT_NO_FATAL_FAILURE(strike_during(kUploads, [&](Recorder& rec) { return a.push(rec); }, pushing, status));
  if (status != 0) {
    // However the connection went, the push tells it as the lost connection it is.
    for (const Event& e : pushing.of(DRAV_EVENT_ERROR)) EXPECT_EQ(e.number, 103) << e.texts[0];
    Recorder again;
    ASSERT_EQ(a.push(again), 0u) << again.error();
  }
  expect_on_remote({{"readme.txt", "first"}, {"big.bin", big}});
}

TEST_P(RemoteLoss, ASyncThatLosesTheRemoteEndsAndASyncAgainBringsTheChange) {
  Copy a(base / "a"), b(base / "b");
  ASSERT_NO_FATAL_FAILURE(start(a));
  Recorder r;
  ASSERT_EQ(b.clone(r, url), 0u) << r.error();
  const std::string big = noise(4, 6 << 20);
  write(a.root / "big.bin", big);
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  ASSERT_EQ(a.commit(r, "big"), 0u) << r.error();
  ASSERT_EQ(a.push(r), 0u) << r.error();
  Recorder syncing;
  std::uint32_t status = 0;
  ASSERT_NO_FATAL_FAILURE(strike_during(kDownloads, [&](Recorder& rec) { return b.sync(rec); }, syncing, status));
  if (status != 0) {
    Recorder again;
    ASSERT_EQ(b.sync(again), 0u) << again.error();
  }
  EXPECT_EQ(read(b.root / "big.bin"), big);
}

// A link of `b` at `path` to the repository at `url`, pinned at `pin`, following its branch.
std::uint32_t link_add(Copy& b, Recorder& r, const std::string& url, const std::string& path, const std::string& pin) {
  drav_globals_t g = b.globals();
  DravLinkAddArgs args{};
  const std::string at = (b.root / path).string();
  args.link = str(url);
  args.link_path = str(at);
  args.pin = str(pin);
  return drav_link_add(&g, &args, r.data(), &Recorder::callback);
}
// Moves the following link at `path` to the latest revision of the working copy's branch.
std::uint32_t link_follow(Copy& b, Recorder& r, const std::string& path) {
  drav_globals_t g = b.globals();
  DravLinkUpdateArgs args{};
  const std::string at = (b.root / path).string();
  args.link_path = str(at);
  return drav_link_update(&g, &args, r.data(), &Recorder::callback);
}

// The user's copy edited a file of a linked library and committed it here; the server's branch
// moved the link to a library revision that brings a large file and changes another. The sync
// merges the library and the working copy, and the remote goes while it downloads: the sync
// ends, and run again it merges both sides and commits them: in a process of its own, as a tool
// runs it, or, under the one client id of a program that keeps the library loaded, in this one.
TEST_P(RemoteLoss, ASyncThatMergesALinkAndLosesTheRemoteEndsAndASyncAgainMergesBothSides) {
  Copy lib(base / "lib"), a(base / "a"), b(base / "b");
  const std::string lib_url = url + "-lib";
  Recorder r;
  ASSERT_EQ(lib.create(r, lib_url), 0u) << r.error();
  write(lib.root / "a.txt", "a\n");
  write(lib.root / "b.txt", "b\n");
  ASSERT_EQ(lib.stage(r), 0u) << r.error();
  struct Committed {
    std::string revision;
    static void callback(const DravEvent* event, std::uint64_t user_data) {
      static const char* digits = "0123456789abcdef";
      auto* self = reinterpret_cast<Committed*>(user_data);
      if (event->kind != DRAV_EVENT_COMMIT || !self->revision.empty()) return;
      for (std::uint8_t byte : event->data.commit.revision) {
        self->revision += digits[byte >> 4];
        self->revision += digits[byte & 15];
      }
    }
    std::uint64_t data() { return reinterpret_cast<std::uint64_t>(this); }
  } root;
  ASSERT_EQ(lib.commit(root, "library root"), 0u);
  ASSERT_EQ(lib.push(r), 0u) << r.error();
  ASSERT_NO_FATAL_FAILURE(start(a));
  ASSERT_EQ(link_add(a, r, lib_url, "ext/lib", root.revision), 0u) << r.error();
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  ASSERT_EQ(a.commit(r, "link the library"), 0u) << r.error();
  ASSERT_EQ(a.push(r), 0u) << r.error();
  ASSERT_EQ(b.clone(r, url), 0u) << r.error();

  const std::string big = noise(6, 6 << 20);
  write(lib.root / "big.bin", big);
  write(lib.root / "b.txt", "b from the server\n");
  ASSERT_EQ(lib.stage(r), 0u) << r.error();
  ASSERT_EQ(lib.commit(r, "library on the server"), 0u) << r.error();
  ASSERT_EQ(lib.push(r), 0u) << r.error();
  ASSERT_EQ(link_follow(a, r, "ext/lib"), 0u) << r.error();
  write(a.root / "server.txt", "the server's own\n");
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  ASSERT_EQ(a.commit(r, "follow the library"), 0u) << r.error();
  ASSERT_EQ(a.push(r), 0u) << r.error();

  write(b.root / "ext/lib/a.txt", "a edited here\n");
  ASSERT_EQ(b.stage(r), 0u) << r.error();
  ASSERT_EQ(b.commit(r, "edit the library here"), 0u) << r.error();

  Recorder syncing;
  std::uint32_t status = 0;
  ASSERT_NO_FATAL_FAILURE(
      strike_during(kMergingDownloads, [&](Recorder& rec) { return b.sync(rec); }, syncing, status));
  if (status != 0) {
    // The link's directory holds its pin: the loss is not told as the user's changes there.
    EXPECT_EQ(syncing.error().find("filesystem changes"), std::string::npos) << syncing.error();
    if (*GetParam().client) {
      Recorder again;
      ASSERT_EQ(b.sync(again), 0u) << again.error();
    } else {
      // Run again as a tool runs it, in a process of its own.
      const std::string command = std::string(SYNC_CHILD_PATH) + " '" + b.path + "' " + kIdentity + " > /dev/null";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
  }
  EXPECT_EQ(read(b.root / "ext/lib/a.txt"), "a edited here\n");
  EXPECT_EQ(read(b.root / "ext/lib/b.txt"), "b from the server\n");
  EXPECT_TRUE(read(b.root / "ext/lib/big.bin") == big);
  EXPECT_EQ(read(b.root / "server.txt"), "the server's own\n");
  Recorder pushed;
  ASSERT_EQ(b.push(pushed), 0u) << pushed.error();
  expect_on_remote({{"ext/lib/a.txt", "a edited here\n"}, {"ext/lib/b.txt", "b from the server\n"},
                    {"server.txt", "the server's own\n"}});
}

TEST_P(RemoteLoss, ALockThatLosesTheRemoteEndsAndALockAgainTakesIt) {
  Copy a(base / "a");
  ASSERT_NO_FATAL_FAILURE(start(a));
  Recorder locking;
  std::uint32_t status = 0;
  ASSERT_NO_FATAL_FAILURE(strike_during(kLocking, [&](Recorder& rec) { return a.lock(rec, "readme.txt"); }, locking, status));
  Recorder again;
  ASSERT_EQ(a.lock(again, "readme.txt"), 0u) << again.error();
  // Granted now, or granted already by the call the fault hit (the remote may have taken it
  // after its answer was lost): either way alice holds it.
  Recorder held;
  ASSERT_EQ(a.lock_status(held, "readme.txt"), 0u) << held.error();
  ASSERT_EQ(held.of(DRAV_EVENT_LOCK_STATUS).size(), 1u);
  EXPECT_EQ(held.of(DRAV_EVENT_LOCK_STATUS)[0].texts[1], kIdentity);
}

// A working copy whose remote has gone (killed, and later started again) goes on with
// `offline`: it stages an edit of a file whose content went to the remote, commits it and reads
// its history from what it keeps itself; once the remote is back, the push lands the commits.
TEST(RemoteAway, AWorkingCopyCommitsAndReadsItsHistoryWithoutItsRemote) {
  World& w = world();
  const fs::path base = w.remote.dir.path() / "away";
  const std::string url = w.remote.url() + "/away";
  Copy a(base / "a");
  Recorder r;
  ASSERT_EQ(a.create(r, url), 0u) << r.error();
  write(a.root / "big.bin", noise(5, 3 << 20));
  write(a.root / "readme.txt", "first");
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  ASSERT_EQ(a.commit(r, "first"), 0u) << r.error();
  ASSERT_EQ(a.push(r), 0u) << r.error();

  w.remote.kill();
  std::string edited = noise(5, 3 << 20);
  edited.replace(1 << 20, 4096, noise(6, 4096));
  write(a.root / "big.bin", edited);
  write(a.root / "notes.txt", "written while away");
  const auto offline = [&](auto call) {
    drav_globals_t g = a.globals();
    g.offline = 1;
    Recorder rec;
    const std::uint32_t status = call(g, rec);
    return std::make_pair(status, rec.error());
  };
  const std::string root = a.path;
  auto staged = offline([&](drav_globals_t& g, Recorder& rec) {
    std::vector<DravString> paths = {str(root)};
    DravFileStageArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    args.scan = 1;
    return drav_file_stage(&g, &args, rec.data(), &Recorder::callback);
  });
  EXPECT_EQ(staged.first, 0u) << staged.second;
  const std::string message = "while away";
  auto committed = offline([&](drav_globals_t& g, Recorder& rec) {
    DravRevisionCommitArgs args{};
    args.message = str(message);
    return drav_revision_commit(&g, &args, rec.data(), &Recorder::callback);
  });
  EXPECT_EQ(committed.first, 0u) << committed.second;
  std::size_t revisions = 0;
  auto listed = offline([&](drav_globals_t& g, Recorder& rec) {
    DravRevisionHistoryArgs args{};
    const std::uint32_t status = drav_revision_history(&g, &args, rec.data(), &Recorder::callback);
    for (const auto& e : rec.events) revisions += e.kind == DRAV_EVENT_REVISION_HISTORY_ENTRY;
    return status;
  });
  EXPECT_EQ(listed.first, 0u) << listed.second;
  EXPECT_EQ(revisions, 2u);

  w.remote.start_again();
  Recorder pushed;
  ASSERT_EQ(a.push(pushed), 0u) << pushed.error();
  Copy fresh(base / "fresh");
  Recorder cloned;
  ASSERT_EQ(fresh.clone(cloned, url), 0u) << cloned.error();
  EXPECT_EQ(read(fresh.root / "big.bin"), edited);
  EXPECT_EQ(read(fresh.root / "notes.txt"), "written while away");
}

// The calls a working copy makes while its remote is away, with `offline` set: stage, commit,
// status and history. Each returns its status and the text of its last error.
struct Away {
  Copy& copy;
  std::pair<std::uint32_t, std::string> run(const std::function<std::uint32_t(drav_globals_t&, Recorder&)>& call) {
    drav_globals_t g = copy.globals();
    g.offline = 1;
    Recorder rec;
    const std::uint32_t status = call(g, rec);
    return {status, rec.error()};
  }
  std::pair<std::uint32_t, std::string> stage() {
    return run([&](drav_globals_t& g, Recorder& rec) {
      std::vector<DravString> paths = {str(copy.path)};
      DravFileStageArgs args{};
      args.paths = DravStringArray{paths.data(), paths.size()};
      args.scan = 1;
      return drav_file_stage(&g, &args, rec.data(), &Recorder::callback);
    });
  }
  std::pair<std::uint32_t, std::string> commit(const std::string& message) {
    return run([&](drav_globals_t& g, Recorder& rec) {
      DravRevisionCommitArgs args{};
      args.message = str(message);
      return drav_revision_commit(&g, &args, rec.data(), &Recorder::callback);
    });
  }
  std::pair<std::uint32_t, std::string> status() {
    return run([&](drav_globals_t& g, Recorder& rec) {
      DravRepositoryStatusArgs args{};
      args.scan = 1;
      return drav_repository_status(&g, &args, rec.data(), &Recorder::callback);
    });
  }
  // The number of revisions listed goes to `listed`.
  std::pair<std::uint32_t, std::string> history(std::size_t& listed) {
    return run([&](drav_globals_t& g, Recorder& rec) {
      DravRevisionHistoryArgs args{};
      const std::uint32_t status = drav_revision_history(&g, &args, rec.data(), &Recorder::callback);
      listed = rec.of(DRAV_EVENT_REVISION_HISTORY_ENTRY).size();
      return status;
    });
  }
};

// A working copy cloned with the cache switch of the globals set (and set on its every later
// call) goes on while its remote is away, as drav.h's recipe says: with `offline` it reads its
// status and history, stages an edit and commits it from what the clone kept; once the remote
// is back its push lands the commit, and a fresh clone holds what it committed.
TEST(RemoteAway, ACopyClonedWithTheCacheSwitchCommitsWithoutItsRemote) {
  World& w = world();
  if (!w.remote.running()) w.remote.start_again();
  const fs::path base = w.remote.dir.path() / "cloned_away";
  const std::string url = w.remote.url() + "/cloned_away";
  Copy a(base / "a");
  Recorder r;
  ASSERT_EQ(a.create(r, url), 0u) << r.error();
  write(a.root / "big.bin", noise(9, 3 << 20));
  write(a.root / "readme.txt", "first");
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  ASSERT_EQ(a.commit(r, "first"), 0u) << r.error();
  ASSERT_EQ(a.push(r), 0u) << r.error();
  Copy b(base / "b");
  b.cache = true;
  Recorder cloning;
  ASSERT_EQ(b.clone(cloning, url), 0u) << cloning.error();
  // The clone's last report counts what it wrote.
  const auto done = cloning.of(DRAV_EVENT_REPOSITORY_CLONE_DONE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].number, 2);
  EXPECT_EQ(done[0].texts, (std::vector<std::string>{std::to_string((3 << 20) + 5), "2", std::to_string((3 << 20) + 5)}));

  w.remote.kill();
  std::string edited = read(b.root / "big.bin");
  edited.replace(1 << 20, 4096, noise(10, 4096));
  write(b.root / "big.bin", edited);
  write(b.root / "notes.txt", "written while away");
  Away away{b};
  auto status = away.status();
  EXPECT_EQ(status.first, 0u) << status.second;
  auto staged = away.stage();
  ASSERT_EQ(staged.first, 0u) << staged.second;
  auto committed = away.commit("while away");
  ASSERT_EQ(committed.first, 0u) << committed.second;
  std::size_t revisions = 0;
  auto listed = away.history(revisions);
  EXPECT_EQ(listed.first, 0u) << listed.second;
  EXPECT_EQ(revisions, 2u);

  w.remote.start_again();
  Recorder pushed;
  ASSERT_EQ(b.push(pushed), 0u) << pushed.error();
  Copy fresh(base / "fresh");
  ASSERT_EQ(fresh.clone(r, url), 0u) << r.error();
  EXPECT_EQ(read(fresh.root / "big.bin"), edited);
  EXPECT_EQ(read(fresh.root / "notes.txt"), "written while away");
  EXPECT_EQ(read(fresh.root / "readme.txt"), "first");
}

// A working copy cloned with zero-filled globals keeps only what it wrote: without its remote, a
// call that needs the revision's records says which revision the copy lacks and what gets it
// going, rather than a bare "Not found" (offline) or a failed connection (not).
TEST(RemoteAway, AnOfflineCallOfACopyThatKeptNothingSaysWhatItLacks) {
  World& w = world();
  if (!w.remote.running()) w.remote.start_again();
  const fs::path base = w.remote.dir.path() / "kept_nothing";
  const std::string url = w.remote.url() + "/kept_nothing";
  Copy a(base / "a");
  Recorder r;
  ASSERT_EQ(a.create(r, url), 0u) << r.error();
  write(a.root / "readme.txt", "first");
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  ASSERT_EQ(a.commit(r, "first"), 0u) << r.error();
  ASSERT_EQ(a.push(r), 0u) << r.error();
  Copy b(base / "b");
  ASSERT_EQ(b.clone(r, url), 0u) << r.error();

  w.remote.kill();
  write(b.root / "notes.txt", "written while away");
  Away away{b};
  std::size_t revisions = 0;
  const std::pair<const char*, std::pair<std::uint32_t, std::string>> calls[] = {
      {"status", away.status()}, {"history", away.history(revisions)}, {"stage", away.stage()}};
  for (const auto& [name, outcome] : calls) {
    EXPECT_EQ(outcome.first, 1u) << name;
    EXPECT_NE(outcome.second.find(" is not held by this working copy and the call is offline; run it with the "
                                  "remote reachable, or set the cache switch (byte 113 of the globals) on every call"),
              std::string::npos)
        << name << ": " << outcome.second;
  }
  Recorder status;
  drav_globals_t g = b.globals();
  DravRepositoryStatusArgs args{};
  EXPECT_EQ(drav_repository_status(&g, &args, status.data(), &Recorder::callback), 1u);
  EXPECT_NE(status.error().find(" is not held by this working copy and its remote cannot be reached ("),
            std::string::npos)
      << status.error();
  EXPECT_NE(status.error().find("); run the call again once the remote is reachable, or set the cache switch"),
            std::string::npos)
      << status.error();
  w.remote.start_again();
}

// Blocking calls whose remote goes away while they wait on one of its services: each waits in
// the reconnects of its channel, tells every attempt in its log, and drav_shutdown called from
// another thread ends every one of them at once, each with its error and status 1. Each call
// reaches the remote through a relay of its own, so that it has a channel and a reconnect of
// its own, as a tool that makes one call per process has. A relay refuses new connections (a
// remote gone) or takes them and never answers (a remote that hangs while its system still
// accepts connections): a reconnect attempt of the second kind lasts until the connect limit
// of 20 s, and the shutdown ends it as it ends the sleeps between attempts.
TEST(RemoteGone, BlockingCallsWaitingToReconnectTellEachAttemptAndEndAtShutdown) {
  World& w = world();
  if (!w.remote.running()) w.remote.start_again();
  DravLogConfigureArgs log{};
  drav_log_configure(&log);
  const fs::path base = w.remote.dir.path() / "gone";
  struct Lane {
    const char* name;
    const char* method;  // the service call the lane's call is held in when its relay goes
    bool holds;          // the relay takes new connections and never answers them
    std::unique_ptr<tcp_proxy::TcpProxy> relay;
    std::string url;
    std::unique_ptr<Copy> copy;
    Recorder events;
    std::future<std::uint32_t> running;
  };
  std::vector<Lane> lanes(5);
  const char* names[] = {"push", "sync", "clone", "lock", "lock on a hung remote"};
  const char* methods[] = {"BranchGet", "BranchGet", "RepositoryGet", "Lock", "Lock"};
  const bool holds[] = {false, false, false, false, true};
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    lanes[i].name = names[i];
    lanes[i].method = methods[i];
    lanes[i].holds = holds[i];
    lanes[i].relay = std::make_unique<tcp_proxy::TcpProxy>(w.remote.port());
    lanes[i].url = "grpcs://localhost:" + std::to_string(lanes[i].relay->port()) + "/gone";
    lanes[i].copy = std::make_unique<Copy>(base / names[i]);
  }
  Recorder r;
  Copy& a = *lanes[0].copy;
  ASSERT_EQ(a.create(r, lanes[0].url), 0u) << r.error();
  write(a.root / "readme.txt", "first");
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  ASSERT_EQ(a.commit(r, "first"), 0u) << r.error();
  ASSERT_EQ(a.push(r), 0u) << r.error();
  write(a.root / "readme.txt", "second");
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  ASSERT_EQ(a.commit(r, "second", /*local=*/true), 0u) << r.error();
  ASSERT_EQ(lanes[1].copy->clone(r, lanes[1].url), 0u) << r.error();
  ASSERT_EQ(lanes[3].copy->clone(r, lanes[3].url), 0u) << r.error();
  ASSERT_EQ(lanes[4].copy->clone(r, lanes[4].url), 0u) << r.error();

  const std::function<std::uint32_t(Lane&)> calls[] = {
      [](Lane& l) { return l.copy->push(l.events); },
      [](Lane& l) { return l.copy->sync(l.events); },
      [](Lane& l) { return l.copy->clone(l.events, l.url); },
      [](Lane& l) { return l.copy->lock(l.events, "readme.txt"); },
      [](Lane& l) { return l.copy->lock(l.events, "readme.txt"); },
  };
  // One lane at a time: its call is started, held at the remote in its service call, and its
  // relay then resets every connection and refuses or holds new ones.
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    Lane& lane = lanes[i];
    const std::size_t before = w.remote.count(lane.method);
    w.remote.command(std::string("delay ") + lane.method + " 4000");
    lane.running = std::async(std::launch::async, [&lane, call = calls[i]] { return call(lane); });
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (w.remote.count(lane.method) == before && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(w.remote.count(lane.method), before) << lane.name << " never reached " << lane.method;
    if (lane.holds)
      lane.relay->hold(true);
    else
      lane.relay->refuse(true);
    lane.relay->reset_all();
    w.remote.command("calm");
  }
  // Every call waits in its reconnects and says so at each attempt (the second comes a second
  // after the first; on a hung remote, the first lasts until the connect limit).
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  for (Lane& lane : lanes) {
    const std::string awaited = lane.holds ? "attempt 1 / 10" : "attempt 2 / 10";
    while (lane.events.logged(awaited).empty() && Clock::now() < give_up &&
           lane.running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    }
    ASSERT_NE(lane.running.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << lane.name << " ended before its remote came back: " << lane.events.error();
    // The attempts to the gone remote, in order. (A reconnect of another of the call's
    // connections, to a remote still there, counts its own attempts.)
    const std::string endpoint = "https://localhost:" + std::to_string(lane.relay->port());
    const std::vector<std::string> attempts = lane.events.logged("Reconnecting to " + endpoint + " ");
    EXPECT_GE(attempts.size(), lane.holds ? 1u : 2u) << lane.name;
    for (std::size_t k = 0; k < attempts.size(); ++k)
      EXPECT_EQ(attempts[k], "Reconnecting to " + endpoint + " attempt " + std::to_string(k + 1) + " / 10")
          << lane.name;
  }
  const auto attempts_told = [](Lane& lane) { return lane.events.logged("Reconnecting to ").size(); };
  std::vector<std::size_t> attempts_before_shut;
  for (Lane& lane : lanes) attempts_before_shut.push_back(attempts_told(lane));
  const auto shut_from = Clock::now();
  ASSERT_EQ(drav_shutdown(), 0u);
  // A shutdown that waited for the attempt on the hung remote would sit out its grace for
  // calls in flight (10 s) and then the wait for blocking work to end (10 s more).
  EXPECT_LT(Clock::now() - shut_from, std::chrono::seconds(5)) << "drav_shutdown waited for a reconnect attempt";
  // The shutdown ended each call, not the call's own giving up later: every call has had its
  // end of events, and the error it names is the shutdown, by the time drav_shutdown returns.
  // (When its thread then gets back from the call is the machine's business.)
  std::vector<std::size_t> ends_when_shut;
  for (Lane& lane : lanes) ends_when_shut.push_back(lane.events.of(DRAV_EVENT_END).size());
  // Nor did the shutdown wait for the calls' back-offs to run out: the waits after attempt 2
  // are 2 s and 4 s, so a shutdown that sat them out would see attempts 3 and 4 told. One
  // attempt may fall due in the moment drav_shutdown starts.
  for (std::size_t i = 0; i < lanes.size(); ++i)
    EXPECT_LE(attempts_told(lanes[i]), attempts_before_shut[i] + 1)
        << lanes[i].name << ": reconnect attempts went on while drav_shutdown ran";
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    Lane& lane = lanes[i];
    if (lane.running.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << lane.name << ": the blocking call was still waiting 30 s after drav_shutdown returned";
      std::fflush(stdout);
      std::_Exit(1);
    }
    EXPECT_EQ(lane.running.get(), 1u) << lane.name;
    EXPECT_EQ(ends_when_shut[i], 1u) << lane.name << " had not had its end of events when drav_shutdown returned";
    EXPECT_EQ(lane.events.error(), "The library was shut down before the call finished") << lane.name;
  }
}

// Two calls of one process on one remote share its channel: when the remote goes, one call
// reconnects and the other waits behind that reconnect. drav_shutdown ends both at once, the
// waiting one as well as the one asleep between its attempts.
TEST(RemoteGone, CallsWaitingBehindAnotherCallsReconnectEndAtShutdown) {
  World& w = world();
  if (!w.remote.running()) w.remote.start_again();
  DravLogConfigureArgs log{};
  drav_log_configure(&log);
  const fs::path base = w.remote.dir.path() / "behind";
  tcp_proxy::TcpProxy relay(w.remote.port());
  const std::string url = "grpcs://localhost:" + std::to_string(relay.port()) + "/behind";
  Recorder r;
  Copy a(base / "a");
  ASSERT_EQ(a.create(r, url), 0u) << r.error();
  write(a.root / "readme.txt", "first");
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  ASSERT_EQ(a.commit(r, "first"), 0u) << r.error();
  ASSERT_EQ(a.push(r), 0u) << r.error();
  Copy b(base / "b");
  ASSERT_EQ(b.clone(r, url), 0u) << r.error();

  struct Caller {
    Copy* copy;
    Recorder events;
    std::future<std::uint32_t> running;
  };
  Caller callers[] = {{&a, {}, {}}, {&b, {}, {}}};
  const std::size_t before = w.remote.count("Lock");
  w.remote.command("delay Lock 4000");
  for (Caller& c : callers)
    c.running = std::async(std::launch::async, [&c] { return c.copy->lock(c.events, "readme.txt"); });
  const auto held_by = Clock::now() + std::chrono::seconds(60);
  while (w.remote.count("Lock") < before + 2 && Clock::now() < held_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(w.remote.count("Lock"), before + 2) << "the lock calls never reached the remote";
  relay.refuse(true);
  relay.reset_all();
  w.remote.command("calm");

  const auto attempts_told = [&] {
    std::size_t n = 0;
    for (Caller& c : callers) n += c.events.logged("Reconnecting to ").size();
    return n;
  };
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  while (attempts_told() < 2 && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (Caller& c : callers)
    ASSERT_NE(c.running.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "a call ended before its remote came back: " << c.events.error();
  const std::size_t attempts_before_shut = attempts_told();
  ASSERT_GE(attempts_before_shut, 2u);
  ASSERT_EQ(drav_shutdown(), 0u);
  std::vector<std::size_t> ends_when_shut;
  for (Caller& c : callers) ends_when_shut.push_back(c.events.of(DRAV_EVENT_END).size());
  // A shutdown that waited for the calls would see attempts 3 and 4 told (after 2 s and 4 s).
  // One attempt may fall due in the moment drav_shutdown starts.
  EXPECT_LE(attempts_told(), attempts_before_shut + 1) << "reconnect attempts went on while drav_shutdown ran";
  for (std::size_t i = 0; i < std::size(callers); ++i) {
    Caller& c = callers[i];
    if (c.running.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "call " << i << " was still waiting 30 s after drav_shutdown returned";
      std::fflush(stdout);
      std::_Exit(1);
    }
    EXPECT_EQ(c.running.get(), 1u) << i;
    EXPECT_EQ(ends_when_shut[i], 1u) << "call " << i << " had not had its end of events when drav_shutdown returned";
    EXPECT_EQ(c.events.error(), "The library was shut down before the call finished") << i;
  }
}

// A commit whose upload is still in flight when drav_shutdown is called from another thread:
// the shutdown drops the commit's tasks with the runtime, and what they held (the storage
// session of the upload) goes with them. Both the commit and the shutdown return; what the
// commit did not finish is done by running it again, and its push lands it.
TEST(RemoteGone, ACommitUploadingAtShutdownEndsAndItsPushLandsIt) {
  World& w = world();
  if (!w.remote.running()) w.remote.start_again();
  const fs::path base = w.remote.dir.path() / "shut_uploading";
  const std::string url = w.remote.url() + "/shut_uploading";
  Copy a(base / "a");
  Recorder r;
  ASSERT_EQ(a.create(r, url), 0u) << r.error();
  write(a.root / "readme.txt", "first");
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  ASSERT_EQ(a.commit(r, "first"), 0u) << r.error();
  ASSERT_EQ(a.push(r), 0u) << r.error();
  const std::string big = noise(11, 6 << 20);
  write(a.root / "big.bin", big);
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  // The remote holds every upload long enough for the shutdown to come while they wait.
  const std::size_t before = w.remote.requests("Put");
  w.remote.command("delay Put 20000");
  Recorder committing;
  auto running = std::async(std::launch::async, [&] { return a.commit(committing, "big"); });
  const auto held_by = Clock::now() + std::chrono::seconds(60);
  while (w.remote.requests("Put") == before && Clock::now() < held_by &&
         running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  ASSERT_NE(running.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the commit ended before it uploaded";
  auto shutting = std::async(std::launch::async, [] { return drav_shutdown(); });
  // The shutdown gives the commit its grace of 10 s, and what it waits for after it is bounded.
  if (shutting.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
      running.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "drav_shutdown or the commit it cut short was still waiting a minute later";
    std::fflush(stdout);
    std::_Exit(1);
  }
  EXPECT_EQ(shutting.get(), 0u);
  const std::uint32_t status = running.get();
  w.remote.command("calm");
  if (status != 0) {
    EXPECT_FALSE(committing.of(DRAV_EVENT_ERROR).empty()) << "a failed call sends its error";
    Recorder again;
    ASSERT_EQ(a.commit(again, "big"), 0u) << again.error();
  }
  Recorder pushed;
  ASSERT_EQ(a.push(pushed), 0u) << pushed.error();
  Copy fresh(base / "fresh");
  Recorder cloned;
  ASSERT_EQ(fresh.clone(cloned, url), 0u) << cloned.error();
  EXPECT_EQ(read(fresh.root / "big.bin"), big);
  EXPECT_EQ(read(fresh.root / "readme.txt"), "first");
}

INSTANTIATE_TEST_SUITE_P(Faults, RemoteLoss,
                         ::testing::Values(Case{"killed", Fault::Kill}, Case{"reset", Fault::Reset},
                                           Case{"garbled", Fault::Garble},
                                           Case{"killed_one_client", Fault::Kill, "long-running"},
                                           Case{"reset_one_client", Fault::Reset, "long-running"},
                                           Case{"garbled_one_client", Fault::Garble, "long-running"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
