// Exact bytes the generated classes put on the wire, and what they accept back: the encodings
// a peer depends on (tags, presence, packing, zigzag, signs of zero) and the rules for input
// they do not fully understand (unknown fields, undeclared enum numbers, bad text).
#include "nalvo_runtime.pb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace v1 = nalvo::protocol::v1;
using google::protobuf::Message;

// Writes two lower-case digits per byte. The loop variable is unsigned so that bytes from 0x80 up
// give table indexes 0 to 15; as a signed char, 0xff shifted right by 4 would be -1.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reads two digits per byte, so "1201ff" gives three bytes. A last digit without a partner is
// dropped, and std::stoi throws on a pair that does not start with a hexadecimal digit.
std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

// One row of the table below. The encoder is stored as a function and runs only in the checking
// loop, where what names the row in a failure message.
struct EncodingCase {
  const char* what;
  std::function<std::string()> encode;
  const char* expected_hex;
};

// M has to be named at the call, because it cannot be deduced from a lambda. The result has no
// length prefix, so a row can join several encodings with + and compare them as one hex string.
template <typename M>
std::string encode_with(const std::function<void(M&)>& fill) {
  M message;
  fill(message);
  return message.SerializeAsString();
}

// A key on the wire is the field number times 8 plus the wire type. In "2200", 0x22 is 34, thus
// field 4 with type 2 (length-delimited), and 00 is the length of an empty message. In "b00101"
// the key takes two bytes, 0x30 + 128 = 176, thus field 22 as a varint, and zigzag turns -1 into
// 1. A plain int32 of -1 is extended to 64 bits first, hence its ten bytes after the key 10.
TEST(ProtocolWireEncoding, MessagesEncodeToTheExpectedBytes) {
  const std::vector<EncodingCase> cases = {
      {"all-default RuntimeAck is empty",
       [] { return encode_with<v1::RuntimeAck>([](auto&) {}); }, ""},
      {"oneof member that is an empty message is still sent",
       [] { return encode_with<v1::RuntimeCommand>([](auto& m) { m.mutable_runtime_control(); }); },
       "2200"},
      {"root asset id 0 is present as an empty submessage",
       [] { return encode_with<v1::RefreshAssetDependenciesRequest>([](auto& m) { m.mutable_root_asset_id(); }); },
       "2200"},
      {"parent id 0 is present as an empty submessage",
       [] { return encode_with<v1::CookedEntity>([](auto& m) { m.mutable_parent_id()->set_value(0); }); },
       "1200"},
      {"optional bool false and optional float 0 still travel",
       [] {
         // Both fields track presence, so setting them to their zero value still writes them: 20
         // 00 is field 4 as a varint 0, and 2d is field 5 as a 32-bit value, followed by four zero
         // bytes.
         return encode_with<v1::WorldSettings>([](auto& m) {
           m.set_shadows_enabled(false);
           m.set_ambient_occlusion_strength(0.0f);
         });
       },
       "20002d00000000"},
      {"implicit zero enums are not written",
       [] {
         // These two enum fields have no presence of their own, so a set zero cannot be told from
         // an unset field and neither message writes a byte.
         return encode_with<v1::UndoRequest>([](auto& m) { m.set_kind(v1::UndoRequest::UNDO); }) +
                encode_with<v1::AuthoringPreviewPatch>([](auto& m) { m.set_phase(v1::AuthoringPreviewPatch::BEGIN); });
       },
       ""},
      {"repeated doubles are packed",
       [] {
         // One key and one length cover all the numbers: 2a is field 5, length-delimited, and 18
         // is 24 bytes, three doubles of eight. Each is little-endian, so 1.0 ends in f03f.
         return encode_with<v1::ComponentOperation>([](auto& m) {
           for (double v : {1.0, 2.0, 3.0}) m.add_number_values(v);
         });
       },
       "2a18000000000000f03f00000000000000400000000000000840"},
      {"oneof members go out at their number's place",
       [] {
         // The member is set before diagnostic but written after it, because output follows field
         // numbers: 92 01 is key 146, field 18, and b2 01 is key 178, field 22.
         return encode_with<v1::DerivedArtifactDescriptor>([](auto& m) {
           m.mutable_audio();
           m.set_diagnostic("x");
         });
       },
       "92010178b20100"},
      {"negative zero double is written, positive zero is not",
       [] {
         // The two zeros compare equal as numbers, so the decision to skip a field has to look at
         // the bits. For -0.0 the sign bit is set, which gives the final 80 after key 11, field 2
         // as a 64-bit value.
         return encode_with<v1::ViewportPointerEvent>([](auto& m) { m.set_x_px(-0.0); }) +
                encode_with<v1::ViewportPointerEvent>([](auto& m) { m.set_y_px(0.0); });
       },
       "110000000000000080"},
      {"snap increments are 32-bit floats",
       [] { return encode_with<v1::ViewportSnapSettings>([](auto& m) { m.set_translate_increment(1.0f); }); },
       "250000803f"},
      {"output gain is zigzag coded",
       [] { return encode_with<v1::AudioArtifactMetadata>([](auto& m) { m.set_output_gain_q8(-1); }); },
       "b00101"},
      {"negative int32 takes ten bytes",
       [] { return encode_with<v1::ViewportReviewCommentAnchor>([](auto& m) { m.set_count(-1); }); },
       "10ffffffffffffffffff01"},
      {"explicit-presence debug options keep false",
       [] {
         // Two separate messages joined in call order, which is why field 2 (10 00) stands before
         // field 1 (08 00).
         return encode_with<v1::ViewportDebugOptions>([](auto& m) { m.set_show_viewport_grid(false); }) +
                encode_with<v1::ViewportDebugOptions>([](auto& m) { m.set_show_rigid_body_shapes(false); });
       },
       "10000800"},
      {"viewport envelopes with empty members",
       [] {
         // An empty member costs its key and a zero length. Field numbers up to 15 fit a one-byte
         // key, such as 0a for 1 or 6a for 13; from 16 on it takes two, as in 9a 01 for 19 and b2
         // 01 for 22. The last pair, 32 00, is selection in ViewportMessage, where it has number 6
         // and not 13.
         return encode_with<v1::ViewportEvent>([](auto& m) { m.mutable_open(); }) +
                encode_with<v1::ViewportEvent>([](auto& m) { m.mutable_close(); }) +
                encode_with<v1::ViewportEvent>([](auto& m) { m.mutable_free_camera_query(); }) +
                encode_with<v1::ViewportEvent>([](auto& m) { m.mutable_snap_settings(); }) +
                encode_with<v1::ViewportEvent>([](auto& m) { m.mutable_selection(); }) +
                encode_with<v1::ViewportMessage>([](auto& m) { m.mutable_selection(); });
       },
       "0a002a009a0100b201006a003200"},
      {"drop target translation is packed, clear alone is two bytes",
       [] {
         // Both fields have number 3 in their own messages, yet the keys differ by wire type: 1a
         // for the packed list, 18 for the bool.
         return encode_with<v1::ViewportDropTarget>([](auto& m) {
                  for (double v : {1.0, 2.0, 3.0}) m.add_translation(v);
                }) +
                encode_with<v1::ViewportDropTargetRequest>([](auto& m) { m.set_clear(true); });
       },
       "1a18000000000000f03f000000000000004000000000000008401801"},
      {"simulation command with serial 0 and no flags is empty",
       [] { return encode_with<v1::ViewportSimulation>([](auto& m) { m.set_command_serial(0); }); }, ""},
  };
  // EXPECT lets the remaining rows run after a mismatch, so one run reports every row that
  // changed.
  for (const auto& c : cases) {
    EXPECT_EQ(hex(c.encode()), c.expected_hex) << c.what;
  }
}

