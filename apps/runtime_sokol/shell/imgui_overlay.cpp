#include "imgui_overlay.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace vesk::shell {
namespace {

const char* clipboard_text(void*) {
  static std::string text;
  char* value = SDL_GetClipboardText();
  text = value != nullptr ? value : "";
  SDL_free(value);
  return text.c_str();
}

void set_clipboard_text(void*, const char* text) { SDL_SetClipboardText(text); }

// Whether a point lies on a window drawn in the last frame: the interface's "wants the mouse"
// is a frame late when a press arrives with the move that brought the pointer there.
bool over_interface(float x, float y) {
  const ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr) return false;
  for (const ImGuiWindow* window : g->Windows) {
    if (!window->WasActive || window->Hidden) continue;
    if (window->Rect().Contains(ImVec2(x, y))) return true;
  }
  return false;
}

constexpr std::uint32_t kModifierMask =
    SAPP_MODIFIER_SHIFT | SAPP_MODIFIER_CTRL | SAPP_MODIFIER_ALT | SAPP_MODIFIER_SUPER;

// Keys that act in a text field or on the interface by themselves (Escape, Enter, Tab,
// Backspace, the arrows and the keys beside them): their order against typed text matters.
// Printable keys arrive as text as well, which is what a field reads.
bool is_editing_key(int key_code) { return key_code >= SAPP_KEYCODE_ESCAPE && key_code <= SAPP_KEYCODE_END; }

}  // namespace

void ImGuiOverlay::setup(const sg_environment& environment) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the layout is kept between launches
  io.GetClipboardTextFn = clipboard_text;
  io.SetClipboardTextFn = set_clipboard_text;
  const int keys[][2] = {
      {ImGuiKey_Tab, SAPP_KEYCODE_TAB},        {ImGuiKey_LeftArrow, SAPP_KEYCODE_LEFT},
      {ImGuiKey_RightArrow, SAPP_KEYCODE_RIGHT}, {ImGuiKey_UpArrow, SAPP_KEYCODE_UP},
      {ImGuiKey_DownArrow, SAPP_KEYCODE_DOWN}, {ImGuiKey_PageUp, SAPP_KEYCODE_PAGE_UP},
      {ImGuiKey_PageDown, SAPP_KEYCODE_PAGE_DOWN}, {ImGuiKey_Home, SAPP_KEYCODE_HOME},
      {ImGuiKey_End, SAPP_KEYCODE_END},        {ImGuiKey_Insert, SAPP_KEYCODE_INSERT},
      {ImGuiKey_Delete, SAPP_KEYCODE_DELETE},  {ImGuiKey_Backspace, SAPP_KEYCODE_BACKSPACE},
      {ImGuiKey_Space, SAPP_KEYCODE_SPACE},    {ImGuiKey_Enter, SAPP_KEYCODE_ENTER},
      {ImGuiKey_Escape, SAPP_KEYCODE_ESCAPE},  {ImGuiKey_A, 'A'},
      {ImGuiKey_C, 'C'},                       {ImGuiKey_V, 'V'},
      {ImGuiKey_X, 'X'},                       {ImGuiKey_Y, 'Y'},
      {ImGuiKey_Z, 'Z'},
  };
  for (const auto& [imgui, kit] : keys) io.KeyMap[imgui] = kit;
  // A font with the typographic apostrophe and dashes of the interface texts.
  static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2010, 0x205E, 0x2300, 0x23FF, 0x25A0, 0x25FF, 0x2600, 0x27BF, 0};
  const char* font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (std::filesystem::exists(font)) io.Fonts->AddFontFromFileTTF(font, 16.0f, nullptr, ranges);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  sg_image_desc image{};
  image.width = width;
  image.height = height;
  image.pixel_format = SG_PIXELFORMAT_RGBA8;
  image.data.mip_levels[0] = {pixels, static_cast<size_t>(width) * static_cast<size_t>(height) * 4};
  image.label = "interface font";
  font_image_ = sg_make_image(image);
  sg_view_desc view{};
  view.texture.image = font_image_;
  font_view_ = sg_make_view(view);
  sg_sampler_desc sampler{};
  sampler.min_filter = SG_FILTER_LINEAR;
  sampler.mag_filter = SG_FILTER_LINEAR;
  sampler.wrap_u = SG_WRAP_CLAMP_TO_EDGE;
  sampler.wrap_v = SG_WRAP_CLAMP_TO_EDGE;
  sampler_ = sg_make_sampler(sampler);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(font_view_.id)));

  sgl_context_desc context{};
  context.max_vertices = 262144;
  context.max_commands = 16384;
  context.color_format = environment.defaults.color_format;
  context.depth_format = environment.defaults.depth_format;
  context.sample_count = environment.defaults.sample_count;
  context_ = sgl_make_context(context);
  sg_pipeline_desc pipeline{};
  pipeline.colors[0].blend.enabled = true;
  pipeline.colors[0].blend.src_factor_rgb = SG_BLENDFACTOR_SRC_ALPHA;
  pipeline.colors[0].blend.dst_factor_rgb = SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
  pipeline.colors[0].blend.src_factor_alpha = SG_BLENDFACTOR_ONE;
  pipeline.colors[0].blend.dst_factor_alpha = SG_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
  pipeline.depth.compare = SG_COMPAREFUNC_ALWAYS;
  pipeline.depth.write_enabled = false;
  pipeline.cull_mode = SG_CULLMODE_NONE;
  pipeline_ = sgl_context_make_pipeline(context_, pipeline);
  ImGui::StyleColorsLight();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 10;
  style.FrameRounding = 6;
  style.WindowPadding = ImVec2(16, 14);
  ready_ = true;
}

