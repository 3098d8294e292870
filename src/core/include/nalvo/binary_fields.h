#pragma once

// A record's layout written once. A layout is a function `(auto& io, auto& record)` that names
// the record's fields in stored order; run with a FieldWriter (and a const record) it writes
// them, run with a FieldReader it reads them back into the record. Where the two directions
// differ the layout says so through the io:
// - `io.more()` guards a field appended in a later layout: always true when writing, and when
//   reading true only while bytes remain;
// - `io.require(ok, message)` rejects what was just read with std::runtime_error(message) and
//   does nothing when writing;
// - `io.enumeration(value, max, message)` stores an enumeration as a u32 and rejects a read
//   value above `max`; without `max` the layout checks the value itself.
// Replacing an out-of-range value with a default, clamping, and deriving fields happen in the
// decoder after the layout has run, since they never change what is read next.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nalvo/binary_stream.h"

namespace nalvo {

class FieldWriter {
 public:
  explicit FieldWriter(BinaryWriter& writer) : writer_(writer) {}

  void u8(std::uint8_t value) { writer_.write_u8(value); }
  void u32(std::uint32_t value) { writer_.write_u32(value); }
  void i32(std::int32_t value) { writer_.write_u32(static_cast<std::uint32_t>(value)); }
  void u64(std::uint64_t value) { writer_.write_u64(value); }
  void f32(float value) { write_f32(writer_, value); }
  void bool8(bool value) { write_bool8(writer_, value); }
  // A flag stored as a whole u32 of 0 or 1.
  void bool32(bool value) { writer_.write_u32(value ? 1u : 0u); }
  void string(const std::string& value) { writer_.write_string(value); }
  // Any of the stable ids: its u64 value.
  template <typename Id>
  void id(const Id& value) {
    writer_.write_u64(value.value);
  }
  template <std::size_t N>
  void f32s(const std::array<float, N>& values) {
    write_f32_array(writer_, values);
  }
  template <std::size_t N>
  void bool8s(const std::array<bool, N>& values) {
    write_bool8_array(writer_, values);
  }
  template <typename E>
  void enumeration(E value) {
    writer_.write_u32(static_cast<std::uint32_t>(value));
  }
  template <typename E>
  void enumeration(E value, std::uint32_t /*max*/, const char* /*message*/) {
    enumeration(value);
  }
  // A u32 count, then each item through `item_layout`.
  template <typename T, typename Layout>
  void list(const std::vector<T>& items, std::uint64_t /*min_item_bytes*/, const Layout& item_layout) {
    writer_.write_u32(static_cast<std::uint32_t>(items.size()));
    for (const T& item : items) item_layout(*this, item);
  }

  bool more() const { return true; }
  void require(bool /*ok*/, const char* /*message*/) const {}

 private:
  BinaryWriter& writer_;
};

class FieldReader {
 public:
  explicit FieldReader(BinaryReader& reader) : reader_(reader) {}

  void u8(std::uint8_t& value) { value = reader_.read_u8(); }
  void u32(std::uint32_t& value) { value = reader_.read_u32(); }
  void i32(std::int32_t& value) { value = static_cast<std::int32_t>(reader_.read_u32()); }
  void u64(std::uint64_t& value) { value = reader_.read_u64(); }
  void f32(float& value) { value = read_f32(reader_); }
  void bool8(bool& value) { value = read_bool8(reader_); }
  void bool32(bool& value) { value = reader_.read_u32() != 0; }
  void string(std::string& value) { value = reader_.read_string(); }
  template <typename Id>
  void id(Id& value) {
    value = Id{reader_.read_u64()};
  }
  template <std::size_t N>
  void f32s(std::array<float, N>& values) {
    read_f32_array(reader_, values);
  }
  template <std::size_t N>
  void bool8s(std::array<bool, N>& values) {
    values = read_bool8_array<N>(reader_);
  }
  // Unchecked: the layout checks the value itself.
  template <typename E>
  void enumeration(E& value) {
    value = static_cast<E>(reader_.read_u32());
  }
  template <typename E>
  void enumeration(E& value, std::uint32_t max, const char* message) {
    const std::uint32_t stored = reader_.read_u32();
    require(stored <= max, message);
    value = static_cast<E>(stored);
  }
  // Room is reserved only for as many items as the remaining bytes could hold, at
  // `min_item_bytes` each, so a corrupt count ends in the reader's error; with 0 nothing is
  // reserved and the items are appended one by one.
  template <typename T, typename Layout>
  void list(std::vector<T>& items, std::uint64_t min_item_bytes, const Layout& item_layout) {
    const std::uint32_t count = reader_.read_u32();
    if (min_item_bytes > 0) reserve_bounded(items, count, reader_, min_item_bytes);
    for (std::uint32_t i = 0; i < count; ++i) {
      T item;
      item_layout(*this, item);
      items.push_back(std::move(item));
    }
  }

  bool more() const { return reader_.remaining() > 0; }
  void require(bool ok, const char* message) const {
    if (!ok) throw std::runtime_error(message);
  }

 private:
  BinaryReader& reader_;
};

// Appends the record under `layout` to what the writer already holds.
template <typename Record, typename Layout>
void write_fields(BinaryWriter& writer, const Record& record, const Layout& layout) {
  FieldWriter io(writer);
  layout(io, record);
}

// The record's bytes under `layout`.
template <typename Record, typename Layout>
Bytes encode_fields(const Record& record, const Layout& layout) {
  BinaryWriter writer;
  write_fields(writer, record, layout);
  return std::move(writer).bytes();
}

// Reads a record under `layout` from where the reader stands; unread fields keep the
// record's defaults.
template <typename Record, typename Layout>
Record read_fields(BinaryReader& reader, const Layout& layout) {
  FieldReader io(reader);
  Record record;
  layout(io, record);
  return record;
}

template <typename Record, typename Layout>
Record decode_fields(ByteSpan payload, const Layout& layout) {
  BinaryReader reader(payload);
  return read_fields<Record>(reader, layout);
}

}  // namespace nalvo
