#include "nalvo/streaming/blob_download.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "nalvo/content/content_key.h"

namespace nalvo::runtime {
namespace {

constexpr std::chrono::seconds kFetchAgeLimit{120};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool content_cache_timing_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("NALVO_CONTENT_CACHE_TIMING");
    if (value == nullptr) return false;
    const std::string_view v(value);
    return !v.empty() && v != "0" && v != "false" && v != "FALSE";
  }();
  return enabled;
}

std::once_flag launch_janitor_once;

}  // namespace

std::optional<std::string> BlobDownloader::close_counting_window() {
  const ContentCacheCounters::Window old = counters_.close_window();
  std::optional<std::string> line;
  if (old.downloads != 0 || old.hits != 0 || old.misses != 0) {
    line = "Nalvo content-cache connect-summary downloads=" + std::to_string(old.downloads) +
           " downloadBytes=" + std::to_string(old.download_bytes) + " hits=" + std::to_string(old.hits) +
           " hitBytes=" + std::to_string(old.hit_bytes) + " misses=" + std::to_string(old.misses) +
           " cacheEnabled=" + (cache_ != nullptr ? "1" : "0") + " windowMs=" + std::to_string(old.window_ms);
    if (content_cache_timing_enabled()) std::printf("%s\n", line->c_str());
  }
  std::call_once(launch_janitor_once, [this] {
    if (cache_ != nullptr) session_.post([cache = cache_] { cache->run_janitor(); });
  });
  return line;
}

ContentCacheCounters::Window ContentCacheCounters::close_window() {
  Window old;
  old.downloads = downloads.exchange(0);
  old.download_bytes = download_bytes.exchange(0);
  old.hits = hits.exchange(0);
  old.hit_bytes = hit_bytes.exchange(0);
  old.misses = misses.exchange(0);
  const std::int64_t now = now_ms();
  const std::int64_t start = window_start_ms.exchange(now);
  old.window_ms = start == 0 ? 0 : now - start;
  return old;
}

struct BlobDownloader::Fetch {
  std::string url;
  std::optional<std::string> key;
  std::optional<std::string> digest;
  Completion completion;
  std::chrono::steady_clock::time_point start;
  unsigned attempt = 0;
  std::uint64_t asset_id = 0;
};

void BlobDownloader::write_line(const std::string& line) const {
  if (sink_) {
    sink_(line);
  } else if (content_cache_timing_enabled()) {
    std::printf("%s\n", line.c_str());
  }
}

BlobDownloader::BlobDownloader(HttpSession& session, VeskClientContentCache* cache, Authorizer authorize,
                               unsigned attempts)
    : session_(session), cache_(cache), authorize_(std::move(authorize)), max_attempts_(std::max(attempts, 1u)) {}

void BlobDownloader::fetch(std::string url, Completion completion, std::uint64_t asset_id) {
  auto f = std::make_shared<Fetch>();
  f->asset_id = asset_id;
  f->key = VeskClientContentCache::content_key_for_url(url);
  if (f->key) f->digest = VeskClientContentCache::digest_for_key(*f->key);
  f->url = std::move(url);
  f->completion = std::move(completion);
  f->start = std::chrono::steady_clock::now();
  // Everything, the cache look-up included, runs on the session's threads.
  session_.post([this, f] {
    if (cache_ != nullptr && f->key) {
      if (std::optional<std::vector<std::uint8_t>> bytes = cache_->get(*f->key)) {
        const std::uint64_t hits = counters_.hits.fetch_add(1) + 1;
        const std::uint64_t hit_bytes = counters_.hit_bytes.fetch_add(bytes->size()) + bytes->size();
        write_line("Nalvo content-cache hit assetId=" + std::to_string(f->asset_id) +
                   " bytes=" + std::to_string(bytes->size()) + " connectHits=" + std::to_string(hits) +
                   " connectHitBytes=" + std::to_string(hit_bytes));
        BlobDownloadResult result;
        result.succeeded = true;
        result.from_cache = true;
        result.bytes = std::move(*bytes);
        f->completion(std::move(result));
        return;
      }
      const std::uint64_t misses = counters_.misses.fetch_add(1) + 1;
      write_line("Nalvo content-cache miss assetId=" + std::to_string(f->asset_id) +
                 " connectMisses=" + std::to_string(misses));
    }
    attempt(f);
  });
}

void BlobDownloader::attempt(std::shared_ptr<Fetch> f) {
  HttpRequest request;
  request.url = f->url;
  request.timeout_seconds = 12.0;
  if (authorize_) {
    if (std::optional<std::string> header = authorize_(f->url)) request.headers.emplace_back("Authorization", std::move(*header));
  }
  session_.start(std::move(request), [this, f](HttpResponse response) { answer(f, std::move(response)); });
}

void BlobDownloader::answer(std::shared_ptr<Fetch> f, HttpResponse response) {
  bool succeeded = http_response_succeeded(response);
  bool retryable = !succeeded && http_response_retryable(response);
  std::string error = response.transport_error;
  if (!succeeded && error.empty()) error = "HTTP status " + std::to_string(response.status);
  // Bytes that are not the content the URL names count as a damaged transfer.
  if (succeeded && f->digest && sha256_hex(response.body) != *f->digest) {
    succeeded = false;
    retryable = true;
    error = "downloaded bytes do not match their content key";
  }
  if (succeeded) {
    const std::uint64_t downloads = counters_.downloads.fetch_add(1) + 1;
    const std::uint64_t download_bytes =
        counters_.download_bytes.fetch_add(response.body.size()) + response.body.size();
    write_line("Nalvo content-cache download assetId=" + std::to_string(f->asset_id) +
               " bytes=" + std::to_string(response.body.size()) + " connectDownloads=" + std::to_string(downloads) +
               " connectDownloadBytes=" + std::to_string(download_bytes));
    auto body = std::make_shared<std::vector<std::uint8_t>>(std::move(response.body));
    BlobDownloadResult result;
    result.succeeded = true;
    result.bytes = *body;
    result.status = response.status;
    result.attempts = f->attempt + 1;
    // The completion first, so the bytes do not wait for the disk.
    f->completion(std::move(result));
    if (cache_ != nullptr && f->key) {
      session_.post([cache = cache_, key = *f->key, body] {
        if (cache->put(key, *body) && cache->should_run_janitor_after_put()) cache->run_janitor();
      });
    }
    return;
  }
  const bool young = std::chrono::steady_clock::now() - f->start < kFetchAgeLimit;
  if (retryable && f->attempt + 1 < max_attempts_ && young) {
    ++f->attempt;
    session_.post_after(std::chrono::milliseconds(f->attempt == 1 ? 0 : 200), [this, f] { attempt(f); });
    return;
  }
  BlobDownloadResult result;
  result.status = response.status;
  result.error = std::move(error);
  result.attempts = f->attempt + 1;
  result.retryable = retryable;
  f->completion(std::move(result));
}

}  // namespace nalvo::runtime
