// The repository metadata calls: reading, setting and clearing the repository metadata.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/metadata/repository.h"
#include "drav_revision/repository/config.h"
#include "drav_revision/repository/directory.h"
#include "drav_revision/repository/events.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_revision/util/fs/blocking.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace drav::repository {

namespace rt = drav_base::runtime;
namespace repo = drav_revision::repository;
namespace meta = drav_revision::metadata;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_base::Result;
using drav_error_set::StringError;
using drav_revision::interface::string_view;
using repo::RepositoryError;
using repo::RepositoryRef;
using MetaError = meta::RepositoryMetadataError;

namespace {

std::vector<std::string> strings_of(const DravStringArray &array) {
  std::vector<std::string> out;
  for (std::uint64_t i = 0; array.ptr != nullptr && i < array.len; ++i) out.emplace_back(string_view(array.ptr[i]));
  return out;
}

std::uint64_t count_of(const DravMetadataTypeArray &array) { return array.ptr == nullptr ? 0 : array.len; }
std::uint64_t count_of(const DravStringArray &array) { return array.ptr == nullptr ? 0 : array.len; }

rt::Task<Result<void, MetaError>> metadata_get_body(RepositoryRef repository, const DravRepositoryMetadataGetArgs &args) {
  std::optional<std::string> key;
  if (args.key.len != 0) key = std::string(string_view(args.key));
  return meta::repository::get(std::move(repository), std::move(key));
}

// The stored type a caller's format names; none for a code outside the interface.
std::optional<meta::MetadataValueType> stored_type(DravMetadataType format) {
  switch (format) {
    case DRAV_METADATA_TYPE_BINARY: return meta::MetadataValueType::binary;
    case DRAV_METADATA_TYPE_NUMERIC: return meta::MetadataValueType::u64;
    case DRAV_METADATA_TYPE_STRING: return meta::MetadataValueType::string;
    default: return std::nullopt;
  }
}

rt::Task<Result<void, MetaError>> metadata_set_body(RepositoryRef repository, const DravRepositoryMetadataSetArgs &args) {
  using Out = Result<void, MetaError>;
  const std::uint64_t keys = count_of(args.keys);
  const std::uint64_t values = count_of(args.values);
  const std::uint64_t formats = count_of(args.formats);
  // Keys past the shorter of the two arrays would have nothing to store: refused before
  // anything is decoded, read or written, and nothing past either array is read.
  if (values < keys || formats < keys) {
    co_return Out(Err(MetaError(drav_base::error::InvalidArguments{"metadata value or format array shorter than key array"})));
  }
  std::vector<std::vector<std::uint8_t>> decoded;
  std::vector<meta::MetadataValueType> types;
  for (std::uint64_t i = 0; i < values && i < formats; ++i) {
    const auto type = stored_type(args.formats.ptr[i]);
    if (!type) {
      co_return Out(Err(MetaError(
          drav_base::error::InvalidArguments{"unknown metadata format " + std::to_string(args.formats.ptr[i])})));
    }
    const std::string_view text = string_view(args.values.ptr[i]);
    auto value = meta::Metadata::decode_to_value(meta::bytes_of(text), *type);
    if (!value) {
      co_return Out(Err(MetaError(drav_base::error::InvalidArguments{
          "invalid metadata value '" + std::string(text) + "': " + value.error().message()})));
    }
    decoded.push_back(std::move(value).value());
    types.push_back(*type);
  }
  decoded.resize(keys);
  types.resize(keys);
  auto setting = meta::repository::set(std::move(repository), strings_of(args.keys), std::move(decoded), std::move(types));
  co_return co_await std::move(setting);
}

rt::Task<Result<void, MetaError>> metadata_clear_body(RepositoryRef repository,
                                                      const DravRepositoryMetadataClearArgs &args) {
  return meta::repository::clear(std::move(repository), strings_of(args.keys));
}

}  // namespace

rt::Task<std::uint32_t> metadata_get_local(CallInput<DravRepositoryMetadataGetArgs> input) {
  return call::repository_call_read<calls::RepositoryMetadataGetCall, Repositories>(std::move(input),
                                                                                   &metadata_get_body);
}
rt::Task<std::uint32_t> metadata_set_local(CallInput<DravRepositoryMetadataSetArgs> input) {
  return call::repository_call_write<calls::RepositoryMetadataSetCall, Repositories>(std::move(input),
                                                                                    &metadata_set_body);
}
rt::Task<std::uint32_t> metadata_clear_local(CallInput<DravRepositoryMetadataClearArgs> input) {
  return call::repository_call_write<calls::RepositoryMetadataClearCall, Repositories>(std::move(input),
                                                                                      &metadata_clear_body);
}

}  // namespace drav::repository
