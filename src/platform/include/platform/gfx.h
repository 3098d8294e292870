// GPU layer of the player: buffers, images, views, samplers, shaders, pipelines, passes,
// bindings, uniforms and commit. Handles are small structs indexing pools; a handle whose
// generation is stale is refused. Every description struct treats zero as "the default".
// Two backends sit behind it: OpenGL 4.5 core (with Metal's upper-left origin and 0..1 depth
// range) and a recording backend that keeps objects and a command log without any GPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/log.h"

enum {
  SG_INVALID_ID = 0,
  SG_NUM_INFLIGHT_FRAMES = 2,
  SG_MAX_COLOR_ATTACHMENTS = 4,
  SG_MAX_UNIFORMBLOCK_MEMBERS = 16,
  SG_MAX_VERTEX_ATTRIBUTES = 16,
  SG_MAX_MIPMAPS = 16,
  SG_MAX_VERTEXBUFFER_BINDSLOTS = 8,
  SG_MAX_UNIFORMBLOCK_BINDSLOTS = 8,
  SG_MAX_VIEW_BINDSLOTS = 28,
  SG_MAX_SAMPLER_BINDSLOTS = 16,
  SG_MAX_TEXTURE_SAMPLER_PAIRS = 32,
};

struct sg_buffer { uint32_t id; };
struct sg_image { uint32_t id; };
struct sg_sampler { uint32_t id; };
struct sg_shader { uint32_t id; };
struct sg_pipeline { uint32_t id; };
struct sg_view { uint32_t id; };

struct sg_range {
  const void* ptr;
  size_t size;
};
template <typename T>
sg_range sg_range_of(const T& value) {
  return sg_range{&value, sizeof(T)};
}

struct sg_color {
  float r, g, b, a;
};

enum sg_backend {
  SG_BACKEND_GLCORE = 0,
  SG_BACKEND_RECORDING,
};

enum sg_pixel_format {
  _SG_PIXELFORMAT_DEFAULT = 0,
  SG_PIXELFORMAT_NONE,
  SG_PIXELFORMAT_R8,
  SG_PIXELFORMAT_RG8,
  SG_PIXELFORMAT_RGBA8,
  SG_PIXELFORMAT_SRGB8A8,
  SG_PIXELFORMAT_BGRA8,
  SG_PIXELFORMAT_R16F,
  SG_PIXELFORMAT_RGBA16F,
  SG_PIXELFORMAT_R32F,
  SG_PIXELFORMAT_RGBA32F,
  SG_PIXELFORMAT_DEPTH,
  SG_PIXELFORMAT_DEPTH_STENCIL,
  SG_PIXELFORMAT_BC4_R,
  SG_PIXELFORMAT_BC5_RG,
  SG_PIXELFORMAT_BC7_RGBA,
  SG_PIXELFORMAT_BC7_SRGBA,
  SG_PIXELFORMAT_ETC2_RGBA8,
  SG_PIXELFORMAT_ETC2_SRGB8A8,
  SG_PIXELFORMAT_EAC_R11,
  SG_PIXELFORMAT_EAC_RG11,
  SG_PIXELFORMAT_ASTC_4x4_RGBA,
  SG_PIXELFORMAT_ASTC_4x4_SRGBA,
  _SG_PIXELFORMAT_NUM,
};

struct sg_pixelformat_info {
  bool sample;
  bool filter;
  bool render;
  bool blend;
  bool msaa;
  bool depth;
  bool compressed;
  int bytes_per_pixel;  // 0 for compressed formats
};

struct sg_limits {
  int max_image_size_2d;
  int max_vertex_attrs;
};

enum sg_resource_state {
  SG_RESOURCESTATE_INITIAL,
  SG_RESOURCESTATE_ALLOC,
  SG_RESOURCESTATE_VALID,
  SG_RESOURCESTATE_FAILED,
  SG_RESOURCESTATE_INVALID,
};

