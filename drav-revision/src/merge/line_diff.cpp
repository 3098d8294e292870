#include "line_diff.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace drav_revision::merge {

namespace {

// Cost cut-offs of the search: past kHeuristicMinCost edits a long enough snake (kSnakeLength
// equal lines) far enough from the middle diagonal is taken as the split; past the larger of
// kMaxCostMin and the square root of the diagonal count the furthest reaching point is.
constexpr long kMaxCostMin = 256;
constexpr long kHeuristicMinCost = 256;
constexpr long kSnakeLength = 20;
constexpr long kHeuristicFactor = 4;
constexpr long kLineMax = std::numeric_limits<long>::max();
// Lines matching at least sqrt(n) lines of the other file (at most kMaxEqualLimit) are only
// searched when they are not inside a run of unmatched lines.
constexpr long kMaxEqualLimit = 1024;
constexpr long kSimilarScanWindow = 100;
constexpr long kKeepDiscardRun = 4;

enum class Action : unsigned char { Discard, Keep, Investigate };

long rough_sqrt(long n) {
  long root = 1;
  for (; n > 0; n >>= 2) root <<= 1;
  return root;
}

struct LineFile {
  std::span<const std::string_view> lines;
  std::vector<std::size_t> classes;  // equal lines share a class
  std::vector<char> changed_slots;   // one slot before and after the lines stay false
  std::vector<long> searched;        // line numbers taking part in the search
  std::vector<std::size_t> searched_classes;
  long first = 0;  // first line after the common head
  long last = -1;  // last line before the common tail

  long count() const { return static_cast<long>(lines.size()); }
  char& changed(long line) { return changed_slots[static_cast<std::size_t>(line + 1)]; }
  bool is_changed(long line) const {
    const long slot = line + 1;
    return slot >= 0 && slot < static_cast<long>(changed_slots.size()) && changed_slots[static_cast<std::size_t>(slot)];
  }
};

struct Split {
  long i1 = 0;
  long i2 = 0;
  bool minimal_low = false;
  bool minimal_high = false;
};

class LineDiffer {
 public:
  LineDiffer(std::span<const std::string_view> base, std::span<const std::string_view> side) {
    a_.lines = base;
    b_.lines = side;
  }

  std::vector<LineEdit> run() {
    classify();
    trim_ends();
    select_searched(a_, count_in_b_);
    select_searched(b_, count_in_a_);
    search();
    compact(a_, b_);
    compact(b_, a_);
    return script();
  }

 private:
  // Equal lines share a class, numbered in order of first appearance. The classes are found
  // through an open-addressing table of line hashes with at least twice as many slots as
  // lines, so that a lookup is one hash and, nearly always, one comparison.
  void classify() {
    constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
    struct Slot {
      std::uint64_t hash = 0;
      std::size_t cls = kEmpty;
    };
    const std::size_t total = a_.lines.size() + b_.lines.size();
    std::size_t capacity = 16;
    while (capacity < 2 * total) capacity <<= 1;
    const std::size_t mask = capacity - 1;
    std::vector<Slot> table(capacity);
    std::vector<std::string_view> first_line;  // per class
    auto assign = [&](LineFile& file, bool from_base) {
      file.classes.resize(file.lines.size());
      for (std::size_t i = 0; i < file.lines.size(); ++i) {
        const std::string_view line = file.lines[i];
        const std::uint64_t hash = XXH3_64bits(line.data(), line.size());
        std::size_t at = static_cast<std::size_t>(hash) & mask;
        while (table[at].cls != kEmpty && (table[at].hash != hash || first_line[table[at].cls] != line)) {
          at = (at + 1) & mask;
        }
        if (table[at].cls == kEmpty) {
          table[at] = Slot{hash, first_line.size()};
          first_line.push_back(line);
          count_in_a_.push_back(0);
          count_in_b_.push_back(0);
        }
        const std::size_t cls = table[at].cls;
        file.classes[i] = cls;
        ++(from_base ? count_in_a_ : count_in_b_)[cls];
      }
      file.changed_slots.assign(file.lines.size() + 2, 0);
    };
    assign(a_, true);
    assign(b_, false);
  }

