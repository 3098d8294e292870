// OpenGL 4.5 core backend. The clip control is set to an upper-left origin with a 0..1 depth
// range, so clip space, viewports, scissor rectangles and image rows follow Metal's conventions:
// row 0 of every image is its top row and depth runs from 0 at the near plane to 1 at the far.
// The window's default framebuffer is bottom-up, which is why the drawable is an off-screen
// framebuffer that the application layer presents with a y-flip.
#include <epoxy/gl.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "gfx_internal.h"

namespace platform_gfx {
namespace {

// The internal format sizes the storage; format and type describe the pixels handed over at
// upload. A default-constructed value, with internal 0, means unsupported.
struct GlFormat {
  GLenum internal = 0;
  GLenum format = 0;
  GLenum type = 0;
};

// Compressed rows leave format and type at 0 because their uploads name the internal format
// instead. BGRA8 is stored as RGBA8 and only its upload order differs, so shaders sample it like
// any other colour image.
GlFormat gl_format(sg_pixel_format f) {
  switch (f) {
    case SG_PIXELFORMAT_R8: return {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
    case SG_PIXELFORMAT_RG8: return {GL_RG8, GL_RG, GL_UNSIGNED_BYTE};
    case SG_PIXELFORMAT_RGBA8: return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case SG_PIXELFORMAT_SRGB8A8: return {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case SG_PIXELFORMAT_BGRA8: return {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE};
    case SG_PIXELFORMAT_R16F: return {GL_R16F, GL_RED, GL_HALF_FLOAT};
    case SG_PIXELFORMAT_RGBA16F: return {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT};
    case SG_PIXELFORMAT_R32F: return {GL_R32F, GL_RED, GL_FLOAT};
    case SG_PIXELFORMAT_RGBA32F: return {GL_RGBA32F, GL_RGBA, GL_FLOAT};
    case SG_PIXELFORMAT_DEPTH: return {GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT};
    case SG_PIXELFORMAT_DEPTH_STENCIL: return {GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8};
    case SG_PIXELFORMAT_BC4_R: return {GL_COMPRESSED_RED_RGTC1, 0, 0};
    case SG_PIXELFORMAT_BC5_RG: return {GL_COMPRESSED_RG_RGTC2, 0, 0};
    case SG_PIXELFORMAT_BC7_RGBA: return {GL_COMPRESSED_RGBA_BPTC_UNORM, 0, 0};
    case SG_PIXELFORMAT_BC7_SRGBA: return {GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM, 0, 0};
    case SG_PIXELFORMAT_ETC2_RGBA8: return {GL_COMPRESSED_RGBA8_ETC2_EAC, 0, 0};
    case SG_PIXELFORMAT_ETC2_SRGB8A8: return {GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC, 0, 0};
    case SG_PIXELFORMAT_EAC_R11: return {GL_COMPRESSED_R11_EAC, 0, 0};
    case SG_PIXELFORMAT_EAC_RG11: return {GL_COMPRESSED_RG11_EAC, 0, 0};
    case SG_PIXELFORMAT_ASTC_4x4_RGBA: return {GL_COMPRESSED_RGBA_ASTC_4x4_KHR, 0, 0};
    case SG_PIXELFORMAT_ASTC_4x4_SRGBA: return {GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4_KHR, 0, 0};
    default: return {};
  }
}

// Returns 0 for compressed formats, whose sizes come from block_bytes instead. Uncompressed
// formats without a case of their own count as 4 bytes, which covers RGBA8, SRGB8A8 and BGRA8.
int bytes_per_pixel(sg_pixel_format f) {
  switch (f) {
    case SG_PIXELFORMAT_R8: return 1;
    case SG_PIXELFORMAT_RG8: return 2;
    case SG_PIXELFORMAT_R16F: return 2;
    case SG_PIXELFORMAT_RGBA16F: return 8;
    case SG_PIXELFORMAT_RGBA32F: return 16;
    case SG_PIXELFORMAT_R32F: return 4;
    case SG_PIXELFORMAT_DEPTH: return 4;
    case SG_PIXELFORMAT_DEPTH_STENCIL: return 4;
    default: return is_compressed_format(f) ? 0 : 4;
  }
}

// Bytes in one 4x4 block. Call it only for compressed formats, since the default answers 16 for
// everything else.
int block_bytes(sg_pixel_format f) {
  switch (f) {
    case SG_PIXELFORMAT_BC4_R:
    case SG_PIXELFORMAT_EAC_R11: return 8;
    default: return 16;
  }
}

// The compressed formats of the sg vocabulary, with the extension that brings each to a
// context older than the version that made it core (0: no core version).
struct CompressedFormat {
  sg_pixel_format format;
  const char* extension;
  // Written as major times ten plus minor, the form epoxy_gl_version returns, so 42 is OpenGL 4.2.
  int core_version;
};

constexpr CompressedFormat kCompressedFormats[] = {
    {SG_PIXELFORMAT_BC4_R, "GL_ARB_texture_compression_rgtc", 30},
    {SG_PIXELFORMAT_BC5_RG, "GL_ARB_texture_compression_rgtc", 30},
    {SG_PIXELFORMAT_BC7_RGBA, "GL_ARB_texture_compression_bptc", 42},
    {SG_PIXELFORMAT_BC7_SRGBA, "GL_ARB_texture_compression_bptc", 42},
    {SG_PIXELFORMAT_ETC2_RGBA8, "GL_ARB_ES3_compatibility", 43},
    {SG_PIXELFORMAT_ETC2_SRGB8A8, "GL_ARB_ES3_compatibility", 43},
    {SG_PIXELFORMAT_EAC_R11, "GL_ARB_ES3_compatibility", 43},
    {SG_PIXELFORMAT_EAC_RG11, "GL_ARB_ES3_compatibility", 43},
    {SG_PIXELFORMAT_ASTC_4x4_RGBA, "GL_KHR_texture_compression_astc_ldr", 0},
    {SG_PIXELFORMAT_ASTC_4x4_SRGBA, "GL_KHR_texture_compression_astc_ldr", 0},
};

// Filled once per format at startup and handed out by pixelformat; filter is never true without
// sample.
struct CompressedSupport {
  bool sample = false;
  bool filter = false;
};

// Asks the driver which compressed formats it samples: a format must be offered (in the
// driver's list of compressed formats, by its core version or by its extension) and the
// per-format query must confirm that 2D textures of it exist and can be sampled and
// filtered in a fragment shader. The list alone is not enough: drivers leave the formats
// they do not compress themselves out of it.
std::vector<std::pair<sg_pixel_format, CompressedSupport>> query_compressed_support() {
  GLint count = 0;
  glGetIntegerv(GL_NUM_COMPRESSED_TEXTURE_FORMATS, &count);
  // The clamp keeps a negative count from turning into a huge size when it is cast.
  std::vector<GLint> listed(static_cast<size_t>(std::max(count, 0)));
  if (!listed.empty()) glGetIntegerv(GL_COMPRESSED_TEXTURE_FORMATS, listed.data());
  const int version = epoxy_gl_version();
  std::vector<std::pair<sg_pixel_format, CompressedSupport>> support;
  for (const CompressedFormat& c : kCompressedFormats) {
    const GLenum internal = gl_format(c.format).internal;
    // The test for a nonzero core version matters: without it a 0 entry would pass on every
    // context, as any version is at least 0.
    const bool offered = std::find(listed.begin(), listed.end(), static_cast<GLint>(internal)) != listed.end() ||
                         (c.core_version != 0 && version >= c.core_version) ||
                         epoxy_has_gl_extension(c.extension);
    CompressedSupport s;
    // The three answers start out negative, so a query that writes nothing counts as no support.
    if (offered) {
      GLint exists = GL_FALSE, fragment = GL_NONE, filter = GL_NONE;
      glGetInternalformativ(GL_TEXTURE_2D, internal, GL_INTERNALFORMAT_SUPPORTED, 1, &exists);
      glGetInternalformativ(GL_TEXTURE_2D, internal, GL_FRAGMENT_TEXTURE, 1, &fragment);
      glGetInternalformativ(GL_TEXTURE_2D, internal, GL_FILTER, 1, &filter);
      // Both full and caveat support pass, as only GL_NONE is refused.
      s.sample = exists == GL_TRUE && fragment != GL_NONE;
      s.filter = s.sample && filter != GL_NONE;
    }
    // Formats that were not offered are recorded too, with both flags false, so the result has one
    // entry per table row.
    support.emplace_back(c.format, s);
  }
  return support;
}

// Anything not listed, including an unset function, compares as always.
GLenum gl_compare(sg_compare_func f) {
  switch (f) {
    case SG_COMPAREFUNC_NEVER: return GL_NEVER;
    case SG_COMPAREFUNC_LESS: return GL_LESS;
    case SG_COMPAREFUNC_EQUAL: return GL_EQUAL;
    case SG_COMPAREFUNC_LESS_EQUAL: return GL_LEQUAL;
    case SG_COMPAREFUNC_GREATER: return GL_GREATER;
    case SG_COMPAREFUNC_NOT_EQUAL: return GL_NOTEQUAL;
    case SG_COMPAREFUNC_GREATER_EQUAL: return GL_GEQUAL;
    default: return GL_ALWAYS;
  }
}

GLenum gl_blend_factor(sg_blend_factor f) {
  switch (f) {
    case SG_BLENDFACTOR_ZERO: return GL_ZERO;
    case SG_BLENDFACTOR_ONE: return GL_ONE;
    case SG_BLENDFACTOR_SRC_COLOR: return GL_SRC_COLOR;
    case SG_BLENDFACTOR_ONE_MINUS_SRC_COLOR: return GL_ONE_MINUS_SRC_COLOR;
    case SG_BLENDFACTOR_SRC_ALPHA: return GL_SRC_ALPHA;
    case SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA: return GL_ONE_MINUS_SRC_ALPHA;
    case SG_BLENDFACTOR_DST_COLOR: return GL_DST_COLOR;
    case SG_BLENDFACTOR_ONE_MINUS_DST_COLOR: return GL_ONE_MINUS_DST_COLOR;
    case SG_BLENDFACTOR_DST_ALPHA: return GL_DST_ALPHA;
    case SG_BLENDFACTOR_ONE_MINUS_DST_ALPHA: return GL_ONE_MINUS_DST_ALPHA;
    default: return GL_ONE;
  }
}

// Any operation without a case falls back to addition.
GLenum gl_blend_op(sg_blend_op op) {
  switch (op) {
    case SG_BLENDOP_SUBTRACT: return GL_FUNC_SUBTRACT;
    case SG_BLENDOP_REVERSE_SUBTRACT: return GL_FUNC_REVERSE_SUBTRACT;
    default: return GL_FUNC_ADD;
  }
}

// Unlisted primitive types draw as separate triangles.
GLenum gl_primitive(sg_primitive_type p) {
  switch (p) {
    case SG_PRIMITIVETYPE_POINTS: return GL_POINTS;
    case SG_PRIMITIVETYPE_LINES: return GL_LINES;
    case SG_PRIMITIVETYPE_LINE_STRIP: return GL_LINE_STRIP;
    case SG_PRIMITIVETYPE_TRIANGLE_STRIP: return GL_TRIANGLE_STRIP;
    default: return GL_TRIANGLES;
  }
}

// Used for magnification, where GL accepts no mipmap modes.
GLint gl_filter(sg_filter f) { return f == SG_FILTER_LINEAR ? GL_LINEAR : GL_NEAREST; }

// GL folds the filter within a level and the filter between levels into one enum. Linear min with
// nearest mip, for example, gives GL_LINEAR_MIPMAP_NEAREST: smooth inside a level, with a hard
// switch between levels.
GLint gl_min_filter(sg_filter min, sg_filter mip) {
  if (min == SG_FILTER_LINEAR) return mip == SG_FILTER_LINEAR ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST;
  return mip == SG_FILTER_LINEAR ? GL_NEAREST_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST;
}

// Modes without a case repeat.
GLint gl_wrap(sg_wrap w) {
  switch (w) {
    case SG_WRAP_CLAMP_TO_EDGE: return GL_CLAMP_TO_EDGE;
    case SG_WRAP_MIRRORED_REPEAT: return GL_MIRRORED_REPEAT;
    default: return GL_REPEAT;
  }
}

// Size counts components, not bytes. With normalized set, an unsigned byte of 255 reaches the
// shader as 1.0; without it, as 255.0.
struct GlAttrFormat {
  GLint size = 0;
  GLenum type = 0;
  bool normalized = false;
  bool integer = false;
};

// An unknown format yields size 0, which GL rejects when make_pipeline sets the attribute, so the
// error surfaces in the check at its end.
GlAttrFormat gl_attr(sg_vertex_format f) {
  switch (f) {
    case SG_VERTEXFORMAT_FLOAT: return {1, GL_FLOAT, false, false};
    case SG_VERTEXFORMAT_FLOAT2: return {2, GL_FLOAT, false, false};
    case SG_VERTEXFORMAT_FLOAT3: return {3, GL_FLOAT, false, false};
    case SG_VERTEXFORMAT_FLOAT4: return {4, GL_FLOAT, false, false};
    case SG_VERTEXFORMAT_INT: return {1, GL_INT, false, true};
    case SG_VERTEXFORMAT_INT4: return {4, GL_INT, false, true};
    case SG_VERTEXFORMAT_UINT: return {1, GL_UNSIGNED_INT, false, true};
    case SG_VERTEXFORMAT_UINT4: return {4, GL_UNSIGNED_INT, false, true};
    case SG_VERTEXFORMAT_BYTE4: return {4, GL_BYTE, false, false};
    case SG_VERTEXFORMAT_BYTE4N: return {4, GL_BYTE, true, false};
    case SG_VERTEXFORMAT_UBYTE4: return {4, GL_UNSIGNED_BYTE, false, false};
    case SG_VERTEXFORMAT_UBYTE4N: return {4, GL_UNSIGNED_BYTE, true, false};
    case SG_VERTEXFORMAT_SHORT2: return {2, GL_SHORT, false, false};
    case SG_VERTEXFORMAT_SHORT2N: return {2, GL_SHORT, true, false};
    case SG_VERTEXFORMAT_USHORT2N: return {2, GL_UNSIGNED_SHORT, true, false};
    case SG_VERTEXFORMAT_SHORT4: return {4, GL_SHORT, false, false};
    case SG_VERTEXFORMAT_SHORT4N: return {4, GL_SHORT, true, false};
    case SG_VERTEXFORMAT_USHORT4: return {4, GL_UNSIGNED_SHORT, false, false};
    case SG_VERTEXFORMAT_USHORT4N: return {4, GL_UNSIGNED_SHORT, true, false};
    case SG_VERTEXFORMAT_HALF2: return {2, GL_HALF_FLOAT, false, false};
    case SG_VERTEXFORMAT_HALF4: return {4, GL_HALF_FLOAT, false, false};
    default: return {};
  }
}

// Implements Backend with direct state access, so creating and updating objects leaves the
// bindings alone. The shared state is the current pipeline, shader and index offset, which
// apply_pipeline and apply_bindings set and draw reads, and one uniform buffer that apply_uniforms
// fills from front to back until commit rewinds it. Bindings go into the vertex array owned by the
// pipeline, so the pipeline must be applied first. All calls need the GL context current.
class GlBackend final : public Backend {
 public:
  GlBackend(const sg_desc& desc, slog_func_t log, void* user) : log_(log), log_user_(user) {
    glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
    // The scissor test stays on for the life of the backend; begin_pass and end_pass turn it off
    // briefly and must turn it back on.
    glEnable(GL_SCISSOR_TEST);
    // Rows are tightly packed on upload and readback. With the GL default of 4, an R8 image 5
    // pixels wide would be read as 8 bytes per row.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    GLint align = 256;
    glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &align);
    // Each uniform block has to start at a multiple of this value; the floor of 16 also keeps the
    // division in apply_uniforms away from zero.
    ubo_align_ = std::max(align, 16);
    ubo_size_ = desc.uniform_buffer_size > 0 ? desc.uniform_buffer_size : 4 * 1024 * 1024;
    glCreateBuffers(1, &ubo_);
    // The storage is immutable in size, and the dynamic bit is what permits the
    // glNamedBufferSubData calls in apply_uniforms.
    glNamedBufferStorage(ubo_, ubo_size_, nullptr, GL_DYNAMIC_STORAGE_BIT);
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture_size_);
    compressed_support_ = query_compressed_support();
    // Anisotropic filtering became core in 4.6; older contexts need one of the two extensions, and
    // make_sampler leaves the parameter alone without them.
    anisotropy_ = epoxy_gl_version() >= 46 || epoxy_has_gl_extension("GL_EXT_texture_filter_anisotropic") ||
                  epoxy_has_gl_extension("GL_ARB_texture_filter_anisotropic");
    has_debug_groups_ = epoxy_gl_version() >= 43;
  }

  // Colour formats report full support without asking the driver, and depth formats report no
  // filtering or blending. Only compressed formats use the answers gathered at startup, and they
  // never report render, blend or msaa.
  sg_pixelformat_info pixelformat(sg_pixel_format f) override {
    sg_pixelformat_info info{};
    info.bytes_per_pixel = bytes_per_pixel(f);
    if (is_compressed_format(f)) {
      for (const auto& [format, support] : compressed_support_) {
        if (format != f) continue;
        info.sample = support.sample;
        info.filter = support.filter;
      }
      info.compressed = true;
      return info;
    }
    if (is_depth_format(f)) {
      info.sample = info.render = info.msaa = info.depth = true;
      return info;
    }
    info.sample = info.filter = info.render = info.blend = info.msaa = true;
    return info;
  }

  // Limits not set here stay zero.
  sg_limits limits() override {
    sg_limits l{};
    l.max_image_size_2d = max_texture_size_;
    l.max_vertex_attrs = SG_MAX_VERTEX_ATTRIBUTES;
    return l;
  }

  // Allocates r.size bytes, which may be more than the data supplied. With no data pointer the
  // contents start out undefined.
  bool make_buffer(uint32_t, BufferRecord& r, const sg_range& data) override {
    glCreateBuffers(1, &r.gl);
    // An immutable buffer gets no flags, so GL refuses later glNamedBufferSubData calls on it;
    // update_buffer works only for the others.
    GLbitfield flags = r.desc.usage.immutable ? 0 : GL_DYNAMIC_STORAGE_BIT;
    std::vector<uint8_t> initial;
    const void* ptr = data.ptr;
    // GL reads r.size bytes from the pointer, so shorter data is first copied into a zero-padded
    // block. With 100 bytes for a 256-byte buffer, the last 156 are zero.
    if (ptr && data.size < r.size) {
      initial.assign(r.size, 0);
      std::memcpy(initial.data(), data.ptr, data.size);
      ptr = initial.data();
    }
    glNamedBufferStorage(r.gl, static_cast<GLsizeiptr>(r.size), ptr, flags);
    return check("buffer " + r.label);
  }

  // The format is tested before a texture is created, so an unknown one leaves the record without
  // a GL object. The storage is immutable; later updates change pixels, never size or format.
  bool make_image(uint32_t, ImageRecord& r, const sg_image_data& data) override {
    const sg_image_desc& d = r.desc;
    GlFormat f = gl_format(d.pixel_format);
    if (f.internal == 0) return fail("image '" + r.label + "': pixel format unknown to this backend");
    bool msaa = d.sample_count > 1;
    glCreateTextures(msaa ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D, 1, &r.gl);
    // Multisampled textures have a single level and cannot be filled from memory, so mip count and
    // data are ignored here.
    if (msaa) {
      glTextureStorage2DMultisample(r.gl, d.sample_count, f.internal, d.width, d.height, GL_TRUE);
    } else {
      glTextureStorage2D(r.gl, d.num_mipmaps, f.internal, d.width, d.height);
      // Limits sampling to the levels allocated: five mips give a maximum level of 4.
      glTextureParameteri(r.gl, GL_TEXTURE_MAX_LEVEL, d.num_mipmaps - 1);
      upload(r, data);
    }
    return check("image " + r.label);
  }

  bool make_sampler(uint32_t, SamplerRecord& r) override {
    const sg_sampler_desc& d = r.desc;
    glCreateSamplers(1, &r.gl);
    glSamplerParameteri(r.gl, GL_TEXTURE_MIN_FILTER, gl_min_filter(d.min_filter, d.mipmap_filter));
    glSamplerParameteri(r.gl, GL_TEXTURE_MAG_FILTER, gl_filter(d.mag_filter));
    glSamplerParameteri(r.gl, GL_TEXTURE_WRAP_S, gl_wrap(d.wrap_u));
    glSamplerParameteri(r.gl, GL_TEXTURE_WRAP_T, gl_wrap(d.wrap_v));
    glSamplerParameterf(r.gl, GL_TEXTURE_MIN_LOD, d.min_lod);
    glSamplerParameterf(r.gl, GL_TEXTURE_MAX_LOD, d.max_lod);
    // Comparison turns the sampler into a shadow sampler, whose lookups return a test result
    // instead of the depth. Unset and NEVER both leave it an ordinary sampler.
    if (d.compare != _SG_COMPAREFUNC_DEFAULT && d.compare != SG_COMPAREFUNC_NEVER) {
      glSamplerParameteri(r.gl, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
      glSamplerParameteri(r.gl, GL_TEXTURE_COMPARE_FUNC, gl_compare(d.compare));
    }
    if (anisotropy_ && d.max_anisotropy > 1) {
      glSamplerParameterf(r.gl, GL_TEXTURE_MAX_ANISOTROPY_EXT, static_cast<float>(d.max_anisotropy));
    }
    return check("sampler " + r.label);
  }

  // Compiles both stages and links them. Failures are logged with the driver's text, and nothing
  // is left allocated on any failing path.
  bool make_shader(uint32_t, ShaderRecord& r) override {
    GLuint vs = compile(GL_VERTEX_SHADER, r.desc.vertex_func.source, r.label);
    // The fragment stage is skipped once the vertex stage has failed, so only the first failure is
    // logged.
    GLuint fs = vs ? compile(GL_FRAGMENT_SHADER, r.desc.fragment_func.source, r.label) : 0;
    if (!vs || !fs) {
      if (vs) glDeleteShader(vs);
      return false;
    }
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    // Deleting an attached shader only marks it; GL frees it together with the program.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
      char info[4096] = {};
      glGetProgramInfoLog(program, sizeof(info), nullptr, info);
      glDeleteProgram(program);
      return fail("shader '" + r.label + "' failed to link: " + info);
    }
    r.gl_program = program;
    return true;
  }

  // Builds a vertex array holding attribute formats and step rates. The buffers and their strides
  // are added by apply_bindings, because GL sets the stride along with the buffer.
  bool make_pipeline(uint32_t, PipelineRecord& r, ShaderRecord& shader) override {
    glCreateVertexArrays(1, &r.gl_vao);
    for (int i = 0; i < SG_MAX_VERTEX_ATTRIBUTES; ++i) {
      const sg_vertex_attr_state& a = r.desc.layout.attrs[i];
      // Unused attributes stay disabled, and gaps between used ones are allowed.
      if (a.format == SG_VERTEXFORMAT_INVALID) continue;
      GlAttrFormat f = gl_attr(a.format);
      glEnableVertexArrayAttrib(r.gl_vao, i);
      bool integer_input = shader.desc.attrs[i].base_type == SG_SHADERATTRBASETYPE_UINT ||
                           shader.desc.attrs[i].base_type == SG_SHADERATTRBASETYPE_SINT;
      if (integer_input) {
        glVertexArrayAttribIFormat(r.gl_vao, i, f.size, f.type, a.offset);
      } else {
        glVertexArrayAttribFormat(r.gl_vao, i, f.size, f.type, f.normalized ? GL_TRUE : GL_FALSE, a.offset);
      }
      glVertexArrayAttribBinding(r.gl_vao, i, a.buffer_index);
    }
    for (int b = 0; b < SG_MAX_VERTEXBUFFER_BINDSLOTS; ++b) {
      const auto& buf = r.desc.layout.buffers[b];
      // Divisor 0 advances per vertex. A step rate of 2 with per-instance stepping moves to the
      // next element after every two instances.
      glVertexArrayBindingDivisor(r.gl_vao, b, buf.step_func == SG_VERTEXSTEP_PER_INSTANCE ? buf.step_rate : 0);
    }
    return check("pipeline " + r.label);
  }

  // Views have no GL object here; apply_bindings binds the image or buffer behind them directly.
  bool make_view(uint32_t, ViewRecord&) override { return true; }

  // The delete calls ignore the name 0, so a record whose GL object was never created can be
  // passed too.
  void destroy_buffer(uint32_t, BufferRecord& r) override { glDeleteBuffers(1, &r.gl); }
  void destroy_image(uint32_t, ImageRecord& r) override { glDeleteTextures(1, &r.gl); }
  void destroy_sampler(uint32_t, SamplerRecord& r) override { glDeleteSamplers(1, &r.gl); }
  void destroy_shader(uint32_t, ShaderRecord& r) override { glDeleteProgram(r.gl_program); }
  void destroy_pipeline(uint32_t id, PipelineRecord& r) override {
    glDeleteVertexArrays(1, &r.gl_vao);
    // Compared by id, and cleared so that a later draw or apply_bindings returns early instead of
    // following a pointer to a released record.
    if (current_pipeline_id_ == id) current_pipeline_ = nullptr;
  }
  void destroy_view(uint32_t, ViewRecord&) override {}

  // The append flag is unused because the offset already says where the bytes go. The range must
  // lie within the buffer, or GL rejects the write.
  void update_buffer(uint32_t, BufferRecord& r, size_t offset, const sg_range& data, bool) override {
    glNamedBufferSubData(r.gl, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(data.size), data.ptr);
  }

  void update_image(uint32_t, ImageRecord& r, const sg_image_data& data) override { upload(r, data); }

  // Selects or builds the framebuffer, resets viewport and scissor to the full pass, performs the
  // requested clears and forgets the previous pipeline. Must be paired with end_pass, which
  // resolves and frees what is set up here.
  void begin_pass(const ResolvedPass& pass) override {
    pass_width_ = pass.width;
    pass_height_ = pass.height;
    pass_fbo_owned_ = false;
    resolve_count_ = 0;
    if (pass.swapchain) {
      // The application owns this framebuffer, so the owned flag stays false and end_pass does not
      // delete it.
      pass_fbo_ = pass.pass->swapchain.gl.framebuffer;
    } else {
      glCreateFramebuffers(1, &pass_fbo_);
      pass_fbo_owned_ = true;
      GLenum draw_buffers[SG_MAX_COLOR_ATTACHMENTS];
      for (int i = 0; i < pass.color_count; ++i) {
        glNamedFramebufferTexture(pass_fbo_, GL_COLOR_ATTACHMENT0 + i, pass.colors[i]->gl, pass.color_mips[i]);
        // Maps fragment output i to attachment i; a new framebuffer would otherwise write only to
        // attachment 0.
        draw_buffers[i] = GL_COLOR_ATTACHMENT0 + i;
        // Resolves are packed into a dense list, since any subset of attachments may have one. If
        // only attachment 2 resolves, entry 0 holds source 2.
        if (pass.resolves[i]) {
          resolve_src_[resolve_count_] = i;
          resolve_dst_[resolve_count_] = pass.resolves[i]->gl;
          ++resolve_count_;
        }
      }
      glNamedFramebufferDrawBuffers(pass_fbo_, pass.color_count, draw_buffers);
      // A depth-only pass has no colour target, so colour output is switched off explicitly.
      if (pass.color_count == 0) glNamedFramebufferDrawBuffer(pass_fbo_, GL_NONE);
      if (pass.depth) {
        // The attachment point has to match the format: a combined image on the plain depth point
        // would leave the stencil part unattached.
        GLenum point = pass.depth->desc.pixel_format == SG_PIXELFORMAT_DEPTH_STENCIL ? GL_DEPTH_STENCIL_ATTACHMENT
                                                                                     : GL_DEPTH_ATTACHMENT;
        glNamedFramebufferTexture(pass_fbo_, point, pass.depth->gl, 0);
      }
      // Only logs; the pass goes on, and GL then rejects draws into the incomplete framebuffer.
      if (glCheckNamedFramebufferStatus(pass_fbo_, GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        fail("pass '" + pass.label + "': framebuffer incomplete");
      }
    }
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, pass_fbo_);
    glViewport(0, 0, pass_width_, pass_height_);
    glScissor(0, 0, pass_width_, pass_height_);
    // Clears honour the masks, so open them first; the next pipeline sets its own.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    glStencilMask(0xFF);
    // With the test off, clears cover the whole attachment and not just the scissor rectangle.
    glDisable(GL_SCISSOR_TEST);
    for (int i = 0; i < pass.color_count; ++i) {
      const auto& c = pass.action.colors[i];
      if (c.load_action == SG_LOADACTION_CLEAR) {
        const float value[4] = {c.clear_value.r, c.clear_value.g, c.clear_value.b, c.clear_value.a};
        glClearBufferfv(GL_COLOR, i, value);
      }
    }
    // A swapchain pass may carry no depth record even though its framebuffer has depth, hence the
    // second condition.
    if (pass.action.depth.load_action == SG_LOADACTION_CLEAR && (pass.depth || pass.swapchain)) {
      // Clears depth and stencil in one call, with stencil set to 0 whatever the depth value is.
      glClearBufferfi(GL_DEPTH_STENCIL, 0, pass.action.depth.clear_value, 0);
    }
    glEnable(GL_SCISSOR_TEST);
    // Each pass must apply its own pipeline; until then apply_bindings and draw return without
    // doing anything.
    current_pipeline_ = nullptr;
    current_pipeline_id_ = 0;
  }

  void apply_viewport(int x, int y, int w, int h) override { glViewport(x, y, w, h); }
  void apply_scissor_rect(int x, int y, int w, int h) override { glScissor(x, y, w, h); }

  // Sets all the fixed-function state that a pipeline covers, switching features off as well as
  // on, because GL state would otherwise leak from the previous pipeline. Both records are kept by
  // pointer for the following calls and must outlive them.
  void apply_pipeline(uint32_t id, PipelineRecord& r, ShaderRecord& shader) override {
    const sg_pipeline_desc& d = r.desc;
    current_pipeline_ = &r;
    current_pipeline_id_ = id;
    glUseProgram(shader.gl_program);
    glBindVertexArray(r.gl_vao);
    if (d.cull_mode == SG_CULLMODE_NONE) {
      glDisable(GL_CULL_FACE);
    } else {
      glEnable(GL_CULL_FACE);
      glCullFace(d.cull_mode == SG_CULLMODE_FRONT ? GL_FRONT : GL_BACK);
    }
    glFrontFace(d.face_winding == SG_FACEWINDING_CCW ? GL_CCW : GL_CW);
    bool depth = d.depth.pixel_format != SG_PIXELFORMAT_NONE;
    // GL writes depth only while the depth test is enabled, so an ALWAYS pipeline that writes
    // depth still needs it. The test is skipped only when it could have no effect.
    if (depth && (d.depth.compare != SG_COMPAREFUNC_ALWAYS || d.depth.write_enabled)) {
      glEnable(GL_DEPTH_TEST);
      glDepthFunc(gl_compare(d.depth.compare));
    } else {
      glDisable(GL_DEPTH_TEST);
    }
    glDepthMask(depth && d.depth.write_enabled ? GL_TRUE : GL_FALSE);
    if (d.depth.bias != 0.0f || d.depth.bias_slope_scale != 0.0f) {
      glEnable(GL_POLYGON_OFFSET_FILL);
      // GL takes the slope factor first and the constant units second.
      glPolygonOffset(d.depth.bias_slope_scale, d.depth.bias);
    } else {
      glDisable(GL_POLYGON_OFFSET_FILL);
    }
    for (int i = 0; i < d.color_count; ++i) {
      const auto& c = d.colors[i];
      GLboolean r_ = (c.write_mask & SG_COLORMASK_R) != 0, g = (c.write_mask & SG_COLORMASK_G) != 0,
                b = (c.write_mask & SG_COLORMASK_B) != 0, a = (c.write_mask & SG_COLORMASK_A) != 0;
      if (c.write_mask == SG_COLORMASK_NONE) r_ = g = b = a = GL_FALSE;
      // Mask and blend state are set per attachment, so targets of one pass can differ.
      // Attachments at or beyond color_count keep their earlier state.
      glColorMaski(i, r_, g, b, a);
      if (c.blend.enabled) {
        glEnablei(GL_BLEND, i);
        glBlendFuncSeparatei(i, gl_blend_factor(c.blend.src_factor_rgb), gl_blend_factor(c.blend.dst_factor_rgb),
                             gl_blend_factor(c.blend.src_factor_alpha), gl_blend_factor(c.blend.dst_factor_alpha));
        glBlendEquationSeparatei(i, gl_blend_op(c.blend.op_rgb), gl_blend_op(c.blend.op_alpha));
      } else {
        glDisablei(GL_BLEND, i);
      }
    }
    glBlendColor(d.blend_color.r, d.blend_color.g, d.blend_color.b, d.blend_color.a);
    if (d.sample_count > 1) glEnable(GL_MULTISAMPLE); else glDisable(GL_MULTISAMPLE);
    current_shader_ = &shader;
  }

  // Records buffers in the current pipeline's vertex array and binds textures, storage buffers and
  // samplers to context slots. Call it after apply_pipeline; without a pipeline it returns at
  // once.
  void apply_bindings(const ResolvedBindings& rb) override {
    if (current_pipeline_ == nullptr) return;
    const sg_pipeline_desc& d = current_pipeline_->desc;
    for (int i = 0; i < SG_MAX_VERTEXBUFFER_BINDSLOTS; ++i) {
      // An empty slot leaves whatever this vertex array was given earlier, since the binding lives
      // in the pipeline's own object.
      if (rb.vertex_buffers[i] == nullptr) continue;
      glVertexArrayVertexBuffer(current_pipeline_->gl_vao, i, rb.vertex_buffers[i]->gl,
                                rb.bindings->vertex_buffer_offsets[i], d.layout.buffers[i].stride);
    }
    // GL does not store a byte offset with the element buffer, so it is kept here and added in
    // draw.
    index_offset_ = rb.bindings->index_buffer_offset;
    glVertexArrayElementBuffer(current_pipeline_->gl_vao, rb.index_buffer ? rb.index_buffer->gl : 0);
    const sg_shader_desc& sd = current_shader_->desc;
    for (int i = 0; i < SG_MAX_VIEW_BINDSLOTS; ++i) {
      // The view slot number is also the texture unit, so shaders must declare their textures with
      // matching bindings.
      if (rb.view_images[i]) glBindTextureUnit(i, rb.view_images[i]->gl);
      if (rb.view_buffers[i]) {
        int offset = rb.views[i]->desc.storage_buffer.offset;
        // Binds from the view's offset to the end of the buffer: an offset of 256 into 1024 bytes
        // exposes 768.
        glBindBufferRange(GL_SHADER_STORAGE_BUFFER, i, rb.view_buffers[i]->gl, offset,
                          static_cast<GLsizeiptr>(rb.view_buffers[i]->size) - offset);
      }
    }
    // GL pairs a sampler with a texture by unit, so each sampler goes to the unit of the view it
    // is paired with. If two pairs name the same view slot, the later one wins.
    for (const auto& pair : sd.texture_sampler_pairs) {
      if (pair.stage == SG_SHADERSTAGE_NONE) continue;
      SamplerRecord* s = rb.samplers[pair.sampler_slot];
      // Binding 0 makes the unit fall back to the texture's own sampling parameters, clearing any
      // sampler left from earlier draws.
      glBindSampler(pair.view_slot, s ? s->gl : 0);
    }
  }

  // Copies the block to the next free place in the shared buffer and points the uniform slot at
  // it. Earlier draws keep their own bytes, so uniforms can change between draws without waiting
  // for the GPU.
  void apply_uniforms(int slot, const sg_range& data) override {
    // Rounds up to the next multiple of the alignment. With 256, an offset of 100 becomes 256,
    // while 256 stays as it is.
    GLintptr offset = (ubo_offset_ + ubo_align_ - 1) / ubo_align_ * ubo_align_;
    if (offset + static_cast<GLintptr>(data.size) > ubo_size_) {
      // The frame used up the uniform buffer: start over. GL orders the writes after the
      // draws that read the old bytes, so this costs a stall, never a wrong value.
      offset = 0;
    }
    glNamedBufferSubData(ubo_, offset, static_cast<GLsizeiptr>(data.size), data.ptr);
    glBindBufferRange(GL_UNIFORM_BUFFER, slot, ubo_, offset, static_cast<GLsizeiptr>(data.size));
    // Points just past the data; the padding is added by the next call.
    ubo_offset_ = offset + static_cast<GLintptr>(data.size);
  }

  // The base counts indices for an indexed pipeline and vertices otherwise. Returns without
  // drawing when the pass has no pipeline yet.
  void draw(int base, int count, int instances) override {
    if (current_pipeline_ == nullptr) return;
    const sg_pipeline_desc& d = current_pipeline_->desc;
    GLenum mode = gl_primitive(d.primitive_type);
    if (d.index_type == SG_INDEXTYPE_UINT16 || d.index_type == SG_INDEXTYPE_UINT32) {
      int size = d.index_type == SG_INDEXTYPE_UINT16 ? 2 : 4;
      GLenum type = d.index_type == SG_INDEXTYPE_UINT16 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;
      // With an element buffer bound, GL reads this pointer argument as a byte offset into it. An
      // index offset of 12 and base 6 with 16-bit indices give 12 + 6 * 2 = 24.
      const void* offset = reinterpret_cast<const void*>(static_cast<uintptr_t>(index_offset_ + base * size));
      glDrawElementsInstanced(mode, count, type, offset, instances);
    } else {
      glDrawArraysInstanced(mode, base, count, instances);
    }
  }

  // Resolves multisampled colours, unbinds and frees the pass framebuffer, and clears the current
  // pipeline. The resolves come first because they read from that framebuffer.
  void end_pass() override {
    for (int i = 0; i < resolve_count_; ++i) {
      GLuint dst = 0;
      glCreateFramebuffers(1, &dst);
      glNamedFramebufferTexture(dst, GL_COLOR_ATTACHMENT0, resolve_dst_[i], 0);
      // A blit reads from one colour attachment, so each resolve selects its source and gets its
      // own blit.
      glNamedFramebufferReadBuffer(pass_fbo_, GL_COLOR_ATTACHMENT0 + resolve_src_[i]);
      // Blits obey the scissor test, and the last rectangle set during the pass would otherwise
      // cut off part of the resolved image.
      glDisable(GL_SCISSOR_TEST);
      // Source and destination rectangles are equal because GL does not allow a multisample
      // resolve to scale.
      glBlitNamedFramebuffer(pass_fbo_, dst, 0, 0, pass_width_, pass_height_, 0, 0, pass_width_, pass_height_,
                             GL_COLOR_BUFFER_BIT, GL_NEAREST);
      glEnable(GL_SCISSOR_TEST);
      glDeleteFramebuffers(1, &dst);
    }
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    if (pass_fbo_owned_) glDeleteFramebuffers(1, &pass_fbo_);
    pass_fbo_ = 0;
    pass_fbo_owned_ = false;
    current_pipeline_ = nullptr;
    current_pipeline_id_ = 0;
  }

  // Ends the frame: the next uniform block is written at the start of the buffer again, and the
  // flush hands queued commands to the driver without waiting for them.
  void commit() override {
    ubo_offset_ = 0;
    glFlush();
  }

  void push_debug_group(const char* name) override {
    // A length of -1 tells GL that the name ends at its null terminator. Each push needs a
    // matching pop.
    if (has_debug_groups_) glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 0, -1, name);
  }
  void pop_debug_group() override {
    if (has_debug_groups_) glPopDebugGroup();
  }

