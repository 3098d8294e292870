/*
 * Pins the exact text that the component value renderers give, from single numbers up to whole
 * authored and runtime payloads. The small helpers are checked first, since their number and
 * escape forms recur in the larger expectations. The two field tests take a list from the shared
 * fixtures and compare it by position with a table of literals, so the order of the fixture and of
 * the table must change together. The other tests feed payloads that are unknown, short or
 * oversized, where the result is either a byte count or the part that could be read.
 */
#include "component_value_json.h"

#include <gtest/gtest.h>

#include <limits>

#include "state_fixtures.h"

namespace nalvo {
namespace {

using namespace component_value_json;

// The table brackets the points where the form switches: 100000 stays plain but 1000000 becomes
// 1e+06, and 0.0001 stays plain but 0.00001 becomes 1e-05. 1.65f widened to double is slightly
// below 1.65, and rounding to six digits brings back the short text. 123456.5 is an exact tie and
// goes to the even digit, 123456. Infinity and NaN have no JSON number, hence null.
TEST(ComponentValueJson, ScalarsUseSixSignificantDigits) {
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {1.65f, "1.65"},     {0.03f, "0.03"},       {0.0, "0"},           {-0.0, "-0"},
      {1234567.0, "1.23457e+06"}, {0.00001, "1e-05"}, {0.1, "0.1"},     {100000.0, "100000"},
      {1000000.0, "1e+06"}, {0.0001, "0.0001"},   {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-1.5e-300, "-1.5e-300"}, {1.7976931348623157e308, "1.79769e+308"}, {123456.5, "123456"},
  };
  for (const auto& c : cases) EXPECT_EQ(scalar_json(c.value), c.expected) << c.value;
}

// A non-finite element becomes null in its own slot, so the array keeps its length and later
// elements keep their index. Texts must come out escaped: the newline in the last case is expected
// as a backslash and an n, not as a raw control character.
TEST(ComponentValueJson, ArraysTransformsTextsAndLuaValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(numeric_array_json(std::array<float, 3>{1.0f, nan, 2.5f}), "[1,null,2.5]");
  EXPECT_EQ(numeric_array_json(std::array<float, 2>{inf, 0.0f}), "[null,0]");
  EXPECT_EQ(numeric_array_json(std::array<bool, 3>{true, false, true}), "[true,false,true]");
  // A default transform is not all zeros: the rotation has its 1 in the first slot and the scale
  // is 1 on each axis.
  EXPECT_EQ(transform_json(RuntimeTransform{}),
            "{\"translation\":[0,0,0],\"rotationQuaternion\":[1,0,0,0],\"scale\":[1,1,1]}");
  EXPECT_EQ(string_values_json({}), "[]");
  EXPECT_EQ(string_values_json({"a\"", "b"}), "[\"a\\\"\",\"b\"]");
  EXPECT_EQ(lua_value_json(LuaValue{true}), "true");
  EXPECT_EQ(lua_value_json(LuaValue{2.5}), "2.5");
  EXPECT_EQ(lua_value_json(LuaValue{std::numeric_limits<double>::quiet_NaN()}), "null");
  EXPECT_EQ(lua_value_json(LuaValue{std::string("x\ny")}), "\"x\\ny\"");
}

// Asset and material ids are expected as quoted text, and so is a script property's value even
// when its kind is number ("2.5"). Members appear in a fixed order, because whole strings are
// compared.
TEST(ComponentValueJson, AuthoredComponentsRenderTheirNamedFields) {
  const auto records = test::every_authored_record();
  const char* const expected[] = {
      "{\"value\":\"Door\"}",
      "{\"translation\":[1,2,3],\"rotationRadians\":[0,1.5,0],\"scale\":[1,1,1]}",
      "{\"kind\":2,\"color\":[0.1,0.2,0.3,1],\"dimensions\":[1,2,3]}",
      "{\"assetId\":\"1234\",\"assetPath\":\"meshes/door.glb\",\"proxyDimensions\":[1,2,0.25]}",
      "{\"assetId\":\"77\",\"assetPath\":\"colliders/door\"}",
      "{\"materialId\":\"88\",\"materialPath\":\"materials/wood\"}",
      "{\"assetId\":\"555\",\"volume\":0.5,\"loop\":true,\"autoplay\":true}",
      "{\"kind\":1,\"color\":[1,0.5,0.25],\"intensity\":800,\"range\":12,\"castsShadows\":true}",
      "{\"fovDegrees\":60,\"nearClip\":0.1,\"farClip\":1000,\"primary\":false}",
      "{\"module\":\"behaviours/door.lua\",\"properties\":[{\"name\":\"speed\",\"kind\":\"number\",\"value\":\"2.5\"},"
      "{\"name\":\"label\",\"kind\":\"string\",\"value\":\"Open \\\"now\\\"\"}]}",
      "{\"bodyType\":2,\"collider\":1,\"mass\":3,\"friction\":0.5,\"restitution\":0.25,\"gravityFactor\":1,"
      "\"colliderDimensions\":[1,2,3]}",
      "{\"axis\":1,\"amplitude\":2,\"speed\":3,\"phase\":0.5}",
      "{\"radius\":5,\"speed\":1,\"phase\":0.25}",
      "{\"axis\":1,\"angularSpeed\":1.5}",
      "{\"amplitude\":0.2,\"speed\":4,\"phase\":0}",
      "{\"speed\":6,\"runtimeOffset\":[0,0]}",
  };
  // This has to be an ASSERT: the loop runs over the records and indexes the table with the same
  // counter, so a longer fixture list would read past the end of the table.
  ASSERT_EQ(records.size(), std::size(expected));
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The renderer takes the name as an argument besides the record, so it is looked up from the
    // type id first; it also labels a failure.
    const std::string_view name = authored_component_name(records[i].type_id);
    EXPECT_EQ(authored_component_value_json(records[i], name), expected[i]) << name;
  }
}

