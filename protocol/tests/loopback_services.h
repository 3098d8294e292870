#pragma once

// A small service on the generated service bases, run on 127.0.0.1 with an ephemeral port,
// that answers every call of the four services so that each answer shows what it received.

#include "nalvo_runtime.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <string>

namespace nalvo::protocol::testing {

// A RuntimeControlRequest of this kind asks the test service to answer with a response whose
// encoded size is the request's `tick`, to reach the send limit of the server.
inline constexpr v1::RuntimeControlKind answer_of_size_kind = v1::RUNTIME_CONTROL_CAPTURE;

class LoopbackServices {
 public:
  LoopbackServices();
  ~LoopbackServices();
  LoopbackServices(const LoopbackServices&) = delete;
  LoopbackServices& operator=(const LoopbackServices&) = delete;

  // "127.0.0.1:<port>" of the running server.
  const std::string& address() const { return address_; }

  // A channel whose send and receive limits are `max_message_bytes` (the protocol's by default).
  std::shared_ptr<grpc::Channel> channel(int send_limit = -1, int receive_limit = -1) const;

  // How many SendRuntimeControl requests reached the handler.
  int runtime_control_calls() const;

 private:
  struct Handlers;
  std::unique_ptr<Handlers> handlers_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
};

}  // namespace nalvo::protocol::testing
