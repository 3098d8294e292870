// The front of the GPU layer: pools, defaults, validation and dispatch to the active backend.
#include "platform/gfx.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "gfx_internal.h"

using namespace platform_gfx;

namespace {

struct GfxState {
  bool valid = false;
  sg_desc desc{};
  sg_backend backend_kind = SG_BACKEND_GLCORE;
  std::unique_ptr<Backend> backend;
  Pool<BufferRecord> buffers;
  Pool<ImageRecord> images;
  Pool<SamplerRecord> samplers;
  Pool<ShaderRecord> shaders;
  Pool<PipelineRecord> pipelines;
  Pool<ViewRecord> views;
  bool in_pass = false;
  bool pipeline_valid = false;
  uint32_t current_pipeline = 0;
  int pass_width = 0;
  int pass_height = 0;
  uint64_t frame_index = 0;
};

GfxState& state() {
  static GfxState s;
  return s;
}

void log_error(const char* message) {
  GfxState& s = state();
  slog_func_t func = s.desc.logger.func ? s.desc.logger.func : slog_func;
  func("sg", 1, 0, message, 0, __FILE__, s.desc.logger.user_data);
}

void log_error(const std::string& message) { log_error(message.c_str()); }

std::string label_of(const char* label) { return label ? std::string(label) : std::string(); }

template <typename T>
int or_default(T value, T fallback) {
  return value ? value : fallback;
}

sg_pixel_format default_color_format() {
  sg_pixel_format f = state().desc.environment.defaults.color_format;
  return f == _SG_PIXELFORMAT_DEFAULT ? SG_PIXELFORMAT_RGBA8 : f;
}

sg_pixel_format default_depth_format() {
  sg_pixel_format f = state().desc.environment.defaults.depth_format;
  return f == _SG_PIXELFORMAT_DEFAULT ? SG_PIXELFORMAT_DEPTH_STENCIL : f;
}

int default_sample_count() { return or_default(state().desc.environment.defaults.sample_count, 1); }

bool ensure_valid(const char* what) {
  if (!state().valid) {
    log_error(std::string(what) + ": the GPU layer is not set up");
    return false;
  }
  return true;
}

// A new record of `desc`: the label is kept in the record, so the stored description points at
// no text of the caller's.
template <typename Record, typename Desc>
Record record_of(const Desc& desc) {
  Record record;
  record.label = label_of(desc.label);
  record.desc = desc;
  record.desc.label = nullptr;
  return record;
}

// Reports why the description of `kind` '<label>' is refused; the make call returns the zero
// handle.
template <typename Handle>
Handle refused(const char* kind, const std::string& label, const char* why) {
  log_error(std::string(kind) + " '" + label + "' " + why);
  return Handle{0};
}

// Puts the record into a free slot of its pool and has the backend build the object; the slot
// is given back when the backend fails. 0 when either fails.
template <typename Record, typename Build>
uint32_t store_record(Pool<Record>& pool, Record&& record, const char* kind, Build build) {
  uint32_t id = pool.allocate();
  if (id == 0) {
    log_error(std::string(kind) + " pool exhausted");
    return 0;
  }
  Record* slot = pool.lookup(id);
  *slot = std::move(record);
  if (!build(id, *slot)) {
    pool.release(id);
    return 0;
  }
  return id;
}

// The live record a handle names, or nullptr when the layer is not set up or the handle is
// stale or unknown.
template <typename Record>
Record* live_record(Pool<Record>& pool, uint32_t id) {
  return state().valid ? pool.lookup(id) : nullptr;
}

// As live_record, and a missing record is reported as a refused handle of `what`.
template <typename Record>
Record* live_record_or_refuse(Pool<Record>& pool, uint32_t id, const char* what) {
  Record* record = live_record(pool, id);
  if (record == nullptr) log_error(std::string(what) + ": stale or unknown handle refused");
  return record;
}

// Has the backend release the object a handle names and frees its slot; false when there was
// nothing to release. A zero handle, or any handle before setup, is ignored without a message.
template <typename Record>
bool destroy_record(Pool<Record>& pool, uint32_t id, const char* what, void (Backend::*destroy)(uint32_t, Record&)) {
  if (!state().valid || id == 0) return false;
  Record* record = live_record_or_refuse(pool, id, what);
  if (record == nullptr) return false;
  (state().backend.get()->*destroy)(id, *record);
  pool.release(id);
  return true;
}

// The shader a pipeline was made with; nullptr for no pipeline or a shader since destroyed.
ShaderRecord* shader_of(const PipelineRecord* pipeline) {
  return pipeline ? state().shaders.lookup(pipeline->desc.shader.id) : nullptr;
}

template <typename Record>
sg_resource_state resource_state(Pool<Record>& pool, uint32_t id) {
  return live_record(pool, id) ? SG_RESOURCESTATE_VALID : SG_RESOURCESTATE_INVALID;
}

template <typename Record>
std::string label_of_record(Pool<Record>& pool, uint32_t id) {
  const Record* record = live_record(pool, id);
  return record ? record->label : std::string();
}

// The description a record was made from, defaults filled in, with its label.
template <typename Record, typename Desc>
bool recorded_desc(Pool<Record>& pool, uint32_t id, Desc& out) {
  const Record* record = live_record(pool, id);
  if (record == nullptr) return false;
  out = record->desc;
  out.label = record->label.c_str();
  return true;
}

}  // namespace