TEST(ProtocolWireDecoding, AllDefaultMessageRoundTripsThroughZeroBytes) {
  v1::LiveEditPatch patch;
  ASSERT_TRUE(patch.ParseFromString(""));
  EXPECT_EQ(patch.SerializeAsString(), "");
  EXPECT_FALSE(patch.has_world_settings());
  // Reading an absent submessage gives the shared default instance and does not create it, so the
  // getter can be used without a presence check.
  EXPECT_EQ(patch.world_settings().ambient_occlusion_strength(), 0.0f);
}

TEST(ProtocolWireDecoding, PresenceSurvivesAParse) {
  v1::CookedEntity with_parent;
  // Field 2 with length 0: the parent is present and its value reads as 0, which differs from
  // having no parent.
  ASSERT_TRUE(with_parent.ParseFromString(unhex("1200")));
  EXPECT_TRUE(with_parent.has_parent_id());
  EXPECT_EQ(with_parent.parent_id().value(), 0u);

  v1::WorldSettings settings;
  // Field 4 as a varint 0, that is, shadows explicitly off. The occlusion field is not in the
  // input and must stay absent.
  ASSERT_TRUE(settings.ParseFromString(unhex("2000")));
  EXPECT_TRUE(settings.has_shadows_enabled());
  EXPECT_FALSE(settings.shadows_enabled());
  EXPECT_FALSE(settings.has_ambient_occlusion_strength());
}

TEST(ProtocolWireDecoding, UnknownFieldsAreKeptAndWrittenAfterTheKnownOnes) {
  // ViewportTool field 3 was given up; a peer that still sends it must get it back untouched.
  const std::string input = unhex("18050801");  // 3: 5 (unknown), then mode = ROTATE
  v1::ViewportTool tool;
  ASSERT_TRUE(tool.ParseFromString(input));
  EXPECT_EQ(tool.mode(), v1::ViewportTool::ROTATE);
  EXPECT_EQ(tool.space(), v1::ViewportTool::WORLD);
  // The input had 18 05 first. On output the known field 08 01 comes first and the unknown one
  // follows with its bytes unchanged.
  EXPECT_EQ(hex(tool.SerializeAsString()), "08011805");
}

