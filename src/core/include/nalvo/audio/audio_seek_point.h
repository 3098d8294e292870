#pragma once

#include <cstdint>

namespace nalvo {

// An Ogg page that carries a granule position, by its offset from the start of the payload.
struct AudioArtifactSeekPoint {
  std::uint64_t byte_offset = 0;
  std::uint64_t granule_position = 0;
  friend bool operator==(const AudioArtifactSeekPoint&, const AudioArtifactSeekPoint&) = default;
};

}  // namespace nalvo
