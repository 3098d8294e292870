#pragma once
// The values that cross the C interface: length-counted strings, arrays and the records built
// from them. Caller records are deep-copied before a call proceeds; library-made values own
// their blocks and are released exactly once.
//
// A record type takes part in the generic copy, release and debug form by specialising
// `RecordFields` with its name and the list of its fields. Every `DravString` and array field
// of a record must be listed: unlisted bytes are copied bitwise.
#include "drav.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace drav_revision::util::path {
class RelativePath;
}

namespace drav_revision::interface {

// ---- Blocks -------------------------------------------------------------------------------

// Every block a value owns comes from here and goes back here.
void *allocate_value_block(std::size_t size, std::size_t alignment);
void free_value_block(void *block, std::size_t size, std::size_t alignment);

// A value's block could not be allocated: throws std::bad_alloc. Copying a caller's record
// then refuses the call; anywhere else it is a fault of the library.
[[noreturn]] void value_allocation_failed();

// ---- DravString ---------------------------------------------------------------------------

// A new library-made string holding a copy of the bytes, followed by a 0 byte.
DravString string_from(std::string_view text);
DravString string_from(const std::string &text);
DravString string_from(const char *text);
// Absent gives the null form (pointer null, length 0).
DravString string_from(const std::optional<std::string> &text);
DravString string_from(const std::optional<std::string_view> &text);
// The path's display text; invalid UTF-8 becomes U+FFFD.
DravString string_from_path(const std::filesystem::path &path);

// The text of a repository-relative path.
DravString string_from(const util::path::RelativePath &path);

// An independent copy in the allocated form; the source's pointer is not read when its length
// is 0.
DravString string_copy(const DravString &source);

// Frees the block when there is one; leaves the null form. Releasing twice is harmless.
void string_release(DravString &value);

// Consumes the string: length 0 gives absent, otherwise the bytes as an owned string.
std::optional<std::string> string_into_optional(DravString &value);

// The bytes of a string, borrowed.
inline std::string_view string_view(const DravString &value) {
  return value.len == 0 ? std::string_view() : std::string_view(value.ptr, value.len);
}

// ---- Records ------------------------------------------------------------------------------

template <class Record>
struct RecordFields;  // specialised per record: `name` and `fields`

template <class Record>
concept DescribedRecord = requires {
  { RecordFields<Record>::name } -> std::convertible_to<std::string_view>;
  RecordFields<Record>::fields;
};

// How a field appears in the debug form.
enum class FieldShow : std::uint8_t {
  value,     // its own debug form
  redacted,  // a secret: "<redacted>" in place of any non-empty value
};

template <class Record, class T>
struct Field {
  std::string_view name;
  T Record::*member;
  FieldShow show = FieldShow::value;
  void (*format)(std::string &out, const T &value) = nullptr;  // overrides the debug form
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view name, T Record::*member) {
  return {name, member, FieldShow::value, nullptr};
}

// A field whose value is a secret (tokens, passwords): never printed.
template <class Record, class T>
constexpr Field<Record, T> secret_field(std::string_view name, T Record::*member) {
  return {name, member, FieldShow::redacted, nullptr};
}

template <class Record, class T>
constexpr Field<Record, T> formatted_field(std::string_view name, T Record::*member,
                                           void (*format)(std::string &, const T &)) {
  return {name, member, FieldShow::value, format};
}

// An array record of the C interface: a typed pointer and a count. DravString itself is not
// an array.
template <class A>
concept DravArrayRecord = !std::is_same_v<A, DravString> && requires(A a) {
  { a.ptr } -> std::convertible_to<const void *>;
  { a.len } -> std::convertible_to<std::uint64_t>;
  requires std::is_pointer_v<decltype(a.ptr)>;
};

template <DravArrayRecord A>
using ArrayElement = std::remove_cv_t<std::remove_pointer_t<decltype(A::ptr)>>;

template <class T>
T value_copy(const T &source);
template <class T>
void value_release(T &value);
template <class T>
void value_debug(std::string &out, const T &value);

template <DescribedRecord Record>
void record_release(Record &value);

// A deep copy of a record: strings and arrays get blocks of their own, everything else is
// copied bitwise. A copy that cannot be made (std::bad_alloc) releases what it had made.
template <DescribedRecord Record>
Record record_copy(const Record &source) {
  static_assert(std::is_trivially_copyable_v<Record>);
  Record copy;
  std::memcpy(static_cast<void *>(&copy), &source, sizeof(Record));
  // Until a field is copied it holds nothing, so that a copy failing half way releases only
  // what it made and never the caller's blocks.
  std::apply([&](const auto &...f) { ((copy.*(f.member) = {}), ...); }, RecordFields<Record>::fields);
  try {
    std::apply([&](const auto &...f) { ((copy.*(f.member) = value_copy(source.*(f.member))), ...); },
               RecordFields<Record>::fields);
  } catch (...) {
    record_release(copy);
    throw;
  }
  return copy;
}

template <DescribedRecord Record>
void record_release(Record &value) {
  if constexpr (requires { RecordFields<Record>::release(value); }) {
    // Records whose owned values depend on a tag (unions) release themselves.
    RecordFields<Record>::release(value);
    return;
  }
  std::apply([&](const auto &...f) { (value_release(value.*(f.member)), ...); },
             RecordFields<Record>::fields);
}

// The record's name, then " { ", each field as "name: value" separated by ", ", then " }";
// a record without fields prints its name alone.
template <DescribedRecord Record>
void record_debug(std::string &out, const Record &value) {
  out += RecordFields<Record>::name;
  constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(RecordFields<Record>::fields)>>;
  if constexpr (count == 0) {
    return;
  } else {
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto &...f) {
          auto one = [&](const auto &fld) {
            if (!first) out += ", ";
            first = false;
            out += fld.name;
            out += ": ";
            const auto &member = value.*(fld.member);
            if (fld.show == FieldShow::redacted) {
              out += "<redacted>";
            } else if (fld.format != nullptr) {
              fld.format(out, member);
            } else {
              value_debug(out, member);
            }
          };
          (one(f), ...);
        },
        RecordFields<Record>::fields);
    out += " }";
  }
}

