// The revision restore call: an empty message keeps the restored revision's message (an empty
// string in an argument record means "not given"); any other text replaces it.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/revision/restore.h"

namespace drav::revision {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_revision::repository::RepositoryRef;
namespace ops = drav_revision::revision;

namespace {

rt::Task<drav_base::Result<void, ops::RestoreError>> restore_body(RepositoryRef repository,
                                                                  const DravRevisionRestoreArgs &args) {
  std::optional<std::string> message;
  if (args.message.len != 0) message = std::string(drav_revision::interface::string_view(args.message));
  return ops::restore(std::move(repository), std::move(message));
}

}  // namespace

rt::Task<std::uint32_t> restore_local(CallInput<DravRevisionRestoreArgs> input) {
  return call::repository_call_write<calls::RevisionRestoreCall, Repositories>(std::move(input), &restore_body);
}

}  // namespace drav::revision