// --- buffers ---------------------------------------------------------------------------------

struct sg_buffer_usage {
  bool vertex_buffer;  // the default when no other kind is named
  bool index_buffer;
  bool storage_buffer;
  bool immutable;  // the default when neither update kind is named
  bool dynamic_update;
  bool stream_update;
};

struct sg_buffer_desc {
  size_t size;  // 0: data.size
  sg_buffer_usage usage;
  sg_range data;
  const char* label;
};

// --- images, samplers, views -----------------------------------------------------------------

enum sg_image_type {
  _SG_IMAGETYPE_DEFAULT = 0,
  SG_IMAGETYPE_2D,
  SG_IMAGETYPE_ARRAY,
};

struct sg_image_usage {
  bool storage_image;
  bool color_attachment;
  bool resolve_attachment;
  bool depth_stencil_attachment;
  bool immutable;
  bool dynamic_update;
  bool stream_update;
};

struct sg_image_data {
  sg_range mip_levels[SG_MAX_MIPMAPS];
};

struct sg_image_desc {
  sg_image_type type;
  sg_image_usage usage;
  int width;
  int height;
  int num_slices;   // 0: 1
  int num_mipmaps;  // 0: 1
  sg_pixel_format pixel_format;  // default: RGBA8, or the environment's depth format for depth targets
  int sample_count;              // 0: 1
  sg_image_data data;
  const char* label;
};

enum sg_filter {
  _SG_FILTER_DEFAULT = 0,
  SG_FILTER_NEAREST,
  SG_FILTER_LINEAR,
};

enum sg_wrap {
  _SG_WRAP_DEFAULT = 0,
  SG_WRAP_REPEAT,
  SG_WRAP_CLAMP_TO_EDGE,
  SG_WRAP_MIRRORED_REPEAT,
};

enum sg_compare_func {
  _SG_COMPAREFUNC_DEFAULT = 0,
  SG_COMPAREFUNC_NEVER,
  SG_COMPAREFUNC_LESS,
  SG_COMPAREFUNC_EQUAL,
  SG_COMPAREFUNC_LESS_EQUAL,
  SG_COMPAREFUNC_GREATER,
  SG_COMPAREFUNC_NOT_EQUAL,
  SG_COMPAREFUNC_GREATER_EQUAL,
  SG_COMPAREFUNC_ALWAYS,
};

struct sg_sampler_desc {
  sg_filter min_filter;     // default nearest
  sg_filter mag_filter;     // default nearest
  sg_filter mipmap_filter;  // default nearest
  sg_wrap wrap_u;           // default repeat
  sg_wrap wrap_v;
  float min_lod;
  float max_lod;  // 0: no limit
  sg_compare_func compare;  // default: no comparison
  uint32_t max_anisotropy;  // 0: 1
  const char* label;
};

struct sg_texture_view_range {
  int base;
  int count;  // 0: every level from base on
};

struct sg_texture_view_desc {
  sg_image image;
  sg_texture_view_range mip_levels;
  sg_texture_view_range slices;
};

struct sg_buffer_view_desc {
  sg_buffer buffer;
  int offset;
};

struct sg_image_view_desc {
  sg_image image;
  int mip_level;
  int slice;
};

// Exactly one member names an object: the view is a texture view, a storage-buffer view or an
// attachment view of that kind.
struct sg_view_desc {
  sg_texture_view_desc texture;
  sg_buffer_view_desc storage_buffer;
  sg_image_view_desc color_attachment;
  sg_image_view_desc resolve_attachment;
  sg_image_view_desc depth_stencil_attachment;
  const char* label;
};

enum sg_view_type {
  SG_VIEWTYPE_INVALID = 0,
  SG_VIEWTYPE_TEXTURE,
  SG_VIEWTYPE_STORAGEBUFFER,
  SG_VIEWTYPE_COLORATTACHMENT,
  SG_VIEWTYPE_RESOLVEATTACHMENT,
  SG_VIEWTYPE_DEPTHSTENCILATTACHMENT,
};

