// The game-controller adapter over SDL2's game controller interface: controllers are opened
// as they appear, the first open one is the active controller, and every frame its sticks,
// triggers and buttons go to sokol_renderer_gamepad_input (a disconnect arrives as a state
// with `connected` false).

#include <SDL.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "nalvo/host/device_input.h"

namespace nalvo::runtime {
namespace {

struct OpenController {
  SDL_JoystickID instance = -1;
  SDL_GameController* controller = nullptr;
};

std::once_flag monitoring_started;
bool monitoring_available = false;
// Touched only on the main thread, like every SDL call here.
std::vector<OpenController> open_controllers;

const char* type_name(SDL_GameController* controller) {
  switch (SDL_GameControllerGetType(controller)) {
    case SDL_CONTROLLER_TYPE_XBOX360: return "Xbox 360";
    case SDL_CONTROLLER_TYPE_XBOXONE: return "Xbox One";
    case SDL_CONTROLLER_TYPE_PS3: return "PS3";
    case SDL_CONTROLLER_TYPE_PS4: return "PS4";
    case SDL_CONTROLLER_TYPE_PS5: return "PS5";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO: return "Switch Pro";
    case SDL_CONTROLLER_TYPE_VIRTUAL: return "Virtual";
    default: return "Unknown";
  }
}

void log_controller(const char* event, SDL_GameController* controller) {
  const char* name = controller != nullptr ? SDL_GameControllerName(controller) : nullptr;
  std::fprintf(stderr, "Vesk game controller %s: vendor=%s category=%s attached=%s extended=%s\n", event,
               name != nullptr ? name : "Unknown", controller != nullptr ? type_name(controller) : "Unknown",
               controller != nullptr && SDL_GameControllerGetAttached(controller) ? "yes" : "no",
               controller != nullptr ? "yes" : "no");
}

// Opens controllers that appeared and closes those that went away.
void rescan(const char* opened_event) {
  if (!monitoring_available) return;
  SDL_GameControllerUpdate();
  for (auto it = open_controllers.begin(); it != open_controllers.end();) {
    if (!SDL_GameControllerGetAttached(it->controller)) {
      log_controller("disconnected", it->controller);
      SDL_GameControllerClose(it->controller);
      it = open_controllers.erase(it);
    } else {
      ++it;
    }
  }
  const int count = SDL_NumJoysticks();
  for (int index = 0; index < count; ++index) {
    if (!SDL_IsGameController(index)) continue;
    const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(index);
    bool known = false;
    for (const OpenController& open : open_controllers) known = known || open.instance == instance;
    if (known) continue;
    if (SDL_GameController* controller = SDL_GameControllerOpen(index)) {
      open_controllers.push_back({instance, controller});
      log_controller(opened_event, controller);
    }
  }
}

void start_monitoring() {
  std::call_once(monitoring_started, [] {
    monitoring_available = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
    if (!monitoring_available) {
      std::fprintf(stderr, "Vesk game controllers unavailable: %s\n", SDL_GetError());
      return;
    }
    rescan("already connected");
    std::fprintf(stderr, "Vesk game controller discovery completed; connected=%zu\n", open_controllers.size());
  });
}

float axis(SDL_GameController* controller, SDL_GameControllerAxis which) {
  return static_cast<float>(SDL_GameControllerGetAxis(controller, which)) / 32767.0f;
}

}  // namespace

void initialize_gamepad_input() { start_monitoring(); }

void refresh_gamepad_discovery() {
  start_monitoring();
  rescan("connected");
}

bool gamepad_connected() {
  start_monitoring();
  return !open_controllers.empty();
}

void poll_gamepad_input() {
  start_monitoring();
  rescan("connected");
  SokolGamepadInput input;
  if (!open_controllers.empty()) {
    SDL_GameController* c = open_controllers.front().controller;
    input.connected = true;
    input.left_x = axis(c, SDL_CONTROLLER_AXIS_LEFTX);
    input.left_y = -axis(c, SDL_CONTROLLER_AXIS_LEFTY);
    input.right_x = axis(c, SDL_CONTROLLER_AXIS_RIGHTX);
    input.right_y = -axis(c, SDL_CONTROLLER_AXIS_RIGHTY);
    input.left_trigger = axis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    input.right_trigger = axis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    const std::pair<SDL_GameControllerButton, std::uint32_t> buttons[] = {
        {SDL_CONTROLLER_BUTTON_A, kGamepadButtonA},
        {SDL_CONTROLLER_BUTTON_B, kGamepadButtonB},
        {SDL_CONTROLLER_BUTTON_X, kGamepadButtonX},
        {SDL_CONTROLLER_BUTTON_Y, kGamepadButtonY},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kGamepadLeftShoulder},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kGamepadRightShoulder},
        {SDL_CONTROLLER_BUTTON_BACK, kGamepadOptions},
        {SDL_CONTROLLER_BUTTON_START, kGamepadMenu},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, kGamepadLeftThumbstick},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kGamepadRightThumbstick},
        {SDL_CONTROLLER_BUTTON_DPAD_UP, kGamepadDpadUp},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kGamepadDpadDown},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kGamepadDpadLeft},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kGamepadDpadRight},
    };
    for (const auto& [button, bit] : buttons) {
      if (SDL_GameControllerGetButton(c, button)) input.buttons |= bit;
    }
  }
  sokol_renderer_gamepad_input(input);
}

}  // namespace nalvo::runtime
