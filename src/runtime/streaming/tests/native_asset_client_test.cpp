// The content range fetcher against a local HTTP peer: exact ranges, short and busy answers
// retried, whole-content answers refused, the request scope on every request, and the bearer
// token only where it may go.

#include "nalvo/streaming/native_asset_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <future>

namespace nalvo::runtime {
namespace {

class RangePeer {
 public:
  enum class Serve { Exact, Short, Busy };

  RangePeer() {
    for (int i = 0; i < 10000; ++i) content_.push_back(static_cast<char>(i * 7));
    server_.Get("/api/content/sound", [this](const httplib::Request& req, httplib::Response& res) {
      const int n = requests_++;
      last_authorization_ = req.get_header_value("Authorization");
      last_query_clientId_ = req.get_param_value("clientId");
      const Serve serve = plan_[std::min<std::size_t>(static_cast<std::size_t>(n), plan_.size() - 1)];
      if (serve == Serve::Busy) {
        res.status = 503;  // without a body, which the server would cut to the range
        return;
      }
      // The server answers the request's range itself; content that ends one byte before the
      // range's end gives a 206 answer one byte short.
      const std::string range = req.get_header_value("Range");
      const std::size_t last = std::stoul(range.substr(range.find('-') + 1));
      res.set_content(serve == Serve::Short ? content_.substr(0, last) : content_, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping a server that has not begun to listen leaves it listening (and the join
    // waiting) for ever: it is only handed out once it listens.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RangePeer() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "grpc://127.0.0.1:" + std::to_string(port_); }

  std::vector<Serve> plan_{Serve::Exact};
  std::atomic<int> requests_{0};
  std::string last_authorization_;
  std::string last_query_clientId_;
  std::string content_;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::vector<std::uint8_t> fetch(NativeAssetClient& client, const std::string& address, std::uint64_t offset,
                                std::uint64_t length) {
  std::promise<std::vector<std::uint8_t>> done;
  auto future = done.get_future();
  client.fetch_content_range([address] { return address; }, "/api/content/sound", offset, length,
                             [&done](std::vector<std::uint8_t> bytes) { done.set_value(std::move(bytes)); });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

TEST(ContentRangeFetch, RangesAreExactOrNothing) {
  using S = RangePeer::Serve;
  struct Case {
    const char* name;
    std::vector<S> plan;
    bool delivered;
    int requests;
  };
  const std::vector<Case> cases{
      {"exact", {S::Exact}, true, 1},
      {"short once", {S::Short, S::Exact}, true, 2},
      {"busy twice", {S::Busy, S::Busy, S::Exact}, true, 3},
      {"always short", {S::Short}, false, 3},
  };
  HttpSession session;
  NativeAssetClient client(session);
  client.set_request_scope({"proj", "Main", "main", "client-9"});
  for (const Case& c : cases) {
    RangePeer peer;
    peer.plan_ = c.plan;
    const std::vector<std::uint8_t> bytes = fetch(client, peer.address(), 1000, 4096);
    EXPECT_EQ(peer.requests_.load(), c.requests) << c.name;
    if (c.delivered) {
      ASSERT_EQ(bytes.size(), 4096u) << c.name;
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), peer.content_.begin() + 1000,
                             [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
          << c.name;
    } else {
      EXPECT_TRUE(bytes.empty()) << c.name;
    }
    EXPECT_EQ(peer.last_query_clientId_, "client-9") << c.name;
  }
}

TEST(ContentRangeFetch, RefusalsAreDeliveredLater) {
  RangePeer peer;
  HttpSession session;
  NativeAssetClient client(session);
  // A zero length or an overflowing range never reaches the peer, and done runs on the
  // session's threads, not inside the fetch call (whose caller may hold locks done takes).
  std::promise<std::pair<std::size_t, std::thread::id>> done;
  client.fetch_content_range([&] { return peer.address(); }, "/api/content/sound", 5, 0,
                             [&](std::vector<std::uint8_t> b) { done.set_value({b.size(), std::this_thread::get_id()}); });
  const auto [size, thread] = done.get_future().get();
  EXPECT_EQ(size, 0u);
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_TRUE(fetch(client, peer.address(), ~std::uint64_t{0}, 2).empty());
  EXPECT_EQ(peer.requests_.load(), 0);
}

TEST(ContentRangeFetch, TokenOnlyToOwnOriginOverTlsOrLoopback) {
  HttpSession session;
  NativeAssetClient client(session);
  EXPECT_FALSE(client.authorization_for("grpcs://svc.example", "/api/x"));  // no token yet
  client.set_bearer_token("secret");
  struct Case {
    const char* address;
    const char* url;
    bool carries;
  };
  const std::vector<Case> cases{
      {"grpcs://svc.example", "/api/x", true},
      {"grpcs://svc.example", "https://other.example/api/x", false},
      {"grpc://svc.example", "/api/x", false},  // clear text off this machine
      {"svc.example:8080", "/api/x", false},
      {"grpc://127.0.0.1:50051", "/api/x", true},
      {"http://localhost:8080", "/api/x", true},
      {"grpc://[::1]:50051", "/api/x", true},
      {"grpc://127.evil.example", "/api/x", false},
  };
  for (const Case& c : cases) {
    const auto header = client.authorization_for(c.address, c.url);
    EXPECT_EQ(header.has_value(), c.carries) << c.address << " " << c.url;
    if (header) {
      EXPECT_EQ(*header, "Bearer secret");
    }
  }
  RangePeer peer;
  fetch(client, peer.address(), 0, 10);
  EXPECT_EQ(peer.last_authorization_, "Bearer secret");
}

}  // namespace
}  // namespace nalvo::runtime
