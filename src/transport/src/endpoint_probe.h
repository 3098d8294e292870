#pragma once

// Why a service address does not answer, in words for the person who typed it. gRPC's channel
// only reports that it is not ready; after a connect wait has failed, one name lookup and one
// TCP connection attempt tell a host that does not resolve from an address where nothing
// listens or nothing answers.

#include <chrono>
#include <string>

namespace nalvo::transport {

// A sentence naming the address and what failed ("127.0.0.1:1 refused the connection: nothing
// listens there."), or empty when a TCP connection could be opened (the failure lies above it,
// in TLS or HTTP/2). `endpoint` is any form normalize_endpoint takes. Gives up after `budget`,
// name lookup and connection together; a lookup still running then goes on in the background.
std::string unreachable_reason(const std::string& endpoint, std::chrono::milliseconds budget);

}  // namespace nalvo::transport
