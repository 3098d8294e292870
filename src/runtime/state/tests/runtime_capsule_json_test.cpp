/*
 * Checks the JSON text of whole capsules and of query results in two ways. Short or fixed parts
 * are compared as literal text, which pins member order and number form. Larger documents go
 * through a Python parser, and an expression evaluated on the parsed document picks out the values
 * to compare, which shows that the text is valid JSON and means what was stored. The remaining
 * concerns are values JSON cannot hold, awkward or malformed text, and output that must not depend
 * on the order of the hash maps in the Lua state.
 */
#include "nalvo/state/runtime_capsule_json.h"

#include <gtest/gtest.h>

#include <limits>

#include "json_check.h"
#include "state_fixtures.h"

namespace nalvo {
namespace {

// Ambient occlusion strength is the one number here with six fixed decimals (1.650000); the others
// use the short form, such as 0.035. Some defaults are not zero or false: simulation and shadows
// are on. A changed default or a new member in the capsule has to be reflected in this literal.
const char* const kDefaultSummary =
    "{\"formatVersion\":3,\"id\":\"\",\"runtimeId\":\"\",\"runtimeInstanceId\":\"\",\"projectId\":\"\",\"workspace\":"
    "\"\",\"sceneUri\":\"\",\"buildId\":\"\",\"platform\":\"\",\"createdAt\":\"\",\"revision\":0,\"tick\":0,"
    "\"elapsedSeconds\":0,\"simulationEnabled\":true,\"runtimePaused\":false,\"worldSettings\":{\"backgroundColor\":"
    "[0.03,0.035,0.045],\"ambientColor\":[0.16,0.16,0.16],\"ambientOcclusionEnabled\":false,"
    "\"ambientOcclusionStrength\":1.650000,\"shadowsEnabled\":true},\"input\":{\"keyboardAxis\":[0,0],\"lookDelta\":"
    "[0,0],\"touchAxis\":[0,0],\"touchPosition\":[0,0],\"touchDelta\":[0,0],\"tilt\":[0,0,0],\"tapPosition\":[0,0],"
    "\"tapCount\":0,\"jumpPressed\":false,\"primaryDown\":false,\"primaryPressed\":false,\"primaryReleased\":false,"
    "\"secondaryDown\":false,\"secondaryPressed\":false,\"secondaryReleased\":false,\"touchActive\":false},"
    "\"luaWorldValueCount\":0,\"luaEntityStateCount\":0,\"luaTimerCount\":0,\"entityCount\":0,\"physicsBodyCount\":0}";

TEST(RuntimeCapsuleJson, DefaultSummaryIsByteExact) {
  EXPECT_EQ(runtime_capsule_json(RuntimeCapsule{}, false), kDefaultSummary);
  const std::string details = runtime_capsule_json(RuntimeCapsule{}, true);
  const std::string summary(kDefaultSummary);
  // The detailed form is the summary with more members at the end: substr drops the closing brace,
  // and the appended text supplies a new one. The counts in the summary therefore stay in place
  // when the lists themselves are written.
  EXPECT_EQ(details, summary.substr(0, summary.size() - 1) +
                         ",\"luaState\":{\"elapsedSeconds\":0,\"spawnCounter\":0,\"worldValues\":{},\"entityValues\":[],"
                         "\"timers\":[],\"moduleRandomStates\":{},\"moduleNextUpdateSeconds\":{},\"inputOffsets\":[]},"
                         "\"entities\":[],\"physicsBodies\":[]}");
}

TEST(RuntimeCapsuleJson, FullCapsuleRendersEveryPartAndParses) {
  const RuntimeCapsule capsule = test::full_capsule();
  const std::string json = runtime_capsule_json(capsule, true);
  // Rendering a decoded copy must give the same text, so nothing that the JSON shows may be lost
  // or changed by the binary encoding.
  EXPECT_EQ(json, runtime_capsule_json(decode_runtime_capsule(encode_runtime_capsule(capsule)), true));
  // The fixture has a text with a newline, so this shows that it was escaped as well as that the
  // output is on a single line with no indentation.
  EXPECT_EQ(json.find_first_of("\n\t"), std::string::npos);

  // Python dicts keep the order of the document, so list() of an object returns the keys in the
  // order they were written and the test can see the sorting.
  const auto parsed = test::parse_json_with_python(
      json,
      "[list(doc['luaState']['worldValues']), [e['entityId'] for e in doc['luaState']['entityValues']], "
      "[t['key'] for t in doc['luaState']['timers']], list(doc['luaState']['moduleRandomStates']), "
      "[o['entityId'] for o in doc['luaState']['inputOffsets']], [e['id'] for e in doc['entities']], "
      "[c['name'] for c in doc['entities'][0]['authoredComponents']], "
      "[c['name'] for c in doc['entities'][0]['components']], doc['entities'][1]['parentId'], "
      "doc['entities'][0]['parentId'], doc['entities'][0]['enabled'], doc['sceneUri'], "
      "doc['luaState']['worldValues']['name'], doc['entities'][1]['authoredComponents'][0]]");
  ASSERT_TRUE(parsed.parsed) << parsed.output;
  // Ids are sorted as numbers before they become text: '7' precedes '42', which a text sort would
  // reverse. 9223372036854775809 is 2^63 + 1, so ids must be handled as unsigned. An entity
  // without a parent gives None, that is a JSON null. The type id of the unknown component is
  // computed, so the expectation follows the id function.
  EXPECT_EQ(parsed.output,
            "[['alive', 'name', 'score'], ['2', '9'], ['intro', 'spawn'], ['ai', 'door'], ['7', '42'], "
            "['42', '9223372036854775809'], ['Name', 'Transform', 'RenderShape', 'MeshAsset', 'MeshCollider', "
            "'MaterialBinding', 'AudioSource', 'Light', 'Camera', 'Script', 'RigidBody', 'PingPongMotion', 'Orbit2D', "
            "'Spin2D', 'PulseScale', 'KeyboardMove2D'], ['AnimationPlayback', 'AudioSource', 'KeyboardMove2D', "
            "'RuntimeDisabled', 'RuntimeDisabledInHierarchy', 'RuntimeFollowTarget', 'RuntimeGroups', "
            "'RuntimeLifetime', 'RuntimeOrbitMotion', 'RuntimeParentOverride', 'RuntimePhysicsControl', "
            "'RuntimePingPongMotion', 'RuntimePulseMotion', 'RuntimeSpinMotion', 'RuntimeTag', 'RuntimeTransform', "
            "'RuntimeTransformOverride', 'RuntimeTransformTween', 'RuntimeUvAnimation'], '42', None, False, "
            "'scenes/level \"one\".usda', 'Ada \"Lovelace\"\\n', {'name': 'Unknown', 'typeId': '" +
                std::to_string(make_component_type_id("UiCanvas").value) + "', 'value': {'binaryBytes': 2}}]");
}

// The enabled member comes from the entity's own field and not from its component list: the entity
// carries RuntimeDisabled, yet true is expected, the field's default. The parent id 7 is written
// although the capsule holds no such entity.
TEST(RuntimeCapsuleJson, EntityFormsAndOrdering) {
  RuntimeCapsule capsule;
  RuntimeEntityState disabled;
  disabled.id = StableEntityId{10};
  disabled.parent = StableEntityId{7};
  disabled.path = "/a\"b";
  disabled.components = {RuntimeComponentState{"RuntimeDisabled", 1, {}}};
  capsule.state.entities.push_back(disabled);
  const std::string json = runtime_capsule_json(capsule, true);
  EXPECT_NE(json.find("{\"id\":\"10\",\"path\":\"/a\\\"b\",\"parentId\":\"7\",\"authoredComponentCount\":0,"
                      "\"enabled\":true,\"authoredComponents\":[],\"components\":[{\"name\":\"RuntimeDisabled\","
                      "\"version\":1,\"value\":{}}]}"),
            std::string::npos)
      << json;
}

// Non-finite values are planted in the state, world settings, input, Lua state, physics and a
// component payload, because each part writes its own numbers. A single one printed as nan or inf
// would make the whole document unparsable.
TEST(RuntimeCapsuleJson, NonFiniteNumbersAreNullAndTheTextStillParses) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  RuntimeCapsule capsule = test::full_capsule();
  capsule.state.elapsed_seconds = -std::numeric_limits<double>::infinity();
  capsule.state.ambient_occlusion_strength = std::numeric_limits<float>::quiet_NaN();
  capsule.state.background_color[1] = inf;
  capsule.state.input.tilt = {inf, -inf, static_cast<float>(nan)};
  capsule.state.lua.elapsed_seconds = nan;
  capsule.state.lua.world_values["nan"] = nan;
  capsule.state.lua.timers["t"] = LuaNativeTimerState{inf, nan, false, false};
  capsule.state.lua.module_next_update_seconds["m"] = inf;
  capsule.state.lua.input_offsets[StableEntityId{1}] = {inf, 1.0f};
  capsule.state.physics_bodies[0].linear_velocity = {inf, 0.0f, static_cast<float>(nan)};
  capsule.state.physics_bodies[0].transform.rotation[0] = static_cast<float>(nan);
  // Appended at the end, behind a component of the same type that the fixture already has; the
  // expression below reads it with index -1, so components must keep their stored order.
  capsule.state.entities[0].components.push_back(
      RuntimeComponentState{"RuntimeLifetime", 1, {0x00, 0x00, 0xC0, 0x7F}});  // a NaN f32
  const std::string json = runtime_capsule_json(capsule, true);
  // The only "nan" left is the world value's key.
  ASSERT_NE(json.find("\"nan\""), std::string::npos);
  // The first match has to be inside the quoted key, one character after its opening quote, hence
  // the + 1. The next search starts behind that match and must find nothing.
  EXPECT_EQ(json.find("nan"), json.find("\"nan\"") + 1);
  EXPECT_EQ(json.find("nan", json.find("nan") + 1), std::string::npos);
  EXPECT_EQ(json.find("inf"), std::string::npos);
  const auto parsed = test::parse_json_with_python(
      json,
      "[doc['elapsedSeconds'], doc['worldSettings']['ambientOcclusionStrength'], "
      "doc['worldSettings']['backgroundColor'], doc['input']['tilt'], doc['luaState']['worldValues']['nan'], "
      "doc['physicsBodies'][0]['linearVelocity'], doc['entities'][0]['components'][-1]['value']]");
  ASSERT_TRUE(parsed.parsed) << parsed.output;
  // Only the planted elements turn into None; their finite neighbours 0.1, 0.3 and 0 keep their
  // values and positions.
  EXPECT_EQ(parsed.output, "[None, None, [0.1, None, 0.3], [None, None, None], None, [None, 0, None], "
                           "{'remainingSeconds': None}]");
}

// The same text is put in seven places that reach the output by different ways: plain fields, a
// map key and its value, an encoded name payload, a component type and a group list. Any place
// that escaped differently would give a second distinct text.
TEST(RuntimeCapsuleJson, TextsWithControlCharactersQuotesAndNonAsciiSurviveAStrictParser) {
  std::string awkward = "q\"b\\s/\x01\x1f\x7f\n\r\t\b\f";
  awkward += "\xc3\xa9\xe2\x80\x99\xf0\x9f\x98\x80";
  RuntimeCapsule capsule;
  capsule.id = awkward;
  capsule.state.lua.world_values[awkward] = awkward;
  RuntimeEntityState entity;
  entity.path = awkward;
  entity.authored_components = {ComponentRecord{make_component_type_id("Name"), encode_name_payload(Name{awkward})}};
  BinaryWriter groups;
  // A groups payload is a u32 count followed by that many strings.
  groups.write_u32(1);
  groups.write_string(awkward);
  entity.components = {RuntimeComponentState{awkward, 1, {}}, RuntimeComponentState{"RuntimeGroups", 1, groups.bytes()}};
  capsule.state.entities.push_back(entity);
  // The set has size 1 only if all seven texts are equal; the comparison after it ties that one
  // text to the expected characters. The lookup by doc['id'] needs key and field to agree too.
  // Escapes pass through two languages: four backslashes in C++ are two in the Python source and
  // one in the string.
  const auto parsed = test::parse_json_with_python(
      runtime_capsule_json(capsule, true),
      "len(set([doc['id'], list(doc['luaState']['worldValues'])[0], doc['luaState']['worldValues'][doc['id']], "
      "doc['entities'][0]['path'], doc['entities'][0]['authoredComponents'][0]['value']['value'], "
      "doc['entities'][0]['components'][0]['name'], doc['entities'][0]['components'][1]['value']['values'][0]])), "
      "doc['id'] == 'q\"b\\\\s/\\x01\\x1f\\x7f\\n\\r\\t\\b\\f\\u00e9\\u2019\\U0001F600'");
  ASSERT_TRUE(parsed.parsed) << parsed.output;
  EXPECT_EQ(parsed.output, "(1, True)");
}

// Entity paths, names and Lua texts come from scenes and scripts and may hold any bytes;
// the JSON is carried in a protocol text field, so it must stay valid UTF-8.
TEST(RuntimeCapsuleJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // Three kinds of bad input: FF never occurs in UTF-8, C3 needs a continuation byte but meets a
  // parenthesis, and ED A0 80 would encode a surrogate, which UTF-8 forbids.
  const std::string broken = "door\xff\xc3(\xed\xa0\x80";
  RuntimeCapsule capsule;
  capsule.scene_uri = broken;
  capsule.state.lua.world_values[broken] = broken;
  RuntimeEntityState entity;
  entity.path = broken;
  entity.authored_components = {ComponentRecord{make_component_type_id("Name"), encode_name_payload(Name{broken})}};
  capsule.state.entities.push_back(entity);
  const auto parsed = test::parse_json_with_python(
      runtime_capsule_json(capsule, true),
      "doc['sceneUri'], doc['entities'][0]['path'], doc['entities'][0]['authoredComponents'][0]['value']['value'], "
      "list(doc['luaState']['worldValues'].items())");
  ASSERT_TRUE(parsed.parsed) << parsed.output;
  // EF BF BD is U+FFFD in UTF-8. There is one for each bad byte: two for FF and C3, then the
  // parenthesis, which is kept and not swallowed by the broken sequence, then three for ED A0 80.
  const std::string expected = "door\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd";
  EXPECT_EQ(parsed.output, "('" + expected + "', '" + expected + "', '" + expected + "', [('" + expected + "', '" +
                               expected + "')])");
}

// The copy's map is emptied, given at least 97 buckets and filled again in another order, so its
// iteration order may differ while its content is the same. The text can only be equal if the
// writer sorts the keys.
TEST(RuntimeCapsuleJson, EqualStatesGiveEqualText) {
  RuntimeCapsule a = test::full_capsule();
  RuntimeCapsule b = a;
  b.state.lua.world_values.clear();
  b.state.lua.world_values.rehash(97);
  // These must be all the keys of the fixture's world values: a key missing from this list would
  // be absent from the copy and make the texts differ.
  for (const char* key : {"score", "alive", "name"}) b.state.lua.world_values[key] = a.state.lua.world_values.at(key);
  EXPECT_EQ(runtime_capsule_json(a, true), runtime_capsule_json(b, true));
}

// Both maps are filled in descending order. Ids 9 and 10 tell a numeric sort from a text sort,
// which would put "10" first.
TEST(RuntimeCapsuleJson, WorldValuesAndIdsAreOrdered) {
  RuntimeCapsule capsule;
  capsule.state.lua.world_values["b"] = 1.0;
  capsule.state.lua.world_values["a"] = 2.0;
  capsule.state.lua.entity_values[StableEntityId{10}]["x"] = true;
  capsule.state.lua.entity_values[StableEntityId{9}]["x"] = false;
  const std::string json = runtime_capsule_json(capsule, true);
  EXPECT_NE(json.find("\"worldValues\":{\"a\":2,\"b\":1},\"entityValues\":[{\"entityId\":\"9\",\"values\":{\"x\":"
                      "false}},{\"entityId\":\"10\",\"values\":{\"x\":true}}]"),
            std::string::npos)
      << json;
}

// A query result is rendered with the members of a detailed capsule, and truncated follows as the
// last one. Platform and build id are not set here, so the renderer supplies them, and the
// literals below hold only for a matching build.
TEST(RuntimeQueryResultJson, RendersAsADetailedCapsuleOfThisBuildWithTruncation) {
  RuntimeQueryResult result;
  result.truncated = true;
  result.tick = 5;
  RuntimeEntityState entity;
  entity.id = StableEntityId{3};
  result.entities.push_back(entity);
  const std::string json = runtime_query_result_json(result);
  EXPECT_TRUE(json.starts_with("{\"formatVersion\":3,"));
  EXPECT_TRUE(json.ends_with(",\"truncated\":true}"));
  EXPECT_NE(json.find("\"platform\":\"linux\""), std::string::npos);
  EXPECT_NE(json.find("\"buildId\":\"vesk-engine-0.1.1\""), std::string::npos);
  // The creation time is supplied at rendering as well and differs from run to run, so only its
  // length is compared. The entity count of 1 follows from the list, as the test sets no count.
  const auto parsed = test::parse_json_with_python(json, "doc['tick'], doc['entityCount'], doc['truncated'], len(doc['createdAt'])");
  ASSERT_TRUE(parsed.parsed) << parsed.output;
  EXPECT_EQ(parsed.output, "(5, 1, True, 20)");
  result.truncated = false;
  // The flag is written in both cases, so a reader need not treat a missing member as false.
  EXPECT_TRUE(runtime_query_result_json(result).ends_with("\"physicsBodies\":[],\"truncated\":false}"));
}

}  // namespace
}  // namespace nalvo
