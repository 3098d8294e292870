#pragma once
// Every hash the library derives from content and names: BLAKE3 content hashes, XXH3-64
// name hashes of lower-cased text, derived keys, and the hash of a stored fragment.
#include <cstdint>
#include <span>
#include <string_view>

#include "drav_base/types/hash.h"
#include "drav_storage/errors/storage_error.h"
#include "drav_storage/fragment.h"
#include "drav_storage/result.h"

namespace drav_storage::hash {

using Bytes = std::span<const std::uint8_t>;

drav_base::Hash hash_slice(Bytes bytes);
inline drav_base::Hash hash_slice(std::string_view text) {
    return hash_slice(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// XXH3-64 (seed 0) of the text after the Unicode default full lower-case mapping, so that
// names differing only in case hash alike.
std::uint64_t hash_string(std::string_view text);
// XXH3-64 (seed 0) of the bytes as they are.
std::uint64_t hash_string_bytes(Bytes bytes);
inline std::uint64_t hash_string_bytes(std::string_view text) {
    return hash_string_bytes(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The hash of a stored fragment, always over its uncompressed content.
Result<drav_base::Hash, FragmentError> hash_fragment(const Fragment& fragment, Bytes payload);

// Derived keys: BLAKE3 over the parts in order, nothing between them.
drav_base::Hash hash_function(Bytes space, Bytes name);
drav_base::Hash hash_function_arg(Bytes space, Bytes name, Bytes argument);
drav_base::Hash hash_function_args(Bytes space, Bytes name, Bytes first, Bytes second);
drav_base::Hash hash_function_args_slice(Bytes space, Bytes name, Bytes first, Bytes second);

inline Bytes as_bytes(std::string_view text) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace drav_storage::hash
