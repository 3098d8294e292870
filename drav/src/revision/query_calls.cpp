// The revision calls that only read: history, info, find and diff. Each turns its record into
// the operation's parameters (an empty string is "not given") and runs it in the read frame.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/revision/diff.h"
#include "drav_revision/revision/find.h"
#include "drav_revision/revision/history.h"
#include "drav_revision/revision/info.h"

namespace drav::revision {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_base::Result;
using drav_revision::repository::RepositoryRef;
namespace ops = drav_revision::revision;

namespace {

// Each public call moves its input into call::repository_call_read together with the address of a
// body function, and that frame supplies the body with a repository and the argument record. The
// bodies translate the record's C-style fields into C++ values and hand the work to the matching
// operation. History, info and find pass strings through this helper, so a length of 0 becomes
// nullopt and other text is copied into an owned string. Diff is the exception: it is a coroutine
// that may stop early on bad paths.
std::optional<std::string> optional_text(const DravString &s) {
  if (s.len == 0) return std::nullopt;
  return std::string(drav_revision::interface::string_view(s));
}

rt::Task<Result<void, ops::RevisionHistoryError>> history_body(RepositoryRef repository,
                                                               const DravRevisionHistoryArgs &args) {
  ops::HistoryOptions options;
  options.revision = optional_text(args.revision);
  options.branch = optional_text(args.branch);
  // Date and length are copied as they are, so a 0 here reaches the operation as 0 and not as an
  // absent value.
  options.date = args.date;
  options.length = args.length;
  options.only_branch = args.only_branch != 0;
  return ops::history(std::move(repository), std::move(options));
}

rt::Task<Result<void, ops::InfoError>> info_body(RepositoryRef repository, const DravRevisionInfoArgs &args) {
  return ops::info(std::move(repository), optional_text(args.revision), args.delta != 0, args.metadata != 0);
}

rt::Task<Result<void, ops::FindError>> find_body(RepositoryRef repository, const DravRevisionFindArgs &args) {
  ops::FindQuery query;
  query.key = optional_text(args.key);
  query.value = optional_text(args.value);
  // Unlike key and value, the number has no "not given" form at this level; the operation receives
  // whatever the record holds.
  query.number = args.number;
  return ops::find(std::move(repository), std::move(query));
}

// The coroutine keeps only a reference to args, so the record must stay alive until the paths are
// converted and both revision strings are copied.
rt::Task<Result<void, ops::RevisionDiffError>> diff_body(RepositoryRef repository, const DravRevisionDiffArgs &args) {
  using Out = Result<void, ops::RevisionDiffError>;
  std::optional<std::vector<drav_revision::util::path::RelativePath>> paths;
  // A null pointer or a zero count leaves paths as nullopt, which differs from passing an empty
  // list.
  if (args.paths.ptr != nullptr && args.paths.len != 0) {
    // The root is needed only to convert paths, so a diff without paths never asks for it. This
    // must come before the repository is moved into ops::diff below.
    auto root = repository->require_path();
    if (!root) co_return Out(Err(ops::RevisionDiffError(drav_base::error::InvalidArguments{root.error()})));
    auto converted =
        call::convert_user_paths(root.value(), drav_revision::interface::Owned<DravStringArray>(args.paths));
    if (!converted) {
      co_return Out(Err(drav_error_set::forward_error<ops::RevisionDiffError>(std::move(converted).error(),
                                                                              "invalid path argument")));
    }
    paths = std::move(converted).value();
  }
  // Both revisions go on as plain strings, so an empty one arrives as "" and not as nullopt.
  auto comparing = ops::diff(std::move(repository), std::string(drav_revision::interface::string_view(args.revision_source)),
                             std::string(drav_revision::interface::string_view(args.revision_target)), std::move(paths));
  co_return co_await std::move(comparing);
}

}  // namespace

rt::Task<std::uint32_t> history_local(CallInput<DravRevisionHistoryArgs> input) {
  return call::repository_call_read<calls::RevisionHistoryCall, Repositories>(std::move(input), &history_body);
}
rt::Task<std::uint32_t> info_local(CallInput<DravRevisionInfoArgs> input) {
  return call::repository_call_read<calls::RevisionInfoCall, Repositories>(std::move(input), &info_body);
}
rt::Task<std::uint32_t> find_local(CallInput<DravRevisionFindArgs> input) {
  return call::repository_call_read<calls::RevisionFindCall, Repositories>(std::move(input), &find_body);
}
rt::Task<std::uint32_t> diff_local(CallInput<DravRevisionDiffArgs> input) {
  return call::repository_call_read<calls::RevisionDiffCall, Repositories>(std::move(input), &diff_body);
}

}  // namespace drav::revision