// --- shaders ---------------------------------------------------------------------------------

enum sg_shader_stage {
  SG_SHADERSTAGE_NONE = 0,
  SG_SHADERSTAGE_VERTEX,
  SG_SHADERSTAGE_FRAGMENT,
};

struct sg_shader_function {
  const char* source;  // GLSL 4.50 text
  const char* entry;   // the name the renderer gives the function; GLSL always enters at main
};

enum sg_shader_attr_base_type {
  SG_SHADERATTRBASETYPE_UNDEFINED = 0,
  SG_SHADERATTRBASETYPE_FLOAT,
  SG_SHADERATTRBASETYPE_SINT,
  SG_SHADERATTRBASETYPE_UINT,
};

struct sg_shader_vertex_attr {
  sg_shader_attr_base_type base_type;
  const char* glsl_name;
  const char* hlsl_sem_name;
  uint8_t hlsl_sem_index;
};

enum sg_uniform_layout {
  _SG_UNIFORMLAYOUT_DEFAULT = 0,
  SG_UNIFORMLAYOUT_NATIVE,
  SG_UNIFORMLAYOUT_STD140,
};

struct sg_shader_uniform_block {
  sg_shader_stage stage;  // NONE: slot unused
  uint32_t size;
  uint8_t msl_buffer_n;
  sg_uniform_layout layout;
};

enum sg_image_sample_type {
  _SG_IMAGESAMPLETYPE_DEFAULT = 0,
  SG_IMAGESAMPLETYPE_FLOAT,
  SG_IMAGESAMPLETYPE_DEPTH,
  SG_IMAGESAMPLETYPE_SINT,
  SG_IMAGESAMPLETYPE_UINT,
  SG_IMAGESAMPLETYPE_UNFILTERABLE_FLOAT,
};

enum sg_sampler_type {
  _SG_SAMPLERTYPE_DEFAULT = 0,
  SG_SAMPLERTYPE_FILTERING,
  SG_SAMPLERTYPE_NONFILTERING,
  SG_SAMPLERTYPE_COMPARISON,
};

struct sg_shader_texture_view {
  sg_shader_stage stage;
  sg_image_type image_type;
  sg_image_sample_type sample_type;
  bool multisampled;
  uint8_t msl_texture_n;
};

struct sg_shader_storage_buffer_view {
  sg_shader_stage stage;
  bool readonly;
  uint8_t msl_buffer_n;
};

// A view slot holds a texture or a storage buffer. In GLSL the slot number is the binding.
struct sg_shader_view {
  sg_shader_texture_view texture;
  sg_shader_storage_buffer_view storage_buffer;
};

struct sg_shader_sampler {
  sg_shader_stage stage;
  sg_sampler_type sampler_type;
  uint8_t msl_sampler_n;
};

struct sg_shader_texture_sampler_pair {
  sg_shader_stage stage;
  uint8_t view_slot;
  uint8_t sampler_slot;
  const char* glsl_name;
};

struct sg_shader_desc {
  sg_shader_function vertex_func;
  sg_shader_function fragment_func;
  sg_shader_vertex_attr attrs[SG_MAX_VERTEX_ATTRIBUTES];
  sg_shader_uniform_block uniform_blocks[SG_MAX_UNIFORMBLOCK_BINDSLOTS];
  sg_shader_view views[SG_MAX_VIEW_BINDSLOTS];
  sg_shader_sampler samplers[SG_MAX_SAMPLER_BINDSLOTS];
  sg_shader_texture_sampler_pair texture_sampler_pairs[SG_MAX_TEXTURE_SAMPLER_PAIRS];
  const char* label;
};

// --- pipelines -------------------------------------------------------------------------------

