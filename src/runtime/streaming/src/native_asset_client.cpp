#include "nalvo/streaming/native_asset_client.h"

#include <memory>

#include "nalvo/client/request_urls.h"

namespace nalvo::runtime {
namespace {

constexpr unsigned kMaxRetries = 2;
constexpr std::chrono::seconds kFetchAgeLimit{120};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool url_host_is_loopback(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with("[")) {
    host = authority.substr(1, authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  const std::string h = lower(host);
  if (h == "localhost" || h == "::1") return true;
  // 127.x.y.z, written as four decimal parts of one to three digits.
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  std::size_t digits = 0;
  for (const char c : h) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return digits != 0 && parts == 3;
}

struct NativeAssetClient::RangeFetch {
  AddressProvider provider;
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  RangeCompletion done;
  VeskRequestScope scope;
  std::chrono::steady_clock::time_point start;
  unsigned attempt = 0;
};

NativeAssetClient::NativeAssetClient(HttpSession& session) : session_(session) {}

void NativeAssetClient::set_bearer_token(std::string token) {
  std::lock_guard guard(mutex_);
  bearer_token_ = std::move(token);
}

bool NativeAssetClient::set_request_scope(const VeskRequestScope& scope) {
  std::lock_guard guard(mutex_);
  if (scope_ == scope) return false;
  scope_ = scope;
  return true;
}

VeskRequestScope NativeAssetClient::request_scope() const {
  std::lock_guard guard(mutex_);
  return scope_;
}

std::optional<std::string> NativeAssetClient::authorization_for(std::string_view address, std::string_view url) const {
  std::string token;
  {
    std::lock_guard guard(mutex_);
    token = bearer_token_;
  }
  if (token.empty() || !vesk_request_url_is_same_origin(address, url)) return std::nullopt;
  const std::string absolute = vesk_absolute_request_url(address, url);
  // The token travels only over TLS or inside this machine.
  if (!absolute.starts_with("https://") && !url_host_is_loopback(absolute)) return std::nullopt;
  return "Bearer " + token;
}

void NativeAssetClient::fetch_content_range(AddressProvider provider, std::string path, std::uint64_t offset,
                                            std::uint64_t length, RangeCompletion done) {
  auto f = std::make_shared<RangeFetch>();
  f->provider = std::move(provider);
  f->path = std::move(path);
  f->offset = offset;
  f->length = length;
  f->done = std::move(done);
  f->scope = request_scope();
  f->start = std::chrono::steady_clock::now();
  // Early failures too are delivered from the session, never inside this call.
  session_.post([this, f] { range_attempt(f); });
}

void NativeAssetClient::range_attempt(std::shared_ptr<RangeFetch> f) {
  if (request_scope() != f->scope || std::chrono::steady_clock::now() - f->start >= kFetchAgeLimit) {
    f->done({});
    return;
  }
  const std::string base = f->provider ? f->provider() : std::string();
  const std::string url = vesk_scoped_api_url(base, f->path, f->scope);
  if (f->length == 0 || f->offset > ~std::uint64_t{0} - f->length || url.empty() ||
      !(url.starts_with("http://") || url.starts_with("https://"))) {
    f->done({});
    return;
  }
  HttpRequest request;
  request.url = url;
  request.timeout_seconds = 12.0;
  request.headers.emplace_back("Range", "bytes=" + std::to_string(f->offset) + "-" + std::to_string(f->offset + f->length - 1));
  if (std::optional<std::string> authorization = authorization_for(base, url)) {
    request.headers.emplace_back("Authorization", std::move(*authorization));
  }
  session_.start(std::move(request), [this, f](HttpResponse response) {
    if (request_scope() != f->scope) {
      f->done({});
      return;
    }
    if (response.transport_error.empty() && response.status == 206 && response.body.size() == f->length) {
      f->done(std::move(response.body));
      return;
    }
    const bool retryable = !response.transport_error.empty() || response.status == 0 || response.status == 408 ||
                           response.status == 425 || response.status == 429 || response.status >= 500 ||
                           response.status == 206;
    const bool young = std::chrono::steady_clock::now() - f->start < kFetchAgeLimit;
    if (retryable && f->attempt + 1 <= kMaxRetries && young) {
      ++f->attempt;
      session_.post_after(std::chrono::milliseconds(f->attempt == 1 ? 0 : 200), [this, f] { range_attempt(f); });
      return;
    }
    f->done({});
  });
}

}  // namespace nalvo::runtime
