#pragma once

// The shared state of the native content fetchers (bearer token and request scope) and the
// content range fetcher that streamed sounds and ready representations read through. Every
// request goes to the service's HTTP origin with the request scope; the bearer token is
// attached only to requests of the service's own origin that travel over TLS or stay on this
// machine (loopback), so it never crosses the network in clear text. Completions run on the
// HTTP session's threads, never inside the call that started the fetch.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nalvo/streaming/http_session.h"
#include "nalvo/transport/live_update_client.h"

namespace nalvo::runtime {

class NativeAssetClient {
 public:
  using AddressProvider = std::function<std::string()>;
  using RangeCompletion = std::function<void(std::vector<std::uint8_t>)>;

  explicit NativeAssetClient(HttpSession& session);

  void set_bearer_token(std::string token);
  // True when the scope changed.
  bool set_request_scope(const VeskRequestScope& scope);
  VeskRequestScope request_scope() const;

  // The "Authorization" header value a request to `url` carries, given the service address.
  std::optional<std::string> authorization_for(std::string_view address, std::string_view url) const;

  // Fetches `length` bytes at `offset` of a content path: done receives exactly those bytes,
  // or nothing (an empty vector) when the range cannot be had, the scope changed meanwhile, or
  // 120 seconds passed. Dropped, short and busy answers are retried twice (at once, then after
  // 200 ms); a 200 answer with the whole content is not a range and is refused.
  void fetch_content_range(AddressProvider provider, std::string path, std::uint64_t offset, std::uint64_t length,
                           RangeCompletion done);

 private:
  struct RangeFetch;
  void range_attempt(std::shared_ptr<RangeFetch> fetch);

  HttpSession& session_;
  mutable std::mutex mutex_;
  std::string bearer_token_;
  VeskRequestScope scope_;
};

// Whether a URL's host is this machine: "localhost", 127.0.0.0/8 or ::1.
bool url_host_is_loopback(std::string_view url);

}  // namespace nalvo::runtime
