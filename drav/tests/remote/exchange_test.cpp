// Two working copies of one repository on the gRPC remote, through drav.h alone: the first
// pushes, the second is cloned from the remote, and commits travel both ways through push and
// sync; a push the remote has moved past is refused; a subscriber of one copy hears the other
// copy's push. Faults of the remote in the middle of a clone, push or sync never leave damaged
// content behind, and a rerun completes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "../lock/remote_fixture.h"

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

namespace {

using namespace remote_fixture;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Every event of a call; it may outlive the call (a subscription keeps sending).
struct Events {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::uint32_t> kinds;
  std::vector<std::string> errors;
  std::string pushed_latest, synced_revision, notified_revision, clone_revision;
  std::uint64_t clone_files = 0;

  static void callback(const DravEvent* event, std::uint64_t user_data) {
    auto* self = reinterpret_cast<Events*>(user_data);
    std::lock_guard lock(self->mu);
    const auto& d = event->data;
    if (event->kind != DRAV_EVENT_LOG) self->kinds.push_back(event->kind);
    switch (event->kind) {
      case DRAV_EVENT_ERROR: self->errors.push_back(text(d.error.message)); break;
      case DRAV_EVENT_BRANCH_PUSHED: self->pushed_latest = hex(d.pushed.latest, 32); break;
      case DRAV_EVENT_REVISION_SYNCED: self->synced_revision = hex(d.synced.revision, 32); break;
      case DRAV_EVENT_NOTIFICATION_BRANCH_PUSHED:
        self->notified_revision = hex(d.notification_pushed.revision, 32);
        break;
      case DRAV_EVENT_REPOSITORY_CLONE_DONE:
        self->clone_revision = hex(d.clone_done.revision, 32);
        self->clone_files = d.clone_done.count.files_completed;
        break;
      default: break;
    }
    self->changed.notify_all();
  }
  std::uint64_t data() { return reinterpret_cast<std::uint64_t>(this); }
  bool saw(std::uint32_t kind) {
    std::lock_guard lock(mu);
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  }
  // Waits (with a generous deadline) until the condition holds.
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return pred(*this); });
  }
  std::string error() {
    std::lock_guard lock(mu);
    return errors.empty() ? std::string() : errors.back();
  }
};

struct World {
  Remote remote;
  World() { remote.sign_in("u-alice", "alice"); }
};
World& world() {
  static World* w = new World();
  return *w;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}
