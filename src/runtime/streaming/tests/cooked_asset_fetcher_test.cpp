// The cooked fetchers against a local HTTP peer that answers representation requests busy, not
// found, still processing, for the wrong content, inline, and with blobs that are damaged: each
// fetch ends in one completion of its kind, damaged bytes never reach a completion or the cache,
// and texture artifacts and sounds take their own roads.

#include "nalvo/streaming/cooked_asset_fetcher.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "nalvo/content/content_key.h"

namespace nalvo::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::uint8_t> blob(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 5));
  return b;
}

std::string blob_path(const std::vector<std::uint8_t>& bytes) { return "/api/content/sha256/" + sha256_hex(bytes); }

// One answer of the peer: a status, a body and its MIME type.
struct Answer {
  int status = 200;
  std::string body;
  std::string mime = "application/json";
};

class FetchPeer {
 public:
  FetchPeer() {
    const auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      std::string key = req.path;
      if (req.has_param("assetId")) key += "#" + req.get_param_value("assetId");
      Answer answer{404, "missing", "text/plain"};
      {
        std::lock_guard guard(mutex_);
        ++requests_[key];
        authorization_ = req.get_header_value("Authorization");
        scope_project_ = req.get_param_value("p");
        auto& plan = plans_[key];
        if (!plan.empty()) {
          answer = plan.front();
          if (plan.size() > 1) plan.erase(plan.begin());
        }
      }
      res.status = answer.status;
      res.set_content(answer.body, answer.mime);
    };
    server_.Get(R"(/api/.*)", serve);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server that has not begun to listen leaves it listening (and the join
    // waiting) for ever: it is only handed out once it listens.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FetchPeer() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "grpc://127.0.0.1:" + std::to_string(port_); }

  // Answers, in order, for a path (and asset id); the last one repeats.
  void plan(const std::string& key, std::vector<Answer> answers) {
    std::lock_guard guard(mutex_);
    plans_[key] = std::move(answers);
  }
  int requests(const std::string& key) {
    std::lock_guard guard(mutex_);
    return requests_[key];
  }
  std::string authorization() {
    std::lock_guard guard(mutex_);
    return authorization_;
  }
  std::string scope_project() {
    std::lock_guard guard(mutex_);
    return scope_project_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<Answer>> plans_;
  std::map<std::string, int> requests_;
  std::string authorization_, scope_project_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Every completion call, as it came.
struct Completion {
  std::string entry, id, hash, usage, recipe;
  std::uint64_t uncompressed = 0;
  bool final = false;
  std::vector<std::uint8_t> bytes;
  SoundArtifactAnswer sound;
};

class Recorder {
 public:
  void add(Completion c) {
    {
      std::lock_guard guard(mutex_);
      calls_.push_back(std::move(c));
    }
    changed_.notify_all();
  }
  // Waits until `count` completions of asset `id` arrived (60 s at most).
  std::vector<Completion> wait(const std::string& id, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    std::vector<Completion> of;
    changed_.wait_for(lock, 60s, [&] {
      of.clear();
      for (const Completion& c : calls_)
        if (c.id == id) of.push_back(c);
      return of.size() >= count;
    });
    return of;
  }
  std::size_t count(const std::string& id) {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Completion& c) { return c.id == id; }));
  }
  int notes = 0, coalesces = 0;
  int coalesce_answer = 0;
  bool mesh_resident = false;