enum sg_vertex_format {
  SG_VERTEXFORMAT_INVALID = 0,
  SG_VERTEXFORMAT_FLOAT,
  SG_VERTEXFORMAT_FLOAT2,
  SG_VERTEXFORMAT_FLOAT3,
  SG_VERTEXFORMAT_FLOAT4,
  SG_VERTEXFORMAT_INT,
  SG_VERTEXFORMAT_INT4,
  SG_VERTEXFORMAT_UINT,
  SG_VERTEXFORMAT_UINT4,
  SG_VERTEXFORMAT_BYTE4,
  SG_VERTEXFORMAT_BYTE4N,
  SG_VERTEXFORMAT_UBYTE4,
  SG_VERTEXFORMAT_UBYTE4N,
  SG_VERTEXFORMAT_SHORT2,
  SG_VERTEXFORMAT_SHORT2N,
  SG_VERTEXFORMAT_USHORT2N,
  SG_VERTEXFORMAT_SHORT4,
  SG_VERTEXFORMAT_SHORT4N,
  SG_VERTEXFORMAT_USHORT4,
  SG_VERTEXFORMAT_USHORT4N,
  SG_VERTEXFORMAT_HALF2,
  SG_VERTEXFORMAT_HALF4,
};

enum sg_vertex_step {
  _SG_VERTEXSTEP_DEFAULT = 0,
  SG_VERTEXSTEP_PER_VERTEX,
  SG_VERTEXSTEP_PER_INSTANCE,
};

struct sg_vertex_buffer_layout_state {
  int stride;  // 0: the packed size of the attributes using this buffer
  sg_vertex_step step_func;
  int step_rate;
};

struct sg_vertex_attr_state {
  int buffer_index;
  int offset;  // 0 for every attribute of a buffer: packed offsets
  sg_vertex_format format;  // INVALID: attribute unused
};

struct sg_vertex_layout_state {
  sg_vertex_buffer_layout_state buffers[SG_MAX_VERTEXBUFFER_BINDSLOTS];
  sg_vertex_attr_state attrs[SG_MAX_VERTEX_ATTRIBUTES];
};

struct sg_depth_state {
  sg_pixel_format pixel_format;  // default: the environment's depth format; NONE: no depth
  sg_compare_func compare;       // default always
  bool write_enabled;
  float bias;
  float bias_slope_scale;
  float bias_clamp;
};

enum sg_blend_factor {
  _SG_BLENDFACTOR_DEFAULT = 0,
  SG_BLENDFACTOR_ZERO,
  SG_BLENDFACTOR_ONE,
  SG_BLENDFACTOR_SRC_COLOR,
  SG_BLENDFACTOR_ONE_MINUS_SRC_COLOR,
  SG_BLENDFACTOR_SRC_ALPHA,
  SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA,
  SG_BLENDFACTOR_DST_COLOR,
  SG_BLENDFACTOR_ONE_MINUS_DST_COLOR,
  SG_BLENDFACTOR_DST_ALPHA,
  SG_BLENDFACTOR_ONE_MINUS_DST_ALPHA,
};

enum sg_blend_op {
  _SG_BLENDOP_DEFAULT = 0,
  SG_BLENDOP_ADD,
  SG_BLENDOP_SUBTRACT,
  SG_BLENDOP_REVERSE_SUBTRACT,
};

struct sg_blend_state {
  bool enabled;
  sg_blend_factor src_factor_rgb;  // default one
  sg_blend_factor dst_factor_rgb;  // default zero
  sg_blend_op op_rgb;
  sg_blend_factor src_factor_alpha;
  sg_blend_factor dst_factor_alpha;
  sg_blend_op op_alpha;
};

enum sg_color_mask {
  _SG_COLORMASK_DEFAULT = 0,  // RGBA
  SG_COLORMASK_NONE = 0x10,
  SG_COLORMASK_R = 1,
  SG_COLORMASK_G = 2,
  SG_COLORMASK_B = 4,
  SG_COLORMASK_A = 8,
  SG_COLORMASK_RGB = 7,
  SG_COLORMASK_RGBA = 0xF,
};