template <DescribedRecord Record>
std::string record_debug(const Record &value) {
  std::string out;
  record_debug(out, value);
  return out;
}

// ---- Arrays -------------------------------------------------------------------------------

// The copy of an array: empty (null, 0) when the source pointer is null or its count 0;
// otherwise a block of exactly `len` elements, each copied by the value rules. A copy that
// cannot be made (std::bad_alloc) releases what it had made.
template <DravArrayRecord A>
A array_copy(const A &source) {
  using T = ArrayElement<A>;
  A copy{};
  if (source.ptr == nullptr || source.len == 0) return copy;
  if (source.len > SIZE_MAX / sizeof(T)) value_allocation_failed();
  auto *block = static_cast<T *>(allocate_value_block(source.len * sizeof(T), alignof(T)));
  std::uint64_t made = 0;
  try {
    for (; made < source.len; ++made) new (&block[made]) T(value_copy(source.ptr[made]));
  } catch (...) {
    for (std::uint64_t i = 0; i < made; ++i) value_release(block[i]);
    free_value_block(block, source.len * sizeof(T), alignof(T));
    throw;
  }
  copy.ptr = block;
  copy.len = source.len;
  return copy;
}

// Releases the elements' own values, then the block; leaves the empty array.
template <DravArrayRecord A>
void array_release(A &value) {
  using T = ArrayElement<A>;
  if (value.ptr != nullptr && value.len != 0) {
    auto *block = const_cast<T *>(value.ptr);
    for (std::uint64_t i = 0; i < value.len; ++i) value_release(block[i]);
    free_value_block(block, value.len * sizeof(T), alignof(T));
    value.ptr = nullptr;
    value.len = 0;
  }
}

