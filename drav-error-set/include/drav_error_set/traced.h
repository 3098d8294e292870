#pragma once
// Every failure carries the places it passed on its way out (source file, line, column
// and the context text the code there attached), taken at compile time from the call
// sites: no stack walking. Only the most recent 16 places are kept.
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

namespace drav_error_set {

// The source path of the library's own code relative to the repository root.
const char* repository_relative(const char* file);

struct Location {
  const char* file = "";  // path within the repository
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::shared_ptr<const std::string> context;  // shared: copying a trace never copies texts

  static Location at(const std::source_location& where) {
    return Location{repository_relative(where.file_name()), where.line(), where.column(), nullptr};
  }
  static Location at(const std::source_location& where, std::string context) {
    return Location{repository_relative(where.file_name()), where.line(), where.column(),
                    std::make_shared<const std::string>(std::move(context))};
  }
  std::string debug(bool pretty = false) const;
};

class Trace {
 public:
  static constexpr std::size_t kMaxLocations = 16;

  Trace() { locations_.reserve(8); }
  explicit Trace(Location first) : Trace() { locations_.push_back(std::move(first)); }

  // Appends; when full, the oldest entry goes and `overflow` is set for good.
  void push(Location location);

  const std::vector<Location>& locations() const { return locations_; }  // oldest first
  bool overflow() const { return overflow_; }
  // The context of the newest location that has one, or null.
  const std::string* newest_context() const;
  std::string debug(bool pretty = false) const;

 private:
  std::vector<Location> locations_;
  bool overflow_ = false;
};

template <class E>
struct Traced {
  E inner;
  Trace trace;
};

// Struct dump helper shared by the debug forms: "Name { a: x, b: y }" or, pretty, one
// indented field a line.
std::string struct_dump(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields,
                        bool pretty);

template <class E>
std::string traced_debug(const Traced<E>& t, bool pretty) {
  return struct_dump("Traced", {{"inner", t.inner.debug(pretty)}, {"trace", t.trace.debug(pretty)}}, pretty);
}

}  // namespace drav_error_set