  CookedFetchCompletions completions() {
    CookedFetchCompletions c;
    const auto bytes_of = [](const void* b, std::size_t n) {
      const auto* p = static_cast<const std::uint8_t*>(b);
      return p == nullptr ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(p, p + n);
    };
    c.mesh = [this, bytes_of](const char* id, const char* hash, const std::uint8_t* b, std::size_t n) {
      add({"mesh", id, hash, "", "", 0, false, bytes_of(b, n), {}});
    };
    c.mesh_blob = [this, bytes_of](const char* id, const char* hash, std::uint64_t u, const std::uint8_t* b, std::size_t n) {
      add({"mesh-blob", id, hash, "", "", u, false, bytes_of(b, n), {}});
    };
    c.resolve_mesh = [this](const char*, const char*, std::uint64_t) { return mesh_resident; };
    c.collision = [this, bytes_of](const char* id, const char* hash, const std::uint8_t* b, std::size_t n) {
      add({"collision", id, hash, "", "", 0, false, bytes_of(b, n), {}});
    };
    c.texture_blob = [this, bytes_of](const char* id, const char* hash, std::uint64_t u, const void* b, std::size_t n) {
      add({"texture-blob", id, hash, "", "", u, false, bytes_of(b, n), {}});
    };
    c.note_texture = [this](const char*, const char*, const char*, float, float, float, float, std::uint32_t, bool) {
      std::lock_guard guard(mutex_);
      ++notes;
      return 1;
    };
    c.coalesce_texture = [this](const char*, const char*, const char*, const char*) {
      std::lock_guard guard(mutex_);
      ++coalesces;
      return coalesce_answer;
    };
    c.texture_artifact = [this, bytes_of](const char* id, const char* hash, const char* usage, const char* recipe,
                                          bool final, const void* b, std::size_t n) {
      add({"texture-artifact", id, hash, usage, recipe, 0, final, bytes_of(b, n), {}});
    };
    c.font_blob = [this, bytes_of](const char* id, const char* hash, std::uint64_t u, const void* b, std::size_t n) {
      add({"font-blob", id, hash, "", "", u, false, bytes_of(b, n), {}});
    };
    c.sound = [this](const char* id, const char* hash, const SoundArtifactAnswer& a) {
      add({"sound", id, hash, "", "", a.uncompressed_size, false, {}, a});
    };
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Completion> calls_;
};

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "vesk-cooked-fetch-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempRoot() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string selected(const std::string& content_url, std::uint64_t hash, const std::string& extra = "") {
  return R"({"accepted":true,"contentHash":)" + std::to_string(hash) + R"(,"uncompressedSize":4000,"selected":{"contentUrl":")" +
         content_url + "\"" + extra + "}}";
}

class CookedFetchTest : public ::testing::Test {
 protected:
  CookedFetchTest()
      : cache_({root_.path(), 0, 0}),
        fetchers_(session_, &cache_, [this] { return peer_.address(); }, recorder_.completions()) {
    fetchers_.set_bearer_token("secret-token");
    fetchers_.set_request_scope({"project-1", "scene-1", "main", "client-1"});
  }
  std::string representation(std::uint64_t asset, const std::string& kind = "mesh", const std::string& usage = "") {
    std::string path = "/api/asset-representations?assetKind=" + kind + "&assetId=" + std::to_string(asset);
    if (!usage.empty()) path += "&usage=" + usage;
    return path;
  }
  static std::string key(std::uint64_t asset) { return "/api/asset-representations#" + std::to_string(asset); }

  // The session is destroyed before the cache, the recorder and the peer its threads use.
  TempRoot root_;
  FetchPeer peer_;
  Recorder recorder_;
  VeskClientContentCache cache_;
  HttpSession session_{std::uint64_t{64} << 20, 4};
  CookedAssetFetchers fetchers_;
};