// Consumes the elements into a new array of exactly their count.
template <DravArrayRecord A>
A array_from_vec(std::vector<ArrayElement<A>> &&elements) {
  using T = ArrayElement<A>;
  A out{};
  if (elements.empty()) return out;
  if (elements.size() > SIZE_MAX / sizeof(T)) value_allocation_failed();
  auto *block = static_cast<T *>(allocate_value_block(elements.size() * sizeof(T), alignof(T)));
  for (std::size_t i = 0; i < elements.size(); ++i) new (&block[i]) T(elements[i]);
  out.ptr = block;
  out.len = elements.size();
  elements.clear();
  return out;
}

template <DravArrayRecord A>
void array_debug(std::string &out, const A &value) {
  out += '[';
  if (value.ptr != nullptr) {
    for (std::uint64_t i = 0; i < value.len; ++i) {
      if (i != 0) out += ", ";
      value_debug(out, value.ptr[i]);
    }
  }
  out += ']';
}

// ---- Per-value dispatch -------------------------------------------------------------------

template <class T>
T value_copy(const T &source) {
  if constexpr (std::is_same_v<T, DravString>) {
    return string_copy(source);
  } else if constexpr (DravArrayRecord<T>) {
    return array_copy(source);
  } else if constexpr (DescribedRecord<T>) {
    return record_copy(source);
  } else {
    static_assert(std::is_trivially_copyable_v<T>);
    return source;
  }
}

template <class T>
void value_release(T &value) {
  if constexpr (std::is_same_v<T, DravString>) {
    string_release(value);
  } else if constexpr (DravArrayRecord<T>) {
    array_release(value);
  } else if constexpr (DescribedRecord<T>) {
    record_release(value);
  }
}

