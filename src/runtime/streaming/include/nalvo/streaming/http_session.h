#pragma once

// The shared HTTP session of asset streaming over libcurl: requests run on the session's own
// threads and their completions are called there (the session's callback queue), never inside
// the call that started them. Bodies are bounded: a declared length above the session's limit
// is refused before anything is allocated, and a body that grows past it is cut off as a
// transport error.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nalvo::runtime {

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  double timeout_seconds = 12.0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent as the request body when not empty
};

struct HttpResponse {
  std::string transport_error;  // empty when the exchange completed
  long status = 0;              // 0 when there was no HTTP answer
  std::string content_type;
  std::vector<std::uint8_t> body;
};

class HttpSession {
 public:
  using Completion = std::function<void(HttpResponse)>;

  explicit HttpSession(std::uint64_t max_body_bytes = std::uint64_t{512} << 20, unsigned threads = 4);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  void start(HttpRequest request, Completion completion);
  // Runs a task on the session's threads (deferred work: retries, cache writes).
  void post(std::function<void()> task);
  // Runs a task after a delay, on the session's threads.
  void post_after(std::chrono::milliseconds delay, std::function<void()> task);

  std::uint64_t max_body_bytes() const { return max_body_bytes_; }

  // The process-wide session of the asset fetchers.
  static HttpSession& shared();

 private:
  void run();
  HttpResponse perform(const HttpRequest& request) const;

  std::uint64_t max_body_bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  struct Task {
    std::chrono::steady_clock::time_point due;
    std::function<void()> run;
  };
  std::deque<Task> tasks_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// Whether a response is a success: no transport error, a 2xx status and a non-empty body.
bool http_response_succeeded(const HttpResponse& response);
// Whether a failed response may be retried: transport errors, no status, empty bodies, 408,
// 425, 429 and 5xx.
bool http_response_retryable(const HttpResponse& response);

}  // namespace nalvo::runtime
