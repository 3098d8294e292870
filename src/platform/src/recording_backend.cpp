// A backend without a GPU: it keeps every object the front made and logs every command, so
// unit tests can check passes, draws, labels and the order of destruction.
#include <array>
#include <cstring>

#include "gfx_internal.h"

namespace platform_gfx {

// The log is a function-local static, not a member of the backend, so a test can still read the
// destroy and shutdown entries after the backend itself is gone.
std::vector<sg_recorded_command>& recording_log() {
  static std::vector<sg_recorded_command> log;
  return log;
}

namespace {

// Every make_ call succeeds here, so an object refused in a test was refused by the front.
// Commands that belong to no object are logged with id 0.
class RecordingBackend final : public Backend {
 public:
  explicit RecordingBackend(const sg_desc& desc) : desc_(desc.recording) {}

  sg_pixelformat_info pixelformat(sg_pixel_format format) override {
    // The faked table replaces the rules below as a whole: an entry left at zero reports a format
    // that can do nothing.
    if (desc_.use_pixel_formats) return desc_.pixel_formats[format];
    sg_pixelformat_info info{};
    info.sample = true;
    info.compressed = is_compressed_format(format);
    // Depth formats can be rendered to but neither filtered nor blended. Compressed formats are
    // the reverse: sampled and filtered, but with render false, and therefore blend and msaa false
    // too.
    info.filter = !is_depth_format(format);
    info.render = !info.compressed;
    info.blend = info.render && !is_depth_format(format);
    info.msaa = info.render;
    info.depth = is_depth_format(format);
    return info;
  }

  sg_limits limits() override {
    sg_limits l{};
    // Zero in the description means "not faked" and gives 16384.
    l.max_image_size_2d = desc_.max_image_size_2d ? desc_.max_image_size_2d : 16384;
    l.max_vertex_attrs = SG_MAX_VERTEX_ATTRIBUTES;
    return l;
  }

  bool make_buffer(uint32_t id, BufferRecord& r, const sg_range&) override { return log(SG_RECORD_MAKE_BUFFER, id, r.label); }
  bool make_image(uint32_t id, ImageRecord& r, const sg_image_data&) override { return log(SG_RECORD_MAKE_IMAGE, id, r.label); }
  bool make_sampler(uint32_t id, SamplerRecord& r) override { return log(SG_RECORD_MAKE_SAMPLER, id, r.label); }
  bool make_shader(uint32_t id, ShaderRecord& r) override { return log(SG_RECORD_MAKE_SHADER, id, r.label); }
  bool make_pipeline(uint32_t id, PipelineRecord& r, ShaderRecord&) override { return log(SG_RECORD_MAKE_PIPELINE, id, r.label); }
  bool make_view(uint32_t id, ViewRecord& r) override { return log(SG_RECORD_MAKE_VIEW, id, r.label); }

  void destroy_buffer(uint32_t id, BufferRecord& r) override { log(SG_RECORD_DESTROY_BUFFER, id, r.label); }
  void destroy_image(uint32_t id, ImageRecord& r) override { log(SG_RECORD_DESTROY_IMAGE, id, r.label); }
  void destroy_sampler(uint32_t id, SamplerRecord& r) override { log(SG_RECORD_DESTROY_SAMPLER, id, r.label); }
  void destroy_shader(uint32_t id, ShaderRecord& r) override { log(SG_RECORD_DESTROY_SHADER, id, r.label); }
  void destroy_pipeline(uint32_t id, PipelineRecord& r) override { log(SG_RECORD_DESTROY_PIPELINE, id, r.label); }
  void destroy_view(uint32_t id, ViewRecord& r) override { log(SG_RECORD_DESTROY_VIEW, id, r.label); }

  void update_buffer(uint32_t id, BufferRecord& r, size_t offset, const sg_range& data, bool append) override {
    // The values are the byte offset and the byte size; the data itself is not kept.
    log(append ? SG_RECORD_APPEND_BUFFER : SG_RECORD_UPDATE_BUFFER, id, r.label,
        {static_cast<int>(offset), static_cast<int>(data.size), 0, 0});
  }
  void update_image(uint32_t id, ImageRecord& r, const sg_image_data&) override { log(SG_RECORD_UPDATE_IMAGE, id, r.label); }

  void begin_pass(const ResolvedPass& pass) override {
    // The values are width, height, 1 for a swapchain pass or 0 for an off-screen one, and the
    // number of colour attachments.
    log(SG_RECORD_BEGIN_PASS, 0, pass.label, {pass.width, pass.height, pass.swapchain ? 1 : 0, pass.color_count});
  }
  void apply_viewport(int x, int y, int w, int h) override { log(SG_RECORD_APPLY_VIEWPORT, 0, {}, {x, y, w, h}); }
  void apply_scissor_rect(int x, int y, int w, int h) override { log(SG_RECORD_APPLY_SCISSOR, 0, {}, {x, y, w, h}); }
  void apply_pipeline(uint32_t id, PipelineRecord& r, ShaderRecord&) override { log(SG_RECORD_APPLY_PIPELINE, id, r.label); }
  void apply_bindings(const ResolvedBindings&) override { log(SG_RECORD_APPLY_BINDINGS, 0, {}); }
  void apply_uniforms(int slot, const sg_range& data) override {
    // Only the slot and the byte count are logged, so tests can check that a block was applied but
    // not what was in it.
    log(SG_RECORD_APPLY_UNIFORMS, 0, {}, {slot, static_cast<int>(data.size), 0, 0});
  }
  void draw(int base, int count, int instances) override { log(SG_RECORD_DRAW, 0, {}, {base, count, instances, 0}); }
  void end_pass() override { log(SG_RECORD_END_PASS, 0, {}); }
  void commit() override { log(SG_RECORD_COMMIT, 0, {}); }
  // The name becomes a std::string and is stored as the label, so it must not be null.
  void push_debug_group(const char* name) override { log(SG_RECORD_PUSH_DEBUG_GROUP, 0, name); }
  void pop_debug_group() override { log(SG_RECORD_POP_DEBUG_GROUP, 0, {}); }
  // Nothing is ever drawn, so there are no pixels to give: the call reports failure and leaves the
  // output vector as it was.
  bool read_pixels(ImageRecord&, int, int, int, int, std::vector<uint8_t>&) override { return false; }
  void shutdown() override { log(SG_RECORD_SHUTDOWN, 0, {}); }

 private:
  // Returns true so that the make_ methods can log and report success in one expression.
  bool log(sg_recorded_kind kind, uint32_t id, const std::string& label, std::array<int, 4> values = {}) {
    sg_recorded_command c{};
    c.kind = kind;
    c.id = id;
    c.label = label;
    // Copies as many bytes as the command's array holds, so that array must not grow beyond the
    // four ints passed in.
    std::memcpy(c.values, values.data(), sizeof(c.values));
    recording_log().push_back(std::move(c));
    return true;
  }

  sg_recording_desc desc_;
};

}  // namespace

std::unique_ptr<Backend> make_recording_backend(const sg_desc& desc) {
  // The log outlives each backend, so it is emptied here; otherwise a test would see the commands
  // of the one before.
  recording_log().clear();
  return std::make_unique<RecordingBackend>(desc);
}

}  // namespace platform_gfx
