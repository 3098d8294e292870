#pragma once
// How a service client makes its calls: a unary call completes a one-shot channel from the
// gRPC completion callback, so no thread waits for it; a server-streaming call is read to its
// end on the blocking pool. Every request and its outcome are logged at Debug (the value of
// "authorization" is never logged). An operation runs its attempts under the read side of
// the client lock, waits and repeats while the service answers ResourceExhausted, and on a
// lost connection reconnects and starts over, waiting between later passes and giving up
// after the reconnect policy's waits.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "drav_base/log/log.h"
#include "drav_base/runtime/oneshot.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/rw_lock.h"
#include "drav_transport/grpc/authorization.h"
#include "drav_transport/grpc/channel.h"
#include "drav_transport/grpc/status.h"

namespace drav_transport::grpc {

inline constexpr const char* kGrpcLogTarget = "drav_transport::grpc";

// The outcome of one attempt: the operation's value, a gRPC status, or a local error.
template <class T>
using Attempt = std::variant<T, ::grpc::Status, ProtocolError>;

template <class Resp>
struct Reply {
  ::grpc::Status status;
  Resp response;
};

void log_request(const std::string& method);
void keep_callback_queue();
void log_outcome(const std::string& method, const ::grpc::Status& status, std::chrono::steady_clock::time_point start);

// One unary call. `start` is the generated client's callback form:
// start(ClientContext*, const Req*, Resp*, std::function<void(::grpc::Status)>).
template <class Req, class Resp, class Start>
rt::Task<Reply<Resp>> unary(std::string method, const CallAuth& auth, Req request, Start start) {
  struct State {
    ::grpc::ClientContext context;
    Req request;
    Resp response;
  };
  keep_callback_queue();
  auto state = std::make_shared<State>();
  state->request = std::move(request);
  if (auto status = auth.apply(state->context); !status.ok()) co_return Reply<Resp>{status, {}};
  log_request(method);
  const auto begin = std::chrono::steady_clock::now();
  auto [tx, rx] = rt::oneshot<::grpc::Status>();
  auto sender = std::make_shared<rt::OneshotSender<::grpc::Status>>(std::move(tx));
  start(&state->context, &state->request, &state->response,
        [state, sender](::grpc::Status status) { sender->send(std::move(status)); });
  std::optional<::grpc::Status> status = co_await rx;
  if (!status) status = ::grpc::Status(::grpc::StatusCode::INTERNAL, "call abandoned");
  log_outcome(method, *status, begin);
  co_return Reply<Resp>{std::move(*status), std::move(state->response)};
}

// One unary call of a service method through its generated client: `method` is the full
// path ("/package.Service/Method"), and `invoke(stub->async(), context, request, response,
// done)` starts the call in the generated callback form.
template <class Req, class Resp, class Stub, class Invoke>
rt::Task<Reply<Resp>> stub_call(std::shared_ptr<Stub> stub, const CallAuth& auth, std::string method, Req request,
                                Invoke invoke) {
  auto calling = unary<Req, Resp>(std::move(method), auth, std::move(request),
                                  [stub, invoke](auto* context, auto* sent, auto* received, auto done) {
                                    invoke(stub->async(), context, sent, received, std::move(done));
                                  });
  co_return co_await std::move(calling);
}

// One server-streaming call read to its end: the responses in arrival order and the final
// status. `open` is the generated client's blocking form: open(ClientContext*, const Req&).
template <class Resp, class Req, class Open>
rt::Task<Reply<std::vector<Resp>>> server_stream(std::string method, CallAuth auth, Req request, Open open) {
  auto reading = rt::spawn_blocking([method, auth, request = std::move(request), open]() {
    Reply<std::vector<Resp>> out;
    ::grpc::ClientContext context;
    if (auto status = auth.apply(context); !status.ok()) {
      out.status = status;
      return out;
    }
    log_request(method);
    const auto begin = std::chrono::steady_clock::now();
    auto reader = open(&context, request);
    Resp item;
    while (reader->Read(&item)) out.response.push_back(std::move(item));
    out.status = reader->Finish();
    log_outcome(method, out.status, begin);
    return out;
  });
  co_return co_await std::move(reading);
}

// A generated client over the connection's current channel, the interceptor its calls carry,
// and the client lock that a reconnect takes for writing to swap the client.
template <class Service>
class ServiceClient {
 public:
  using Stub = typename Service::Stub;

