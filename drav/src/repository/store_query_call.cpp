// The immutable-store query call: where one stored object lives (locally, on the remote) and,
// on request, the same for every fragment it is made of.
#include "repository_call_names.h"
#include "drav_revision/repository/maintenance.h"

namespace drav::repository {

namespace {

rt::Task<Result<void, RepositoryError>> query_stored_object(repo::RepositoryRef repository,
                                                                  const DravRepositoryStoreImmutableQueryArgs &args) {
  using Out = Result<void, RepositoryError>;
  auto address = drav_base::Address::from_str(string_view(args.address));
  if (!address) {
    co_return Out(Err(RepositoryError::internal_with_context(
        drav_error_set::StringError{std::string(string_view(args.address))}, "Invalid address")));
  }
  const bool local_only = drav_revision::interface::execution_context()->options().local != 0;
  auto querying = repo::immutable_query_address(std::move(repository), address.value(), local_only,
                                                args.recurse != 0, false);
  co_return co_await std::move(querying);
}

}  // namespace

rt::Task<std::uint32_t> store_immutable_query_local(CallInput<DravRepositoryStoreImmutableQueryArgs> input) {
  return call::repository_call_read<calls::RepositoryStoreImmutableQueryCall, Repositories>(std::move(input),
                                                                                           &query_stored_object);
}

}  // namespace drav::repository
