// The static contract check of one module's source. It works on a masked copy of the
// source in which strings and comments are blanked (line feeds kept, so offsets and lines
// agree), and reads the source itself only where string contents matter. The expressions
// run on RE2, which matches in linear time, so no source can make a check take long.

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nalvo/script/lua_script_contract.h"

namespace nalvo {

namespace {

constexpr std::array<std::string_view, 94> world_method_names{
    "find_path", "find_name", "find_transform_overlap", "view", "query", "query_count", "query_first",
    "has_component", "parent", "children", "root", "reparent", "set_enabled", "is_enabled", "add_to_group",
    "remove_from_group", "is_in_group", "emit", "events", "spawn", "spawn_effect", "destroy", "destroy_after",
    "is_alive", "state_get", "state_set", "state_add", "state_toggle", "entity_state_get", "entity_state_set",
    "time", "after", "every", "cancel_timer", "get_transform", "get_world_transform", "set_transform",
    "set_world_transform", "transform_point", "transform_direction", "translate", "rotate", "scale_by", "look_at",
    "distance", "tween_transform", "follow", "spin", "orbit", "ping_pong", "pulse", "stop_motion", "input_axis",
    "look_delta", "input", "tilt", "touch", "jump_pressed", "primary_pressed", "primary_down", "secondary_pressed",
    "secondary_down", "is_on_ground", "raycast", "sweep_box", "get_linear_velocity", "get_angular_velocity",
    "set_linear_velocity", "set_character_velocity", "set_character_movement", "set_angular_velocity",
    "apply_impulse", "apply_angular_impulse", "move_by_input", "move_by_input_3d", "move_by_input_2d",
    "play_animation", "play_animation_range", "play_animation_clip_range", "stop_animation", "pause_animation",
    "resume_animation", "tween_uv", "stop_uv_animation", "play_sound", "set_loop_sound", "set_velocity_2d",
    "preload_asset", "release_asset", "load_scene", "ui_set_text", "ui_set_visible", "ui_set_enabled", "ui_focus"};

constexpr std::array<std::string_view, 11> input_field_names{
    "move_x",         "move_y",         "look_x",          "look_y",
    "primary_down",   "primary_pressed", "primary_released", "secondary_down",
    "secondary_pressed", "secondary_released", "jump_pressed"};

// Methods whose component must appear in a writes list.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> write_requirements{{
    {"ui_set_text", "UiText"},
    {"ui_set_visible", "UiLayout"},
    {"ui_set_enabled", "UiInteraction"},
    {"ui_focus", "UiInteraction"},
    {"tween_uv", "RuntimeUvAnimation"},
    {"stop_uv_animation", "RuntimeUvAnimation"},
}};

// ECMAScript's \s on ASCII text; RE2's own \s leaves out the vertical tab.
std::string ecma(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      out += "[\\t\\n\\v\\f\\r ]";
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Patterns are compiled per check: RE2 compiles in microseconds and some patterns splice in
// a variable name of the script. Bytes are matched as Latin-1, so any source is valid input.
std::unique_ptr<RE2> compiled(std::string_view pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return std::make_unique<RE2>(ecma(pattern), options);
}

struct Match {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::string_view> groups;
};

// Every non-overlapping match in order, each with its capture groups.
std::vector<Match> all_matches(std::string_view text, const std::unique_ptr<RE2>& compiled_pattern) {
  std::vector<Match> out;
  const RE2& re = *compiled_pattern;
  if (!re.ok()) return out;
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups) + 1);
  std::size_t position = 0;
  while (position <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), position, text.size(), RE2::UNANCHORED, pieces.data(),
                  groups + 1)) {
      break;
    }
    Match m;
    m.begin = static_cast<std::size_t>(pieces[0].data() - text.data());
    m.end = m.begin + pieces[0].size();
    for (int g = 1; g <= groups; ++g) {
      const re2::StringPiece& piece = pieces[static_cast<std::size_t>(g)];
      m.groups.emplace_back(piece.data(), piece.size());
    }
    position = m.end > m.begin ? m.end : m.end + 1;
    out.push_back(std::move(m));
  }
  return out;
}

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool at_word_start(std::string_view text, std::size_t position) {
  return position == 0 || !identifier_char(text[position - 1]);
}

