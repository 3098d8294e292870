#pragma once
// The size and flag record of one stored fragment. The meaning of the flag bits belongs
// to the content pipeline that writes fragments.
#include <cstdint>
#include <string>

namespace drav_base {

struct Fragment {
  std::uint32_t flags = 0;
  std::uint32_t size_payload = 0;  // stored size in bytes
  std::uint64_t size_content = 0;  // size of the content it holds

  std::string debug() const {
    return "Fragment { flags: " + std::to_string(flags) + ", size_payload: " + std::to_string(size_payload) +
           ", size_content: " + std::to_string(size_content) + " }";
  }
  bool operator==(const Fragment&) const = default;
};

}  // namespace drav_base
