// The branch calls that create, archive, protect, describe and list branches and read and
// change their metadata.
#include "call/repository_binding.h"
#include "call/metadata_values.h"
#include "drav_base/log/log.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/create.h"
#include "drav_revision/branch/delete.h"
#include "drav_revision/branch/info.h"
#include "drav_revision/branch/list.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/branch/resolve.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/metadata/branch.h"
#include "drav_revision/util/encoding/display_text.h"

namespace drav::branch {

namespace rt = drav_base::runtime;
namespace rb = drav_revision::branch;
namespace meta = drav_revision::metadata;
namespace encoding = drav_revision::util::encoding;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Context;
using drav_base::Err;
using drav_base::Result;
using drav_revision::interface::string_view;
using drav_revision::repository::RepositoryRef;
using MetaError = meta::BranchMetadataError;

namespace {

// A branch argument as text. Branch names are UTF-8 text: bytes that are not name no branch,
// so they are refused before anything is looked up or written.
Result<std::string, rb::BranchError> branch_text(const DravString &value) {
  const std::string_view text = string_view(value);
  if (!encoding::is_valid_utf8(text))
    return Err(rb::BranchError(drav_base::error::BranchNotFound{encoding::decode_utf8_lossy(text)}));
  return std::string(text);
}

// ---- create, archive, protect, unprotect ---------------------------------------------------

rt::Task<Result<void, rb::CreateError>> create_body(RepositoryRef repository, const DravBranchCreateArgs &args) {
  using Out = Result<void, rb::CreateError>;
  // A name that is not text is not a valid branch name.
  if (!encoding::is_valid_utf8(string_view(args.branch))) {
    drav_revision::interface::send_error_detail(rb::invalid_name_detail(string_view(args.branch)));
    co_return Out(Err(rb::CreateError::internal_with_context(drav_error_set::StringError{"Invalid name"},
                                                             "creating branch")));
  }
  if (!encoding::is_valid_utf8(string_view(args.category))) {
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
  if (!encoding::is_valid_utf8(text)) co_return Out(Err(not_found()));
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

rt::Task<Result<void, MetaError>> metadata_set_body(RepositoryRef repository, const DravBranchMetadataSetArgs &args) {
  using Out = Result<void, MetaError>;
  auto resolving = resolve_for_metadata(repository, args.branch);
  auto id = co_await std::move(resolving);
  if (!id) co_return Out(Err(std::move(id).error()));
  auto decoding = calls::decode_metadata_values(args.keys, args.values, args.formats);
  if (!decoding) co_return Out(Err(std::move(decoding).error()));
  calls::MetadataValues decoded = std::move(decoding).value();
  auto setting = meta::branch::set(std::move(repository), id.value(), calls::strings_of(args.keys),
                                   std::move(decoded.values), std::move(decoded.types));
  co_return co_await std::move(setting);
}

rt::Task<Result<void, MetaError>> metadata_clear_body(RepositoryRef repository,
                                                      const DravBranchMetadataClearArgs &args) {
  using Out = Result<void, MetaError>;
  auto resolving = resolve_for_metadata(repository, args.branch);
  auto id = co_await std::move(resolving);
  if (!id) co_return Out(Err(std::move(id).error()));
  auto clearing = meta::branch::clear(std::move(repository), id.value(), calls::strings_of(args.keys));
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
