#include "nalvo/host/runtime_app_state.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "nalvo/script/lua_script_system.h"

namespace nalvo::runtime {
namespace {

std::shared_ptr<RuntimeAppState> make_state() { return std::make_shared<RuntimeAppState>(); }

// Built by static initialisation, before main runs.
std::shared_ptr<RuntimeAppState> state = make_state();

}  // namespace

RuntimeAppState::RuntimeAppState() : connection_status("Waiting for authoring server") {
  world.set_script_system(std::make_unique<LuaScriptSystem>());
}

RuntimeAppState& app_state() { return *state; }

std::shared_ptr<RuntimeAppState> app_state_handle() { return state; }

void recreate_app_state() {
  state.reset();
  state = make_state();
}

bool runtime_logs_enabled() {
  static const bool enabled = nalvo::render::environment_switch_enabled(std::getenv("NALVO_RUNTIME_LOGS"));
  return enabled;
}

void runtime_log(const std::string& client_id, const std::string& text) {
  if (!runtime_logs_enabled()) return;
  // Diagnostics, beside the player's own output on standard output: on standard error, as
  // the other switched-on diagnostic lines go.
  const std::string line = "Sokol renderer [" + client_id + "] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace nalvo::runtime