struct sg_color_target_state {
  sg_pixel_format pixel_format;  // default: the environment's colour format
  sg_color_mask write_mask;
  sg_blend_state blend;
};

enum sg_primitive_type {
  _SG_PRIMITIVETYPE_DEFAULT = 0,  // triangles
  SG_PRIMITIVETYPE_POINTS,
  SG_PRIMITIVETYPE_LINES,
  SG_PRIMITIVETYPE_LINE_STRIP,
  SG_PRIMITIVETYPE_TRIANGLES,
  SG_PRIMITIVETYPE_TRIANGLE_STRIP,
};

enum sg_index_type {
  _SG_INDEXTYPE_DEFAULT = 0,  // none
  SG_INDEXTYPE_NONE,
  SG_INDEXTYPE_UINT16,
  SG_INDEXTYPE_UINT32,
};

enum sg_cull_mode {
  _SG_CULLMODE_DEFAULT = 0,  // none
  SG_CULLMODE_NONE,
  SG_CULLMODE_FRONT,
  SG_CULLMODE_BACK,
};

enum sg_face_winding {
  _SG_FACEWINDING_DEFAULT = 0,  // clockwise
  SG_FACEWINDING_CCW,
  SG_FACEWINDING_CW,
};

struct sg_pipeline_desc {
  sg_shader shader;
  sg_vertex_layout_state layout;
  sg_depth_state depth;
  int color_count;  // 0: 1
  sg_color_target_state colors[SG_MAX_COLOR_ATTACHMENTS];
  sg_primitive_type primitive_type;
  sg_index_type index_type;
  sg_cull_mode cull_mode;
  sg_face_winding face_winding;
  int sample_count;  // 0: the environment's sample count
  sg_color blend_color;
  const char* label;
};

// --- passes and bindings ---------------------------------------------------------------------

enum sg_load_action {
  _SG_LOADACTION_DEFAULT = 0,  // clear
  SG_LOADACTION_CLEAR,
  SG_LOADACTION_LOAD,
  SG_LOADACTION_DONTCARE,
};

enum sg_store_action {
  _SG_STOREACTION_DEFAULT = 0,
  SG_STOREACTION_STORE,
  SG_STOREACTION_DONTCARE,
};

struct sg_color_attachment_action {
  sg_load_action load_action;
  sg_store_action store_action;
  sg_color clear_value;  // default (0.5, 0.5, 0.5, 1) only when the whole action is zero
};

struct sg_depth_attachment_action {
  sg_load_action load_action;
  sg_store_action store_action;
  float clear_value;  // used as given; 0 means 0
};

struct sg_pass_action {
  sg_color_attachment_action colors[SG_MAX_COLOR_ATTACHMENTS];
  sg_depth_attachment_action depth;
};

struct sg_attachments {
  sg_view colors[SG_MAX_COLOR_ATTACHMENTS];
  sg_view resolves[SG_MAX_COLOR_ATTACHMENTS];
  sg_view depth_stencil;
};

struct sg_environment_defaults {
  sg_pixel_format color_format;  // default RGBA8 (BGRA8 is accepted and stored as such)
  sg_pixel_format depth_format;  // default DEPTH_STENCIL
  int sample_count;              // default 1
};

struct sg_gl_environment {
  bool ray_tracing;  // always false on this platform; kept so callers can ask
};

struct sg_environment {
  sg_environment_defaults defaults;
  sg_gl_environment gl;
};

struct sg_gl_swapchain {
  uint32_t framebuffer;  // the GL framebuffer object that stands for the drawable
};

struct sg_swapchain {
  int width;
  int height;
  int sample_count;
  sg_pixel_format color_format;
  sg_pixel_format depth_format;
  sg_gl_swapchain gl;
};

