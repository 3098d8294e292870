// Our KTX2 reader against an independent implementation of the container format (the
// ktx-parse npm package under Node): it reads the containers that implementation writes, with
// a data format descriptor, key/value data and aligned levels, raw or supercompressed; and
// the implementation reads the containers our tests build as we mean them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ktx2_builder.h"
#include "nalvo/streaming/texture_artifact.h"

extern char** environ;

namespace nalvo::runtime {
namespace {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vesk-ktx2-peer-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the peer over the jobs; false when Node or the package cannot run them.
bool run_peer(const nlohmann::json& jobs, const fs::path& folder) {
  const fs::path jobs_path = folder / "jobs.json";
  std::ofstream(jobs_path) << jobs.dump();
  std::vector<std::string> argv{VESK_NODE_EXECUTABLE, VESK_KTX2_PEER_SCRIPT, jobs_path.string()};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Ktx2Peer, WeReadWhatTheIndependentWriterWrites) {
  TempFolder folder;
  struct Case {
    std::uint32_t vk_format;
    std::uint32_t width, height;
    std::uint32_t supercompression;
  };
  const std::vector<Case> cases{{43, 20, 12, kKtx2SupercompressionNone},
                                {37, 64, 32, kKtx2SupercompressionZstd},
                                {37, 33, 17, kKtx2SupercompressionZlib},
                                {145, 16, 8, kKtx2SupercompressionZstd}};
  nlohmann::json jobs = nlohmann::json::array();
  std::vector<std::vector<std::vector<std::uint8_t>>> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::vector<std::vector<std::uint8_t>> levels;
    if (c.vk_format == 145) {
      levels = {std::vector<std::uint8_t>(4 * 2 * 16, 0x5A), std::vector<std::uint8_t>(2 * 1 * 16, 0xA5),
                std::vector<std::uint8_t>(16, 0x11), std::vector<std::uint8_t>(16, 0x22)};
    } else {
      levels = test::rgba_levels(c.width, c.height, 4);
    }
    nlohmann::json level_jobs = nlohmann::json::array();
    for (std::size_t l = 0; l < levels.size(); ++l) {
      const fs::path path = folder.path() / ("level-" + std::to_string(i) + "-" + std::to_string(l));
      write_file(path, test::supercompress(levels[l], c.supercompression));
      level_jobs.push_back({{"input", path.string()}, {"uncompressed", levels[l].size()}});
    }
    jobs.push_back({{"op", "write"}, {"vkFormat", c.vk_format}, {"width", c.width}, {"height", c.height},
                    {"supercompression", c.supercompression}, {"levels", level_jobs},
                    {"output", (folder.path() / ("out-" + std::to_string(i) + ".ktx2")).string()}});
    expected.push_back(levels);
  }
  ASSERT_TRUE(run_peer(jobs, folder.path())) << "the KTX2 peer did not run (scripts/deps.d/ktx2-peer.sh installs it)";

  TextureRuntimeCapabilities caps;
  caps.rgba8 = caps.bc7 = true;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<std::uint8_t> file = read_file(folder.path() / ("out-" + std::to_string(i) + ".ktx2"));
    const PreparedTextureArtifact p = prepare_texture_artifact(file, {}, caps);
    EXPECT_EQ(p.width, cases[i].width);
    EXPECT_EQ(p.height, cases[i].height);
    ASSERT_EQ(p.mips.size(), expected[i].size());
    for (std::size_t l = 0; l < p.mips.size(); ++l) {
      const std::vector<std::uint8_t> got(p.bytes.begin() + static_cast<std::ptrdiff_t>(p.mips[l].offset),
                                          p.bytes.begin() + static_cast<std::ptrdiff_t>(p.mips[l].offset + p.mips[l].size));
      EXPECT_EQ(got, expected[i][l]) << "level " << l;
    }
  }
}

TEST(Ktx2Peer, TheIndependentReaderReadsOurTestContainers) {
  TempFolder folder;
  test::Ktx2Layout layout;
  layout.width = 16;
  layout.height = 8;
  layout.supercompression = kKtx2SupercompressionZstd;
  layout.levels = test::rgba_levels(16, 8, 5);
  write_file(folder.path() / "ours.ktx2", test::build_ktx2(layout));
  const nlohmann::json jobs = nlohmann::json::array(
      {{{"op", "read"}, {"input", (folder.path() / "ours.ktx2").string()}, {"output", (folder.path() / "ours.json").string()}}});
  ASSERT_TRUE(run_peer(jobs, folder.path()));
  std::ifstream in(folder.path() / "ours.json");
  const nlohmann::json summary = nlohmann::json::parse(in);
  EXPECT_EQ(summary["vkFormat"], 37);
  EXPECT_EQ(summary["width"], 16);
  EXPECT_EQ(summary["supercompression"], 2);
  ASSERT_EQ(summary["levels"].size(), 5u);
  for (std::size_t l = 0; l < 5; ++l) EXPECT_EQ(summary["levels"][l]["uncompressed"], layout.levels[l].size());
}

}  // namespace
}  // namespace nalvo::runtime
