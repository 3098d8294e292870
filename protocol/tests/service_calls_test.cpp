// Every call of the four services, made with the generated stubs against a server built on
// the generated service bases, over a loopback channel.
#include "loopback_services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

namespace v1 = nalvo::protocol::v1;
using nalvo::protocol::testing::LoopbackServices;

class ProtocolServiceCalls : public ::testing::Test {
 protected:
  // Every test gets a fixture object of its own, so services_ and channel_ are built anew for each
  // TEST_F and not shared between tests.
  LoopbackServices services_;
  // Initialised from services_, so it must stay declared after it. Members are destroyed in
  // reverse order, which drops the fixture's reference to the channel before the services go.
  std::shared_ptr<grpc::Channel> channel_ = services_.channel();
};

TEST_F(ProtocolServiceCalls, StreamUpdatesDeliversEveryCommandKindInOrder) {
  auto stub = v1::RuntimeUpdateService::NewStub(channel_);
  v1::LoadSceneRequest request;
  request.set_scene_uri("scene://demo");
  request.set_workspace("main");
  request.set_runtime_id("linux-player-1");
  request.set_runtime_instance_id("linux-player-1-42");

  // A ClientContext serves one call only and must outlive it, so it is declared before the reader
  // that uses it.
  grpc::ClientContext context;
  auto reader = stub->StreamUpdates(&context, request);
  std::vector<v1::RuntimeCommand> commands;
  // One object is reused for the whole stream. Read replaces its content, and push_back keeps a
  // copy of each command before the next Read.
  v1::RuntimeCommand command;
  while (reader->Read(&command)) commands.push_back(command);
  // Read returning false says only that no more messages come. Whether the stream ended well or
  // broke off is known from Finish, which is called once the messages are drained.
  const grpc::Status status = reader->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();

  // ASSERT stops the test here on a short stream, because the lines below index up to commands[3].
  ASSERT_EQ(commands.size(), 4u);
  // The case is asserted before the member is read: a getter for a oneof member that is not set
  // returns a default message, and the checks after it would then fail with misleading values.
  ASSERT_EQ(commands[0].command_case(), v1::RuntimeCommand::kLoadSnapshot);
  EXPECT_EQ(commands[0].load_snapshot().revision(), 7u);
  EXPECT_EQ(commands[0].load_snapshot().entities(0).entity_path(), "scene://demo/Root");
  EXPECT_EQ(commands[0].load_snapshot().assets(0).name(), "main");
  ASSERT_EQ(commands[1].command_case(), v1::RuntimeCommand::kLiveEdit);
  // The edit builds on the snapshot: its base is the snapshot's revision 7, and applying it leads
  // to 8.
  EXPECT_EQ(commands[1].live_edit().base_revision(), 7u);
  EXPECT_EQ(commands[1].live_edit().revision(), 8u);
  ASSERT_EQ(commands[2].command_case(), v1::RuntimeCommand::kAuthoringPreview);
  EXPECT_EQ(commands[2].authoring_preview().phase(), v1::AuthoringPreviewPatch::UPDATE);
  ASSERT_EQ(commands[3].command_case(), v1::RuntimeCommand::kRuntimeControl);
  EXPECT_EQ(commands[3].runtime_control().kind(), v1::RUNTIME_CONTROL_PAUSE);
  // The instance id from the request comes back here, which shows that the request's fields
  // reached the service and not just that a stream was opened.
  EXPECT_EQ(commands[3].runtime_control().runtime_instance_id(), "linux-player-1-42");
}

