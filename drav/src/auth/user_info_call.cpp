// drav_auth_user_info: the display names of users, asked of the authentication service of
// the repository's remote (the call's own identity from its stored token when it can).
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/auth/userinfo.h"

namespace drav::auth {

namespace {

namespace rt = drav_base::runtime;
namespace userinfo = drav_revision::auth::userinfo;

rt::Task<drav_base::Result<void, userinfo::UserInfoError>> user_info(drav_revision::repository::RepositoryRef repository,
                                                                     const DravAuthUserInfoArgs& args) {
  return userinfo::resolve_user_info(std::move(repository), call::collect_string_list(args.user_ids));
}

}  // namespace

rt::Task<std::uint32_t> resolve_user_info_local(call_delegation::CallInput<DravAuthUserInfoArgs> input) {
  return call::repository_call_read<calls::AuthUserInfoCall, call::Repositories>(std::move(input), &user_info);
}

}  // namespace drav::auth
