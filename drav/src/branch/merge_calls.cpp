// The branch merge calls: starting a merge of another branch, merging the current branch into
// another one, abandoning or restarting the merge in progress, and settling its conflicts.
#include <source_location>

#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/branch/resolve.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/merge/merge.h"

namespace drav::branch {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_revision::merge::MergeError;
using drav_revision::repository::RepositoryRef;
namespace ops = drav_revision::merge;
using Out = drav_base::Result<void, MergeError>;

namespace {

std::string text_of(const DravString &value) { return std::string(drav_revision::interface::string_view(value)); }

// The branch a call names, by name or id; a failure keeps its kind. An empty text fails as
// "branch not found: " with nothing after the colon, so the caller is also told that no branch
// was named, and in which record.
rt::Task<drav_base::Result<drav_base::Context, MergeError>> resolve_branch(RepositoryRef repository,
                                                                          std::string text, std::string_view record) {
  using R = drav_base::Result<drav_base::Context, MergeError>;
  const bool empty = text.empty();
  auto resolving = drav_revision::branch::resolve(std::move(repository), std::move(text));
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    if (empty) drav_revision::interface::send_error_detail(drav_revision::branch::no_branch_named(record));
    co_return R(Err(drav_error_set::forward_error<MergeError>(
        std::move(resolved).error(), drav_error_set::Location::at(std::source_location::current()))));
  }
  co_return R(resolved.value());
}

rt::Task<Out> merge_start_body(RepositoryRef repository, const DravBranchMergeStartArgs &args) {
  // Everything is read from the record before the first suspension.
  ops::MergeStartOptions options;
  options.message = text_of(args.message);
  options.no_commit = args.no_commit != 0;
  if (args.ignore_links != 0) {
    options.link.kind = ops::MergeLinkScope::Kind::IgnoreLinks;
  } else if (args.link.len != 0) {
    options.link.kind = ops::MergeLinkScope::Kind::Link;
    options.link.path = text_of(args.link);
  }
  auto resolving = resolve_branch(repository, text_of(args.branch), "DravBranchMergeStartArgs");
  auto branch = co_await std::move(resolving);
  if (!branch) co_return Out(Err(std::move(branch).error()));
  auto merging = ops::merge_start(std::move(repository), branch.value(), std::move(options));
  auto merged = co_await std::move(merging);
  if (!merged) co_return Out(Err(std::move(merged).error()));
  co_return Out();
}

rt::Task<Out> merge_into_body(RepositoryRef repository, const DravBranchMergeIntoArgs &args) {
  ops::MergeIntoOptions options;
  options.message = text_of(args.message);
  options.ignore_links = args.ignore_links != 0;
  if (!options.ignore_links && args.link.len != 0) options.link = text_of(args.link);
  auto resolving = resolve_branch(repository, text_of(args.branch), "DravBranchMergeIntoArgs");
  auto branch = co_await std::move(resolving);
  if (!branch) co_return Out(Err(std::move(branch).error()));
  auto merging = ops::merge_into(std::move(repository), branch.value(), std::move(options));
  co_return co_await std::move(merging);
}

rt::Task<Out> merge_abort_body(RepositoryRef repository, const DravBranchMergeAbortArgs &args) {
  std::optional<std::string> link;
  if (args.link.len != 0) link = text_of(args.link);
  auto aborting = ops::branch_merge_abort(std::move(repository), std::move(link), args.ignore_links != 0);
  co_return co_await std::move(aborting);
}

rt::Task<Out> merge_restart_body(RepositoryRef repository, const DravBranchMergeRestartArgs &args) {
  auto restarting = ops::merge_restart(std::move(repository), call::collect_string_list(args.paths));
  co_return co_await std::move(restarting);
}

rt::Task<Out> merge_resolve_body(RepositoryRef repository, const DravBranchMergeResolveArgs &args) {
  auto resolving = ops::merge_resolve(std::move(repository), call::collect_string_list(args.paths), ops::MergeType::Merge);
  co_return co_await std::move(resolving);
}

rt::Task<Out> merge_unresolve_body(RepositoryRef repository, const DravBranchMergeUnresolveArgs &args) {
  auto unresolving =
      ops::merge_unresolve(std::move(repository), call::collect_string_list(args.paths), ops::MergeType::Merge);
  co_return co_await std::move(unresolving);
}

rt::Task<Out> merge_resolve_mine_body(RepositoryRef repository, const DravBranchMergeResolveMineArgs &args) {
  auto resolving = ops::merge_resolve_side(std::move(repository), call::collect_string_list(args.paths),
                                           ops::MergeSide::Mine, ops::MergeType::Merge);
  co_return co_await std::move(resolving);
}

rt::Task<Out> merge_resolve_theirs_body(RepositoryRef repository, const DravBranchMergeResolveTheirsArgs &args) {
  auto resolving = ops::merge_resolve_side(std::move(repository), call::collect_string_list(args.paths),
                                           ops::MergeSide::Theirs, ops::MergeType::Merge);
  co_return co_await std::move(resolving);
}

}  // namespace

rt::Task<std::uint32_t> merge_start_local(CallInput<DravBranchMergeStartArgs> input) {
  return call::repository_call_write<calls::BranchMergeStartCall, Repositories>(std::move(input), &merge_start_body);
}
rt::Task<std::uint32_t> merge_into_local(CallInput<DravBranchMergeIntoArgs> input) {
  return call::repository_call_write<calls::BranchMergeIntoCall, Repositories>(std::move(input), &merge_into_body);
}
rt::Task<std::uint32_t> merge_abort_local(CallInput<DravBranchMergeAbortArgs> input) {
  return call::repository_call_write<calls::BranchMergeAbortCall, Repositories>(std::move(input), &merge_abort_body);
}
rt::Task<std::uint32_t> merge_restart_local(CallInput<DravBranchMergeRestartArgs> input) {
  return call::repository_call_write<calls::BranchMergeRestartCall, Repositories>(std::move(input), &merge_restart_body);
}
rt::Task<std::uint32_t> merge_resolve_local(CallInput<DravBranchMergeResolveArgs> input) {
  return call::repository_call_write<calls::BranchMergeResolveCall, Repositories>(std::move(input), &merge_resolve_body);
}
rt::Task<std::uint32_t> merge_unresolve_local(CallInput<DravBranchMergeUnresolveArgs> input) {
  return call::repository_call_write<calls::BranchMergeUnresolveCall, Repositories>(std::move(input),
                                                                                    &merge_unresolve_body);
}
rt::Task<std::uint32_t> merge_resolve_mine_local(CallInput<DravBranchMergeResolveMineArgs> input) {
  return call::repository_call_write<calls::BranchMergeResolveMineCall, Repositories>(std::move(input),
                                                                                      &merge_resolve_mine_body);
}
rt::Task<std::uint32_t> merge_resolve_theirs_local(CallInput<DravBranchMergeResolveTheirsArgs> input) {
  return call::repository_call_write<calls::BranchMergeResolveTheirsCall, Repositories>(std::move(input),
                                                                                        &merge_resolve_theirs_body);
}

}  // namespace drav::branch
