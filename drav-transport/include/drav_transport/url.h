#pragma once
// Remote addresses: an absolute URL parsed into its parts, with the scheme lower-cased, and
// its serialization (the text that names the remote in the connection registry and towards
// the services).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drav_base/error/result.h"
#include "drav_transport/error.h"

namespace drav_transport {

class Url {
 public:
  // Fails, with the parser's reason, for a text that is not an absolute URL.
  static drav_base::Result<Url, TextError> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  // The host as written, an IPv6 literal with its brackets; empty when there is none.
  const std::string& host() const { return host_; }
  // The host without the brackets of an IPv6 literal.
  std::string host_unbracketed() const;
  bool host_is_ip() const { return host_is_ip_; }
  std::optional<std::uint16_t> port() const { return port_; }
  const std::string& path() const { return path_; }
  const std::string& as_str() const { return text_; }

  bool operator==(const Url& o) const { return text_ == o.text_; }

 private:
  std::string scheme_, host_, path_, text_;
  std::optional<std::uint16_t> port_;
  bool host_is_ip_ = false;
};

// The credential domain of a remote: its host when that is a domain name, otherwise the whole
// URL text (an address host has no domain).
std::string domain_from_url_or_url(const Url& url);
drav_base::Result<std::string, TextError> domain_from_url_str_or_url(std::string_view text);

}  // namespace drav_transport
