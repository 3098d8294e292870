// The layout of the protocol file as peers rely on it: the order of messages and enums, the
// services with their full paths and streaming kinds, and the few fields that differ from the
// plain proto3 defaults (presence, oneofs, reserved and deprecated).
#include "nalvo_runtime.grpc.pb.h"
#include "nalvo_runtime.pb.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

namespace gp = google::protobuf;
namespace v1 = nalvo::protocol::v1;

// Inspects the descriptors compiled into the generated code and compares names, numbers, order and
// flags with lists written out in the tests. Apart from the ViewportTool test, the tests begin at
// this function or at for_each_field, which is built on it, and walk down from the file to
// messages, enums, services and fields. RuntimeAck serves only as a way in: a message's descriptor
// leads to the file that declares it. The descriptors belong to the protobuf library and are only
// read, so the tests do not depend on each other's order.
const gp::FileDescriptor& protocol_file() {
  return *v1::RuntimeAck::descriptor()->file();
}

TEST(ProtocolFile, IsOneProto3PackageWithoutImportsOrOptions) {
  const auto& file = protocol_file();
  // The name is the path under which protoc was given the file, relative to its proto path, so it
  // depends on how the code was generated as well as on the file.
  EXPECT_EQ(file.name(), "nalvo_runtime.proto");
  EXPECT_EQ(file.package(), "nalvo.protocol.v1");
  EXPECT_EQ(file.syntax(), gp::FileDescriptor::SYNTAX_PROTO3);
  // Without imports, this one file is enough for a peer to generate code or decode messages.
  EXPECT_EQ(file.dependency_count(), 0);
  // Options are themselves a message; an encoded size of 0 shows that none is set, without naming
  // each possible option.
  EXPECT_EQ(file.options().ByteSizeLong(), 0u);
}

TEST(ProtocolFile, DeclaresMessagesInWireContractOrder) {
  // Order counts here: a new message has to be entered at the position where the file declares it,
  // not appended to the list.
  const std::vector<std::string> expected = {
      "StableEntityId", "ComponentRecord", "StableAssetId",
      "DerivedArtifactDependency", "TextureArtifactMetadata", "TextureArtifactLevelMetadata",
      "AudioArtifactMetadata", "AudioArtifactSeekPoint", "GpuMeshArtifactChunkMetadata",
      "GpuMeshArtifactMetadata", "PhysicsMeshArtifactMetadata", "DerivedArtifactDescriptor",
      "TextureRuntimeCapabilities", "MeshRuntimeCapabilities", "ShaderRuntimeCapabilities",
      "AudioRuntimeCapabilities", "RuntimeResourceLimits", "RuntimeCapabilities",
      "CookedAssetBlob", "CookedEntity", "WorldSettings", "ComponentReplacement",
      "ComponentDeletion", "LoadSceneRequest",
      "OpenSceneRequest", "RefreshAssetDependenciesRequest", "UndoRequest",
      "CookedSceneSnapshot", "LiveEditPatch",
      "AuthoringPreviewPatch",
      "ComponentOperation", "UsdOperationDiff", "LayerOperation", "UsdPropertyOperation",
      "AssetOperation", "PrimOperation",
      "RuntimeEvent", "RuntimeCommand", "RuntimeControlRequest", "RuntimeControlResponse",
      "RuntimeDescriptor", "ListRuntimesRequest", "ListRuntimesResponse",
      "ToolSelection", "ToolStageChanged", "ToolProjectChanged", "ToolCommand", "ToolEvent",
      "CreatedPrimIdentity", "RuntimeAck",
      "ViewportOpen", "ViewportAuth", "ViewportResize",
      "ViewportPointerEvent", "ViewportKeyEvent",
      "ViewportClose", "ViewportSimulation",
      "ViewportCamera", "ViewportCameraGesture", "ViewportTool", "ViewportFrameRequest",
      "ViewportFrameAcknowledgement",
      "ViewportPropertyPreview", "ViewportDropTargetRequest", "ViewportDropTarget",
      "ViewportTransformCommit", "ViewportInstancedPrims", "ViewportSelection",
      "ViewportRemoteSelection", "ViewportReviewCommentAnchor", "ViewportReviewCommentAnchors",
      "ViewportReviewCommentMarkers",
      "ViewportFrame", "ViewportStatus",
      "ViewportSnapSettings", "ViewportDebugOptions", "ViewportFreeCameraQuery",
      "ViewportFreeCameraState",
      "ViewportEvent", "ViewportMessage",
  };
  const auto& file = protocol_file();
  std::vector<std::string> declared;
  for (int i = 0; i < file.message_type_count(); ++i) {
    declared.push_back(file.message_type(i)->name());
    // A map field makes protoc generate a nested entry type, so this check rules out map fields as
    // well as messages declared inside others.
    EXPECT_EQ(file.message_type(i)->nested_type_count(), 0) << file.message_type(i)->name();
  }
  // Comparing the whole lists after the loop catches a missing, added, renamed or moved message
  // alike.
  EXPECT_EQ(declared, expected);
}

