// Blob downloads against a local HTTP peer that drops connections, serves wrong bytes, wrong
// lengths, oversized bodies and error statuses: a damaged blob never reaches the completion
// or the content cache, and dropped transfers are retried.

#include "nalvo/streaming/blob_download.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "nalvo/content/content_key.h"

namespace nalvo::runtime {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> blob(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 7));
  return b;
}

std::string path_for(const std::vector<std::uint8_t>& bytes) { return "/api/content/sha256/" + sha256_hex(bytes); }

// The peer: each path has a behaviour for each request number.
class BlobPeer {
 public:
  enum class Serve { Good, WrongBytes, DropHalfway, ShortOfDeclaredLength, Status404, Status503, Huge };

  BlobPeer() {
    server_.Get(R"(/api/content/sha256/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      Route route;
      int n = 0;
      {
        std::lock_guard guard(mutex_);
        auto it = routes_.find(req.path);
        if (it == routes_.end()) {
          res.status = 404;
          return;
        }
        n = it->second.requests++;
        route = it->second;
      }
      const Serve serve = route.plan[std::min<std::size_t>(static_cast<std::size_t>(n), route.plan.size() - 1)];
      const auto bytes = std::make_shared<std::vector<std::uint8_t>>(route.bytes);
      switch (serve) {
        case Serve::Good:
          res.set_content(reinterpret_cast<const char*>(bytes->data()), bytes->size(), "application/octet-stream");
          break;
        case Serve::WrongBytes: {
          std::vector<std::uint8_t> wrong = *bytes;
          wrong[wrong.size() / 2] ^= 0x40;
          res.set_content(reinterpret_cast<const char*>(wrong.data()), wrong.size(), "application/octet-stream");
          break;
        }
        case Serve::DropHalfway:
        case Serve::ShortOfDeclaredLength: {
          const std::size_t declared = bytes->size() + (serve == Serve::ShortOfDeclaredLength ? 100 : 0);
          const std::size_t sent = serve == Serve::DropHalfway ? bytes->size() / 2 : bytes->size();
          res.set_content_provider(declared, "application/octet-stream",
                                   [bytes, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset < sent) sink.write(reinterpret_cast<const char*>(bytes->data()), sent);
                                     return offset == 0;  // then the connection is closed short
                                   });
          break;
        }
        case Serve::Huge:
          res.set_content_provider(std::size_t{64} << 20, "application/octet-stream",
                                   [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     static const std::vector<char> chunk(65536, 'h');
                                     return sink.write(chunk.data(), chunk.size());
                                   });
          break;
        case Serve::Status404:
          res.status = 404;
          res.set_content("missing", "text/plain");
          break;
        case Serve::Status503:
          res.status = 503;
          res.set_content("busy", "text/plain");
          break;
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server that has not begun to listen leaves it listening (and the join
    // waiting) for ever: it is only handed out once it listens.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BlobPeer() {
    server_.stop();
    thread_.join();
  }

  std::string add(const std::vector<std::uint8_t>& bytes, std::vector<Serve> plan) {
    std::lock_guard guard(mutex_);
    routes_[path_for(bytes)] = Route{bytes, std::move(plan), 0};
    return "http://127.0.0.1:" + std::to_string(port_) + path_for(bytes);
  }
  int requests(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard guard(mutex_);
    return routes_[path_for(bytes)].requests;
  }

 private:
  struct Route {
    std::vector<std::uint8_t> bytes;
    std::vector<Serve> plan;
    int requests = 0;
  };
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
};

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "vesk-blob-download-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempRoot() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

BlobDownloadResult fetch_and_wait(BlobDownloader& downloader, const std::string& url, std::uint64_t asset_id = 0) {
  std::promise<BlobDownloadResult> done;
  auto future = done.get_future();
  downloader.fetch(url, [&done](BlobDownloadResult r) { done.set_value(std::move(r)); }, asset_id);
  EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return future.get();
}

// Waits for the cache write that follows a completion on the session's threads.
bool cached_soon(VeskClientContentCache& cache, const std::string& key) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (cache.contains(key)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(BlobDownload, DamagedTransfersNeverReachTheCache) {
  using S = BlobPeer::Serve;
  struct Case {
    const char* name;
    std::vector<S> plan;
    bool succeeds;
    int requests;
  };
  const std::vector<Case> cases{
      {"good", {S::Good}, true, 1},
      {"dropped once, then good", {S::DropHalfway, S::Good}, true, 2},
      {"wrong bytes once, then good", {S::WrongBytes, S::Good}, true, 2},
      {"always dropped", {S::DropHalfway}, false, 3},
      {"always wrong bytes", {S::WrongBytes}, false, 3},
      {"always short of its length", {S::ShortOfDeclaredLength}, false, 3},
      {"busy three times", {S::Status503}, false, 3},
      {"missing", {S::Status404}, false, 1},
      {"larger than allowed", {S::Huge}, false, 3},
  };
  BlobPeer peer;
  TempRoot root;
  VeskClientContentCache cache({root.path(), 0, 0});
  HttpSession session(std::uint64_t{8} << 20, 2);
  BlobDownloader downloader(session, &cache);
  std::uint8_t seed = 1;
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = blob(300000, seed++);
    const std::string url = peer.add(bytes, c.plan);
    const BlobDownloadResult r = fetch_and_wait(downloader, url);
    const std::string key = "sha256:" + sha256_hex(bytes);
    EXPECT_EQ(r.succeeded, c.succeeds) << c.name << ": " << r.error;
    EXPECT_EQ(peer.requests(bytes), c.requests) << c.name;
    EXPECT_EQ(static_cast<int>(r.attempts), c.requests) << c.name;
    if (c.succeeds) {
      EXPECT_EQ(r.bytes, bytes) << c.name;
      EXPECT_TRUE(cached_soon(cache, key)) << c.name;
      EXPECT_EQ(cache.get(key), bytes) << c.name;
    } else {
      EXPECT_TRUE(r.bytes.empty()) << c.name;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(cache.contains(key)) << c.name;
    }
  }
  // Nothing but whole objects and the stamp under the root: no temporary files left over.
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    if (entry.is_regular_file()) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == ".format" || name.ends_with(".blob")) << name;
    }
  }
}