namespace platform_gfx {

int vertex_format_size(sg_vertex_format format) {
  switch (format) {
    case SG_VERTEXFORMAT_FLOAT: return 4;
    case SG_VERTEXFORMAT_FLOAT2: return 8;
    case SG_VERTEXFORMAT_FLOAT3: return 12;
    case SG_VERTEXFORMAT_FLOAT4: return 16;
    case SG_VERTEXFORMAT_INT: return 4;
    case SG_VERTEXFORMAT_INT4: return 16;
    case SG_VERTEXFORMAT_UINT: return 4;
    case SG_VERTEXFORMAT_UINT4: return 16;
    case SG_VERTEXFORMAT_BYTE4:
    case SG_VERTEXFORMAT_BYTE4N:
    case SG_VERTEXFORMAT_UBYTE4:
    case SG_VERTEXFORMAT_UBYTE4N:
    case SG_VERTEXFORMAT_SHORT2:
    case SG_VERTEXFORMAT_SHORT2N:
    case SG_VERTEXFORMAT_USHORT2N:
    case SG_VERTEXFORMAT_HALF2: return 4;
    case SG_VERTEXFORMAT_SHORT4:
    case SG_VERTEXFORMAT_SHORT4N:
    case SG_VERTEXFORMAT_USHORT4:
    case SG_VERTEXFORMAT_USHORT4N:
    case SG_VERTEXFORMAT_HALF4: return 8;
    default: return 0;
  }
}

bool is_depth_format(sg_pixel_format format) {
  return format == SG_PIXELFORMAT_DEPTH || format == SG_PIXELFORMAT_DEPTH_STENCIL;
}

bool is_compressed_format(sg_pixel_format format) {
  return format >= SG_PIXELFORMAT_BC4_R && format <= SG_PIXELFORMAT_ASTC_4x4_SRGBA;
}

}  // namespace platform_gfx

void slog_func(const char* tag, uint32_t log_level, uint32_t, const char* message, uint32_t,
               const char*, void*) {
  static const char* levels[] = {"panic", "error", "warning", "info"};
  std::fprintf(stderr, "[%s][%s] %s\n", tag ? tag : "", levels[log_level < 4 ? log_level : 3],
               message ? message : "");
}

void sg_setup(const sg_desc& desc) {
  GfxState& s = state();
  if (s.valid) sg_shutdown();
  s.desc = desc;
  s.backend_kind = desc.backend;
  s.buffers.reset(or_default(desc.buffer_pool_size, 128));
  s.images.reset(or_default(desc.image_pool_size, 128));
  s.samplers.reset(or_default(desc.sampler_pool_size, 64));
  s.shaders.reset(or_default(desc.shader_pool_size, 32));
  s.pipelines.reset(or_default(desc.pipeline_pool_size, 64));
  s.views.reset(or_default(desc.view_pool_size, 256));
  s.desc.environment.defaults.color_format = default_color_format();
  s.desc.environment.defaults.depth_format = default_depth_format();
  s.desc.environment.defaults.sample_count = default_sample_count();
  if (desc.backend == SG_BACKEND_RECORDING) {
    s.backend = make_recording_backend(s.desc);
  } else {
    s.backend = make_gl_backend(s.desc, s.desc.logger.func ? s.desc.logger.func : slog_func, s.desc.logger.user_data);
  }
  s.valid = s.backend != nullptr;
  s.in_pass = false;
  s.pipeline_valid = false;
  s.frame_index = 0;
}

void sg_shutdown() {
  GfxState& s = state();
  if (!s.valid) return;
  // Objects still alive are released with the layer, views first since they point at images.
  s.views.for_each([&](uint32_t id, ViewRecord& r) { s.backend->destroy_view(id, r); });
  s.pipelines.for_each([&](uint32_t id, PipelineRecord& r) { s.backend->destroy_pipeline(id, r); });
  s.shaders.for_each([&](uint32_t id, ShaderRecord& r) { s.backend->destroy_shader(id, r); });
  s.samplers.for_each([&](uint32_t id, SamplerRecord& r) { s.backend->destroy_sampler(id, r); });
  s.images.for_each([&](uint32_t id, ImageRecord& r) { s.backend->destroy_image(id, r); });
  s.buffers.for_each([&](uint32_t id, BufferRecord& r) { s.backend->destroy_buffer(id, r); });
  s.backend->shutdown();
  s.backend.reset();
  s.buffers.reset(1);
  s.images.reset(1);
  s.samplers.reset(1);
  s.shaders.reset(1);
  s.pipelines.reset(1);
  s.views.reset(1);
  s.valid = false;
}

