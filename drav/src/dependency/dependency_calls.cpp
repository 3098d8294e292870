// The file dependency calls: add, list and remove. Add and remove take their pairs as flat
// arrays with two count arrays; the expansion checks that they line up before any event.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/dependency/events.h"
#include "drav_revision/dependency/operations.h"
#include "drav_revision/interface/event_send.h"

namespace drav::dependency {

namespace rt = drav_base::runtime;
namespace kinds = drav_base::error;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_revision::dependency::DependencyError;
using drav_revision::dependency::DependencyResult;
using drav_revision::dependency::DependencyRequest;
using drav_revision::dependency::DependencyTask;
using drav_revision::dependency::SourceRequest;
using drav_revision::repository::RepositoryRef;
namespace iface = drav_revision::interface;

namespace {

// Turns flat argument arrays into one request per path, announces the requests as events, runs the
// add or remove, then reports its result. Text is first copied out of the C records into standard
// strings, so the checks and the expansion work on plain vectors. Add and remove share the
// expansion and the announcing code and differ in the operation and the event kinds. Listing skips
// both: it passes its filters straight to the operation and sends its events from the groups that
// come back. The entry points at the end tie each body to the read or write repository frame.
std::string text_of(const DravString &s) { return std::string(iface::string_view(s)); }

// A null pointer gives an empty list whatever len says, so an array that was not given and an
// empty one look the same to the callers.
std::vector<std::string> texts_of(const DravStringArray &a) {
  std::vector<std::string> out;
  if (a.ptr) {
    for (std::uint64_t i = 0; i < a.len; ++i) out.push_back(text_of(a.ptr[i]));
  }
  return out;
}

// Null gives no counts, just as an empty array does; expand_sources then shares the items out
// instead of dividing them.
std::vector<std::uint32_t> counts_of(const DravU32Array &a) {
  return a.ptr ? std::vector<std::uint32_t>(a.ptr, a.ptr + a.len) : std::vector<std::uint32_t>();
}

std::uint64_t sum_of(const std::vector<std::uint32_t> &counts) {
  // In 64 bits: counts that would wrap a 32-bit sum must not pass the checks.
  std::uint64_t sum = 0;
  // Counts 4294967295 and 2 give 4294967297 here; a 32-bit sum would give 1 and match a list of
  // one dependency.
  for (std::uint32_t c : counts) sum += c;
  return sum;
}

DependencyError invalid(std::string text) { return DependencyError(kinds::InvalidArguments{std::move(text)}); }

}  // namespace

// The counts decide how the flat lists are dealt out. Without dep_counts each path gets all
// dependencies; without tag_counts each dependency gets all tags. For example, paths a, b with
// dependencies x, y, z, dep_counts 1, 2, tags s, t, u and tag_counts 0, 2, 1 give a: x without
// tags, and b: y with s, t and z with u. The loops index without bounds checks, so they rely on
// the checks before them.
DependencyResult<std::vector<SourceRequest>> expand_sources(const std::vector<std::string> &paths,
                                                              const std::vector<std::string> &dependencies,
                                                              const std::vector<std::string> &tags,
                                                              const std::vector<std::uint32_t> &dep_counts,
                                                              const std::vector<std::uint32_t> &tag_counts) {
  using Out = DependencyResult<std::vector<SourceRequest>>;
  const std::size_t p = paths.size(), d = dependencies.size(), t = tags.size(), n = dep_counts.size(),
                    m = tag_counts.size();
  // Without dep_counts the dependencies repeat for each path, so a tag cursor that moves on with
  // each pair would run past the tags on the second path. Counted tags therefore need counted
  // dependencies.
  if (n == 0 && m != 0) return Out(Err(invalid("tag_counts cannot be populated when dep_counts is empty")));
  if (n != 0 && n != p) {
    return Out(Err(invalid("dep_counts length (" + std::to_string(n) + ") must match paths length (" +
                           std::to_string(p) + ")")));
  }
  // Equality keeps next_dependency inside the list and leaves no dependency unassigned: counts 1
  // and 2 need exactly three dependencies.
  if (n != 0 && sum_of(dep_counts) != d) {
    return Out(Err(invalid("dep_counts sum (" + std::to_string(sum_of(dep_counts)) +
                           ") must match dependencies length (" + std::to_string(d) + ")")));
  }
  // tag_counts is indexed by dependency, not by path, so its length is held against dependencies;
  // an empty one is allowed and means shared tags.
  if (n != 0 && m != 0 && m != d) {
    return Out(Err(invalid("tag_counts length (" + std::to_string(m) + ") must match dependencies length (" +
                           std::to_string(d) + ")")));
  }
  if (n != 0 && m != 0 && sum_of(tag_counts) != t) {
    return Out(Err(invalid("tag_counts sum (" + std::to_string(sum_of(tag_counts)) + ") must match tags length (" +
                           std::to_string(t) + ")")));
  }
  std::vector<SourceRequest> requests;
  std::size_t next_dependency = 0, next_tag = 0;
  for (std::size_t i = 0; i < p; ++i) {
    SourceRequest source_request{paths[i], {}};
    const std::size_t count = n == 0 ? d : dep_counts[i];
    for (std::size_t k = 0; k < count; ++k) {
      // Shared dependencies start again at 0 for each path; counted ones go on where the previous
      // path stopped, so with counts 1 and 2 the second path takes indexes 1 and 2.
      const std::size_t j = n == 0 ? k : next_dependency++;
      DependencyRequest dep{dependencies[j], {}};
      if (m == 0) {
        dep.tags = tags;
      } else {
        // Each slice starts where the previous dependency's tags ended. Counts 0, 2, 1 give the
        // ranges 0 to 0, 0 to 2 and 2 to 3, the last ending exactly at the end of tags because the
        // sum was checked.
        dep.tags.assign(tags.begin() + static_cast<std::ptrdiff_t>(next_tag),
                        tags.begin() + static_cast<std::ptrdiff_t>(next_tag + tag_counts[j]));
        next_tag += tag_counts[j];
      }
      source_request.dependencies.push_back(std::move(dep));
    }
    requests.push_back(std::move(source_request));
  }
  return Out(std::move(requests));
}

namespace {

// Kind 87 or 90 with the counts, then one kind 88 or 91 per pair.
template <class Begin>
void send_request(std::uint32_t begin_kind, std::uint32_t item_kind, const std::vector<SourceRequest> &requests) {
  // The pairs need a pass of their own, since the begin event carries their total and goes out
  // before the items. Two paths sharing three dependencies report 2 and 6.
  std::uint64_t pairs = 0;
  for (const SourceRequest &source_request : requests) pairs += source_request.dependencies.size();
  iface::send_event(iface::Event::make(begin_kind, Begin{requests.size(), pairs}));
  for (const SourceRequest &source_request : requests) {
    for (const DependencyRequest &dep : source_request.dependencies) {
      std::vector<DravString> tags;
      for (const std::string &tag : dep.tags) tags.push_back(iface::string_from(tag));
      DravDependencyResolveItemEventData item{iface::string_from(source_request.source), iface::string_from(dep.dependency),
                                              iface::array_from_vec<DravStringArray>(std::move(tags))};
      iface::send_event(iface::Event::make(item_kind, item));
    }
  }
}

// A template because the add and remove records are different types that share these five fields.
template <class Args>
DependencyResult<std::vector<SourceRequest>> expand(const Args &args) {
  return expand_sources(texts_of(args.paths), texts_of(args.dependencies), texts_of(args.tags),
                             counts_of(args.dep_counts), counts_of(args.tag_counts));
}

// A failed expansion leaves no event behind. A failure of the operation itself comes after the
// begin and item events, so those can appear without an end event.
DependencyTask<void> add_body(RepositoryRef repository, const DravFileDependencyAddArgs &args) {
  using Out = DependencyResult<void>;
  auto requests = expand(args);
  if (!requests) co_return Out(Err(std::move(requests).error()));
  // Has to run before the requests are moved into the operation below, as it reads them.
  send_request<DravDependencyAddBeginEventData>(DRAV_EVENT_DEPENDENCY_ADD_BEGIN, DRAV_EVENT_DEPENDENCY_ADD_ITEM,
                                                requests.value());
  auto adding = drav_revision::dependency::add_file_dependencies(repository, std::move(requests).value(), args.force != 0);
  auto added = co_await std::move(adding);
  if (!added) co_return Out(Err(std::move(added).error()));
  iface::send_event(iface::Event::make(DRAV_EVENT_DEPENDENCY_ADD_END, DravDependencyAddEndEventData{added.value()}));
  co_return Out();
}

// Keeps add_body's order of steps: expand, announce, run, then report the end only on success.
DependencyTask<void> remove_body(RepositoryRef repository, const DravFileDependencyRemoveArgs &args) {
  using Out = DependencyResult<void>;
  auto requests = expand(args);
  if (!requests) co_return Out(Err(std::move(requests).error()));
  send_request<DravDependencyRemoveBeginEventData>(DRAV_EVENT_DEPENDENCY_REMOVE_BEGIN,
                                                   DRAV_EVENT_DEPENDENCY_REMOVE_ITEM, requests.value());
  auto removing = drav_revision::dependency::remove_file_dependencies(repository, std::move(requests).value());
  auto removed = co_await std::move(removing);
  if (!removed) co_return Out(Err(std::move(removed).error()));
  iface::send_event(
      iface::Event::make(DRAV_EVENT_DEPENDENCY_REMOVE_END, DravDependencyRemoveEndEventData{removed.value()}));
  co_return Out();
}

DependencyTask<void> list_body(RepositoryRef repository, const DravFileDependencyListArgs &args) {
  using Out = DependencyResult<void>;
  std::optional<std::string> revision;
  // An empty revision is passed on as none rather than as empty text.
  if (args.revision.len != 0) revision = text_of(args.revision);
  auto listing = drav_revision::dependency::list_file_dependencies(repository, revision, texts_of(args.paths),
                                                                   texts_of(args.tags), args.recursive != 0,
                                                                   args.reverse != 0, args.depth_limit);
  auto groups = co_await std::move(listing);
  if (!groups) co_return Out(Err(std::move(groups).error()));
  // Only a listing that succeeded is reported.
  iface::send_event(
      iface::Event::make(DRAV_EVENT_DEPENDENCY_LIST_BEGIN, DravDependencyListBeginEventData{groups.value().size()}));
  // Counts entries over all groups, not the groups themselves. Groups with 3 and 0 entries give a
  // begin event with 2 and an end event with 3; the empty group still sends its path and path end
  // events.
  std::uint64_t sent = 0;
  for (const auto &group : groups.value()) {
    iface::send_event(iface::Event::make(
        DRAV_EVENT_DEPENDENCY_LIST_PATH,
        DravDependencyListPathEventData{iface::string_from(group.path), group.entries.size()}));
    for (const auto &entry : group.entries) {
      std::vector<DravString> tags;
      for (const std::string &tag : entry.tags) tags.push_back(iface::string_from(tag));
      DravDependencyListEntryEventData data{iface::string_from(entry.path),
                                            iface::array_from_vec<DravStringArray>(std::move(tags)),
                                            entry.transitive ? 1u : 0u};
      iface::send_event(iface::Event::make(DRAV_EVENT_DEPENDENCY_LIST_ENTRY, data));
      ++sent;
    }
    iface::send_event(iface::Event::make(DRAV_EVENT_DEPENDENCY_LIST_PATH_END,
                                         DravDependencyListPathEndEventData{iface::string_from(group.path)}));
  }
  iface::send_event(iface::Event::make(DRAV_EVENT_DEPENDENCY_LIST_END, DravDependencyListEndEventData{sent}));
  co_return Out();
}

}  // namespace

rt::Task<std::uint32_t> dependency_add_local(CallInput<DravFileDependencyAddArgs> input) {
  return call::repository_call_write<calls::FileDependencyAddCall, Repositories>(std::move(input), &add_body);
}
// Listing runs in the read frame, while add and remove run in the write frame.
rt::Task<std::uint32_t> dependency_list_local(CallInput<DravFileDependencyListArgs> input) {
  return call::repository_call_read<calls::FileDependencyListCall, Repositories>(std::move(input), &list_body);
}
rt::Task<std::uint32_t> dependency_remove_local(CallInput<DravFileDependencyRemoveArgs> input) {
  return call::repository_call_write<calls::FileDependencyRemoveCall, Repositories>(std::move(input), &remove_body);
}

}  // namespace drav::dependency
