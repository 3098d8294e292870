// The stage calls: paths of the working copy brought into its staged state, moves the caller
// made on disk staged as moves, and the results of a pending merge staged, with the events of
// kinds 103 to 107 and 130.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/anchor/anchors.h"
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

// A stage reports success only once what it staged is written out, and failure only with the
// staged state as it was: when the stage fails, or what it staged cannot be written, the
// working copy's staged state is put back as the stage found it, so that no later flush writes
// a stage that was reported as failed.
template <class Stage>
rt::Task<Result<void, st::StageError>> staged_or_as_before(RepositoryRef repository, Stage stage) {
  using Out = Result<void, st::StageError>;
  namespace anchor = drav_revision::anchor;
  drav_revision::instance::WorkingCopy *wc = repository->working_copy();
  std::optional<drav_base::Hash> before;
  if (wc) {
    auto loading = anchor::load_staged_revision(*wc);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      co_return Out(Err(drav_error_set::forward_error<st::StageError>(
          std::move(loaded).error(),
          drav_error_set::Location::at(std::source_location::current(), "reading the staged anchor"))));
    }
    before = loaded.value().value_or(drav_base::Hash());
  }
  Out outcome = co_await stage();
  if (outcome) {
    auto writing = repository->write_out();
    auto written = co_await std::move(writing);
    if (written) co_return outcome;
    outcome = Out(Err(drav_error_set::forward_error<st::StageError>(
        std::move(written).error(),
        drav_error_set::Location::at(std::source_location::current(), "writing the staged state"))));
  }
  if (before) {
    auto restoring = anchor::store_staged_anchor(*wc, *before);
    if (auto restored = co_await std::move(restoring); restored) {
      // What the stage changed in the stores is written over: a failure here is kept for the
      // next call, which writes it before it works.
      auto writing = repository->write_out();
      (void)co_await std::move(writing);
    }
  }
  co_return outcome;
}

rt::Task<Result<void, st::StageError>> stage_body(RepositoryRef repository, const DravFileStageArgs &args) {
  using Out = Result<void, st::StageError>;
  st::StageOptions options;
  options.case_change = args.case_change == 1   ? st::StageCaseChange::Keep
                        : args.case_change == 2 ? st::StageCaseChange::Rename
                                                : st::StageCaseChange::Error;
  options.scan = args.scan != 0;
  std::vector<std::string> paths = call::collect_string_list(args.paths);
  auto staging = staged_or_as_before(repository, [&]() -> rt::Task<Out> {
    auto running = drav_revision::file::stage::stage(repository, std::move(paths), options);
    auto outcome = co_await std::move(running);
    if (!outcome) co_return Out(Err(std::move(outcome).error()));
    co_return Out();
  });
  co_return co_await std::move(staging);
}

rt::Task<Result<void, st::StageError>> stage_move_body(RepositoryRef repository, const DravFileStageMoveArgs &args) {
  st::StageOptions options;
  options.scan = true;
  std::string from(drav_revision::interface::string_view(args.from_path));
  std::string to(drav_revision::interface::string_view(args.to_path));
  auto staging = staged_or_as_before(repository, [&] {
    return drav_revision::file::stage::stage_move(repository, std::move(from), std::move(to), options);
  });
  co_return co_await std::move(staging);
}

rt::Task<Result<void, st::StageError>> stage_merge_body(RepositoryRef repository, const DravFileStageMergeArgs &args) {
  st::StageOptions options;
  options.scan = true;
  std::vector<std::string> paths = call::collect_string_list(args.paths);
  auto staging = staged_or_as_before(repository, [&] {
    return drav_revision::file::stage::stage_merge(repository, std::move(paths), options);
  });
  co_return co_await std::move(staging);
}

}  // namespace

rt::Task<std::uint32_t> stage_merge_local(CallInput<DravFileStageMergeArgs> input) {
  return call::repository_call_write<calls::FileStageMergeCall, Repositories>(std::move(input), &stage_merge_body);
}

rt::Task<std::uint32_t> stage_move_local(CallInput<DravFileStageMoveArgs> input) {
  return call::repository_call_write<calls::FileStageMoveCall, Repositories>(std::move(input), &stage_move_body);
}

// A stage records what it finds and hashes what changed; the content itself is stored by the
// commit. Only a large file's hash needs the compute pool, which its hashing prepares, so a
// stage that finds nothing changed never sets the pool up.
rt::Task<std::uint32_t> stage_local(CallInput<DravFileStageArgs> input) {
  return call::repository_call_write_state<calls::FileStageCall, Repositories>(std::move(input), &stage_body);
}

}  // namespace drav::file
