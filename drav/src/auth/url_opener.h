#pragma once
// Opening a sign-in page that a server chose in the user's browser. Only an https URL, or an
// http URL whose host is a loopback address, is opened; it is handed to the desktop's URL
// opener ("xdg-open", found on PATH) as its one argument, never through a shell, and the
// opener's exit is awaited on the blocking pool.
#include <string>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"

namespace drav::auth {

// Why a URL may not be opened; nothing when it may.
drav_base::Result<void, std::string> check_openable_url(const std::string& url);

drav_base::runtime::Task<drav_base::Result<void, std::string>> open_url(std::string url);

}  // namespace drav::auth
