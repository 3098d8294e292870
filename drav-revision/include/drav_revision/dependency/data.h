#pragma once
// A file's dependency table: the other files of the same state it names (by node index), each
// with its tags. Tables are kept sorted by node and tags sorted within an entry; the stored
// form is a little-endian blob:
//
//   "pedf", u32 version 1, u32 entry count, u32 0,
//   per entry: u32 node, u16 tag count, u16 0, then per tag: u16 length, the bytes, and one
//   zero byte after a tag of odd length.
//
// Decoding returns a table exactly as stored (order and duplicates included), so every lookup
// here stays inside the list whatever its order.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "drav_base/error/result.h"
#include "drav_revision/dependency/errors.h"

namespace drav_revision::dependency {

inline constexpr std::uint32_t DEPENDENCY_BLOB_MAGIC = 0x66646570;  // "pedf"
inline constexpr std::uint32_t DEPENDENCY_BLOB_VERSION = 1;
inline constexpr std::uint64_t DEPENDENCY_BLOB_MAX_SIZE = 67108864;
inline constexpr std::uint64_t DEPENDENCY_INLINE_MAX_SIZE = 8192;

struct DependencyEntry {
  std::uint32_t node = 0;
  std::vector<std::string> tags;
  bool operator==(const DependencyEntry &) const = default;
};

class DependencyData {
 public:
  DependencyData() = default;
  explicit DependencyData(std::vector<DependencyEntry> entries) : entries_(std::move(entries)) {}

  // Adds `node` with `tags`: a new entry (tags sorted, duplicates dropped) at its sorted
  // place, or the missing tags merged into the existing entry. Empty tags on an existing
  // entry change nothing.
  void add(std::uint32_t node, const std::vector<std::string> &tags);
  // Removes the whole entry (no tags given, or the entry has none), or only the given tags.
  // True when the entry went.
  bool remove(std::uint32_t node, const std::vector<std::string> &tags);
  bool contains(std::uint32_t node) const;

  // The exact stored size: 16 + per entry 8 + per tag 2 + length + length % 2.
  std::uint64_t encoded_size() const;
  std::vector<std::uint8_t> serialize() const;
  static drav_base::Result<DependencyData, DependencyError> deserialize(std::span<const std::uint8_t> bytes);

  // Every entry when `filter` is empty, else the entries with a tag equal to one of it; table
  // order kept.
  std::vector<DependencyEntry> filter_entries(const std::vector<std::string> &filter) const;

  const std::vector<DependencyEntry> &entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  bool operator==(const DependencyData &) const = default;

 private:
  // The index of the entry for `node`, or where it would go.
  std::size_t position(std::uint32_t node, bool &found) const;

  std::vector<DependencyEntry> entries_;
};

}  // namespace drav_revision::dependency
