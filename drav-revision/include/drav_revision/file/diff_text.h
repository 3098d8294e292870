#pragma once
// Two versions of a file as the caller sees their difference: the unified diff text (with an
// optional white-space-insensitive comparison), the binary note, and the choice between
// display text and binary content.
#include "drav_revision/interface/values.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace drav_revision::file::diff {

// The options word: context lines in bits 0-31, bit 32 trims white space at line ends, bit 40
// folds each inner run of white space to one space.
inline constexpr std::uint64_t kIgnoreWhitespaceEol = std::uint64_t{1} << 32;
inline constexpr std::uint64_t kIgnoreWhitespaceInline = std::uint64_t{1} << 40;
inline std::uint64_t options_word(std::uint32_t context_lines, bool ignore_eol, bool ignore_inline) {
    return context_lines | (ignore_eol ? kIgnoreWhitespaceEol : 0) | (ignore_inline ? kIgnoreWhitespaceInline : 0);
}

inline constexpr std::string_view kBinaryFilesDiffer = "Binary files differ\n";

// One line (normally ending in LF) with white space (space, tab, CR) trimmed at its end and/or
// folded inside; the LF is kept.
std::string normalise_line(std::string_view line, bool trim_trailing, bool fold_inline);

// The unified diff of `old_text` to `new_text` with the two labels in its header lines; none
// when the texts give no hunk.
std::optional<std::string> unified_diff(std::string_view old_text, std::string_view new_text,
                                        std::string_view source_label, std::string_view target_label,
                                        std::uint64_t options);

// Sends kind 81 with the unified diff; false, sending nothing, when there is no hunk.
bool emit_diff_event(std::string_view old_text, std::string_view new_text, std::string_view source_label,
                     std::string_view target_label, std::string_view path, std::int32_t change,
                     std::uint64_t options);
// Sends kind 81 with the text given as it is (merge text with conflict markers).
void emit_text_event(std::string_view path, std::string text, std::int32_t change);
void emit_binary_diff(std::string_view path, std::int32_t change);

// The display text of one version, or none when it counts as binary.
std::optional<std::string> make_diff_content(std::span<const std::uint8_t> bytes);

}  // namespace drav_revision::file::diff

template <>
struct drav_revision::interface::RecordFields<DravFileDiffEventData> {
    static constexpr std::string_view name = "DravFileDiffEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravFileDiffEventData::path),
                                                   field("diff", &DravFileDiffEventData::diff),
                                                   field("change", &DravFileDiffEventData::change));
};
