// The notification back end over gRPC: a server stream of the repository's events from the
// notification service, each turned into one library event for the subscribing call. Part of
// the remote module.
#include <cstring>
#include <mutex>
#include <variant>

#include <grpcpp/grpcpp.h>

#include "drav/notification/notification.grpc.pb.h"
#include "drav_base/log/log.h"
#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/oneshot.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/notification/notification.h"
#include "drav_storage/limits/retry.h"
#include "drav_transport/connection.h"
#include "drav_transport/grpc/authorization.h"
#include "drav_transport/grpc/channel.h"

template <>
struct drav_revision::interface::RecordFields<DravNotificationBranchPushedEventData> {
    static constexpr std::string_view name = "DravNotificationBranchPushedEventData";
    static constexpr auto fields = std::make_tuple(field("user_id", &DravNotificationBranchPushedEventData::user_id));
};
template <>
struct drav_revision::interface::RecordFields<DravNotificationResourceEventData> {
    static constexpr std::string_view name = "DravNotificationResourceEventData";
    static constexpr auto fields = std::make_tuple(field("user_id", &DravNotificationResourceEventData::user_id),
                                                   field("paths", &DravNotificationResourceEventData::paths));
};

namespace drav_revision::notification {

namespace rt = drav_base::runtime;
namespace wire = drav::notification;
using drav_base::Context;
using drav_base::Err;
using drav_base::Result;

namespace {

constexpr const char* kTarget = "drav_notification::client";

drav_storage::Retry schedule() { return drav_storage::Retry{100, 1000, 0, 10, 0.1f}; }

// What the stream hands the event loop: a message, or its final status.
using Item = std::variant<wire::Event, ::grpc::Status>;

// One server stream. It keeps itself alive until gRPC reports the stream done.
class Stream final : public ::grpc::ClientReadReactor<wire::Event> {
public:
    Stream(rt::Sender<Item> items, rt::OneshotSender<bool> started)
        : items_(std::move(items)), started_(std::move(started)) {}

    void start(std::shared_ptr<Stream> self, wire::NotificationService::Stub& stub) {
        self_ = std::move(self);
        stub.async()->Subscribe(&context, &request, this);
        StartRead(&message_);
        StartCall();
    }
    void cancel() { context.TryCancel(); }

    void OnReadInitialMetadataDone(bool ok) override { signal(ok); }
    void OnReadDone(bool ok) override {
        if (!ok) return;
        items_.send_now(message_);
        StartRead(&message_);
    }
    void OnDone(const ::grpc::Status& status) override {
        signal(false);
        items_.send_now(status);
        {
            rt::Sender<Item> closing = std::move(items_);
        }
        std::shared_ptr<Stream> keep = std::move(self_);  // the last reference may go here
    }

