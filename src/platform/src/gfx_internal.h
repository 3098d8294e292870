// Pools, resource records and the backend interface behind gfx.h.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/gfx.h"

namespace platform_gfx {

// A fixed-size pool. A handle id packs the slot index (low 16 bits, plus one so that 0 is never
// a valid id) and the slot's generation (high 16 bits); a released slot bumps its generation so
// that every older handle to it is refused.
template <typename Record>
class Pool {
 public:
  // Drops every record and rebuilds the pool; a size of zero or less still gives one slot. The
  // slots are resized only here, so a pointer from lookup keeps its address until the next reset.
  void reset(int size) {
    slots_.clear();
    slots_.resize(static_cast<size_t>(size > 0 ? size : 1));
    free_.clear();
    // Pushed from high to low because allocate pops from the back, so slot 0 is handed out first.
    for (int i = static_cast<int>(slots_.size()) - 1; i >= 0; --i) free_.push_back(static_cast<uint32_t>(i));
  }
  // Returns 0 when the pool is full. The first id after a reset is 0x00010001: generation 1 above
  // index 0 plus one. Once that slot is released and reused, it yields 0x00020001.
  uint32_t allocate() {
    if (free_.empty()) return 0;
    uint32_t index = free_.back();
    free_.pop_back();
    Slot& slot = slots_[index];
    slot.used = true;
    slot.record = Record{};
    return ((slot.generation & 0xFFFFu) << 16) | (index + 1);
  }
  // Null for id 0, an index out of range, a free slot or a generation that no longer matches, so
  // callers can pass an old handle and test the result.
  Record* lookup(uint32_t id) {
    if (id == 0) return nullptr;
    uint32_t index = (id & 0xFFFFu) - 1;
    if (index >= slots_.size()) return nullptr;
    Slot& slot = slots_[index];
    if (!slot.used || (slot.generation & 0xFFFFu) != (id >> 16)) return nullptr;
    return &slot.record;
  }
  // A stale or repeated release does nothing, which keeps an index from entering the free list
  // twice. Resetting the record also frees what it owns, such as its strings.
  void release(uint32_t id) {
    if (lookup(id) == nullptr) return;
    uint32_t index = (id & 0xFFFFu) - 1;
    Slot& slot = slots_[index];
    slot.used = false;
    slot.record = Record{};
    slot.generation = (slot.generation + 1) & 0xFFFFu;
    free_.push_back(index);
  }
  // Rebuilds each live id as allocate packed it. The callback may release the slot it is given,
  // since the loop does not touch that slot again.
  template <typename F>
  void for_each(F&& f) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].used) f(((slots_[i].generation & 0xFFFFu) << 16) | static_cast<uint32_t>(i + 1), slots_[i].record);
    }
  }

 private:
  struct Slot {
    uint32_t generation = 1;
    bool used = false;
    Record record{};
  };
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
};

struct BufferRecord {
  std::string label;
  sg_buffer_desc desc{};
  size_t size = 0;
  // These two fields are append bookkeeping that the GL backend neither reads nor writes; it
  // receives the final byte offset in update_buffer.
  int append_pos = 0;
  uint64_t append_frame = 0;
  uint32_t gl = 0;
};

struct ImageRecord {
  std::string label;
  sg_image_desc desc{};  // data ranges cleared
  uint32_t gl = 0;
};

struct SamplerRecord {
  std::string label;
  sg_sampler_desc desc{};
  uint32_t gl = 0;
};

struct ShaderRecord {
  std::string label;
  sg_shader_desc desc{};  // text pointers point into `strings`
  // A deque, because adding at its ends leaves existing strings in place and the pointers in desc
  // stay valid. A copied record would still point into the strings of its source.
  std::deque<std::string> strings;
  uint32_t gl_program = 0;
};

struct PipelineRecord {
  std::string label;
  sg_pipeline_desc desc{};  // defaults resolved
  uint32_t gl_vao = 0;
};

struct ViewRecord {
  std::string label;
  sg_view_desc desc{};
  sg_view_type type = SG_VIEWTYPE_INVALID;
  uint32_t object_id = 0;  // the image or buffer it views
};

