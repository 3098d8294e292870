// What staging an edited large file of a remote-backed working copy fetches from its remote:
// the copy that committed and pushed the file keeps only the records of its chunks, so every
// stored byte it reads comes over the wire. Deciding that a file whose size did not change is
// modified needs the file's chunk list, not the stored content; the bytes counted by a relay
// between the library and the remote stay far below the size of the file, wherever in the file
// the change lies, and the change still reaches the commit.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../support/remote_fixture.h"
#include "../support/tcp_proxy.h"

namespace {

using namespace remote_fixture;
namespace fs = std::filesystem;

const std::string kIdentity = "u-alice";
constexpr std::size_t kFileBytes = 16u << 20;
constexpr std::size_t kChangeBytes = 1u << 20;
// The chunk list of the file and the calls around it fit many times over; the stored content
// up to a change in the middle of the file (half of it) does not.
constexpr std::uint64_t kStageBound = 2u << 20;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}
// Bytes that do not compress, so that every fragment has to travel.
std::string noise(std::uint32_t seed, std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

struct World {
  Remote remote;
  tcp_proxy::TcpProxy proxy{remote.port()};
  World() { remote.sign_in(kIdentity, "alice"); }
};
World& world() { return drav_test::kept_for_program<World>(); }

// A working copy as a tool on drav.h runs it, with the cache switch set.
struct Copy {
  fs::path root;
  std::string path;
  explicit Copy(fs::path where) : root(std::move(where)), path(root.string()) {}
  drav_globals_t globals() const {
    drav_globals_t g{};
    g.repository_path = str(path);
    g.identity = str(kIdentity);
    g.reserved_113 = 1;
    return g;
  }
  std::uint32_t create(Recorder& r, const std::string& url) {
    fs::create_directories(root);
    drav_globals_t g = globals();
    DravRepositoryCreateArgs args{};
    args.repository_url = str(url);
    return drav_repository_create(&g, &args, r.data(), &Recorder::callback);
  }
  std::uint32_t clone(Recorder& r, const std::string& url) {
    drav_globals_t g = globals();
    DravRepositoryCloneArgs args{};
    args.repository_url = str(url);
    return drav_repository_clone(&g, &args, r.data(), &Recorder::callback);
  }
  std::uint32_t stage(Recorder& r) {
    drav_globals_t g = globals();
    std::vector<DravString> paths = {str(path)};
    DravFileStageArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    args.scan = 1;
    return drav_file_stage(&g, &args, r.data(), &Recorder::callback);
  }
  std::uint32_t commit(Recorder& r, const std::string& message) {
    drav_globals_t g = globals();
    DravRevisionCommitArgs args{};
    args.message = str(message);
    return drav_revision_commit(&g, &args, r.data(), &Recorder::callback);
  }
  std::uint32_t push(Recorder& r) {
    drav_globals_t g = globals();
    DravBranchPushArgs args{};
    return drav_branch_push(&g, &args, r.data(), &Recorder::callback);
  }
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
