/*
 * Pins the runtime component schema and the JSON text made from it, along with the build, platform
 * and timestamp texts and the string escaping. The table is checked entry by entry first; its JSON
 * is then compared at both ends as exact text, counted by key, and parsed to confirm that the
 * whole is well formed. The escaping tests follow the same pattern: tables of exact results, then
 * bulk input that a parser must accept.
 */
#include "nalvo/state/runtime_state_schema.h"

#include <gtest/gtest.h>

#include <cctype>

#include "json_check.h"

namespace nalvo {
namespace {

// Resumes one character after each match, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(RuntimeStateSchema, TableHoldsTheNineteenComponentsInOrderWithTheirFlags) {
  const auto& schema = runtime_state_schema();
  // Must stop the test on failure, since the loop below indexes the schema by the 19 expected
  // entries.
  ASSERT_EQ(schema.size(), 19u);
  // Compares addresses: a second call has to return the same table, not an equal copy.
  EXPECT_EQ(&schema, &runtime_state_schema());
  // Read as bits, each value contains 4 and 1; 7 adds 2, 13 adds 8 and 21 adds 16.
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"RuntimeTransform", 7},       {"RuntimeTag", 5},           {"RuntimeDisabled", 7},
      {"RuntimeDisabledInHierarchy", 21}, {"RuntimeParentOverride", 5}, {"RuntimeGroups", 7},
      {"AudioSource", 7},            {"AnimationPlayback", 7},    {"RuntimeUvAnimation", 7},
      {"RuntimePhysicsControl", 13}, {"RuntimeTransformOverride", 5}, {"RuntimeTransformTween", 5},
      {"RuntimeFollowTarget", 5},    {"RuntimeSpinMotion", 5},    {"RuntimeOrbitMotion", 5},
      {"RuntimePingPongMotion", 5},  {"RuntimePulseMotion", 5},   {"RuntimeLifetime", 5},
      {"KeyboardMove2D", 5}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(schema[i].name, expected[i].first);
    EXPECT_EQ(schema[i].flags, expected[i].second) << schema[i].name;
    EXPECT_EQ(schema[i].version, 1u);
    for (const auto& field : schema[i].fields) EXPECT_EQ(field.flags, 5u);
  }
}

TEST(RuntimeStateSchema, JsonIsStableCompactAndParses) {
  const std::string json = runtime_state_schema_json();
  EXPECT_EQ(json, runtime_state_schema_json());
  EXPECT_TRUE(json.starts_with(
      "{\"formatVersion\":3,\"components\":[{\"name\":\"RuntimeTransform\",\"version\":1,\"flags\":7,\"fields\":["
      "{\"name\":\"translation\",\"type\":\"float3\",\"flags\":5},"
      "{\"name\":\"rotation\",\"type\":\"quaternion\",\"flags\":5},"
      "{\"name\":\"scale\",\"type\":\"float3\",\"flags\":5}]},"
      "{\"name\":\"RuntimeTag\",\"version\":1,\"flags\":5,\"fields\":[]},"));
  EXPECT_TRUE(json.ends_with(
      "{\"name\":\"KeyboardMove2D\",\"version\":1,\"flags\":5,\"fields\":[{\"name\":\"runtimeOffset\",\"type\":"
      "\"float2\",\"flags\":5}]}]}"));
  // The opening quote in the search text keeps "formatVersion" out of the count, leaving one match
  // per component.
  EXPECT_EQ(count_of(json, "\"version\":"), 19u);
  EXPECT_EQ(count_of(json, "\"type\":"), 22u);
  EXPECT_EQ(json.find_first_of(" \n\t"), std::string::npos);
  // Index 7 is the eighth component, AnimationPlayback. The expected output is in Python's own
  // notation, hence the single quotes and the tuple.
  const auto parsed = test::parse_json_with_python(
      json, "len(doc['components']), sum(len(c['fields']) for c in doc['components']), doc['components'][7]");
  ASSERT_TRUE(parsed.parsed) << parsed.output;
  EXPECT_EQ(parsed.output,
            "(19, 22, {'name': 'AnimationPlayback', 'version': 1, 'flags': 7, 'fields': [{'name': 'range', 'type': "
            "'uint2', 'flags': 5}, {'name': 'framesPerSecond', 'type': 'float', 'flags': 5}, {'name': 'elapsed', "
            "'type': 'float', 'flags': 5}, {'name': 'loop', 'type': 'bool', 'flags': 5}, {'name': 'playing', 'type': "
            "'bool', 'flags': 5}]})");
}

