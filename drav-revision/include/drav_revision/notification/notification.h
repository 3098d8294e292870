#pragma once
// Notifications of the remote service about a repository, delivered to the callback of the
// call that subscribed: a registry of back ends by URL scheme, the table of live
// subscriptions by repository id, and the subscribe and unsubscribe operations.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "drav_base/runtime/task.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/relay/event_dispatcher.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::notification {

// Only the internal error; its error events carry code -1.
using NotificationError = drav_error_set::ErrorSet<>;
template <class T>
using NotificationTask = drav_base::runtime::Task<drav_base::Result<T, NotificationError>>;

// A running subscription: the task that streams events to the subscribing call, and the
// signal that stops it.
struct Subscription {
    std::function<void()> cancel;
    std::shared_ptr<drav_base::runtime::JoinHandle<void>> task;
    std::shared_ptr<std::atomic<bool>> finished;  // set when the task has left its loop
};

class NotificationClient {
public:
    virtual ~NotificationClient() = default;
    // Runs inside the subscribing call's context; the subscription keeps a sender of its
    // event dispatcher until it ends.
    virtual NotificationTask<Subscription> subscribe_repository(drav_base::Context repository) = 0;
};

class NotificationService {
public:
    virtual ~NotificationService() = default;
    virtual NotificationTask<std::shared_ptr<NotificationClient>> create_client(repository::ConnectionRef connection,
                                                                                std::string endpoint) = 0;
};

// Registering a name again replaces its service.
void register_notification_service(std::string scheme, std::shared_ptr<NotificationService> service);
// Registers the gRPC back end under "https", "drav", "dravs", "zorq", "zorqs", "grpc" and
// "grpcs", once. It lives in the remote module: when that cannot be loaded nothing is
// registered (the connection the subscription needs fails with the reason) and a later call
// tries again.
void initialize();
// The gRPC back end itself (in the remote module).
std::shared_ptr<NotificationService> grpc_service();

NotificationTask<void> subscribe(repository::RepositoryRef repository);
NotificationTask<void> unsubscribe(repository::RepositoryRef repository);
// Ends every live subscription as unsubscribe does, so each subscriber receives its last
// events; used before the runtime stops.
drav_base::runtime::Task<void> end_all();
bool has_subscriptions();

}  // namespace drav_revision::notification
