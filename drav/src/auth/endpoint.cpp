/*
 * Finds the authentication endpoint for a call that may not name one, trying the caller's URL,
 * then the environment of the repository's remote.
 */
#include "auth/endpoint.h"

#include <filesystem>

#include "drav_revision/interface/execution_context.h"
#include "drav_revision/repository/config.h"
#include "auth/login.h"

namespace drav::auth {

std::string repository_remote_url() {
  const auto context = drav_revision::interface::execution_context();
  std::filesystem::path root(std::string(drav_revision::interface::string_view(context->options().repository_path)));
  std::error_code ignored;
  // An empty path means the current directory. The overload with an error code does not throw; on
  // failure it yields an empty path, and the configuration is then looked up with that.
  root = std::filesystem::absolute(root.empty() ? std::filesystem::path(".") : root, ignored);
  auto config = drav_revision::repository::load_repository_config(root);
  if (!config || !config.value().remote_url) return {};
  return *config.value().remote_url;
}

drav_base::runtime::Task<drav_base::Result<std::string, AuthStoreError>> resolve_auth_endpoint(std::string auth_url) {
  if (!auth_url.empty()) co_return std::move(auth_url);
  const std::string remote = repository_remote_url();
  if (!remote.empty()) {
    // The remote's environment names its endpoint; nobody needs to be signed in to ask.
    auto resolving = remote_environment(remote, "drav_revision::auth::login");
    auto environment = co_await std::move(resolving);
    // A failed request and an environment without a URL end alike: the specific error is dropped
    // and the general one below is returned.
    if (environment && !environment.value().auth_url.empty()) co_return environment.value().auth_url;
  }
  co_return drav_base::Err(AuthStoreError::internal("No auth endpoint available"));
}

}  // namespace drav::auth