// Two different ways lead to the size form: a type id with no known name, and a known type whose
// payload cannot be decoded. The count is that of the payload alone, so an empty payload gives 0.
TEST(ComponentValueJson, UndecodableAuthoredPayloadsRenderTheirSize) {
  const ComponentRecord unknown{make_component_type_id("UiText"), {1, 2, 3}};
  EXPECT_EQ(authored_component_name(unknown.type_id), "Unknown");
  EXPECT_EQ(authored_component_value_json(unknown, "Unknown"), "{\"binaryBytes\":3}");
  EXPECT_EQ(authored_component_value_json(ComponentRecord{StableComponentTypeId{5}, {}}, "Unknown"), "{\"binaryBytes\":0}");
  // Light is a known name, but two bytes cannot hold its fields; the result is the size and not a
  // partly filled object.
  const ComponentRecord short_light{make_component_type_id("Light"), {1, 0}};
  EXPECT_EQ(authored_component_value_json(short_light, "Light"), "{\"binaryBytes\":2}");
}

// The states come from capturing a registry entity, so this covers the capture layout and the
// renderer together: a field written in one order and read in another shows up here.
TEST(ComponentValueJson, RuntimeComponentsRenderTheirNamedFields) {
  RuntimeRegistry registry;
  test::add_every_runtime_component(registry, StableEntityId{1});
  const auto states = capture_runtime_components(registry, StableEntityId{1});
  // Entries follow the order in which the capture returns the states. The asset id
  // 18446744073709551600 is 16 below 2^64, more than a double can hold exactly, which is why ids
  // are quoted. Types without fields give {}. The UTF-8 bytes in the group name pass through
  // unescaped, while the quote and the tab are escaped.
  const char* const expected[] = {
      "{\"startFrame\":3,\"endFrame\":90,\"framesPerSecond\":30,\"elapsedSeconds\":1.25,\"loop\":true,\"playing\":true,"
      "\"clip\":\"walk\"}",
      "{\"assetId\":\"18446744073709551600\",\"volume\":0.75,\"loop\":true,\"autoplay\":false,\"playing\":true}",
      "{\"speed\":4,\"runtimeOffset\":[0.25,-0.5]}",
      "{}",
      "{}",
      "{\"targetId\":\"99\",\"offset\":[1,0,-1],\"response\":6.5,\"copyRotation\":true}",
      "{\"values\":[\"enemies\",\"gr\xc3\xbcn \\\"quoted\\\"\",\"tab\\there\"]}",
      "{\"remainingSeconds\":12.5}",
      "{\"center\":[1,2,3],\"axis\":[0,0,1],\"radius\":4.5,\"radiansPerSecond\":0.75,\"angle\":1.125}",
      "{\"originalParentId\":\"77\",\"hadOriginalParent\":true}",
      "{\"linearVelocity\":[1,2,3],\"controlledAxes\":[true,false,true],\"angularVelocity\":[4,5,6],"
      "\"controlledAngularAxes\":[false,true,false],\"linearImpulse\":[7,8,9],\"hasLinearImpulse\":true,"
      "\"angularImpulse\":[10,11,12],\"hasAngularImpulse\":true,\"targetPosition\":[13,14,15],"
      "\"hasTargetPosition\":true,\"targetRotationQuaternion\":[0,1,0,0],\"hasTargetRotation\":true}",
      "{\"axis\":[1,0,0],\"amplitude\":2.5,\"radiansPerSecond\":1.5,\"phase\":0.25}",
      "{\"amplitude\":0.125,\"radiansPerSecond\":6,\"phase\":0.5}",
      "{\"axis\":[0,1,0],\"radiansPerSecond\":3.25}",
      "{}",
      "{\"translation\":[1.5,2.5,3.5],\"rotationQuaternion\":[0.5,0.5,-0.5,0.5],\"scale\":[2,3,4]}",
      "{\"translation\":[-3,-2,-1],\"rotationQuaternion\":[0.5,0.5,-0.5,0.5],\"scale\":[2,3,4]}",
      "{\"start\":{\"translation\":[10,11,12],\"rotationQuaternion\":[0.5,0.5,-0.5,0.5],\"scale\":[2,3,4]},"
      "\"target\":{\"translation\":[20,21,22],\"rotationQuaternion\":[0.5,0.5,-0.5,0.5],\"scale\":[2,3,4]},"
      "\"elapsedSeconds\":0.5,\"durationSeconds\":2,\"easing\":3,\"translation\":true,\"rotation\":false,"
      "\"scale\":true}",
      "{\"offset\":[0.1,0.2],\"scale\":[1.5,2.5],\"rotationRadians\":0.3,\"startOffset\":[0.4,0.5],\"startScale\":"
      "[0.6,0.7],\"startRotationRadians\":0.8,\"targetOffset\":[0.9,1],\"targetScale\":[1.1,1.2],"
      "\"targetRotationRadians\":1.3,\"offsetElapsedSeconds\":[1.4,1.5],\"offsetDurationSeconds\":[1.6,1.7],"
      "\"scaleElapsedSeconds\":[1.8,1.9],\"scaleDurationSeconds\":[2,2.1],\"rotationElapsedSeconds\":2.2,"
      "\"rotationDurationSeconds\":2.3,\"playing\":true}",
  };
  // Stops before the loop for the same reason as above: the table is indexed by the number of
  // captured states.
  ASSERT_EQ(states.size(), std::size(expected));
  for (std::size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(runtime_component_value_json(states[i]), expected[i]) << states[i].type;
  }
}

