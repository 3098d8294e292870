// Everything drawn into the open display pass after the scene composite: the mask composites,
// the world overlays and gizmos, the screen overlays, the view-orientation gizmo, the box
// selection, UI text and the debug text; then the pass ends.
#include "editor_overlays.h"
#include "frame_passes.h"
#include "platform/gl_immediate.h"
#include "renderer_state.h"
#include "screen_widgets.h"
#include "text_rendering.h"

namespace nalvo::render {

void draw_display_overlays(FrameRecords& frame, FramePassState& state) {
  RendererState& s = renderer_state();
  draw_mask_composites(state);
  release_idle_mask_targets(state);
  if (overlay_stage_needed(frame)) {
    sgl_context previous = sgl_get_context();
    if (s.overlay_context.id != 0) sgl_set_context(s.overlay_context);
    draw_world_overlays(frame);
    draw_screen_overlays(frame);
    sgl_draw();
    if (s.overlay_context.id != 0) sgl_set_context(previous);
  }
  draw_screen_widgets(frame);
  draw_text_overlays(frame);
  sg_end_pass();
  sg_pop_debug_group();
}

}  // namespace nalvo::render