// Each block makes one unary call with a fresh ClientContext, since a context cannot be reused for
// a second call. The expected answers are built from request values, so a field lost on the way
// shows up as a wrong text or number.
TEST_F(ProtocolServiceCalls, RuntimeUpdateUnaryCallsAnswer) {
  auto stub = v1::RuntimeUpdateService::NewStub(channel_);
  {
    v1::RuntimeEvent event;
    event.set_runtime_id("rt-a");
    event.set_revision(5);
    event.set_severity(v1::RUNTIME_SEVERITY_WARNING);
    event.set_message("slow frame");
    v1::RuntimeAck ack;
    grpc::ClientContext context;
    ASSERT_TRUE(stub->SubmitRuntimeEvent(&context, event, &ack).ok());
    EXPECT_TRUE(ack.accepted());
    // Joins the runtime id and the message of the event, so both must have arrived.
    EXPECT_EQ(ack.message(), "event from rt-a: slow frame");
    EXPECT_EQ(ack.revision(), 5u);
  }
  {
    v1::RuntimeControlResponse response;
    response.set_request_id("req-1");
    response.set_accepted(true);
    response.set_revision(8);
    // Two bytes, which is the count the acknowledgement below reports.
    response.set_capsule("ab");
    v1::RuntimeAck ack;
    grpc::ClientContext context;
    ASSERT_TRUE(stub->SubmitRuntimeControlResponse(&context, response, &ack).ok());
    EXPECT_EQ(ack.message(), "answer to req-1 with 2 capsule bytes");
    EXPECT_EQ(ack.revision(), 8u);
  }
  {
    v1::RuntimeControlRequest request;
    request.set_request_id("req-2");
    request.set_runtime_id("rt-a");
    request.set_kind(v1::RUNTIME_CONTROL_STATE_AT_TICK);
    request.set_tick(120);
    // The length is given because the data starts with a zero byte: built from the literal alone,
    // the string would end there and be empty. The byte 0xff is not valid UTF-8, so the pair also
    // shows that capsule carries arbitrary bytes both ways.
    request.set_capsule(std::string("\x00\xff", 2));
    v1::RuntimeControlResponse response;
    grpc::ClientContext context;
    ASSERT_TRUE(stub->SendRuntimeControl(&context, request, &response).ok());
    EXPECT_EQ(response.request_id(), "req-2");
    EXPECT_TRUE(response.accepted());
    // The service answers with the name of the kind it received, so the enum value is checked
    // through its text.
    EXPECT_EQ(response.message(), "RUNTIME_CONTROL_STATE_AT_TICK");
    EXPECT_EQ(response.tick(), 120u);
    EXPECT_EQ(response.capsule(), std::string("\x00\xff", 2));
  }
  {
    v1::ListRuntimesRequest request;
    request.set_scene_uri("scene://demo");
    request.set_workspace("main");
    v1::ListRuntimesResponse response;
    grpc::ClientContext context;
    ASSERT_TRUE(stub->ListRuntimes(&context, request, &response).ok());
    ASSERT_EQ(response.runtimes_size(), 2);
    // The second entry is read, so the order of the list matters as well as its size. Its scene
    // URI is the one sent in the request.
    EXPECT_EQ(response.runtimes(1).runtime_id(), "rt-b");
    EXPECT_EQ(response.runtimes(1).scene_uri(), "scene://demo");
  }
}

TEST_F(ProtocolServiceCalls, AuthoringCallsAnswer) {
  auto stub = v1::AuthoringService::NewStub(channel_);
  {
    v1::UsdOperationDiff diff;
    diff.set_author("linux-player-1");
    diff.set_base_revision(8);
    // Two additions in one diff, so the answer must list two created prims in the same order. Lamp
    // is entry 0 and Chair entry 1, which is why the checks on created_prims(1) expect
    // /World/Chair with id 101.
    for (const char* name : {"Lamp", "Chair"}) {
      auto* op = diff.add_prim_operations();
      op->set_kind(v1::PrimOperation::ADD);
      op->set_parent_path("/World");
      op->set_prim_name(name);
    }
    v1::RuntimeAck ack;
    grpc::ClientContext context;
    ASSERT_TRUE(stub->SubmitUsdDiff(&context, diff, &ack).ok());
    EXPECT_TRUE(ack.accepted());
    // One diff moves the revision one step, from base 8 to 9, although it holds two operations.
    EXPECT_EQ(ack.revision(), 9u);
    ASSERT_EQ(ack.created_prims_size(), 2);
    EXPECT_EQ(ack.created_prims(1).entity_path(), "/World/Chair");
    EXPECT_EQ(ack.created_prims(1).entity_id(), 101u);
  }
  {
    v1::UndoRequest request;
    // REDO is set explicitly because an unset kind reads as UNDO; the callback test further down
    // relies on that default.
    request.set_kind(v1::UndoRequest::REDO);
    request.set_base_revision(9);
    v1::RuntimeAck ack;
    grpc::ClientContext context;
    ASSERT_TRUE(stub->SubmitUndo(&context, request, &ack).ok());
    EXPECT_EQ(ack.message(), "redo");
    EXPECT_EQ(ack.revision(), 10u);
  }
  {
    v1::OpenSceneRequest request;
    request.set_scene_uri("scene://demo");
    request.set_bind_only(true);
    v1::RuntimeAck ack;
    grpc::ClientContext context;
    ASSERT_TRUE(stub->OpenScene(&context, request, &ack).ok());
    // The trailing "bound" reflects bind_only, so the flag is checked together with the URI.
    EXPECT_EQ(ack.message(), "opened scene://demo bound");
  }
  {
    // The root asset id is sent even when its value is 0, and the service sees it present.
    v1::RefreshAssetDependenciesRequest request;
    // Calling the mutable accessor is enough to make the submessage present; its value stays at
    // the default 0.
    request.mutable_root_asset_id();
    v1::RuntimeAck ack;
    grpc::ClientContext context;
    ASSERT_TRUE(stub->RefreshAssetDependencies(&context, request, &ack).ok());
    EXPECT_TRUE(ack.accepted());
    EXPECT_EQ(ack.message(), "refreshed 0");
  }
}

