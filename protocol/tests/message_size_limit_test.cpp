// The protocol's message limit on a loopback channel: a message of exactly the limit passes,
// and one byte more is refused by the side that would send it; receiving is limited as well.
// A message at the limit is 128 MiB, so only one crosses the wire here; the refused ones are
// stopped before they are sent.
#include "loopback_services.h"
#include "nalvo/protocol/limits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace v1 = nalvo::protocol::v1;
using nalvo::protocol::max_message_bytes;
using nalvo::protocol::testing::answer_of_size_kind;
using nalvo::protocol::testing::LoopbackServices;

// One tag byte and a four-byte length precede a capsule of any size near the limit.
constexpr size_t capsule_overhead = 5;

class ProtocolMessageSizeLimit : public ::testing::Test {
 protected:
  grpc::Status send_control(const std::shared_ptr<grpc::Channel>& channel,
                            const v1::RuntimeControlRequest& request,
                            v1::RuntimeControlResponse* response) {
    auto stub = v1::RuntimeUpdateService::NewStub(channel);
    grpc::ClientContext context;
    return stub->SendRuntimeControl(&context, request, response);
  }

  LoopbackServices services_;
};

TEST_F(ProtocolMessageSizeLimit, MessageOfExactlyTheLimitPasses) {
  v1::RuntimeControlResponse big;
  big.mutable_capsule()->assign(max_message_bytes - capsule_overhead, '\x33');
  ASSERT_EQ(big.ByteSizeLong(), static_cast<size_t>(max_message_bytes));

  auto stub = v1::RuntimeUpdateService::NewStub(services_.channel());
  v1::RuntimeAck ack;
  grpc::ClientContext context;
  const grpc::Status status = stub->SubmitRuntimeControlResponse(&context, big, &ack);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(ack.message(),
            "answer to  with " + std::to_string(max_message_bytes - capsule_overhead) + " capsule bytes");
}

TEST_F(ProtocolMessageSizeLimit, ClientRefusesToSendOneByteOverTheLimit) {
  v1::RuntimeControlRequest request;
  request.mutable_capsule()->assign(max_message_bytes + 1 - capsule_overhead, '\x33');
  ASSERT_EQ(request.ByteSizeLong(), static_cast<size_t>(max_message_bytes) + 1);

  v1::RuntimeControlResponse response;
  const grpc::Status status = send_control(services_.channel(), request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  EXPECT_EQ(services_.runtime_control_calls(), 0);
}

TEST_F(ProtocolMessageSizeLimit, ServiceRefusesToAnswerOneByteOverTheLimit) {
  v1::RuntimeControlRequest request;
  request.set_kind(answer_of_size_kind);
  request.set_tick(static_cast<uint64_t>(max_message_bytes) + 1);
  v1::RuntimeControlResponse response;
  // The client would take more, so only the service's own send limit can stop the answer.
  const grpc::Status status = send_control(services_.channel(-1, max_message_bytes + 1024), request, &response);
  EXPECT_EQ(services_.runtime_control_calls(), 1);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  EXPECT_TRUE(response.capsule().empty());
}

TEST_F(ProtocolMessageSizeLimit, ClientRefusesToReceiveOverItsLimit) {
  // Receiving is limited too; shown with a small receive limit so no second large message
  // has to cross the wire.
  constexpr int limit = 64 * 1024;
  v1::RuntimeControlRequest request;
  request.set_kind(answer_of_size_kind);
  v1::RuntimeControlResponse response;

  request.set_tick(limit + 1);
  const grpc::Status status = send_control(services_.channel(-1, limit), request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();

  request.set_tick(limit);
  ASSERT_TRUE(send_control(services_.channel(-1, limit), request, &response).ok());
  EXPECT_EQ(response.ByteSizeLong(), static_cast<size_t>(limit));
}

}  // namespace
