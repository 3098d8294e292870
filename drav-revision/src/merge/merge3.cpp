/*
 * Merges two edited texts against their common base, line by line. Each side is diffed against the
 * base, combine walks the two edit lists in step and turns them into ordered regions, and
 * merge3_text writes those regions out with mine's lines filling the gaps between them. The
 * regions must stay in ascending order and must not overlap, because the writer moves through mine
 * once and never goes back. Lines are views into the caller's texts and keep their endings, so
 * untouched text is copied through exactly.
 */
#include "drav_revision/merge/merge3.h"

#include <span>
#include <vector>

#include "line_diff.h"

namespace drav_revision::merge {

namespace {

using Lines = std::vector<std::string_view>;

// Says which side's lines the output takes. A change made identically on both sides has no kind,
// since combine makes no region for it.
enum class ChunkKind { Conflict, Mine, Theirs };

// A region of the merge: base lines [i0, i0 + chg0) against mine [i1, i1 + chg1) and theirs
// [i2, i2 + chg2).
struct Chunk {
  ChunkKind kind;
  long i0, chg0, i1, chg1, i2, chg2;
};

// Adds a region, joining it to the previous one when they overlap or touch on either side; a
// joined region taken from different sides is a conflict.
void append_chunk(std::vector<Chunk>& chunks, const Chunk& next) {
  if (!chunks.empty()) {
    Chunk& last = chunks.back();
    if (next.i1 <= last.i1 + last.chg1 || next.i2 <= last.i2 + last.chg2) {
      if (next.kind != last.kind) last.kind = ChunkKind::Conflict;
      // Each joined length runs from the old start to the new end, so the starts in next don't
      // matter here. With last at base [4, 6) and next at [6, 7), chg0 becomes 6 + 1 - 4 = 3.
      last.chg0 = next.i0 + next.chg0 - last.i0;
      last.chg1 = next.i1 + next.chg1 - last.i1;
      last.chg2 = next.i2 + next.chg2 - last.i2;
      return;
    }
  }
  chunks.push_back(next);
}

// The caller compares the two counts first; there is no bounds check here. Endings are part of the
// lines, so CRLF against LF counts as a difference.
bool same_lines(const Lines& mine, long i1, const Lines& theirs, long i2, long count) {
  for (long k = 0; k < count; ++k)
    if (mine[static_cast<std::size_t>(i1 + k)] != theirs[static_cast<std::size_t>(i2 + k)]) return false;
  return true;
}

std::vector<Chunk> combine(const std::vector<LineEdit>& ours, const Lines& mine, const std::vector<LineEdit>& others,
                           const Lines& theirs, long base_count) {
  std::vector<Chunk> chunks;
  auto x1 = ours.begin();
  auto x2 = others.begin();
  while (x1 != ours.end() && x2 != others.end()) {
    // Strictly less, so at least one untouched base line must separate the edits. A mine edit of
    // base [2, 3) and a theirs edit starting at 3 go on to the conflict test.
    if (x1->base_start + x1->base_count < x2->base_start) {
      // Every theirs edit before x2 has been passed, so the distance between base and theirs lines
      // at x2 also holds at x1, and it gives the matching place in theirs.
      append_chunk(chunks, {ChunkKind::Mine, x1->base_start, x1->base_count, x1->side_start, x1->side_count,
                            x2->side_start - x2->base_start + x1->base_start, x1->base_count});
      ++x1;
      continue;
    }
    if (x2->base_start + x2->base_count < x1->base_start) {
      append_chunk(chunks, {ChunkKind::Theirs, x2->base_start, x2->base_count,
                            x1->side_start - x1->base_start + x2->base_start, x2->base_count, x2->side_start,
                            x2->side_count});
      ++x2;
      continue;
    }
    // Overlapping or touching edits conflict unless both sides made the very same change.
    const bool identical = x1->base_start == x2->base_start && x1->base_count == x2->base_count &&
                           x1->side_count == x2->side_count &&
                           same_lines(mine, x1->side_start, theirs, x2->side_start, x1->side_count);
    if (!identical) {
      // off compares where the edits start and ffo where they end; the shorter side is widened
      // until both cover the same base lines. Mine base [5, 7) to side [5, 8) and theirs base [4,
      // 8) to side [4, 5) give off 1 and ffo -1, hence base [4, 8), mine [4, 9), theirs [4, 5).
      const long off = x1->base_start - x2->base_start;
      const long ffo = off + x1->base_count - x2->base_count;
      long i0 = x1->base_start, i1 = x1->side_start, i2 = x2->side_start;
      if (off > 0) {
        i0 -= off;
        i1 -= off;
      } else {
        i2 += off;
      }
      long chg0 = x1->base_start + x1->base_count - i0;
      long chg1 = x1->side_start + x1->side_count - i1;
      long chg2 = x2->side_start + x2->side_count - i2;
      if (ffo < 0) {
        chg0 -= ffo;
        chg1 -= ffo;
      } else {
        chg2 += ffo;
      }
      append_chunk(chunks, {ChunkKind::Conflict, i0, chg0, i1, chg1, i2, chg2});
    }
    const long end1 = x1->base_start + x1->base_count;
    const long end2 = x2->base_start + x2->base_count;
    // The edit that reaches further in the base stays, as it may also meet the other side's next
    // edit; equal ends move both on. Both ends are taken beforehand because the iterators change
    // here.
    if (end1 >= end2) ++x2;
    if (end2 >= end1) ++x1;
  }
  const long mine_shift = static_cast<long>(mine.size()) - base_count;
  const long theirs_shift = static_cast<long>(theirs.size()) - base_count;
  // An edit that already took part in a conflict can come up again here. It overlaps that region
  // on its own side, so append_chunk folds it in and the kind stays Conflict.
  for (; x1 != ours.end(); ++x1)
    append_chunk(chunks, {ChunkKind::Mine, x1->base_start, x1->base_count, x1->side_start, x1->side_count,
                          x1->base_start + theirs_shift, x1->base_count});
  for (; x2 != others.end(); ++x2)
    append_chunk(chunks, {ChunkKind::Theirs, x2->base_start, x2->base_count, x2->base_start + mine_shift,
                          x2->base_count, x2->side_start, x2->side_count});
  return chunks;
}

// 1 when line `i` ends in CRLF (for a last line without an ending, the line before it), 0 when
// in LF, -1 when it cannot be told.
int ends_in_crlf(const Lines& lines, long i) {
  const long count = static_cast<long>(lines.size());
  auto crlf = [&](long at) {
    const std::string_view line = lines[static_cast<std::size_t>(at)];
    return line.size() > 1 && line[line.size() - 2] == '\r' ? 1 : 0;
  };
  if (i < count - 1) return crlf(i);
  if (count == 0) return -1;
  const std::string_view line = lines[static_cast<std::size_t>(i)];
  if (!line.empty() && line.back() == '\n') return crlf(i);
  if (i == 0) return -1;
  return crlf(i - 1);
}

// Marker lines end in CRLF when mine and theirs around the conflict and the base's first line
// all do.
bool markers_need_cr(const Lines& base, const Lines& mine, const Lines& theirs, const Chunk& c) {
  // Looks at the line just before the conflict, or the first line when there is none. A 0 settles
  // the answer, while -1 counts as true and passes the question on; if the base cannot tell
  // either, the markers end in LF.
  int needs = ends_in_crlf(mine, c.i1 ? c.i1 - 1 : 0);
  if (needs) needs = ends_in_crlf(theirs, c.i2 ? c.i2 - 1 : 0);
  if (needs) needs = ends_in_crlf(base, 0);
  return needs > 0;
}

void copy_lines(std::string& out, const Lines& lines, long start, long count, bool end_line, bool cr) {
  // Also keeps the lookup of the last line below from running with an empty range.
  if (count < 1) return;
  for (long k = 0; k < count; ++k) out += lines[static_cast<std::size_t>(start + k)];
  // Inside a conflict, a last line without an ending would otherwise run into the marker that
  // follows it.
  if (end_line) {
    const std::string_view last = lines[static_cast<std::size_t>(start + count - 1)];
    if (last.empty() || last.back() != '\n') {
      if (cr) out += '\r';
      out += '\n';
    }
  }
}

void marker_line(std::string& out, char mark, const std::optional<std::string>& label, std::string_view fallback,
                 bool cr) {
  out.append(kConflictMarkerLength, mark);
  // A label that is set replaces the fallback, even when empty; with neither, as for the '=' line,
  // the marker stands bare.
  if (!fallback.empty() || label) {
    out += ' ';
    out += label ? std::string_view(*label) : fallback;
  }
  if (cr) out += '\r';
  out += '\n';
}

}  // namespace

Merge3Text merge3_text(std::string_view base, std::string_view mine, std::string_view theirs,
                       const Merge3Labels& labels) {
  const Lines base_lines = split_lines(base);
  const Lines mine_lines = split_lines(mine);
  const Lines theirs_lines = split_lines(theirs);
  const std::vector<LineEdit> ours = diff_lines(base_lines, mine_lines);
  const std::vector<LineEdit> others = diff_lines(base_lines, theirs_lines);

  // One side unchanged: the other side's text is the result, byte for byte.
  if (ours.empty()) return {std::string(theirs), 0};
  if (others.empty()) return {std::string(mine), 0};

  const std::vector<Chunk> chunks =
      combine(ours, mine_lines, others, theirs_lines, static_cast<long>(base_lines.size()));
  Merge3Text result;
  result.text.reserve(mine.size() + theirs.size() / 4);
  std::string& out = result.text;
  long next = 0;  // next line of mine not yet written
  for (const Chunk& c : chunks) {
    // Lines between regions come from mine, which is also how a change both sides made alike
    // reaches the result.
    copy_lines(out, mine_lines, next, c.i1 - next, false, false);
    switch (c.kind) {
      case ChunkKind::Conflict: {
        const bool cr = markers_need_cr(base_lines, mine_lines, theirs_lines, c);
        marker_line(out, '<', labels.mine, "ours", cr);
        copy_lines(out, mine_lines, c.i1, c.chg1, true, cr);
        marker_line(out, '|', labels.base, "original", cr);
        copy_lines(out, base_lines, c.i0, c.chg0, true, cr);
        marker_line(out, '=', std::nullopt, "", cr);
        copy_lines(out, theirs_lines, c.i2, c.chg2, true, cr);
        marker_line(out, '>', labels.theirs, "theirs", cr);
        ++result.conflicts;
        break;
      }
      case ChunkKind::Mine:
        copy_lines(out, mine_lines, c.i1, c.chg1, false, false);
        break;
      case ChunkKind::Theirs:
        copy_lines(out, theirs_lines, c.i2, c.chg2, false, false);
        break;
    }
    // Skips mine's lines for the region whatever its kind, so after a Theirs region the lines it
    // replaced are not written as well.
    next = c.i1 + c.chg1;
  }
  copy_lines(out, mine_lines, next, static_cast<long>(mine_lines.size()) - next, false, false);
  return result;
}

}  // namespace drav_revision::merge
