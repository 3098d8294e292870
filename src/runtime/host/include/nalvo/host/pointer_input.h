#pragma once

// Mouse pointer input of the render view: in game mode the runtime UI and the game's
// buttons, in tool mode comment picks, the view-orientation gizmo, the transform gizmo's
// handles, free-camera drags and click or box selection. Coordinates are drawable pixels,
// origin top left; buttons 0 primary, 1 middle, 2 secondary; modifiers Shift 0x1, Ctrl 0x2,
// Alt 0x4, Super 0x8.

namespace nalvo::runtime {

void sokol_renderer_pointer_down(float x, float y, int button, unsigned modifiers);
void sokol_renderer_pointer_move(float x, float y, unsigned modifiers);
void sokol_renderer_pointer_up(float x, float y, int button, unsigned modifiers);
// Relative mouse motion, used as game look input.
void sokol_renderer_pointer_delta(float dx, float dy);
// Whether the shell should capture the mouse now; answers each request once.
bool sokol_renderer_take_pointer_capture_request();
// In tool mode, whether the view-orientation gizmo is under the point.
bool sokol_renderer_view_gizmo_hit_test(float x, float y);

}  // namespace nalvo::runtime
