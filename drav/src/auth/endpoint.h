#pragma once
// Where the sign-in calls find their remote and authentication endpoint when the caller names
// none: the remote of the repository at the call's path, and the authentication URL its
// environment announces.
#include <string>

#include "auth/auth_events.h"
#include "drav_base/runtime/task.h"

namespace drav::auth {

// The `remote_url` of the configuration of the repository at the call's path; empty when
// there is none or it cannot be read.
std::string repository_remote_url();

// The given URL when there is one; else the authentication URL of the repository's remote,
// asked of the remote itself. Any failure reads "No auth endpoint available".
drav_base::runtime::Task<drav_base::Result<std::string, AuthStoreError>> resolve_auth_endpoint(std::string auth_url);

}  // namespace drav::auth
