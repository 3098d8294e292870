// The file calls that only read: diff, history, info, hash and dump. Each turns its record
// into the operation's inputs (an empty string is "not given") and runs it in the read frame.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/file/diff.h"
#include "drav_revision/file/dump.h"
#include "drav_revision/file/hash.h"
#include "drav_revision/file/history.h"
#include "drav_revision/file/info.h"

namespace drav::file {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_base::Result;
using drav_revision::interface::string_view;
using drav_revision::repository::RepositoryRef;
namespace ops = drav_revision::file;

namespace {

// Reads a record's options, prepares paths where the operation needs them converted, and returns
// the operation's result to the read frame. Diff and info convert their paths against the
// repository's root first, and a failure there ends the call before the operation starts. Hash,
// history and dump pass their paths on without that conversion. Each body keeps its operation's
// own error type, so errors from the preparation are wrapped into that type.
std::optional<std::string> optional_text(const DravString &s) {
  if (s.len == 0) return std::nullopt;
  return std::string(string_view(s));
}

rt::Task<Result<void, ops::DiffError>> diff_impl(RepositoryRef repository, const DravFileDiffArgs &args) {
  using Out = Result<void, ops::DiffError>;
  std::vector<drav_revision::util::path::RelativePath> paths;
  // With no paths given the root is not asked for, so a diff without paths does not fail for want
  // of one; the operation then gets an empty list.
  if (args.paths.ptr != nullptr && args.paths.len != 0) {
    auto root = repository->require_path();
    if (!root) co_return Out(Err(ops::DiffError(drav_base::error::InvalidArguments{root.error()})));
    auto converted = call::convert_user_paths(root.value(), drav_revision::interface::Owned<DravStringArray>(args.paths));
    if (!converted) {
      co_return Out(Err(drav_error_set::forward_error<ops::DiffError>(std::move(converted).error(), "Invalid path")));
    }
    paths = std::move(converted).value();
  }
  // Any non-zero flag counts as set. The line count and the two whitespace flags travel as one
  // word, while diff3 is passed separately.
  const std::uint64_t options = ops::diff::options_word(args.context_lines, args.ignore_whitespace_eol != 0,
                                                        args.ignore_whitespace_inline != 0);
  auto comparing = ops::diff::diff(std::move(paths), optional_text(args.source_revision),
                                   optional_text(args.target_revision), options, std::move(repository),
                                   args.diff3 != 0);
  co_return co_await std::move(comparing);
}

// Not a coroutine: the strings are built from the record before the task is returned. Only
// revision and branch can be absent; an empty path is passed on as empty text.
rt::Task<Result<void, ops::FileHistoryError>> history_body(RepositoryRef repository,
                                                           const DravFileHistoryArgs &args) {
  return ops::history::history(std::string(string_view(args.path)), optional_text(args.revision),
                               optional_text(args.branch), args.length, args.depth, std::move(repository));
}

// Unlike diff, this asks for the root even when the path list is empty, so a repository without
// one fails here in either case.
rt::Task<Result<void, ops::InfoError>> info_impl(RepositoryRef repository, const DravFileInfoArgs &args) {
  using Out = Result<void, ops::InfoError>;
  auto root = repository->require_path();
  if (!root) co_return Out(Err(ops::InfoError(drav_base::error::InvalidArguments{root.error()})));
  auto converted = call::convert_user_paths(root.value(), drav_revision::interface::Owned<DravStringArray>(args.paths));
  if (!converted) {
    co_return Out(Err(drav_error_set::forward_error<ops::InfoError>(std::move(converted).error(), "Invalid path")));
  }
  // The repository is moved away only now, after its root has been read and used for the
  // conversion.
  auto reporting = ops::info::info(std::move(repository), std::move(converted).value(), optional_text(args.revision),
                                   args.local != 0, args.filtered != 0);
  co_return co_await std::move(reporting);
}

rt::Task<Result<void, ops::HashError>> hash_impl(RepositoryRef repository, const DravFileHashArgs &args) {
  return ops::hash::hash_all(std::move(repository), call::collect_string_list(args.paths));
}

rt::Task<Result<void, ops::DumpError>> dump_impl(RepositoryRef repository, const DravFileDumpArgs &args) {
  using Out = Result<void, ops::DumpError>;
  // An address takes precedence: when both are given the path is ignored, and an address that does
  // not parse ends the call with an error instead of falling back to the path.
  if (args.address.len != 0) {
    auto parsed = drav_base::Address::from_str(string_view(args.address));
    if (!parsed) {
      co_return Out(Err(ops::DumpError::internal_with_context(std::move(parsed).error(), "invalid address for dump")));
    }
    auto dumping = ops::dump::dump_address(std::move(repository), parsed.value());
    co_return co_await std::move(dumping);
  }
  auto dumping = ops::dump::dump_file(std::move(repository), std::string(string_view(args.path)));
  co_return co_await std::move(dumping);
}

}  // namespace

// The body is passed as a function pointer, so its parameters must stay a repository reference and
// this call's record type.
rt::Task<std::uint32_t> diff_local(CallInput<DravFileDiffArgs> input) {
  return call::repository_call_read<calls::FileDiffCall, Repositories>(std::move(input), &diff_impl);
}
rt::Task<std::uint32_t> history_local(CallInput<DravFileHistoryArgs> input) {
  return call::repository_call_read<calls::FileHistoryCall, Repositories>(std::move(input), &history_body);
}
rt::Task<std::uint32_t> info_local(CallInput<DravFileInfoArgs> input) {
  return call::repository_call_read<calls::FileInfoCall, Repositories>(std::move(input), &info_impl);
}
rt::Task<std::uint32_t> hash_local(CallInput<DravFileHashArgs> input) {
  return call::repository_call_read<calls::FileHashCall, Repositories>(std::move(input), &hash_impl);
}
rt::Task<std::uint32_t> dump_local(CallInput<DravFileDumpArgs> input) {
  return call::repository_call_read<calls::FileDumpCall, Repositories>(std::move(input), &dump_impl);
}

}  // namespace drav::file
