#pragma once
// Absolute URLs as the library meets them (remotes, authentication endpoints, token-store
// keys): the text parsed into its parts, with the scheme lower-cased, and its serialization
// (the text that names a remote in the connection registry and towards the services). And the
// domain a credential is judged by: the host when it is a domain name, otherwise the whole URL
// text, since an address host has no domain.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drav_base/error/result.h"

namespace drav_credential::util {

// Why a text is not an absolute URL.
struct UrlError {
  std::string text;
  std::string message() const { return text; }
  std::string debug(bool = false) const { return "UrlError(" + text + ")"; }
};

class Url {
 public:
  // Fails, with the parser's reason, for a text that is not an absolute URL.
  static drav_base::Result<Url, UrlError> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  // The host as written, an IPv6 literal with its brackets; empty when there is none.
  const std::string& host() const { return host_; }
  // The host without the brackets of an IPv6 literal.
  std::string host_unbracketed() const;
  bool host_is_ip() const { return host_is_ip_; }
  std::optional<std::uint16_t> port() const { return port_; }
  const std::string& path() const { return path_; }
  // Whether the path runs to the end of the text (no query, no fragment).
  bool path_ends_text() const { return path_ends_text_; }
  const std::string& as_str() const { return text_; }

  bool operator==(const Url& o) const { return text_ == o.text_; }

 private:
  std::string scheme_, host_, path_, text_;
  std::optional<std::uint16_t> port_;
  bool host_is_ip_ = false;
  bool path_ends_text_ = true;
};

std::string domain_from_url_or_url(const Url& url);
drav_base::Result<std::string, UrlError> domain_from_url_str_or_url(std::string_view text);
// The same, with a text that is not an absolute URL giving the empty domain.
std::string get_domain_or_empty(std::string_view text);

}  // namespace drav_credential::util
