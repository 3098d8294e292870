#include "script_context.h"

#include <lua.hpp>

#include <cstring>

namespace nalvo {

namespace {

constexpr std::size_t max_warning_keys = 255;
// A module that fails every update would otherwise grow the list for as long as it runs;
// the oldest entries make room for new ones.
constexpr std::size_t max_diagnostics = 1024;

}  // namespace

LuaScriptContext& context_of(lua_State* L) noexcept {
  LuaScriptContext* context = nullptr;
  std::memcpy(&context, lua_getextraspace(L), sizeof context);
  return *context;
}

void set_context(lua_State* L, LuaScriptContext* context) noexcept {
  std::memcpy(lua_getextraspace(L), &context, sizeof context);
}

void push_diagnostic(std::vector<LuaScriptDiagnostic>& diagnostics, LuaScriptDiagnostic diagnostic) {
  if (diagnostics.size() >= max_diagnostics) diagnostics.erase(diagnostics.begin());
  diagnostics.push_back(std::move(diagnostic));
}

void report_runtime_warning(LuaScriptContext& context, const std::string& message) {
  if (context.shared == nullptr) return;
  std::unordered_set<std::string>& keys = context.shared->warning_keys;
  if (keys.size() > max_warning_keys) return;
  if (!keys.insert(context.module_name + "\n" + message).second) return;
  push_diagnostic(context.shared->diagnostics, LuaScriptDiagnostic{1, context.module_name, message});
}

void append_error(std::vector<LuaScriptDiagnostic>& diagnostics, const std::string& module, const std::string& message) {
  push_diagnostic(diagnostics, LuaScriptDiagnostic{2, module, message});
}

std::string diagnostics_to_string(const std::vector<LuaScriptDiagnostic>& diagnostics) {
  std::string out;
  for (const LuaScriptDiagnostic& d : diagnostics) {
    if (!d.module.empty()) out += d.module + ": ";
    out += d.message;
    out += '\n';
  }
  return out;
}

}  // namespace nalvo
