// The link list call: one kind 119 event per link of the staged state.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/link/list.h"

namespace drav::link {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_revision::link::LinkError;
using drav_revision::repository::RepositoryRef;

namespace {

rt::Task<drav_base::Result<void, LinkError>> list_body(RepositoryRef repository, const DravLinkListArgs &) {
  return drav_revision::link::list(std::move(repository));
}

}  // namespace

rt::Task<std::uint32_t> list_local(CallInput<DravLinkListArgs> input) {
  return call::repository_call_read<calls::LinkListCall, Repositories>(std::move(input), &list_body);
}

}  // namespace drav::link
