// The repository list call: the repositories a remote holds.
#include "repository_call_names.h"
#include "drav_revision/repository/maintenance.h"

namespace drav::repository {

rt::Task<std::uint32_t> list_local(CallInput<DravRepositoryListArgs> input) {
  return call::no_repository_call<calls::RepositoryListCall>(std::move(input), [](const DravRepositoryListArgs &args) {
    return repo::list_repositories(std::string(string_view(args.url)));
  });
}

}  // namespace drav::repository
