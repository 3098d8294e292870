#include "codec_peer.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace nalvo::test {

namespace {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vesk-codec-peer-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::optional<Bytes> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Paths come from mkdtemp and fixed names, so they need no JSON escaping.
std::string jobs_json(const std::vector<CodecPeerJob>& jobs, const fs::path& dir) {
  std::ostringstream json;
  json << "[";
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const CodecPeerJob& j = jobs[i];
    json << (i ? "," : "") << "{\"op\":\"" << j.op << "\",\"count\":" << j.count << ",\"size\":" << j.size
         << ",\"level\":" << j.level << ",\"version\":" << j.version << ",\"input\":\""
         << (dir / ("in" + std::to_string(i))).string() << "\",\"output\":\""
         << (dir / ("out" + std::to_string(i))).string() << "\"}";
  }
  json << "]";
  return json.str();
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::vector<std::optional<Bytes>> run_codec_peer(const std::vector<CodecPeerJob>& jobs) {
  const std::string node = VESK_NODE_EXECUTABLE;
  const fs::path script = VESK_CODEC_PEER_SCRIPT;
  if (node.empty() || node.find("NOTFOUND") != std::string::npos) {
    throw std::runtime_error("node was not found when the build was configured; run scripts/install-deps.sh");
  }
  if (!fs::exists(script.parent_path() / "node_modules" / "meshoptimizer" / "package.json")) {
    throw std::runtime_error("the meshoptimizer npm package is not installed; run scripts/install-deps.sh");
  }
  TempFolder dir;
  for (std::size_t i = 0; i < jobs.size(); ++i) write_file(dir.path() / ("in" + std::to_string(i)), jobs[i].input);
  const fs::path manifest = dir.path() / "jobs.json";
  {
    std::ofstream out(manifest);
    out << jobs_json(jobs, dir.path());
  }
  if (run({node, script.string(), manifest.string()}) != 0) throw std::runtime_error("the codec peer failed to run");
  std::vector<std::optional<Bytes>> results;
  for (std::size_t i = 0; i < jobs.size(); ++i) results.push_back(read_file(dir.path() / ("out" + std::to_string(i))));
  return results;
}

}  // namespace nalvo::test
