// The unstage call: staged changes under the given paths taken back out of the working copy's
// staged state, with the events of kinds 108 to 112 and 130.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/file/unstage.h"

namespace drav::file {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_revision::repository::RepositoryRef;
namespace unstage = drav_revision::file::unstage;

namespace {

rt::Task<unstage::UnstageResult<void>> unstage_body(RepositoryRef repository, const DravFileUnstageArgs &args) {
  return unstage::unstage(std::move(repository), call::collect_string_list(args.paths), unstage::UnstageOptions{});
}

}  // namespace

rt::Task<std::uint32_t> unstage_local(CallInput<DravFileUnstageArgs> input) {
  return call::repository_call_write<calls::FileUnstageCall, Repositories>(std::move(input), &unstage_body);
}

}  // namespace drav::file
