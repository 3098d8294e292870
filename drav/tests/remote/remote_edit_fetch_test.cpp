// What a 1 MiB edit of a 64 MiB file of a remote-backed working copy moves over the wire, each
// way, at its stage, its commit, its push and the sync of a second working copy, counted by a
// relay between the library and the remote. The copy that committed and pushed the file keeps
// only the records of its chunks, so every stored byte it reads comes over the wire; deciding
// that a file whose size did not change is modified needs the file's chunk list, not the stored
// content. Each step stays far below the size of the file, wherever in the file the change lies
// and whether or not the calls keep what they fetch (the cache switch of the globals; a tool
// that sets nothing passes zero-filled globals), and the change reaches the other copy and a
// fresh clone.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "../support/remote_copy.h"
#include "../support/remote_fixture.h"
#include "../support/tcp_proxy.h"

namespace {

using namespace remote_fixture;
using remote_copy::noise;
using remote_copy::read;
using remote_copy::write;
namespace fs = std::filesystem;

const std::string kIdentity = "u-alice";
constexpr std::size_t kFileBytes = 64u << 20;
constexpr std::size_t kChangeBytes = 1u << 20;
// The changed chunks, the chunk lists and the calls around them fit with room to spare; the
// stored content up to a change in the middle of the file (half of it) does not.
constexpr std::uint64_t kStepBound = 4u << 20;

struct World {
  Remote remote;
  tcp_proxy::TcpProxy proxy{remote.port()};
  World() { remote.sign_in(kIdentity, "alice"); }
};
World& world() { return drav_test::kept_for_program<World>(); }

struct Case {
  const char* name;
  std::size_t change_at;  // where the changed MiB starts
  bool cache;             // the cache switch of the globals, on every call of both copies
};

class EditFetch : public ::testing::TestWithParam<Case> {};

TEST_P(EditFetch, EachStepOfAnEditMovesTheChangeNotTheFile) {
  World& w = world();
  const Case& c = GetParam();
  const fs::path base = w.remote.dir.path() / c.name;
  const std::string url = "grpcs://localhost:" + std::to_string(w.proxy.port()) + "/" + c.name;
  const std::string before = noise(7, kFileBytes);
  remote_copy::Copy a(base / "a", kIdentity, c.cache), b(base / "b", kIdentity, c.cache);
  Recorder r;
  ASSERT_EQ(a.create(r, url), 0u) << r.error();
  write(a.root / "big.bin", before);
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  ASSERT_EQ(a.commit(r, "first"), 0u) << r.error();
  ASSERT_EQ(a.push(r), 0u) << r.error();
  ASSERT_EQ(b.clone(r, url), 0u) << r.error();

  std::string after = before;
  after.replace(c.change_at, kChangeBytes, noise(8, kChangeBytes));
  write(a.root / "big.bin", after);
  struct Step {
    const char* name;
    std::function<std::uint32_t()> call;
  };
  const Step steps[] = {
      {"stage", [&] { return a.stage(r); }},
      {"commit", [&] { return a.commit(r, "change"); }},
      {"push", [&] { return a.push(r); }},
      {"sync", [&] { return b.sync(r); }},
  };
  for (const Step& step : steps) {
    const std::uint64_t up = w.proxy.bytes_up(), down = w.proxy.bytes_down();
    ASSERT_EQ(step.call(), 0u) << step.name << ": " << r.error();
    const std::uint64_t sent = w.proxy.bytes_up() - up, received = w.proxy.bytes_down() - down;
    std::printf("[ %s ] %s: %.2f MiB up, %.2f MiB down\n", c.name, step.name, sent / 1048576.0, received / 1048576.0);
    EXPECT_LT(sent, kStepBound) << step.name << " of a " << kChangeBytes << "-byte change sent " << sent << " bytes";
    EXPECT_LT(received, kStepBound) << step.name << " of a " << kChangeBytes << "-byte change received " << received
                                    << " bytes";
  }
  EXPECT_TRUE(read(b.root / "big.bin") == after) << "the other copy does not hold the changed file";
  remote_copy::Copy fresh(base / "fresh", kIdentity);
  ASSERT_EQ(fresh.clone(r, url), 0u) << r.error();
  EXPECT_TRUE(read(fresh.root / "big.bin") == after) << "a fresh clone does not hold the changed file";
}

const Case kCases[] = {
    {"middle", kFileBytes / 2, false},
    {"end", kFileBytes - kChangeBytes, false},
    {"middle_cached", kFileBytes / 2, true},
};
INSTANTIATE_TEST_SUITE_P(Places, EditFetch, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
