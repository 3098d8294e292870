// The revert calls: a revert of one revision (committed unless it left conflicts or the caller
// asked not to), the abort of a revert in progress, marking its conflicted paths resolved or back
// in conflict, settling paths with one side's version, and applying it again to some paths.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/revision/revert.h"

namespace drav::revision {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_revision::repository::RepositoryRef;
namespace ops = drav_revision::revision;

namespace {

// Each public call pairs a call type with a body function and runs it through
// call::repository_call_write. The bodies unpack the argument record, copying strings or
// collecting the path list, and return the task of the underlying operation. They share
// RevertError as their error type, and none keeps state between calls, so what is known of a
// revert in progress has to come from the repository. Empty strings are passed on as empty, with
// no "not given" step here.
rt::Task<drav_base::Result<void, ops::RevertError>> revert_body(RepositoryRef repository,
                                                                const DravRevisionRevertArgs &args) {
  // The flag is an integer in the record, and any non-zero value means no commit: 0 gives false,
  // while 1 and 2 both give true.
  return ops::revert(std::move(repository), std::string(drav_revision::interface::string_view(args.revision)),
                     std::string(drav_revision::interface::string_view(args.message)), args.no_commit != 0);
}

// The record parameter is unnamed because nothing in it is read, but it has to stay in the
// signature so that the body fits the shape the write frame is given.
rt::Task<drav_base::Result<void, ops::RevertError>> revert_abort_body(RepositoryRef repository,
                                                                      const DravRevisionRevertAbortArgs &) {
  return ops::revert_abort(std::move(repository));
}

rt::Task<drav_base::Result<void, ops::RevertError>> revert_resolve_body(RepositoryRef repository,
                                                                        const DravRevisionRevertResolveArgs &args) {
  // The paths are gathered as plain strings, without the root lookup and relative path conversion
  // that a diff does, so their interpretation is left to the operation. An empty list gets no
  // special treatment here.
  return ops::revert_resolve(std::move(repository), call::collect_string_list(args.paths));
}

rt::Task<drav_base::Result<void, ops::RevertError>> revert_unresolve_body(RepositoryRef repository,
                                                                          const DravRevisionRevertUnresolveArgs &args) {
  // Takes its paths in the same form as revert_resolve_body, so a list used to mark paths resolved
  // can be given again to undo that.
  return ops::revert_unresolve(std::move(repository), call::collect_string_list(args.paths));
}

rt::Task<drav_base::Result<void, ops::RevertError>> revert_restart_body(RepositoryRef repository,
                                                                        const DravRevisionRevertRestartArgs &args) {
  // The list is forwarded even when it has no entries; this body does not turn that into an error
  // or into a nullopt.
  return ops::revert_restart(std::move(repository), call::collect_string_list(args.paths));
}

rt::Task<drav_base::Result<void, ops::RevertError>> revert_resolve_mine_body(
    RepositoryRef repository, const DravRevisionRevertResolveMineArgs &args) {
  // The last argument picks the side: false is mine, true is theirs. This body and the next differ
  // only in that flag and their record type, so swapping the two values would still compile and
  // would settle conflicts with the wrong content.
  return ops::revert_resolve_side(std::move(repository), call::collect_string_list(args.paths), false);
}

rt::Task<drav_base::Result<void, ops::RevertError>> revert_resolve_theirs_body(
    RepositoryRef repository, const DravRevisionRevertResolveTheirsArgs &args) {
  return ops::revert_resolve_side(std::move(repository), call::collect_string_list(args.paths), true);
}

}  // namespace

rt::Task<std::uint32_t> revert_local(CallInput<DravRevisionRevertArgs> input) {
  // The call type, the record type in CallInput and the body's second parameter belong together;
  // when adding or changing a call, change the three as one.
  return call::repository_call_write<calls::RevisionRevertCall, Repositories>(std::move(input), &revert_body);
}
rt::Task<std::uint32_t> revert_abort_local(CallInput<DravRevisionRevertAbortArgs> input) {
  // Aborting goes through the write frame like the other revert calls, although it takes no
  // arguments from the caller.
  return call::repository_call_write<calls::RevisionRevertAbortCall, Repositories>(std::move(input), &revert_abort_body);
}

rt::Task<std::uint32_t> revert_resolve_local(CallInput<DravRevisionRevertResolveArgs> input) {
  return call::repository_call_write<calls::RevisionRevertResolveCall, Repositories>(std::move(input), &revert_resolve_body);
}
rt::Task<std::uint32_t> revert_unresolve_local(CallInput<DravRevisionRevertUnresolveArgs> input) {
  return call::repository_call_write<calls::RevisionRevertUnresolveCall, Repositories>(std::move(input),
                                                                                     &revert_unresolve_body);
}

rt::Task<std::uint32_t> revert_restart_local(CallInput<DravRevisionRevertRestartArgs> input) {
  return call::repository_call_write<calls::RevisionRevertRestartCall, Repositories>(std::move(input),
                                                                                   &revert_restart_body);
}
rt::Task<std::uint32_t> revert_resolve_mine_local(CallInput<DravRevisionRevertResolveMineArgs> input) {
  return call::repository_call_write<calls::RevisionRevertResolveMineCall, Repositories>(std::move(input),
                                                                                       &revert_resolve_mine_body);
}
rt::Task<std::uint32_t> revert_resolve_theirs_local(CallInput<DravRevisionRevertResolveTheirsArgs> input) {
  // The side is fixed by the choice of body, not by a field in the record, so a caller selects
  // theirs by making this call.
  return call::repository_call_write<calls::RevisionRevertResolveTheirsCall, Repositories>(
      std::move(input), &revert_resolve_theirs_body);
}

}  // namespace drav::revision
