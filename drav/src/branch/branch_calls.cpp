// The branch calls that create, archive, protect, describe and list branches and read and
// change their metadata.
#include "call/repository_binding.h"
#include "drav_base/log/log.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/create.h"
#include "drav_revision/branch/delete.h"
#include "drav_revision/branch/info.h"
#include "drav_revision/branch/list.h"
#include "drav_revision/branch/resolve.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/metadata/branch.h"

namespace drav::branch {

namespace rt = drav_base::runtime;
namespace rb = drav_revision::branch;
namespace meta = drav_revision::metadata;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Context;
using drav_base::Err;
using drav_base::Result;
using drav_revision::interface::string_view;
using drav_revision::repository::RepositoryRef;
using MetaError = meta::BranchMetadataError;

namespace {

std::vector<std::string> strings_of(const DravStringArray &array) {
  std::vector<std::string> out;
  for (std::uint64_t i = 0; array.ptr != nullptr && i < array.len; ++i) out.emplace_back(string_view(array.ptr[i]));
  return out;
}

std::uint64_t count_of(const DravMetadataTypeArray &array) { return array.ptr == nullptr ? 0 : array.len; }
std::uint64_t count_of(const DravStringArray &array) { return array.ptr == nullptr ? 0 : array.len; }

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (point < least[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The text with every byte outside ASCII that is not part of valid UTF-8 shown as U+FFFD.
std::string lossy(std::string_view text) {
  if (is_utf8(text)) return std::string(text);
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

// A branch argument as text. Branch names are UTF-8 text: bytes that are not name no branch,
// so they are refused before anything is looked up or written.
Result<std::string, rb::BranchError> branch_text(const DravString &value) {
  const std::string_view text = string_view(value);
  if (!is_utf8(text)) return Err(rb::BranchError(drav_base::error::BranchNotFound{lossy(text)}));
  return std::string(text);
}

// ---- create, archive, protect, unprotect ---------------------------------------------------

rt::Task<Result<void, rb::CreateError>> create_body(RepositoryRef repository, const DravBranchCreateArgs &args) {
  using Out = Result<void, rb::CreateError>;
  // A name that is not text is not a valid branch name.
  if (!is_utf8(string_view(args.branch))) {
    co_return Out(Err(rb::CreateError::internal_with_context(drav_error_set::StringError{"Invalid name"},
                                                             "creating branch")));
  }
  if (!is_utf8(string_view(args.category))) {
    co_return Out(Err(rb::CreateError(drav_base::error::InvalidArguments{"category is not valid UTF-8"})));
  }
  std::string name(string_view(args.branch));
  std::string category(string_view(args.category));
  std::optional<Context> id;
  if (args.id.ptr != nullptr && args.id.len != 0) id = rb::id_of_text(string_view(args.id));
  const bool force = drav_revision::interface::execution_context()->options().force != 0;
  auto creating = rb::create_at_current(std::move(repository), std::move(name), std::move(category),
                                        id, force);
  co_return co_await std::move(creating);
}

rt::Task<Result<void, rb::BranchError>> archive_body(RepositoryRef repository, const DravBranchArchiveArgs &args) {
  using Out = Result<void, rb::BranchError>;
  auto text = branch_text(args.branch);
  if (!text) co_return Out(Err(std::move(text).error()));
  auto resolving = rb::resolve(repository, std::move(text).value());
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return Out(Err(std::move(resolved).error()));
  const Context id = resolved.value();
  auto context = drav_revision::interface::execution_context();
  const auto &dispatcher = context->dispatcher();

  bool current = false;
  if (auto *wc = repository->working_copy()) {
    auto loading = drav_revision::anchor::load_current_anchor(*wc);
    if (auto anchor = co_await std::move(loading); anchor && anchor.value().branch == id) current = true;
  }
  bool local_failed = false;
  if (current) {
    DRAV_LOG_ERROR("drav::branch", "Cannot archive the current branch");
    dispatcher.send_error(rb::BranchError(drav_base::error::DeleteCurrent{id.to_string()}));
    local_failed = true;
  } else {
    DRAV_LOG_DEBUG("drav::branch", "Attempt archive of local branch");
    auto deleting = rb::delete_branch(repository, id);
    if (auto deleted = co_await std::move(deleting); !deleted) {
      dispatcher.send_error(deleted.error());
      local_failed = true;
    }
  }
  // The server is asked to delete only a branch the local step let go: a protected, current
  // or default branch stays on the server too.
  if (!local_failed && context->options().local == 0) {
    if (auto connection = co_await repository->remote_connection()) {
      DRAV_LOG_DEBUG("drav::branch", "Attempt archive of remote branch");
      auto removing = rb::delete_remote(connection.value(), repository->id(), id);
      if (auto removed = co_await std::move(removing); !removed) dispatcher.send_error(removed.error());
    }
  }
  if (local_failed) co_return Out(Err(rb::BranchError(drav_base::error::BranchNotFound{id.to_string()})));
  co_return Out();
}

rt::Task<Result<void, rb::BranchError>> protect_with(RepositoryRef repository, const DravString &branch, bool protect) {
  using Out = Result<void, rb::BranchError>;
  auto text = branch_text(branch);
  if (!text) co_return Out(Err(std::move(text).error()));
  auto resolving = rb::resolve(repository, std::move(text).value());
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return Out(Err(std::move(resolved).error()));
  auto setting = rb::set_protect(std::move(repository), resolved.value(), protect);
  co_return co_await std::move(setting);
}

rt::Task<Result<void, rb::BranchError>> protect_body(RepositoryRef repository, const DravBranchProtectArgs &args) {
  return protect_with(std::move(repository), args.branch, true);
}
rt::Task<Result<void, rb::BranchError>> unprotect_body(RepositoryRef repository,
                                                       const DravBranchUnprotectArgs &args) {
  return protect_with(std::move(repository), args.branch, false);
}

// ---- info and list -------------------------------------------------------------------------

rt::Task<Result<void, rb::InfoError>> info_body(RepositoryRef repository, const DravBranchInfoArgs &args) {
  using Out = Result<void, rb::InfoError>;
  auto text = branch_text(args.branch);
  if (!text) co_return Out(Err(rb::InfoError(drav_base::error::NotFound{})));
  auto describing = rb::info(std::move(text).value(), std::move(repository));
  co_return co_await std::move(describing);
}

rt::Task<Result<void, rb::BranchError>> list_body(RepositoryRef repository, const DravBranchListArgs &args) {
  return rb::list_output(std::move(repository), args.archived != 0);
}

// ---- metadata ------------------------------------------------------------------------------

// Any failure to find the branch reads "branch '{}' not found" with the text as given.
rt::Task<Result<Context, MetaError>> resolve_for_metadata(RepositoryRef repository, const DravString &branch) {
  using Out = Result<Context, MetaError>;
  const std::string text(string_view(branch));
  auto not_found = [&] { return MetaError(drav_base::error::InvalidArguments{"branch '" + text + "' not found"}); };
  if (!is_utf8(text)) co_return Out(Err(not_found()));
  auto resolving = rb::resolve_status(std::move(repository), text);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return Out(Err(not_found()));
  // An id neither the local store nor the server knows resolves to a record of nothing.
  if (!resolved.value().local && resolved.value().metadata.is_zero() && resolved.value().latest.is_zero()) {
    co_return Out(Err(not_found()));
  }
  co_return Out(resolved.value().id);
}

rt::Task<Result<void, MetaError>> metadata_get_body(RepositoryRef repository, const DravBranchMetadataGetArgs &args) {
  using Out = Result<void, MetaError>;
  auto resolving = resolve_for_metadata(repository, args.branch);
  auto id = co_await std::move(resolving);
  if (!id) co_return Out(Err(std::move(id).error()));
  std::optional<std::string> key;
  if (args.key.len != 0) key = std::string(string_view(args.key));
  auto getting = meta::branch::get(std::move(repository), id.value(), std::move(key));
  co_return co_await std::move(getting);
}

std::optional<meta::MetadataValueType> stored_type(DravMetadataType format) {
  switch (format) {
    case DRAV_METADATA_TYPE_BINARY: return meta::MetadataValueType::binary;
    case DRAV_METADATA_TYPE_NUMERIC: return meta::MetadataValueType::u64;
    case DRAV_METADATA_TYPE_STRING: return meta::MetadataValueType::string;
    default: return std::nullopt;
  }
}

rt::Task<Result<void, MetaError>> metadata_set_body(RepositoryRef repository, const DravBranchMetadataSetArgs &args) {
  using Out = Result<void, MetaError>;
  auto resolving = resolve_for_metadata(repository, args.branch);
  auto id = co_await std::move(resolving);
  if (!id) co_return Out(Err(std::move(id).error()));
  const std::uint64_t keys = count_of(args.keys);
  const std::uint64_t values = count_of(args.values);
  const std::uint64_t formats = count_of(args.formats);
  // A key without a value and a format would be read past the caller's arrays: refused before
  // anything is decoded or written.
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
  auto setting = meta::branch::set(std::move(repository), id.value(), strings_of(args.keys), std::move(decoded),
                                   std::move(types));
  co_return co_await std::move(setting);
}

rt::Task<Result<void, MetaError>> metadata_clear_body(RepositoryRef repository,
                                                      const DravBranchMetadataClearArgs &args) {
  using Out = Result<void, MetaError>;
  auto resolving = resolve_for_metadata(repository, args.branch);
  auto id = co_await std::move(resolving);
  if (!id) co_return Out(Err(std::move(id).error()));
  auto clearing = meta::branch::clear(std::move(repository), id.value(), strings_of(args.keys));
  co_return co_await std::move(clearing);
}

}  // namespace

rt::Task<std::uint32_t> create_local(CallInput<DravBranchCreateArgs> input) {
  return call::repository_call_write<calls::BranchCreateCall, Repositories>(std::move(input), &create_body);
}
rt::Task<std::uint32_t> archive_local(CallInput<DravBranchArchiveArgs> input) {
  return call::repository_call_write<calls::BranchArchiveCall, Repositories>(std::move(input), &archive_body);
}
rt::Task<std::uint32_t> protect_local(CallInput<DravBranchProtectArgs> input) {
  return call::repository_call_write<calls::BranchProtectCall, Repositories>(std::move(input), &protect_body);
}
rt::Task<std::uint32_t> unprotect_local(CallInput<DravBranchUnprotectArgs> input) {
  return call::repository_call_write<calls::BranchUnprotectCall, Repositories>(std::move(input), &unprotect_body);
}
rt::Task<std::uint32_t> info_local(CallInput<DravBranchInfoArgs> input) {
  return call::repository_call_read<calls::BranchInfoCall, Repositories>(std::move(input), &info_body);
}
rt::Task<std::uint32_t> list_local(CallInput<DravBranchListArgs> input) {
  return call::repository_call_read<calls::BranchListCall, Repositories>(std::move(input), &list_body);
}
rt::Task<std::uint32_t> metadata_get_local(CallInput<DravBranchMetadataGetArgs> input) {
  return call::repository_call_write<calls::BranchMetadataGetCall, Repositories>(std::move(input),
                                                                                 &metadata_get_body);
}
rt::Task<std::uint32_t> metadata_set_local(CallInput<DravBranchMetadataSetArgs> input) {
  return call::repository_call_write<calls::BranchMetadataSetCall, Repositories>(std::move(input),
                                                                                 &metadata_set_body);
}
rt::Task<std::uint32_t> metadata_clear_local(CallInput<DravBranchMetadataClearArgs> input) {
  return call::repository_call_write<calls::BranchMetadataClearCall, Repositories>(std::move(input),
                                                                                   &metadata_clear_body);
}

}  // namespace drav::branch
