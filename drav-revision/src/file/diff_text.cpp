/*
 * Builds unified diffs of two texts and sends them as file-diff events. unified_diff splits both
 * texts into lines, compares them (in normalised form when a white-space option is set), groups
 * the edits into hunks and prints the hunks from the original lines. When there is no difference
 * it gives no value, and emit_diff_event then sends nothing and returns false. make_diff_content
 * is a separate step for raw bytes, which gives text for display or no value when the content is
 * not to be diffed as text.
 */
#include "drav_revision/file/diff_text.h"

#include "../merge/line_diff.h"
#include "drav_revision/infer/infer.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/util/encoding/display_text.h"

#include <algorithm>
#include <vector>

namespace drav_revision::file::diff {

namespace {

// The line feed is not counted here: normalise_line takes it off first and puts it back itself.
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool ends_with_lf(std::string_view line) { return !line.empty() && line.back() == '\n'; }

// "a,b" with the count left out when it is 1; a count of 0 names the line before.
std::string range_text(long start, long count) {
    // With a zero-based start of 4, a count of 1 gives "5", a count of 3 gives "5,3" and a count
    // of 0 gives "4,0". An empty range at the top of a text gives "0,0".
    if (count == 1) return std::to_string(start + 1);
    const long shown = count == 0 ? start : start + 1;
    return std::to_string(shown) + "," + std::to_string(count);
}

struct Hunk {
    // Starts are zero-based line indexes until range_text prints them. The counts take in the
    // context lines as well as the edited ones.
    long old_start = 0, new_start = 0, old_count = 0, new_count = 0;
    std::size_t first_edit = 0, last_edit = 0;  // [first, last]
};

// Edits joined into hunks: two edits share a hunk when no more than twice the context lies
// between them.
std::vector<Hunk> group_hunks(const std::vector<merge::LineEdit>& edits, long old_lines, long new_lines, long context) {
    std::vector<Hunk> hunks;
    std::size_t i = 0;
    while (i < edits.size()) {
        std::size_t j = i;
        // With a context of 3, an edit ending at 10 is joined by one starting at 16 (a gap of 6)
        // but not by one starting at 17. The gap is measured from the edit just before, so a chain
        // of close edits grows into one long hunk. This needs the edits in ascending base order.
        while (j + 1 < edits.size() &&
               edits[j + 1].base_start - (edits[j].base_start + edits[j].base_count) <= 2 * context) {
            ++j;
        }
        Hunk h;
        h.first_edit = i;
        h.last_edit = j;
        // An edit at index 1 has a single line above it, so a context of 3 shrinks to 1. The same
        // lead is taken off the new side, as the unchanged lines before an edit pair up one to
        // one.
        const long lead = std::min(context, edits[i].base_start);
        h.old_start = edits[i].base_start - lead;
        h.new_start = edits[i].side_start - lead;
        const long old_end_edit = edits[j].base_start + edits[j].base_count;
        const long new_end_edit = edits[j].side_start + edits[j].side_count;
        // The trailing context stops at the end of the shorter remainder. For an edit of 2 old
        // lines into 1 new line at index 10 of long texts, with context 3, the hunk starts at 7
        // and counts 12 + 3 - 7 = 8 old and 11 + 3 - 7 = 7 new lines.
        const long trail = std::min({context, old_lines - old_end_edit, new_lines - new_end_edit});
        h.old_count = old_end_edit + trail - h.old_start;
        h.new_count = new_end_edit + trail - h.new_start;
        hunks.push_back(h);
        i = j + 1;
    }
    return hunks;
}

void put_line(std::string& out, char prefix, std::string_view line) {
    out += prefix;
    out.append(line);
    // Lines bring their own line feed. One without it gets a line feed here before the marker, or
    // the marker would run on from the text.
    if (line.empty() || !ends_with_lf(line)) {
        out += "\n\\ No newline at end of file\n";
    }
}

std::vector<std::string_view> lines_of(std::string_view text) {
    // Empty text counts as no lines, so a diff from it holds additions alone and a diff to it
    // deletions alone.
    if (text.empty()) return {};
    return merge::split_lines(text);
}

}  // namespace

// The line feed comes off first so that blanks and a carriage return before it can be trimmed, and
// goes back on so that a last line without one still compares as different. With both options "a
// \t b \r\n" becomes "a b\n". Folding shrinks a run to one space but never removes it, so "a b"
// and "ab" stay different.
std::string normalise_line(std::string_view line, bool trim_trailing, bool fold_inline) {
    bool had_lf = false;
    if (ends_with_lf(line)) {
        line.remove_suffix(1);
        had_lf = true;
    }
    std::string out;
    out.reserve(line.size() + 1);
    if (fold_inline) {
        bool in_run = false;
        for (char c : line) {
            if (is_white(c)) {
                if (!in_run) out += ' ';
                in_run = true;
            } else {
                out += c;
                in_run = false;
            }
        }
    } else {
        out.assign(line);
    }
    if (trim_trailing) {
        while (!out.empty() && is_white(out.back())) out.pop_back();
    }
    if (had_lf) out += '\n';
    return out;
}

std::optional<std::string> unified_diff(std::string_view old_text, std::string_view new_text,
                                        std::string_view source_label, std::string_view target_label,
                                        std::uint64_t options) {
    const long context = static_cast<long>(options & 0xFFFFFFFFu);
    const bool trim = (options & kIgnoreWhitespaceEol) != 0;
    const bool fold = (options & kIgnoreWhitespaceInline) != 0;
    const std::vector<std::string_view> old_lines = lines_of(old_text);
    const std::vector<std::string_view> new_lines = lines_of(new_text);
    // With a white-space option the hunks are those of the normalised lines, while the lines
    // printed are each side's own.
    std::vector<std::string> old_normal, new_normal;
    std::vector<std::string_view> old_compare = old_lines, new_compare = new_lines;
    if (trim || fold) {
        for (auto line : old_lines) old_normal.push_back(normalise_line(line, trim, fold));
        for (auto line : new_lines) new_normal.push_back(normalise_line(line, trim, fold));
        // The views point into the normalised strings, so they are taken once both vectors are
        // full: a later push_back could move the strings and leave the views dangling.
        old_compare.assign(old_normal.begin(), old_normal.end());
        new_compare.assign(new_normal.begin(), new_normal.end());
    }
    const std::vector<merge::LineEdit> edits = merge::diff_lines(old_compare, new_compare);
    // Texts that differ just in ignored white space end here too.
    if (edits.empty()) return std::nullopt;
    const auto hunks = group_hunks(edits, static_cast<long>(old_lines.size()), static_cast<long>(new_lines.size()),
                                   context);
    // The labels go straight into the header lines; hunk lines are never rewritten.
    std::string out = "--- " + std::string(source_label) + "\n+++ " + std::string(target_label) + "\n";
    auto old_at = [&](long i) { return i < static_cast<long>(old_lines.size()) ? old_lines[i] : std::string_view(); };
    auto new_at = [&](long i) { return i < static_cast<long>(new_lines.size()) ? new_lines[i] : std::string_view(); };
    for (const Hunk& h : hunks) {
        out += "@@ -" + range_text(h.old_start, h.old_count) + " +" + range_text(h.new_start, h.new_count) + " @@\n";
        long o = h.old_start, n = h.new_start;
        for (std::size_t e = h.first_edit; e <= h.last_edit; ++e) {
            const auto& edit = edits[e];
            while (o < edit.base_start) {
                // Context is printed from the old side, even where the new side's line differs in
                // ignored white space. Both indexes move on together to stay in step.
                put_line(out, ' ', old_at(o));
                ++o;
                ++n;
            }
            // Within an edit, the removed lines come before the added ones.
            for (long k = 0; k < edit.base_count; ++k) put_line(out, '-', old_at(o++));
            for (long k = 0; k < edit.side_count; ++k) put_line(out, '+', new_at(n++));
        }
        while (o < h.old_start + h.old_count) {
            put_line(out, ' ', old_at(o));
            ++o;
            ++n;
        }
    }
    return out;
}

void emit_text_event(std::string_view path, std::string text, std::int32_t change) {
    DravFileDiffEventData data{};
    data.path = interface::string_from(path);
    data.diff = interface::string_from(text);
    data.change = change;
    interface::send_event(interface::Event::make(DRAV_EVENT_FILE_DIFF, data));
}

bool emit_diff_event(std::string_view old_text, std::string_view new_text, std::string_view source_label,
                     std::string_view target_label, std::string_view path, std::int32_t change,
                     std::uint64_t options) {
    auto text = unified_diff(old_text, new_text, source_label, target_label, options);
    if (!text) return false;
    emit_text_event(path, std::move(*text), change);
    return true;
}

void emit_binary_diff(std::string_view path, std::int32_t change) {
    emit_text_event(path, std::string(kBinaryFilesDiffer), change);
}

std::optional<std::string> make_diff_content(std::span<const std::uint8_t> bytes) {
    // Empty content is valid text, not a refusal, so a new or emptied file can still be diffed.
    if (bytes.empty()) return std::string();
    // A UTF-16 byte order mark of either byte order settles the matter without asking the
    // inference. Such text is often full of zero bytes, which are otherwise a common sign of
    // binary data.
    const bool utf16_mark = bytes.size() >= 2 && ((bytes[0] == 0xFE && bytes[1] == 0xFF) ||
                                                  (bytes[0] == 0xFF && bytes[1] == 0xFE));
    if (!utf16_mark && !infer::infer_is_diffable_by_slice(bytes)) return std::nullopt;
    return util::encoding::decode_text_for_display(bytes);
}

}  // namespace drav_revision::file::diff