  ServiceClient(std::shared_ptr<GRPCConnection> connection, CallAuth auth)
      : connection_(std::move(connection)), auth_(std::move(auth)), client_(make_stub()) {}

  GRPCConnection& connection() { return *connection_; }
  const CallAuth& auth() const { return auth_; }

  // Runs the operation: `attempt(stub, auth)` returns rt::Task<Attempt<T>>. `special` may
  // turn a status into an error of its own before the common handling.
  template <class T, class AttemptFn>
  rt::Task<ProtocolResult<T>> run(AttemptFn attempt,
                                  std::function<std::optional<ProtocolError>(const ::grpc::Status&)> special = {}) {
    const std::uint32_t seen = connection_->generation();
    util::Retry passes = tuning().reconnect;
    bool reconnected = false;
    for (;;) {
      std::optional<ProtocolResult<T>> result;
      {
        auto guard = co_await client_.read();
        std::shared_ptr<Stub> stub = *guard;
        util::Retry slow_down = tuning().slow_down;
        while (!result) {
          auto attempting = attempt(stub, auth_);
          Attempt<T> outcome = co_await std::move(attempting);
          if (auto* value = std::get_if<0>(&outcome)) {
            result.emplace(std::move(*value));
          } else if (auto* error = std::get_if<2>(&outcome)) {
            result.emplace(drav_base::Err(std::move(*error)));
          } else {
            auto& status = std::get<1>(outcome);
            if (special)
              if (auto mapped = special(status)) {
                result.emplace(drav_base::Err(std::move(*mapped)));
                break;
              }
            if (status.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED) {
              const bool again = co_await slow_down.wait();
              if (again) continue;
            }
            result.emplace(drav_base::Err(from_status(status)));
          }
        }
      }
      if (!*result && is_disconnected(result->error())) {
        // The first loss reconnects at once; later ones wait first, and give up when the
        // reconnect policy has no wait left.
        if (reconnected) {
          const bool again = co_await passes.wait();
          if (!again) co_return std::move(*result);
        }
        reconnected = true;
        auto reconnecting = reconnect(seen);
        auto done = co_await std::move(reconnecting);
        if (!done) {
          // The operation lost its connection and could not get it back: that is what it
          // reports (the last attempt's failure stays in the trace), so that every caller
          // tells a server it could not reach from one that refused.
          ProtocolError lost(drav_base::error::Disconnected{});
          lost.push_trace(drav_error_set::Location::at(std::source_location::current(),
                                                       "reconnecting: " + done.error().message()));
          co_return drav_base::Err(std::move(lost));
        }
        continue;
      }
      co_return std::move(*result);
    }
  }

  // As run, for an operation whose only answer is that it was done (its attempts answer true).
  template <class AttemptFn>
  rt::Task<ProtocolResult<void>> run_done(AttemptFn attempt) {
    auto running = run<bool>(std::move(attempt));
    auto done = co_await std::move(running);
    if (!done) co_return drav_base::Err(std::move(done).error());
    co_return ProtocolResult<void>{};
  }

  rt::Task<ProtocolResult<void>> reconnect(std::uint32_t seen) {
    auto reconnecting = connection_->reconnect(seen);
    auto done = co_await std::move(reconnecting);
    if (!done) co_return done;
    auto guard = co_await client_.write();
    *guard = make_stub();
    co_return ProtocolResult<void>{};
  }

 private:
  std::shared_ptr<Stub> make_stub() { return std::shared_ptr<Stub>(Service::NewStub(connection_->channel())); }

  std::shared_ptr<GRPCConnection> connection_;
  CallAuth auth_;
  rt::RwLock<std::shared_ptr<Stub>> client_;
};

}  // namespace drav_transport::grpc
