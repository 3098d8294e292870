/*
 * Checks the binary form of a recipe, the two keys hashed from it, and a millisecond clock. The
 * codec tests encode an unsorted sample, patch bytes at offsets summed by hand and decode the
 * result, so those sums hold only while the sample's strings keep their lengths. The key tests
 * rebuild one hash input field by field, then change one thing at a time and note which key moves.
 */
#include "nalvo/cooked/derived_artifact_recipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "nalvo/content/content_key.h"

namespace nalvo {
namespace {

DerivedArtifactRecipe sample_recipe() {
  DerivedArtifactRecipe r;
  r.logical_asset_id = StableAssetId{0x0102030405060708ull};
  r.asset_kind = 1;
  r.source_content_key = "sha256:" + std::string(64, 'e');
  r.source_generation = 77;
  r.representation = "ktx2";
  r.producer = "texture-cooker";
  r.producer_version = "3.1";
  r.quality_profile = "high";
  // The parameters are out of order and repeat "format", so a codec that sorted or merged them
  // would fail the round trip, while the key functions must still sort them.
  r.parameters = {{"mips", "on"}, {"format", "bc7"}, {"format", "astc"}};
  r.dependencies = {{StableAssetId{9}, "b", "k2"}, {StableAssetId{3}, "a", "k1"}};
  return r;
}

// Only std::runtime_error and its subclasses are turned into text; another exception type escapes
// and fails the calling test. Input that decodes gives "<no error>", which matches none of the
// expected messages.
std::string error_of(ByteSpan bytes) {
  try {
    decode_derived_artifact_recipe(bytes);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(DerivedArtifactRecipe, RoundTripsKeepingOrder) {
  const DerivedArtifactRecipe recipe = sample_recipe();
  const Bytes bytes = encode_derived_artifact_recipe(recipe);
  EXPECT_EQ(std::memcmp(bytes.data(), "RECP", 4), 0);
  EXPECT_EQ(bytes[4], 2);
  EXPECT_EQ(decode_derived_artifact_recipe(bytes), recipe);
  EXPECT_EQ(decode_derived_artifact_recipe(encode_derived_artifact_recipe({})), DerivedArtifactRecipe{});
}

TEST(DerivedArtifactRecipe, VersionOneHasNoGeneration) {
  DerivedArtifactRecipe recipe = sample_recipe();
  Bytes v2 = encode_derived_artifact_recipe(recipe);
  // Version 1 is version 2 without the generation that follows the source key.
  const std::size_t generation_at = 8 + 8 + 4 + 4 + recipe.source_content_key.size();
  // The sum is 95 for the sample's 71-character key: magic and version take 8 bytes, the asset id
  // 8, the kind 4 and the string length 4. Bytes 95 to 102 are cut out below.
  Bytes v1 = v2;
  v1[4] = 1;
  v1.erase(v1.begin() + static_cast<std::ptrdiff_t>(generation_at), v1.begin() + static_cast<std::ptrdiff_t>(generation_at + 8));
  const DerivedArtifactRecipe decoded = decode_derived_artifact_recipe(v1);
  recipe.source_generation = 0;
  EXPECT_EQ(decoded, recipe);
  EXPECT_EQ(encode_derived_artifact_recipe(decoded)[4], 2) << "written again as version 2";
}

TEST(DerivedArtifactRecipe, DamagedInputIsRefused) {
  const Bytes good = encode_derived_artifact_recipe(sample_recipe());
  // This is byte 144: after the source key and the 8-byte generation come four length-prefixed
  // strings of 4, 14, 3 and 4 characters, then the parameter count.
  const std::size_t parameters_at = 8 + 8 + 4 + 4 + 71 + 8 + (4 + 4) + (4 + 14) + (4 + 3) + (4 + 4);
  const struct {
    const char* label;
    std::function<Bytes()> make;
    std::string error;
  } cases[] = {
      {"magic", [&] { Bytes b = good; b[0] = 'X'; return b; }, "invalid or unsupported derived artifact recipe"},
      {"version 0", [&] { Bytes b = good; b[4] = 0; return b; }, "invalid or unsupported derived artifact recipe"},
      {"version 3", [&] { Bytes b = good; b[4] = 3; return b; }, "invalid or unsupported derived artifact recipe"},
      {"trailing", [&] { Bytes b = good; b.push_back(0); return b; }, "derived artifact recipe contains trailing bytes"},
      {"truncated", [&] { return Bytes(good.begin(), good.end() - 1); }, "cooked binary read exceeded buffer"},
      {"empty", [] { return Bytes{}; }, "cooked binary read exceeded buffer"},
      {"too many parameters",
       [&] {
         Bytes b = good;
         const std::uint32_t count = kRecipeMaxParameters + 1;
         std::memcpy(b.data() + parameters_at, &count, 4);
         return b;
       },
       "derived artifact manifest contains too many recipe parameters"},
      {"parameters past the end",
       [&] {
         Bytes b = good;
         // Exactly the limit passes the count check, and reading then runs off the end of the
         // buffer. Together with the case above, this fixes the limit as inclusive.
         const std::uint32_t count = kRecipeMaxParameters;
         std::memcpy(b.data() + parameters_at, &count, 4);
         return b;
       },
       "cooked binary read exceeded buffer"},
      {"too many dependencies",
       [&] {
         DerivedArtifactRecipe r = sample_recipe();
         r.dependencies.clear();
         Bytes b = encode_derived_artifact_recipe(r);
         const std::uint32_t count = kRecipeMaxDependencies + 1;
         // With no dependencies the recipe ends in their 4-byte count, so it can be patched
         // without summing offsets.
         std::memcpy(b.data() + b.size() - 4, &count, 4);
         return b;
       },
       "derived artifact manifest contains too many recipe dependencies"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.make()), c.error) << c.label;
}

// Rebuilds the production key's input by hand, so a changed field order, prefix or sort order
// shows up as a different hash. The asset id, the source generation and the dependencies' asset
// ids are not part of it.
TEST(DerivedArtifactRecipe, KeysAreTheDocumentedHashes) {
  const DerivedArtifactRecipe r = sample_recipe();
  BinaryWriter w;
  w.write_string("vesk-derived-artifact-production-v1");
  w.write_u32(r.asset_kind);
  w.write_string(r.source_content_key);
  for (const auto* text : {&r.representation, &r.producer, &r.producer_version, &r.quality_profile}) {
    w.write_string(*text);
  }
  w.write_u32(3);
  // Sorted by name and then value: format/astc, format/bc7, mips/on. Both "format" entries stay,
  // which is why the count is 3.
  for (const char* t : {"format", "astc", "format", "bc7", "mips", "on"}) w.write_string(t);
  w.write_u32(2);
  for (const char* t : {"k1", "a", "k2", "b"}) w.write_string(t);
  EXPECT_EQ(make_derived_artifact_production_key(r), sha256_content_key(w.bytes()));
  EXPECT_EQ(make_derived_artifact_recipe_key(r).size(), 71u);
}

// Changing an asset id or the source generation alters the recipe key but not the production key,
// so two assets with the same source and settings share a production key.
TEST(DerivedArtifactRecipe, WhatEachKeyDependsOn) {
  const DerivedArtifactRecipe base = sample_recipe();
  const struct {
    const char* label;
    std::function<void(DerivedArtifactRecipe&)> change;
    bool same_recipe_key;
    bool same_production_key;
  } cases[] = {
      {"parameter order", [](auto& r) { std::swap(r.parameters[0], r.parameters[2]); }, true, true},
      {"dependency order", [](auto& r) { std::swap(r.dependencies[0], r.dependencies[1]); }, true, true},
      {"asset id", [](auto& r) { r.logical_asset_id.value += 1; }, false, true},
      {"source generation", [](auto& r) { r.source_generation += 1; }, false, true},
      {"dependency asset id", [](auto& r) { r.dependencies[0].logical_asset_id.value += 1; }, false, true},
      {"parameter value", [](auto& r) { r.parameters[0].second = "off"; }, false, false},
      {"source key", [](auto& r) { r.source_content_key += "0"; }, false, false},
      {"dependency content", [](auto& r) { r.dependencies[0].content_key = "k3"; }, false, false},
      {"producer", [](auto& r) { r.producer = "other"; }, false, false},
  };
  for (const auto& c : cases) {
    DerivedArtifactRecipe changed = base;
    c.change(changed);
    EXPECT_EQ(make_derived_artifact_recipe_key(changed) == make_derived_artifact_recipe_key(base), c.same_recipe_key)
        << c.label;
    EXPECT_EQ(make_derived_artifact_production_key(changed) == make_derived_artifact_production_key(base),
              c.same_production_key)
        << c.label;
  }
}

TEST(DerivedArtifactRecipe, UnixTimeIsNow) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::uint64_t ours = unix_time_milliseconds();
  // Both values are signed before subtracting, because an unsigned difference would wrap if the
  // function's time were earlier than the sample.
  EXPECT_LE(static_cast<std::int64_t>(ours) - now, 1000);
  EXPECT_GE(static_cast<std::int64_t>(ours) - now, -1000);
}

}  // namespace
}  // namespace nalvo