TEST(ProtocolWireDecoding, UndeclaredEnumNumbersAreKept) {
  v1::RuntimeControlRequest request;
  ASSERT_TRUE(request.ParseFromString(unhex("380f")));  // kind = 15
  // The number has no name in the enum, so it is compared as an int. Code that switches over the
  // kind must therefore expect values outside the declared ones.
  EXPECT_EQ(static_cast<int>(request.kind()), 15);
  EXPECT_FALSE(v1::RuntimeControlKind_IsValid(request.kind()));
  EXPECT_EQ(hex(request.SerializeAsString()), "380f");
}

TEST(ProtocolWireDecoding, InvalidUtf8FailsInStringsButNotInBytes) {
  // One record, field 2 holding the byte 0xFF: bytes in ComponentRecord, text in ViewportOpen.
  const std::string in_bytes_field = unhex("1201ff");
  v1::ComponentRecord record;
  // The same three bytes are given to both messages, 12 for field 2, length 1 and the byte ff, so
  // only the declared type of the field decides whether they parse.
  EXPECT_TRUE(record.ParseFromString(in_bytes_field));
  EXPECT_EQ(record.payload(), std::string("\xff", 1));

  v1::ViewportOpen open;
  EXPECT_FALSE(open.ParseFromString(in_bytes_field));  // authoring_address is a string

  // A bad string deep inside an envelope fails the whole envelope.
  v1::ViewportEvent event;
  // 0a 03 opens field 1 with three bytes, and inside it 0a 01 ff is again field 1 holding the bad
  // byte. The next input does the same through field 4 of the event and field 3 within it.
  EXPECT_FALSE(event.ParseFromString(unhex("0a030a01ff")));
  v1::ViewportEvent key_event;
  EXPECT_FALSE(key_event.ParseFromString(unhex("22031a01ff")));
}

TEST(ProtocolWireDecoding, LastOneofMemberOnTheWireWins) {
  v1::ViewportEvent event;
  ASSERT_TRUE(event.ParseFromString(unhex("1a00" "2200")));  // pointer, then key
  EXPECT_EQ(event.event_case(), v1::ViewportEvent::kKey);

  v1::RuntimeCommand command;
  // Here the later member has the lower number, 1 after 4, so the result depends on the order on
  // the wire and not on field numbers.
  ASSERT_TRUE(command.ParseFromString(unhex("2200" "0a00")));  // runtime_control, then load_snapshot
  EXPECT_EQ(command.command_case(), v1::RuntimeCommand::kLoadSnapshot);
}

TEST(ProtocolWireDecoding, UnpackedRepeatedNumbersAreAccepted) {
  v1::ViewportDropTarget target;
  // Key 19 is field 3 as a single 64-bit value and is repeated before each number, nine bytes per
  // element. The packed form written by this class uses key 1a for the same field, and the parser
  // takes both.
  ASSERT_TRUE(target.ParseFromString(unhex("19000000000000f03f" "190000000000000040")));
  ASSERT_EQ(target.translation_size(), 2);
  EXPECT_EQ(target.translation(0), 1.0);
  EXPECT_EQ(target.translation(1), 2.0);
}

TEST(ProtocolMerging, FollowsPresenceRules) {
  v1::ViewportDebugOptions into;
  into.set_show_rigid_body_shapes(true);
  into.set_show_viewport_grid(true);
  v1::ViewportDebugOptions from;
  from.set_show_viewport_grid(false);
  // Only fields present in the source are copied. Its explicit false replaces the true in the
  // target, while the shapes option, which the source never set, keeps its value.
  into.MergeFrom(from);
  EXPECT_TRUE(into.show_rigid_body_shapes());
  EXPECT_TRUE(into.has_show_viewport_grid());
  EXPECT_FALSE(into.show_viewport_grid());

  v1::ViewportEvent event;
  event.mutable_pointer()->set_x_px(4.0);
  v1::ViewportEvent other;
  other.mutable_pointer()->set_y_px(2.0);
  // Both events hold the same member, so the two pointers are merged field by field: x stays 4 and
  // y becomes 2.
  event.MergeFrom(other);
  EXPECT_EQ(event.pointer().x_px(), 4.0);
  EXPECT_EQ(event.pointer().y_px(), 2.0);
  v1::ViewportEvent key;
  key.mutable_key()->set_key_code(7);
  // A different member replaces the one held before, so the pointer and its coordinates are gone.
  event.MergeFrom(key);
  EXPECT_EQ(event.event_case(), v1::ViewportEvent::kKey);
  EXPECT_EQ(event.key().key_code(), 7u);
}

}  // namespace
