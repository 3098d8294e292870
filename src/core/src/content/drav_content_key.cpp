/*
 * Builds and parses keys that join a partition id, a content hash and a context id, and turns them
 * into mirror paths and URLs. Both ids are hashes of text, so the same project path and context
 * name give the same ids in each process. After its prefix a key holds 32, 64 and 32 hex digits
 * separated by colons, and split_key is the one place that takes this form apart.
 */
#include "nalvo/content/drav_content_key.h"

#include <algorithm>

#include "nalvo/content/content_key.h"

namespace nalvo {
namespace {

// Different leading texts keep a partition and a context apart even when the rest of their text is
// equal. Changing one of them changes the derived ids, and blobs stored under the old keys are
// then no longer found.
constexpr std::string_view kPartitionPrefix = "nalvo:drav:partition:";
constexpr std::string_view kDefaultContext = "nalvo:drav:content";
constexpr std::string_view kNamedContextPrefix = "nalvo:drav:content-context:";

ByteSpan text_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct KeyFields {
  std::string_view partition, hash, context;
};

// The three fields after the prefix, when there are exactly three of the right lengths.
std::optional<KeyFields> split_key(std::string_view key) {
  if (key.substr(0, kDravKeyPrefix.size()) != kDravKeyPrefix) return std::nullopt;
  const std::string_view rest = key.substr(kDravKeyPrefix.size());
  // With exactly two colons both searches below must succeed, so the substring arithmetic never
  // works on npos.
  if (std::count(rest.begin(), rest.end(), ':') != 2) return std::nullopt;
  const std::size_t first = rest.find(':');
  const std::size_t second = rest.find(':', first + 1);
  KeyFields fields{rest.substr(0, first), rest.substr(first + 1, second - first - 1), rest.substr(second + 1)};
  // Only lengths are checked here; parse_drav_key rejects characters that are not hex digits.
  if (fields.partition.size() != 32 || fields.hash.size() != 64 || fields.context.size() != 32) return std::nullopt;
  return fields;
}

}  // namespace

DravId128 deterministic_id_128(std::string_view text) {
  DravId128 id{};
  // Keeps the first 32 of the 64 hex digits, which is 16 bytes. The temporary string lives until
  // the end of the full expression, so the view into it stays valid during the conversion.
  hex_to_bytes(std::string_view(sha256_hex(text_span(text))).substr(0, 32), id.data(), id.size());
  return id;
}

// The path text is hashed as it stands, so two spellings of one directory give two partitions.
// Callers should pass a path that is already absolute and normalised.
DravId128 drav_partition_for_project(const std::filesystem::path& project_directory) {
  return deterministic_id_128(std::string(kPartitionPrefix) + project_directory.string());
}

DravId128 drav_context_for_name(std::string_view context_name) {
  // An empty name has a text of its own and is not treated as a named context with nothing after
  // the prefix.
  if (context_name.empty()) return deterministic_id_128(kDefaultContext);
  return deterministic_id_128(std::string(kNamedContextPrefix) + std::string(context_name));
}

std::string make_drav_content_key(const DravContentAddress& address) {
  return std::string(kDravKeyPrefix) + bytes_to_hex(address.partition.data(), address.partition.size()) + ":" +
         bytes_to_hex(address.hash.data(), address.hash.size()) + ":" +
         bytes_to_hex(address.context.data(), address.context.size());
}

std::optional<DravContentAddress> parse_drav_key(std::string_view key) {
  const std::optional<KeyFields> fields = split_key(key);
  if (!fields) return std::nullopt;
  DravContentAddress address;
  if (!hex_to_bytes(fields->partition, address.partition.data(), address.partition.size()) ||
      !hex_to_bytes(fields->hash, address.hash.data(), address.hash.size()) ||
      !hex_to_bytes(fields->context, address.context.data(), address.context.size())) {
    return std::nullopt;
  }
  return address;
}

std::filesystem::path drav_mirror_relative_path(const DravContentAddress& address) {
  const std::string hash = bytes_to_hex(address.hash.data(), address.hash.size());
  // Gives partition/ab/abcd.../context.blob for a hash that starts with "abcd"; the two-digit
  // level spreads blobs over up to 256 directories.
  return std::filesystem::path(bytes_to_hex(address.partition.data(), address.partition.size())) /
         hash.substr(0, 2) / hash / (bytes_to_hex(address.context.data(), address.context.size()) + ".blob");
}

std::optional<std::filesystem::path> drav_mirror_relative_path_for_key(std::string_view key) {
  if (!parse_drav_key(key)) return std::nullopt;
  // split_key cannot fail here because parse_drav_key has just succeeded on the same key. The path
  // takes the key's own text, so the case of its hex digits carries over into the file name.
  const KeyFields fields = *split_key(key);
  return std::filesystem::path(fields.partition) / fields.hash.substr(0, 2) / fields.hash /
         (std::string(fields.context) + ".blob");
}

// Looks only at the prefix and does not validate the fields. With fields P:H:C the result is the
// base URL followed by /drav/v1/P/H/C; a key with another prefix gives an empty string.
std::string drav_url_for_key(std::string_view base_url, std::string_view key) {
  if (key.substr(0, kDravKeyPrefix.size()) != kDravKeyPrefix) return {};
  std::string rest(key.substr(kDravKeyPrefix.size()));
  std::replace(rest.begin(), rest.end(), ':', '/');
  return std::string(base_url) + "/drav/v1/" + rest;
}

}  // namespace nalvo
