#include <gtest/gtest.h>

#include <algorithm>

#include "drav_base/types/fragment.h"
#include "drav_base/types/hash.h"
#include "drav_base/types/hex_or_bytes.h"
#include "drav_base/types/typed_bytes.h"

using namespace drav_base;

TEST(TypedBytes, ToAlignedCopiesOnlyMisalignedBuffers) {
  const Bytes whole = Bytes::copy_of(std::vector<std::uint8_t>(64, 1));
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(whole.data()) % 8, 0u);

  const Bytes aligned = typed_bytes::to_aligned(whole.slice(8, 16), 8);
  EXPECT_EQ(aligned.data(), whole.data() + 8);  // no copy

  const Bytes odd = whole.slice(3, 16);
  const Bytes fixed = typed_bytes::to_aligned(odd, 4);
  EXPECT_NE(fixed.data(), odd.data());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fixed.data()) % 8, 0u);
  EXPECT_TRUE(std::equal(fixed.span().begin(), fixed.span().end(), odd.span().begin(), odd.span().end()));

  EXPECT_TRUE(typed_bytes::to_aligned(Bytes(), 8).empty());
}

TEST(TypedBytes, CloneAndResizeZeroed) {
  const std::vector<std::uint8_t> old(40, 7);
  const auto grown = typed_bytes::clone_and_resize_zeroed(old, 3);
  ASSERT_EQ(grown.size(), 96u);
  EXPECT_TRUE(std::all_of(grown.begin(), grown.begin() + 40, [](auto b) { return b == 7; }));
  EXPECT_TRUE(std::all_of(grown.begin() + 40, grown.end(), [](auto b) { return b == 0; }));
}

TEST(HexOrBytes, TextAndBytes) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {std::string(63, 'a'), "Odd number of digits"},
      {std::string(62, 'a'), "Invalid string length"},
      {std::string(66, 'a'), "Invalid string length"},
      {std::string(10, 'a') + "x" + std::string(53, 'a'), "Invalid character 'x' at position 10"},
  };
  for (const auto& c : cases) {
    auto r = hex_or_bytes_from_text<Hash>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(hex_or_bytes_from_text<Context>(std::string(32, 'F')).value().to_string(), std::string(32, 'f'));
  EXPECT_EQ(hex_or_bytes_from_text<Context>(std::string(31, 'F')).error().message(), "Odd number of digits");
  const std::vector<std::uint8_t> raw(16, 0xab);
  std::string abab;
  for (int i = 0; i < 16; ++i) abab += "ab";
  EXPECT_EQ(hex_or_bytes_from_bytes<Context>(raw).to_string(), abab);
  EXPECT_TRUE(hex_or_bytes_from_bytes<Hash>(raw).is_zero());  // too short for a hash
}

TEST(Fragment, DebugForm) {
  EXPECT_EQ((Fragment{65536, 100, 4096}).debug(), "Fragment { flags: 65536, size_payload: 100, size_content: 4096 }");
}