// Offsets of `needle` in `text` that no identifier character precedes.
std::vector<std::size_t> word_start_occurrences(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> out;
  for (std::size_t p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + 1)) {
    if (at_word_start(text, p)) out.push_back(p);
  }
  return out;
}

// Blanks string literals, long strings and comments, keeping line feeds where they are.
std::string masked_code(std::string_view source) {
  std::string out(source);
  const auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < out.size(); ++i) {
      if (out[i] != '\n') out[i] = ' ';
    }
  };
  std::size_t i = 0;
  while (i < source.size()) {
    if (source.compare(i, 2, "--") == 0) {
      std::size_t end;
      if (source.compare(i + 2, 2, "[[") == 0) {
        const std::size_t close = source.find("]]", i + 4);
        end = close == std::string_view::npos ? source.size() : close + 2;
      } else {
        const std::size_t line_end = source.find('\n', i);
        end = line_end == std::string_view::npos ? source.size() : line_end;
      }
      blank(i, end);
      i = end;
    } else if (source[i] == '"' || source[i] == '\'') {
      const char quote = source[i];
      std::size_t j = i + 1;
      while (j < source.size() && source[j] != quote) j += source[j] == '\\' ? 2 : 1;
      const std::size_t end = std::min(j + 1, source.size());
      blank(i, end);
      i = end;
    } else if (source.compare(i, 2, "[[") == 0) {
      const std::size_t close = source.find("]]", i + 2);
      const std::size_t end = close == std::string_view::npos ? source.size() : close + 2;
      blank(i, end);
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

bool is_world_method(std::string_view name) {
  return std::find(world_method_names.begin(), world_method_names.end(), name) != world_method_names.end();
}

bool is_input_field(std::string_view name) {
  return std::find(input_field_names.begin(), input_field_names.end(), name) != input_field_names.end();
}

// The findings of one rule, each at an offset; sorted by offset when the rule ends.
class Findings {
 public:
  explicit Findings(std::string_view source) : source_(source) {}

  void add(std::size_t offset, std::string message) { current_.emplace_back(offset, std::move(message)); }

  void end_rule() {
    std::stable_sort(current_.begin(), current_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [offset, message] : current_) {
      const std::size_t line = 1 + static_cast<std::size_t>(std::count(
                                       source_.begin(), source_.begin() + static_cast<std::ptrdiff_t>(std::min(offset, source_.size())), '\n'));
      std::string text = "line " + std::to_string(line) + ": " + message;
      if (seen_.insert(text).second) out_.push_back(std::move(text));
    }
    current_.clear();
  }

  std::vector<std::string> take() { return std::move(out_); }

 private:
  std::string_view source_;
  std::vector<std::pair<std::size_t, std::string>> current_;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> out_;
};

const std::string identifier = "[A-Za-z_][A-Za-z0-9_]*";

// Variables assigned from a call matched by `call` ("world:input()" and friends), in order
// of first assignment.
std::vector<std::string> assigned_variables(std::string_view masked, const std::string& call) {
  std::vector<std::string> names;
  for (const Match& m : all_matches(masked, compiled("\\b(?:local\\s+)?(" + identifier + ")\\s*=\\s*" + call))) {
    const std::string name(m.groups[0]);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

void test_input_field(Findings& findings, std::size_t offset, const std::string& prefix, const std::string& field) {
  if (field.empty() || is_input_field(field)) return;
  if (field == "jump" || field == "jumpPressed") {
    findings.add(offset,
                 "Lua input uses input.jump_pressed (snake_case), or call world:jump_pressed(). The playtest field is "
                 "jump and runtime inspection reports jumpPressed.");
  } else if (field == "x" || field == "y") {
    findings.add(offset, "Lua input uses input.move_" + field +
                             ", or use world:input_axis(); playtest x/y fields are not Lua table field names.");
  } else {
    findings.add(offset, "unknown world:input() field " + prefix + field +
                             ". Request vesk_inspect.luaTopics=[\"input\"] for the exact snake_case fields.");
  }
}

void test_transform_field(Findings& findings, std::size_t offset, const std::string& prefix, const std::string& field) {
  if (field.empty() || field == "position" || field == "rotation_quaternion" || field == "scale") return;
  if (field == "translation") {
    findings.add(offset, prefix +
                             "position is the transform position field; get_transform does not return translation. "
                             "Request vesk_inspect.luaTopics=[\"transform\"] for the exact table shape.");
  } else {
    findings.add(offset, "unknown transform field " + prefix + field +
                             ". get_transform returns position, rotation_quaternion, and scale.");
  }
}

std::string array_indexes(std::string_view part) {
  return part == "rotation_quaternion" ? "[1], [2], [3], [4]" : "[1], [2], [3]";
}

}  // namespace

std::string lua_identifier_after(std::string_view text, std::size_t position) {
  while (position < text.size() &&
         (text[position] == ' ' || text[position] == '\t' || text[position] == '\n' || text[position] == '\r' ||
          text[position] == '\v' || text[position] == '\f')) {
    ++position;
  }
  const std::size_t start = position;
  while (position < text.size() && identifier_char(text[position])) ++position;
  return std::string(text.substr(start, position - start));
}

std::vector<std::string> validate_lua_script_contract(std::string_view source) {
  const std::string masked = masked_code(source);
  Findings findings(source);

  // Declared writes, from the source (the names are string literals).
  std::unordered_set<std::string> writes;
  for (const Match& list : all_matches(source, compiled("\\bwrites\\s*=\\s*\\{([^}]*)\\}"))) {
    for (const Match& name : all_matches(list.groups[0], compiled("[\"'](" + identifier + ")[\"']"))) {
      writes.emplace(name.groups[0]);
    }
  }

  // require("nalvo"), read from the source so a mention in a string or comment counts too.
  const std::vector<Match> requires_nalvo = all_matches(source, compiled("\\brequire\\s*\\(\\s*[\"']nalvo[\"']\\s*\\)"));
  if (!requires_nalvo.empty()) {
    findings.add(requires_nalvo.front().begin,
                 "nalvo is a prebound Vesk runtime global; do not call require(\"nalvo\"). Start the module with "
                 "return nalvo.behavior(...) or return nalvo.system(...).");
  }
  findings.end_rule();

  if (writes.contains("Transform")) {
    findings.add(source.find("writes"),
                 "Transform is authored OpenUSD data and is not script-writable. Declare \"RuntimeTransform\" in "
                 "schema.writes for world:set_transform(), translate(), rotate(), scale_by(), or native transform jobs.");
  }
  findings.end_rule();

  // Assignments to the behaviour callback's script argument.
  const std::string n = "(" + identifier + ")";
  const std::string callback = "\\bnalvo\\s*\\.\\s*behavior\\s*\\((?s:.)*?\\bfunction\\s*\\(\\s*" + n + "\\s*,\\s*" + n +
                               "\\s*,\\s*" + n + "\\s*,\\s*" + n + "\\s*\\)";
  for (const Match& behavior : all_matches(masked, compiled(callback))) {
    const std::string parameter(behavior.groups[3]);
    const std::string assignment =
        "\\b" + parameter + "\\s*(?:\\.\\s*" + identifier + "|\\[[^\\]\\n]*\\])\\s*=";
    for (const Match& a : all_matches(masked, compiled(assignment))) {
      if (a.end < masked.size() && masked[a.end] == '=') continue;  // a comparison
      findings.add(a.begin,
                   "the nalvo.behavior script argument exposes read-only authored Script properties and is rebuilt "
                   "for every callback. Use world:state_get/state_set for shared persistent state or "
                   "world:entity_state_get/entity_state_set for per-entity persistent state.");
      break;
    }
  }
  findings.end_rule();

  // World methods: known names, and the components some of them must declare.
  for (std::size_t p : word_start_occurrences(masked, "world:")) {
    const std::string method = lua_identifier_after(masked, p + 6);
    if (method.empty()) continue;
    if (!is_world_method(method)) {
      findings.add(p, "unknown World method world:" + method +
                          "(). Request the relevant vesk_inspect.luaTopics and use a documented World method before "
                          "writing.");
      continue;
    }
    for (const auto& [name, component] : write_requirements) {
      if (name == method && !writes.contains(std::string(component))) {
        findings.add(p, "world:" + method + "() requires \"" + std::string(component) +
                            "\" in schema.writes. Add the component before writing the script.");
      }
    }
  }
  findings.end_rule();

  for (std::size_t p : word_start_occurrences(masked, "world.")) {
    const std::string method = lua_identifier_after(masked, p + 6);
    if (method.empty()) continue;
    findings.add(p, "World methods use ':'; write world:" + method + "(...) instead of world." + method + "(...).");
  }
  findings.end_rule();

  // Fields of world:input().
  for (const std::string& variable : assigned_variables(masked, "world\\s*:\\s*input\\s*\\(\\s*\\)")) {
    for (std::size_t p : word_start_occurrences(masked, variable + ".")) {
      test_input_field(findings, p, variable + ".", lua_identifier_after(masked, p + variable.size() + 1));
    }
  }
  for (const Match& m : all_matches(masked, compiled("world\\s*:\\s*input\\s*\\(\\s*\\)\\s*\\.\\s*(" + identifier + ")"))) {
    test_input_field(findings, m.begin, "world:input().", std::string(m.groups[0]));
  }
  findings.end_rule();

  // Fields of get_transform tables held in variables.
  for (const std::string& variable :
       assigned_variables(masked, "world\\s*:\\s*get_(?:world_)?transform\\s*\\([^)]*\\)")) {
    for (std::size_t p : word_start_occurrences(masked, variable + ".")) {
      test_transform_field(findings, p, variable + ".", lua_identifier_after(masked, p + variable.size() + 1));
    }
    const std::string parts = "\\b" + variable + "\\s*\\.\\s*(position|rotation_quaternion|scale)\\s*\\.\\s*(" +
                              identifier + ")";
    for (const Match& m : all_matches(masked, compiled(parts))) {
      findings.add(m.begin, variable + "." + std::string(m.groups[0]) + " is a 1-based numeric Lua array; use " +
                                array_indexes(m.groups[0]) + " instead of ." + std::string(m.groups[1]) + ".");
    }
  }
  findings.end_rule();

  // get_transform(...) read directly.
  const std::string direct = "world\\s*:\\s*get_(?:world_)?transform\\s*\\([^)]*\\)\\s*\\.\\s*";
  for (const Match& m : all_matches(masked, compiled(direct + "(" + identifier + ")"))) {
    test_transform_field(findings, m.begin, "world:get_transform(...).", std::string(m.groups[0]));
  }
  for (const Match& m :
       all_matches(masked, compiled(direct + "(position|rotation_quaternion|scale)\\s*\\.\\s*(" + identifier + ")"))) {
    findings.add(m.begin, "get_transform()." + std::string(m.groups[0]) +
                              " is a 1-based numeric Lua array; use numeric indexes instead of ." +
                              std::string(m.groups[1]) + ".");
  }
  findings.end_rule();

  // Velocity results are arrays.
  for (const std::string& variable :
       assigned_variables(masked, "world\\s*:\\s*get_(?:linear|angular)_velocity\\s*\\([^)]*\\)")) {
    for (const Match& m : all_matches(masked, compiled("\\b" + variable + "\\s*\\.\\s*(" + identifier + ")"))) {
      findings.add(m.begin, variable + " is a 1-based numeric Lua array; use [1], [2], [3] instead of ." +
                                std::string(m.groups[0]) + ".");
    }
  }
  findings.end_rule();

  return findings.take();
}

}  // namespace nalvo