    ::grpc::ClientContext context;
    wire::SubscribeRequest request;

private:
    void signal(bool ok) {
        std::lock_guard lock(mu_);
        if (started_) {
            started_->send(ok);
            started_.reset();
        }
    }
    rt::Sender<Item> items_;
    std::mutex mu_;
    std::optional<rt::OneshotSender<bool>> started_;
    wire::Event message_;
    std::shared_ptr<Stream> self_;
};

Context context_of(const std::string& bytes) {
    Context out;
    if (bytes.size() >= 16) std::memcpy(out.bytes.data(), bytes.data(), 16);
    return out;
}
void put_context(std::uint8_t* to, const std::string& bytes) { std::memcpy(to, context_of(bytes).bytes.data(), 16); }

DravStringArray paths_from_resources(const google::protobuf::RepeatedPtrField<zorq::lock::Resource>& resources) {
    std::vector<DravString> paths;
    for (const auto& r : resources) paths.push_back(interface::string_from(r.description()));
    return interface::array_from_vec<DravStringArray>(std::move(paths));
}

// At most one library event for a message; other kinds of message give none.
std::optional<interface::Event> library_event(const wire::Event& event) {
    switch (event.event_case()) {
        case wire::Event::kBranchCreated:
        case wire::Event::kBranchDeleted: {
            const bool created = event.event_case() == wire::Event::kBranchCreated;
            DravNotificationBranchEventData data{};
            put_context(data.branch, created ? event.branchcreated().branch() : event.branchdeleted().branch());
            return interface::Event::make(created ? DRAV_EVENT_NOTIFICATION_BRANCH_CREATED
                                                  : DRAV_EVENT_NOTIFICATION_BRANCH_DELETED,
                                          data);
        }
        case wire::Event::kBranchPushed: {
            const auto& pushed = event.branchpushed();
            DravNotificationBranchPushedEventData data{};
            if (pushed.revision().size() >= 32) std::memcpy(data.revision, pushed.revision().data(), 32);
            data.revision_number = pushed.revision_number();
            put_context(data.branch, pushed.branch());
            data.user_id = interface::string_from(pushed.user_id());
            return interface::Event::make(DRAV_EVENT_NOTIFICATION_BRANCH_PUSHED, data);
        }
        case wire::Event::kResourceLocked:
        case wire::Event::kResourceUnlocked: {
            const bool locked = event.event_case() == wire::Event::kResourceLocked;
            const auto& user = locked ? event.resourcelocked().user_id() : event.resourceunlocked().user_id();
            const auto& resources = locked ? event.resourcelocked().resources() : event.resourceunlocked().resources();
            DravNotificationResourceEventData data{};
            data.user_id = interface::string_from(user);
            if (!resources.empty()) put_context(data.branch, resources.Get(0).branch());
            data.paths = paths_from_resources(resources);
            return interface::Event::make(locked ? DRAV_EVENT_NOTIFICATION_RESOURCE_LOCKED
                                                 : DRAV_EVENT_NOTIFICATION_RESOURCE_UNLOCKED,
                                          data);
        }
        default:
            return std::nullopt;
    }
}

interface::Event subscription_event(std::uint32_t kind, const Context& repository) {
    DravNotificationSubscriptionEventData data{};
    std::memcpy(data.repository, repository.bytes.data(), 16);
    return interface::Event::make(kind, data);
}

rt::Task<void> event_loop(rt::Receiver<Item> items, relay::EventDispatcher sender, Context repository,
                          std::shared_ptr<Stream> stream, std::shared_ptr<std::atomic<bool>> finished) {
    sender.send(subscription_event(DRAV_EVENT_NOTIFICATION_SUBSCRIPTION_STARTED, repository));
    DRAV_LOG_DEBUG(kTarget, "Entering notification event loop for " + repository.to_string());
    while (auto item = co_await items.recv()) {
        if (auto* event = std::get_if<wire::Event>(&*item)) {
            DRAV_LOG_DEBUG(kTarget, "Processing notification event " + event->ShortDebugString());
            if (auto made = library_event(*event)) sender.send(std::move(*made));
            continue;
        }
        const auto& status = std::get<::grpc::Status>(*item);
        if (status.ok() || status.error_code() == ::grpc::StatusCode::CANCELLED) {
            DRAV_LOG_DEBUG(kTarget, "Notification stream closed for " + repository.to_string());
        } else {
            DRAV_LOG_DEBUG(kTarget, "Failed to receive notification event: " + std::to_string(status.error_code()) +
                                        " " + status.error_message());
        }
        break;
    }
    DRAV_LOG_DEBUG(kTarget, "Exiting notification event loop for " + repository.to_string());
    stream.reset();
    finished->store(true);
    sender.send(subscription_event(DRAV_EVENT_NOTIFICATION_SUBSCRIPTION_ENDED, repository));
    sender.release();
}

class GrpcNotificationClient final : public NotificationClient {
public:
    GrpcNotificationClient(std::string endpoint, repository::ConnectionRef connection)
        : endpoint_(std::move(endpoint)), connection_(std::move(connection)) {}

