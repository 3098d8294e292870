/*
 * Adds, removes and lists dependencies between files, given as paths and stored as node numbers.
 * Each link is kept twice: in the source's table under DEPENDENCIES_KEY and in the dependency's
 * table under DEPENDENTS_KEY. Both changing calls load the working state, update the source tables
 * while collecting the mirrored changes, then update the dependents tables and flush last. An
 * error on the way returns before the flush. Listing reads either direction and can follow links
 * further through transitive_closure.
 */
#include "drav_revision/dependency/operations.h"

#include <map>

#include "drav_revision/dependency/resolve.h"
#include "drav_revision/revision/resolve.h"

namespace drav_revision::dependency {

namespace {

using drav_base::Err;

// One request with its paths replaced by node numbers; the tags are carried along unchanged. Order
// and repeats are kept, so a source named twice gives two of these.
struct ResolvedSource {
  std::uint32_t source = 0;
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> dependencies;
};

// Every path of the request, sources and dependencies in order, before anything changes.
DependencyTask<std::vector<ResolvedSource>> resolve_sources(repository::RepositoryRef repository, StateRef state,
                                                        const std::vector<SourceRequest> &requests) {
  using Out = DependencyResult<std::vector<ResolvedSource>>;
  std::vector<ResolvedSource> resolved;
  for (const SourceRequest &source_request : requests) {
    ResolvedSource r;
    auto resolving = resolve_path(repository, state, source_request.source);
    auto source = co_await std::move(resolving);
    // The first path that cannot be resolved ends the whole request, and the caller gets no
    // partial list.
    if (!source) co_return Out(Err(std::move(source).error()));
    r.source = source.value();
    for (const DependencyRequest &dep : source_request.dependencies) {
      auto resolving_dep = resolve_path(repository, state, dep.dependency);
      auto node = co_await std::move(resolving_dep);
      if (!node) co_return Out(Err(std::move(node).error()));
      r.dependencies.emplace_back(node.value(), dep.tags);
    }
    resolved.push_back(std::move(r));
  }
  co_return Out(std::move(resolved));
}

}  // namespace

// Works in three passes: resolve and check everything, write the source tables, then write the
// dependents tables. Refusals for bad paths or cycles therefore come before the first store.
// Returns the number of new links, not of requested ones.
DependencyTask<std::uint64_t> add_file_dependencies(repository::RepositoryRef repository,
                                                    std::vector<SourceRequest> requests, bool force) {
  using Out = DependencyResult<std::uint64_t>;
  auto loading = load_working_state(repository, true);
  auto working = co_await std::move(loading);
  if (!working) co_return Out(Err(std::move(working).error()));
  const StateRef state = working.value().state;
  auto resolving = resolve_sources(repository, state, requests);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return Out(Err(std::move(resolved).error()));

  // With force the whole check is skipped, including the refusal of a file that depends on itself,
  // because that test also sits in check_cycle.
  if (!force) {
    // Each pair is checked against the stored tables and the pairs before it in this request,
    // so "a on b" and "b on a" in one call are refused too.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending;
    for (const ResolvedSource &source_request : resolved.value()) {
      for (const auto &[dependency, tags] : source_request.dependencies) {
        auto checking = check_cycle(repository, state, source_request.source, dependency, pending);
        if (auto checked = co_await std::move(checking); !checked) co_return Out(Err(std::move(checked).error()));
        // A pair joins pending only after it has passed. If 1 on 2 is accepted first, the check of
        // 2 on 1 starts at 1, follows the pending pair to 2 and is refused.
        pending.emplace_back(source_request.source, dependency);
      }
    }
  }

  std::uint64_t added = 0;
  // Groups the mirrored changes by dependency, so each dependents table is loaded and stored once
  // however many sources name it. Sources 1 and 2 both depending on 5 give one key, 5, with two
  // items.
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::vector<std::string>>>> reverse;
  for (const ResolvedSource &source_request : resolved.value()) {
    auto reading = load_dependency_data(repository, state, source_request.source, DEPENDENCIES_KEY);
    auto table = co_await std::move(reading);
    if (!table) co_return Out(Err(std::move(table).error()));
    DependencyData forward = std::move(table).value();
    for (const auto &[dependency, tags] : source_request.dependencies) {
      // This must be asked before add, which creates the entry. New tags on an existing link do
      // not raise the count, and a pair repeated within one source counts once.
      if (!forward.contains(dependency)) ++added;
      forward.add(dependency, tags);
      // Recorded even when the link already existed, because the request may bring new tags that
      // the dependents side needs too.
      reverse[dependency].emplace_back(source_request.source, tags);
    }
    auto storing = store_dependency_data(repository, state, source_request.source, DEPENDENCIES_KEY, std::move(forward));
    if (auto stored = co_await std::move(storing); !stored) co_return Out(Err(std::move(stored).error()));
  }
  for (const auto &[dependency, sources] : reverse) {
    auto reading = load_dependency_data(repository, state, dependency, DEPENDENTS_KEY);
    auto table = co_await std::move(reading);
    if (!table) co_return Out(Err(std::move(table).error()));
    DependencyData dependents = std::move(table).value();
    for (const auto &[source, tags] : sources) dependents.add(source, tags);
    auto storing = store_dependency_data(repository, state, dependency, DEPENDENTS_KEY, std::move(dependents));
    if (auto stored = co_await std::move(storing); !stored) co_return Out(Err(std::move(stored).error()));
  }
  // Flushing comes after both directions are stored, so the flushed state has the two sides of
  // each link updated together.
  auto flushing = flush_state(repository, working.value());
  if (auto flushed = co_await std::move(flushing); !flushed) co_return Out(Err(std::move(flushed).error()));
  co_return Out(added);
}

// Mirrors the adding call without a cycle check, since taking links away cannot close a loop.
// Paths are resolved source by source between the stores, so a bad path may be met after earlier
// tables were stored, but still before the flush.
DependencyTask<std::uint64_t> remove_file_dependencies(repository::RepositoryRef repository,
                                                       std::vector<SourceRequest> requests) {
  using Out = DependencyResult<std::uint64_t>;
  auto loading = load_working_state(repository, true);
  auto working = co_await std::move(loading);
  if (!working) co_return Out(Err(std::move(working).error()));
  const StateRef state = working.value().state;
  std::uint64_t removed = 0;
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::vector<std::string>>>> pending;
  for (const SourceRequest &source_request : requests) {
    auto resolving = resolve_path(repository, state, source_request.source);
    auto source = co_await std::move(resolving);
    if (!source) co_return Out(Err(std::move(source).error()));
    auto reading = load_dependency_data(repository, state, source.value(), DEPENDENCIES_KEY);
    auto table = co_await std::move(reading);
    if (!table) co_return Out(Err(std::move(table).error()));
    DependencyData forward = std::move(table).value();
    for (const DependencyRequest &dep : source_request.dependencies) {
      auto resolving_dep = resolve_path(repository, state, dep.dependency);
      auto node = co_await std::move(resolving_dep);
      if (!node) co_return Out(Err(std::move(node).error()));
      // Counts links that are gone altogether. Removing a from a link tagged a, b leaves it in
      // place with b and adds nothing.
      if (forward.remove(node.value(), dep.tags)) ++removed;
      // Queued whatever remove returned: false can also mean that the link lost some tags but
      // survived, and the dependents table has to lose the same ones.
      pending[node.value()].emplace_back(source.value(), dep.tags);
    }
    auto storing = store_dependency_data(repository, state, source.value(), DEPENDENCIES_KEY, std::move(forward));
    if (auto stored = co_await std::move(storing); !stored) co_return Out(Err(std::move(stored).error()));
  }
  for (const auto &[dependency, sources] : pending) {
    auto reading = load_dependency_data(repository, state, dependency, DEPENDENTS_KEY);
    auto table = co_await std::move(reading);
    if (!table) co_return Out(Err(std::move(table).error()));
    DependencyData dependents = std::move(table).value();
    // The result is dropped because the link was already counted on the source side; counting here
    // as well would double it.
    for (const auto &[source, tags] : sources) (void)dependents.remove(source, tags);
    auto storing = store_dependency_data(repository, state, dependency, DEPENDENTS_KEY, std::move(dependents));
    if (auto stored = co_await std::move(storing); !stored) co_return Out(Err(std::move(stored).error()));
  }
  auto flushing = flush_state(repository, working.value());
  if (auto flushed = co_await std::move(flushing); !flushed) co_return Out(Err(std::move(flushed).error()));
  co_return Out(removed);
}

// Returns one group per requested path, in request order, with direct entries before those reached
// through other nodes. The first error ends the call without any groups.
DependencyTask<std::vector<ListGroup>> list_file_dependencies(repository::RepositoryRef repository,
                                                              std::optional<std::string> revision,
                                                              std::vector<std::string> paths,
                                                              std::vector<std::string> tags, bool recursive,
                                                              bool reverse, std::uint32_t depth_limit) {
  using Out = DependencyResult<std::vector<ListGroup>>;
  StateRef state;
  // A given revision is read from its own state; without one the listing uses the working state.
  if (revision) {
    auto resolving = revision::resolve_for_call(repository, *revision);
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
      co_return Out(Err(drav_error_set::forward_error<DependencyError>(std::move(resolved).error(), "resolving revision")));
    }
    auto loading = state::State::deserialize(repository, resolved.value());
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      co_return Out(Err(drav_error_set::forward_error<DependencyError>(std::move(loaded).error(), "deserializing state")));
    }
    state = loaded.value();
  } else {
    auto loading = load_working_state(repository, false);
    auto working = co_await std::move(loading);
    if (!working) co_return Out(Err(std::move(working).error()));
    state = working.value().state;
  }
  // Both directions have the same table form, so choosing the key is all that reverse changes: the
  // code below serves for dependencies and dependents alike.
  const std::string key = reverse ? DEPENDENTS_KEY : DEPENDENCIES_KEY;
  std::vector<ListGroup> groups;
  for (const std::string &path : paths) {
    ListGroup group{path, {}};
    auto resolving = resolve_path(repository, state, path);
    auto own = co_await std::move(resolving);
    if (!own) co_return Out(Err(std::move(own).error()));
    auto reading = load_dependency_data(repository, state, own.value(), key);
    auto table = co_await std::move(reading);
    if (!table) co_return Out(Err(std::move(table).error()));
    std::vector<std::uint32_t> seeds;
    // The filter picks entries sharing at least one tag, and only these become seeds, so links
    // that fail the filter are not followed either.
    for (const DependencyEntry &entry : table.value().filter_entries(tags)) {
      auto pathing = state->node_path(repository, entry.node);
      auto entry_path = co_await std::move(pathing);
      if (!entry_path) {
        co_return Out(Err(drav_error_set::forward_error<DependencyError>(std::move(entry_path).error(),
                                                                         "resolving dependency node path")));
      }
      group.entries.push_back(ListEntry{entry_path.value(), entry.tags, entry.node, false});
      seeds.push_back(entry.node);
    }
    // The direct entries are level one, so a limit of 1 is already met and needs no walk.
    if (recursive && depth_limit != 1) {
      // The closure counts levels from the seeds, which are one level down already, hence the
      // limit less one: 3 becomes 2. Zero means no limit and must stay 0, as subtracting would
      // wrap it.
      ClosureRequest request{repository, state, seeds, key, tags, depth_limit == 0 ? 0 : depth_limit - 1, false};
      auto closing = transitive_closure(std::move(request));
      auto reached = co_await std::move(closing);
      if (!reached) co_return Out(Err(std::move(reached).error()));
      for (std::uint32_t node : reached.value()) {
        // A loop in the links can lead back to the listed file, which is not reported as its own
        // dependency.
        if (node == own.value()) continue;
        bool listed = false;
        // The closure may also reach a node that is a direct entry. That one is kept, since it
        // carries the tags of the link.
        for (const ListEntry &e : group.entries) listed = listed || e.node == node;
        if (listed) continue;
        // Only success matters here; the table itself is not used. The closure does not read nodes
        // at its depth limit, so this load is what makes an unreadable table there fail the
        // listing.
        auto checking = load_dependency_data(repository, state, node, key);
        if (auto checked = co_await std::move(checking); !checked) co_return Out(Err(std::move(checked).error()));
        auto pathing = state->node_path(repository, node);
        auto node_path = co_await std::move(pathing);
        if (!node_path) {
          co_return Out(Err(drav_error_set::forward_error<DependencyError>(
              std::move(node_path).error(), "resolving transitive dependency node path")));
        }
        // Tags belong to a single link, and this node may be reached over several, so the list
        // stays empty and the flag marks the entry as indirect.
        group.entries.push_back(ListEntry{node_path.value(), {}, node, true});
      }
    }
    groups.push_back(std::move(group));
  }
  co_return Out(std::move(groups));
}

}  // namespace drav_revision::dependency
