#pragma once
// The line diff under the three-way merge. The merge must place its conflict blocks where the
// widely used line merge tools place them, so the diff keeps their exact choices: common ends
// trimmed, lines without a match (and runs of very frequent lines among them) left out of the
// search, the middle-snake search with its cost cut-offs, and changed groups slid to line up
// with the other file's groups.
#include <span>
#include <string_view>
#include <vector>

namespace drav_revision::merge {

// Base lines [base_start, base_start + base_count) become side lines
// [side_start, side_start + side_count).
struct LineEdit {
  long base_start = 0;
  long side_start = 0;
  long base_count = 0;
  long side_count = 0;
};

// Lines with their terminator; the last line has none when the text does not end in "\n".
std::vector<std::string_view> split_lines(std::string_view text);

// The edits from `base` to `side`, in line order.
std::vector<LineEdit> diff_lines(std::span<const std::string_view> base, std::span<const std::string_view> side);

}  // namespace drav_revision::merge