  void trim_ends() {
    const long limit = std::min(a_.count(), b_.count());
    long head = 0;
    while (head < limit && a_.classes[static_cast<std::size_t>(head)] == b_.classes[static_cast<std::size_t>(head)]) ++head;
    long tail = 0;
    while (tail < limit - head &&
           a_.classes[static_cast<std::size_t>(a_.count() - 1 - tail)] ==
               b_.classes[static_cast<std::size_t>(b_.count() - 1 - tail)])
      ++tail;
    a_.first = b_.first = head;
    a_.last = a_.count() - tail - 1;
    b_.last = b_.count() - tail - 1;
  }

  // Whether a frequent line sits in a run of unmatched lines on both sides, with few frequent
  // lines among them: then it is left out of the search like the unmatched ones.
  static bool inside_unmatched_run(const std::vector<Action>& action, long i, long start, long end) {
    if (i - start > kSimilarScanWindow) start = i - kSimilarScanWindow;
    if (end - i > kSimilarScanWindow) end = i + kSimilarScanWindow;
    long discarded_before = 0, frequent_before = 1;
    for (long r = 1; i - r >= start; ++r) {
      const Action at = action[static_cast<std::size_t>(i - r)];
      if (at == Action::Discard) ++discarded_before;
      else if (at == Action::Investigate) ++frequent_before;
      else break;
    }
    if (discarded_before == 0) return false;
    long discarded_after = 0, frequent_after = 1;
    for (long r = 1; i + r <= end; ++r) {
      const Action at = action[static_cast<std::size_t>(i + r)];
      if (at == Action::Discard) ++discarded_after;
      else if (at == Action::Investigate) ++frequent_after;
      else break;
    }
    if (discarded_after == 0) return false;
    const long discarded = discarded_before + discarded_after;
    const long frequent = frequent_before + frequent_after;
    return frequent * kKeepDiscardRun < frequent + discarded;
  }

  static void select_searched(LineFile& file, const std::vector<long>& count_in_other) {
    const long limit = std::min(rough_sqrt(file.count()), kMaxEqualLimit);
    std::vector<Action> action(file.lines.size() + 1, Action::Discard);
    for (long i = file.first; i <= file.last; ++i) {
      const long matches = count_in_other[file.classes[static_cast<std::size_t>(i)]];
      action[static_cast<std::size_t>(i)] =
          matches == 0 ? Action::Discard : (matches >= limit ? Action::Investigate : Action::Keep);
    }
    for (long i = file.first; i <= file.last; ++i) {
      const Action at = action[static_cast<std::size_t>(i)];
      if (at == Action::Keep ||
          (at == Action::Investigate && !inside_unmatched_run(action, i, file.first, file.last))) {
        file.searched.push_back(i);
        file.searched_classes.push_back(file.classes[static_cast<std::size_t>(i)]);
      } else {
        file.changed(i) = 1;
      }
    }
  }

  void search() {
    const long n1 = static_cast<long>(a_.searched.size());
    const long n2 = static_cast<long>(b_.searched.size());
    const long diagonals = n1 + n2 + 3;
    vectors_.assign(static_cast<std::size_t>(2 * diagonals + 2), 0);
    forward_ = vectors_.data() + n2 + 1;
    backward_ = vectors_.data() + diagonals + n2 + 1;
    max_cost_ = std::max(rough_sqrt(diagonals), kMaxCostMin);
    h1_ = a_.searched_classes.data();
    h2_ = b_.searched_classes.data();
    compare(0, n1, 0, n2, false);
  }

  // Divide and conquer over the box [off1, lim1) x [off2, lim2) of searched lines.
  void compare(long off1, long lim1, long off2, long lim2, bool need_minimal) {
    while (off1 < lim1 && off2 < lim2 && h1_[off1] == h2_[off2]) ++off1, ++off2;
    while (off1 < lim1 && off2 < lim2 && h1_[lim1 - 1] == h2_[lim2 - 1]) --lim1, --lim2;
    if (off1 == lim1) {
      for (; off2 < lim2; ++off2) b_.changed(b_.searched[static_cast<std::size_t>(off2)]) = 1;
    } else if (off2 == lim2) {
      for (; off1 < lim1; ++off1) a_.changed(a_.searched[static_cast<std::size_t>(off1)]) = 1;
    } else {
      const Split split = find_split(off1, lim1, off2, lim2, need_minimal);
      compare(off1, split.i1, off2, split.i2, split.minimal_low);
      compare(split.i1, lim1, split.i2, lim2, split.minimal_high);
    }
  }

