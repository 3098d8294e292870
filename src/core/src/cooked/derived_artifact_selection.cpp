/*
 * Picks the best artifact for a runtime from a list of descriptors and maps encoding values to and
 * from their names. Each candidate is first filtered by asset, kind and usage, then scored by
 * rules for sounds, textures or everything else, where an empty score means it cannot be used. The
 * selection ranks the list twice, once in any state and once with ready candidates only, so a
 * caller learns both what would be ideal and what can be used now. Nothing is kept between calls.
 */
#include "nalvo/cooked/derived_artifact_selection.h"

#include <algorithm>
#include <array>

namespace nalvo {
namespace {

constexpr std::uint32_t kTextureKind = 1;
constexpr std::uint32_t kSoundKind = 3;
constexpr std::uint64_t kQuarterMiB = 262144;
constexpr std::uint64_t kMiB = 1048576;

struct EncodingName {
  std::uint32_t value;
  std::string_view name;
};

// The values double as row numbers, plus one, in the texture score table and as the cases of the
// pixel format check, so all three must change together.
constexpr std::array<EncodingName, 10> kTextureNames{{{1, "ktx2-uastc"},
                                                      {2, "ktx2-astc-4x4"},
                                                      {3, "ktx2-astc-6x6"},
                                                      {4, "ktx2-bc7"},
                                                      {5, "ktx2-bc5"},
                                                      {6, "ktx2-bc4"},
                                                      {7, "ktx2-etc2"},
                                                      {8, "ktx2-eac"},
                                                      {9, "ktx2-rgba8"},
                                                      {10, "rgba8-mip-tail"}}};
constexpr std::array<EncodingName, 1> kAudioNames{{{1, "ogg-opus"}}};
// The older name of the one GPU mesh encoding still reads as it.
constexpr std::array<EncodingName, 2> kGpuMeshNames{{{1, "gpu-mesh-packed-world-lit-v2"}, {1, "gpu-mesh-world-lit-v1"}}};
constexpr std::array<EncodingName, 2> kPhysicsMeshNames{{{1, "jolt-static-mesh-v1"}, {2, "portable-static-mesh-v1"}}};

// Returns the first entry with the value, so where two names share a value the one listed first is
// the name that gets written.
template <std::size_t N>
std::string_view name_of(const std::array<EncodingName, N>& names, std::uint32_t value) {
  for (const EncodingName& entry : names) {
    if (entry.value == value) return entry.name;
  }
  return "unknown";
}

// The match is exact and case-sensitive. The fallback text "unknown" is in no table, so it does
// not convert back to a value.
template <typename E, std::size_t N>
std::optional<E> value_of(const std::array<EncodingName, N>& names, std::string_view text) {
  for (const EncodingName& entry : names) {
    if (entry.name == text) return static_cast<E>(entry.value);
  }
  return std::nullopt;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Matches one requirement string against the capabilities. A string that no branch recognises
// counts as unmet, so a descriptor with a new kind of requirement is refused until a branch is
// added here.
bool requirement_met(std::string_view requirement, const RuntimeCapabilities& c) {
  if (requirement == "mesh.index-u32") return c.mesh.uint32_indices;
  if (requirement == "mesh.mesh-shaders") return c.mesh.mesh_shaders;
  if (requirement == "mesh.normalized-vertex-formats") return c.mesh.normalized_vertex_formats;
  if (requirement == "mesh.half-float-vertex-formats") return c.mesh.half_float_vertices;
  // Both layouts need at least six attributes and differ in stride: a limit of 48 bytes meets the
  // packed layout's 32 but not the 80 needed here.
  if (requirement == "mesh.vertex-layout.world-lit-v1") {
    return c.mesh.max_vertex_attributes > 5 && c.mesh.max_vertex_stride >= 80;
  }
  if (requirement == "mesh.vertex-layout.packed-world-lit-v2") {
    return c.mesh.max_vertex_attributes > 5 && c.mesh.max_vertex_stride >= 32;
  }
  const auto rest_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (requirement.substr(0, prefix.size()) != prefix) return std::nullopt;
    return requirement.substr(prefix.size());
  };
  if (auto name = rest_after("shader.format.")) return contains(c.shader.formats, *name);
  if (auto name = rest_after("shader.feature.")) return contains(c.shader.features, *name);
  if (auto name = rest_after("audio.codec.")) return contains(c.audio.codecs, *name);
  if (auto name = rest_after("cpu.")) return *name == c.cpu_architecture;
  static constexpr std::array<std::string_view, 5> kGraphics{"graphics.metal", "graphics.webgpu", "graphics.d3d11",
                                                             "graphics.opengl", "graphics.gles3"};
  // The position in the list plus one must equal the API's numeric value, so "graphics.d3d11" at
  // index 2 matches value 3. Reordering the names would break this, and an API value of 0 matches
  // none of them.
  for (std::size_t i = 0; i < kGraphics.size(); ++i) {
    if (requirement == kGraphics[i]) return static_cast<std::uint32_t>(c.graphics_api) == i + 1;
  }
  return false;
}

// An empty requirement list passes.
bool generic_requirements_supported(const DerivedArtifactDescriptor& d, const RuntimeCapabilities& c) {
  return std::all_of(d.runtime_requirements.begin(), d.runtime_requirements.end(),
                     [&](const std::string& requirement) { return requirement_met(requirement, c); });
}

// The index in the list is the semantic number stored in texture metadata, so "mask" gives 5 and
// the order is fixed. An empty or unlisted usage gives no value, which the texture scoring takes
// as no restriction.
std::optional<std::uint32_t> wanted_texture_semantic(std::string_view usage) {
  static constexpr std::array<std::string_view, 9> kSemantics{"color",  "normal", "roughness", "metallic", "scalar",
                                                              "mask",   "ui",     "emissive",  "hdr-color"};
  for (std::size_t i = 0; i < kSemantics.size(); ++i) {
    if (usage == kSemantics[i]) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

bool pixel_format_supported(std::uint32_t format, const TextureRuntimeCapabilities& t) {
  switch (format) {
    // Universal data is not sampled directly, so the transcoder alone is not enough: at least one
    // format it can be turned into must be supported too.
    case 1:
      return t.basis_uastc_transcode && (t.rgba8 || t.astc_4x4 || t.astc_6x6 || t.bc7 || t.bc5 || t.bc4 || t.etc2 || t.eac);
    case 2: return t.astc_4x4;
    case 3: return t.astc_6x6;
    case 4: return t.bc7;
    case 5: return t.bc5;
    case 6: return t.bc4;
    case 7: return t.etc2;
    case 8: return t.eac;
    case 9:
    case 10: return t.rgba8;
    default: return false;
  }
}

// Whether the runtime can transcode a universal texture of this semantic to a 4 × 4 block format.
bool uastc_has_block_target(std::uint32_t semantic, const TextureRuntimeCapabilities& t) {
  // Normals need a two-channel or full-colour target, semantics 2 to 4 a single-channel or
  // full-colour one, and the rest a colour format. When none fits, the caller drops the
  // multiple-of-four size rule.
  if (semantic == 1) return t.bc5 || t.eac || t.astc_4x4;
  if (semantic >= 2 && semantic <= 4) return t.bc4 || t.eac || t.astc_4x4;
  return t.bc7 || t.astc_4x4 || t.etc2;
}

// The format must be 1 to 10, since it indexes the table without a check; texture scoring calls
// this only after the format check has refused other values. For example, format 5 with semantic 1
// reads row 4, column 0 and gives 100. A zero entry does not exclude a candidate, it only ranks it
// low.
std::int64_t texture_base_score(std::uint32_t format, std::uint32_t semantic) {
  // Columns: normal, roughness/metallic/scalar, mask, anything else.
  static constexpr std::array<std::array<std::int64_t, 4>, 10> kScores{{{80, 80, 80, 80},
                                                                        {95, 90, 98, 98},
                                                                        {0, 0, 0, 96},
                                                                        {0, 0, 100, 100},
                                                                        {100, 0, 0, 0},
                                                                        {0, 100, 0, 0},
                                                                        {0, 0, 90, 88},
                                                                        {90, 95, 0, 0},
                                                                        {40, 40, 40, 40},
                                                                        {10, 10, 10, 10}}};
  const std::size_t column = semantic == 1 ? 0 : (semantic >= 2 && semantic <= 4) ? 1 : semantic == 5 ? 2 : 3;
  return kScores[format - 1][column];
}

// Counts whole quarter MiB and stops at the cap. With a cap of 30, 1,000,000 bytes give 3 steps
// and 10 MiB gives 30 rather than 40, so a huge file cannot outweigh everything else in the score.
std::int64_t quarter_mib_steps(std::uint64_t bytes, std::int64_t cap) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes / kQuarterMiB, static_cast<std::uint64_t>(cap)));
}

std::optional<std::int64_t> sound_score(const DerivedArtifactSelectionRequest& request,
                                        const DerivedArtifactDescriptor& d) {
  if (!generic_requirements_supported(d, request.capabilities)) return std::nullopt;
  const auto* audio = std::get_if<AudioArtifactMetadata>(&d.metadata);
  const AudioRuntimeCapabilities& caps = request.capabilities.audio;
  if (audio == nullptr || audio->encoding != 1 || audio->channels > caps.max_channels ||
      audio->sample_rate > caps.max_sample_rate) {
    return std::nullopt;
  }
  // The preferred rate is worth ten points, or 2.5 MiB of size penalty. Under Bandwidth, a 4 MiB
  // file at that rate scores 100 - 16 = 84 and loses to a 1 MiB file at another rate with 90 - 4 =
  // 86.
  std::int64_t score = audio->sample_rate == caps.preferred_sample_rate ? 100 : 90;
  if (request.preference == DerivedArtifactSelectionPreference::Bandwidth) score -= quarter_mib_steps(d.download_size, 40);
  if (request.preference == DerivedArtifactSelectionPreference::Memory) {
    score -= quarter_mib_steps(d.runtime_resident_size, 40);
  }
  return score;
}

std::optional<std::int64_t> texture_score(const DerivedArtifactSelectionRequest& request,
                                          const DerivedArtifactDescriptor& d) {
  const auto* texture = std::get_if<TextureArtifactMetadata>(&d.metadata);
  if (texture == nullptr) return std::nullopt;
  const TextureRuntimeCapabilities& caps = request.capabilities.texture;
  if (const auto wanted = wanted_texture_semantic(request.usage_semantic); wanted && texture->semantic != *wanted) {
    return std::nullopt;
  }
  if (request.alpha_mode && texture->alpha_mode != *request.alpha_mode) return std::nullopt;
  if (!pixel_format_supported(texture->pixel_format, caps)) return std::nullopt;
  // A block-compressed image must be a whole number of blocks in each direction: a width of 130
  // with blocks of 4 leaves 2 and is refused. If either dimension is zero, the test is skipped.
  if (texture->width != 0 && texture->height != 0) {
    std::uint32_t block_width = 1, block_height = 1;
    if (texture->pixel_format == 1) {
      if (uastc_has_block_target(texture->semantic, caps)) block_width = block_height = 4;
    } else {
      // A block size of zero counts as 1, which also keeps the remainder below from dividing by
      // zero.
      block_width = std::max(texture->block_width, 1u);
      block_height = std::max(texture->block_height, 1u);
    }
    if (texture->width % block_width != 0 || texture->height % block_height != 0) return std::nullopt;
  }

  std::int64_t score = texture_base_score(texture->pixel_format, texture->semantic);
  // The bonus can reorder close formats. For a colour texture under Quality, format 4 gets 108 and
  // format 2 gets 106; under Memory, format 3 rises from 96 to 104 and passes the 100 of format 4.
  if (request.preference == DerivedArtifactSelectionPreference::Quality &&
      (texture->pixel_format == 4 || texture->pixel_format == 2)) {
    score += 8;
  }
  if (request.preference == DerivedArtifactSelectionPreference::Memory && texture->pixel_format == 3) score += 8;
  // Makes one table point outweigh the size terms below, which add at most 256 and normally
  // subtract little more than 530. Only a texture hundreds of times larger than the target could
  // upset that.
  score *= 1000;

  const std::uint64_t size =
      texture->maximum_dimension != 0 ? texture->maximum_dimension : std::max(texture->width, texture->height);
  // A demand of zero or above the device limit falls back to the device limit.
  const std::uint64_t target = request.demanded_dimension >= 1 && request.demanded_dimension <= caps.max_dimension_2d
                                   ? request.demanded_dimension
                                   : caps.max_dimension_2d;
  // Guards the division when the device limit, and so the target, is zero.
  const std::uint64_t divisor = target < 2 ? 1 : target;
  // Sizes up to the target gain with size, larger ones lose at least 500. With a target of 1024,
  // sizes 512, 1024 and 2048 score +16, +32 and -502, so the closest fit from below wins and a
  // smaller texture beats an oversized one.
  if (size > target) {
    score -= static_cast<std::int64_t>(size / divisor) + 500;
  } else {
    score += static_cast<std::int64_t>(std::min<std::uint64_t>(size, 8192) / 32);
  }
  if (request.preference == DerivedArtifactSelectionPreference::Bandwidth) score -= quarter_mib_steps(d.download_size, 30);
  if (request.preference == DerivedArtifactSelectionPreference::Memory) {
    score -= quarter_mib_steps(d.runtime_resident_size, 30);
  }
  return score;
}

// Outside Bandwidth all usable candidates tie at 1 and the download size decides in the ranking.
// Under Bandwidth each whole MiB costs a point up to 100, so 2.5 MiB scores -1.
std::optional<std::int64_t> general_score(const DerivedArtifactSelectionRequest& request,
                                          const DerivedArtifactDescriptor& d) {
  if (!generic_requirements_supported(d, request.capabilities)) return std::nullopt;
  if (request.preference != DerivedArtifactSelectionPreference::Bandwidth) return 1;
  return 1 - static_cast<std::int64_t>(std::min<std::uint64_t>(d.download_size / kMiB, 100));
}

std::optional<std::int64_t> score_of(const DerivedArtifactSelectionRequest& request,
                                     const DerivedArtifactDescriptor& d) {
  if (request.asset_kind == kSoundKind) return sound_score(request, d);
  if (request.asset_kind == kTextureKind) return texture_score(request, d);
  return general_score(request, d);
}

// The candidate with the highest score; among equal scores the smaller download, then the
// earlier one.
const DerivedArtifactDescriptor* rank(const DerivedArtifactSelectionRequest& request,
                                      std::span<const DerivedArtifactDescriptor> candidates, bool ready_only) {
  const DerivedArtifactDescriptor* best = nullptr;
  std::int64_t best_score = 0;
  for (const DerivedArtifactDescriptor& d : candidates) {
    if (d.logical_asset_id != request.logical_asset_id || d.asset_kind != request.asset_kind) continue;
    // An empty usage on either side matches anything; only two different non-empty names exclude
    // the candidate.
    if (!request.usage_semantic.empty() && !d.usage_semantic.empty() && d.usage_semantic != request.usage_semantic) {
      continue;
    }
    if (ready_only && d.state != DerivedArtifactState::Ready) continue;
    const std::optional<std::int64_t> score = score_of(request, d);
    if (!score) continue;
    // Scores can be zero or negative, so the first usable candidate is recognised by the null
    // pointer and not by beating the initial 0. The strict comparisons leave an earlier candidate
    // in place on a full tie.
    if (best == nullptr || *score > best_score || (*score == best_score && d.download_size < best->download_size)) {
      best = &d;
      best_score = *score;
    }
  }
  return best;
}

}  // namespace