struct sg_pass {
  sg_pass_action action;
  sg_attachments attachments;
  sg_swapchain swapchain;  // used when no attachment is named
  const char* label;
};

struct sg_bindings {
  sg_buffer vertex_buffers[SG_MAX_VERTEXBUFFER_BINDSLOTS];
  int vertex_buffer_offsets[SG_MAX_VERTEXBUFFER_BINDSLOTS];
  sg_buffer index_buffer;
  int index_buffer_offset;
  sg_view views[SG_MAX_VIEW_BINDSLOTS];
  sg_sampler samplers[SG_MAX_SAMPLER_BINDSLOTS];
};

// --- set-up ----------------------------------------------------------------------------------

struct sg_logger {
  slog_func_t func;
  void* user_data;
};

// The recording backend reports these capabilities when `use_pixel_formats` is set (otherwise
// every format is fully supported), so tests can fake a device.
struct sg_recording_desc {
  bool use_pixel_formats;
  sg_pixelformat_info pixel_formats[_SG_PIXELFORMAT_NUM];
  int max_image_size_2d;  // 0: 16384
};

struct sg_desc {
  int buffer_pool_size;    // 0: 128
  int image_pool_size;     // 0: 128
  int sampler_pool_size;   // 0: 64
  int shader_pool_size;    // 0: 32
  int pipeline_pool_size;  // 0: 64
  int view_pool_size;      // 0: 256
  int uniform_buffer_size; // 0: 4 MiB
  sg_environment environment;
  sg_logger logger;
  sg_backend backend;  // GL needs a current OpenGL 4.5 core context
  sg_recording_desc recording;
};

void sg_setup(const sg_desc& desc);
void sg_shutdown();
bool sg_isvalid();
sg_backend sg_query_backend();
sg_pixelformat_info sg_query_pixelformat(sg_pixel_format format);
sg_limits sg_query_limits();
sg_environment sg_query_environment();

// Creation returns the handle, or id 0 when the object could not be made (the reason is logged).
sg_buffer sg_make_buffer(const sg_buffer_desc& desc);
sg_image sg_make_image(const sg_image_desc& desc);
sg_sampler sg_make_sampler(const sg_sampler_desc& desc);
sg_shader sg_make_shader(const sg_shader_desc& desc);
sg_pipeline sg_make_pipeline(const sg_pipeline_desc& desc);
sg_view sg_make_view(const sg_view_desc& desc);

// Destroying id 0 does nothing; a stale handle is refused with a log line.
void sg_destroy_buffer(sg_buffer buffer);
void sg_destroy_image(sg_image image);
void sg_destroy_sampler(sg_sampler sampler);
void sg_destroy_shader(sg_shader shader);
void sg_destroy_pipeline(sg_pipeline pipeline);
void sg_destroy_view(sg_view view);

sg_resource_state sg_query_buffer_state(sg_buffer buffer);
sg_resource_state sg_query_image_state(sg_image image);
sg_resource_state sg_query_sampler_state(sg_sampler sampler);
sg_resource_state sg_query_shader_state(sg_shader shader);
sg_resource_state sg_query_pipeline_state(sg_pipeline pipeline);
sg_resource_state sg_query_view_state(sg_view view);
sg_view_type sg_query_view_type(sg_view view);
sg_image sg_query_view_image(sg_view view);
int sg_query_image_width(sg_image image);
int sg_query_image_height(sg_image image);
sg_pixel_format sg_query_image_pixelformat(sg_image image);
size_t sg_query_buffer_size(sg_buffer buffer);
std::string sg_query_label_buffer(sg_buffer buffer);
std::string sg_query_label_image(sg_image image);
std::string sg_query_label_view(sg_view view);
std::string sg_query_label_pipeline(sg_pipeline pipeline);