TEST_F(ProtocolServiceCalls, ToolStateCallsAnswer) {
  auto stub = v1::ToolStateService::NewStub(channel_);
  {
    v1::ToolEvent open;
    open.set_client_id("linux-player-1");
    grpc::ClientContext context;
    auto reader = stub->StreamToolState(&context, open);
    std::vector<v1::ToolCommand::CommandCase> cases;
    v1::ToolCommand command;
    // The checks inside the loop run only for the kinds that arrive, so on their own they would
    // pass on an empty stream. The comparison of cases after the loop is what proves that both
    // kinds were seen.
    while (reader->Read(&command)) {
      cases.push_back(command.command_case());
      if (command.has_selection()) {
        EXPECT_EQ(command.selection().source_client_id(), "linux-player-1");
      }
      if (command.has_stage_changed()) {
        EXPECT_EQ(command.stage_changed().prim_operations(0).kind(), v1::PrimOperation::SET_INSTANCEABLE);
      }
    }
    ASSERT_TRUE(reader->Finish().ok());
    // Compares the kinds, their number and their order in one step: a missing, extra or swapped
    // command fails here.
    EXPECT_EQ(cases, (std::vector<v1::ToolCommand::CommandCase>{v1::ToolCommand::kSelection,
                                                                 v1::ToolCommand::kStageChanged,
                                                                 v1::ToolCommand::kProjectChanged}));
  }
  {
    v1::ToolEvent event;
    event.set_client_id("linux-player-1");
    // Taking the mutable selection also selects that member of the event's oneof.
    event.mutable_selection()->set_entity_path("/World/Lamp");
    v1::RuntimeAck ack;
    grpc::ClientContext context;
    ASSERT_TRUE(stub->SubmitToolEvent(&context, event, &ack).ok());
    EXPECT_EQ(ack.message(), "selected /World/Lamp");
  }
  {
    v1::AuthoringPreviewPatch patch;
    patch.set_session_id("drag-9");
    patch.set_base_revision(12);
    patch.set_phase(v1::AuthoringPreviewPatch::BEGIN);
    v1::RuntimeAck ack;
    grpc::ClientContext context;
    ASSERT_TRUE(stub->SubmitAuthoringPreview(&context, patch, &ack).ok());
    // The acknowledgement returns the session id as its message and the base revision, 12,
    // unchanged; a preview does not advance the revision as the diff and the redo above do.
    EXPECT_EQ(ack.message(), "drag-9");
    EXPECT_EQ(ack.revision(), 12u);
  }
}

