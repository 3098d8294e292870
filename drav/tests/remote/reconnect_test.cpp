// Calls whose remote goes away for good while they wait on one of its services, with the
// interface compiled into the test so that the reconnect's waits can be shortened (three waits
// of a few milliseconds instead of about three minutes): each attempt is logged, and once
// reconnecting has given up the call fails saying that its server could not be reached. A push
// whose branch record could not be read does not go on to create the branch on the server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/remote_copy.h"
#include "../support/remote_fixture.h"
#include "../support/tcp_proxy.h"
#include "drav_transport/grpc/channel.h"

namespace {

using namespace remote_fixture;
using remote_copy::write;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kIdentity = "u-alice";

struct World {
  Remote remote;
  World() {
    auto& t = drav_transport::grpc::tuning();
    t.reconnect.delay_ms = 20;
    t.reconnect.max_delay_ms = 80;
    t.reconnect.max_attempts = 3;
    t.reconnect.jitter = 0;
    DravLogConfigureArgs log{};
    drav_log_configure(&log);
    remote.sign_in(kIdentity, "alice");
  }
};
World& world() { return drav_test::kept_for_program<World>(); }

struct Copy : remote_copy::Copy {
  explicit Copy(fs::path where) : remote_copy::Copy(std::move(where), kIdentity) {}
  std::uint32_t unlock(Recorder& r, const std::string& relative) {
    drav_globals_t g = globals();
    const std::string absolute = (root / relative).string();
    std::vector<DravString> paths = {str(absolute)};
    DravLockFileReleaseArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    return drav_lock_file_release(&g, &args, r.data(), &Recorder::callback);
  }
};

struct Case {
  const char* name;
  const char* method;  // the service call the call is in when its relay goes
  std::function<std::uint32_t(Copy&, Recorder&, const std::string& url)> call;
  const char* error;  // "%s" stands for the server's URL
};

std::string filled(std::string text, const std::string& url) {
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, url);
  return text;
}

class ReconnectGivesUp : public ::testing::TestWithParam<Case> {};

TEST_P(ReconnectGivesUp, TheCallLogsEachAttemptAndSaysItsServerCannotBeReached) {
  World& w = world();
  const Case& c = GetParam();
  tcp_proxy::TcpProxy relay(w.remote.port());
  const std::string server = "grpcs://localhost:" + std::to_string(relay.port());
  const std::string url = server + "/" + c.name;
  const fs::path base = w.remote.dir.path() / c.name;
  Copy a(base / "a");
  Recorder r;
  ASSERT_EQ(a.create(r, url), 0u) << r.error();
  write(a.root / "readme.txt", "first");
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  ASSERT_EQ(a.commit(r, "first"), 0u) << r.error();
  ASSERT_EQ(a.push(r), 0u) << r.error();
  ASSERT_EQ(a.lock(r, "readme.txt"), 0u) << r.error();
  write(a.root / "readme.txt", "second");
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  ASSERT_EQ(a.commit(r, "second", /*local=*/true), 0u) << r.error();

  const std::size_t creates = w.remote.count("BranchCreate");
  const std::size_t before = w.remote.count(c.method);
  w.remote.command(std::string("delay ") + c.method + " 3000");
  Copy b(base / "b");
  Copy& used = std::string(c.name) == "clone" ? b : a;
  Recorder events;
  auto running = std::async(std::launch::async, [&] { return c.call(used, events, url); });
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (w.remote.count(c.method) == before && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  relay.refuse(true);
  relay.reset_all();
  w.remote.command("calm");
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.name << " never ended";
  EXPECT_EQ(running.get(), 1u);
  EXPECT_EQ(events.error(), filled(c.error, server));

  // The first attempt and one after each of the three waits, then the end of it.
  const std::string endpoint = "https://localhost:" + std::to_string(relay.port());
  std::vector<std::string> expected;
  for (int n = 1; n <= 4; ++n) expected.push_back("Reconnecting to " + endpoint + " attempt " + std::to_string(n) + " / 3");
  EXPECT_EQ(events.logged("Reconnecting to"), expected);
  EXPECT_EQ(events.logged("Reconnect attempts exhausted").size(), 1u);
  EXPECT_TRUE(events.logged("assuming branch does not exist").empty());
  EXPECT_EQ(w.remote.count("BranchCreate"), creates) << "a branch the server may well hold was created anew";
}

const Case kCases[] = {
    {"lock", "Lock", [](Copy& a, Recorder& r, const std::string&) { return a.lock(r, "readme.txt"); },
     "Failed to acquire the lock: the server at %s cannot be reached (Disconnected from server)"},
    {"unlock", "Unlock", [](Copy& a, Recorder& r, const std::string&) { return a.unlock(r, "readme.txt"); },
     "Failed to release the lock: the server at %s cannot be reached (Disconnected from server)"},
    {"lock_status", "Status", [](Copy& a, Recorder& r, const std::string&) { return a.lock_status(r, "readme.txt"); },
     "Failed to fetch lock status: the server at %s cannot be reached (Disconnected from server)"},
    {"push", "BranchGet", [](Copy& a, Recorder& r, const std::string&) { return a.push(r); },
     "Disconnected from server"},
    {"sync", "BranchGet", [](Copy& a, Recorder& r, const std::string&) { return a.sync(r); },
     "Disconnected from server"},
    {"clone", "RepositoryGet", [](Copy& b, Recorder& r, const std::string& url) { return b.clone(r, url); },
     "Disconnected from server"},
};
INSTANTIATE_TEST_SUITE_P(Calls, ReconnectGivesUp, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
