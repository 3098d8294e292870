#include "drav_revision/auth/userinfo.h"

#include "drav_base/log/log.h"
#include "drav_credential/util/url.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_transport/auth/authentication.h"
#include "drav_transport/auth/exchange.h"

namespace drav_revision::auth::userinfo {

namespace {

namespace rt = drav_base::runtime;
namespace iface = drav_revision::interface;
using drav_base::Err;
using drav_error_set::forward;
constexpr std::string_view kTarget = "drav_revision::auth::userinfo";

// What a request to the authentication service needs (steps A1 to A5).
struct Service {
    std::shared_ptr<drav_transport::auth::Authentication> handler;
    std::string auth_url;
    std::string token;
    std::string client_id;
    drav_base::Context repository;
};

// A1 and A2: the remote connection and the identity the call talks to it with.
UserInfoTask<std::shared_ptr<drav_transport::Connection>> connection_of(
    const std::shared_ptr<repository::RepositoryContext>& context) {
    auto connecting = context->remote_connection();
    co_return forward<UserInfoError>(co_await std::move(connecting), "Not connected");
}

// A3 to A5.
UserInfoTask<Service> authorize(const std::shared_ptr<repository::RepositoryContext>& context,
                                const std::shared_ptr<drav_transport::Connection>& connection) {
    using Out = drav_base::Result<Service, UserInfoError>;
    Service service;
    service.auth_url = connection->auth_url;
    service.repository = context->id();
    DRAV_LOG_DEBUG(kTarget, "Get authorization token for identity " + connection->identity + " using auth url " +
                                service.auth_url);
    auto exchanging = drav_transport::auth::exchange(drav_credential::util::get_domain_or_empty(service.auth_url),
                                                     service.auth_url, connection->identity, service.repository);
    auto token = iface::debug_map_err(co_await std::move(exchanging), UserInfoError(k::NotAuthenticated{}));
    if (!token) co_return Out(Err(std::move(token).error()));
    service.token = std::move(token).value();
    auto handler = forward<UserInfoError>(drav_transport::auth::find(service.auth_url),
                                          "Unable to connect to auth info endpoint");
    if (!handler) co_return Out(Err(std::move(handler).error()));
    service.handler = std::move(handler).value();
    service.client_id = std::string(iface::execution_context()->client_id_text());
    co_return Out(std::move(service));
}

}  // namespace

std::pair<bool, std::vector<std::string>> strip_current_user(std::vector<std::string> ids, const std::string& current) {
    std::vector<std::string> remaining;
    bool removed = false;
    for (std::string& id : ids) {
        if (id == current) removed = true;
        else remaining.push_back(std::move(id));
    }
    return {removed, std::move(remaining)};
}

iface::Event user_info_event(std::string_view user_id, std::string_view display_name) {
    DravAuthUserInfoEventData data{};
    data.user_id = iface::string_from(user_id);
    data.display_name = iface::string_from(display_name);
    return iface::Event::make(DRAV_EVENT_AUTH_USER_INFO, data);
}

UserInfoTask<std::string> user_id(std::shared_ptr<repository::RepositoryContext> context, std::string user_name) {
    using Out = drav_base::Result<std::string, UserInfoError>;
    auto connecting = connection_of(context);
    auto connection = co_await std::move(connecting);
    if (!connection) co_return Out(Err(std::move(connection).error()));
    auto authorizing = authorize(context, connection.value());
    auto service = co_await std::move(authorizing);
    if (!service) co_return Out(Err(std::move(service).error()));
    Service& s = service.value();
    DRAV_LOG_DEBUG(kTarget, "Start user id request for " + user_name + " on repository " + s.repository.to_string());
    auto asking = s.handler->get_user_id(s.auth_url, s.token, s.repository, user_name, s.client_id);
    auto answer = forward<UserInfoError>(co_await std::move(asking), "Failed auth service request");
    if (!answer) co_return Out(Err(std::move(answer).error()));
    if (!answer.value()) {
        DRAV_LOG_DEBUG(kTarget, "User id request for " + user_name + " returned nothing");
        co_return Out(Err(UserInfoError(k::NotFound{})));
    }
    DRAV_LOG_DEBUG(kTarget, "User info query successful, " + answer.value()->display_name + " resolved to user id " +
                                answer.value()->user_id);
    co_return Out(std::move(answer.value()->user_id));
}

UserInfoTask<void> resolve_user_info(std::shared_ptr<repository::RepositoryContext> context,
                                     std::vector<std::string> user_ids) {
    using Out = drav_base::Result<void, UserInfoError>;
    auto connecting = connection_of(context);
    auto connection = co_await std::move(connecting);
    if (!connection) co_return Out(Err(std::move(connection).error()));
    const std::string identity = connection.value()->identity;
    const std::string auth_url = connection.value()->auth_url;
    auto [had_identity, remaining] = strip_current_user(std::move(user_ids), identity);
    if (had_identity) {
        auto reading = drav_credential::jwt::user_info(auth_url, identity);
        std::optional<drav_credential::jwt::TokenUserInfo> record = co_await std::move(reading);
        if (record) {
            DRAV_LOG_DEBUG(kTarget, "User info fast path: current user resolved from local token");
            iface::send_event(user_info_event(identity, drav_credential::jwt::display_name(*record)));
        } else {
            remaining.push_back(identity);
        }
    }
    if (remaining.empty()) co_return Out();
    auto authorizing = authorize(context, connection.value());
    auto service = co_await std::move(authorizing);
    if (!service) co_return Out(Err(std::move(service).error()));
    Service& s = service.value();
    DRAV_LOG_DEBUG(kTarget, "Start user info request on repository " + s.repository.to_string() + " for " +
                                std::to_string(remaining.size()) + " unresolved id(s)");
    auto asking = s.handler->get_user_info(s.auth_url, s.token, s.repository, std::move(remaining), s.client_id);
    auto records = forward<UserInfoError>(co_await std::move(asking), "Failed auth service request");
    if (!records) co_return Out(Err(std::move(records).error()));
    for (const auto& record : records.value()) iface::send_event(user_info_event(record.user_id, record.display_name));
    DRAV_LOG_DEBUG(kTarget, "User info query successful");
    co_return Out();
}

}  // namespace drav_revision::auth::userinfo
