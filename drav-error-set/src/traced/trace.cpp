/*
 * Keeps and renders the places a failure has passed. Location::at shortens its paths with
 * repository_relative, Trace::push stores locations oldest first, and newest_context searches them
 * from the other end. The debug methods end in struct_dump, each handing it field values already
 * turned into text, so a pretty dump gets its depth from indent, applied once per enclosing level.
 */
#include "drav_error_set/traced.h"

#include <string_view>

#include "drav_base/error/kinds.h"
#include "drav_error_set/internal.h"

namespace drav_error_set {

namespace {

// Indents every line after the first, for nesting pretty dumps.
std::string indent(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

const char* repository_relative(const char* file) {
  // The trailing slash is part of the prefix, so a sibling folder whose name merely starts with
  // the root's name is not cut. The returned pointer points into `file` and lives as long as it
  // does.
  static constexpr std::string_view root = DRAV_REPOSITORY_ROOT "/";
  if (std::string_view(file).substr(0, root.size()) == root) return file + root.size();
  // A compiler cache hands the compiler paths relative to the build folder, which lies inside
  // the checkout: "../../drav-base/x.cpp" names "drav-base/x.cpp".
  while (std::string_view(file).substr(0, 3) == "../") file += 3;
  while (std::string_view(file).substr(0, 2) == "./") file += 2;
  return file;
}

std::string struct_dump(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields,
                        bool pretty) {
  std::string out(name);
  out += " {";
  bool first = true;
  for (const auto& [field, value] : fields) {
    if (pretty) {
      out += "\n    " + std::string(field) + ": " + indent(value) + ",";
    } else {
      out += first ? " " : ", ";
      out += std::string(field) + ": " + value;
    }
    first = false;
  }
  // With no fields the pretty form still closes on a line of its own.
  out += pretty ? "\n}" : " }";
  return out;
}

std::string Location::debug(bool pretty) const {
  return struct_dump("Location",
                     {{"file", drav_base::error::debug_quote(file)},
                      {"line", std::to_string(line)},
                      {"column", std::to_string(column)},
                      {"context", context ? "Some(" + drav_base::error::debug_quote(*context) + ")" : "None"}},
                     pretty);
}

void Trace::push(Location location) {
  // Evicting before appending keeps the size at 16: the 17th push drops the first entry and shifts
  // the other 15 down.
  if (locations_.size() >= kMaxLocations) {
    locations_.erase(locations_.begin());
    overflow_ = true;
  }
  locations_.push_back(std::move(location));
}

const std::string* Trace::newest_context() const {
  for (auto it = locations_.rbegin(); it != locations_.rend(); ++it)
    if (it->context) return it->context.get();
  return nullptr;
}

std::string Trace::debug(bool pretty) const {
  std::string list = "[";
  for (std::size_t i = 0; i < locations_.size(); ++i) {
    if (pretty) {
      list += "\n    " + indent(locations_[i].debug(true)) + ",";
    } else {
      if (i) list += ", ";
      list += locations_[i].debug(false);
    }
  }
  // An empty list stays "[]" in both forms.
  list += pretty && !locations_.empty() ? "\n]" : "]";
  return struct_dump("Trace", {{"locations", list}, {"overflow", overflow_ ? "true" : "false"}}, pretty);
}

// Dereferences `source`, so the cause must be set.
std::string Internal::debug(bool pretty) const {
  return struct_dump("Internal", {{"source", source->debug(pretty)}}, pretty);
}

}  // namespace drav_error_set
