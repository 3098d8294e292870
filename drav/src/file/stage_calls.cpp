// The stage calls: paths of the working copy brought into its staged state, moves the caller
// made on disk staged as moves, and the results of a pending merge staged, with the events of
// kinds 103 to 107 and 130.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/file/stage.h"

namespace drav::file {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_base::Result;
using drav_revision::repository::RepositoryRef;
namespace st = drav_revision::stage;

namespace {

rt::Task<Result<void, st::StageError>> stage_body(RepositoryRef repository, const DravFileStageArgs &args) {
  using Out = Result<void, st::StageError>;
  st::StageOptions options;
  options.case_change = args.case_change == 1   ? st::StageCaseChange::Keep
                        : args.case_change == 2 ? st::StageCaseChange::Rename
                                                : st::StageCaseChange::Error;
  options.scan = args.scan != 0;
  std::vector<std::string> paths = call::collect_string_list(args.paths);
  auto running = drav_revision::file::stage::stage(std::move(repository), std::move(paths), options);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return Out(Err(std::move(outcome).error()));
  co_return Out();
}

rt::Task<Result<void, st::StageError>> stage_move_body(RepositoryRef repository, const DravFileStageMoveArgs &args) {
  st::StageOptions options;
  options.scan = true;
  return drav_revision::file::stage::stage_move(std::move(repository),
                                                std::string(drav_revision::interface::string_view(args.from_path)),
                                                std::string(drav_revision::interface::string_view(args.to_path)), options);
}

rt::Task<Result<void, st::StageError>> stage_merge_body(RepositoryRef repository, const DravFileStageMergeArgs &args) {
  st::StageOptions options;
  options.scan = true;
  return drav_revision::file::stage::stage_merge(std::move(repository), call::collect_string_list(args.paths), options);
}

}  // namespace

rt::Task<std::uint32_t> stage_merge_local(CallInput<DravFileStageMergeArgs> input) {
  return call::repository_call_write<calls::FileStageMergeCall, Repositories>(std::move(input), &stage_merge_body);
}

rt::Task<std::uint32_t> stage_move_local(CallInput<DravFileStageMoveArgs> input) {
  return call::repository_call_write<calls::FileStageMoveCall, Repositories>(std::move(input), &stage_move_body);
}

rt::Task<std::uint32_t> stage_local(CallInput<DravFileStageArgs> input) {
  return call::repository_call_write<calls::FileStageCall, Repositories>(std::move(input), &stage_body);
}

}  // namespace drav::file
