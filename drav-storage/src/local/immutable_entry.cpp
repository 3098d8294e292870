#include "drav_storage/local/immutable_entry.h"

#include <chrono>

namespace drav_storage::local {

void ImmutableData::assign_deduplicated_payload(const ImmutableData& source) {
    flags = (source.flags & flag::payload_bits) | (flags & flag::entry_bits);
    size_payload = source.size_payload;
    pack_offset = source.pack_offset;
    pack_file = source.pack_file;
    if (pack_file != 0) flags |= flag::local_payload;
    else flags &= ~flag::local_payload;
}

std::uint64_t now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace drav_storage::local