void ImGuiOverlay::shutdown() {
  if (!ready_) return;
  ready_ = false;
  sgl_destroy_pipeline(pipeline_);
  sgl_destroy_context(context_);
  sg_destroy_sampler(sampler_);
  sg_destroy_view(font_view_);
  sg_destroy_image(font_image_);
  ImGui::DestroyContext();
}

bool ImGuiOverlay::handle_event(const sapp_event& e, bool modal) {
  if (!ready_) return false;
  const ImGuiIO& io = ImGui::GetIO();
  switch (e.type) {
    case SAPP_EVENTTYPE_MOUSE_MOVE:
      pending_.push_back({Input::Kind::position, e.mouse_x, e.mouse_y});
      return io.WantCaptureMouse || modal;
    case SAPP_EVENTTYPE_MOUSE_DOWN:
    case SAPP_EVENTTYPE_MOUSE_UP: {
      pending_.push_back({Input::Kind::position, e.mouse_x, e.mouse_y});
      const int button = e.mouse_button == SAPP_MOUSEBUTTON_LEFT    ? 0
                         : e.mouse_button == SAPP_MOUSEBUTTON_RIGHT ? 1
                         : e.mouse_button == SAPP_MOUSEBUTTON_MIDDLE ? 2
                                                                     : -1;
      if (button >= 0) {
        Input input{Input::Kind::button};
        input.index = button;
        input.down = e.type == SAPP_EVENTTYPE_MOUSE_DOWN;
        pending_.push_back(input);
      }
      return io.WantCaptureMouse || modal || over_interface(e.mouse_x, e.mouse_y);
    }
    case SAPP_EVENTTYPE_MOUSE_SCROLL:
      pending_.push_back({Input::Kind::wheel, e.scroll_x, e.scroll_y});
      return io.WantCaptureMouse || modal;
    case SAPP_EVENTTYPE_KEY_DOWN:
    case SAPP_EVENTTYPE_KEY_UP: {
      // The interface repeats a held key itself.
      if (!e.key_repeat && e.key_code > 0 && e.key_code < 512) {
        Input input{Input::Kind::key};
        input.index = e.key_code;
        input.down = e.type == SAPP_EVENTTYPE_KEY_DOWN;
        input.modifiers = e.modifiers;
        pending_.push_back(input);
      }
      return io.WantCaptureKeyboard || io.WantTextInput || modal;
    }
    case SAPP_EVENTTYPE_CHAR:
      if (e.char_code >= 32 && e.char_code != 127) {
        Input input{Input::Kind::character};
        input.character = e.char_code;
        pending_.push_back(input);
      }
      return io.WantTextInput || modal;
    case SAPP_EVENTTYPE_UNFOCUSED:
      for (int button = 0; button < 3; ++button) {
        Input input{Input::Kind::button};
        input.index = button;
        pending_.push_back(input);
      }
      return false;
    default:
      return false;
  }
}