  // Reads a rectangle of mip level 0 as four channels per pixel, whatever the image holds.
  // Multisampled, depth and compressed images are refused, and out is then left untouched.
  bool read_pixels(ImageRecord& r, int x, int y, int w, int h, std::vector<uint8_t>& out) override {
    sg_pixel_format f = r.desc.pixel_format;
    if (r.desc.sample_count > 1 || is_depth_format(f) || is_compressed_format(f)) return false;
    // These formats come back as bytes, all others as 32-bit floats, so half-float images are
    // widened.
    bool bytes = f == SG_PIXELFORMAT_RGBA8 || f == SG_PIXELFORMAT_SRGB8A8 || f == SG_PIXELFORMAT_BGRA8 ||
                 f == SG_PIXELFORMAT_R8 || f == SG_PIXELFORMAT_RG8;
    // Four bytes or four floats per pixel: a 10 by 4 region takes 160 bytes from RGBA8 and 640
    // from RGBA16F.
    size_t size = static_cast<size_t>(w) * h * (bytes ? 4 : 16);
    out.assign(size, 0);
    glGetTextureSubImage(r.gl, 0, x, y, 0, w, h, 1, GL_RGBA, bytes ? GL_UNSIGNED_BYTE : GL_FLOAT,
                         static_cast<GLsizei>(size), out.data());
    return glGetError() == GL_NO_ERROR;
  }

