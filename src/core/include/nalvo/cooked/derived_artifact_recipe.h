#pragma once

// The recipe of a derived artifact: what it is made from and how, in the binary form "RECP"
// (written as version 2, read as 1 or 2), and the two content keys made from it. The recipe
// key names one artifact of one asset and source generation; the production key names the
// work itself, so equal work on equal sources shares it whatever asset asked for it. Both keys
// sort the parameters and dependencies first, so the order a producer lists them in does not
// matter; the recipe itself keeps their order.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nalvo/binary_stream.h"
#include "nalvo/cooked/derived_artifact.h"

namespace nalvo {

struct DerivedArtifactRecipe {
  StableAssetId logical_asset_id;
  std::uint32_t asset_kind = 0;  // an AssetKind code
  std::string source_content_key;
  std::uint64_t source_generation = 0;
  std::string representation;
  std::string producer;
  std::string producer_version;
  std::string quality_profile;
  std::vector<std::pair<std::string, std::string>> parameters;  // in the producer's order
  std::vector<DerivedArtifactDependency> dependencies;
  friend bool operator==(const DerivedArtifactRecipe&, const DerivedArtifactRecipe&) = default;
};

inline constexpr std::uint32_t kRecipeMaxParameters = 16384;
inline constexpr std::uint32_t kRecipeMaxDependencies = 65536;

// Writes whatever the record holds; never fails on content.
Bytes encode_derived_artifact_recipe(const DerivedArtifactRecipe& recipe);
// Throws "invalid or unsupported derived artifact recipe", "derived artifact manifest contains
// too many recipe parameters" (or "... recipe dependencies"), "derived artifact recipe
// contains trailing bytes" or the reader's "cooked binary read exceeded buffer".
DerivedArtifactRecipe decode_derived_artifact_recipe(ByteSpan bytes);

// "sha256:" keys of the recipe.
std::string make_derived_artifact_recipe_key(const DerivedArtifactRecipe& recipe);
std::string make_derived_artifact_production_key(const DerivedArtifactRecipe& recipe);

// Whole milliseconds since the Unix epoch.
std::uint64_t unix_time_milliseconds();

}  // namespace nalvo
