/*
 * Serialises artifact recipes to a versioned binary form, reads them back, and hashes them into
 * two kinds of content key. Encoding keeps parameters and dependencies in the order given, while
 * both keys hash sorted copies, so recipes that differ only in list order share their keys. The
 * recipe key covers the same recipe fields as the encoding. The production key leaves out the
 * asset id, the source generation and the dependencies' asset ids, so equal inputs give equal keys
 * whichever asset they belong to.
 */
#include "nalvo/cooked/derived_artifact_recipe.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <tuple>

#include "derived_artifact_counts.h"
#include "nalvo/content/content_key.h"

namespace nalvo {
namespace {

constexpr std::uint32_t kRecipeMagic = 0x50434552u;  // "RECP" in file order
constexpr std::uint32_t kWrittenVersion = 2;
// Version 1 data has no source generation, so the decoder must not read those eight bytes from it
// or every later field would be misaligned.
constexpr std::uint32_t kGenerationSince = 2;

// Bytes the shortest entry of each list takes, for bounding what a count reserves.
constexpr std::uint64_t kMinParameterBytes = 8;
// Eight for the asset id, plus four for the length of each of two empty strings.
constexpr std::uint64_t kMinDependencyBytes = 16;

// A plain cast would wrap above 32 bits and store a count that disagrees with the entries written
// after it, so such a size throws instead.
std::uint32_t list_count(std::size_t size) {
  if (size > UINT32_MAX) throw std::runtime_error("derived artifact recipe list is too large to encode");
  return static_cast<std::uint32_t>(size);
}

// Both the encoder and the recipe key use this, so a new field order here would change stored
// files and existing keys together.
void write_dependency(BinaryWriter& w, const DerivedArtifactDependency& dependency) {
  w.write_u64(dependency.logical_asset_id.value);
  w.write_string(dependency.artifact_id);
  w.write_string(dependency.content_key);
}

// Shared by the encoder and both keys; the order must match the decoder's four string reads.
void write_texts(BinaryWriter& w, const DerivedArtifactRecipe& recipe) {
  w.write_string(recipe.representation);
  w.write_string(recipe.producer);
  w.write_string(recipe.producer_version);
  w.write_string(recipe.quality_profile);
}

// Pairs sort by key and then by value, so even repeated keys hash in one fixed order. Repeats are
// kept and counted.
void write_sorted_parameters(BinaryWriter& w, const DerivedArtifactRecipe& recipe) {
  auto parameters = recipe.parameters;
  std::sort(parameters.begin(), parameters.end());
  w.write_u32(list_count(parameters.size()));
  for (const auto& [key, value] : parameters) {
    w.write_string(key);
    w.write_string(value);
  }
}

std::string key_of(const BinaryWriter& w) { return sha256_content_key(w.bytes()); }

}  // namespace

Bytes encode_derived_artifact_recipe(const DerivedArtifactRecipe& recipe) {
  BinaryWriter w;
  w.write_u32(kRecipeMagic);
  w.write_u32(kWrittenVersion);
  w.write_u64(recipe.logical_asset_id.value);
  w.write_u32(recipe.asset_kind);
  w.write_string(recipe.source_content_key);
  w.write_u64(recipe.source_generation);
  write_texts(w, recipe);
  w.write_u32(list_count(recipe.parameters.size()));
  for (const auto& [key, value] : recipe.parameters) {
    w.write_string(key);
    w.write_string(value);
  }
  w.write_u32(list_count(recipe.dependencies.size()));
  for (const DerivedArtifactDependency& dependency : recipe.dependencies) write_dependency(w, dependency);
  return std::move(w).bytes();
}

DerivedArtifactRecipe decode_derived_artifact_recipe(ByteSpan bytes) {
  BinaryReader r(bytes);
  const std::uint32_t magic = r.read_u32();
  const std::uint32_t version = r.read_u32();
  if (magic != kRecipeMagic || version == 0 || version > kWrittenVersion) {
    throw std::runtime_error("invalid or unsupported derived artifact recipe");
  }
  DerivedArtifactRecipe recipe;
  recipe.logical_asset_id = StableAssetId{r.read_u64()};
  recipe.asset_kind = r.read_u32();
  recipe.source_content_key = r.read_string();
  // For version 1 the field keeps the value a new recipe starts with; encoding that recipe again
  // writes version 2.
  if (version >= kGenerationSince) recipe.source_generation = r.read_u64();
  recipe.representation = r.read_string();
  recipe.producer = r.read_string();
  recipe.producer_version = r.read_string();
  recipe.quality_profile = r.read_string();
  const std::uint32_t parameter_count = bounded_count(r, kRecipeMaxParameters, "recipe parameters");
  reserve_bounded(recipe.parameters, parameter_count, r, kMinParameterBytes);
  for (std::uint32_t i = 0; i < parameter_count; ++i) {
    // Two separate reads fix the order: as arguments of one call they could be evaluated value
    // first.
    std::string key = r.read_string();
    std::string value = r.read_string();
    recipe.parameters.emplace_back(std::move(key), std::move(value));
  }
  const std::uint32_t dependency_count = bounded_count(r, kRecipeMaxDependencies, "recipe dependencies");
  reserve_bounded(recipe.dependencies, dependency_count, r, kMinDependencyBytes);
  for (std::uint32_t i = 0; i < dependency_count; ++i) {
    DerivedArtifactDependency dependency;
    dependency.logical_asset_id = StableAssetId{r.read_u64()};
    dependency.artifact_id = r.read_string();
    dependency.content_key = r.read_string();
    recipe.dependencies.push_back(std::move(dependency));
  }
  if (r.remaining() != 0) throw std::runtime_error("derived artifact recipe contains trailing bytes");
  return recipe;
}

std::string make_derived_artifact_recipe_key(const DerivedArtifactRecipe& recipe) {
  BinaryWriter w;
  // The leading label differs between the two key functions, which keeps their hashed inputs
  // apart. Changing it changes every recipe key.
  w.write_string("vesk-derived-artifact-recipe-v2");
  w.write_u64(recipe.logical_asset_id.value);
  w.write_u32(recipe.asset_kind);
  w.write_string(recipe.source_content_key);
  w.write_u64(recipe.source_generation);
  write_texts(w, recipe);
  write_sorted_parameters(w, recipe);
  auto dependencies = recipe.dependencies;
  std::sort(dependencies.begin(), dependencies.end(), [](const auto& a, const auto& b) {
    return std::tie(a.logical_asset_id.value, a.artifact_id, a.content_key) <
           std::tie(b.logical_asset_id.value, b.artifact_id, b.content_key);
  });
  w.write_u32(list_count(dependencies.size()));
  for (const DerivedArtifactDependency& dependency : dependencies) write_dependency(w, dependency);
  return key_of(w);
}

std::string make_derived_artifact_production_key(const DerivedArtifactRecipe& recipe) {
  BinaryWriter w;
  w.write_string("vesk-derived-artifact-production-v1");
  w.write_u32(recipe.asset_kind);
  w.write_string(recipe.source_content_key);
  write_texts(w, recipe);
  write_sorted_parameters(w, recipe);
  auto dependencies = recipe.dependencies;
  // The asset id takes no part in the sort because it is not hashed; ordering by it would let ids
  // affect the key through the sequence of entries.
  std::sort(dependencies.begin(), dependencies.end(), [](const auto& a, const auto& b) {
    return std::tie(a.content_key, a.artifact_id) < std::tie(b.content_key, b.artifact_id);
  });
  w.write_u32(list_count(dependencies.size()));
  for (const DerivedArtifactDependency& dependency : dependencies) {
    w.write_string(dependency.content_key);
    w.write_string(dependency.artifact_id);
  }
  return key_of(w);
}

// Reads the wall clock, which can be set backwards, so later calls may return smaller values.
std::uint64_t unix_time_milliseconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace nalvo