bool sg_isvalid() { return state().valid; }
sg_backend sg_query_backend() { return state().backend_kind; }

sg_pixelformat_info sg_query_pixelformat(sg_pixel_format format) {
  if (!state().valid || format <= SG_PIXELFORMAT_NONE || format >= _SG_PIXELFORMAT_NUM) return {};
  return state().backend->pixelformat(format);
}

sg_limits sg_query_limits() {
  if (!state().valid) return {};
  return state().backend->limits();
}

sg_environment sg_query_environment() { return state().desc.environment; }

// --- creation --------------------------------------------------------------------------------

sg_buffer sg_make_buffer(const sg_buffer_desc& desc) {
  if (!ensure_valid("make buffer")) return {0};
  GfxState& s = state();
  BufferRecord record = record_of<BufferRecord>(desc);
  record.desc.data = {};
  sg_buffer_usage& u = record.desc.usage;
  if (!u.vertex_buffer && !u.index_buffer && !u.storage_buffer) u.vertex_buffer = true;
  if (!u.immutable && !u.dynamic_update && !u.stream_update) u.immutable = true;
  record.size = desc.size ? desc.size : desc.data.size;
  if (record.size == 0) return refused<sg_buffer>("buffer", record.label, "has size 0");
  if (u.immutable && desc.data.ptr == nullptr)
    return refused<sg_buffer>("immutable buffer", record.label, "needs data");
  if (desc.data.ptr && desc.data.size > record.size)
    return refused<sg_buffer>("buffer", record.label, "data larger than its size");
  return {store_record(s.buffers, std::move(record), "buffer",
                       [&](uint32_t id, BufferRecord& r) { return s.backend->make_buffer(id, r, desc.data); })};
}

sg_image sg_make_image(const sg_image_desc& desc) {
  if (!ensure_valid("make image")) return {0};
  GfxState& s = state();
  ImageRecord record = record_of<ImageRecord>(desc);
  record.desc.data = {};
  sg_image_desc& d = record.desc;
  if (d.type == _SG_IMAGETYPE_DEFAULT) d.type = SG_IMAGETYPE_2D;
  d.num_slices = or_default(d.num_slices, 1);
  d.num_mipmaps = or_default(d.num_mipmaps, 1);
  d.sample_count = or_default(d.sample_count, 1);
  if (d.pixel_format == _SG_PIXELFORMAT_DEFAULT) {
    d.pixel_format = d.usage.depth_stencil_attachment ? default_depth_format() : SG_PIXELFORMAT_RGBA8;
  }
  sg_image_usage& u = d.usage;
  bool attachment = u.color_attachment || u.resolve_attachment || u.depth_stencil_attachment || u.storage_image;
  if (!attachment && !u.immutable && !u.dynamic_update && !u.stream_update) u.immutable = true;
  if (d.width <= 0 || d.height <= 0) return refused<sg_image>("image", record.label, "has no size");
  sg_pixelformat_info info = s.backend->pixelformat(d.pixel_format);
  if (!info.sample && !info.render)
    return refused<sg_image>("image", record.label, "uses a pixel format this device does not support");
  if ((u.color_attachment || u.resolve_attachment || u.depth_stencil_attachment) && !info.render)
    return refused<sg_image>("image", record.label, "cannot be rendered to in its pixel format");
  if (u.immutable && !attachment && desc.data.mip_levels[0].ptr == nullptr)
    return refused<sg_image>("immutable image", record.label, "needs data");
  if (d.num_mipmaps > SG_MAX_MIPMAPS) return refused<sg_image>("image", record.label, "has too many mip levels");
  return {store_record(s.images, std::move(record), "image",
                       [&](uint32_t id, ImageRecord& r) { return s.backend->make_image(id, r, desc.data); })};
}

sg_sampler sg_make_sampler(const sg_sampler_desc& desc) {
  if (!ensure_valid("make sampler")) return {0};
  GfxState& s = state();
  SamplerRecord record = record_of<SamplerRecord>(desc);
  sg_sampler_desc& d = record.desc;
  if (d.min_filter == _SG_FILTER_DEFAULT) d.min_filter = SG_FILTER_NEAREST;
  if (d.mag_filter == _SG_FILTER_DEFAULT) d.mag_filter = SG_FILTER_NEAREST;
  if (d.mipmap_filter == _SG_FILTER_DEFAULT) d.mipmap_filter = SG_FILTER_NEAREST;
  if (d.wrap_u == _SG_WRAP_DEFAULT) d.wrap_u = SG_WRAP_REPEAT;
  if (d.wrap_v == _SG_WRAP_DEFAULT) d.wrap_v = SG_WRAP_REPEAT;
  if (d.max_lod == 0.0f) d.max_lod = 1000.0f;
  if (d.max_anisotropy == 0) d.max_anisotropy = 1;
  return {store_record(s.samplers, std::move(record), "sampler",
                       [&](uint32_t id, SamplerRecord& r) { return s.backend->make_sampler(id, r); })};
}

