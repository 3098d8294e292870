#pragma once

// The hosted service the player talks to: its web base URL and its runtime (gRPC) address.
// Both are settings: the built-in hosted service unless VESK_SERVICE_URL and
// VESK_SERVICE_ADDRESS name another one (a service on this machine, for example).

#include <string>
#include <string_view>

namespace nalvo::client {

// Read once per process.
const std::string& hosted_service_base_url();
const std::string& hosted_service_address();

// The lower-cased host of a URL or address ("scheme://host:port/...", "host:port"), without
// brackets; empty when it names none.
std::string url_host(std::string_view url);

// Whether a host (as url_host gives it) is this computer: "localhost", an IPv4 address in
// 127.0.0.0/8 or the IPv6 address ::1 (also written as an IPv4-mapped 127 address). A name
// is not resolved: "127.example.net" is another machine.
bool is_loopback_host(std::string_view host);

// Whether the session token may go with a request to this web URL: to this machine, or over
// https to the hosted service's own host (or a host below it).
bool web_url_may_carry_token(std::string_view url);

}  // namespace nalvo::client