// The interface reads its input state once a frame, so a press and its release that arrive
// together would cancel out and the click be lost. Input is therefore handed over in order,
// and a frame takes it only up to the second change of the same button or key (or a move
// after a press): the rest waits for the next frame. Text typed after an editing key (and the
// reverse) waits too, so the field applies them in the order they were typed.
void ImGuiOverlay::apply_pending_input() {
  ImGuiIO& io = ImGui::GetIO();
  unsigned buttons_changed = 0;
  bool wheeled = false, edited = false, typed = false, counted = false;
  std::uint32_t frame_modifiers = 0;
  std::vector<int> keys_changed;
  while (!pending_.empty()) {
    const Input& input = pending_.front();
    bool stop = false;
    switch (input.kind) {
      case Input::Kind::position:
        stop = buttons_changed != 0 || wheeled;
        if (!stop) io.MousePos = ImVec2(input.x, input.y);
        break;
      case Input::Kind::button:
        stop = (buttons_changed & (1u << input.index)) != 0 || wheeled;
        if (!stop && io.MouseDown[input.index] != input.down) {
          io.MouseDown[input.index] = input.down;
          buttons_changed |= 1u << input.index;
        }
        break;
      case Input::Kind::wheel:
        stop = buttons_changed != 0;
        if (!stop) {
          io.MouseWheelH += input.x;
          io.MouseWheel += input.y;
          wheeled = true;
        }
        break;
      case Input::Kind::key: {
        // A letter matters to the interface only as a shortcut (Control-A, -C, -V, -X, -Y, -Z);
        // typed, it arrives as text, so its key needs no frame of its own. A shortcut's keys
        // and modifiers are seen together: a modifier let go in the same frame (a quick
        // Control-A) waits for the next one.
        const bool editing = is_editing_key(input.index);
        const bool counts = editing || (input.modifiers & SAPP_MODIFIER_CTRL) != 0;
        const std::uint32_t modifiers = input.modifiers & kModifierMask;
        stop = (counts && (std::find(keys_changed.begin(), keys_changed.end(), input.index) != keys_changed.end() ||
                           (editing && typed))) ||
               (counted && modifiers != frame_modifiers);
        if (!stop) {
          io.KeysDown[input.index] = input.down;
          io.KeyCtrl = (modifiers & SAPP_MODIFIER_CTRL) != 0;
          io.KeyShift = (modifiers & SAPP_MODIFIER_SHIFT) != 0;
          io.KeyAlt = (modifiers & SAPP_MODIFIER_ALT) != 0;
          io.KeySuper = (modifiers & SAPP_MODIFIER_SUPER) != 0;
          frame_modifiers = modifiers;
          keys_changed.push_back(input.index);
          edited = edited || editing;
          counted = counted || counts;
        }
        break;
      }
      case Input::Kind::character:
        stop = edited;
        if (!stop) {
          io.AddInputCharacter(input.character);
          typed = true;
        }
        break;
    }
    if (stop) break;
    pending_.pop_front();
  }
}

void ImGuiOverlay::new_frame(int width, int height, double seconds) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(static_cast<float>(std::max(width, 1)), static_cast<float>(std::max(height, 1)));
  io.DeltaTime = seconds > 0 ? static_cast<float>(seconds) : 1.0f / 60.0f;
  apply_pending_input();
  ImGui::NewFrame();
}

void ImGuiOverlay::render(const sg_swapchain& swapchain, int width, int height) {
  ImGui::Render();
  const ImDrawData* data = ImGui::GetDrawData();
  if (data == nullptr || data->CmdListsCount == 0) return;
  sg_pass pass{};
  pass.action.colors[0].load_action = SG_LOADACTION_LOAD;
  pass.action.colors[0].store_action = SG_STOREACTION_STORE;
  pass.action.depth.load_action = SG_LOADACTION_DONTCARE;
  pass.swapchain = swapchain;
  sg_begin_pass(pass);
  const sgl_context previous = sgl_get_context();
  sgl_set_context(context_);
  sgl_defaults();
  sgl_load_pipeline(pipeline_);
  sgl_enable_texture();
  sgl_texture(font_view_, sampler_);
  sgl_matrix_mode_projection();
  sgl_ortho(0, static_cast<float>(width), static_cast<float>(height), 0, -1, 1);
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    const ImDrawVert* vertices = list->VtxBuffer.Data;
    const ImDrawIdx* indices = list->IdxBuffer.Data;
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback != nullptr) continue;
      const int x = static_cast<int>(std::max(cmd.ClipRect.x, 0.0f));
      const int y = static_cast<int>(std::max(cmd.ClipRect.y, 0.0f));
      const int w = static_cast<int>(std::min(cmd.ClipRect.z, static_cast<float>(width))) - x;
      const int h = static_cast<int>(std::min(cmd.ClipRect.w, static_cast<float>(height))) - y;
      if (w <= 0 || h <= 0) continue;
      sgl_scissor_rect(x, y, w, h, true);
      sgl_begin_triangles();
      for (unsigned i = 0; i < cmd.ElemCount; ++i) {
        const ImDrawVert& v = vertices[cmd.VtxOffset + indices[cmd.IdxOffset + i]];
        sgl_v3f_t2f_c4b(v.pos.x, v.pos.y, 0, v.uv.x, v.uv.y, v.col & 0xff, (v.col >> 8) & 0xff, (v.col >> 16) & 0xff,
                        (v.col >> 24) & 0xff);
      }
      sgl_end();
    }
  }
  sgl_scissor_rect(0, 0, width, height, true);
  sgl_draw();
  sgl_set_context(previous);
  sg_end_pass();
  sg_commit();
}

}  // namespace vesk::shell
