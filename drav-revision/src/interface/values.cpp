#include "drav_revision/interface/values.h"

#include "drav_base/allocator/allocator.h"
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

void value_allocation_failed() {
  std::fputs("unable to alloc for DravArray<T>::new\n", stderr);
  std::abort();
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

namespace {

// Replaces every invalid UTF-8 sequence with U+FFFD, as a path's display form does.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char b = byte(i);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= need && i + k < bytes.size(); ++k) {
      const unsigned char c = byte(i + k);
      const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (k == need + 1) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      i += k;  // the maximal valid prefix is replaced by one U+FFFD
    }
  }
  return out;
}

}  // namespace

DravString string_from_path(const std::filesystem::path &path) {
  return string_from(lossy_utf8(path.native()));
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