TEST(ComponentValueJson, RuntimeEdgeForms) {
  // The part before the clip is 18 bytes: two u32, two f32 and two flag bytes. A payload may end
  // there, and the writer is copied at that point to build the variants with a clip.
  BinaryWriter group1;
  group1.write_u32(1);
  group1.write_u32(2);
  write_f32(group1, 24.0f);
  write_f32(group1, 0.0f);
  group1.write_u8(0);
  group1.write_u8(1);
  BinaryWriter empty_clip = group1;
  empty_clip.write_string("");
  BinaryWriter broken_clip = group1;
  broken_clip.write_u32(50);  // a clip length past the end
  const std::string group1_json =
      "{\"startFrame\":1,\"endFrame\":2,\"framesPerSecond\":24,\"elapsedSeconds\":0,\"loop\":false,\"playing\":true}";
  // An absent clip and an empty one give the same text, without a clip member. A clip length of 50
  // with nothing behind it fails the whole payload, so the size is reported: 18 + 4 = 22. A
  // transform is ten f32, 40 bytes, so 39 is one short. The lifetime bytes 00 00 80 3F are
  // little-endian 0x3F800000, which is 1.0f. A tag has no fields to read, so its three bytes do
  // not matter.
  const struct {
    RuntimeComponentState state;
    std::string expected;
  } cases[] = {
      {{"AnimationPlayback", 1, group1.bytes()}, group1_json},
      {{"AnimationPlayback", 1, empty_clip.bytes()}, group1_json},
      {{"AnimationPlayback", 1, broken_clip.bytes()}, "{\"binaryBytes\":22}"},
      {{"RuntimeTag", 1, {1, 2, 3}}, "{}"},
      {{"RuntimeTransform", 1, Bytes(39, 0)}, "{\"binaryBytes\":39}"},
      {{"RuntimeLifetime", 7, {0, 0, 0x80, 0x3F, 9, 9}}, "{\"remainingSeconds\":1}"},  // version and tail ignored
      {{"RuntimeWobble", 1, {1}}, "{\"binaryBytes\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_component_value_json(c.state), c.expected) << c.state.type;
}

}  // namespace
}  // namespace nalvo
