#include "instanced_draws.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "renderer_state.h"

namespace nalvo::render {
namespace {

constexpr size_t kInitialInstanceBytes = 128 * 1024;

// The members an instance carries, as byte ranges of the uniform block.
constexpr size_t kModelBegin = offsetof(WorldLitUniforms, model_x);
constexpr size_t kModelEnd = offsetof(WorldLitUniforms, normal_z) + sizeof(float) * 4;
constexpr size_t kColorBegin = offsetof(WorldLitUniforms, material_color);
constexpr size_t kColorEnd = kColorBegin + sizeof(float) * 4;
static_assert(kModelEnd == kColorBegin, "the colour follows the normal axes");

}  // namespace

WorldInstance world_instance_of(const WorldLitUniforms& u) {
  WorldInstance w;
  std::memcpy(&w, reinterpret_cast<const unsigned char*>(&u) + kModelBegin, kColorEnd - kModelBegin);
  return w;
}

WorldLitUniforms with_world_instance(WorldLitUniforms u, const WorldInstance& instance) {
  std::memcpy(reinterpret_cast<unsigned char*>(&u) + kModelBegin, &instance, kColorEnd - kModelBegin);
  return u;
}

bool shares_instance_uniforms(const WorldLitUniforms& a, const WorldLitUniforms& b) {
  const auto* x = reinterpret_cast<const unsigned char*>(&a);
  const auto* y = reinterpret_cast<const unsigned char*>(&b);
  return std::memcmp(x, y, kModelBegin) == 0 &&
         std::memcmp(x + kColorEnd, y + kColorEnd, sizeof(WorldLitUniforms) - kColorEnd) == 0;
}

bool instanced_draws_enabled() { return renderer_state().instancing.enabled; }

std::optional<InstanceSpan> append_world_instances(const std::vector<WorldInstance>& instances) {
  InstancedDrawResources& r = renderer_state().instancing;
  const size_t bytes = instances.size() * sizeof(WorldInstance);
  if (bytes == 0) return std::nullopt;
  if (r.instance_frame != sg_frame_index()) {
    r.instance_frame = sg_frame_index();
    r.instance_bytes_used = 0;
  }
  if (r.instance_buffer.id == 0 || r.instance_bytes_used + bytes > r.instance_capacity) {
    // A new buffer: the draws already made this frame keep reading the old one, which the
    // GPU layer releases once they are done with it.
    size_t capacity = std::max(kInitialInstanceBytes, r.instance_capacity);
    while (capacity < bytes || (r.instance_buffer.id != 0 && capacity <= r.instance_capacity)) capacity *= 2;
    sg_destroy_buffer(r.instance_buffer);
    sg_buffer_desc d{};
    d.size = capacity;
    d.usage.vertex_buffer = true;
    d.usage.stream_update = true;
    d.label = "nalvo-world-instances";
    r.instance_buffer = sg_make_buffer(d);
    r.instance_capacity = r.instance_buffer.id != 0 ? capacity : 0;
    r.instance_bytes_used = 0;
    if (r.instance_buffer.id == 0) return std::nullopt;
  }
  const int offset = sg_append_buffer(r.instance_buffer, {instances.data(), bytes});
  if (static_cast<size_t>(offset) != r.instance_bytes_used) return std::nullopt;
  r.instance_bytes_used += bytes;
  return InstanceSpan{r.instance_buffer, offset};
}

void InstancedRuns::add(sg_pipeline pipeline, const std::function<sg_pipeline()>& instanced, const sg_bindings& bindings,
                        const WorldLitUniforms& uniforms, const WorldInstance& instance, int base, int count) {
  if (!enabled_) {
    draw_(pipeline, bindings, with_world_instance(uniforms, instance), &instance, base, count, 1);
    return;
  }
  const bool joins = !instances_.empty() && pipeline_.id == pipeline.id && base_ == base && count_ == count &&
                     std::memcmp(&bindings_, &bindings, sizeof(sg_bindings)) == 0 &&
                     shares_instance_uniforms(uniforms_, uniforms);
  if (!joins) {
    flush();
    pipeline_ = pipeline;
    bindings_ = bindings;
    uniforms_ = uniforms;
    base_ = base;
    count_ = count;
    instanced_ = {};
  }
  instances_.push_back(instance);
  if (instances_.size() == 2) instanced_ = instanced();
}

void InstancedRuns::flush() {
  if (instances_.empty()) return;
  if (instances_.size() > 1 && instanced_.id != 0) {
    if (std::optional<InstanceSpan> span = append_world_instances(instances_)) {
      sg_bindings b = bindings_;
      b.vertex_buffers[1] = span->buffer;
      b.vertex_buffer_offsets[1] = span->offset;
      draw_(instanced_, b, uniforms_, nullptr, base_, count_, static_cast<int>(instances_.size()));
      instances_.clear();
      return;
    }
  }
  for (const WorldInstance& instance : instances_) {
    draw_(pipeline_, bindings_, with_world_instance(uniforms_, instance), &instance, base_, count_, 1);
  }
  instances_.clear();
}

void release_instance_buffer() {
  InstancedDrawResources& r = renderer_state().instancing;
  sg_destroy_buffer(r.instance_buffer);
  r.instance_buffer = {};
  r.instance_capacity = 0;
  r.instance_bytes_used = 0;
}

InstancedRuns::Draw bind_and_draw(AppliedPipeline& pipeline, std::function<void(const WorldLitUniforms&)> apply_uniforms) {
  return [&pipeline, apply_uniforms = std::move(apply_uniforms)](
             sg_pipeline p, const sg_bindings& b, const WorldLitUniforms& u, const WorldInstance*, int base, int count,
             int instances) {
    pipeline.use(p);
    sg_apply_bindings(b);
    apply_uniforms(u);
    sg_draw(base, count, instances);
  };
}

}  // namespace nalvo::render
