#pragma once
// Debug forms of the inline identifiers and of metadata formats in argument records.
#include "drav.h"
#include "drav_revision/interface/values.h"

#include <string>
#include <string_view>

namespace drav::calls {

// 32 lower-case hexadecimal digits.
void context_debug(std::string &out, const DravContext &value);
void partition_debug(std::string &out, const DravPartition &value);
// The address's text form: 64 digits of the hash, "-", 32 digits of the context.
void address_debug(std::string &out, const DravAddress &value);
// "[Binary, Numeric, String]"; a value outside the enumeration prints as its number.
void formats_debug(std::string &out, const DravMetadataTypeArray &value);

std::string_view metadata_type_name(DravMetadataType type);

}  // namespace drav::calls

// Identifiers print in their text forms wherever a record holds them.
template <>
inline void drav_revision::interface::value_debug<DravContext>(std::string &out, const DravContext &value) {
  drav::calls::context_debug(out, value);
}
template <>
inline void drav_revision::interface::value_debug<DravPartition>(std::string &out, const DravPartition &value) {
  drav::calls::partition_debug(out, value);
}
template <>
inline void drav_revision::interface::value_debug<DravAddress>(std::string &out, const DravAddress &value) {
  drav::calls::address_debug(out, value);
}
