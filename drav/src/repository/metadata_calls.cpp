// The repository configuration and metadata calls: one value of config.toml, and reading,
// setting and clearing the repository metadata.
#include "call/repository_binding.h"
#include "call/metadata_values.h"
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

rt::Task<Result<void, MetaError>> metadata_set_body(RepositoryRef repository, const DravRepositoryMetadataSetArgs &args) {
  using Out = Result<void, MetaError>;
  auto decoding = drav::calls::decode_metadata_values(args.keys, args.values, args.formats);
  if (!decoding) co_return Out(Err(std::move(decoding).error()));
  drav::calls::MetadataValues decoded = std::move(decoding).value();
  auto setting = meta::repository::set(std::move(repository), drav::calls::strings_of(args.keys),
                                       std::move(decoded.values), std::move(decoded.types));
  co_return co_await std::move(setting);
}

rt::Task<Result<void, MetaError>> metadata_clear_body(RepositoryRef repository,
                                                      const DravRepositoryMetadataClearArgs &args) {
  return meta::repository::clear(std::move(repository), drav::calls::strings_of(args.keys));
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
