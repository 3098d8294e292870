// The values that cross the C interface: copies, releases and conversions of strings and
// arrays, and the debug forms the command log prints.
#include "drav_revision/interface/values.h"
#include "drav_revision/util/path/relative_path.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace iface = drav_revision::interface;

// The table pairs each source with the text its copy must hold. Both zero-length rows expect the
// same result as an empty text, so a zero length has to decide the outcome before the pointer is
// looked at.
TEST(DravStringValue, CopyAlwaysMakesATerminatedBlockOfItsOwn) {
  struct Case {
    const char *name;
    DravString source;
    std::string expected;
  };
  // A pointer that must never be read: freed memory.
  const char *dangling = new char[4];
  delete[] dangling;
  // The explicit length 3 keeps the bytes after the zero; built from the literal alone, the string
  // would stop at "a".
  const std::string with_zero("a\0b", 3);
  const Case cases[] = {
      {"null and zero length", DravString{nullptr, 0}, ""},
      {"dangling pointer and zero length", DravString{dangling, 0}, ""},
      {"text", DravString{"hello", 5}, "hello"},
      {"embedded zero", DravString{with_zero.data(), 3}, with_zero},
  };
  for (const auto &c : cases) {
    DravString copy = iface::string_copy(c.source);
    // Fatal, because the checks below read through the pointer.
    ASSERT_NE(copy.ptr, nullptr) << c.name;
    EXPECT_NE(copy.ptr, c.source.ptr) << c.name;
    EXPECT_EQ(copy.len, c.expected.size()) << c.name;
    EXPECT_EQ(std::string(copy.ptr, copy.len), c.expected) << c.name;
    // The terminator lies outside `len`: "hello" has length 5 and its zero at index 5, so the
    // block holds at least `len` + 1 bytes.
    EXPECT_EQ(copy.ptr[copy.len], '\0') << c.name;
    iface::string_release(copy);
  }
}

// The release resets the caller's own value, so the second call sees a null pointer and length 0
// instead of a block already freed.
TEST(DravStringValue, ReleaseLeavesTheNullFormAndIsHarmlessTwice) {
  DravString s = iface::string_from("abc");
  iface::string_release(s);
  EXPECT_EQ(s.ptr, nullptr);
  EXPECT_EQ(s.len, 0u);
  iface::string_release(s);
  EXPECT_EQ(s.ptr, nullptr);
}

// Absent and empty differ only in the pointer, null against allocated. Converting back folds both
// into `nullopt`, so code that needs the difference must look at the pointer first.
TEST(DravStringValue, OptionalConversionsKeepAbsentAndEmptyApart) {
  DravString absent = iface::string_from(std::optional<std::string>());
  EXPECT_EQ(absent.ptr, nullptr);
  EXPECT_EQ(iface::string_into_optional(absent), std::nullopt);

  DravString empty = iface::string_from(std::optional<std::string>(""));
  ASSERT_NE(empty.ptr, nullptr);  // the allocated empty form, freed by the conversion
  EXPECT_EQ(iface::string_into_optional(empty), std::nullopt);
  EXPECT_EQ(empty.ptr, nullptr);

  const std::string with_zero("x\0y", 3);
  DravString text = iface::string_from(with_zero);
  EXPECT_EQ(iface::string_into_optional(text), std::optional<std::string>(with_zero));
}

TEST(DravStringValue, PathsAreShownWithInvalidUtf8Replaced) {
  // The lone byte ff becomes the three bytes ef bf bd (U+FFFD), while c3 a9 is valid and stays.
  // The literal is split after \xff because a hex escape would otherwise take in the following
  // "b".
  DravString s = iface::string_from_path(std::filesystem::path(std::string("a/\xff" "b/\xc3\xa9")));
  EXPECT_EQ(std::string(iface::string_view(s)), "a/\xef\xbf\xbd" "b/\xc3\xa9");
  iface::string_release(s);
}