sg_shader sg_make_shader(const sg_shader_desc& desc) {
  if (!ensure_valid("make shader")) return {0};
  GfxState& s = state();
  ShaderRecord record = record_of<ShaderRecord>(desc);
  auto keep = [&](const char*& text) {
    if (text == nullptr) return;
    record.strings.emplace_back(text);
    text = record.strings.back().c_str();
  };
  keep(record.desc.vertex_func.source);
  keep(record.desc.vertex_func.entry);
  keep(record.desc.fragment_func.source);
  keep(record.desc.fragment_func.entry);
  for (auto& attr : record.desc.attrs) {
    keep(attr.glsl_name);
    keep(attr.hlsl_sem_name);
  }
  for (auto& pair : record.desc.texture_sampler_pairs) keep(pair.glsl_name);
  if (record.desc.vertex_func.source == nullptr || record.desc.fragment_func.source == nullptr)
    return refused<sg_shader>("shader", record.label, "needs a vertex and a fragment function");
  for (const auto& pair : record.desc.texture_sampler_pairs) {
    if (pair.stage == SG_SHADERSTAGE_NONE) continue;
    if (pair.view_slot >= SG_MAX_VIEW_BINDSLOTS || pair.sampler_slot >= SG_MAX_SAMPLER_BINDSLOTS ||
        record.desc.views[pair.view_slot].texture.stage == SG_SHADERSTAGE_NONE ||
        record.desc.samplers[pair.sampler_slot].stage == SG_SHADERSTAGE_NONE)
      return refused<sg_shader>("shader", record.label, "pairs an undeclared texture or sampler");
  }
  return {store_record(s.shaders, std::move(record), "shader",
                       [&](uint32_t id, ShaderRecord& r) { return s.backend->make_shader(id, r); })};
}

sg_pipeline sg_make_pipeline(const sg_pipeline_desc& desc) {
  if (!ensure_valid("make pipeline")) return {0};
  GfxState& s = state();
  PipelineRecord record = record_of<PipelineRecord>(desc);
  sg_pipeline_desc& d = record.desc;
  ShaderRecord* shader = s.shaders.lookup(desc.shader.id);
  if (shader == nullptr) return refused<sg_pipeline>("pipeline", record.label, "names a missing shader");
  if (d.depth.pixel_format == _SG_PIXELFORMAT_DEFAULT) d.depth.pixel_format = default_depth_format();
  if (d.depth.compare == _SG_COMPAREFUNC_DEFAULT) d.depth.compare = SG_COMPAREFUNC_ALWAYS;
  d.color_count = or_default(d.color_count, 1);
  for (int i = 0; i < d.color_count && i < SG_MAX_COLOR_ATTACHMENTS; ++i) {
    sg_color_target_state& c = d.colors[i];
    if (c.pixel_format == _SG_PIXELFORMAT_DEFAULT) c.pixel_format = default_color_format();
    if (c.write_mask == _SG_COLORMASK_DEFAULT) c.write_mask = SG_COLORMASK_RGBA;
    if (c.blend.src_factor_rgb == _SG_BLENDFACTOR_DEFAULT) c.blend.src_factor_rgb = SG_BLENDFACTOR_ONE;
    if (c.blend.dst_factor_rgb == _SG_BLENDFACTOR_DEFAULT) c.blend.dst_factor_rgb = SG_BLENDFACTOR_ZERO;
    if (c.blend.op_rgb == _SG_BLENDOP_DEFAULT) c.blend.op_rgb = SG_BLENDOP_ADD;
    if (c.blend.src_factor_alpha == _SG_BLENDFACTOR_DEFAULT) c.blend.src_factor_alpha = SG_BLENDFACTOR_ONE;
    if (c.blend.dst_factor_alpha == _SG_BLENDFACTOR_DEFAULT) c.blend.dst_factor_alpha = SG_BLENDFACTOR_ZERO;
    if (c.blend.op_alpha == _SG_BLENDOP_DEFAULT) c.blend.op_alpha = SG_BLENDOP_ADD;
  }
  if (d.primitive_type == _SG_PRIMITIVETYPE_DEFAULT) d.primitive_type = SG_PRIMITIVETYPE_TRIANGLES;
  if (d.index_type == _SG_INDEXTYPE_DEFAULT) d.index_type = SG_INDEXTYPE_NONE;
  if (d.cull_mode == _SG_CULLMODE_DEFAULT) d.cull_mode = SG_CULLMODE_NONE;
  if (d.face_winding == _SG_FACEWINDING_DEFAULT) d.face_winding = SG_FACEWINDING_CW;
  d.sample_count = or_default(d.sample_count, default_sample_count());
  // Packed offsets and strides where the description leaves them out.
  bool explicit_offsets = false;
  for (const auto& a : d.layout.attrs) explicit_offsets |= a.offset != 0;
  int packed[SG_MAX_VERTEXBUFFER_BINDSLOTS] = {};
  for (auto& a : d.layout.attrs) {
    if (a.format == SG_VERTEXFORMAT_INVALID) continue;
    if (a.buffer_index < 0 || a.buffer_index >= SG_MAX_VERTEXBUFFER_BINDSLOTS)
      return refused<sg_pipeline>("pipeline", record.label, "names a vertex buffer slot out of range");
    if (!explicit_offsets) a.offset = packed[a.buffer_index];
    packed[a.buffer_index] += vertex_format_size(a.format);
  }
  for (int b = 0; b < SG_MAX_VERTEXBUFFER_BINDSLOTS; ++b) {
    auto& buf = d.layout.buffers[b];
    if (buf.stride == 0) buf.stride = packed[b];
    if (buf.step_func == _SG_VERTEXSTEP_DEFAULT) buf.step_func = SG_VERTEXSTEP_PER_VERTEX;
    if (buf.step_rate == 0) buf.step_rate = 1;
  }
  return {store_record(s.pipelines, std::move(record), "pipeline",
                       [&](uint32_t id, PipelineRecord& r) { return s.backend->make_pipeline(id, r, *shader); })};
}