  Split find_split(long off1, long lim1, long off2, long lim2, bool need_minimal) {
    long* kf = forward_;
    long* kb = backward_;
    const long dmin = off1 - lim2, dmax = lim1 - off2;
    const long fmid = off1 - off2, bmid = lim1 - lim2;
    const bool odd = ((fmid - bmid) & 1) != 0;
    long fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    kf[fmid] = off1;
    kb[bmid] = lim1;

    for (long cost = 1;; ++cost) {
      bool got_snake = false;
      // The diagonal range grows by one each way while it stays inside the box; the value
      // just outside it is set so that it never wins the comparison below.
      if (fmin > dmin) kf[--fmin - 1] = -1;
      else ++fmin;
      if (fmax < dmax) kf[++fmax + 1] = -1;
      else --fmax;
      for (long d = fmax; d >= fmin; d -= 2) {
        long i1 = kf[d - 1] >= kf[d + 1] ? kf[d - 1] + 1 : kf[d + 1];
        const long start = i1;
        long i2 = i1 - d;
        while (i1 < lim1 && i2 < lim2 && h1_[i1] == h2_[i2]) ++i1, ++i2;
        if (i1 - start > kSnakeLength) got_snake = true;
        kf[d] = i1;
        if (odd && bmin <= d && d <= bmax && kb[d] <= i1) return {i1, i2, true, true};
      }

      if (bmin > dmin) kb[--bmin - 1] = kLineMax;
      else ++bmin;
      if (bmax < dmax) kb[++bmax + 1] = kLineMax;
      else --bmax;
      for (long d = bmax; d >= bmin; d -= 2) {
        long i1 = kb[d - 1] < kb[d + 1] ? kb[d - 1] : kb[d + 1] - 1;
        const long start = i1;
        long i2 = i1 - d;
        while (i1 > off1 && i2 > off2 && h1_[i1 - 1] == h2_[i2 - 1]) --i1, --i2;
        if (start - i1 > kSnakeLength) got_snake = true;
        kb[d] = i1;
        if (!odd && fmin <= d && d <= fmax && i1 <= kf[d]) return {i1, i2, true, true};
      }

      if (need_minimal) continue;

      if (got_snake && cost > kHeuristicMinCost) {
        Split split;
        long best = 0;
        for (long d = fmax; d >= fmin; d -= 2) {
          const long distance = d > fmid ? d - fmid : fmid - d;
          const long i1 = kf[d];
          const long i2 = i1 - d;
          const long value = (i1 - off1) + (i2 - off2) - distance;
          if (value > kHeuristicFactor * cost && value > best && off1 + kSnakeLength <= i1 && i1 < lim1 &&
              off2 + kSnakeLength <= i2 && i2 < lim2) {
            for (long k = 1; h1_[i1 - k] == h2_[i2 - k]; ++k) {
              if (k == kSnakeLength) {
                best = value;
                split.i1 = i1;
                split.i2 = i2;
                break;
              }
            }
          }
        }
        if (best > 0) {
          split.minimal_low = true;
          split.minimal_high = false;
          return split;
        }
        for (long d = bmax; d >= bmin; d -= 2) {
          const long distance = d > bmid ? d - bmid : bmid - d;
          const long i1 = kb[d];
          const long i2 = i1 - d;
          const long value = (lim1 - i1) + (lim2 - i2) - distance;
          if (value > kHeuristicFactor * cost && value > best && off1 < i1 && i1 <= lim1 - kSnakeLength &&
              off2 < i2 && i2 <= lim2 - kSnakeLength) {
            for (long k = 0; h1_[i1 + k] == h2_[i2 + k]; ++k) {
              if (k == kSnakeLength - 1) {
                best = value;
                split.i1 = i1;
                split.i2 = i2;
                break;
              }
            }
          }
        }
        if (best > 0) {
          split.minimal_low = false;
          split.minimal_high = true;
          return split;
        }
      }

      if (cost >= max_cost_) {
        // Too expensive: take the furthest reaching point of either direction.
        long fbest = -1, fbest1 = -1;
        for (long d = fmax; d >= fmin; d -= 2) {
          long i1 = std::min(kf[d], lim1);
          long i2 = i1 - d;
          if (lim2 < i2) {
            i1 = lim2 + d;
            i2 = lim2;
          }
          if (fbest < i1 + i2) {
            fbest = i1 + i2;
            fbest1 = i1;
          }
        }
        long bbest = kLineMax, bbest1 = kLineMax;
        for (long d = bmax; d >= bmin; d -= 2) {
          long i1 = std::max(off1, kb[d]);
          long i2 = i1 - d;
          if (i2 < off2) {
            i1 = off2 + d;
            i2 = off2;
          }
          if (i1 + i2 < bbest) {
            bbest = i1 + i2;
            bbest1 = i1;
          }
        }
        if ((lim1 + lim2) - bbest < fbest - (off1 + off2)) return {fbest1, fbest - fbest1, true, false};
        return {bbest1, bbest - bbest1, false, true};
      }
    }
  }

