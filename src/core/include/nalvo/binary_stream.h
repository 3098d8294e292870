#pragma once

// The byte-level conventions every binary format of the player shares: little-endian
// integers, no alignment, no field tags, and 32-bit length prefixes. A format is a sequence
// of calls on these two classes; magics, versions, counts and optional trailing fields
// belong to the format's own code.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nalvo {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

class BinaryWriter {
 public:
  void write_u8(std::uint8_t value);
  void write_u16(std::uint16_t value);
  void write_u32(std::uint32_t value);
  void write_u64(std::uint64_t value);
  // A u32 length, then the bytes. Throws std::runtime_error, appending nothing, when the
  // length does not fit in 32 bits.
  void write_bytes(ByteSpan bytes);
  void write_string(const std::string& text);

  // Room for this many bytes in all, for a caller that knows its size in advance.
  void reserve(std::size_t total_bytes) { buffer_.reserve(total_bytes); }

  const Bytes& bytes() const& noexcept { return buffer_; }
  Bytes bytes() && noexcept { return std::move(buffer_); }

 private:
  Bytes buffer_;
};

// Reads over bytes it does not own; the caller keeps them alive as long as the reader and
// every view taken from it. Every read checks before it consumes and throws
// std::runtime_error("cooked binary read exceeded buffer") when the bytes are not there.
class BinaryReader {
 public:
  explicit BinaryReader(ByteSpan data) noexcept : data_(data) {}

  void require(std::uint64_t count) const;

  std::uint8_t read_u8();
  std::uint16_t read_u16();
  std::uint32_t read_u32();
  std::uint64_t read_u64();

  Bytes read_bytes();
  ByteSpan read_bytes_view();
  std::string read_string();

  std::uint64_t remaining() const noexcept { return data_.size() - position_; }
  std::uint64_t position() const noexcept { return position_; }

 private:
  ByteSpan take(std::uint64_t count);
  ByteSpan take_length_prefixed();

  ByteSpan data_;
  std::uint64_t position_ = 0;
};

// The only message of the reader, shared by every format.
inline constexpr const char* kBinaryReadExceededMessage = "cooked binary read exceeded buffer";

// Conventions every format builds on the two classes. An f32 travels as the u32 holding its
// IEEE-754 bit pattern, so NaN payloads and negative zero survive; a bool as one byte.
inline void write_f32(BinaryWriter& writer, float value) { writer.write_u32(std::bit_cast<std::uint32_t>(value)); }
inline float read_f32(BinaryReader& reader) { return std::bit_cast<float>(reader.read_u32()); }
inline void write_bool8(BinaryWriter& writer, bool value) { writer.write_u8(value ? 1 : 0); }
inline bool read_bool8(BinaryReader& reader) { return reader.read_u8() != 0; }

// A fixed-size float array travels as its elements in order, without a count.
template <std::size_t N>
void write_f32_array(BinaryWriter& writer, const std::array<float, N>& values) {
  for (const float value : values) write_f32(writer, value);
}
template <std::size_t N>
void read_f32_array(BinaryReader& reader, std::array<float, N>& values) {
  for (float& value : values) value = read_f32(reader);
}
template <std::size_t N>
std::array<float, N> read_f32_array(BinaryReader& reader) {
  std::array<float, N> values{};
  read_f32_array(reader, values);
  return values;
}

// A fixed-size flag array travels as one byte per flag, without a count.
template <std::size_t N>
void write_bool8_array(BinaryWriter& writer, const std::array<bool, N>& values) {
  for (const bool value : values) write_bool8(writer, value);
}
template <std::size_t N>
std::array<bool, N> read_bool8_array(BinaryReader& reader) {
  std::array<bool, N> values{};
  for (bool& value : values) value = read_bool8(reader);
  return values;
}

// Room for at most as many entries as the remaining bytes could hold, so a corrupt count
// ends in the reader's error instead of a huge allocation.
template <typename T>
void reserve_bounded(std::vector<T>& v, std::uint64_t count, const BinaryReader& reader, std::uint64_t min_entry_bytes) {
  const std::uint64_t could_hold = reader.remaining() / min_entry_bytes;
  v.reserve(static_cast<std::size_t>(count < could_hold ? count : could_hold));
}

}  // namespace nalvo
