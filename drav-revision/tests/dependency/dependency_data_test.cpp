// The dependency table: its edits keep entries and tags sorted, and its decoder refuses every
// damaged blob with its own message before reserving memory the blob cannot back.
#include "drav_revision/dependency/data.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using drav_revision::dependency::DependencyData;
using drav_revision::dependency::DependencyEntry;
using Tags = std::vector<std::string>;

// Writes each word as four bytes, lowest first, whatever the byte order of the host: 7 becomes 07
// 00 00 00.
std::vector<std::uint8_t> blob(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return out;
}
constexpr std::uint32_t kMagic = 0x66646570;

// Turns success into the text "decoded", so one table can hold both the refused blobs and the
// accepted one.
std::string decode_failure(const std::vector<std::uint8_t> &bytes) {
  auto decoded = DependencyData::deserialize(bytes);
  return decoded ? std::string("decoded") : decoded.error().message();
}

TEST(DependencyData, DamagedBlobsAreRefusedWithTheirMessage) {
  // One entry (node 7) with a 3-byte tag "abc": entry header, tag length 3, bytes, one pad.
  std::vector<std::uint8_t> one_tag = blob({kMagic, 1, 1, 0, 7, 1});
  // The tag length takes two bytes, low byte first, so 3 and 0 mean three. A tag of odd length is
  // followed by one pad byte.
  for (int b : {3, 0, int('a'), int('b'), int('c'), 0}) one_tag.push_back(static_cast<std::uint8_t>(b));
  // Works on a copy, so the blob passed in stays whole for the other cases. It must hold at least
  // n bytes.
  auto cut = [](std::vector<std::uint8_t> v, std::size_t n) {
    v.erase(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
    return v;
  };
  std::vector<std::uint8_t> bad_utf8 = one_tag;
  // Offset 26 is the "a": 16 bytes of header, 8 of entry header and 2 of tag length come before
  // it.
  bad_utf8[26] = 0xff;
  std::vector<std::uint8_t> many_tags = blob({kMagic, 1, 1, 0, 7, 100});
  // Each blob fails at one check. The bad magic is the right one with its bytes reversed. Three
  // entries need at least 24 bytes after the header, and the cut leaves 23. Cutting one byte from
  // the tagged blob loses only the pad; cutting two also loses the "c".
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    std::string expected;
  } cases[] = {
      {"empty", {}, "dependency blob too short"},
      {"fifteen bytes", cut(blob({kMagic, 1, 0, 0}), 1), "dependency blob too short"},
      {"bad magic", blob({0x70656466, 1, 0, 0}), "dependency blob bad magic"},
      {"version 2", blob({kMagic, 2, 0, 0}), "dependency blob unsupported version"},
      {"count beyond the bytes", cut(blob({kMagic, 1, 3, 0, 0, 0, 0, 0, 0, 0}), 1),
       "dependency blob entry_count exceeds what buffer can hold"},
      {"tag count beyond the bytes", many_tags, "dependency blob tag_count exceeds remaining buffer"},
      {"tag text cut", cut(one_tag, 2), "dependency blob truncated tag data"},
      {"padding cut", cut(one_tag, 1), "dependency blob truncated tag padding"},
      {"tag not UTF-8", bad_utf8, "dependency blob invalid UTF-8 in tag: invalid UTF-8 sequence"},
      {"whole", one_tag, "decoded"},
  };
  for (const Case &c : cases) EXPECT_EQ(decode_failure(c.bytes), c.expected) << c.name;
}