sg_view sg_make_view(const sg_view_desc& desc) {
  if (!ensure_valid("make view")) return {0};
  GfxState& s = state();
  ViewRecord record = record_of<ViewRecord>(desc);
  int named = 0;
  if (desc.texture.image.id) { record.type = SG_VIEWTYPE_TEXTURE; record.object_id = desc.texture.image.id; ++named; }
  if (desc.storage_buffer.buffer.id) { record.type = SG_VIEWTYPE_STORAGEBUFFER; record.object_id = desc.storage_buffer.buffer.id; ++named; }
  if (desc.color_attachment.image.id) { record.type = SG_VIEWTYPE_COLORATTACHMENT; record.object_id = desc.color_attachment.image.id; ++named; }
  if (desc.resolve_attachment.image.id) { record.type = SG_VIEWTYPE_RESOLVEATTACHMENT; record.object_id = desc.resolve_attachment.image.id; ++named; }
  if (desc.depth_stencil_attachment.image.id) { record.type = SG_VIEWTYPE_DEPTHSTENCILATTACHMENT; record.object_id = desc.depth_stencil_attachment.image.id; ++named; }
  if (named != 1) return refused<sg_view>("view", record.label, "must name exactly one image or buffer");
  if (record.type == SG_VIEWTYPE_STORAGEBUFFER) {
    BufferRecord* buffer = s.buffers.lookup(record.object_id);
    if (buffer == nullptr || !buffer->desc.usage.storage_buffer)
      return refused<sg_view>("view", record.label, "needs a live storage buffer");
  } else {
    ImageRecord* image = s.images.lookup(record.object_id);
    if (image == nullptr) return refused<sg_view>("view", record.label, "names a missing image");
    bool ok = true;
    if (record.type == SG_VIEWTYPE_COLORATTACHMENT) ok = image->desc.usage.color_attachment;
    if (record.type == SG_VIEWTYPE_RESOLVEATTACHMENT) ok = image->desc.usage.resolve_attachment;
    if (record.type == SG_VIEWTYPE_DEPTHSTENCILATTACHMENT) ok = image->desc.usage.depth_stencil_attachment;
    if (!ok) return refused<sg_view>("view", record.label, "names an image not made for that attachment");
  }
  return {store_record(s.views, std::move(record), "view",
                       [&](uint32_t id, ViewRecord& r) { return s.backend->make_view(id, r); })};
}

// --- destruction -----------------------------------------------------------------------------

void sg_destroy_buffer(sg_buffer handle) {
  destroy_record(state().buffers, handle.id, "destroy buffer", &Backend::destroy_buffer);
}
void sg_destroy_image(sg_image handle) {
  destroy_record(state().images, handle.id, "destroy image", &Backend::destroy_image);
}
void sg_destroy_sampler(sg_sampler handle) {
  destroy_record(state().samplers, handle.id, "destroy sampler", &Backend::destroy_sampler);
}
void sg_destroy_shader(sg_shader handle) {
  destroy_record(state().shaders, handle.id, "destroy shader", &Backend::destroy_shader);
}
void sg_destroy_view(sg_view handle) { destroy_record(state().views, handle.id, "destroy view", &Backend::destroy_view); }

void sg_destroy_pipeline(sg_pipeline handle) {
  GfxState& s = state();
  if (!destroy_record(s.pipelines, handle.id, "destroy pipeline", &Backend::destroy_pipeline)) return;
  if (s.current_pipeline == handle.id) {
    s.current_pipeline = 0;
    s.pipeline_valid = false;
  }
}

// --- queries ---------------------------------------------------------------------------------

sg_resource_state sg_query_buffer_state(sg_buffer handle) { return resource_state(state().buffers, handle.id); }
sg_resource_state sg_query_image_state(sg_image handle) { return resource_state(state().images, handle.id); }
sg_resource_state sg_query_sampler_state(sg_sampler handle) { return resource_state(state().samplers, handle.id); }
sg_resource_state sg_query_shader_state(sg_shader handle) { return resource_state(state().shaders, handle.id); }
sg_resource_state sg_query_pipeline_state(sg_pipeline handle) { return resource_state(state().pipelines, handle.id); }
sg_resource_state sg_query_view_state(sg_view handle) { return resource_state(state().views, handle.id); }

