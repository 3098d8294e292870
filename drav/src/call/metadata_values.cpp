#include "call/metadata_values.h"

#include "drav_revision/interface/values.h"

namespace drav::calls {

namespace meta = drav_revision::metadata;
using drav_base::Err;
using drav_revision::interface::string_view;

namespace {

std::uint64_t count_of(const DravMetadataTypeArray &array) { return array.ptr == nullptr ? 0 : array.len; }
std::uint64_t count_of(const DravStringArray &array) { return array.ptr == nullptr ? 0 : array.len; }

// The stored type a caller's format names; none for a code outside the interface.
std::optional<meta::MetadataValueType> stored_type(DravMetadataType format) {
  switch (format) {
    case DRAV_METADATA_TYPE_BINARY: return meta::MetadataValueType::binary;
    case DRAV_METADATA_TYPE_NUMERIC: return meta::MetadataValueType::u64;
    case DRAV_METADATA_TYPE_STRING: return meta::MetadataValueType::string;
    default: return std::nullopt;
  }
}

meta::BranchMetadataError invalid(std::string text) {
  return meta::BranchMetadataError(drav_base::error::InvalidArguments{std::move(text)});
}

}  // namespace

std::vector<std::string> strings_of(const DravStringArray &array) {
  std::vector<std::string> out;
  for (std::uint64_t i = 0; array.ptr != nullptr && i < array.len; ++i) out.emplace_back(string_view(array.ptr[i]));
  return out;
}

drav_base::Result<MetadataValues, meta::BranchMetadataError> decode_metadata_values(const DravStringArray &keys,
                                                                                   const DravStringArray &values,
                                                                                   const DravMetadataTypeArray &formats) {
  const std::uint64_t key_count = count_of(keys);
  // A key without a value and a format would be read past the caller's arrays: refused before
  // anything is decoded, read or written.
  if (count_of(values) < key_count || count_of(formats) < key_count) {
    return Err(invalid("metadata value or format array shorter than key array"));
  }
  MetadataValues out;
  for (std::uint64_t i = 0; i < count_of(values) && i < count_of(formats); ++i) {
    const auto type = stored_type(formats.ptr[i]);
    if (!type) return Err(invalid("unknown metadata format " + std::to_string(formats.ptr[i])));
    const std::string_view text = string_view(values.ptr[i]);
    auto value = meta::Metadata::decode_to_value(meta::bytes_of(text), *type);
    if (!value) return Err(invalid("invalid metadata value '" + std::string(text) + "': " + value.error().message()));
    out.values.push_back(std::move(value).value());
    out.types.push_back(*type);
  }
  out.values.resize(key_count);
  out.types.resize(key_count);
  return out;
}

}  // namespace drav::calls
