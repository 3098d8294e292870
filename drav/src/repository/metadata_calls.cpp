// The repository configuration and metadata calls: one value of config.toml, and reading,
// setting and clearing the repository metadata.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/metadata/repository.h"
#include "drav_revision/repository/config.h"
#include "drav_revision/repository/directory.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_revision/util/fs/blocking.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

template <>
struct drav_revision::interface::RecordFields<DravRepositoryConfigEventData> {
  static constexpr std::string_view name = "DravRepositoryConfigEventData";
  static constexpr auto fields = std::make_tuple(field("key", &DravRepositoryConfigEventData::key),
                                                 field("value", &DravRepositoryConfigEventData::value));
};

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

Result<std::string, std::string> read_text_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(path.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Err(path.string() + ": read failed");
  std::string out = std::move(text).str();
  if (!drav_revision::util::encoding::is_valid_utf8(out)) return Err(std::string("stream did not contain valid UTF-8"));
  return out;
}

rt::Task<Result<void, RepositoryError>> config_get_body(RepositoryRef repository, const DravRepositoryConfigGetArgs &args) {
  using Out = Result<void, RepositoryError>;
  auto root = repository->require_path();
  if (!root) co_return Out(Err(RepositoryError(drav_base::error::InvalidArguments{root.error()})));
  // Read afresh every time: the caller asks what the file says now, not what the open saw.
  const std::filesystem::path file =
      root.value() / std::string(repo::directory_name(repository->format())) / "config.toml";
  auto reading = drav_revision::util::fs::on_blocking_pool(
      [file]() { return read_text_file(file); }, Result<std::string, std::string>(Err(std::string("read task failed"))));
  auto text = co_await std::move(reading);
  if (!text) {
    co_return Out(Err(RepositoryError::internal_with_context(StringError{text.error()}, "Failed to load config file")));
  }
  auto config = repo::parse_config(text.value());
  if (!config) {
    co_return Out(Err(RepositoryError::internal_with_context(StringError{config.error()}, "Failed to load config file")));
  }
  const std::string_view key = string_view(args.key);
  std::optional<std::string> value;
  if (key == "remote_url") {
    value = config.value().remote_url;
  } else if (key == "identity") {
    value = config.value().identity;
  } else {
    co_return Out(Err(RepositoryError::internal("Invalid repository path")));
  }
  DravRepositoryConfigEventData data{};
  data.key = drav_revision::interface::string_from(key);
  data.value = drav_revision::interface::string_from(value.value_or(std::string()));
  drav_revision::interface::send_event(drav_revision::interface::Event::make(DRAV_EVENT_REPOSITORY_CONFIG, data));
  co_return Out();
}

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

rt::Task<std::uint32_t> config_get_local(CallInput<DravRepositoryConfigGetArgs> input) {
  return call::repository_call_no_store<calls::RepositoryConfigGetCall, Repositories>(std::move(input),
                                                                                     &config_get_body);
}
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