TEST(BlobDownload, SecondFetchIsServedFromTheCache) {
  BlobPeer peer;
  TempRoot root;
  VeskClientContentCache cache({root.path(), 0, 0});
  HttpSession session;
  BlobDownloader downloader(session, &cache);
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  downloader.set_line_sink([&](const std::string& line) {
    std::lock_guard guard(lines_mutex);
    lines.push_back(line);
  });
  const std::vector<std::uint8_t> bytes = blob(5000, 9);
  const std::string url = peer.add(bytes, {BlobPeer::Serve::Good});
  const BlobDownloadResult first = fetch_and_wait(downloader, url, 41);
  ASSERT_TRUE(first.succeeded);
  EXPECT_FALSE(first.from_cache);
  ASSERT_TRUE(cached_soon(cache, "sha256:" + sha256_hex(bytes)));
  const BlobDownloadResult second = fetch_and_wait(downloader, url);
  EXPECT_TRUE(second.from_cache);
  EXPECT_EQ(second.bytes, bytes);
  EXPECT_EQ(peer.requests(bytes), 1);

  // One line per event, naming the asset and the window's totals after it.
  const std::string size = std::to_string(bytes.size());
  {
    std::lock_guard guard(lines_mutex);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Nalvo content-cache miss assetId=41 connectMisses=1",
                         "Nalvo content-cache download assetId=41 bytes=" + size + " connectDownloads=1 connectDownloadBytes=" + size,
                         "Nalvo content-cache hit assetId=0 bytes=" + size + " connectHits=1 connectHitBytes=" + size,
                     }));
  }

  // The first window had no start, so it reports 0 ms; a quiet window reports nothing.
  EXPECT_EQ(downloader.close_counting_window(),
            "Nalvo content-cache connect-summary downloads=1 downloadBytes=" + std::to_string(bytes.size()) +
                " hits=1 hitBytes=" + std::to_string(bytes.size()) + " misses=1 cacheEnabled=1 windowMs=0");
  EXPECT_FALSE(downloader.close_counting_window());

  // Without a cache every fetch downloads and nothing is counted as a miss.
  BlobDownloader uncached(session, nullptr);
  EXPECT_FALSE(fetch_and_wait(uncached, url).from_cache);
  EXPECT_EQ(peer.requests(bytes), 2);
  EXPECT_EQ(uncached.counters().misses.load(), 0u);
}

}  // namespace
}  // namespace nalvo::runtime