TEST(ProtocolFile, DeclaresFourFileEnumsAndFourteenNestedOnes) {
  const auto& file = protocol_file();
  std::vector<std::string> top;
  for (int i = 0; i < file.enum_type_count(); ++i) top.push_back(file.enum_type(i)->name());
  // Only enums declared directly in the file are counted by enum_type_count; those inside messages
  // are gathered below.
  EXPECT_EQ(top, (std::vector<std::string>{"AssetKind", "DerivedArtifactState", "RuntimeSeverity",
                                           "RuntimeControlKind"}));

  std::vector<std::string> nested;
  for (int i = 0; i < file.message_type_count(); ++i) {
    const auto* message = file.message_type(i);
    for (int e = 0; e < message->enum_type_count(); ++e) {
      const auto* en = message->enum_type(e);
      // The message name is needed as a prefix because several messages have an enum called Kind,
      // and two have one called Mode.
      nested.push_back(message->name() + "." + en->name());
      // Every enum starts at 0 so that an absent field reads as a declared value.
      EXPECT_EQ(en->value(0)->number(), 0) << nested.back();
    }
  }
  EXPECT_EQ(nested, (std::vector<std::string>{
                        "UndoRequest.Kind", "AuthoringPreviewPatch.Phase", "ComponentOperation.Kind",
                        "LayerOperation.Kind", "UsdPropertyOperation.Kind", "AssetOperation.Kind",
                        "PrimOperation.Kind", "ViewportPointerEvent.Kind", "ViewportKeyEvent.Kind",
                        "ViewportCamera.Mode", "ViewportCameraGesture.Kind", "ViewportTool.Mode",
                        "ViewportTool.Space", "ViewportFrameRequest.Target"}));
}

// One expected method. The path has the form "/package.Service/Method" that gRPC sends with a
// call, while request and response are message names without the package.
struct MethodRow {
  const char* path;
  const char* request;
  const char* response;
  bool client_streaming;
  bool server_streaming;
};

TEST(ProtocolServices, MethodsHaveTheirPathsTypesAndStreamingKinds) {
  // Rows follow the services in their order of declaration, and within each service its methods in
  // theirs. The last two columns are client and server streaming: false, true is one request with
  // a stream of answers, and true, true streams both ways.
  const std::vector<MethodRow> expected = {
      {"/nalvo.protocol.v1.RuntimeUpdateService/StreamUpdates", "LoadSceneRequest", "RuntimeCommand", false, true},
      {"/nalvo.protocol.v1.RuntimeUpdateService/SubmitRuntimeEvent", "RuntimeEvent", "RuntimeAck", false, false},
      {"/nalvo.protocol.v1.RuntimeUpdateService/SubmitRuntimeControlResponse", "RuntimeControlResponse", "RuntimeAck", false, false},
      {"/nalvo.protocol.v1.RuntimeUpdateService/SendRuntimeControl", "RuntimeControlRequest", "RuntimeControlResponse", false, false},
      {"/nalvo.protocol.v1.RuntimeUpdateService/ListRuntimes", "ListRuntimesRequest", "ListRuntimesResponse", false, false},
      {"/nalvo.protocol.v1.AuthoringService/SubmitUsdDiff", "UsdOperationDiff", "RuntimeAck", false, false},
      {"/nalvo.protocol.v1.AuthoringService/SubmitUndo", "UndoRequest", "RuntimeAck", false, false},
      {"/nalvo.protocol.v1.AuthoringService/OpenScene", "OpenSceneRequest", "RuntimeAck", false, false},
      {"/nalvo.protocol.v1.AuthoringService/RefreshAssetDependencies", "RefreshAssetDependenciesRequest", "RuntimeAck", false, false},
      {"/nalvo.protocol.v1.ToolStateService/StreamToolState", "ToolEvent", "ToolCommand", false, true},
      {"/nalvo.protocol.v1.ToolStateService/SubmitToolEvent", "ToolEvent", "RuntimeAck", false, false},
      {"/nalvo.protocol.v1.ToolStateService/SubmitAuthoringPreview", "AuthoringPreviewPatch", "RuntimeAck", false, false},
      {"/nalvo.protocol.v1.ViewportService/StreamViewport", "ViewportEvent", "ViewportMessage", true, true},
  };
  const auto& file = protocol_file();
  ASSERT_EQ(file.service_count(), 4);
  // Runs on across the services, since the table is flat while the descriptors are grouped by
  // service.
  size_t row = 0;
  for (int s = 0; s < file.service_count(); ++s) {
    const auto* service = file.service(s);
    for (int m = 0; m < service->method_count(); ++m, ++row) {
      // Must come before expected[row]: a method beyond the 13 rows ends the test here instead of
      // reading past the table.
      ASSERT_LT(row, expected.size());
      const auto* method = service->method(m);
      const MethodRow& want = expected[row];
      // The left side is a std::string, so the text is compared, not the pointers.
      EXPECT_EQ("/" + service->full_name() + "/" + method->name(), want.path);
      EXPECT_EQ(method->input_type()->name(), want.request) << want.path;
      EXPECT_EQ(method->output_type()->name(), want.response) << want.path;
      EXPECT_EQ(method->client_streaming(), want.client_streaming) << want.path;
      EXPECT_EQ(method->server_streaming(), want.server_streaming) << want.path;
    }
  }
  // The loop only notices methods in excess; this line notices when the file declares fewer than
  // the table.
  EXPECT_EQ(row, expected.size());
}