  // Frees only the uniform buffer; the other objects are released through the destroy functions,
  // which also need the context.
  void shutdown() override {
    glDeleteBuffers(1, &ubo_);
    ubo_ = 0;
  }

 private:
  // Shared by make_image and update_image. Levels without data are skipped and keep their
  // contents. A level that is too short is logged and skipped, so GL never reads past the supplied
  // range, and the levels after it still load.
  void upload(ImageRecord& r, const sg_image_data& data) {
    const sg_image_desc& d = r.desc;
    GlFormat f = gl_format(d.pixel_format);
    for (int mip = 0; mip < d.num_mipmaps; ++mip) {
      const sg_range& level = data.mip_levels[mip];
      if (level.ptr == nullptr) continue;
      // Each level halves the size but stops at 1: a 256 by 64 image has a mip 7 of 2 by 1, where
      // the shift alone would give height 0.
      int w = std::max(1, d.width >> mip), h = std::max(1, d.height >> mip);
      if (is_compressed_format(d.pixel_format)) {
        // Partial blocks count as whole ones. A 10 by 6 level is 3 by 2 blocks, so 96 bytes at 16
        // per block or 48 at 8.
        size_t expected = static_cast<size_t>((w + 3) / 4) * ((h + 3) / 4) * block_bytes(d.pixel_format);
        if (level.size < expected) {
          fail("image '" + r.label + "': mip level data too small");
          continue;
        }
        // Passes the computed size, not level.size, because GL demands an exact match while the
        // caller may supply a larger range.
        glCompressedTextureSubImage2D(r.gl, mip, 0, 0, w, h, f.internal, static_cast<GLsizei>(expected), level.ptr);
      } else {
        size_t expected = static_cast<size_t>(w) * h * bytes_per_pixel(d.pixel_format);
        if (level.size < expected) {
          fail("image '" + r.label + "': mip level data too small");
          continue;
        }
        glTextureSubImage2D(r.gl, mip, 0, 0, w, h, f.format, f.type, level.ptr);
      }
    }
  }