sg_view_type sg_query_view_type(sg_view view) {
  ViewRecord* r = live_record(state().views, view.id);
  return r ? r->type : SG_VIEWTYPE_INVALID;
}

sg_image sg_query_view_image(sg_view view) {
  ViewRecord* r = live_record(state().views, view.id);
  if (r == nullptr || r->type == SG_VIEWTYPE_STORAGEBUFFER) return {0};
  return {r->object_id};
}

int sg_query_image_width(sg_image image) {
  ImageRecord* r = live_record(state().images, image.id);
  return r ? r->desc.width : 0;
}

int sg_query_image_height(sg_image image) {
  ImageRecord* r = live_record(state().images, image.id);
  return r ? r->desc.height : 0;
}

sg_pixel_format sg_query_image_pixelformat(sg_image image) {
  ImageRecord* r = live_record(state().images, image.id);
  return r ? r->desc.pixel_format : _SG_PIXELFORMAT_DEFAULT;
}

sg_gpu_memory sg_query_gpu_memory() {
  GfxState& s = state();
  sg_gpu_memory m{};
  if (!s.valid) return m;
  s.buffers.for_each([&](uint32_t, BufferRecord& r) {
    ++m.buffers;
    m.buffer_bytes += r.size;
  });
  s.images.for_each([&](uint32_t, ImageRecord& r) {
    ++m.images;
    const sg_pixelformat_info info = sg_query_pixelformat(r.desc.pixel_format);
    const uint64_t pixel = info.bytes_per_pixel > 0 ? static_cast<uint64_t>(info.bytes_per_pixel) : 1;
    const uint64_t samples = static_cast<uint64_t>(std::max(r.desc.sample_count, 1));
    uint64_t w = static_cast<uint64_t>(std::max(r.desc.width, 1)), h = static_cast<uint64_t>(std::max(r.desc.height, 1));
    for (int level = 0; level < std::max(r.desc.num_mipmaps, 1); ++level) {
      m.image_bytes += w * h * pixel * samples * static_cast<uint64_t>(std::max(r.desc.num_slices, 1));
      w = std::max<uint64_t>(w / 2, 1);
      h = std::max<uint64_t>(h / 2, 1);
    }
  });
  s.samplers.for_each([&](uint32_t, SamplerRecord&) { ++m.samplers; });
  s.shaders.for_each([&](uint32_t, ShaderRecord&) { ++m.shaders; });
  s.pipelines.for_each([&](uint32_t, PipelineRecord&) { ++m.pipelines; });
  s.views.for_each([&](uint32_t, ViewRecord&) { ++m.views; });
  return m;
}

size_t sg_query_buffer_size(sg_buffer buffer) {
  BufferRecord* r = live_record(state().buffers, buffer.id);
  return r ? r->size : 0;
}

std::string sg_query_label_buffer(sg_buffer h) { return label_of_record(state().buffers, h.id); }
std::string sg_query_label_image(sg_image h) { return label_of_record(state().images, h.id); }
std::string sg_query_label_view(sg_view h) { return label_of_record(state().views, h.id); }
std::string sg_query_label_pipeline(sg_pipeline h) { return label_of_record(state().pipelines, h.id); }

// --- updates ---------------------------------------------------------------------------------

void sg_update_buffer(sg_buffer buffer, const sg_range& data) {
  GfxState& s = state();
  BufferRecord* r = live_record_or_refuse(s.buffers, buffer.id, "update buffer");
  if (r == nullptr) return;
  if (r->desc.usage.immutable || data.size > r->size || data.ptr == nullptr) {
    log_error("update buffer '" + r->label + "': not updatable or data too large");
    return;
  }
  s.backend->update_buffer(buffer.id, *r, 0, data, false);
}

int sg_append_buffer(sg_buffer buffer, const sg_range& data) {
  GfxState& s = state();
  BufferRecord* r = live_record_or_refuse(s.buffers, buffer.id, "append buffer");
  if (r == nullptr) return 0;
  if (r->append_frame != s.frame_index) {
    r->append_frame = s.frame_index;
    r->append_pos = 0;
  }
  int offset = r->append_pos;
  if (r->desc.usage.immutable || data.ptr == nullptr || offset + data.size > r->size) {
    log_error("append buffer '" + r->label + "': not updatable or out of space");
    return offset;
  }
  s.backend->update_buffer(buffer.id, *r, static_cast<size_t>(offset), data, true);
  r->append_pos = offset + static_cast<int>((data.size + 3) & ~size_t{3});
  return offset;
}

void sg_update_image(sg_image image, const sg_image_data& data) {
  GfxState& s = state();
  ImageRecord* r = live_record_or_refuse(s.images, image.id, "update image");
  if (r == nullptr) return;
  if (r->desc.usage.immutable || data.mip_levels[0].ptr == nullptr) {
    log_error("update image '" + r->label + "': not updatable or no data");
    return;
  }
  s.backend->update_image(image.id, *r, data);
}

