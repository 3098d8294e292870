// The notification registry and subscription table, and the subscribe and unsubscribe
// operations of a repository.
#include <map>
#include <mutex>

#include "drav_base/log/log.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/notification/notification.h"
#include "drav_transport/connection.h"
#include "drav_transport/remote_module.h"

namespace drav_revision::notification {

namespace rt = drav_base::runtime;
using drav_base::Context;
using drav_base::Err;
using drav_base::Result;

namespace {

constexpr const char* kTarget = "drav_revision::notification";

struct Tables {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<NotificationService>> services;
    std::map<Context, Subscription> subscribers;
};
Tables& tables() {
    static Tables* t = new Tables();  // process-wide, never destroyed
    return *t;
}

std::optional<Subscription> take(const Context& id) {
    auto& t = tables();
    std::lock_guard lock(t.mu);
    auto it = t.subscribers.find(id);
    if (it == t.subscribers.end()) return std::nullopt;
    Subscription out = std::move(it->second);
    t.subscribers.erase(it);
    return out;
}

// Cancels the subscription and waits until its task has ended.
rt::Task<void> stop(Subscription subscription) {
    if (subscription.cancel) subscription.cancel();
    if (subscription.task) {
        try {
            co_await *subscription.task;
        } catch (...) {
            // The task's end, whatever it was, is all that is waited for.
        }
    }
}

}  // namespace

void register_notification_service(std::string scheme, std::shared_ptr<NotificationService> service) {
    auto& t = tables();
    std::lock_guard lock(t.mu);
    t.services[std::move(scheme)] = std::move(service);
}

void initialize() {
    static std::mutex mu;
    static bool done = false;
    std::lock_guard lock(mu);
    if (done) return;
    auto loaded = drav_transport::remote::module();
    if (!loaded) return;
    auto service = loaded.value()->notification_service();
    for (const char* scheme : {"https", "drav", "dravs", "zorq", "zorqs", "grpc", "grpcs"})
        register_notification_service(scheme, service);
    done = true;
}

NotificationTask<void> subscribe(repository::RepositoryRef repository) {
    using Out = Result<void, NotificationError>;
    const Context id = repository->id();
    {
        // An entry whose stream has ended counts as absent: it is removed and a new one made.
        std::optional<Subscription> ended;
        {
            auto& t = tables();
            std::lock_guard lock(t.mu);
            auto it = t.subscribers.find(id);
            if (it != t.subscribers.end()) {
                if (!it->second.finished || !it->second.finished->load()) co_return Out();
                ended = std::move(it->second);
                t.subscribers.erase(it);
            }
        }
        if (ended) co_await stop(std::move(*ended));
    }
    auto connecting = repository->remote_connection();
    auto connection = co_await std::move(connecting);
    if (!connection) co_return Out(Err(NotificationError::internal("notifications not available when offline")));
    const auto& environment = connection.value()->environment;
    std::string endpoint = connection.value()->remote.as_str();
    if (environment.endpoint && environment.endpoint->notification_url && !environment.endpoint->notification_url->empty())
        endpoint = *environment.endpoint->notification_url;
    DRAV_LOG_DEBUG(kTarget, "Creating notification client");
    DRAV_LOG_DEBUG(kTarget, "Creating notification client for endpoint: " + endpoint);
    const auto split = endpoint.find("://");
    const std::string scheme = split == std::string::npos ? std::string("dravs") : endpoint.substr(0, split);
    std::shared_ptr<NotificationService> service;
    {
        auto& t = tables();
        std::lock_guard lock(t.mu);
        if (auto it = t.services.find(scheme); it != t.services.end()) service = it->second;
    }
    if (!service) co_return Out(Err(NotificationError::internal("notification service type not supported")));
    auto creating = service->create_client(connection.value(), endpoint);
    auto client = co_await std::move(creating);
    if (!client) co_return Out(Err(std::move(client).error()));
    DRAV_LOG_DEBUG(kTarget, "Subscribe to repository notifications for " + id.to_string());
    auto subscribing = client.value()->subscribe_repository(id);
    auto subscription = co_await std::move(subscribing);
    if (!subscription) co_return Out(Err(std::move(subscription).error()));
    std::optional<Subscription> replaced;
    {
        auto& t = tables();
        std::lock_guard lock(t.mu);
        if (auto it = t.subscribers.find(id); it != t.subscribers.end()) replaced = std::move(it->second);
        t.subscribers[id] = std::move(subscription).value();
    }
    // A subscription a concurrent subscribe put there is stopped, so its call still ends.
    if (replaced) co_await stop(std::move(*replaced));
    DRAV_LOG_DEBUG(kTarget, "Subscribed to repository notifications for " + id.to_string());
    co_return Out();
}

NotificationTask<void> unsubscribe(repository::RepositoryRef repository) {
    using Out = Result<void, NotificationError>;
    const Context id = repository->id();
    std::optional<Subscription> entry = take(id);
    if (!entry) co_return Out(Err(NotificationError::internal("notifications not available when offline")));
    DRAV_LOG_DEBUG(kTarget, "Unsubscribing notification client from " + id.to_string());
    co_await stop(std::move(*entry));
    DRAV_LOG_DEBUG(kTarget, "Unsubscribed notification client from " + id.to_string());
    co_return Out();
}

bool has_subscriptions() {
    auto& t = tables();
    std::lock_guard lock(t.mu);
    return !t.subscribers.empty();
}

rt::Task<void> end_all() {
    std::map<Context, Subscription> all;
    {
        auto& t = tables();
        std::lock_guard lock(t.mu);
        all.swap(t.subscribers);
    }
    for (auto& [id, subscription] : all) co_await stop(std::move(subscription));
}

}  // namespace drav_revision::notification
