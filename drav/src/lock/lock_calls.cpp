// The file lock calls: acquire, release, status and query, each run in the read-call frame
// (the repository opened for reading, no write token). Every error of these calls reports
// code -1.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/lock/file.h"

namespace drav::lock {

namespace rt = drav_base::runtime;
namespace file = drav_revision::lock::file;
using call::Repositories;
using call_delegation::CallInput;
using drav_revision::interface::string_view;
using drav_revision::repository::RepositoryRef;

namespace {

// A plain function, not a coroutine: the texts are copied into strings of their own before the
// task is returned. The third argument is fixed as an empty text, so a caller of this call cannot
// set it.
rt::Task<drav_base::Result<void, drav_revision::lock::AcquireError>> acquire_body(RepositoryRef repository,
                                                                                const DravLockFileAcquireArgs &args) {
  return file::acquire(std::move(repository), std::string(string_view(args.branch)), std::string(),
                       call::collect_string_list(args.paths));
}

// Owner and owner id are both handed on, empty or not; no choice between them is made here, and a
// caller who sets both has both passed to the release operation.
rt::Task<drav_base::Result<void, drav_revision::lock::ReleaseError>> release_body(RepositoryRef repository,
                                                                                const DravLockFileReleaseArgs &args) {
  return file::release(std::move(repository), std::string(string_view(args.branch)),
                       std::string(string_view(args.owner)), std::string(string_view(args.owner_id)),
                       call::collect_string_list(args.paths));
}

// Takes a list of paths like acquire and release, but no owner. The paths are passed on as given
// and not resolved against the working copy here.
rt::Task<drav_base::Result<void, drav_revision::lock::StatusError>> status_body(RepositoryRef repository,
                                                                              const DravLockFileStatusArgs &args) {
  return file::status(std::move(repository), std::string(string_view(args.branch)),
                      call::collect_string_list(args.paths));
}

// Unlike the other three, this takes a single path, and it is passed on even when empty, as are
// branch and owner.
rt::Task<drav_base::Result<void, drav_revision::lock::QueryError>> query_body(RepositoryRef repository,
                                                                            const DravLockFileQueryArgs &args) {
  return file::query(std::move(repository), std::string(string_view(args.branch)),
                     std::string(string_view(args.owner)), std::string(string_view(args.path)));
}

}  // namespace

// The call type, the args record and the body belong together and must be changed together. The
// bodies differ in their error types, so each call gets its own instance of the frame.
rt::Task<std::uint32_t> file_acquire_local(CallInput<DravLockFileAcquireArgs> input) {
  return call::repository_call_read<calls::LockFileAcquireCall, Repositories>(std::move(input), &acquire_body);
}
rt::Task<std::uint32_t> file_release_local(CallInput<DravLockFileReleaseArgs> input) {
  return call::repository_call_read<calls::LockFileReleaseCall, Repositories>(std::move(input), &release_body);
}
rt::Task<std::uint32_t> file_status_local(CallInput<DravLockFileStatusArgs> input) {
  return call::repository_call_read<calls::LockFileStatusCall, Repositories>(std::move(input), &status_body);
}
rt::Task<std::uint32_t> file_query_local(CallInput<DravLockFileQueryArgs> input) {
  return call::repository_call_read<calls::LockFileQueryCall, Repositories>(std::move(input), &query_body);
}

}  // namespace drav::lock