// Walks every field of the file.
template <typename Visit>
void for_each_field(Visit visit) {
  // Fields come in order of declaration, message by message, which makes lists collected by a
  // visitor predictable.
  const auto& file = protocol_file();
  for (int i = 0; i < file.message_type_count(); ++i) {
    const auto* message = file.message_type(i);
    // The index f is the position in the message, not the field number; a lookup by number would
    // be a different call.
    for (int f = 0; f < message->field_count(); ++f) visit(*message, *message->field(f));
  }
}

TEST(ProtocolFields, OnlyTheFiveOptionalFieldsHaveExplicitPresenceAmongScalars) {
  std::set<std::string> optional_fields;
  std::set<std::string> scalar_presence;
  for_each_field([&](const gp::Descriptor&, const gp::FieldDescriptor& field) {
    // True for a field written with `optional`, whether it is a scalar or a message.
    if (field.has_optional_keyword()) optional_fields.insert(field.full_name());
    // Submessages and oneof members always have presence, so both are filtered out. It has to be
    // real_containing_oneof: protobuf places each proto3 optional field in a synthetic oneof of
    // its own, so the plain containing_oneof would filter out the very fields looked for.
    if (field.has_presence() && field.message_type() == nullptr &&
        field.real_containing_oneof() == nullptr) {
      scalar_presence.insert(field.full_name());
    }
  });
  // parent_id is a message field, so it is in this set but not in the next one: five fields carry
  // the keyword, four of them scalars.
  EXPECT_EQ(optional_fields, (std::set<std::string>{
                                 "nalvo.protocol.v1.CookedEntity.parent_id",
                                 "nalvo.protocol.v1.WorldSettings.shadows_enabled",
                                 "nalvo.protocol.v1.WorldSettings.ambient_occlusion_strength",
                                 "nalvo.protocol.v1.ViewportDebugOptions.show_rigid_body_shapes",
                                 "nalvo.protocol.v1.ViewportDebugOptions.show_viewport_grid"}));
  EXPECT_EQ(scalar_presence, (std::set<std::string>{
                                 "nalvo.protocol.v1.WorldSettings.shadows_enabled",
                                 "nalvo.protocol.v1.WorldSettings.ambient_occlusion_strength",
                                 "nalvo.protocol.v1.ViewportDebugOptions.show_rigid_body_shapes",
                                 "nalvo.protocol.v1.ViewportDebugOptions.show_viewport_grid"}));
}