TEST_F(ProtocolServiceCalls, StreamViewportAnswersEventsBothWaysUntilClose) {
  auto stub = v1::ViewportService::NewStub(channel_);
  grpc::ClientContext context;
  auto stream = stub->StreamViewport(&context);

  // Pairs an event with the kind of message that must answer it, so the loop below can run the
  // conversation from a table.
  struct Exchange {
    v1::ViewportEvent event;
    v1::ViewportMessage::MessageCase answer;
  };
  std::vector<Exchange> exchanges(4);
  exchanges[0].event.mutable_open()->set_scene_uri("scene://demo");
  exchanges[0].answer = v1::ViewportMessage::kStatus;
  exchanges[1].event.mutable_resize()->set_width_px(640);
  exchanges[1].answer = v1::ViewportMessage::kResizeAck;
  // No field needs a value: touching the empty member already sets the event's case, and that case
  // is the whole question.
  exchanges[2].event.mutable_free_camera_query();
  exchanges[2].answer = v1::ViewportMessage::kFreeCameraState;
  exchanges[3].event.mutable_selection()->add_entity_paths("/World/Cube");
  exchanges[3].answer = v1::ViewportMessage::kSelection;

  std::vector<v1::ViewportMessage> answers;
  for (const auto& exchange : exchanges) {
    // Strict turns of one Write and one Read. This works because the service answers each of these
    // events with one message; an event without an answer would leave Read waiting.
    ASSERT_TRUE(stream->Write(exchange.event));
    v1::ViewportMessage answer;
    ASSERT_TRUE(stream->Read(&answer));
    EXPECT_EQ(answer.message_case(), exchange.answer);
    answers.push_back(answer);
  }
  EXPECT_EQ(answers[0].status().message(), "opened scene://demo");
  EXPECT_EQ(answers[1].resize_ack().width_px(), 640u);
  // An exact comparison is fine here, since 10.0 has an exact binary form and is carried as it is.
  EXPECT_EQ(answers[2].free_camera_state().distance(), 10.0);
  EXPECT_EQ(answers[3].selection().entity_paths(0), "/World/Cube");

  v1::ViewportEvent close;
  close.mutable_close();
  ASSERT_TRUE(stream->Write(close));
  // Half-closes the stream: the client promises to write no more but can still read. The close
  // event before it is an ordinary message of the protocol, while this is the end of the gRPC
  // request stream.
  ASSERT_TRUE(stream->WritesDone());
  v1::ViewportMessage after_close;
  // False means that the server ended its side without sending an answer to close. Finish then
  // gives the final status.
  EXPECT_FALSE(stream->Read(&after_close));
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(ProtocolServiceCalls, StubsOfferCallbackAndCompletionQueueForms) {
  auto stub = v1::AuthoringService::NewStub(channel_);
  {
    v1::UndoRequest request;
    request.set_base_revision(3);
    v1::RuntimeAck ack;
    grpc::ClientContext context;
    std::promise<grpc::Status> done;
    // The call returns at once and the callback runs later on a gRPC thread. Request, ack, context
    // and promise are used through pointers or references until then, so they are declared outside
    // the call and must stay alive until the callback has run.
    stub->async()->SubmitUndo(&context, &request, &ack,
                              [&done](grpc::Status status) { done.set_value(std::move(status)); });
    // Taking the future after the start is no race: a result set earlier is kept in the promise's
    // shared state.
    auto finished = done.get_future();
    // The time limit turns a callback that never comes into a failure instead of a hanging test.
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(finished.get().ok());
    // The request left kind unset, so it is taken as an undo; the revision goes from 3 to 4.
    EXPECT_EQ(ack.message(), "undo");
    EXPECT_EQ(ack.revision(), 4u);
  }
  {
    auto runtime_stub = v1::RuntimeUpdateService::NewStub(channel_);
    grpc::CompletionQueue queue;
    v1::ListRuntimesRequest request;
    request.set_workspace("main");
    grpc::ClientContext context;
    // Prepare only creates the call. Nothing is sent before StartCall, and Finish then names where
    // the result goes and which tag announces it.
    auto call = runtime_stub->PrepareAsyncListRuntimes(&context, request, &queue);
    call->StartCall();
    v1::ListRuntimesResponse response;
    grpc::Status status;
    // Only the address of this variable matters. It identifies the operation when it comes out of
    // the queue, and the number is never read.
    int tag_value = 1;
    call->Finish(&response, &status, &tag_value);
    void* tag = nullptr;
    bool ok = false;
    // Blocks until an operation completes. The response and status are filled only by then, so
    // they are not looked at earlier.
    ASSERT_TRUE(queue.Next(&tag, &ok));
    EXPECT_EQ(tag, &tag_value);
    EXPECT_TRUE(ok);
    ASSERT_TRUE(status.ok());
    ASSERT_EQ(response.runtimes_size(), 2);
    EXPECT_EQ(response.runtimes(0).workspace(), "main");
    // A completion queue must be shut down and drained before it is destroyed. Next returns false
    // once it is both shut down and empty, which ends the loop.
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
  }
}

TEST(ProtocolServiceBases, AMethodNotOverriddenAnswersUnimplemented) {
  // The generated base is registered as it is, with nothing overridden. It is declared before the
  // server and so outlives it.
  v1::RuntimeUpdateService::Service bare;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, and the number chosen is stored in port when the
  // server starts. The checks below make sure of both before the channel address is built from it.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&bare);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  ASSERT_NE(port, 0);

  auto stub = v1::RuntimeUpdateService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  v1::RuntimeAck ack;
  grpc::ClientContext context;
  const grpc::Status status = stub->SubmitRuntimeEvent(&context, v1::RuntimeEvent(), &ack);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // Pins the number as well as the name, because the number is what travels to peers written in
  // other languages.
  EXPECT_EQ(static_cast<int>(status.error_code()), 12);
  EXPECT_EQ(status.error_message(), "");
  // Calls still running when the two seconds are over are cancelled, so the shutdown cannot wait
  // for them without limit.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

}  // namespace