TEST(RuntimeStateSchema, IdentityTexts) {
  EXPECT_EQ(runtime_build_id(), "vesk-engine-0.1.1");
  EXPECT_EQ(runtime_platform_id(), "linux");
  const std::string stamp = runtime_timestamp_utc();
  EXPECT_EQ(stamp.size(), 20u);
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  // The length check above does not end the test, so the loop is bounded by both strings.
  for (std::size_t i = 0; i < shape.size() && i < stamp.size(); ++i) {
    if (shape[i] == 'd') {
      // The cast is needed because isdigit is undefined for negative values, which a plain char
      // can hold.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
    } else {
      EXPECT_EQ(stamp[i], shape[i]) << stamp;
    }
  }
}

TEST(JsonEscape, EscapesExactlyTheJsonSpecialBytes) {
  // The explicit length of 1 matters for the zero byte: built from the bare literal, the string
  // would end before it. Tab, newline and carriage return take short escapes, whereas backspace
  // and form feed take the six-character form.
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"\"\\\t", "\\\"\\\\\\t"},
      {"a\nb\rc", "a\\nb\\rc"},
      {std::string("\x01", 1), "\\u0001"},
      {std::string("\x00", 1), "\\u0000"},
      {"\b\f\x1f", "\\u0008\\u000c\\u001f"},
      {"\xc3\xa9", "\xc3\xa9"},            // two-byte UTF-8 unchanged
      {"\x7f/", "\x7f/"},                  // DEL and the solidus copied
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape(c.input), c.expected) << c.input;
}

// JSON text must be UTF-8, so every byte outside a well-formed sequence becomes U+FFFD
// while every well-formed sequence, of any length, is copied.
TEST(JsonEscape, EachByteOutsideWellFormedUtf8BecomesTheReplacementCharacter) {
  const std::string r = "\xef\xbf\xbd";
  // Replacement is per byte, not per broken sequence: the surrogate ED A0 80 yields three
  // characters. A bad lead byte must not swallow what follows it either, so the quote after E2 80
  // is still escaped.
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"lone high byte", "a\xff", "a" + r},
      {"stray continuation", "\x80x", r + "x"},
      {"lead byte that starts nothing", "\xc0\xaf\xc1\xbf\xf5\x80", r + r + r + r + r + r},
      {"overlong three-byte form", "\xe0\x80\xaf", r + r + r},
      {"overlong four-byte form", "\xf0\x8f\xbf\xbf", r + r + r + r},
      {"surrogate", "\xed\xa0\x80", r + r + r},
      {"above U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"cut short before a quote", "\xe2\x80\"", r + r + "\\\""},
      {"cut short at the end", "\xf0\x9f\x98", r + r + r},
      {"valid edges", "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
      {"replacement character itself", r, r},
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape(c.input), c.expected) << c.name;

  // Every single byte and every pair of bytes escapes to text a strict decoder accepts.
  std::string all;
  for (int first = 0; first < 256; ++first) {
    // Takes 32 values from 0x70 to 0xCD, so each first byte is followed by ASCII, continuation and
    // lead bytes; that makes 8192 pairs run together in one string.
    for (int second = 0x70; second < 0xd0; second += 3) {
      all += static_cast<char>(first);
      all += static_cast<char>(second);
    }
  }
  const auto parsed = test::parse_json_with_python("{\"s\":\"" + json_escape(all) + "\"}", "len(doc['s']) > 0");
  ASSERT_TRUE(parsed.parsed) << parsed.output;
}

TEST(JsonEscape, EveryControlCharacterSurvivesAStrictParser) {
  std::string all;
  // Starts at 1, as the zero byte has its own case in the table of exact results.
  for (int byte = 1; byte < 0x80; ++byte) all += static_cast<char>(byte);
  all += "\xe2\x80\x99 \xf0\x9f\x98\x80";  // U+2019 and an emoji
  // The doubled backslashes leave the two escapes for Python to decode, so decoded characters are
  // compared, not escaped text.
  const auto parsed = test::parse_json_with_python("{\"s\":\"" + json_escape(all) + "\"}",
                                                   "doc['s'] == bytes(range(1, 128)).decode() + '\\u2019 \\U0001F600'");
  ASSERT_TRUE(parsed.parsed) << parsed.output;
  EXPECT_EQ(parsed.output, "True");
}

}  // namespace
}  // namespace nalvo
