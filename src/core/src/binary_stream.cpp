/*
 * Encodes integers, byte runs and strings into a growing buffer, low byte first, and decodes the
 * same layout. Byte runs and strings carry a 32-bit length prefix, but nothing marks the type of a
 * value, so reads must come in the order of the writes. Each read goes through take, which checks
 * the bounds before it moves the position.
 */
#include "nalvo/binary_stream.h"

#include <limits>
#include <stdexcept>

namespace nalvo {

namespace {

void append_le(Bytes& buffer, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    // The cast keeps the low 8 bits of the shifted value: 0x1234 with width 2 is stored as 0x34,
    // 0x12.
    buffer.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// Runs before the prefix is appended, so a value that is too long throws and leaves the buffer
// unchanged.
std::uint32_t checked_length(std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    throw std::runtime_error("binary value is too long for its 32-bit length prefix");
  }
  return static_cast<std::uint32_t>(size);
}

[[noreturn]] void throw_exceeded() { throw std::runtime_error(kBinaryReadExceededMessage); }

}  // namespace

void BinaryWriter::write_u8(std::uint8_t value) { buffer_.push_back(value); }
void BinaryWriter::write_u16(std::uint16_t value) { append_le(buffer_, value, 2); }
void BinaryWriter::write_u32(std::uint32_t value) { append_le(buffer_, value, 4); }
void BinaryWriter::write_u64(std::uint64_t value) { append_le(buffer_, value, 8); }

void BinaryWriter::write_bytes(ByteSpan bytes) {
  write_u32(checked_length(bytes.size()));
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void BinaryWriter::write_string(const std::string& text) {
  write_u32(checked_length(text.size()));
  buffer_.insert(buffer_.end(), text.begin(), text.end());
}

void BinaryReader::require(std::uint64_t count) const {
  // Comparing with what is left avoids a sum of position and count, which could wrap for a huge
  // count.
  if (count > remaining()) throw_exceeded();
}

ByteSpan BinaryReader::take(std::uint64_t count) {
  require(count);
  // The view points into the input without copying it. The position moves only after the check has
  // passed, so a failed take consumes nothing.
  ByteSpan view = data_.subspan(static_cast<std::size_t>(position_), static_cast<std::size_t>(count));
  position_ += count;
  return view;
}

namespace {
std::uint64_t assemble_le(ByteSpan bytes) {
  std::uint64_t value = 0;
  // The byte is widened first because it would otherwise be shifted as an int, which is undefined
  // for shifts of 32 and more.
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return value;
}
}  // namespace

std::uint8_t BinaryReader::read_u8() { return take(1)[0]; }
std::uint16_t BinaryReader::read_u16() { return static_cast<std::uint16_t>(assemble_le(take(2))); }
std::uint32_t BinaryReader::read_u32() { return static_cast<std::uint32_t>(assemble_le(take(4))); }
std::uint64_t BinaryReader::read_u64() { return assemble_le(take(8)); }

// The length prefix stays consumed when the value itself is cut short.
ByteSpan BinaryReader::take_length_prefixed() {
  const std::uint32_t length = read_u32();
  return take(length);
}

Bytes BinaryReader::read_bytes() {
  const ByteSpan view = take_length_prefixed();
  return Bytes(view.begin(), view.end());
}

// Unlike read_bytes this makes no copy, so the result is usable only while the underlying input
// lives.
ByteSpan BinaryReader::read_bytes_view() { return take_length_prefixed(); }

std::string BinaryReader::read_string() {
  const ByteSpan view = take_length_prefixed();
  return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

}  // namespace nalvo
