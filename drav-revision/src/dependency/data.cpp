/*
 * Keeps a table of nodes, each with its own tags, and converts it to and from a byte form. Adding,
 * removing and looking up all find a node through the same bisection, so they rely on entries
 * standing in ascending node order. Adding also keeps each tag list ascending and free of repeats.
 * The size calculation, the writer and the reader share one layout and must change together. The
 * reader checks lengths and UTF-8 but takes the order of entries and tags as it finds them.
 */
#include "drav_revision/dependency/data.h"

#include <algorithm>

#include "drav_revision/util/encoding/display_text.h"

namespace drav_revision::dependency {

namespace {

using Out = drav_base::Result<DependencyData, DependencyError>;

DependencyError fail(const char *text) { return DependencyError::internal(text); }

// Reads the low byte first on any host: bytes 01 02 00 00 give 513. The caller must already know
// that four bytes remain from `at`. Each byte is widened before its shift, because it would
// otherwise promote to a signed int and a shift by 24 could reach the sign bit.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
void put_u32(std::vector<std::uint8_t> &out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t> &out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Sorted copy of `tags` without repeats.
std::vector<std::string> sorted_unique(const std::vector<std::string> &tags) {
  std::vector<std::string> out = tags;
  std::stable_sort(out.begin(), out.end());
  // unique drops only neighbouring repeats, so the sort has to come first: b, a, b becomes a, b, b
  // and then a, b.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// Returns the index of the first entry whose node is not below the wanted one, which is also where
// a missing node belongs. With nodes 3, 7, 9, asking for 8 gives index 2 and found false, and
// asking for 10 gives 3, one past the end.
std::size_t DependencyData::position(std::uint32_t node, bool &found) const {
  // A plain bisection over indices: whatever order a decoded table has, it never leaves the
  // list.
  std::size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (entries_[mid].node < node) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The bound is tested first, since lo equals the size when the list is empty or every node is
  // smaller.
  found = lo < entries_.size() && entries_[lo].node == node;
  return lo;
}

// A new node gets its own entry; a known one has the tags merged into those it holds. Empty tags
// still create a missing entry but leave an existing one as it was.
void DependencyData::add(std::uint32_t node, const std::vector<std::string> &tags) {
  bool found = false;
  const std::size_t at = position(node, found);
  if (!found) {
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), DependencyEntry{node, sorted_unique(tags)});
    return;
  }
  std::vector<std::string> &have = entries_[at].tags;
  for (const std::string &tag : tags) {
    std::size_t lo = 0, hi = have.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (have[mid] < tag) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < have.size() && have[lo] == tag) continue;
    // Inserting at the bisected place keeps the tags sorted for the next pass: b added to a, c
    // stops at index 1 and gives a, b, c.
    have.insert(have.begin() + static_cast<std::ptrdiff_t>(lo), tag);
  }
}

// Returns true only when the whole entry goes. Taking a from an entry tagged a, b shortens it and
// returns false; taking b afterwards empties it, so the entry is erased and the result is true.
bool DependencyData::remove(std::uint32_t node, const std::vector<std::string> &tags) {
  bool found = false;
  const std::size_t at = position(node, found);
  if (!found) return false;
  std::vector<std::string> &have = entries_[at].tags;
  // No tags in the call means the node is dropped with all its tags. An entry without tags is
  // dropped whichever tags the call names.
  if (tags.empty() || have.empty()) {
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }
  const std::size_t before = have.size();
  have.erase(std::remove_if(have.begin(), have.end(),
                            [&](const std::string &t) { return std::find(tags.begin(), tags.end(), t) != tags.end(); }),
             have.end());
  if (have.size() == before || !have.empty()) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

bool DependencyData::contains(std::uint32_t node) const {
  bool found = false;
  (void)position(node, found);
  return found;
}

// Counts 16 bytes of header, 8 per entry, and per tag a 2-byte length, the text and a pad byte if
// the text is odd. One entry tagged abc takes 16 + 8 + 2 + 3 + 1 = 30.
std::uint64_t DependencyData::encoded_size() const {
  std::uint64_t size = 16;
  for (const DependencyEntry &entry : entries_) {
    size += 8;
    for (const std::string &tag : entry.tags) size += 2 + tag.size() + tag.size() % 2;
  }
  return size;
}

std::vector<std::uint8_t> DependencyData::serialize() const {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(encoded_size()));
  put_u32(out, DEPENDENCY_BLOB_MAGIC);
  put_u32(out, DEPENDENCY_BLOB_VERSION);
  put_u32(out, static_cast<std::uint32_t>(entries_.size()));
  put_u32(out, 0);
  for (const DependencyEntry &entry : entries_) {
    put_u32(out, entry.node);
    put_u16(out, static_cast<std::uint16_t>(entry.tags.size()));
    put_u16(out, 0);
    for (const std::string &tag : entry.tags) {
      put_u16(out, static_cast<std::uint16_t>(tag.size()));
      out.insert(out.end(), tag.begin(), tag.end());
      // The stored length leaves out the pad byte, so the reader must derive it from the same
      // odd-length test. Padding keeps every later field at an even offset.
      if (tag.size() % 2) out.push_back(0);
    }
  }
  return out;
}

Out DependencyData::deserialize(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 16) return Out(drav_base::Err(fail("dependency blob too short")));
  if (u32_at(b, 0) != DEPENDENCY_BLOB_MAGIC) return Out(drav_base::Err(fail("dependency blob bad magic")));
  if (u32_at(b, 4) != DEPENDENCY_BLOB_VERSION) return Out(drav_base::Err(fail("dependency blob unsupported version")));
  const std::uint32_t count = u32_at(b, 8);
  // Every entry needs at least 8 bytes: a damaged count cannot make us reserve much.
  if (count > (n - 16) / 8) {
    return Out(drav_base::Err(fail("dependency blob entry_count exceeds what buffer can hold")));
  }
  std::vector<DependencyEntry> entries;
  entries.reserve(count);
  std::size_t p = 16;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The count check covers only the fixed 8 bytes per entry, and tags use up more. With 32 bytes
    // and a count of 2, a two-byte tag in the first entry moves p to 28, and the second entry no
    // longer fits.
    if (p + 8 > n) return Out(drav_base::Err(fail("dependency blob truncated entry")));
    DependencyEntry entry;
    entry.node = u32_at(b, p);
    const std::uint16_t tag_count = u16_at(b, p + 4);
    p += 8;
    // Each tag needs at least its 2-byte length, so this bounds the reserve below by the bytes
    // really left.
    if (n - p < 2u * tag_count) {
      return Out(drav_base::Err(fail("dependency blob tag_count exceeds remaining buffer")));
    }
    entry.tags.reserve(tag_count);
    for (std::uint16_t t = 0; t < tag_count; ++t) {
      if (p + 2 > n) return Out(drav_base::Err(fail("dependency blob truncated tag")));
      const std::uint16_t len = u16_at(b, p);
      p += 2;
      if (p + len > n) return Out(drav_base::Err(fail("dependency blob truncated tag data")));
      const auto text = b.subspan(p, len);
      if (!util::encoding::is_valid_utf8(text)) {
        return Out(drav_base::Err(DependencyError::internal_with_context(
            drav_error_set::StringError{"invalid UTF-8 sequence"}, "dependency blob invalid UTF-8 in tag")));
      }
      entry.tags.emplace_back(text.begin(), text.end());
      p += len;
      if (len % 2) {
        if (p >= n) return Out(drav_base::Err(fail("dependency blob truncated tag padding")));
        p += 1;
      }
    }
    entries.push_back(std::move(entry));
  }
  return Out(DependencyData(std::move(entries)));
}

// An empty filter selects everything. Otherwise one shared tag is enough, the entry is returned
// with all its tags, and an untagged entry never matches.
std::vector<DependencyEntry> DependencyData::filter_entries(const std::vector<std::string> &filter) const {
  if (filter.empty()) return entries_;
  std::vector<DependencyEntry> out;
  for (const DependencyEntry &entry : entries_) {
    const bool match = std::any_of(entry.tags.begin(), entry.tags.end(), [&](const std::string &tag) {
      return std::find(filter.begin(), filter.end(), tag) != filter.end();
    });
    if (match) out.push_back(entry);
  }
  return out;
}

}  // namespace drav_revision::dependency