  // Returns 0 on failure, after logging the driver's message and deleting the shader object. The
  // label serves only that message.
  GLuint compile(GLenum stage, const char* source, const std::string& label) {
    GLuint shader = glCreateShader(stage);
    // The null length array means the source must be null-terminated.
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
      char info[4096] = {};
      glGetShaderInfoLog(shader, sizeof(info), nullptr, info);
      glDeleteShader(shader);
      fail("shader '" + label + "' failed to compile (" + (stage == GL_VERTEX_SHADER ? "vertex" : "fragment") +
           "): " + info);
      return 0;
    }
    return shader;
  }

  // Turns a pending GL error into a logged failure for the make functions. The code is printed in
  // decimal, so GL_INVALID_VALUE appears as 1281.
  bool check(const std::string& what) {
    GLenum error = glGetError();
    if (error == GL_NO_ERROR) return true;
    return fail(what + ": GL error " + std::to_string(error));
  }

  // Returns false so that callers can log and leave in one statement. The logger is called without
  // a test, so a callable one must be given at construction.
  bool fail(const std::string& message) {
    log_("sg", 1, 0, message.c_str(), 0, __FILE__, log_user_);
    return false;
  }

  slog_func_t log_;
  void* log_user_;
  GLuint ubo_ = 0;
  // First byte not yet used this frame, before alignment.
  GLintptr ubo_offset_ = 0;
  GLint ubo_align_ = 256;
  GLintptr ubo_size_ = 0;
  GLint max_texture_size_ = 4096;
  std::vector<std::pair<sg_pixel_format, CompressedSupport>> compressed_support_;
  bool anisotropy_ = false;
  bool has_debug_groups_ = false;
  GLuint pass_fbo_ = 0;
  bool pass_fbo_owned_ = false;
  int pass_width_ = 0;
  int pass_height_ = 0;
  int resolve_count_ = 0;
  // Parallel arrays: entry i pairs a source attachment index with a destination texture, valid for
  // i below resolve_count_.
  int resolve_src_[SG_MAX_COLOR_ATTACHMENTS] = {};
  GLuint resolve_dst_[SG_MAX_COLOR_ATTACHMENTS] = {};
  // Borrowed from the caller. It is cleared at both ends of a pass and when its pipeline is
  // destroyed, and null means that drawing is not possible.
  PipelineRecord* current_pipeline_ = nullptr;
  uint32_t current_pipeline_id_ = 0;
  // Not cleared with the pipeline, so read it only after current_pipeline_ has been found
  // non-null.
  ShaderRecord* current_shader_ = nullptr;
  int index_offset_ = 0;
};

}  // namespace

// The context must already be current, since both the version test and the constructor query it.
// The log function is stored and has to stay usable as long as the backend lives.
std::unique_ptr<Backend> make_gl_backend(const sg_desc& desc, slog_func_t log, void* user) {
  // The backend relies on direct state access and clip control, which both became core in 4.5, so
  // older contexts are refused before any GL object is made.
  if (epoxy_gl_version() < 45) {
    log("sg", 1, 0, "OpenGL 4.5 core is required", 0, __FILE__, user);
    return nullptr;
  }
  return std::make_unique<GlBackend>(desc, log, user);
}

}  // namespace platform_gfx