void sg_update_buffer(sg_buffer buffer, const sg_range& data);
int sg_append_buffer(sg_buffer buffer, const sg_range& data);  // returns the byte offset
void sg_update_image(sg_image image, const sg_image_data& data);

void sg_begin_pass(const sg_pass& pass);
void sg_apply_viewport(int x, int y, int width, int height, bool origin_top_left);
void sg_apply_scissor_rect(int x, int y, int width, int height, bool origin_top_left);
void sg_apply_pipeline(sg_pipeline pipeline);
void sg_apply_bindings(const sg_bindings& bindings);
void sg_apply_uniforms(int slot, const sg_range& data);
void sg_draw(int base_element, int num_elements, int num_instances);
void sg_end_pass();
void sg_commit();
void sg_push_debug_group(const char* name);
void sg_pop_debug_group();
uint64_t sg_frame_index();  // commits so far

// What the live objects hold: counts of each kind and the bytes of buffers and images (images
// counted at their pixel size over every mip level and sample; compressed formats at 1 byte
// a pixel). For checking that a long run does not grow.
struct sg_gpu_memory {
  int buffers, images, samplers, shaders, pipelines, views;
  uint64_t buffer_bytes;
  uint64_t image_bytes;
};
sg_gpu_memory sg_query_gpu_memory();
// Copies the pixels of a rectangle of a colour image (top-left origin, rows top to bottom) as
// tightly packed RGBA8 (RGBA8, SRGB8A8, BGRA8 images) or RGBA32F (float images). Returns false
// when the image cannot be read. Blocks until the GPU has finished.
bool sg_read_image_pixels(sg_image image, int x, int y, int width, int height, std::vector<uint8_t>& out);

// Recording backend: the object and command log.
enum sg_recorded_kind {
  SG_RECORD_MAKE_BUFFER, SG_RECORD_MAKE_IMAGE, SG_RECORD_MAKE_SAMPLER, SG_RECORD_MAKE_SHADER,
  SG_RECORD_MAKE_PIPELINE, SG_RECORD_MAKE_VIEW,
  SG_RECORD_DESTROY_BUFFER, SG_RECORD_DESTROY_IMAGE, SG_RECORD_DESTROY_SAMPLER,
  SG_RECORD_DESTROY_SHADER, SG_RECORD_DESTROY_PIPELINE, SG_RECORD_DESTROY_VIEW,
  SG_RECORD_UPDATE_BUFFER, SG_RECORD_APPEND_BUFFER, SG_RECORD_UPDATE_IMAGE,
  SG_RECORD_BEGIN_PASS, SG_RECORD_APPLY_VIEWPORT, SG_RECORD_APPLY_SCISSOR, SG_RECORD_APPLY_PIPELINE,
  SG_RECORD_APPLY_BINDINGS, SG_RECORD_APPLY_UNIFORMS, SG_RECORD_DRAW, SG_RECORD_END_PASS,
  SG_RECORD_COMMIT, SG_RECORD_PUSH_DEBUG_GROUP, SG_RECORD_POP_DEBUG_GROUP, SG_RECORD_SHUTDOWN,
};

struct sg_recorded_command {
  sg_recorded_kind kind;
  uint32_t id;        // the object concerned, 0 when none
  std::string label;  // the object's or pass's label, or the debug group name
  int values[4];      // draw: base, count, instances; uniforms: slot, size; viewport/scissor: rect
};

const std::vector<sg_recorded_command>& sg_recording_commands();
void sg_recording_clear();
// The description a recorded pipeline, image or shader was made with (labels point into the
// recording and stay valid until the object is destroyed or the layer shuts down).
bool sg_recording_pipeline_desc(sg_pipeline pipeline, sg_pipeline_desc& out);
bool sg_recording_image_desc(sg_image image, sg_image_desc& out);
bool sg_recording_shader_desc(sg_shader shader, sg_shader_desc& out);
bool sg_recording_sampler_desc(sg_sampler sampler, sg_sampler_desc& out);
