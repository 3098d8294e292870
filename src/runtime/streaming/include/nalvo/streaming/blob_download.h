#pragma once

// The blob stage of a cooked fetch: a blob URL is looked up in the on-disk content cache,
// downloaded when it is not there, handed to its completion, and a downloaded blob is then
// stored in the cache off the answer's thread. A blob whose URL names a SHA-256 digest is
// accepted only when its bytes have that digest, so a damaged download is retried like a
// dropped one and never reaches the completion or the cache. Transport failures, empty bodies,
// 408, 425, 429 and 5xx are retried twice (at once, then after 200 ms) within 120 seconds of
// the first attempt; other statuses fail at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nalvo/client/content_cache.h"
#include "nalvo/streaming/http_session.h"

namespace nalvo::runtime {

struct BlobDownloadResult {
  bool succeeded = false;
  bool from_cache = false;
  std::vector<std::uint8_t> bytes;  // empty on failure
  long status = 0;                  // of the last answer; 0 when there was none
  std::string error;                // why the last attempt failed
  unsigned attempts = 0;            // requests sent
  bool retryable = false;           // the last failure was a dropped, busy or damaged transfer
};

// Hits, misses and downloads since the window opened; all atomic.
struct ContentCacheCounters {
  std::atomic<std::uint64_t> downloads{0};
  std::atomic<std::uint64_t> download_bytes{0};
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> hit_bytes{0};
  std::atomic<std::uint64_t> misses{0};
  std::atomic<std::int64_t> window_start_ms{0};

  struct Window {
    std::uint64_t downloads = 0, download_bytes = 0, hits = 0, hit_bytes = 0, misses = 0;
    std::int64_t window_ms = 0;  // 0 when the closed window had no start
  };
  // Resets the counters and opens a new window, returning the closed one.
  Window close_window();
};

class BlobDownloader {
 public:
  using Completion = std::function<void(BlobDownloadResult)>;

  // The "Authorization" header a blob URL may carry, if any (the fetchers' token rule).
  using Authorizer = std::function<std::optional<std::string>(const std::string& url)>;

  // The cache may be null (absent or turned off): every blob is then downloaded. `attempts`
  // bounds the requests of one fetch (1: the caller retries itself).
  BlobDownloader(HttpSession& session, VeskClientContentCache* cache, Authorizer authorize = {}, unsigned attempts = 3);

  // Completion runs on the session's threads, never inside this call. The asset id only
  // names the fetch in the per-event cache lines.
  void fetch(std::string url, Completion completion, std::uint64_t asset_id = 0);

  // Where the per-event cache lines ("Nalvo content-cache hit/miss/download assetId=...") go.
  // By default they are written to standard output while NALVO_CONTENT_CACHE_TIMING is on;
  // set before the first fetch.
  using LineSink = std::function<void(const std::string& line)>;
  void set_line_sink(LineSink sink) { sink_ = std::move(sink); }

  ContentCacheCounters& counters() { return counters_; }

  // On a change of request scope: closes the counting window and returns its summary line
  // when the window saw activity (written to standard output when NALVO_CONTENT_CACHE_TIMING
  // is on); the first call in the process also starts the cache's janitor in the background.
  std::optional<std::string> close_counting_window();

 private:
  struct Fetch;
  void attempt(std::shared_ptr<Fetch> fetch);
  void answer(std::shared_ptr<Fetch> fetch, HttpResponse response);
  void write_line(const std::string& line) const;

  HttpSession& session_;
  VeskClientContentCache* cache_;
  Authorizer authorize_;
  unsigned max_attempts_;
  ContentCacheCounters counters_;
  LineSink sink_;
};

}  // namespace nalvo::runtime