// Only the path's own view is copied: a popped path leaves its last component behind.
TEST(DravStringValue, RelativePathGivesTheTextOfItsView) {
  auto path = drav_revision::util::path::RelativePath::parse("Dir/Sub/File.txt");
  path.pop();
  DravString s = iface::string_from(path);
  EXPECT_EQ(std::string(iface::string_view(s)), "Dir/Sub");
  // The text is 7 bytes long, and index 7 of the path as parsed holds a '/', so the copy needs a
  // terminator of its own.
  EXPECT_EQ(s.ptr[s.len], '\0');
  iface::string_release(s);
  DravString root = iface::string_from(drav_revision::util::path::RelativePath());
  EXPECT_EQ(root.len, 0u);
  EXPECT_NE(root.ptr, nullptr) << "an empty text gives the allocated empty form";
  iface::string_release(root);
}

// An element record holding a string among plain fields.
struct Item {
  uint64_t id;
  DravString name;
};
struct ItemArray {
  const Item *ptr;
  uint64_t len;
};
// Brings together the shapes a deep copy has to handle: an array of records that own strings, an
// array of strings, and a plain field.
struct Holder {
  ItemArray items;
  DravStringArray tags;
  uint8_t flag;
};

}  // namespace

// Specialisations must stand in a namespace enclosing the template, so the unnamed namespace is
// closed before them and reopened after. They also have to precede the first use that would
// instantiate the template for these types.
template <>
struct drav_revision::interface::RecordFields<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::make_tuple(field("id", &Item::id), field("name", &Item::name));
};
template <>
struct drav_revision::interface::RecordFields<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields =
      std::make_tuple(field("items", &Holder::items), field("tags", &Holder::tags), field("flag", &Holder::flag));
};

namespace {

TEST(DravArrayValue, EmptySourcesCopyToTheNullEmptyArray) {
  const DravString one{"a", 1};
  // In the first source the length 5 must not be trusted: nothing stands behind the null pointer,
  // and the copy reports length 0.
  const DravStringArray sources[] = {{nullptr, 5}, {&one, 0}, {nullptr, 0}};
  for (const auto &source : sources) {
    DravStringArray copy = iface::array_copy(source);
    EXPECT_EQ(copy.ptr, nullptr);
    EXPECT_EQ(copy.len, 0u);
  }
}

TEST(DravArrayValue, NestedStringsAreCopiedSoTheSourceOutlivesTheCopy) {
  std::string first = "first", second = "second";
  // The names borrow the memory of the two local strings, so this source must never be released
  // itself.
  Item items[2] = {{1, DravString{first.data(), first.size()}}, {2, DravString{second.data(), second.size()}}};
  // Null with length 3 counts as empty, which is why the debug text below shows `tags: []`.
  Holder source{ItemArray{items, 2}, DravStringArray{nullptr, 3}, 1};
  {
    iface::Owned<Holder> copy(source);
    ASSERT_EQ(copy->items.len, 2u);
    EXPECT_NE(copy->items.ptr, items);
    EXPECT_NE(copy->items.ptr[0].name.ptr, first.data());
    EXPECT_EQ(iface::record_debug(copy.get()), "Holder { items: [Item { id: 1, name: first }, Item { id: 2, name: second }], tags: [], flag: 1 }");
  }  // the copy is released here; the source must be untouched
  // Had the copy shared the name pointers, its release would have hit memory owned by `second`.
  EXPECT_EQ(std::string(items[1].name.ptr, items[1].name.len), "second");
}

TEST(DravArrayValue, FromVecTakesExactlyTheElements) {
  std::vector<DravString> strings;
  strings.push_back(iface::string_from("a"));
  strings.push_back(iface::string_from("b"));
  // The strings are not released one by one: they pass with the vector into the array, which the
  // `Owned` value then holds.
  auto array = iface::Owned<DravStringArray>::adopt(iface::array_from_vec<DravStringArray>(std::move(strings)));
  std::string out;
  iface::array_debug(out, array.get());
  EXPECT_EQ(out, "[a, b]");
  // An empty vector gives a null pointer, unlike an empty text, which gets an allocated block.
  EXPECT_EQ(iface::array_from_vec<DravStringArray>({}).ptr, nullptr);
}

TEST(BranchLocationValue, OnlyBitZeroCounts) {
  // 2 is binary 10, with bit zero clear, so it reads as local; 3 is binary 11 and reads as remote.
  const std::pair<DravBranchLocation, const char *> cases[] = {{0, "local"}, {1, "remote"}, {2, "local"}, {3, "remote"}};
  for (auto [value, text] : cases) EXPECT_EQ(iface::branch_location_text(value), text) << value;
}

}  // namespace
