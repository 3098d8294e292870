/*
 * Pins down the hash behind the stable ids: the three make functions get the same published
 * vectors and must agree, so one text gives the same number whichever kind of id it becomes. Later
 * tests cover the fold of 0 to 1, the byte-exact reading of the text, and the ordering, std::hash
 * and decimal text of finished ids. The tests share no state.
 */
#include "nalvo/world/stable_id.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>

namespace {

using nalvo::make_component_type_id;
using nalvo::make_stable_asset_id;
using nalvo::make_stable_entity_id;

// Published FNV-1a 64-bit test vectors.
TEST(StableId, MatchesPublishedFnv1a64Vectors) {
  struct Case {
    std::string text;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foo", 0xdcb27518fed9d577ull},
      {"fooba", 0xcac165afa2fef40aull},
      {"foobar", 0x85944171f73967e8ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_stable_entity_id(c.text).value, c.expected) << '"' << c.text << '"';
    EXPECT_EQ(make_component_type_id(c.text).value, c.expected);
    EXPECT_EQ(make_stable_asset_id(c.text).value, c.expected);
  }
  EXPECT_EQ(make_stable_entity_id("").value, 14695981039346656037ull);
}

// These eight bytes, three of them above 0x7F, hash to 0 under FNV-1a 64; the id folds
// it to 1. A signed-byte implementation would not reach 0 at all. The thirteen bytes hash
// to 1, which stays 1: two different texts share that id.
TEST(StableId, ZeroAndOneHashesBothGiveOneAndHighBytesAreUnsigned) {
  const std::string zero_hash("\xd5\x6b\xb9\x53\x42\x87\x08\x36", 8);
  EXPECT_EQ(make_stable_entity_id(zero_hash).value, 1u);
  EXPECT_EQ(make_component_type_id(zero_hash).value, 1u);
  EXPECT_EQ(nalvo::stable_hash(zero_hash), 1u);
  // The tenth byte is NUL, so the explicit length is needed: built from the bare literal, the
  // string would end after nine bytes.
  const std::string one_hash("\x44\x07\x71\x37\x3d\x76\x02\x1f\x07\x00\x08\x00\x10", 13);
  EXPECT_EQ(make_stable_asset_id(one_hash).value, 1u);
  EXPECT_EQ(make_stable_entity_id(one_hash), make_stable_entity_id(zero_hash));
}

TEST(StableId, NoNormalisationOfTheText) {
  EXPECT_NE(make_component_type_id("Transform"), make_component_type_id("transform"));
  EXPECT_NE(make_stable_entity_id("/World/Cube"), make_stable_entity_id("/World/Cube/"));
  // Without the length 3 this would be just "a", and the two ids below would be equal.
  const std::string with_nul("a\0b", 3);
  EXPECT_NE(make_stable_entity_id(with_nul), make_stable_entity_id("a"));
}

TEST(StableId, OrderingHashingAndText) {
  const nalvo::StableEntityId small{5};
  // Read as signed, this value would be -1 and sort below 5.
  const nalvo::StableEntityId large{std::numeric_limits<std::uint64_t>::max()};
  EXPECT_LT(small, large);  // unsigned comparison
  // The id value serves as the hash unchanged; the cast narrows the expected side where size_t has
  // 32 bits.
  EXPECT_EQ(std::hash<nalvo::StableEntityId>{}(large), static_cast<std::size_t>(large.value));
  EXPECT_EQ(nalvo::to_string(large), "18446744073709551615");
  EXPECT_EQ(nalvo::to_string(nalvo::StableEntityId{1}), "1");
  std::unordered_set<nalvo::StableAssetId> set{make_stable_asset_id("x"), make_stable_asset_id("x")};
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
