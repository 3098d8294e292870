#pragma once
// The line-based three-way text merge: the changes from base to mine and from base to theirs
// are combined, and where both sides changed overlapping lines differently a conflict block
// shows mine, base and theirs between marker lines. Lines keep their bytes (CRLF included);
// marker lines take the line ending the surrounding text uses.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace drav_revision::merge {

struct Merge3Text {
  // The merged text; with conflict blocks when `conflicts` is not zero.
  std::string text;
  std::size_t conflicts = 0;

  bool conflicted() const { return conflicts != 0; }
};

// Labels shown on the marker lines; without one a marker reads "<<<<<<< ours",
// "||||||| original" or ">>>>>>> theirs".
struct Merge3Labels {
  std::optional<std::string> base;
  std::optional<std::string> mine;
  std::optional<std::string> theirs;
};

inline constexpr std::size_t kConflictMarkerLength = 7;

Merge3Text merge3_text(std::string_view base, std::string_view mine, std::string_view theirs,
                       const Merge3Labels& labels = {});

}  // namespace drav_revision::merge