TEST(ProtocolFields, FiveOneofsHoldTheirMembersByNumber) {
  std::vector<std::string> oneofs;
  const auto& file = protocol_file();
  for (int i = 0; i < file.message_type_count(); ++i) {
    const auto* message = file.message_type(i);
    // Leaves out the synthetic oneofs behind proto3 optional fields. They are placed after the
    // real ones, so the indexes below this count reach real oneofs only.
    for (int o = 0; o < message->real_oneof_decl_count(); ++o) {
      const auto* oneof = message->oneof_decl(o);
      std::string text = message->name() + "." + oneof->name() + ":";
      for (int f = 0; f < oneof->field_count(); ++f) {
        // Builds one line per oneof, such as "ToolCommand.command: selection=1 stage_changed=2
        // project_changed=3", so a changed name, number or order shows up in a single comparison.
        text += " " + oneof->field(f)->name() + "=" + std::to_string(oneof->field(f)->number());
      }
      oneofs.push_back(text);
    }
  }
  // Members are listed as declared, which is why snap_settings=22 stands between 15 and 16.
  EXPECT_EQ(oneofs,
            (std::vector<std::string>{
                "DerivedArtifactDescriptor.metadata: texture=17 audio=22 gpu_mesh=23 physics_mesh=25",
                "RuntimeCommand.command: load_snapshot=1 live_edit=2 authoring_preview=3 runtime_control=4",
                "ToolCommand.command: selection=1 stage_changed=2 project_changed=3",
                "ViewportEvent.event: open=1 resize=2 pointer=3 key=4 close=5 simulation=6 camera=7 "
                "tool=8 gesture=9 frame_request=10 property_preview=11 drop_target_request=12 "
                "selection=13 remote_selection=14 debug_options=15 snap_settings=22 auth=16 "
                "review_comment_anchors=17 frame_acknowledgement=18 free_camera_query=19 "
                "set_free_camera=20 instanced_prims=21",
                "ViewportMessage.message: frame=1 resize_ack=2 status=3 drop_target=4 "
                "transform_commit=5 selection=6 review_comment_markers=7 free_camera_state=8"}));
  // The oneof case follows the field number, not the place of declaration.
  v1::ViewportEvent event;
  // Asking for the mutable member selects it in the oneof, even with nothing set inside. It is the
  // sixteenth member listed, yet the case value is 22.
  event.mutable_snap_settings();
  EXPECT_EQ(static_cast<int>(event.event_case()), 22);
}

TEST(ProtocolFields, ViewportToolReservesNumberThreeAndGizmoStyle) {
  const auto* tool = v1::ViewportTool::descriptor();
  ASSERT_EQ(tool->reserved_range_count(), 1);
  // The range runs from 3 up to but not including 4, so it covers number 3 alone. While it is
  // reserved, protoc rejects a new field with that number, which a peer using an earlier meaning
  // of 3 could misread.
  EXPECT_EQ(tool->reserved_range(0)->start, 3);
  EXPECT_EQ(tool->reserved_range(0)->end, 4);  // exclusive
  // Names are reserved separately from numbers; this keeps gizmo_style from being declared again
  // under another number.
  ASSERT_EQ(tool->reserved_name_count(), 1);
  EXPECT_EQ(tool->reserved_name(0), "gizmo_style");
}

TEST(ProtocolFields, OnlyNominalBitrateIsDeprecated) {
  std::vector<std::string> deprecated;
  for_each_field([&](const gp::Descriptor&, const gp::FieldDescriptor& field) {
    // The option reads as false where it is not written, so only fields marked in the file are
    // collected. Deprecation leaves the encoding alone: such a field is still written and read.
    if (field.options().deprecated()) deprecated.push_back(field.full_name());
  });
  EXPECT_EQ(deprecated,
            (std::vector<std::string>{"nalvo.protocol.v1.AudioArtifactMetadata.nominal_bitrate"}));
}

TEST(ProtocolFields, RepeatedNumbersAndEnumsArePacked) {
  for_each_field([&](const gp::Descriptor& message, const gp::FieldDescriptor& field) {
    // Messages, strings and bytes (which share CPPTYPE_STRING) are length-delimited and cannot be
    // packed, so they are skipped. Numbers, bools and enums remain.
    if (field.is_repeated() && field.cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE &&
        field.cpp_type() != gp::FieldDescriptor::CPPTYPE_STRING) {
      // Packed elements share one tag and one length instead of carrying a tag each. Proto3 does
      // this by default, so a field fails here only if it is declared with packed = false.
      EXPECT_TRUE(field.is_packed()) << message.name() << "." << field.name();
    }
  });
}

}  // namespace
