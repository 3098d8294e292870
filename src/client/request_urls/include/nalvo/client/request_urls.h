#pragma once

// The service's HTTP side, derived from the address the live-update client uses ("grpcs://",
// "https://", "grpc://", "http://" or a bare host): its base URL, request paths resolved
// against it, whether a URL is of its origin (scheme and authority, compared without regard
// to case), and API URLs with the request scope added as query items. Pure functions.

#include <string>
#include <string_view>

#include "nalvo/transport/live_update_client.h"

namespace nalvo {

// "https" for "grpcs://" and "https://" addresses, "http" otherwise; empty without a host.
std::string vesk_http_base_url(std::string address);
// An absolute http(s) URL unchanged, a path beginning with "/" on the base URL, else empty.
std::string vesk_absolute_request_url(std::string_view address, std::string_view request_url);
bool vesk_request_url_is_same_origin(std::string_view address, std::string_view request_url);
// Adds "p", "s", "w" and "clientId" (each only when none of its keys is present and its value
// is not empty) to a same-origin URL whose path begins with "/api/"; other URLs unchanged.
std::string vesk_scoped_api_url(std::string_view address, std::string_view request_url, const VeskRequestScope& scope);

}  // namespace nalvo
