/*
 * Appends readable text for argument records to the caller's string, keeping what it already
 * holds; the header's value_debug specializations route the three identifier types here.
 */
#include "call/record_forms.h"

#include "drav_base/types/hash.h"

#include <span>

namespace drav::calls {

void context_debug(std::string &out, const DravContext &value) {
  out += drav_base::Context::from_bytes(std::span<const std::uint8_t>(value.bytes)).to_string();
}

void partition_debug(std::string &out, const DravPartition &value) {
  out += drav_base::Partition::from_bytes(std::span<const std::uint8_t>(value.bytes)).to_string();
}

void address_debug(std::string &out, const DravAddress &value) {
  out += drav_base::Address::from_bytes(std::span<const std::uint8_t>(value.bytes)).to_string();
}

std::string_view metadata_type_name(DravMetadataType type) {
  switch (type) {
    case DRAV_METADATA_TYPE_BINARY: return "Binary";
    case DRAV_METADATA_TYPE_NUMERIC: return "Numeric";
    case DRAV_METADATA_TYPE_STRING: return "String";
    // The empty name marks a value without a case, which formats_debug then prints as a number.
    default: return {};
  }
}

void formats_debug(std::string &out, const DravMetadataTypeArray &value) {
  out += '[';
  // A null pointer gives "[]" whatever the length says. Binary followed by an unlisted 99 gives
  // "[Binary, 99]".
  for (std::uint64_t i = 0; value.ptr != nullptr && i < value.len; ++i) {
    if (i != 0) out += ", ";
    const auto name = metadata_type_name(value.ptr[i]);
    if (name.empty()) {
      out += std::to_string(value.ptr[i]);
    } else {
      out += name;
    }
  }
  out += ']';
}

}  // namespace drav::calls