std::string big(char seed, std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// One working copy at a folder of its own.
struct Copy {
  fs::path root;
  std::string path;
  const std::string identity = "u-alice";

  explicit Copy(fs::path where) : root(std::move(where)), path(root.string()) {}

  drav_globals_t globals() const {
    drav_globals_t g{};
    g.repository_path = str(path);
    g.identity = str(identity);
    return g;
  }
  std::uint32_t create(Events& e, const std::string& url) {
    fs::create_directories(root);
    drav_globals_t g = globals();
    DravRepositoryCreateArgs args{};
    args.repository_url = str(url);
    return drav_repository_create(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t clone(Events& e, const std::string& url) {
    drav_globals_t g = globals();
    DravRepositoryCloneArgs args{};
    args.repository_url = str(url);
    return drav_repository_clone(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t commit(Events& e, const std::string& message) {
    drav_globals_t g = globals();
    std::vector<DravString> paths = {str(path)};
    DravFileStageArgs stage{};
    stage.paths = DravStringArray{paths.data(), paths.size()};
    stage.scan = 1;
    if (const auto status = drav_file_stage(&g, &stage, e.data(), &Events::callback); status != 0) return status;
    DravRevisionCommitArgs args{};
    args.message = str(message);
    return drav_revision_commit(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t push(Events& e) {
    drav_globals_t g = globals();
    DravBranchPushArgs args{};
    return drav_branch_push(&g, &args, e.data(), &Events::callback);
  }
  std::uint32_t sync(Events& e) {
    drav_globals_t g = globals();
    DravRevisionSyncArgs args{};
    return drav_revision_sync(&g, &args, e.data(), &Events::callback);
  }
};

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    world();
    static std::atomic<int> made{0};
    const int n = ++made;
    base = world().remote.dir.path() / ("exchange" + std::to_string(n));
    url = world().remote.url() + "/exchange" + std::to_string(n);
  }
  // A first copy with two files committed and pushed.
  void start_first(Copy& a) {
    Events e;
    ASSERT_EQ(a.create(e, url), 0u) << e.error();
    write(a.root / "a.txt", "alpha");
    write(a.root / "assets" / "mesh.bin", big('m', 300000));
    ASSERT_EQ(a.commit(e, "first"), 0u) << e.error();
    Events p;
    ASSERT_EQ(a.push(p), 0u) << p.error();
    EXPECT_TRUE(p.saw(DRAV_EVENT_BRANCH_PUSH_START));
    EXPECT_TRUE(p.saw(DRAV_EVENT_BRANCH_PUSHED));
  }
  fs::path base;
  std::string url;
};

TEST_F(Exchange, CommitsTravelBetweenTwoCopiesThroughPushCloneAndSync) {
  Copy a(base / "a"), b(base / "b");
  start_first(a);

  Events cloned;
  ASSERT_EQ(b.clone(cloned, url), 0u) << cloned.error();
  EXPECT_TRUE(cloned.saw(DRAV_EVENT_REPOSITORY_CLONE_START));
  EXPECT_TRUE(cloned.saw(DRAV_EVENT_REPOSITORY_CLONE_DONE));
  EXPECT_EQ(read(b.root / "a.txt"), "alpha");
  EXPECT_EQ(read(b.root / "assets" / "mesh.bin"), big('m', 300000));

  // The first copy moves on; the second follows by sync.
  Events e;
  write(a.root / "a.txt", "alpha two");
  ASSERT_EQ(a.commit(e, "second"), 0u) << e.error();
  Events pushed;
  ASSERT_EQ(a.push(pushed), 0u) << pushed.error();
  Events synced;
  ASSERT_EQ(b.sync(synced), 0u) << synced.error();
  EXPECT_TRUE(synced.saw(DRAV_EVENT_REVISION_SYNC_START));
  EXPECT_EQ(synced.synced_revision, pushed.pushed_latest);
  EXPECT_EQ(read(b.root / "a.txt"), "alpha two");

  // The second copy pushes; the first, which committed meanwhile, is refused.
  write(b.root / "assets" / "mesh.bin", big('n', 200000));
  ASSERT_EQ(b.commit(e, "from b"), 0u) << e.error();
  Events pushed_b;
  ASSERT_EQ(b.push(pushed_b), 0u) << pushed_b.error();
  write(a.root / "notes.txt", "local work");
  ASSERT_EQ(a.commit(e, "from a"), 0u) << e.error();
  Events refused;
  EXPECT_EQ(a.push(refused), 1u);
  EXPECT_EQ(refused.error(), "Branch has diverged, sync to merge remote changes");
}

TEST_F(Exchange, PushingWhatTheServerHoldsChangesNothing) {
  Copy a(base / "a");
  start_first(a);
  const std::size_t pushes = world().remote.count("BranchPush");
  Events again;
  ASSERT_EQ(a.push(again), 0u) << again.error();
  EXPECT_TRUE(again.saw(DRAV_EVENT_BRANCH_PUSH_START));
  EXPECT_FALSE(again.saw(DRAV_EVENT_BRANCH_PUSHED));
  EXPECT_EQ(world().remote.count("BranchPush"), pushes);
}

TEST_F(Exchange, ASubscriberHearsTheOtherCopysPush) {
  Copy a(base / "a"), b(base / "b");
  start_first(a);
  Events cloned;
  ASSERT_EQ(b.clone(cloned, url), 0u) << cloned.error();

  auto* listening = new Events();  // outlives the subscribe call until its end of events
  {
    drav_globals_t g = a.globals();
    DravNotificationSubscribeArgs args{};
    ASSERT_EQ(drav_notification_subscribe(&g, &args, listening->data(), &Events::callback), 0u) << listening->error();
  }
  ASSERT_TRUE(listening->wait_for([](Events& e) {
    return std::find(e.kinds.begin(), e.kinds.end(), DRAV_EVENT_NOTIFICATION_SUBSCRIPTION_STARTED) != e.kinds.end();
  }));

  Events e;
  write(b.root / "b.txt", "beta");
  ASSERT_EQ(b.commit(e, "from b"), 0u) << e.error();
  Events pushed;
  ASSERT_EQ(b.push(pushed), 0u) << pushed.error();
  ASSERT_FALSE(pushed.pushed_latest.empty());
  EXPECT_TRUE(listening->wait_for([&](Events& l) { return l.notified_revision == pushed.pushed_latest; }));

  Events ended;
  {
    drav_globals_t g = a.globals();
    DravNotificationUnsubscribeArgs args{};
    ASSERT_EQ(drav_notification_unsubscribe(&g, &args, ended.data(), &Events::callback), 0u) << ended.error();
  }
  EXPECT_TRUE(listening->wait_for([](Events& l) {
    return std::find(l.kinds.begin(), l.kinds.end(), DRAV_EVENT_END) != l.kinds.end();
  }));
  {
    std::lock_guard lock(listening->mu);
    auto at = [&](std::uint32_t kind) {
      return std::find(listening->kinds.begin(), listening->kinds.end(), kind) - listening->kinds.begin();
    };
    EXPECT_LT(at(DRAV_EVENT_NOTIFICATION_BRANCH_PUSHED), at(DRAV_EVENT_NOTIFICATION_SUBSCRIPTION_ENDED));
    EXPECT_LT(at(DRAV_EVENT_NOTIFICATION_SUBSCRIPTION_ENDED), at(DRAV_EVENT_END));
  }
  delete listening;

  // Without a subscription, unsubscribing is refused.
  Events again;
  drav_globals_t g = a.globals();
  DravNotificationUnsubscribeArgs args{};
  EXPECT_EQ(drav_notification_unsubscribe(&g, &args, again.data(), &Events::callback), 1u);
  EXPECT_EQ(again.error(), "notifications not available when offline");
}

// A fault of the remote in the middle of a transfer: the call fails or gets through, what it
// stored is never damaged, and a rerun completes.
struct Fault {
  const char* name;
  const char* command;  // sent to the remote just before the call
};

TEST_F(Exchange, CloneThroughRemoteFaultsStoresNothingDamagedAndARerunCompletes) {
  Copy a(base / "a");
  start_first(a);
  const Fault faults[] = {
      {"damaged fragment", "damage 1"},
      {"stream dropped", "drop Get 14"},
      {"stream refused", "fail Get 14"},
  };
  int n = 0;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    Copy b(base / ("faulty" + std::to_string(++n)));
    world().remote.command(fault.command);
    Events first;
    const std::uint32_t status = b.clone(first, url);
    if (status == 0) {
      EXPECT_EQ(read(b.root / "assets" / "mesh.bin"), big('m', 300000));
    } else if (fs::exists(b.root / "assets" / "mesh.bin")) {
      // A failed clone leaves no file with other content than the revision's.
      EXPECT_EQ(read(b.root / "assets" / "mesh.bin"), big('m', 300000));
    }
    world().remote.command("calm");
    Copy again(base / ("rerun" + std::to_string(n)));
    Events second;
    ASSERT_EQ(again.clone(second, url), 0u) << second.error();
    EXPECT_EQ(read(again.root / "a.txt"), "alpha");
    EXPECT_EQ(read(again.root / "assets" / "mesh.bin"), big('m', 300000));
  }
}

TEST_F(Exchange, PushAndSyncThroughRemoteFaultsCompleteOnARerun) {
  Copy a(base / "a"), b(base / "b");
  start_first(a);
  Events cloned;
  ASSERT_EQ(b.clone(cloned, url), 0u) << cloned.error();
  const Fault faults[] = {
      {"branch push refused", "fail BranchPush 14"},
      {"query refused", "fail Query 14"},
      {"upload dropped", "drop Put 14"},
  };
  int n = 0;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    Events e;
    const std::string content = big(static_cast<char>('a' + n), 150000 + 1000 * n);
    ++n;
    write(a.root / "assets" / "mesh.bin", content);
    ASSERT_EQ(a.commit(e, std::string("change ") + fault.name), 0u) << e.error();
    world().remote.command(fault.command);
    Events first;
    const std::uint32_t status = a.push(first);
    world().remote.command("calm");
    if (status != 0) {
      Events rerun;
      ASSERT_EQ(a.push(rerun), 0u) << rerun.error();
    }
    world().remote.command("damage 1");
    Events synced;
    const std::uint32_t sync_status = b.sync(synced);
    world().remote.command("calm");
    if (sync_status != 0) {
      Events rerun;
      ASSERT_EQ(b.sync(rerun), 0u) << rerun.error();
    }
    EXPECT_EQ(read(b.root / "assets" / "mesh.bin"), content);
  }
}

TEST_F(Exchange, AQueryAnswerOfTheWrongLengthStopsThePushBeforeTheBranchMoves) {
  Copy a(base / "a");
  start_first(a);
  Events e;
  write(a.root / "assets" / "mesh.bin", big('q', 120000));
  ASSERT_EQ(a.commit(e, "short answer"), 0u) << e.error();
  const std::size_t pushes = world().remote.count("BranchPush");
  world().remote.command("short-query 1");
  Events refused;
  EXPECT_EQ(a.push(refused), 1u);
  world().remote.command("calm");
  EXPECT_NE(refused.error().find("Server returned query payload of wrong size"), std::string::npos) << refused.error();
  EXPECT_EQ(world().remote.count("BranchPush"), pushes);
  Events rerun;
  ASSERT_EQ(a.push(rerun), 0u) << rerun.error();
  EXPECT_TRUE(rerun.saw(DRAV_EVENT_BRANCH_PUSHED));
}

TEST_F(Exchange, CloneOfAMissingRepositoryFailsBeforeCreatingAnything) {
  Copy b(base / "missing");
  Events e;
  EXPECT_EQ(b.clone(e, world().remote.url() + "/no-such-repository"), 1u);
  EXPECT_EQ(e.error(), "Not found");
  EXPECT_FALSE(fs::exists(b.root / ".drav"));
}

}  // namespace
