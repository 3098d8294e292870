#include "nalvo/client/request_urls.h"

#include <algorithm>
#include <vector>

namespace nalvo {
namespace {

std::string origin_for_url(std::string_view url) {
  std::size_t colon = url.find(':');
  while (colon != std::string_view::npos && url.substr(colon + 1, 2) != "//") colon = url.find(':', colon + 1);
  if (colon == std::string_view::npos) return {};
  const std::size_t end = url.find_first_of("/?#", colon + 3);
  std::string origin(url.substr(0, end));
  for (char& c : origin) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return origin;
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : value) {
    // Where char is signed, a byte above 127 would be negative, and the shift below would index
    // outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Inserts the item ahead of any fragment, since text after "#" is not part of the query. An empty
// value adds nothing. The key goes in unescaped, so it must be URL-ready.
void append_query_item(std::string& url, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  // npos is the largest size, so without a fragment the minimum is the end of the URL.
  const std::size_t at = std::min(url.find('#'), url.size());
  const std::size_t question = url.find('?');
  std::string separator;
  // A question mark behind the "#" belongs to the fragment and opens no query.
  if (question == std::string::npos || question >= at) {
    // After a trailing "?" or "&" no separator is needed: /api/x? becomes /api/x?p=1, not
    // /api/x?&p=1.
    separator = "?";
  } else if (at > 0 && (url[at - 1] == '?' || url[at - 1] == '&')) {
    separator = "";
  } else {
    separator = "&";
  }
  url.insert(at, separator + std::string(key) + "=" + percent_encode(value));
}

std::string_view path_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = url.find('/', scheme + 3);
  const std::size_t query = url.find_first_of("?#", scheme + 3);
  if (slash == std::string_view::npos || (query != std::string_view::npos && query < slash)) return "/";
  return url.substr(slash, (query == std::string_view::npos ? url.size() : query) - slash);
}

// Keys are taken as written, without unescaping. "?a=1&b#c" gives a and b; an empty query gives
// one empty key, which equals none of the scope's names.
std::vector<std::string> query_keys(std::string_view url) {
  std::vector<std::string> keys;
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return keys;
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    keys.emplace_back(item.substr(0, item.find('=')));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return keys;
}

}  // namespace

std::string vesk_http_base_url(std::string address) {
  std::string scheme = "http";
  if (address.starts_with("grpcs://") || address.starts_with("https://")) {
    scheme = "https";
    // Both secure prefixes are eight characters long, the two plain ones below seven.
    address.erase(0, 8);
  } else if (address.starts_with("grpc://") || address.starts_with("http://")) {
    address.erase(0, 7);
  }
  // Drops any path; without a slash find returns npos and the whole text stays.
  address = address.substr(0, address.find('/'));
  return address.empty() ? std::string() : scheme + "://" + address;
}

std::string vesk_absolute_request_url(std::string_view address, std::string_view request_url) {
  if (request_url.starts_with("http://") || request_url.starts_with("https://")) return std::string(request_url);
  if (request_url.starts_with("/")) return vesk_http_base_url(std::string(address)) + std::string(request_url);
  return {};
}

bool vesk_request_url_is_same_origin(std::string_view address, std::string_view request_url) {
  const std::string absolute = vesk_absolute_request_url(address, request_url);
  const std::string base = vesk_http_base_url(std::string(address));
  // Without a host the base is empty and a path resolves to itself. Neither has an origin, and two
  // empty origins would compare equal below.
  if (absolute.empty() || base.empty()) return false;
  return origin_for_url(absolute) == origin_for_url(base);
}

std::string vesk_scoped_api_url(std::string_view address, std::string_view request_url, const VeskRequestScope& scope) {
  std::string url = vesk_absolute_request_url(address, request_url);
  // A URL of another origin goes back without the scope, so project, scene and client id are not
  // sent there.
  if (url.empty() || !vesk_request_url_is_same_origin(address, url)) return url;
  if (!path_of(url).starts_with("/api/")) return url;
  // The keys are read once, before anything is appended, so the items added below do not affect
  // one another's checks.
  const std::vector<std::string> keys = query_keys(url);
  const auto has_any = [&](std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return std::find(keys.begin(), keys.end(), n) != keys.end(); });
  };
  // Any spelling of the key keeps the caller's value: projectId=9 stays and no p is added. A key
  // with an empty value counts as present too.
  if (!has_any({"projectRoot", "projectId", "p"})) append_query_item(url, "p", scope.project);
  if (!has_any({"scene", "s"})) append_query_item(url, "s", scope.scene);
  if (!has_any({"workspace", "ws", "w"})) append_query_item(url, "w", scope.workspace);
  if (!has_any({"clientId"})) append_query_item(url, "clientId", scope.client_id);
  return url;
}

}  // namespace nalvo