TEST(DependencyData, DecodesWhatItEncodesAndIgnoresPaddingValuesAndTrailingBytes) {
  DependencyData table;
  // Nodes are added out of order and "b" is given twice; the table must sort nodes and tags and
  // keep each tag once.
  table.add(9, {"b", "a", "b"});
  table.add(2, {});
  table.add(5, {"odd", "even"});
  EXPECT_EQ(table.entries(), (std::vector<DependencyEntry>{{2, {}}, {5, {"even", "odd"}}, {9, {"a", "b"}}}));
  auto bytes = table.serialize();
  EXPECT_EQ(bytes.size(), table.encoded_size());
  bytes.push_back(0x5a);  // ignored
  auto back = DependencyData::deserialize(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back.value(), table);

  // An empty table still encodes to the bare 16-byte header.
  EXPECT_EQ(DependencyData().serialize(), blob({kMagic, 1, 0, 0}));
  std::vector<std::uint8_t> padded = blob({kMagic, 1, 1, 0, 7, 1});
  for (int b : {1, 0, int('x'), 0xee}) padded.push_back(static_cast<std::uint8_t>(b));  // a non-zero pad is accepted
  auto read = DependencyData::deserialize(padded);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value().entries(), (std::vector<DependencyEntry>{{7, {"x"}}}));
}

TEST(DependencyData, AddRemoveAndFilterFollowTheirRules) {
  // The removed flag is true only when the whole entry goes. Taking "a" from a node that carries
  // "a" and "b" changes the table but gives false. An empty tag list drops the entry, and so does
  // any list when the entry has no tags.
  struct Case {
    const char *name;
    std::vector<DependencyEntry> before;
    std::uint32_t node;
    Tags tags;
    bool removed;
    std::vector<DependencyEntry> after;
  } cases[] = {
      {"unknown node", {{1, {"a"}}}, 2, {}, false, {{1, {"a"}}}},
      {"tags it does not carry", {{1, {"a"}}}, 1, {"z"}, false, {{1, {"a"}}}},
      {"some of its tags", {{1, {"a", "b"}}}, 1, {"a"}, false, {{1, {"b"}}}},
      {"its last tags", {{1, {"a", "b"}}}, 1, {"b", "a"}, true, {}},
      {"no tags given", {{1, {"a"}}, {3, {}}}, 1, {}, true, {{3, {}}}},
      {"an entry without tags", {{3, {}}}, 3, {"a"}, true, {}},
  };
  for (const Case &c : cases) {
    DependencyData table(c.before);
    EXPECT_EQ(table.remove(c.node, c.tags), c.removed) << c.name;
    EXPECT_EQ(table.entries(), c.after) << c.name;
  }

  DependencyData table;
  table.add(4, {"c"});
  table.add(4, {"b", "a", "b"});
  // Adding no tags to a known node leaves its tags as they are; only remove reads an empty list as
  // the whole entry.
  table.add(4, {});
  EXPECT_EQ(table.entries(), (std::vector<DependencyEntry>{{4, {"a", "b", "c"}}}));
  table.add(1, {"texture"});
  EXPECT_TRUE(table.contains(1));
  EXPECT_FALSE(table.contains(2));
  EXPECT_EQ(table.filter_entries({"tex"}).size(), 0u);  // whole tags only
  // One matching tag is enough: node 4 carries "b" and node 1 carries "texture". The empty filter
  // on the next line matches every entry.
  EXPECT_EQ(table.filter_entries({"b", "texture"}).size(), 2u);
  EXPECT_EQ(table.filter_entries({}).size(), 2u);
}

TEST(DependencyData, AnUnsortedDecodedTableStaysInBounds) {
  // Tables are written sorted; a decoded one is taken as stored, and lookups on it must not
  // leave the list whatever its order.
  auto bytes = blob({kMagic, 1, 3, 0, 9, 0, 1, 0, 5, 0});
  auto table = DependencyData::deserialize(bytes);
  ASSERT_TRUE(table);
  DependencyData t = table.value();
  // The results are discarded because a lookup on an unsorted list may miss a node that is there;
  // only staying within the list matters.
  for (std::uint32_t n : {0u, 1u, 5u, 9u, 10u}) (void)t.contains(n);
  t.add(7, {"x"});
  (void)t.remove(100, {});
  // Node 7 was absent, so adding it gives a fourth entry wherever it lands, and removing the
  // unknown node 100 takes nothing away.
  EXPECT_EQ(t.entries().size(), 4u);
}

}  // namespace
