#pragma once
// Users as the services name them: user names turned into user ids (the lock operations send
// ids), user ids turned into display names (one user event, kind 8, per user), and the small
// rules on user records that both need. Both ask the authentication service of the
// repository's remote with an authorization token of the call's identity.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drav.h"
#include "drav_base/error/kinds.h"
#include "drav_base/runtime/task.h"
#include "drav_credential/jwt.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::auth::userinfo {

namespace k = drav_base::error;
using UserInfoError = drav_error_set::ErrorSet<k::Disconnected, k::NotAuthenticated, k::NotAuthorized, k::NoRemote,
                                               k::Maintenance, k::NotFound, k::NotSupported, k::Oversized,
                                               k::SlowDown>;
template <class T>
using UserInfoTask = drav_base::runtime::Task<drav_base::Result<T, UserInfoError>>;

// Removes every id equal to `current` (byte for byte); `first` tells whether one was there.
std::pair<bool, std::vector<std::string>> strip_current_user(std::vector<std::string> ids, const std::string& current);

// The user id of a user name at the repository's authentication service. A service error is
// forwarded ("Failed auth service request"); a name the service does not know fails with
// NotFound, so that a lock operation never runs with a name taken for an id.
UserInfoTask<std::string> user_id(std::shared_ptr<repository::RepositoryContext> context, std::string user_name);

// One user event (kind 8) per resolved id: the call's own identity from its stored token when
// it can, the others (and the identity otherwise) as the service answers.
UserInfoTask<void> resolve_user_info(std::shared_ptr<repository::RepositoryContext> context,
                                     std::vector<std::string> user_ids);

// Kind 8.
interface::Event user_info_event(std::string_view user_id, std::string_view display_name);

}  // namespace drav_revision::auth::userinfo

template <>
struct drav_revision::interface::RecordFields<DravAuthUserInfoEventData> {
    static constexpr std::string_view name = "DravAuthUserInfoEventData";
    static constexpr auto fields = std::make_tuple(field("user_id", &DravAuthUserInfoEventData::user_id),
                                                   field("display_name", &DravAuthUserInfoEventData::display_name));
};
