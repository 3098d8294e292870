// The link calls: add, list, remove and update. The write calls turn their user paths into
// paths of the working copy before the link operation runs.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/link/list.h"
#include "drav_revision/link/operations.h"

namespace drav::link {

namespace rt = drav_base::runtime;
namespace kinds = drav_base::error;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_revision::link::LinkError;
using drav_revision::repository::RepositoryRef;
using drav_revision::util::path::RelativePath;
namespace iface = drav_revision::interface;

namespace {

using LinkCallResult = drav_base::Result<void, LinkError>;

std::string text_of(const DravString &s) { return std::string(iface::string_view(s)); }

// The link path inside the working copy.
drav_base::Result<RelativePath, LinkError> link_path_of(const RepositoryRef &repository, const DravString &text) {
  using R = drav_base::Result<RelativePath, LinkError>;
  // The root is needed to turn a user path into one of the working copy, so a repository without a
  // path is refused as InvalidArguments.
  auto root = repository->require_path();
  if (!root) return R(Err(LinkError(kinds::InvalidArguments{root.error()})));
  auto path = RelativePath::new_from_user_path(root.value(), text_of(text));
  if (!path) return R(Err(drav_error_set::forward_error<LinkError>(std::move(path).error(), "resolving link path")));
  return R(std::move(path).value());
}

// Absent and empty are one case for the caller: both arrive with length 0 and become nullopt. For
// a pin this means that an empty text asks for no pin, not for a pin named "".
std::optional<std::string> optional_text(const DravString &s) {
  std::string text = text_of(s);
  if (text.empty()) return std::nullopt;
  return text;
}

// Not a coroutine: it hands back the operation's own task, and the record is not read.
rt::Task<LinkCallResult> list_body(RepositoryRef repository, const DravLinkListArgs &) {
  return drav_revision::link::list(std::move(repository));
}

// The link path is checked first, then the source path, so when both are bad the link path's error
// is the one reported. Nothing is changed until both have passed.
rt::Task<LinkCallResult> add_body(RepositoryRef repository, const DravLinkAddArgs &args) {
  auto link_path = link_path_of(repository, args.link_path);
  if (!link_path) co_return LinkCallResult(Err(std::move(link_path).error()));
  std::string source = text_of(args.source_path);
  // A lone slash of either kind stands for the root of the source, which is written as an empty
  // path: "/" becomes "", while "/a" or "//" goes to the parser as it is.
  if (source == "/" || source == "\\") source.clear();
  auto source_path = RelativePath::new_from_initial_path(source);
  if (!source_path) {
    co_return LinkCallResult(
        Err(drav_error_set::forward_error<LinkError>(std::move(source_path).error(), "resolving link source path")));
  }
  // The values are matched to the request's fields by position, so their order must follow its
  // declaration. The link text is passed on unchecked, and the paths are moved out only after both
  // tests above.
  drav_revision::link::AddRequest request{text_of(args.link), std::move(link_path).value(),
                                          std::move(source_path).value(), optional_text(args.pin),
                                          args.disable_branching != 0};
  auto adding = drav_revision::link::add(std::move(repository), std::move(request));
  co_return co_await std::move(adding);
}

// The link is named by its path alone; the same resolving as in add_body lets the text used to add
// it find it again.
rt::Task<LinkCallResult> remove_body(RepositoryRef repository, const DravLinkRemoveArgs &args) {
  auto link_path = link_path_of(repository, args.link_path);
  if (!link_path) co_return LinkCallResult(Err(std::move(link_path).error()));
  auto removing = drav_revision::link::remove(std::move(repository), std::move(link_path).value());
  co_return co_await std::move(removing);
}

// An empty pin is passed on as nullopt, so the update operation can tell it from a named one.
rt::Task<LinkCallResult> update_body(RepositoryRef repository, const DravLinkUpdateArgs &args) {
  auto link_path = link_path_of(repository, args.link_path);
  if (!link_path) co_return LinkCallResult(Err(std::move(link_path).error()));
  auto updating = drav_revision::link::update(std::move(repository), std::move(link_path).value(),
                                              optional_text(args.pin));
  co_return co_await std::move(updating);
}

}  // namespace

// Listing takes the read frame; the three calls below change links and take the write frame.
rt::Task<std::uint32_t> list_local(CallInput<DravLinkListArgs> input) {
  return call::repository_call_read<calls::LinkListCall, Repositories>(std::move(input), &list_body);
}
rt::Task<std::uint32_t> add_local(CallInput<DravLinkAddArgs> input) {
  return call::repository_call_write<calls::LinkAddCall, Repositories>(std::move(input), &add_body);
}
rt::Task<std::uint32_t> remove_local(CallInput<DravLinkRemoveArgs> input) {
  return call::repository_call_write<calls::LinkRemoveCall, Repositories>(std::move(input), &remove_body);
}
rt::Task<std::uint32_t> update_local(CallInput<DravLinkUpdateArgs> input) {
  return call::repository_call_write<calls::LinkUpdateCall, Repositories>(std::move(input), &update_body);
}

}  // namespace drav::link