// --- passes ----------------------------------------------------------------------------------

void sg_begin_pass(const sg_pass& pass) {
  GfxState& s = state();
  if (!ensure_valid("begin pass")) return;
  if (s.in_pass) {
    log_error("begin pass: a pass is already open");
    return;
  }
  ResolvedPass rp;
  rp.pass = &pass;
  rp.label = label_of(pass.label);
  rp.action = pass.action;
  bool any_attachment = pass.attachments.depth_stencil.id != 0;
  for (const auto& c : pass.attachments.colors) any_attachment |= c.id != 0;
  bool ok = true;
  auto resolve = [&](sg_view view, sg_view_type expected, int* mip) -> ImageRecord* {
    ViewRecord* v = s.views.lookup(view.id);
    if (v == nullptr || v->type != expected) {
      ok = false;
      return nullptr;
    }
    if (mip) *mip = v->desc.color_attachment.mip_level;
    ImageRecord* img = s.images.lookup(v->object_id);
    if (img == nullptr) ok = false;
    return img;
  };
  if (any_attachment) {
    for (int i = 0; i < SG_MAX_COLOR_ATTACHMENTS; ++i) {
      if (pass.attachments.colors[i].id == 0) break;
      rp.colors[i] = resolve(pass.attachments.colors[i], SG_VIEWTYPE_COLORATTACHMENT, &rp.color_mips[i]);
      if (pass.attachments.resolves[i].id) {
        rp.resolves[i] = resolve(pass.attachments.resolves[i], SG_VIEWTYPE_RESOLVEATTACHMENT, nullptr);
      }
      rp.color_count = i + 1;
    }
    if (pass.attachments.depth_stencil.id) {
      rp.depth = resolve(pass.attachments.depth_stencil, SG_VIEWTYPE_DEPTHSTENCILATTACHMENT, nullptr);
    }
    if (!ok) {
      log_error("begin pass '" + rp.label + "': an attachment view or its image is missing");
      return;
    }
    ImageRecord* first = rp.color_count ? rp.colors[0] : rp.depth;
    rp.width = std::max(1, first->desc.width >> rp.color_mips[0]);
    rp.height = std::max(1, first->desc.height >> rp.color_mips[0]);
  } else {
    rp.swapchain = true;
    rp.width = std::max(1, pass.swapchain.width);
    rp.height = std::max(1, pass.swapchain.height);
    rp.color_count = 1;
  }
  // A fully zero colour action clears to mid grey; an explicit clear keeps its value.
  for (auto& c : rp.action.colors) {
    if (c.load_action == _SG_LOADACTION_DEFAULT) {
      c.load_action = SG_LOADACTION_CLEAR;
      if (c.clear_value.r == 0 && c.clear_value.g == 0 && c.clear_value.b == 0 && c.clear_value.a == 0) {
        c.clear_value = {0.5f, 0.5f, 0.5f, 1.0f};
      }
    }
    if (c.store_action == _SG_STOREACTION_DEFAULT) c.store_action = SG_STOREACTION_STORE;
  }
  if (rp.action.depth.load_action == _SG_LOADACTION_DEFAULT) {
    rp.action.depth.load_action = SG_LOADACTION_CLEAR;
    if (pass.action.depth.clear_value == 0.0f && pass.action.depth.load_action == _SG_LOADACTION_DEFAULT) {
      rp.action.depth.clear_value = 1.0f;
    }
  }
  s.in_pass = true;
  s.pipeline_valid = false;
  s.current_pipeline = 0;
  s.pass_width = rp.width;
  s.pass_height = rp.height;
  s.backend->begin_pass(rp);
}

void sg_apply_viewport(int x, int y, int width, int height, bool origin_top_left) {
  GfxState& s = state();
  if (!s.valid || !s.in_pass) return;
  if (!origin_top_left) y = s.pass_height - (y + height);
  s.backend->apply_viewport(x, y, width, height);
}

void sg_apply_scissor_rect(int x, int y, int width, int height, bool origin_top_left) {
  GfxState& s = state();
  if (!s.valid || !s.in_pass) return;
  if (!origin_top_left) y = s.pass_height - (y + height);
  s.backend->apply_scissor_rect(x, y, std::max(width, 0), std::max(height, 0));
}

void sg_apply_pipeline(sg_pipeline pipeline) {
  GfxState& s = state();
  if (!s.valid || !s.in_pass) {
    log_error("apply pipeline outside a pass");
    return;
  }
  PipelineRecord* p = s.pipelines.lookup(pipeline.id);
  ShaderRecord* shader = shader_of(p);
  if (p == nullptr || shader == nullptr) {
    log_error("apply pipeline: stale or unknown handle refused");
    s.pipeline_valid = false;
    return;
  }
  s.current_pipeline = pipeline.id;
  s.pipeline_valid = true;
  s.backend->apply_pipeline(pipeline.id, *p, *shader);
}

