// The repository info call: what a remote says of a repository, named by its URL or by the
// call's working copy.
#include "repository_call_names.h"
#include "drav_revision/repository/maintenance.h"

namespace drav::repository {

rt::Task<std::uint32_t> info_local(CallInput<DravRepositoryInfoArgs> input) {
  return call::no_repository_call<calls::RepositoryInfoCall>(std::move(input), [](const DravRepositoryInfoArgs &args) {
    return repo::repository_info(std::string(string_view(args.repository_url)));
  });
}

}  // namespace drav::repository