// A pass with its attachment views already resolved to images.
struct ResolvedPass {
  const sg_pass* pass = nullptr;
  std::string label;
  bool swapchain = false;
  int width = 0;
  int height = 0;
  ImageRecord* colors[SG_MAX_COLOR_ATTACHMENTS] = {};
  int color_mips[SG_MAX_COLOR_ATTACHMENTS] = {};
  ImageRecord* resolves[SG_MAX_COLOR_ATTACHMENTS] = {};
  ImageRecord* depth = nullptr;
  int color_count = 0;
  sg_pass_action action{};
};

// Arrays are indexed by bind slot and null marks an empty slot. Where view_buffers is set, the
// same entry of views must be set too, as the GL backend takes the offset from it.
struct ResolvedBindings {
  const sg_bindings* bindings = nullptr;
  BufferRecord* vertex_buffers[SG_MAX_VERTEXBUFFER_BINDSLOTS] = {};
  BufferRecord* index_buffer = nullptr;
  ViewRecord* views[SG_MAX_VIEW_BINDSLOTS] = {};
  ImageRecord* view_images[SG_MAX_VIEW_BINDSLOTS] = {};
  BufferRecord* view_buffers[SG_MAX_VIEW_BINDSLOTS] = {};
  SamplerRecord* samplers[SG_MAX_SAMPLER_BINDSLOTS] = {};
};

// The make functions return false on failure. Within a pass the order is begin_pass,
// apply_pipeline, apply_bindings and apply_uniforms, draw, end_pass; commit closes the frame.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual sg_pixelformat_info pixelformat(sg_pixel_format format) = 0;
  virtual sg_limits limits() = 0;

  virtual bool make_buffer(uint32_t id, BufferRecord& buffer, const sg_range& data) = 0;
  virtual bool make_image(uint32_t id, ImageRecord& image, const sg_image_data& data) = 0;
  virtual bool make_sampler(uint32_t id, SamplerRecord& sampler) = 0;
  virtual bool make_shader(uint32_t id, ShaderRecord& shader) = 0;
  virtual bool make_pipeline(uint32_t id, PipelineRecord& pipeline, ShaderRecord& shader) = 0;
  virtual bool make_view(uint32_t id, ViewRecord& view) = 0;

  virtual void destroy_buffer(uint32_t id, BufferRecord& buffer) = 0;
  virtual void destroy_image(uint32_t id, ImageRecord& image) = 0;
  virtual void destroy_sampler(uint32_t id, SamplerRecord& sampler) = 0;
  virtual void destroy_shader(uint32_t id, ShaderRecord& shader) = 0;
  virtual void destroy_pipeline(uint32_t id, PipelineRecord& pipeline) = 0;
  virtual void destroy_view(uint32_t id, ViewRecord& view) = 0;

  // The offset is in bytes and already final, for appends as well.
  virtual void update_buffer(uint32_t id, BufferRecord& buffer, size_t offset, const sg_range& data, bool append) = 0;
  virtual void update_image(uint32_t id, ImageRecord& image, const sg_image_data& data) = 0;

  virtual void begin_pass(const ResolvedPass& pass) = 0;
  virtual void apply_viewport(int x, int y, int width, int height) = 0;  // top-left origin
  virtual void apply_scissor_rect(int x, int y, int width, int height) = 0;
  virtual void apply_pipeline(uint32_t id, PipelineRecord& pipeline, ShaderRecord& shader) = 0;
  virtual void apply_bindings(const ResolvedBindings& bindings) = 0;
  virtual void apply_uniforms(int slot, const sg_range& data) = 0;
  virtual void draw(int base_element, int num_elements, int num_instances) = 0;
  virtual void end_pass() = 0;
  virtual void commit() = 0;
  virtual void push_debug_group(const char* name) = 0;
  virtual void pop_debug_group() = 0;
  virtual bool read_pixels(ImageRecord& image, int x, int y, int width, int height, std::vector<uint8_t>& out) = 0;
  virtual void shutdown() = 0;
};

// Returns null when the context is too old, so the result must be tested.
std::unique_ptr<Backend> make_gl_backend(const sg_desc& desc, slog_func_t log, void* log_user_data);
std::unique_ptr<Backend> make_recording_backend(const sg_desc& desc);

// The recording backend's log, reachable through gfx.h.
std::vector<sg_recorded_command>& recording_log();

int vertex_format_size(sg_vertex_format format);
bool is_depth_format(sg_pixel_format format);
bool is_compressed_format(sg_pixel_format format);

}  // namespace platform_gfx
