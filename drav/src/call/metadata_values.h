#pragma once
// The metadata values of a set call, decoded from the caller's parallel arrays of keys, value
// texts and formats into the stored form, with the refusals every metadata set call shares.
#include <cstdint>
#include <string>
#include <vector>

#include "drav.h"
#include "drav_base/error/result.h"
#include "drav_revision/metadata/errors.h"
#include "drav_revision/metadata/metadata.h"

namespace drav::calls {

// The strings of a caller's array, copied; none for a null array.
std::vector<std::string> strings_of(const DravStringArray &array);

struct MetadataValues {
  std::vector<std::vector<std::uint8_t>> values;
  std::vector<drav_revision::metadata::MetadataValueType> types;
};

// One value and type per key. Refused with InvalidArguments: fewer values or formats than
// keys (nothing past either array is read), a format outside the interface, a value its
// format cannot hold.
drav_base::Result<MetadataValues, drav_revision::metadata::BranchMetadataError> decode_metadata_values(
    const DravStringArray &keys, const DravStringArray &values, const DravMetadataTypeArray &formats);

}  // namespace drav::calls
