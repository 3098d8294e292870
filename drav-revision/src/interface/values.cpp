#include "drav_revision/interface/values.h"

#include "drav_base/allocator/allocator.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_revision/util/path/relative_path.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace drav_revision::interface {

// Blocks come from the library's allocator (the host's functions when it installed them).
void *allocate_value_block(std::size_t size, std::size_t alignment) {
  void *block = drav_base::allocator::allocate(size, alignment);
  if (block == nullptr) value_allocation_failed();
  return block;
}

void free_value_block(void *block, std::size_t size, std::size_t alignment) {
  drav_base::allocator::release(block, size, alignment);
}

void value_allocation_failed() { throw std::bad_alloc(); }

std::optional<std::string> string_check(const DravString &value, const std::string &field) {
  if (value.len == 0) return std::nullopt;
  if (value.ptr == nullptr) {
    return field + " is a string of " + std::to_string(value.len) + " bytes with a null pointer";
  }
  if (value.len >= max_caller_bytes) {
    return field + " is a string of " + std::to_string(value.len) + " bytes, more than an address space holds";
  }
  return std::nullopt;
}

namespace {

DravString allocated_string(const char *bytes, std::size_t len) {
  if (len == SIZE_MAX) value_allocation_failed();
  auto *block = static_cast<char *>(allocate_value_block(len + 1, 1));
  if (len != 0) std::memcpy(block, bytes, len);
  block[len] = '\0';
  return DravString{block, len};
}

}  // namespace

DravString string_from(std::string_view text) { return allocated_string(text.data(), text.size()); }

DravString string_from(const std::string &text) { return string_from(std::string_view(text)); }

DravString string_from(const char *text) { return string_from(std::string_view(text)); }

DravString string_from(const std::optional<std::string> &text) {
  return text ? string_from(std::string_view(*text)) : DravString{nullptr, 0};
}

DravString string_from(const std::optional<std::string_view> &text) {
  return text ? string_from(*text) : DravString{nullptr, 0};
}

DravString string_from_path(const std::filesystem::path &path) {
  return string_from(util::encoding::decode_utf8_lossy(path.native()));
}

DravString string_from(const util::path::RelativePath &path) { return string_from(path.as_str()); }

DravString string_copy(const DravString &source) {
  return allocated_string(source.len == 0 ? nullptr : source.ptr, source.len);
}

void string_release(DravString &value) {
  if (value.ptr != nullptr) {
    free_value_block(const_cast<char *>(value.ptr), value.len + 1, 1);
    value.ptr = nullptr;
  }
  value.len = 0;
}

std::optional<std::string> string_into_optional(DravString &value) {
  std::optional<std::string> out;
  if (value.len != 0) out.emplace(value.ptr, value.len);
  string_release(value);
  return out;
}

std::string_view branch_location_text(DravBranchLocation value) {
  return (value & 1u) != 0 ? "remote" : "local";
}

void branch_location_debug(std::string &out, const DravBranchLocation &value) {
  out += branch_location_text(value);
}

}  // namespace drav_revision::interface
