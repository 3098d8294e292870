/*
 * Pins down the byte layout BinaryWriter produces and how BinaryReader moves through it, both on
 * whole input and on input that ends too early. Round trips feed the writer's bytes straight to a
 * reader, while the failure cases use hand-written arrays and check the reader's position after
 * the error.
 */
#include "nalvo/binary_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "payload_test_support.h"

namespace nalvo {
namespace {

using test::error_of;
using test::kReadExceeded;

TEST(BinaryWriter, WritesLittleEndianIntegers) {
  BinaryWriter w;
  w.write_u8(0xAB);
  w.write_u16(0x1234);
  w.write_u32(0x01020304);
  w.write_u64(1);
  const Bytes expected = {0xAB, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(w.bytes(), expected);
}

TEST(BinaryWriter, PrefixesTextsAndByteArraysWithTheirLength) {
  BinaryWriter w;
  w.write_string("abc");
  w.write_string("");
  const Bytes payload = {9, 8};
  w.write_bytes(payload);
  // Each length is a four-byte little-endian prefix, so the empty text still takes four zero bytes
  // between the two other values.
  const Bytes expected = {3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 2, 0, 0, 0, 9, 8};
  EXPECT_EQ(w.bytes(), expected);
}

TEST(BinaryWriter, FloatsKeepTheirBitPatterns) {
  BinaryWriter w;
  // Bits are compared because float equality cannot do this job: a NaN never equals itself, and
  // -0.0f equals 0.0f.
  const float nan_with_payload = std::bit_cast<float>(0x7FC01234u);
  write_f32(w, nan_with_payload);
  write_f32(w, -0.0f);
  BinaryReader r(w.bytes());
  EXPECT_EQ(std::bit_cast<std::uint32_t>(read_f32(r)), 0x7FC01234u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(read_f32(r)), 0x80000000u);
}

TEST(BinaryReader, ReadsWhatTheWriterWrote) {
  BinaryWriter w;
  w.write_u8(200);
  w.write_u16(0xBEEF);
  w.write_u32(0xDEADBEEF);
  w.write_u64(0x0123456789ABCDEFull);
  // The explicit length keeps the zero byte inside the text; built from the literal alone, the
  // string would end after "a".
  const std::string with_zero("a\0b", 3);
  w.write_string(with_zero);
  const Bytes blob = {1, 2, 3};
  w.write_bytes(blob);
  w.write_bytes(Bytes{});

  BinaryReader r(w.bytes());
  EXPECT_EQ(r.read_u8(), 200);
  EXPECT_EQ(r.read_u16(), 0xBEEF);
  EXPECT_EQ(r.read_u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.read_u64(), 0x0123456789ABCDEFull);
  EXPECT_EQ(r.read_string(), with_zero);
  const ByteSpan view = r.read_bytes_view();
  EXPECT_EQ(Bytes(view.begin(), view.end()), blob);
  const std::uint64_t before_empty = r.position();
  EXPECT_TRUE(r.read_bytes().empty());
  EXPECT_EQ(r.position(), before_empty + 4);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_NO_THROW(r.require(0));
}

TEST(BinaryReader, ViewsPointIntoTheInput) {
  const Bytes input = {2, 0, 0, 0, 7, 9};
  BinaryReader r(input);
  const ByteSpan view = r.read_bytes_view();
  // The view starts right after the four-byte prefix and shares the input's memory, so it must not
  // outlive that buffer.
  EXPECT_EQ(view.data(), input.data() + 4);
  EXPECT_EQ(view.size(), 2u);
}

TEST(BinaryReader, ShortFixedReadFailsWithoutMoving) {
  const Bytes input = {1, 2, 3};
  BinaryReader r(input);
  EXPECT_EQ(error_of([&] { r.read_u32(); }), kReadExceeded);
  EXPECT_EQ(r.position(), 0u);
  EXPECT_EQ(r.read_u8(), 1);
  // One byte has been read and two remain, so asking for three fails, and the check itself must
  // not move the position.
  EXPECT_EQ(error_of([&] { r.require(3); }), kReadExceeded);
  EXPECT_EQ(r.position(), 1u);
}

// The prefix promises five bytes and three follow. The prefix is read as a value of its own first,
// so the position stays at 4 after the failure and a caller cannot simply retry the same read.
TEST(BinaryReader, CutLengthPrefixedValueLeavesThePrefixConsumed) {
  const Bytes input = {5, 0, 0, 0, 'a', 'b', 'c'};
  struct Case {
    const char* name;
    std::function<void(BinaryReader&)> read;
  };
  const Case cases[] = {
      {"read_string", [](BinaryReader& r) { r.read_string(); }},
      {"read_bytes", [](BinaryReader& r) { r.read_bytes(); }},
      {"read_bytes_view", [](BinaryReader& r) { r.read_bytes_view(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryReader r(input);
    EXPECT_EQ(error_of([&] { c.read(r); }), kReadExceeded);
    EXPECT_EQ(r.position(), 4u);
  }
}

TEST(BinaryReader, HugeLengthPrefixFailsBeforeAllocating) {
  // The prefix reads as 4294967295 with a single byte behind it; the length has to be held against
  // what remains, giving the ordinary read error.
  const Bytes input = {0xFF, 0xFF, 0xFF, 0xFF, 1};
  BinaryReader r(input);
  EXPECT_EQ(error_of([&] { r.read_bytes(); }), kReadExceeded);
}

}  // namespace
}  // namespace nalvo

namespace nalvo {
namespace {

TEST(BinaryWriter, RefusesAByteArrayLongerThanItsPrefixCanSay) {
  BinaryWriter w;
  w.write_u8(1);
  const std::uint8_t one = 0;
  // Never read: the length is refused before any byte is touched.
  const ByteSpan too_long(&one, std::size_t{1} << 32);
  EXPECT_THROW(w.write_bytes(too_long), std::runtime_error);
  // Only the byte written earlier is there: the refusal comes before the prefix is appended, so no
  // partial value is left behind.
  EXPECT_EQ(w.bytes().size(), 1u);
}

}  // namespace
}  // namespace nalvo