TEST_F(CookedFetchTest, MetadataAnswersEndInOneCompletionOfTheirKind) {
  const std::vector<std::uint8_t> good = blob(3000, 1);
  std::vector<std::uint8_t> damaged = good;
  damaged[1500] ^= 0x20;
  const std::string good_url = blob_path(good);
  const std::string damaged_url = blob_path(blob(3000, 2));  // served with other bytes than it names
  peer_.plan(good_url, {{200, std::string(good.begin(), good.end()), "application/octet-stream"}});
  peer_.plan(damaged_url, {{200, std::string(damaged.begin(), damaged.end()), "application/octet-stream"}});
  // A blob URL that names no digest, busy at first.
  const std::string busy_once_url = "/api/blob/busy-once";
  peer_.plan(busy_once_url, {{503, "busy", "text/plain"}, {200, std::string(good.begin(), good.end()), "application/octet-stream"}});

  struct Case {
    const char* name;
    std::uint64_t asset;
    std::uint64_t requested_hash;
    std::vector<Answer> answers;
    int requests;             // of the representation path
    const char* entry;        // the completion
    std::string hash;         // its hash text
    bool bytes;               // with the good blob
  };
  const Answer busy{503, "busy", "text/plain"};
  const std::vector<Case> cases{
      {"busy three times", 101, 0, {busy}, 3, "mesh", "0", false},
      {"not found", 102, 0, {{404, "missing", "text/plain"}}, 1, "mesh", "0", false},
      {"busy, then served", 103, 7, {busy, {200, selected(good_url, 7)}}, 2, "mesh-blob", "7", true},
      {"processing, then served", 104, 0,
       {{200, R"({"processing":true,"retryAfterMs":0})"}, {200, R"({"processing":true})"}, {200, selected(good_url, 9)}},
       3, "mesh-blob", "9", true},
      {"another content than asked for", 105, 5, {{200, selected(good_url, 6)}}, 1, "mesh", "5", false},
      {"rejected", 106, 0, {{200, R"({"accepted":false})"}}, 1, "mesh", "0", false},
      {"not JSON", 107, 0, {{200, "{not json", "application/json"}}, 1, "mesh", "0", false},
      {"no content URL", 108, 0, {{200, R"({"accepted":true,"contentHash":3})"}}, 1, "mesh", "0", false},
      {"damaged blob", 109, 0, {{200, selected(damaged_url, 4)}}, 3, "mesh-blob", "0", false},
      {"blob busy once, asked for again from the path", 110, 0, {{200, selected(busy_once_url, 8)}}, 2, "mesh-blob", "8",
       true},
  };
  for (const Case& c : cases) peer_.plan(key(c.asset), c.answers);
  for (const Case& c : cases) fetchers_.fetcher(AssetFetchKind::Mesh)(c.asset, c.requested_hash, representation(c.asset));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Completion> done = recorder_.wait(std::to_string(c.asset));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].entry, c.entry);
    EXPECT_EQ(done[0].hash, c.hash);
    EXPECT_EQ(done[0].bytes, c.bytes ? good : std::vector<std::uint8_t>{});
    if (c.bytes) {
      EXPECT_EQ(done[0].uncompressed, 4000u);
    }
    EXPECT_EQ(peer_.requests(key(c.asset)), c.requests) << "the representation path's requests";
  }
  EXPECT_EQ(peer_.requests(damaged_url), 3) << "a damaged blob is asked for again from the path, then given up";
  EXPECT_EQ(peer_.requests(busy_once_url), 2);
  EXPECT_FALSE(cache_.contains(*VeskClientContentCache::content_key_for_url(damaged_url)))
      << "damaged bytes never reach the cache";
  EXPECT_EQ(peer_.authorization(), "Bearer secret-token") << "the service's own origin on this machine";
  EXPECT_EQ(peer_.scope_project(), "project-1");
}

