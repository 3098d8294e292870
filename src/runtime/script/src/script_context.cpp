#include "script_context.h"

#include <lua.hpp>

#include <cstring>

#include "module_memory.h"

namespace nalvo {

namespace {

constexpr std::size_t max_warning_keys = 255;
// A module that fails every update would otherwise grow the list for as long as it runs;
// the oldest entries make room for new ones.
constexpr std::size_t max_diagnostics = 1024;
constexpr std::size_t max_diagnostic_bytes = 1000;
// A shortened text, with its note, stays below this, so shortening again keeps it.
constexpr std::size_t max_kept_bytes = max_diagnostic_bytes + 64;
// A hash map node with its key and value, roughly.
constexpr std::size_t state_entry_overhead = 96;

}  // namespace

std::size_t state_entry_bytes(const std::string& key, const LuaValue& value) noexcept {
  const std::string* text = std::get_if<std::string>(&value);
  return state_entry_overhead + key.size() + (text != nullptr ? text->size() : 0);
}

std::size_t count_state_bytes(const LuaScriptShared& shared) noexcept {
  std::size_t total = 0;
  for (const auto& [key, value] : shared.shared_state) total += state_entry_bytes(key, value);
  for (const auto& [key, timer] : shared.timers) total += state_entry_bytes(key, LuaValue(false));
  for (const auto& [entity, values] : shared.entity_state) {
    total += state_entry_overhead;
    for (const auto& [key, value] : values) total += state_entry_bytes(key, value);
  }
  return total;
}

void set_state_bytes(LuaScriptShared& shared, std::size_t bytes) noexcept {
  if (shared.pool != nullptr) shared.pool->used = shared.pool->used - std::min(shared.state_bytes, shared.pool->used) + bytes;
  shared.state_bytes = bytes;
}

LuaScriptContext& context_of(lua_State* L) noexcept {
  LuaScriptContext* context = nullptr;
  std::memcpy(&context, lua_getextraspace(L), sizeof context);
  return *context;
}

void set_context(lua_State* L, LuaScriptContext* context) noexcept {
  std::memcpy(lua_getextraspace(L), &context, sizeof context);
}

std::string diagnostic_text(std::string_view text) {
  if (text.size() <= max_kept_bytes) return std::string(text);
  std::size_t cut = max_diagnostic_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

void push_diagnostic(std::vector<LuaScriptDiagnostic>& diagnostics, LuaScriptDiagnostic diagnostic) {
  if (diagnostic.message.size() > max_kept_bytes) diagnostic.message = diagnostic_text(diagnostic.message);
  for (auto it = diagnostics.rbegin(); it != diagnostics.rend(); ++it) {
    if (it->severity == diagnostic.severity && it->module == diagnostic.module && it->message == diagnostic.message) {
      it->repeats += diagnostic.repeats;
      return;
    }
  }
  if (diagnostics.size() >= max_diagnostics) diagnostics.erase(diagnostics.begin());
  diagnostics.push_back(std::move(diagnostic));
}

void report_runtime_warning(LuaScriptContext& context, const std::string& message) {
  if (context.shared == nullptr) return;
  std::unordered_set<std::string>& keys = context.shared->warning_keys;
  if (keys.size() > max_warning_keys) return;
  // A warning may quote a script's text, which can be of any size: it is kept shortened,
  // in the key as in the diagnostic.
  std::string text = diagnostic_text(message);
  if (!keys.insert(context.module_name + "\n" + text).second) return;
  push_diagnostic(context.shared->diagnostics, LuaScriptDiagnostic{1, context.module_name, std::move(text)});
}

void append_error(std::vector<LuaScriptDiagnostic>& diagnostics, const std::string& module, const std::string& message) {
  push_diagnostic(diagnostics, LuaScriptDiagnostic{2, module, message});
}

std::string diagnostics_to_string(const std::vector<LuaScriptDiagnostic>& diagnostics) {
  std::string out;
  for (const LuaScriptDiagnostic& d : diagnostics) {
    // One line per report, as the list read before repeats were counted.
    for (std::uint64_t i = 0; i < d.repeats; ++i) {
      if (!d.module.empty()) out += d.module + ": ";
      out += d.message;
      out += '\n';
    }
  }
  return out;
}

}  // namespace nalvo
