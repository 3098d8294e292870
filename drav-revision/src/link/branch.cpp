// The branch of a following link in its linked repository: created on the server, named as
// the working copy's branch, from the latest revision of the linked repository's default
// branch.
#include "drav_base/log/log.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/branch/remote.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/link/pin.h"
#include "drav_revision/repository/metadata.h"
#include "drav_transport/connection.h"

namespace drav_revision::link {

using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;

namespace {

// The default argument is evaluated at the call site, so `where` names the line that called this
// helper; it is passed on explicitly because a call to current() in the body would name this line
// instead.
template <class E>
LinkError fwd(E &&error, std::string_view text, std::source_location where = std::source_location::current()) {
  return drav_error_set::forward_error<LinkError>(std::forward<E>(error), text, where);
}

}  // namespace

// Two reads in sequence: the hash of the linked repository's metadata, then the metadata that hash
// names. A failure of either gives the same message, so the forwarded cause tells them apart.
LinkTask<Context> default_branch_of(repository::RepositoryRef linked) {
  using R = LinkResult<Context>;
  auto hashing = repository::metadata_hash(linked);
  auto hash = co_await std::move(hashing);
  if (!hash) co_return R(Err(fwd(std::move(hash).error(), "Failed to load repository metadata")));
  auto reading = repository::metadata(linked, hash.value());
  auto read = co_await std::move(reading);
  if (!read) co_return R(Err(fwd(std::move(read).error(), "Failed to load repository metadata")));
  co_return R(read.value().default_branch);
}

// Works in two halves: the first gathers the default branch, the new branch's name and category,
// and the revision to start from; the second talks to the linked server. Any failure up to the
// revision lookup therefore returns before a branch is requested.
LinkTask<Hash> create_branch(repository::RepositoryRef repository, repository::RepositoryRef linked,
                             repository::ConnectionRef remote, Context branch) {
  using R = LinkResult<Hash>;
  auto defaulting = default_branch_of(linked);
  auto default_branch = co_await std::move(defaulting);
  if (!default_branch) co_return R(Err(std::move(default_branch).error()));
  auto reading = branch::metadata_of(repository, branch);
  auto record = co_await std::move(reading);
  if (!record) co_return R(Err(fwd(std::move(record).error(), "Failed getting branch metadata")));
  auto naming = branch::name(record.value());
  if (!naming) co_return R(Err(fwd(std::move(naming).error(), "Failed getting branch metadata")));
  // A copy rather than a reference, since the id may be appended to it below.
  std::string name = naming.value();
  auto categorizing = branch::category(record.value());
  // The category is optional: if it cannot be read, the branch is created with an empty one,
  // whereas an unreadable name ends the call.
  const std::string category = categorizing ? categorizing.value() : std::string();
  auto loading = branch::load_remote_latest(remote, linked->id(), default_branch.value());
  auto parent = co_await std::move(loading);
  if (!parent) co_return R(Err(fwd(std::move(parent).error(), "Failed getting branch metadata")));

  DRAV_LOG_DEBUG("drav_revision::link", "Creating link branch " + name + " for link id " + linked->id().to_string() +
                                            " at revision " + parent.value().to_string());
  const std::string identity(interface::string_view(interface::execution_context()->options().identity));
  auto opening = remote->revision(linked->id());
  auto service = co_await std::move(opening);
  if (!service) co_return R(Err(fwd(std::move(service).error(), "Not connected")));
  auto asking = service.value()->branch_query(std::nullopt, name);
  auto taken = co_await std::move(asking);
  // The name counts as taken only if the lookup succeeds, returns a nonzero id, and that id is not
  // `branch` itself. A branch already registered under this id thus keeps its plain name, while a
  // `feature` held by another id turns this one into `feature-<branch id>`.
  if (taken && !taken.value().id.is_zero() && taken.value().id != branch) {
    DRAV_LOG_DEBUG("drav_revision::link", "Link branch with name " + name + " already exists, appending branch ID");
    name = name + "-" + branch.to_string();
  }
  // An identity set in the execution options wins; the connection's own is the fallback.
  const std::string creator = identity.empty() ? remote->identity : identity;
  auto creating = service.value()->branch_create(branch, name, category, creator,
                                                 {drav_transport::types::BranchPoint{default_branch.value(), parent.value()}});
  auto created = co_await std::move(creating);
  if (!created) co_return R(Err(fwd(std::move(created).error(), "Failed to create branch in linked repository")));
  // A zero hash from the server carries no revision, so the branch point's revision is returned in
  // its place.
  co_return R(created.value().is_zero() ? parent.value() : created.value());
}

}  // namespace drav_revision::link