TEST_F(CookedFetchTest, KindsTakeTheirOwnRoads) {
  const std::vector<std::uint8_t> artifact = blob(5000, 3);
  const std::string artifact_url = blob_path(artifact);
  peer_.plan(artifact_url, {{200, std::string(artifact.begin(), artifact.end()), "application/octet-stream"}});
  const std::vector<std::uint8_t> payload = blob(700, 4);

  // A texture artifact notes its metadata, asks to be coalesced, then arrives with its recipe.
  // usage and final sit at the top level of the answer.
  peer_.plan(key(201), {{200, R"({"accepted":true,"contentHash":21,"usage":"normal","final":true,"selected":{"contentUrl":")" +
                                  artifact_url +
                                  R"(","recipeKey":"r-1","texture":{"width":512,"height":256,"averageRgba":[0.5,0.5,0.5,1]}}})"}});
  fetchers_.fetcher(AssetFetchKind::Texture)(201, 21, representation(201, "texture", "normal"));
  std::vector<Completion> done = recorder_.wait("201");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].entry, "texture-artifact");
  EXPECT_EQ(done[0].usage, "normal");
  EXPECT_EQ(done[0].recipe, "r-1");
  EXPECT_TRUE(done[0].final);
  EXPECT_EQ(done[0].bytes, artifact);
  EXPECT_EQ(recorder_.notes, 1);
  EXPECT_EQ(recorder_.coalesces, 1);

  // A failed texture representation request reports the usage its path names.
  peer_.plan(key(202), {{404, "missing", "text/plain"}});
  fetchers_.fetcher(AssetFetchKind::Texture)(202, 22, representation(202, "texture", "roughness"));
  done = recorder_.wait("202");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].entry, "texture-artifact");
  EXPECT_EQ(done[0].usage, "roughness");
  EXPECT_TRUE(done[0].bytes.empty());

  // A sound representation is handed over for streaming; nothing is downloaded.
  peer_.plan(key(203), {{200, selected(artifact_url, 23,
                                       R"(,"contentKey":"sha256:ab","downloadSize":5000,"audio":{"sampleRate":48000,"channels":2,)"
                                       R"("seekIndex":[{"byteOffset":0,"granulePosition":0},7,{"byteOffset":4096,"granulePosition":48000}]})")}});
  const int artifact_requests = peer_.requests(artifact_url);
  fetchers_.fetcher(AssetFetchKind::Sound)(203, 0, representation(203, "sound"));
  done = recorder_.wait("203");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].entry, "sound");
  EXPECT_EQ(done[0].hash, "23");
  EXPECT_EQ(done[0].sound.seek_index_text, "0:0,4096:48000");
  EXPECT_EQ(done[0].sound.audio.sample_rate, 48000u);
  EXPECT_NE(done[0].sound.content_url.find(artifact_url), std::string::npos);
  EXPECT_EQ(peer_.requests(artifact_url), artifact_requests);

  // A payload served as such on a path that is not a description goes to the mesh completion.
  peer_.plan("/api/inline-mesh", {{200, std::string(payload.begin(), payload.end()), "application/octet-stream"}});
  fetchers_.fetcher(AssetFetchKind::Mesh)(204, 0, "/api/inline-mesh");
  done = recorder_.wait("204");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].entry, "mesh");
  EXPECT_EQ(done[0].bytes, payload);

  // A font blob takes the top-level content URL, then arrives from the cache the second time.
  peer_.plan("/api/font-blob", {{200, R"({"accepted":true,"contentHash":25,"uncompressedSize":9,"contentUrl":")" + artifact_url +
                                          R"(","selected":{"contentUrl":"/api/elsewhere"}})"}});
  fetchers_.fetcher(AssetFetchKind::Font)(205, 25, "/api/font-blob?font=x");
  done = recorder_.wait("205");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].entry, "font-blob");
  EXPECT_EQ(done[0].bytes, artifact);
  EXPECT_EQ(done[0].uncompressed, 9u);
  const std::string cache_key = *VeskClientContentCache::content_key_for_url(artifact_url);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!cache_.contains(cache_key) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(cache_.contains(cache_key));
  const int before = peer_.requests(artifact_url);
  fetchers_.fetcher(AssetFetchKind::Font)(206, 25, "/api/font-blob?font=y");
  done = recorder_.wait("206");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].bytes, artifact);
  EXPECT_EQ(peer_.requests(artifact_url), before) << "served from the content cache";

  // A collision artifact that cannot be had fails into its own completion.
  peer_.plan(key(207), {{410, "gone", "text/plain"}});
  fetchers_.fetcher(AssetFetchKind::Collision)(207, 0, representation(207, "mesh"));
  done = recorder_.wait("207");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].entry, "collision");
}

