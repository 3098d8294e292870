#pragma once

// The list-count rule both derived-artifact decoders share: a count above its list's limit is
// refused before anything is reserved, with one wording for every list.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "nalvo/binary_stream.h"

namespace nalvo {

inline std::uint32_t bounded_count(BinaryReader& reader, std::uint32_t limit, const char* what) {
  const std::uint32_t count = reader.read_u32();
  if (count > limit) throw std::runtime_error(std::string("derived artifact manifest contains too many ") + what);
  return count;
}

}  // namespace nalvo
