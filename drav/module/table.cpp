// The remote module's table: the implementations that only calls reaching a remote use.
#include <openssl/crypto.h>

#include <chrono>
#include <memory>

#include "drav_revision/notification/notification.h"
#include "drav_transport/auth/vorn_auth.h"
#include "drav_transport/grpc/stream_threads.h"
#include "drav_transport/protocol.h"
#include "drav_transport/quic/engine/driver_threads.h"
#include "drav_transport/remote_module.h"
#include "table.h"

namespace drav_transport::remote {

namespace {

// The TLS of gRPC uses the crypto library, whose per-thread state is torn down as each thread
// ends. Its cleanup at exit freed the state the transport's threads still had to tear down when
// they ended after it (the exit handlers of a process run last-registered first, and those
// threads end on their own schedule): a crash at exit, seen as a hang under the address
// sanitizer. The library is told, as the remote part is loaded and before anything uses it, to
// leave its state to the end of the process.
[[maybe_unused]] const int crypto_cleanup_left_to_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

std::shared_ptr<traits::Protocol> native_protocol() { return std::make_shared<DravProtocol>(); }
std::shared_ptr<traits::Protocol> grpc_protocol() { return std::make_shared<GRPCProtocol>(); }
std::shared_ptr<auth::Authentication> authentication() { return std::make_shared<auth::VornAuthentication>(); }
std::shared_ptr<drav_revision::notification::NotificationService> notification_service() {
  return drav_revision::notification::grpc_service();
}
void end_client_threads(std::int64_t limit_ms) {
  grpc::end_stream_threads(std::chrono::milliseconds(limit_ms));
  quic::engine::end_client_driver_threads(std::chrono::milliseconds(limit_ms));
}

constexpr Module kTable{
    .native_protocol = &native_protocol,
    .grpc_protocol = &grpc_protocol,
    .authentication = &authentication,
    .notification_service = &notification_service,
    .end_client_threads = &end_client_threads,
};

}  // namespace

const Module* table() { return &kTable; }

}  // namespace drav_transport::remote