template <class T>
void value_debug(std::string &out, const T &value) {
  if constexpr (std::is_same_v<T, DravString>) {
    out += string_view(value);
  } else if constexpr (DravArrayRecord<T>) {
    array_debug(out, value);
  } else if constexpr (DescribedRecord<T>) {
    record_debug(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
  } else {
    static_assert(sizeof(T) == 0, "no debug form for this field type; give it a formatter");
  }
}

// "local" or "remote": only bit 0 of the value counts.
void branch_location_debug(std::string &out, const DravBranchLocation &value);
std::string_view branch_location_text(DravBranchLocation value);

// ---- Checking a caller's values ------------------------------------------------------------

// The most bytes a caller's string or array can span: no process's address space holds more
// (user space is 2^47 bytes on the 64-bit platforms the library runs on).
inline constexpr std::uint64_t max_caller_bytes = std::uint64_t{1} << 47;

// Why a caller's value cannot be read and copied (a string with a null pointer and bytes, or
// a string or array longer than any address space), naming the field; none when it can.
// An array with a null pointer is empty and passes.
template <class T>
std::optional<std::string> value_check(const T &value, const std::string &field);

std::optional<std::string> string_check(const DravString &value, const std::string &field);

template <DravArrayRecord A>
std::optional<std::string> array_check(const A &value, const std::string &field) {
  using T = ArrayElement<A>;
  if (value.ptr == nullptr || value.len == 0) return std::nullopt;
  if (value.len > max_caller_bytes / sizeof(T)) {
    return field + " is an array of " + std::to_string(value.len) + " elements, more than an address space holds";
  }
  if constexpr (std::is_same_v<T, DravString> || DravArrayRecord<T> || DescribedRecord<T>) {
    for (std::uint64_t i = 0; i < value.len; ++i) {
      if (auto bad = value_check(value.ptr[i], field + "[" + std::to_string(i) + "]")) return bad;
    }
  }
  return std::nullopt;
}

template <DescribedRecord Record>
std::optional<std::string> record_check(const Record &value, const std::string &field) {
  std::optional<std::string> bad;
  auto one = [&](const auto &f) {
    if (bad) return;
    const std::string name = field.empty() ? std::string(f.name) : field + "." + std::string(f.name);
    bad = value_check(value.*(f.member), name);
  };
  std::apply([&](const auto &...f) { (one(f), ...); }, RecordFields<Record>::fields);
  return bad;
}

template <class T>
std::optional<std::string> value_check(const T &value, const std::string &field) {
  if constexpr (std::is_same_v<T, DravString>) {
    return string_check(value, field);
  } else if constexpr (DravArrayRecord<T>) {
    return array_check(value, field);
  } else if constexpr (DescribedRecord<T>) {
    return record_check(value, field);
  } else {
    return std::nullopt;
  }
}

// ---- Owned copies -------------------------------------------------------------------------

// A library-owned deep copy of a caller's record, released when it goes away.
template <class T>
class Owned {
 public:
  Owned() : value_{} {}
  explicit Owned(const T &source) : value_(value_copy(source)) {}
  // Takes over a value the library made; it must not be released elsewhere.
  static Owned adopt(T value) {
    Owned out;
    out.value_ = value;
    return out;
  }
  Owned(Owned &&other) noexcept : value_(other.value_) { std::memset(static_cast<void *>(&other.value_), 0, sizeof(T)); }
  Owned &operator=(Owned &&other) noexcept {
    if (this != &other) {
      value_release(value_);
      value_ = other.value_;
      std::memset(static_cast<void *>(&other.value_), 0, sizeof(T));
    }
    return *this;
  }
  Owned(const Owned &other) : value_(value_copy(other.value_)) {}
  Owned &operator=(const Owned &other) {
    if (this != &other) {
      value_release(value_);
      value_ = value_copy(other.value_);
    }
    return *this;
  }
  ~Owned() { value_release(value_); }

  T &get() { return value_; }
  const T &get() const { return value_; }
  T *operator->() { return &value_; }
  const T *operator->() const { return &value_; }

 private:
  T value_;
};

}  // namespace drav_revision::interface

// The records of the frame itself.
template <>
struct drav_revision::interface::RecordFields<drav_globals_t> {
  static constexpr std::string_view name = "drav_globals_t";
  static constexpr auto fields = std::make_tuple(
      field("repository_path", &drav_globals_t::repository_path),
      field("client_id", &drav_globals_t::client_id),
      field("identity", &drav_globals_t::identity),
      field("force", &drav_globals_t::force),
      field("offline", &drav_globals_t::offline),
      field("local", &drav_globals_t::local),
      field("remote", &drav_globals_t::remote),
      field("realize_flag", &drav_globals_t::realize_flag),
      field("connect_setting", &drav_globals_t::connect_setting),
      field("search_limit", &drav_globals_t::search_limit),
      field("search_nearest", &drav_globals_t::search_nearest),
      field("storage_cache", &drav_globals_t::storage_cache),
      field("in_memory", &drav_globals_t::in_memory),
      field("file_parallel_limit", &drav_globals_t::file_parallel_limit),
      field("compress_task_limit", &drav_globals_t::compress_task_limit),
      field("keep_alive", &drav_globals_t::keep_alive),
      field("keep_alive_seconds", &drav_globals_t::keep_alive_seconds),
      field("post_command_flush", &drav_globals_t::post_command_flush));
};

template <>
struct drav_revision::interface::RecordFields<DravLogConfigureArgs> {
  static constexpr std::string_view name = "DravLogConfigureArgs";
  static constexpr auto fields = std::make_tuple(
      field("file_logging", &DravLogConfigureArgs::file_logging),
      field("folder", &DravLogConfigureArgs::folder),
      field("prefix", &DravLogConfigureArgs::prefix),
      field("max_files", &DravLogConfigureArgs::max_files));
};