  // A group of changed lines [start, end); an empty group sits above the unchanged line `start`.
  struct Group {
    long start = 0;
    long end = 0;
  };

  static Group first_group(LineFile& file) {
    Group g;
    while (file.changed(g.end)) ++g.end;
    return g;
  }

  static bool next_group(LineFile& file, Group& g) {
    if (g.end == file.count()) return false;
    g.start = g.end + 1;
    for (g.end = g.start; file.changed(g.end); ++g.end) {}
    return true;
  }

  static bool previous_group(LineFile& file, Group& g) {
    if (g.start == 0) return false;
    g.end = g.start - 1;
    for (g.start = g.end; file.changed(g.start - 1); --g.start) {}
    return true;
  }

  static bool slide_down(LineFile& file, Group& g) {
    if (g.end < file.count() &&
        file.classes[static_cast<std::size_t>(g.start)] == file.classes[static_cast<std::size_t>(g.end)]) {
      file.changed(g.start++) = 0;
      file.changed(g.end++) = 1;
      while (file.changed(g.end)) ++g.end;
      return true;
    }
    return false;
  }

  static bool slide_up(LineFile& file, Group& g) {
    if (g.start > 0 &&
        file.classes[static_cast<std::size_t>(g.start - 1)] == file.classes[static_cast<std::size_t>(g.end - 1)]) {
      file.changed(--g.start) = 1;
      file.changed(--g.end) = 0;
      while (file.changed(g.start - 1)) --g.start;
      return true;
    }
    return false;
  }

  // Slides every changed group of `file` as far down as it goes, merging groups it meets, and
  // then back up to the last place where it faces a changed group of `other`, so that changes
  // of both files line up into one hunk. `other`'s groups are walked in step.
  static void compact(LineFile& file, LineFile& other) {
    Group g = first_group(file);
    Group go = first_group(other);
    for (;;) {
      if (g.end != g.start) {
        long size = 0;
        long earliest_end = 0;
        long end_matching_other = -1;
        do {
          size = g.end - g.start;
          end_matching_other = -1;
          while (slide_up(file, g)) previous_group(other, go);
          earliest_end = g.end;
          if (go.end > go.start) end_matching_other = g.end;
          while (slide_down(file, g)) {
            next_group(other, go);
            if (go.end > go.start) end_matching_other = g.end;
          }
        } while (size != g.end - g.start);

        if (g.end != earliest_end && end_matching_other != -1) {
          while (go.end == go.start) {
            slide_up(file, g);
            previous_group(other, go);
          }
        }
      }
      if (!next_group(file, g)) break;
      next_group(other, go);
    }
  }

  std::vector<LineEdit> script() const {
    std::vector<LineEdit> edits;
    for (long i1 = a_.count(), i2 = b_.count(); i1 >= 0 || i2 >= 0; --i1, --i2) {
      if (a_.is_changed(i1 - 1) || b_.is_changed(i2 - 1)) {
        const long end1 = i1;
        const long end2 = i2;
        while (a_.is_changed(i1 - 1)) --i1;
        while (b_.is_changed(i2 - 1)) --i2;
        edits.push_back({i1, i2, end1 - i1, end2 - i2});
      }
    }
    std::reverse(edits.begin(), edits.end());
    return edits;
  }

  LineFile a_;
  LineFile b_;
  std::vector<long> count_in_a_;
  std::vector<long> count_in_b_;
  std::vector<long> vectors_;
  long* forward_ = nullptr;
  long* backward_ = nullptr;
  long max_cost_ = kMaxCostMin;
  const std::size_t* h1_ = nullptr;
  const std::size_t* h2_ = nullptr;
};

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::vector<LineEdit> diff_lines(std::span<const std::string_view> base, std::span<const std::string_view> side) {
  return LineDiffer(base, side).run();
}

}  // namespace drav_revision::merge
