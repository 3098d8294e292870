#pragma once

// Keys of blobs kept in a project's version-controlled store and its plain-file mirror:
//   "drav:v1:" <partition, 32 digits> ":" <content hash, 64 digits> ":" <context, 32 digits>
// The partition says whose blob it is (one per project), the hash and context are the
// blob's address. The mirror keeps each blob as
//   <project>/Content/drav_mirror/<partition>/<hash digits 1-2>/<hash>/<context>.blob

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nalvo {

using DravId128 = std::array<std::uint8_t, 16>;
using DravHash256 = std::array<std::uint8_t, 32>;

struct DravContentAddress {
  DravId128 partition{};
  DravHash256 hash{};
  DravId128 context{};
};

inline constexpr std::string_view kDravKeyPrefix = "drav:v1:";

// The first 16 bytes of the SHA-256 digest of the text, in digest order.
DravId128 deterministic_id_128(std::string_view text);

// The partition of a project: from "nalvo:drav:partition:" and the project directory text.
DravId128 drav_partition_for_project(const std::filesystem::path& project_directory);
// The context of a put: the default content context for an empty name, else one made from
// the name.
DravId128 drav_context_for_name(std::string_view context_name);

// The key in lower-case digits.
std::string make_drav_content_key(const DravContentAddress& address);

// A key of exactly three fields of 32, 64 and 32 hexadecimal digits of either case after the
// prefix; absent for anything else (a fourth field included).
std::optional<DravContentAddress> parse_drav_key(std::string_view key);

// The file of an address inside a mirror root, in lower-case digits.
std::filesystem::path drav_mirror_relative_path(const DravContentAddress& address);

// The file of a key inside a mirror root, from the key's own digits as they stand; absent
// when the key is not of that shape.
std::optional<std::filesystem::path> drav_mirror_relative_path_for_key(std::string_view key);

// base URL, "/drav/v1/" and the key after its prefix with every ":" made "/"; empty text for
// a key without the prefix. Nothing else of the key is checked.
std::string drav_url_for_key(std::string_view base_url, std::string_view key);

}  // namespace nalvo
