// The dirty calls: paths the caller changed on disk, and copies and moves it made there,
// recorded in the working copy's staged state.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/file/dirty.h"

namespace drav::file {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_revision::repository::RepositoryRef;
namespace dirty = drav_revision::file::dirty;

namespace {

// Hands the text of each record to the matching working copy operation and returns that
// operation's own task. The bodies are plain functions, not coroutines, so they read the record
// before they return, and an operation's error reaches the frame unchanged. The entry points pass
// a body's address to the write frame, which supplies the repository and the record.
rt::Task<dirty::DirtyResult<void>> dirty_body(RepositoryRef repository, const DravFileDirtyArgs &args) {
  return dirty::dirty(std::move(repository), call::collect_string_list(args.paths));
}

// Both paths are built as strings of their own, and an empty one is passed on as it is; this layer
// makes no check of either.
rt::Task<dirty::DirtyResult<void>> dirty_copy_body(RepositoryRef repository, const DravFileDirtyCopyArgs &args) {
  return dirty::dirty_copy(std::move(repository), std::string(drav_revision::interface::string_view(args.from_path)),
                           std::string(drav_revision::interface::string_view(args.to_path)));
}

rt::Task<dirty::DirtyResult<void>> dirty_move_body(RepositoryRef repository, const DravFileDirtyMoveArgs &args) {
  return dirty::dirty_move(std::move(repository), std::string(drav_revision::interface::string_view(args.from_path)),
                           std::string(drav_revision::interface::string_view(args.to_path)));
}

}  // namespace

// The call description and the body must agree on the record type, here DravFileDirtyArgs.
rt::Task<std::uint32_t> dirty_local(CallInput<DravFileDirtyArgs> input) {
  return call::repository_call_write<calls::FileDirtyCall, Repositories>(std::move(input), &dirty_body);
}

rt::Task<std::uint32_t> dirty_copy_local(CallInput<DravFileDirtyCopyArgs> input) {
  return call::repository_call_write<calls::FileDirtyCopyCall, Repositories>(std::move(input), &dirty_copy_body);
}

rt::Task<std::uint32_t> dirty_move_local(CallInput<DravFileDirtyMoveArgs> input) {
  return call::repository_call_write<calls::FileDirtyMoveCall, Repositories>(std::move(input), &dirty_move_body);
}

}  // namespace drav::file
