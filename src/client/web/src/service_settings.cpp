/*
 * Decides which web addresses may receive the session token, and supplies the service's URL and
 * address, each of which the environment can override. web_url_may_carry_token cuts the host out
 * with url_host and accepts it at once when is_loopback_host does. Otherwise it wants https and
 * the hosted service's own host or a subdomain of it. The two settings are read once, at first
 * use, so a later change of the environment has no effect on a running process.
 */
#include "nalvo/client/service_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "nalvo/client/client_target.h"

namespace nalvo::client {
namespace {

// A variable set to the empty string counts as unset.
std::string setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string text(host);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text == "localhost" || text == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

const std::string& hosted_service_base_url() {
  static const std::string url = setting("VESK_SERVICE_URL", kHostedServiceBaseUrl);
  return url;
}

const std::string& hosted_service_address() {
  static const std::string address = setting("VESK_SERVICE_ADDRESS", kHostedLiveUpdateAddress);
  return address;
}

std::string url_host(std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  // Cut the path off before looking for '@', or an '@' in the path would pass for the end of the
  // user info.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return {};
    host = std::string(rest.substr(1, close - 1));
  } else {
    host = std::string(rest.substr(0, rest.rfind(':')));
  }
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

bool web_url_may_carry_token(std::string_view url) {
  const std::string host = url_host(url);
  if (host.empty()) return false;
  if (is_loopback_host(host)) return true;
  std::string scheme(url.substr(0, std::min(url.find("://"), url.size())));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https") return false;
  const std::string hosted = url_host(hosted_service_base_url());
  if (hosted.empty()) return false;
  // The dot check keeps out look-alikes: with example.com as the hosted host, a.example.com passes
  // and badexample.com does not.
  return host == hosted ||
         (host.size() > hosted.size() && host.compare(host.size() - hosted.size(), hosted.size(), hosted) == 0 &&
          host[host.size() - hosted.size() - 1] == '.');
}

}  // namespace nalvo::client