    NotificationTask<Subscription> subscribe_repository(Context repository) override {
        using Out = Result<Subscription, NotificationError>;
        auto connecting = connect(repository);
        auto connected = co_await std::move(connecting);
        if (!connected) co_return Out(Err(std::move(connected).error()));
        auto [channel, token] = std::move(connected).value();
        auto stub = wire::NotificationService::NewStub(channel->channel());
        drav_storage::Retry retry = schedule();
        for (std::uint64_t attempt = 1;; ++attempt) {
            DRAV_LOG_DEBUG(kTarget, "Attempt " + std::to_string(attempt) + " to subscribe to repository stream " +
                                        repository.to_string());
            auto [items_tx, items_rx] = rt::unbounded_channel<Item>();
            auto [started_tx, started_rx] = rt::oneshot<bool>();
            auto stream = std::make_shared<Stream>(std::move(items_tx), std::move(started_tx));
            stream->request.set_repository(std::string(repository.bytes.begin(), repository.bytes.end()));
            if (auto applied = drav_transport::grpc::inject_authorization(stream->context, token, channel.get());
                !applied.ok()) {
                co_return Out(Err(NotificationError::internal("subscribing to stream")));
            }
            drav_transport::grpc::inject_repository(stream->context, repository);
            stream->start(stream, *stub);
            std::optional<bool> started = co_await started_rx;
            if (started && *started) {
                DRAV_LOG_DEBUG(kTarget, "Subscription to stream successful");
                auto finished = std::make_shared<std::atomic<bool>>(false);
                relay::EventDispatcher sender = interface::execution_context()->dispatcher().sender();
                auto task = std::make_shared<rt::JoinHandle<void>>(rt::spawn(rt::ObservedTask<void>(
                    event_loop(std::move(items_rx), std::move(sender), repository, stream, finished))));
                std::weak_ptr<Stream> weak = stream;
                Subscription out;
                out.cancel = [weak] {
                    if (auto s = weak.lock()) s->cancel();
                };
                out.task = std::move(task);
                out.finished = std::move(finished);
                co_return Out(std::move(out));
            }
            // Refused: the final status follows on the item channel.
            ::grpc::Status status(::grpc::StatusCode::UNKNOWN, "stream ended");
            while (auto item = co_await items_rx.recv()) {
                if (auto* s = std::get_if<::grpc::Status>(&*item)) {
                    status = *s;
                    break;
                }
            }
            DRAV_LOG_DEBUG(kTarget, "Subscription to stream failure: " + std::to_string(status.error_code()) + " " +
                                        status.error_message());
            if (status.error_code() == ::grpc::StatusCode::UNAUTHENTICATED) {
                co_return Out(Err(NotificationError::internal("not authorized for notifications")));
            }
            auto waiting = retry.wait();
            if (!co_await std::move(waiting)) co_return Out(Err(NotificationError::internal("subscribing to stream")));
        }
    }

private:
    using Connected = std::pair<std::shared_ptr<drav_transport::grpc::GRPCConnection>, std::string>;

    // The channel to the endpoint (only its opening is retried) and the repository's token.
    NotificationTask<Connected> connect(Context repository) {
        using Out = Result<Connected, NotificationError>;
        drav_storage::Retry retry = schedule();
        std::shared_ptr<drav_transport::grpc::GRPCConnection> channel;
        for (std::uint64_t attempt = 1;; ++attempt) {
            DRAV_LOG_DEBUG(kTarget, "Connecting to notification endpoint " + endpoint_ +
                                        (attempt > 1 ? " (attempt " + std::to_string(attempt) + ")" : std::string()));
            auto opening = drav_transport::grpc::connect(endpoint_, connection_, true);
            auto opened = co_await std::move(opening);
            if (opened) {
                channel = std::move(opened).value();
                break;
            }
            auto waiting = retry.wait();
            if (!co_await std::move(waiting)) {
                co_return Out(Err(NotificationError::internal_with_context(std::move(opened).error(),
                                                                           "connecting to notification service")));
            }
        }
        const std::string identity(interface::execution_context()->options().identity.len != 0
                                       ? interface::string_view(interface::execution_context()->options().identity)
                                       : std::string_view(connection_->identity));
        auto authorizing = drav_transport::grpc::repository_authz(channel, connection_->auth_url, identity, repository);
        auto record = co_await std::move(authorizing);
        co_return Out(Connected{channel, record ? record->authz_token() : std::string()});
    }

    std::string endpoint_;
    repository::ConnectionRef connection_;
};

class GrpcNotificationService final : public NotificationService {
public:
    NotificationTask<std::shared_ptr<NotificationClient>> create_client(repository::ConnectionRef connection,
                                                                        std::string endpoint) override {
        co_return std::shared_ptr<NotificationClient>(
            std::make_shared<GrpcNotificationClient>(std::move(endpoint), std::move(connection)));
    }
};

}  // namespace

std::shared_ptr<NotificationService> grpc_service() { return std::make_shared<GrpcNotificationService>(); }

}  // namespace drav_revision::notification