TEST(CookedFetchScope, AFetchWhoseScopeChangedOnTheWayEndsSilently) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slow_requests{0};
  httplib::Server server;
  server.Get("/api/slow", [&](const httplib::Request&, httplib::Response& res) {
    ++slow_requests;
    released.wait();
    res.status = 404;
    res.set_content("missing", "text/plain");
  });
  server.Get("/api/fast", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("missing", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  // Every way out of the test, a failed assertion too, stops the server and joins its thread.
  struct StopServer {
    httplib::Server& server;
    std::thread& listener;
    ~StopServer() {
      server.stop();
      listener.join();
    }
  } stop_server{server, listener};
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  {
    Recorder recorder;
    // One thread: the slow answer is handled before the next fetch starts, so once that fetch
    // completes, the slow one has had every chance to report.
    HttpSession session(std::uint64_t{1} << 20, 1);
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    CookedAssetFetchers fetchers(session, nullptr, [address] { return address; }, recorder.completions());
    // The slow answer is let go on every way out, before the session waits for its request.
    struct Release {
      std::promise<void>& promise;
      bool done = false;
      void now() {
        if (!done) promise.set_value();
        done = true;
      }
      ~Release() { now(); }
    } release_slow{release};
    fetchers.set_request_scope({"project-1", "scene", "main", "client"});
    fetchers.fetcher(AssetFetchKind::Mesh)(301, 0, "/api/slow");
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (slow_requests.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(slow_requests.load(), 1);
    fetchers.set_request_scope({"project-2", "scene", "main", "client"});
    release_slow.now();
    fetchers.fetcher(AssetFetchKind::Mesh)(302, 0, "/api/fast");
    ASSERT_EQ(recorder.wait("302").size(), 1u) << "a fetch of the new scope reports";
    EXPECT_EQ(recorder.count("301"), 0u) << "the fetch of the old scope never does";
  }
}

// Fetchers closed while their fetches wait for an answer (a renderer shutting down) report
// nothing when the answer comes: the state their completions write belongs to whoever comes
// next by then. A path fetch and a range fetch, each answered after the close.
TEST(CookedFetchClose, FetchesOfClosedFetchersEndSilently) {
  for (const bool range : {false, true}) {
    SCOPED_TRACE(range ? "range fetch" : "path fetch");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> slow_requests{0};
    httplib::Server server;
    server.Get("/api/slow", [&](const httplib::Request&, httplib::Response& res) {
      ++slow_requests;
      released.wait();
      res.status = 404;
      res.set_content("missing", "text/plain");
    });
    server.Get("/api/fast", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("missing", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    struct StopServer {
      httplib::Server& server;
      std::thread& listener;
      ~StopServer() {
        server.stop();
        listener.join();
      }
    } stop_server{server, listener};
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
    Recorder recorder;
    std::atomic<int> range_answers{0};
    // One thread: the slow answer is handled before the next fetch starts, so once that fetch
    // completes, the slow one has had every chance to report.
    HttpSession session(std::uint64_t{1} << 20, 1);
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    struct Release {
      std::promise<void>& promise;
      bool done = false;
      void now() {
        if (!done) promise.set_value();
        done = true;
      }
      ~Release() { now(); }
    } release_slow{release};
    auto closed = std::make_unique<CookedAssetFetchers>(session, nullptr, [address] { return address; },
                                                        recorder.completions());
    if (range) {
      closed->range_fetcher()("/api/slow", 0, 16, [&](std::vector<std::uint8_t>) { ++range_answers; });
    } else {
      closed->fetcher(AssetFetchKind::Mesh)(301, 0, "/api/slow");
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (slow_requests.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(slow_requests.load(), 1);
    closed->close();
    release_slow.now();
    CookedAssetFetchers next(session, nullptr, [address] { return address; }, recorder.completions());
    next.fetcher(AssetFetchKind::Mesh)(302, 0, "/api/fast");
    ASSERT_EQ(recorder.wait("302").size(), 1u) << "a fetch of the next fetchers reports";
    EXPECT_EQ(recorder.count("301"), 0u) << "the closed fetchers' fetch never does";
    EXPECT_EQ(range_answers.load(), 0) << "nor their range fetch";
  }
}

TEST(CookedFetchPaths, TextureUsageComesFromTheQueryVerbatim) {
  const struct {
    const char* path;
    const char* usage;
  } cases[] = {{"/api/asset-representations?assetKind=texture&usage=normal", "normal"},
               {"/api/asset-representations?usage=hdr%2Dcolor&x=1", "hdr%2Dcolor"},
               {"/api/asset-representations?usage=", "color"},
               {"/api/asset-representations?xusage=normal", "color"},
               {"/api/asset-representations", "color"}};
  for (const auto& c : cases) EXPECT_EQ(texture_usage_from_path(c.path), c.usage) << c.path;
}

}  // namespace
}  // namespace nalvo::runtime