void sg_apply_bindings(const sg_bindings& bindings) {
  GfxState& s = state();
  if (!s.valid || !s.in_pass || !s.pipeline_valid) return;
  ResolvedBindings rb;
  rb.bindings = &bindings;
  bool ok = true;
  // Every named handle must resolve; one that does not leaves `ok` false.
  auto resolve = [&ok](auto& pool, uint32_t id) {
    auto* record = pool.lookup(id);
    ok &= record != nullptr;
    return record;
  };
  for (int i = 0; i < SG_MAX_VERTEXBUFFER_BINDSLOTS; ++i) {
    if (bindings.vertex_buffers[i].id) rb.vertex_buffers[i] = resolve(s.buffers, bindings.vertex_buffers[i].id);
  }
  if (bindings.index_buffer.id) rb.index_buffer = resolve(s.buffers, bindings.index_buffer.id);
  for (int i = 0; i < SG_MAX_VIEW_BINDSLOTS; ++i) {
    if (bindings.views[i].id == 0) continue;
    ViewRecord* v = resolve(s.views, bindings.views[i].id);
    rb.views[i] = v;
    if (v == nullptr) continue;
    if (v->type == SG_VIEWTYPE_STORAGEBUFFER) {
      rb.view_buffers[i] = resolve(s.buffers, v->object_id);
    } else {
      rb.view_images[i] = resolve(s.images, v->object_id);
    }
  }
  for (int i = 0; i < SG_MAX_SAMPLER_BINDSLOTS; ++i) {
    if (bindings.samplers[i].id) rb.samplers[i] = resolve(s.samplers, bindings.samplers[i].id);
  }
  if (!ok) {
    // Drawing with a half-bound pipeline reads freed GPU memory: skip the draws instead.
    log_error("apply bindings: a stale or unknown handle was refused; draws skipped");
    s.pipeline_valid = false;
    return;
  }
  s.backend->apply_bindings(rb);
}

void sg_apply_uniforms(int slot, const sg_range& data) {
  GfxState& s = state();
  if (!s.valid || !s.in_pass || !s.pipeline_valid) return;
  if (slot < 0 || slot >= SG_MAX_UNIFORMBLOCK_BINDSLOTS || data.ptr == nullptr) return;
  ShaderRecord* shader = shader_of(s.pipelines.lookup(s.current_pipeline));
  if (shader == nullptr) return;
  const auto& block = shader->desc.uniform_blocks[slot];
  if (block.stage == SG_SHADERSTAGE_NONE || block.size != data.size) {
    log_error("apply uniforms: slot " + std::to_string(slot) + " of shader '" + shader->label +
              "' expects " + std::to_string(block.size) + " bytes, got " + std::to_string(data.size));
    s.pipeline_valid = false;
    return;
  }
  s.backend->apply_uniforms(slot, data);
}

void sg_draw(int base_element, int num_elements, int num_instances) {
  GfxState& s = state();
  if (!s.valid || !s.in_pass || !s.pipeline_valid) return;
  if (num_elements <= 0 || num_instances <= 0) return;
  s.backend->draw(base_element, num_elements, num_instances);
}

void sg_end_pass() {
  GfxState& s = state();
  if (!s.valid || !s.in_pass) return;
  s.backend->end_pass();
  s.in_pass = false;
  s.pipeline_valid = false;
  s.current_pipeline = 0;
}

void sg_commit() {
  GfxState& s = state();
  if (!s.valid) return;
  if (s.in_pass) {
    log_error("commit inside an open pass");
    sg_end_pass();
  }
  s.backend->commit();
  ++s.frame_index;
}

uint64_t sg_frame_index() { return state().frame_index; }

void sg_push_debug_group(const char* name) {
  if (state().valid) state().backend->push_debug_group(name ? name : "");
}

void sg_pop_debug_group() {
  if (state().valid) state().backend->pop_debug_group();
}

bool sg_read_image_pixels(sg_image image, int x, int y, int width, int height, std::vector<uint8_t>& out) {
  GfxState& s = state();
  ImageRecord* r = live_record(s.images, image.id);
  if (r == nullptr || width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > r->desc.width ||
      y + height > r->desc.height) {
    return false;
  }
  return s.backend->read_pixels(*r, x, y, width, height, out);
}

// --- recording accessors ---------------------------------------------------------------------

const std::vector<sg_recorded_command>& sg_recording_commands() { return recording_log(); }
void sg_recording_clear() { recording_log().clear(); }

bool sg_recording_pipeline_desc(sg_pipeline pipeline, sg_pipeline_desc& out) {
  return recorded_desc(state().pipelines, pipeline.id, out);
}
bool sg_recording_image_desc(sg_image image, sg_image_desc& out) { return recorded_desc(state().images, image.id, out); }
bool sg_recording_shader_desc(sg_shader shader, sg_shader_desc& out) {
  return recorded_desc(state().shaders, shader.id, out);
}
bool sg_recording_sampler_desc(sg_sampler sampler, sg_sampler_desc& out) {
  return recorded_desc(state().samplers, sampler.id, out);
}
