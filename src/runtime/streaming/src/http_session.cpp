#include "nalvo/streaming/http_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace nalvo::runtime {
namespace {

void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::uint64_t limit = 0;
  std::vector<std::uint8_t>* body = nullptr;
  bool over_limit = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body->size() + n > t->limit) {
    t->over_limit = true;
    return 0;  // aborts the transfer
  }
  t->body->insert(t->body->end(), data, data + n);
  return n;
}

}  // namespace

HttpSession::HttpSession(std::uint64_t max_body_bytes, unsigned threads) : max_body_bytes_(max_body_bytes) {
  global_curl_init();
  for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { run(); });
}

HttpSession::~HttpSession() {
  {
    std::lock_guard guard(mutex_);
    closing_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

HttpSession& HttpSession::shared() {
  static HttpSession session;
  return session;
}

void HttpSession::post(std::function<void()> task) { post_after(std::chrono::milliseconds(0), std::move(task)); }

void HttpSession::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard guard(mutex_);
    if (closing_) return;
    tasks_.push_back({std::chrono::steady_clock::now() + delay, std::move(task)});
  }
  wake_.notify_all();
}

void HttpSession::start(HttpRequest request, Completion completion) {
  post([this, request = std::move(request), completion = std::move(completion)]() mutable {
    completion(perform(request));
  });
}

void HttpSession::run() {
  std::unique_lock guard(mutex_);
  for (;;) {
    if (closing_) return;
    if (tasks_.empty()) {
      wake_.wait(guard);
      continue;
    }
    auto next = std::min_element(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) { return a.due < b.due; });
    if (next->due > std::chrono::steady_clock::now()) {
      // A copy: while this thread waits, another one may run that task and free its entry.
      const std::chrono::steady_clock::time_point due = next->due;
      wake_.wait_until(guard, due);
      continue;
    }
    std::function<void()> task = std::move(next->run);
    tasks_.erase(next);
    guard.unlock();
    task();
    guard.lock();
  }
}

HttpResponse HttpSession::perform(const HttpRequest& request) const {
  HttpResponse response;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    response.transport_error = "cannot start an HTTP request";
    return response;
  }
  Transfer transfer{max_body_bytes_, &response.body, false};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_seconds * 1000.0));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A declared length above the limit is refused before any body byte is taken.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_bytes_));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    response.transport_error = transfer.over_limit ? "response body exceeds the size limit" : curl_easy_strerror(code);
    response.body.clear();
  }
  long status = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) response.status = status;
  char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) response.content_type = type;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

bool http_response_succeeded(const HttpResponse& response) {
  return response.transport_error.empty() && response.status >= 200 && response.status <= 299 && !response.body.empty();
}

bool http_response_retryable(const HttpResponse& response) {
  return !response.transport_error.empty() || response.status == 0 || response.body.empty() || response.status == 408 ||
         response.status == 425 || response.status == 429 || response.status >= 500;
}

}  // namespace nalvo::runtime
