#include "drav_transport/grpc/call.h"

#include <mutex>

#include <grpcpp/create_channel.h>

#include "drav/environment/v1/environment.grpc.pb.h"

namespace drav_transport::grpc {

// The gRPC library serves completion callbacks from a shared queue that it shuts down when the
// last channel using it goes away and builds again for the next one; that restart can free
// the queue twice. One channel that made a callback call and lives for the whole process keeps
// the queue up from the first call on.
void keep_callback_queue() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct Keeper {
      std::shared_ptr<::grpc::Channel> channel =
          ::grpc::CreateChannel("127.0.0.1:9", ::grpc::InsecureChannelCredentials());
      std::unique_ptr<drav::environment::v1::EnvironmentService::Stub> stub =
          drav::environment::v1::EnvironmentService::NewStub(channel);
      ::grpc::ClientContext context;
      drav::environment::v1::EnvironmentGetRequest request;
      drav::environment::v1::EnvironmentGetResponse response;
    };
    static Keeper* keeper = new Keeper();
    keeper->context.set_deadline(std::chrono::system_clock::now());
    keeper->stub->async()->EnvironmentGet(&keeper->context, &keeper->request, &keeper->response,
                                          [](::grpc::Status) {});
  });
}

void log_request(const std::string& method) {
  if (!drav_base::log::log_enabled(drav_base::log::DravLogLevel::Debug)) return;
  DRAV_LOG_DEBUG(kGrpcLogTarget, "gRPC request: " + method);
}

void log_outcome(const std::string& method, const ::grpc::Status& status,
                 std::chrono::steady_clock::time_point start) {
  if (!drav_base::log::log_enabled(drav_base::log::DravLogLevel::Debug)) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (status.ok())
    DRAV_LOG_DEBUG(kGrpcLogTarget, "gRPC response: " + method + " (" + std::to_string(ms) + " ms)");
  else
    DRAV_LOG_DEBUG(kGrpcLogTarget, "gRPC failure: " + status_display(status) + " (" + std::to_string(ms) + " ms)");
}

}  // namespace drav_transport::grpc