DerivedArtifactSelection select_derived_artifact(const DerivedArtifactSelectionRequest& request,
                                                 std::span<const DerivedArtifactDescriptor> candidates) {
  DerivedArtifactSelection selection;
  if (const DerivedArtifactDescriptor* preferred = rank(request, candidates, false)) selection.preferred = *preferred;
  if (const DerivedArtifactDescriptor* selected = rank(request, candidates, true)) selection.selected = *selected;
  // The ready candidates are a subset of those ranked first, so without a preferred one there is
  // no selected one either. If the preferred one is ready, the second ranking picks the same
  // candidate, because both use the same order.
  if (!selection.preferred) {
    selection.reason = "no compatible representation is available";
  } else if (selection.preferred->state == DerivedArtifactState::Ready) {
    selection.reason = "selected the highest-ranked ready compatible representation";
  } else if (selection.selected) {
    selection.reason = "preferred representation is pending; selected the best ready fallback";
  } else {
    selection.reason = "compatible representation is pending and no ready fallback exists";
  }
  return selection;
}

std::string_view to_string(TextureArtifactEncoding e) { return name_of(kTextureNames, static_cast<std::uint32_t>(e)); }
std::string_view to_string(AudioArtifactEncoding e) { return name_of(kAudioNames, static_cast<std::uint32_t>(e)); }
std::string_view to_string(GpuMeshArtifactEncoding e) { return name_of(kGpuMeshNames, static_cast<std::uint32_t>(e)); }
std::string_view to_string(PhysicsMeshArtifactEncoding e) {
  return name_of(kPhysicsMeshNames, static_cast<std::uint32_t>(e));
}

std::optional<TextureArtifactEncoding> texture_encoding_from_string(std::string_view text) {
  return value_of<TextureArtifactEncoding>(kTextureNames, text);
}
std::optional<AudioArtifactEncoding> audio_encoding_from_string(std::string_view text) {
  return value_of<AudioArtifactEncoding>(kAudioNames, text);
}
// Both mesh names parse to the same value, so text holding the older name is written back under
// the newer one.
std::optional<GpuMeshArtifactEncoding> gpu_mesh_encoding_from_string(std::string_view text) {
  return value_of<GpuMeshArtifactEncoding>(kGpuMeshNames, text);
}
std::optional<PhysicsMeshArtifactEncoding> physics_mesh_encoding_from_string(std::string_view text) {
  return value_of<PhysicsMeshArtifactEncoding>(kPhysicsMeshNames, text);
}

}  // namespace nalvo
