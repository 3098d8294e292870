// What staging an edited large file of a remote-backed working copy fetches from its remote:
// the copy that committed and pushed the file keeps only the records of its chunks, so every
// stored byte it reads comes over the wire. Deciding that a file whose size did not change is
// modified needs the file's chunk list, not the stored content; the bytes counted by a relay
// between the library and the remote stay far below the size of the file, wherever in the file
// the change lies, and the change still reaches the commit.
#include <gtest/gtest.h>

#include <fstream>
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
constexpr std::size_t kFileBytes = 16u << 20;
constexpr std::size_t kChangeBytes = 1u << 20;
// The chunk list of the file and the calls around it fit many times over; the stored content
// up to a change in the middle of the file (half of it) does not.
constexpr std::uint64_t kStageBound = 2u << 20;

struct World {
  Remote remote;
  tcp_proxy::TcpProxy proxy{remote.port()};
  World() { remote.sign_in(kIdentity, "alice"); }
};
World& world() { return drav_test::kept_for_program<World>(); }

// A working copy as a tool on drav.h runs it, with the cache switch set.
struct Copy : remote_copy::Copy {
  explicit Copy(fs::path where) : remote_copy::Copy(std::move(where), kIdentity, /*keep_fetched=*/true) {}
};

struct Case {
  const char* name;
  std::size_t change_at;  // where the changed MiB starts
};

class EditFetch : public ::testing::TestWithParam<Case> {};

TEST_P(EditFetch, StagingAnEditFetchesTheChunkListNotTheContent) {
  World& w = world();
  const Case& c = GetParam();
  const fs::path base = w.remote.dir.path() / c.name;
  const std::string url = "grpcs://localhost:" + std::to_string(w.proxy.port()) + "/" + c.name;
  const std::string before = noise(7, kFileBytes);
  Copy a(base / "a");
  Recorder r;
  ASSERT_EQ(a.create(r, url), 0u) << r.error();
  write(a.root / "big.bin", before);
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  ASSERT_EQ(a.commit(r, "first"), 0u) << r.error();
  ASSERT_EQ(a.push(r), 0u) << r.error();

  std::string after = before;
  after.replace(c.change_at, kChangeBytes, noise(8, kChangeBytes));
  write(a.root / "big.bin", after);
  const std::uint64_t moved_before = w.proxy.bytes();
  ASSERT_EQ(a.stage(r), 0u) << r.error();
  const std::uint64_t staged = w.proxy.bytes() - moved_before;
  EXPECT_LT(staged, kStageBound) << "staging a " << kChangeBytes << "-byte change moved " << staged
                                 << " bytes over the wire";

  // The change was seen: it is committed, pushed, and a fresh clone holds it.
  ASSERT_EQ(a.commit(r, "change"), 0u) << r.error();
  ASSERT_EQ(a.push(r), 0u) << r.error();
  Copy b(base / "b");
  ASSERT_EQ(b.clone(r, url), 0u) << r.error();
  EXPECT_TRUE(read(b.root / "big.bin") == after) << "the clone does not hold the changed file";
}

const Case kCases[] = {
    {"middle", kFileBytes / 2},
    {"end", kFileBytes - kChangeBytes},
};
INSTANTIATE_TEST_SUITE_P(Places, EditFetch, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
